// A PullMessages answer from a camera: the bindings read it, then the client's own processing
// turns every notification holder into a record (the ones that do not parse are skipped).

#include <cstddef>
#include <cstdint>

#include <platform/log/tag.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapPullPointSubscriptionBindingProxy.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

namespace plugin = lumo::vms_server_plugins::analytics::onvif_analytics_plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    static SoapResponseReader reader;
    static const lumo::log::Tag kLogTag(std::string("soap_pull_messages"));

    ::soap* engine = reader.feed(data, size);
    PullPointSubscriptionBindingProxy proxy(engine);
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__PullMessagesResponse response;
    response.soap_default(engine);
    if (proxy.recv_PullMessages(response) != SOAP_OK)
        return 0;

    const auto messages = plugin::processPullMessagesResponse(&response, kLogTag);
    FuzzEnvironment::check(messages && messages->size() <= response.wsnt__NotificationMessage.size(),
        "an answer gives at most one record per notification holder");
    for (const plugin::NotificationMessageHolder& message: *messages)
    {
        FuzzEnvironment::check(!message.topic.empty(), "every record has a topic");
        FuzzEnvironment::use(message.topic.size() + message.message.data.size());
    }
    return 0;
}
