#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vector>

#include <QtCore/QString>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Writes a camera's subscription id into the SOAP header of the requests of its subscription.
 *
 * The bindings serialise the id as a plain `<SubscriptionId>` element; the camera wants it in its
 * vendor's event namespace. The id is therefore padded (`surroundWithExtraSpace`) so that the plain
 * element, as it leaves the engine, has exactly the byte count of the namespaced one, and the send
 * hook (OnvifClient::sendImpl) overwrites the tags in place: the message length that went into the
 * HTTP Content-Length stays right.
 *
 * The reference parameters of a subscription go out the same way, each as the element the camera
 * sent (its namespace, local name and text) marked wsa5:IsReferenceParameter="true": the header
 * carries a plain element of zeros exactly as long as their XML (`placeholderFor`), and the send
 * hook overwrites it with that XML (`replaceElement`). An id in the namespace above goes out as the
 * namespaced element plus that attribute.
 */
class SubscriptionTagHandler
{
public:
    /// The camera vendor's event namespace (30 characters).
    static constexpr std::string_view kNamespace = "http://www.axis.com/2009/event";
    static constexpr std::string_view kOpeningTag = "<SubscriptionId>";
    static constexpr std::string_view kClosingTag = "</SubscriptionId>";
    static constexpr std::string_view kNamespacedOpeningTag =
        "<dom0:SubscriptionId xmlns:dom0=\"http://www.axis.com/2009/event\">";
    static constexpr std::string_view kNamespacedClosingTag = "</dom0:SubscriptionId>";
    static constexpr char kPaddingChar = '0';

    static constexpr std::size_t prefixLength()
    {
        return kNamespacedOpeningTag.size() - kOpeningTag.size();
    }
    static constexpr std::size_t suffixLength()
    {
        return kNamespacedClosingTag.size() - kClosingTag.size();
    }

    static constexpr std::size_t kNotFound = std::string_view::npos;

    /// "0" x prefixLength(), the id in UTF-8, "0" x suffixLength().
    static std::string surroundWithExtraSpace(const QString& id);

    /// Position of the first "<SubscriptionId>", or kNotFound. Also kNotFound (with an assertion
    /// report) when the chunk ends before the padded prefix does, since such a chunk cannot be
    /// rewritten in place.
    static std::size_t findOpeningTagPosition(std::string_view data);

    /// Position suffixLength() bytes before the first "</SubscriptionId>" (where the suffix padding
    /// starts), or kNotFound (with an assertion report when that padding would start before the
    /// chunk).
    static std::size_t findClosingTagPosition(std::string_view data);

    /// Overwrites the namespaced opening tag's length of bytes from `position` (fewer when the data
    /// ends earlier) with that tag.
    static void replaceOpeningTag(std::string* data, std::size_t position);

    /// Overwrites the namespaced closing tag's length of bytes from `position` (fewer when the data
    /// ends earlier) with that tag.
    static void replaceClosingTag(std::string* data, std::size_t position);

    /// The reference parameters as the header carries them, in order: each element with a prefix
    /// of its own ("dom0", "dom1", ...; none for an element in no namespace), its text escaped.
    static std::string referenceParametersXml(const std::vector<ReferenceParameter>& parameters);

    /// The text of the plain element that makes it as long as `xml` (at least kOpeningTag and
    /// kClosingTag long): zeros.
    static std::string placeholderFor(std::string_view xml);

    /// Overwrites the first plain element of `data` with `xml` when the element is exactly as long
    /// (as `placeholderFor` makes it); false, and `data` unchanged, when the data holds no whole
    /// plain element or one of another length.
    static bool replaceElement(std::string* data, std::string_view xml);
};

static_assert(SubscriptionTagHandler::kNamespacedOpeningTag.size() == 65);
static_assert(SubscriptionTagHandler::prefixLength() == 49);
static_assert(SubscriptionTagHandler::suffixLength() == 5);

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
