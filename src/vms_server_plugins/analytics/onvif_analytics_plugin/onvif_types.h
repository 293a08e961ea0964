#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QTimeZone>

#include <platform/onvif/events/event_notification_message.h>
#include <platform/onvif/expected.h>
#include <platform/utils/url.h>

// Generated SOAP types stay out of this header: the parsers take them by reference only.
class wstop__TopicSetType;
class wsnt__NotificationMessageHolderType;
struct soap_dom_element;

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using lumo::onvif::Expected;
using lumo::onvif::Unexpected;

/// Plain value records in which the ONVIF event client hands camera data to the rest of the
/// plugin. Every text is copied out of the SOAP DOM, so the records outlive the SOAP objects.

/// One item description (SimpleItemDescription or ElementItemDescription) of a message description.
struct SimpleItemDescription
{
    std::string name; ///< The `Name` attribute; empty when absent.
    std::string type; ///< The `Type` attribute as written (usually a prefixed QName); empty when absent.

    bool operator==(const SimpleItemDescription&) const = default;
};

/// The `MessageDescription` element of a leaf topic.
struct MessageDescription
{
    std::vector<SimpleItemDescription> source;
    std::vector<SimpleItemDescription> key;
    std::vector<SimpleItemDescription> data;
    bool isProperty = false;

    /// Cannot fail: a missing Source, Key or Data child gives an empty list.
    static MessageDescription parse(const soap_dom_element& element);

    bool operator==(const MessageDescription&) const = default;
};

/// One node of the camera's topic tree.
struct Topic
{
    std::string name; ///< Local name, namespace prefix removed.
    std::vector<Topic> children; ///< Empty for a leaf.
    /// Set exactly when the element has a MessageDescription child; such a topic has no children.
    std::optional<MessageDescription> messageDescription;

    /// The root topics of a topic set in document order, or the first error: "Max topic level
    /// reached" (nesting of 100 levels below a root), "Topic name is empty", each wrapped in one
    /// "Failed to parse topic: " per enclosing level.
    static Expected<std::vector<Topic>> parse(const wstop__TopicSetType& topicSet);

    bool operator==(const Topic&) const = default;
};

/// What `OnvifClient::getEventProperties` returns.
struct GetEventPropertiesResponse
{
    bool fixedTopicSet = false;
    std::vector<Topic> topics; ///< Empty when the response has no topic set.
};

/// One reference parameter of a subscription reference, as it is echoed in the header of every
/// request of the subscription: the element's namespace (empty for none), local name and text.
struct ReferenceParameter
{
    QString namespaceUri;
    QString localName;
    QString text;

    bool operator==(const ReferenceParameter&) const = default;
};

/// Reference to a subscription as the camera returned it.
struct EndpointReference
{
    lumo::Url address;
    QString subscriptionId; ///< Empty when the camera sent none.
    /// What the requests of the subscription echo, in the camera's order; the subscription id is
    /// among them when there is one.
    std::vector<ReferenceParameter> referenceParameters;

    /// "address: %1, subscriptionId: %2"; an empty id prints as "<empty>".
    QString toString() const;
};

/// A live PullPoint subscription.
struct PullPoint: EndpointReference
{
    lumo::Url endpointUrl; ///< Where requests for this subscription are sent.

    /// Exactly the reference's text; `endpointUrl` is not shown.
    QString toString() const;
};

/// One pulled notification.
struct NotificationMessageHolder
{
    std::string topic; ///< Topic path, levels separated by "/", no namespace prefixes.
    lumo::onvif::events::EventNotificationMessage message;

    /// The holder's topic and message, or "Failed to parse message: %1" / "Topic is empty".
    static Expected<NotificationMessageHolder> parse(
        const wsnt__NotificationMessageHolderType& holder, const QTimeZone& timeZone);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
