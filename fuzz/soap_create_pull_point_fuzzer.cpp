// A CreatePullPointSubscription answer from a camera: the bindings read it, then the subscription
// reference is read as the client does (OnvifClient::processCreatePullPointSubscriptionResponse):
// the subscription id out of the first reference parameter, the address as a URL, and the
// endpoint built from it with the device's host and port.

#include <cstddef>
#include <cstdint>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>

#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <platform/utils/url.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

namespace plugin = lumo::vms_server_plugins::analytics::onvif_analytics_plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    static SoapResponseReader reader;
    static const lumo::Url kDeviceUrl("http://127.0.0.1:8080/onvif/device_service");

    ::soap* engine = reader.feed(data, size);
    EventBindingProxy proxy(engine);
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__CreatePullPointSubscriptionResponse response;
    response.soap_default(engine);
    if (proxy.recv_CreatePullPointSubscription(response) != SOAP_OK)
        return 0;

    const wsa5__EndpointReferenceType& reference = response.SubscriptionReference;
    plugin::PullPoint pullPoint;
    if (const auto* parameters = reference.ReferenceParameters;
        parameters && parameters->__size > 0 && parameters->__any && parameters->__any[0])
    {
        QByteArray xml(parameters->__any[0]);
        QBuffer buffer(&xml);
        buffer.open(QIODevice::ReadOnly);
        if (const auto id = plugin::SubscriptionIdXmlParser::parse(&buffer))
        {
            pullPoint.subscriptionId = *id;
            FuzzEnvironment::use(
                plugin::SubscriptionTagHandler::surroundWithExtraSpace(*id).size());
        }
    }
    if (reference.Address)
    {
        lumo::Url url(reference.Address);
        if (url.isValid())
        {
            pullPoint.address = url;
            pullPoint.endpointUrl = url;
            pullPoint.endpointUrl.setHost(kDeviceUrl.host());
            pullPoint.endpointUrl.setPort(kDeviceUrl.port());
        }
    }
    FuzzEnvironment::use(pullPoint.toString().size());
    FuzzEnvironment::use(pullPoint.endpointUrl.toStdString().size());
    return 0;
}
