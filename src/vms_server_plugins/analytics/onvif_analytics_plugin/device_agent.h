#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QtCore/QList>

#include <platform/log/tag.h>
#include <platform/utils/move_only_func.h>
#include <sdk/analytics/helpers/consuming_device_agent.h>
#include <sdk/i_device_info.h>
#include <vms/api/analytics/device_agent_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/analytics_event_type_ext.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_processor.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/metadata_fetching_loop.h>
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
 * The subscription loop (client, event processor, the loop's state) is a MetadataFetchingLoop that
 * the agent shares with everything the loop has pending, so nothing that comes late can reach a
 * freed agent: the agent hands stops and starts to the loop as commands and gets its packets
 * through a link that its destructor cuts first. A stop from a server thread waits until the old
 * loop has ended (a subscription being created is waited for and unsubscribed, a held one is
 * unsubscribed), at most until Durations::stopTimeout after that stop began: a needed-types change
 * or release that finds an earlier stop still going on in the background waits only for what is
 * left of that stop's time, if any. When the wait runs out the stop goes on in the background, and
 * a subscription the camera creates later is unsubscribed as soon as its answer arrives. The new
 * loop of a restart starts once the old one has ended.
 *
 * @par Thread Safety
 * The constructor runs on a server thread and blocks on network I/O. The destructor and
 * doSetNeededMetadataTypes() may run on any thread: on a server thread they wait for the stop as
 * above (server threads take turns); on an aio thread (the agent's own, for example from within
 * the server's packet handler, or another camera's) they wait for nothing: the stop goes on in the
 * background. manifestString() may run on any thread. No entry point lets an exception through.
 */
class DeviceAgent final: public lumo::sdk::analytics::ConsumingDeviceAgent
{
public:
    /// The loop's durations; the defaults are the production values (see MetadataFetchingLoop).
    using Durations = MetadataFetchingLoop::Durations;

    /// Durations of agents created later. For tests; thread-safe.
    static void setDurations(const Durations& durations);
    static Durations durations();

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
    /// synchronously). May throw what the client throws (no resources for a connection).
    static bool isCompatible(const lumo::sdk::IDeviceInfo* deviceInfo);
    static lumo::log::Tag makeLogTag(const lumo::sdk::IDeviceInfo* deviceInfo);

    /// A null set changes nothing; any other set stops the loop and starts it anew for the set
    /// (not at all when the set names no event type this agent offers). Failures below (no
    /// memory, no thread) become an error result.
    void doSetNeededMetadataTypes(
        lumo::sdk::Result<void>* outResult,
        const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;

    /// The manifest, or an error result when it cannot be made.
    void getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const override;

protected:
    std::string manifestString() const override;

private:
    void parseTopicTreeRecursive(
        const Topic& topic, AnalyticsEventTypeExt eventType, QList<AnalyticsEventTypeExt>* out);
    QList<AnalyticsEventTypeExt> filterEventTypes(QList<AnalyticsEventTypeExt> eventTypes);
    bool isEventTypeDisabled(const AnalyticsEventTypeExt& eventType) const;

    /// On a server thread: waits for the stop of the ticket, at most until its deadline.
    void waitForStop(std::uint64_t ticket);

private:
    lumo::log::Tag m_logTag;
    EngineManifest m_engineManifest; //< The agent's own copy.
    lumo::vms::api::analytics::DeviceAgentManifest m_manifest; //< Never changes after construction.
    std::shared_ptr<MetadataFetchingLoop> m_loop; //< Shared with what the loop has pending.
    std::mutex m_controlMutex; //< Serialises the server threads' stops; never taken on aio threads.
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
