#pragma once

#include <set>
#include <vector>

#include <QtCore/QString>

#include <platform/onvif/events/event_notification_message.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Makes the event key of a notification message: the text that tells which instance of a
 * state-dependent event (which source, which rule) the message speaks about, so that the active
 * and inactive reports of one instance can be matched.
 *
 * The key depends only on the Source and Key items, not on their order in the message, and never
 * on the Data items. Stateless; callable from any thread.
 */
class EventKeyBuilder final
{
public:
    /// Between the items of one list and between the two lists of a key.
    static constexpr char kItemSeparator = ',';

    /// "Source:<source items>,Key:<key items>", or the empty text when the message has neither.
    static QString buildKey(const lumo::onvif::events::EventNotificationMessage& message);

    /// "<name>=<value>".
    static QString buildKeyValue(const lumo::onvif::events::SimpleItem& item);

    /// The texts of the items, ordered by QString comparison (case-sensitive), duplicates removed.
    static std::set<QString> buildSortedUniqueSet(
        const std::vector<lumo::onvif::events::SimpleItem>& items);

    /// The sorted unique texts joined with kItemSeparator; empty for no items.
    static QString concatKeyValue(const std::vector<lumo::onvif::events::SimpleItem>& items);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
