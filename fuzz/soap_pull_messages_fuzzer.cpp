// A PullMessages answer from a camera: the bindings read it, then every notification holder goes
// through the plugin's parser as the client does (OnvifClient::processPullMessagesResponse).

#include <cstddef>
#include <cstdint>

#include <QtCore/QTimeZone>

#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapPullPointSubscriptionBindingProxy.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::NotificationMessageHolder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    static SoapResponseReader reader;
    static const QTimeZone kUtcTimeZone; //< As the client's: Qt's invalid default zone.

    ::soap* engine = reader.feed(data, size);
    PullPointSubscriptionBindingProxy proxy(engine);
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__PullMessagesResponse response;
    response.soap_default(engine);
    if (proxy.recv_PullMessages(response) != SOAP_OK)
        return 0;

    for (const wsnt__NotificationMessageHolderType* holder: response.wsnt__NotificationMessage)
    {
        if (!holder)
            continue;
        if (auto message = NotificationMessageHolder::parse(*holder, kUtcTimeZone))
            FuzzEnvironment::use(message->topic.size());
        else
            FuzzEnvironment::use(message.error().size());
    }
    return 0;
}
