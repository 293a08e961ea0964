/*
 * Converts the generated SOAP DOM of ONVIF event responses into the plain records declared in
 * onvif_types.h. Topic::parse walks each root of a topic set depth-first through
 * parseTopicRecursive. That walk stops descending at an element holding a MessageDescription and
 * hands it to MessageDescription::parse, which gathers the Source, Key and Data item lists with
 * parseChild. NotificationMessageHolder::parse delegates the message body to the platform's event
 * message parser and keeps the topic path as text. Failures travel back as Unexpected values, and
 * each enclosing topic level adds its own prefix.
 */
#include "onvif_types.h"

#include <QtCore/QByteArray>

#include <platform/onvif/events/parsing_utils.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/utils/formatter.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

// Roots have depth 0; the limit bounds the recursion over camera-supplied XML.
constexpr unsigned int kMaxTopicDepth = 100;

// An empty text results both when the attribute is missing and when it has no text, so callers
// cannot tell the two apart.
std::string attributeText(const soap_dom_element& element, std::string_view name)
{
    const soap_dom_attribute* attribute = lumo::onvif::events::findAttribute(element, name);
    return attribute && attribute->text ? std::string(attribute->text) : std::string();
}

std::vector<SimpleItemDescription> parseChild(
    const soap_dom_element& messageDescription, const char* name)
{
    std::vector<SimpleItemDescription> result;
    const soap_dom_element* child = lumo::onvif::events::findElement(messageDescription, name, "*");
    if (!child)
        return result;
    // Every direct child of the Source, Key or Data element becomes one entry in document order,
    // whatever its element name.
    for (const soap_dom_element* item = child->elts; item; item = item->next)
        result.push_back({attributeText(*item, "Name"), attributeText(*item, "Type")});
    return result;
}

Expected<Topic> parseTopicRecursive(const soap_dom_element& element, unsigned int depth)
{
    // Checked before anything else, so the element 100 levels below a root fails, while depths 0
    // to 99 are accepted.
    if (depth == kMaxTopicDepth)
        return Unexpected{"Max topic level reached"};
    if (!element.name)
        return Unexpected{"Topic name is empty"};

    Topic topic;
    topic.name = lumo::onvif::events::removePrefixNamespace(QString::fromUtf8(element.name))
        .toUtf8().toStdString();

    // An element with a MessageDescription is treated as a leaf: its other children are never
    // visited, so `children` stays empty.
    if (const soap_dom_element* description =
        lumo::onvif::events::findElement(element, "MessageDescription", "*"))
    {
        topic.messageDescription = MessageDescription::parse(*description);
        return topic;
    }

    for (const soap_dom_element* child = element.elts; child; child = child->next)
    {
        // The first failing child aborts the whole subtree, and each level wraps the error once; a
        // failure at depth 3 carries three "Failed to parse topic: " prefixes.
        auto childTopic = parseTopicRecursive(*child, depth + 1);
        if (!childTopic)
        {
            return Unexpected{
                Formatter("Failed to parse topic: %1").args(childTopic.error()).toStdString()};
        }
        topic.children.push_back(std::move(childTopic).value());
    }
    return topic;
}

bool containsIgnoringCase(const char* text, const char* part)
{
    // This is a case-insensitive substring test, so a name such as "tt:IsPropertyX" counts too.
    return QString::fromUtf8(text).contains(QLatin1String(part), Qt::CaseInsensitive);
}

} // namespace

MessageDescription MessageDescription::parse(const soap_dom_element& element)
{
    MessageDescription result;
    result.source = parseChild(element, "Source");
    result.key = parseChild(element, "Key");
    result.data = parseChild(element, "Data");
    // Attributes are scanned instead of looked up by exact name, so any prefix or letter case of
    // IsProperty is accepted, and the first match ends the loop. A value of "TRUE" sets the flag,
    // while "false" or "1" leaves it false.
    for (const soap_dom_attribute* attribute = element.atts; attribute; attribute = attribute->next)
    {
        if (!attribute->name || !attribute->text)
            continue;
        if (containsIgnoringCase(attribute->name, "IsProperty")
            && containsIgnoringCase(attribute->text, "true"))
        {
            result.isProperty = true;
            break;
        }
    }
    return result;
}

Expected<std::vector<Topic>> Topic::parse(const wstop__TopicSetType& topicSet)
{
    std::vector<Topic> topics;
    for (const soap_dom_element& element: topicSet.__any)
    {
        // Roots start at depth 0, and a root's error is passed on without a further prefix.
        auto topic = parseTopicRecursive(element, 0);
        if (!topic)
            return Unexpected{topic.error()};
        topics.push_back(std::move(topic).value());
    }
    return topics;
}

QString EndpointReference::toString() const
{
    return Formatter("address: %1, subscriptionId: %2")
        .args(lumo::toString(address),
            subscriptionId.isEmpty() ? QStringLiteral("<empty>") : subscriptionId)
        .toQString();
}

QString PullPoint::toString() const
{
    return EndpointReference::toString();
}

Expected<NotificationMessageHolder> NotificationMessageHolder::parse(
    const wsnt__NotificationMessageHolderType& holder, const QTimeZone& timeZone)
{
    // The message is parsed first, so a bad message is reported even when the topic is also
    // missing.
    auto message = lumo::onvif::events::EventNotificationMessage::parse(holder.Message.__any, timeZone);
    if (!message)
    {
        return Unexpected{
            Formatter("Failed to parse message: %1").args(message.error()).toStdString()};
    }
    // White space alone, or only separators, names no topic either.
    std::string topic =
        holder.Topic ? lumo::onvif::events::parseEventTopicUtf8(holder.Topic->__item) : std::string();
    // A missing Topic element and an empty parsed path give the same error.
    if (topic.empty())
        return Unexpected{"Topic is empty"};

    NotificationMessageHolder result;
    result.topic = std::move(topic);
    result.message = std::move(message).value();
    return result;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
