#pragma once

#include <string>
#include <string_view>

#include <QtCore/QString>

#include <stdsoap2.h>

namespace lumo::onvif::events {

/// The topic path of an ONVIF topic expression: levels joined by "/", each without its namespace
/// prefix ("tns1:RuleEngine/tns1:CellMotionDetector/Motion" -> "RuleEngine/CellMotionDetector/Motion").
/// Surrounding white space and empty levels are dropped; null gives an empty path.
QString parseEventTopic(const char* topicExpression);

/// parseEventTopic() as UTF-8. An ASCII expression (what cameras send) is read byte by byte,
/// without the round trip through QString; others go through parseEventTopic().
std::string parseEventTopicUtf8(const char* topicExpression);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF): what a UTF-8 decoder reads without error. Reads the bytes only, allocates nothing.
bool isValidUtf8(std::string_view text);

/// The text without the ASCII white space QString::trimmed() removes at either end.
std::string_view trimmedAscii(std::string_view text);

/// The name without its namespace prefix ("tns1:RuleEngine" -> "RuleEngine").
QString removePrefixNamespace(const QString& name);

/// The first child element of `element` whose local name is `name` and whose namespace is
/// `namespacePattern` ("*" matches any namespace, also none), or null.
const soap_dom_element* findElement(
    const soap_dom_element& element, std::string_view name, std::string_view namespacePattern);

/// The element's first attribute named `name` in any namespace, or null.
template<typename Element>
auto findAttribute(const Element& element, std::string_view name)
{
    const std::string pattern(name);
    return soap_att_find(const_cast<Element*>(&element), nullptr, pattern.c_str());
}

} // namespace lumo::onvif::events
