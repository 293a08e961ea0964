#include "event_notification_message.h"

#include <cstring>

#include <QtCore/QByteArrayView>
#include <QtCore/QStringDecoder>

#include <platform/onvif/events/parsing_utils.h>

namespace lumo::onvif::events {

namespace {

constexpr std::string_view kNotificationNamespace = "http://docs.oasis-open.org/wsn/b-2";

std::string_view localName(const char* name)
{
    if (!name)
        return {};
    const std::string_view text(name);
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

const char* attributeText(const soap_dom_element& element, std::string_view name)
{
    const soap_dom_attribute* attribute = findAttribute(element, name);
    return attribute ? attribute->text : nullptr;
}

/// An ISO 8601 time; without a zone it is read in `timeZone` (UTC when that is invalid).
QDateTime parseUtcTime(const char* text, const QTimeZone& timeZone)
{
    if (!text)
        return {};
    const QString trimmed = QString::fromUtf8(text).trimmed();
    QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid())
        return {};
    if (time.timeSpec() == Qt::LocalTime)
    {
        if (timeZone.isValid())
            time.setTimeZone(timeZone);
        else
            time.setTimeSpec(Qt::UTC);
    }
    return time;
}

std::optional<PropertyOperation> parsePropertyOperation(const char* text)
{
    if (!text)
        return std::nullopt;
    const QString value = QString::fromUtf8(text).trimmed();
    if (value.compare(QLatin1String("Initialized"), Qt::CaseInsensitive) == 0)
        return PropertyOperation::initialized;
    if (value.compare(QLatin1String("Changed"), Qt::CaseInsensitive) == 0)
        return PropertyOperation::changed;
    if (value.compare(QLatin1String("Deleted"), Qt::CaseInsensitive) == 0)
        return PropertyOperation::deleted;
    return std::nullopt;
}

/// A camera's text as UTF-8. Cameras that write Latin-1 (or other bytes) in a message declared
/// UTF-8 exist; decoding such text as UTF-8 would make every invalid sequence U+FFFD, so that
/// distinct values ("caf\xE9", "caf\xE8") became one. A text that is not valid UTF-8 is read as
/// Latin-1 instead, which keeps every byte.
std::string toUtf8Text(const char* text)
{
    const QByteArrayView bytes(text);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    if (!decoder.hasError())
        return std::string(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return QString::fromLatin1(bytes).toUtf8().toStdString();
}

/// The SimpleItems of the list element `name` (Source, Key or Data); ElementItems carry XML, not
/// a value, and are left out.
Expected<std::vector<SimpleItem>> parseItems(const soap_dom_element& message, std::string_view name)
{
    std::vector<SimpleItem> items;
    const soap_dom_element* list = findElement(message, name, "*");
    if (!list)
        return items;
    for (const soap_dom_element* item = list->elts; item; item = item->next)
    {
        if (localName(item->name) != "SimpleItem")
            continue;
        const char* itemName = attributeText(*item, "Name");
        if (!itemName)
            return Unexpected{std::string(name) + ": SimpleItem without Name"};
        const char* value = attributeText(*item, "Value");
        items.push_back({toUtf8Text(itemName), toUtf8Text(value ? value : "")});
    }
    return items;
}

} // namespace

Expected<EventNotificationMessage> EventNotificationMessage::parse(
    const soap_dom_element& element, const QTimeZone& timeZone)
{
    const soap_dom_element* message = &element;
    if (message->nstr && kNotificationNamespace == message->nstr
        && localName(message->name) == "Message")
    {
        message = message->elts;
    }
    if (!message || !message->name)
        return Unexpected{"No Message element"};
    if (localName(message->name) != "Message")
        return Unexpected{std::string("Unexpected element ") + message->name};

    EventNotificationMessage result;
    result.time = parseUtcTime(attributeText(*message, "UtcTime"), timeZone);
    result.propertyOperation = parsePropertyOperation(attributeText(*message, "PropertyOperation"));

    struct List
    {
        std::string_view name;
        std::vector<SimpleItem>* items;
    };
    for (const List& list: {List{"Source", &result.source}, List{"Key", &result.key},
        List{"Data", &result.data}})
    {
        auto items = parseItems(*message, list.name);
        if (!items)
            return Unexpected{items.error()};
        *list.items = std::move(items).value();
    }
    return result;
}

bool isActiveState(const SimpleItem& item)
{
    const QString value = QString::fromUtf8(item.value).trimmed();
    for (const char* active: {"true", "1", "active", "on"})
    {
        if (value.compare(QLatin1String(active), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace lumo::onvif::events
