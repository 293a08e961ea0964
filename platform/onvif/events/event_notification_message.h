#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <platform/onvif/expected.h>

struct soap_dom_element;

namespace lumo::onvif::events {

/// One `SimpleItem` of a notification message's Source, Key or Data list (UTF-8 texts).
struct SimpleItem
{
    std::string name;
    std::string value;

    bool operator==(const SimpleItem&) const = default;
};

/// The ONVIF `PropertyOperation` attribute of a message; absent for events that are no properties.
enum class PropertyOperation: int
{
    initialized = 0,
    changed = 1,
    deleted = 2,
};

/// A parsed ONVIF `tt:Message`. A plain value: it copies every text out of the SOAP DOM, so it
/// stays valid after the session frees its SOAP objects.
struct EventNotificationMessage
{
    /// Invalid when the message has no usable UtcTime attribute.
    QDateTime time;
    std::optional<PropertyOperation> propertyOperation;
    /// Each list in message order.
    std::vector<SimpleItem> data;
    std::vector<SimpleItem> source;
    std::vector<SimpleItem> key;

    /// Parses the `Message` element of a notification (the element inside `wsnt:Message`; the
    /// `wsnt:Message` wrapper itself is accepted too). UtcTime may end in "Z", carry an offset, or
    /// carry no zone at all: such a time is read in `timeZone` when that is valid, else as UTC.
    /// Never throws for bad data.
    static Expected<EventNotificationMessage> parse(
        const soap_dom_element& message, const QTimeZone& timeZone);
};

/// Whether the item's value means "active" ("true", "1", "active" or "on", ignoring case and
/// surrounding white space).
bool isActiveState(const SimpleItem& item);

} // namespace lumo::onvif::events
