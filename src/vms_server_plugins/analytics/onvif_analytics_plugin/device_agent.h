#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QtCore/QList>

#include <platform/log/tag.h>
#include <platform/network/aio/timer.h>
#include <platform/utils/move_only_func.h>
#include <sdk/analytics/helpers/consuming_device_agent.h>
#include <sdk/i_device_info.h>
#include <vms/api/analytics/device_agent_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/analytics_event_type_ext.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_processor.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace detail {

/// Starts an asynchronous operation through `call` (which receives the completion handler) and
/// blocks until the handler has run; returns the handler's value. No time limit of its own: the
/// operation must complete. A handler that is destroyed without being called ends the wait with
/// a default Value. Precondition: not called on the thread the handler runs on.
template<typename Value, typename Call>
std::tuple<Value> makeSyncCall(Call&& call)
{
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    // Only the handler owns the promise, so dropping it uncalled breaks the promise.
    call(lumo::MoveOnlyFunc<void(Value)>(
        [promise = std::move(promise)](Value value) { promise->set_value(std::move(value)); }));
    try
    {
        return std::tuple<Value>(future.get());
    }
    catch (const std::future_error&)
    {
        return std::tuple<Value>(Value{});
    }
}

} // namespace detail

/**
 * Serves one camera: built from the camera's ONVIF event topic tree (read synchronously in the
 * constructor), it offers one event type per topic with a message description and, while the
 * server needs any of them, keeps a PullPoint subscription alive and turns the pulled messages
 * into event metadata packets.
 *
 * @par Thread Safety
 * The constructor, doSetNeededMetadataTypes() and the destructor run on server threads and block
 * on network I/O; they must not run on the agent's own I/O thread (the thread of m_timer, which
 * also runs the client, every completion handler and the packet delivery, one at a time).
 * manifestString() may run on any thread.
 */
class DeviceAgent final: public lumo::sdk::analytics::ConsumingDeviceAgent
{
public:
    /// @throws lumo::vms_server_plugins::utils::Exception when the event properties cannot be
    /// read; std::exception from the client for an invalid URL.
    DeviceAgent(
        const lumo::sdk::IDeviceInfo* deviceInfo,
        const EngineManifest& engineManifest,
        const std::string& integrationInstanceId,
        bool verboseOutput);
    ~DeviceAgent() override;

    /// Whether the camera can be served: a valid URL with the device-service path and a scheme
    /// the HTTP client handles, and a device that offers the ONVIF event service (asked
    /// synchronously).
    static bool isCompatible(const lumo::sdk::IDeviceInfo* deviceInfo);
    static lumo::log::Tag makeLogTag(const lumo::sdk::IDeviceInfo* deviceInfo);

    /// A null set changes nothing; any other set stops the loop and starts it anew for the set.
    void doSetNeededMetadataTypes(
        lumo::sdk::Result<void>* outResult,
        const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;

protected:
    std::string manifestString() const override;

private:
    struct ControlBlock
    {
        OnvifClient client;
        std::unique_ptr<EventProcessor> eventProcessor;
        std::optional<PullPoint> pullPoint; //< The live subscription; none while unsubscribing.
    };

    void parseTopicTreeRecursive(
        const Topic& topic, AnalyticsEventTypeExt eventType, QList<AnalyticsEventTypeExt>* out);
    QList<AnalyticsEventTypeExt> filterEventTypes(QList<AnalyticsEventTypeExt> eventTypes);
    bool isEventTypeDisabled(const AnalyticsEventTypeExt& eventType) const;

    void startFetchingMetadata(const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes);
    void stopFetchingMetadata();

    // The loop; every step but the first request of a start runs on the agent's I/O thread.
    void createSubscriptionAsync();
    void at_pullPointCreated(std::optional<PullPoint> pullPoint);
    void pullMessagesAsync();
    void at_messagesPulled(std::optional<std::vector<NotificationMessageHolder>> messages);
    void at_subscriptionRenewed(bool success);
    void unsubscribeAsync();
    void at_unsubscribed();

private:
    lumo::log::Tag m_logTag;
    EngineManifest m_engineManifest; //< The agent's own copy.
    lumo::vms::api::analytics::DeviceAgentManifest m_manifest; //< Never changes after construction.
    lumo::network::aio::Timer m_timer; //< Retry timer; its thread is the agent's I/O thread.
    ControlBlock m_control;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
