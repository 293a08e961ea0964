// The reference parameter of a CreatePullPointSubscription answer, as the client hands it to the
// subscription-id parser; a found id must survive the padding of the header rewrite.

#include <cstddef>
#include <cstdint>
#include <string>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>

#include "fuzz_support.h"

namespace plugin = lumo::vms_server_plugins::analytics::onvif_analytics_plugin;
using plugin::SubscriptionTagHandler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;

    QByteArray xml(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&xml);
    buffer.open(QIODevice::ReadOnly);
    const auto id = plugin::SubscriptionIdXmlParser::parse(&buffer);
    if (!id)
        return 0;

    const std::string padded = SubscriptionTagHandler::surroundWithExtraSpace(*id);
    const std::string utf8 = id->toStdString();
    FuzzEnvironment::check(
        padded.size() == SubscriptionTagHandler::prefixLength() + utf8.size()
            + SubscriptionTagHandler::suffixLength()
            && padded.compare(SubscriptionTagHandler::prefixLength(), utf8.size(), utf8) == 0,
        "the padded id holds the id between the two paddings");
    return 0;
}
