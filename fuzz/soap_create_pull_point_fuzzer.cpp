// A CreatePullPointSubscription answer from a camera: the bindings read it, then the client's own
// processing makes the pull point of it (reference parameters bounded and read, the address
// resolved against the event service or refused, the endpoint built with the device's host and
// port). Properties: a pull point names an address or an id; its endpoint is the device's host and
// port; neither carries user information on the wire; the subscription's end its times name is
// within a day.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <platform/log/tag.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/onvif/soap/soapEventBindingProxy.h>
#include <platform/utils/url.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>

#include "fuzz_support.h"
#include "soap_response_reader.h"

namespace plugin = lumo::vms_server_plugins::analytics::onvif_analytics_plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    static SoapResponseReader reader;
    static const lumo::log::Tag kLogTag(std::string("soap_create_pull_point"));
    static const lumo::Url kDeviceUrl("http://127.0.0.1:8080/onvif/device_service");
    static const lumo::Url kEventServiceUrl("http://192.0.2.1/onvif/services/event");

    ::soap* engine = reader.feed(data, size);
    EventBindingProxy proxy(engine);
    soap_set_namespaces(engine, namespaces);
    _onvifEvents__CreatePullPointSubscriptionResponse response;
    response.soap_default(engine);
    if (proxy.recv_CreatePullPointSubscription(response) != SOAP_OK)
        return 0;

    // The subscription's end by the answer's times, as the client reads them: within a day.
    plugin::TerminationTimes times;
    times.currentTime = response.wsnt__CurrentTime;
    times.terminationTime = response.wsnt__TerminationTime;
    times.lastOffset = std::chrono::hours(2);
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto reading =
        plugin::readTermination(times, steadyNow, std::chrono::system_clock::now());
    FuzzEnvironment::check(!reading.end
            || (*reading.end >= steadyNow && *reading.end - steadyNow <= std::chrono::hours(24)),
        "a subscription's end is read within a day from now");
    FuzzEnvironment::check(
        reading.lastOffset.has_value(), "a camera's clock once known stays known");

    const auto pullPoint = plugin::processCreatePullPointSubscriptionResponse(
        &response, kLogTag, kEventServiceUrl, kDeviceUrl);
    if (!pullPoint)
        return 0;

    FuzzEnvironment::check(!pullPoint->address.isEmpty() || !pullPoint->subscriptionId.isEmpty(),
        "a pull point names an address or a subscription id");
    if (pullPoint->address.isEmpty())
    {
        FuzzEnvironment::check(pullPoint->endpointUrl == kDeviceUrl,
            "a pull point without address is reached through the device URL");
    }
    else
    {
        FuzzEnvironment::check(pullPoint->address.isValid() && !pullPoint->address.host().isEmpty(),
            "a pull point's address names a host");
        FuzzEnvironment::check(pullPoint->endpointUrl.host() == kDeviceUrl.host()
                && pullPoint->endpointUrl.port() == kDeviceUrl.port(),
            "a pull point is reached at the device's host and port");
    }
    FuzzEnvironment::check(!pullPoint->address.withoutUserInfo().hasUserInfo()
            && !pullPoint->endpointUrl.withoutUserInfo().hasUserInfo(),
        "no user information goes on the wire");
    FuzzEnvironment::use(pullPoint->toString().size());
    FuzzEnvironment::use(pullPoint->endpointUrl.withoutUserInfo().toStdString().size());
    return 0;
}
