#include "event_notification_message.h"

#include <cstring>
#include <optional>
#include <string_view>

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

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        const char w = word[i] >= 'A' && word[i] <= 'Z' ? char(word[i] - 'A' + 'a') : word[i];
        if (c != w)
            return false;
    }
    return true;
}

bool isAscii(std::string_view text)
{
    for (const char c: text)
    {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

/// The form nearly every camera writes, "YYYY-MM-DDThh:mm:ss[.s[s[s]]]Z", read without Qt's
/// general ISO 8601 parser, the dearest step of a message; nothing for any other text, which that
/// parser then reads. Where this reads a time, Qt's parser reads the same.
std::optional<QDateTime> parseCommonUtcTime(std::string_view text)
{
    text = trimmedAscii(text);
    constexpr std::size_t kSecondsEnd = 19; //< "YYYY-MM-DDThh:mm:ss"
    if (text.size() < kSecondsEnd + 1 || text.back() != 'Z')
        return std::nullopt;
    bool ok = true;
    const auto number = [&](std::size_t position, std::size_t count)
        {
            int value = 0;
            for (std::size_t i = position; i < position + count; ++i)
            {
                if (text[i] < '0' || text[i] > '9')
                    ok = false;
                value = value * 10 + (text[i] - '0');
            }
            return value;
        };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    if (!ok || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || hour > 23 || minute > 59 || second > 59)
    {
        return std::nullopt;
    }
    int millisecond = 0;
    if (const std::size_t fraction = text.size() - 1 - kSecondsEnd; fraction > 0)
    {
        if (fraction < 2 || fraction > 4 || text[kSecondsEnd] != '.')
            return std::nullopt;
        int scale = 100;
        for (std::size_t i = kSecondsEnd + 1; i < text.size() - 1; ++i, scale /= 10)
            millisecond += number(i, 1) * scale;
        if (!ok)
            return std::nullopt;
    }
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second, millisecond), Qt::UTC);
}

/// An ISO 8601 time; without a zone it is read in `timeZone` (UTC when that is invalid).
QDateTime parseUtcTime(const char* text, const QTimeZone& timeZone)
{
    if (!text)
        return {};
    if (auto time = parseCommonUtcTime(text))
        return *std::move(time);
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
    if (const std::string_view ascii(text); isAscii(ascii))
    {
        // Without a QString: non-ASCII text alone needs Unicode case folding.
        const std::string_view value = trimmedAscii(ascii);
        if (equalsIgnoringAsciiCase(value, "initialized"))
            return PropertyOperation::initialized;
        if (equalsIgnoringAsciiCase(value, "changed"))
            return PropertyOperation::changed;
        if (equalsIgnoringAsciiCase(value, "deleted"))
            return PropertyOperation::deleted;
        return std::nullopt;
    }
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
    const std::string_view bytes(text);
    if (isValidUtf8(bytes))
        return std::string(bytes);
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toUtf8().toStdString();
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
