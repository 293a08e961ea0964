#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <QtCore/QString>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Writes a camera's subscription id into the SOAP header of the requests of its subscription.
 *
 * The bindings serialise the id as a plain `<SubscriptionId>` element; the camera wants it in its
 * vendor's event namespace. The id is therefore padded (`surroundWithExtraSpace`) so that the plain
 * element, as it leaves the engine, has exactly the byte count of the namespaced one, and the send
 * hook (OnvifClient::sendImpl) overwrites the tags in place: the message length that went into the
 * HTTP Content-Length stays right.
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
};

static_assert(SubscriptionTagHandler::kNamespacedOpeningTag.size() == 65);
static_assert(SubscriptionTagHandler::prefixLength() == 49);
static_assert(SubscriptionTagHandler::suffixLength() == 5);

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
