/*
 * Builds event keys. Each SimpleItem becomes "name=value", the texts of one list go into a
 * std::set that sorts them and removes duplicates, and the set is joined with commas. buildKey()
 * does this for the Source and Key lists and labels the two parts.
 */
#include "event_key_builder.h"

#include <platform/utils/formatter.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using lumo::onvif::events::EventNotificationMessage;
using lumo::onvif::events::SimpleItem;

QString EventKeyBuilder::buildKey(const EventNotificationMessage& message)
{
    const QString source = concatKeyValue(message.source);
    const QString key = concatKeyValue(message.key);
    // Only a message with neither list gets the empty key. With Source items b=2 and a=1 and no
    // Key items, the key is "Source:a=1,b=2,Key:".
    if (source.isEmpty() && key.isEmpty())
        return QString();

    return lumo::Formatter("Source:%1%2Key:%3").args(source, kItemSeparator, key).toQString();
}

QString EventKeyBuilder::buildKeyValue(const SimpleItem& item)
{
    return QString::fromStdString(item.name) + QLatin1Char('=') + QString::fromStdString(item.value);
}

std::set<QString> EventKeyBuilder::buildSortedUniqueSet(const std::vector<SimpleItem>& items)
{
    std::set<QString> result;
    for (const SimpleItem& item: items)
        result.insert(buildKeyValue(item));
    return result;
}

QString EventKeyBuilder::concatKeyValue(const std::vector<SimpleItem>& items)
{
    QString result;
    bool isFirst = true;
    // Iterating the set makes the key independent of item order, and a repeated item counts once.
    for (const QString& text: buildSortedUniqueSet(items))
    {
        if (!isFirst)
            result += QLatin1Char(kItemSeparator);
        result += text;
        isFirst = false;
    }
    return result;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
