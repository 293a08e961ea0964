/*
 * Builds and patches the SOAP header text that carries a subscription id and reference parameters
 * so that outgoing bytes can be rewritten in place without changing their length. Before
 * serialisation, surroundWithExtraSpace pads the id with zeros and placeholderFor fills the plain
 * element with zeros, each to the length of what will replace it. On the outgoing bytes, the find
 * functions locate the plain tags and replaceOpeningTag, replaceClosingTag and replaceElement
 * overwrite them byte for byte. Every rewrite keeps the string's size.
 */
#include "subscription_tag_handler.h"

#include <platform/utils/assert.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

// Overwrites without resizing. A position at or past the end changes nothing, and text running
// past the end is cut: with size 10, position 8 and text of 5, only 2 characters are written.
void overwrite(std::string* data, std::size_t position, std::string_view text)
{
    if (position >= data->size())
        return;
    const std::size_t count = std::min(text.size(), data->size() - position);
    data->replace(position, count, text.substr(0, count));
}

/// Text as XML character data; a carriage return stays one (the reader would make a line feed of it).
std::string escapeText(const QString& text)
{
    std::string result;
    // Walks the UTF-8 bytes, so multibyte sequences pass through unchanged, since none of their
    // bytes match a case below.
    for (const char c: text.toUtf8())
    {
        switch (c)
        {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '\r': result += "&#13;"; break;
            default: result += c; break;
        }
    }
    return result;
}

std::string escapeAttribute(const QString& text)
{
    std::string result;
    // Adds &quot; to escapeText's output because referenceParametersXml puts attribute values
    // between double quotes.
    for (const char c: escapeText(text))
        result += c == '"' ? std::string("&quot;") : std::string(1, c);
    return result;
}

constexpr std::string_view kReferenceParameterAttribute = " wsa5:IsReferenceParameter=\"true\"";

} // namespace

std::string SubscriptionTagHandler::surroundWithExtraSpace(const QString& id)
{
    // With 49 zeros before the id and 5 after, "<SubscriptionId>" plus the padded id plus
    // "</SubscriptionId>" is 65 + id + 22 bytes, which equals the namespaced element around the
    // bare id. For example, id "abc" becomes 57 bytes.
    std::string result(prefixLength(), kPaddingChar);
    result += id.toUtf8().toStdString();
    result.append(suffixLength(), kPaddingChar);
    return result;
}

std::size_t SubscriptionTagHandler::findOpeningTagPosition(std::string_view data)
{
    const std::size_t position = data.find(kOpeningTag);
    if (position == std::string_view::npos)
        return kNotFound;
    // The 65-byte namespaced tag written from this position must end inside the chunk. A tag at
    // 100 in a 160-byte chunk gives 165, which takes the assertion branch.
    const std::size_t end = position + kNamespacedOpeningTag.size();
    if (!LUMO_ASSERT(end < data.length()))
        return kNotFound;
    return position;
}

std::size_t SubscriptionTagHandler::findClosingTagPosition(std::string_view data)
{
    const std::size_t pos = data.find(kClosingTag);
    if (pos == std::string_view::npos)
        return kNotFound;
    // The 5 padding bytes before the tag must lie inside the chunk.
    if (!LUMO_ASSERT(pos >= suffixLength()))
        return kNotFound;
    const std::size_t end = pos + kClosingTag.size();
    if (!LUMO_ASSERT(end <= data.length()))
        return kNotFound;
    // Overwriting 22 bytes from here covers the 5 zeros plus the 17-byte plain tag exactly. A tag
    // at 200 yields 195, and 195 + 22 = 217 = 200 + 17.
    return pos - suffixLength();
}

std::string SubscriptionTagHandler::referenceParametersXml(
    const std::vector<ReferenceParameter>& parameters)
{
    std::string result;
    // Advances only for namespaced parameters. Parameters with namespace A, none and namespace B
    // get dom0, no prefix and dom1.
    int prefixNumber = 0;
    for (const ReferenceParameter& parameter: parameters)
    {
        const std::string localName = parameter.localName.toUtf8().toStdString();
        std::string name = localName;
        // Resets the default namespace so a parameter without a namespace does not inherit one
        // from the enclosing header.
        std::string declaration = " xmlns=\"\"";
        if (!parameter.namespaceUri.isEmpty())
        {
            const std::string prefix = "dom" + std::to_string(prefixNumber++);
            name = prefix + ":" + localName;
            declaration = " xmlns:" + prefix + "=\"" + escapeAttribute(parameter.namespaceUri) + "\"";
        }
        result += "<" + name + declaration + std::string(kReferenceParameterAttribute) + ">";
        result += escapeText(parameter.text);
        result += "</" + name + ">";
    }
    return result;
}

std::string SubscriptionTagHandler::placeholderFor(std::string_view xml)
{
    const std::size_t tags = kOpeningTag.size() + kClosingTag.size();
    // The tags take 33 bytes, so 100 bytes of XML get 67 zeros. XML of 33 bytes or less gets no
    // zeros, so the element is longer than it and replaceElement returns false.
    return std::string(xml.size() > tags ? xml.size() - tags : 0, kPaddingChar);
}

bool SubscriptionTagHandler::replaceElement(std::string* data, std::string_view xml)
{
    const std::size_t open = data->find(kOpeningTag);
    if (open == std::string::npos)
        return false;
    // Searches only after the opening tag, so an earlier closing tag is not paired with it.
    const std::size_t close = data->find(kClosingTag, open + kOpeningTag.size());
    if (close == std::string::npos)
        return false;
    const std::size_t length = close + kClosingTag.size() - open;
    // Equal lengths keep the data's size. On a mismatch, data is left untouched.
    if (!LUMO_ASSERT(length == xml.size()))
        return false;
    data->replace(open, length, xml);
    return true;
}

void SubscriptionTagHandler::replaceOpeningTag(std::string* data, std::size_t position)
{
    overwrite(data, position, kNamespacedOpeningTag);
}

void SubscriptionTagHandler::replaceClosingTag(std::string* data, std::size_t position)
{
    overwrite(data, position, kNamespacedClosingTag);
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
