// A GetEventProperties answer from a camera: the bindings read it, then its topic set goes
// through the plugin's topic parser as the client does (OnvifClient::getEventProperties).

#include <cstddef>
#include <cstdint>

#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::Topic;

namespace {

std::size_t countTopics(const std::vector<Topic>& topics)
{
    std::size_t count = topics.size();
    for (const Topic& topic: topics)
        count += countTopics(topic.children);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    static SoapResponseReader reader;

    ::soap* engine = reader.feed(data, size);
    EventBindingProxy proxy(engine);
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__GetEventPropertiesResponse response;
    response.soap_default(engine);
    if (proxy.recv_GetEventProperties(response) != SOAP_OK || !response.wstop__TopicSet)
        return 0;

    const auto topics = Topic::parse(*response.wstop__TopicSet);
    if (topics)
        FuzzEnvironment::use(countTopics(*topics));
    else
        FuzzEnvironment::use(topics.error().size());
    return 0;
}
