// A GetEventProperties answer from a camera: the bindings read it, then the client's own
// processing makes the topic records of it.

#include <cstddef>
#include <cstdint>

#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::Topic;
using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::processGetEventPropertiesResponse;

namespace {

// Counts every node of the topic tree once. For example, two topics where the first has three
// children give 2 + 3 = 5.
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
    // One session is reused across inputs, and each feed frees the previous answer's memory.
    static SoapResponseReader reader;

    ::soap* engine = reader.feed(data, size);
    EventBindingProxy proxy(engine);
    // The table is set again after the proxy is built, matching what feed already did.
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__GetEventPropertiesResponse response;
    // Every field gets its default before reading, so a partial answer leaves no stale values.
    response.soap_default(engine);
    // Bytes the bindings cannot decode end the run, so only decoded answers reach the client's
    // processing.
    if (proxy.recv_GetEventProperties(response) != SOAP_OK)
        return 0;

    const auto properties = processGetEventPropertiesResponse(response);
    // Both outcomes feed the sink, either the topic count or the error text's length, so neither
    // path is optimised away.
    if (properties)
        FuzzEnvironment::use(countTopics(properties->topics));
    else
        FuzzEnvironment::use(properties.error().size());
    return 0;
}
