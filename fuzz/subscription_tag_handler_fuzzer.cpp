// The send hook's rewrite of outgoing chunks (OnvifClient::sendImpl): over any chunk it keeps the
// byte count, and a header element written from a padded id comes out as the namespaced element
// holding exactly that id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QtCore/QString>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>

#include "fuzz_support.h"

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::SubscriptionTagHandler;

namespace {

/// What the hook sends for one chunk.
std::string rewrite(std::string_view chunk)
{
    const std::size_t open = SubscriptionTagHandler::findOpeningTagPosition(chunk);
    if (open == SubscriptionTagHandler::kNotFound)
        return std::string(chunk);
    const std::size_t close = SubscriptionTagHandler::findClosingTagPosition(chunk);
    if (close == SubscriptionTagHandler::kNotFound)
        return std::string(chunk);
    std::string copy(chunk);
    SubscriptionTagHandler::replaceOpeningTag(&copy, open);
    SubscriptionTagHandler::replaceClosingTag(&copy, close);
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any chunk: same length after the rewrite.
    FuzzEnvironment::check(rewrite(input).size() == input.size(), "the rewrite keeps the byte count");

    // The input as an id, in a header as the bindings write it.
    const QString id = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size()));
    if (id.contains(QLatin1String(SubscriptionTagHandler::kOpeningTag.data(),
            static_cast<qsizetype>(SubscriptionTagHandler::kOpeningTag.size())))
        || id.contains(QLatin1String(SubscriptionTagHandler::kClosingTag.data(),
            static_cast<qsizetype>(SubscriptionTagHandler::kClosingTag.size()))))
    {
        return 0; //< The bindings escape '<' in element text, so no id holds a tag.
    }
    const std::string before = "<SOAP-ENV:Header>";
    const std::string after = "</SOAP-ENV:Header><SOAP-ENV:Body/>";
    const std::string chunk = before + std::string(SubscriptionTagHandler::kOpeningTag)
        + SubscriptionTagHandler::surroundWithExtraSpace(id)
        + std::string(SubscriptionTagHandler::kClosingTag) + after;
    const std::string expected = before
        + std::string(SubscriptionTagHandler::kNamespacedOpeningTag) + id.toStdString()
        + std::string(SubscriptionTagHandler::kNamespacedClosingTag) + after;
    FuzzEnvironment::check(rewrite(chunk) == expected,
        "a padded id comes out as the namespaced element holding exactly the id");
    return 0;
}
