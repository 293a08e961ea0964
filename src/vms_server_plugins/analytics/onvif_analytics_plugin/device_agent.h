#pragma once

#include <chrono>
#include <condition_variable>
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
 * The loop's state lives on the agent's I/O thread (the thread of m_timer, which also runs the
 * client, every completion handler and the packet delivery, one at a time). A stop or start from
 * a server thread is handed to that thread as a command; a stop then waits, at most
 * Durations::stopTimeout, until the old loop has ended: a subscription being created is waited
 * for and unsubscribed, a held one is unsubscribed. When the wait runs out the loop is cut off
 * (client stopped, subscription given up). Either way, once the stop returns nothing of the old
 * loop reaches the camera any more.
 *
 * @par Thread Safety
 * The constructor and the destructor run on server threads and block on network I/O.
 * doSetNeededMetadataTypes() may run on any thread: on a server thread it waits for the stop as
 * above; on an aio thread (for example from within the server's packet handler) it waits for
 * nothing: the old subscription is unsubscribed in the background and the new loop starts after
 * it. manifestString() may run on any thread. No entry point lets an exception through.
 */
class DeviceAgent final: public lumo::sdk::analytics::ConsumingDeviceAgent
{
public:
    /**
     * The loop's durations; the defaults are the production values. Tests scale them down with
     * setDurations().
     */
    struct Durations
    {
        /// Asked for by CreatePullPointSubscription.
        std::chrono::seconds subscriptionTerminationTime{600};
        /// How long the camera may hold a PullMessages request. Each Renew asks for twice this
        /// (the longest a pull may take before the client gives up) plus kRenewMargin, so that an
        /// idle subscription outlives the pull between two Renews.
        std::chrono::seconds pullTimeout{60};
        /// The wait after a CreatePullPointSubscription that gave no pull point, and the longest
        /// wait between subscriptions that keep failing.
        std::chrono::milliseconds retryDelay{30000};
        /// The first wait between subscriptions that keep failing (doubling up to retryDelay); a
        /// subscription counts as healthy once it has delivered a pull and lived this long.
        std::chrono::milliseconds shortRetryDelay{1000};
        /// The shortest time from one PullMessages to the next when the first gave no messages:
        /// a camera that answers pulls at once, ignoring the pull timeout, gets at most one pull
        /// and one Renew per this time. A pull that gave messages is followed at once.
        std::chrono::milliseconds emptyPullPause{1000};
        /// Longest wait of a stop for the camera (an answer to a subscription being created, the
        /// Unsubscribe); the subscription is given up after it.
        std::chrono::milliseconds stopTimeout{5000};
    };

    /// Added to twice the pull timeout for each Renew: connecting and sending the Renew.
    static constexpr std::chrono::seconds kRenewMargin{10};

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

    /// A null set changes nothing; any other set stops the loop and starts it anew for the set.
    /// Failures below (no memory, no thread) become an error result.
    void doSetNeededMetadataTypes(
        lumo::sdk::Result<void>* outResult,
        const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;

    /// The manifest, or an error result when it cannot be made.
    void getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const override;

protected:
    std::string manifestString() const override;

private:
    struct ControlBlock
    {
        OnvifClient client;
        std::unique_ptr<EventProcessor> eventProcessor;
        std::optional<PullPoint> pullPoint; //< The live subscription; none while unsubscribing.
    };

    enum class LoopState
    {
        stopped,
        creating, //< CreatePullPointSubscription pending.
        waitingToRetry, //< The timer is pending.
        pulling, //< PullMessages pending (or its messages being processed).
        renewing, //< Renew pending.
        pausing, //< The timer is pending for the next pull (after an empty pull that came early).
        unsubscribing, //< Unsubscribe pending; no pull point held.
    };

    using Clock = std::chrono::steady_clock;

    void parseTopicTreeRecursive(
        const Topic& topic, AnalyticsEventTypeExt eventType, QList<AnalyticsEventTypeExt>* out);
    QList<AnalyticsEventTypeExt> filterEventTypes(QList<AnalyticsEventTypeExt> eventTypes);
    bool isEventTypeDisabled(const AnalyticsEventTypeExt& eventType) const;

    void startFetchingMetadata(EventProcessor::EventTypeIds neededEventTypeIds);
    /// `final`: the agent is being destroyed, so nothing may be left running.
    void stopFetchingMetadata(bool final);

    // Commands, on the agent's I/O thread.
    void runOnAioThread(lumo::MoveOnlyFunc<void()> command);
    /// Runs the command on the I/O thread and waits until it has run (unbounded: the thread only
    /// has to get to it).
    void runOnAioThreadSync(lumo::MoveOnlyFunc<void()> command);
    void at_stopRequested(std::uint64_t ticket);
    void at_startRequested(EventProcessor::EventTypeIds neededEventTypeIds);
    /// Ends the loop at once: the client and the timer stopped, a held subscription given up.
    void cutOff(const char* reason);
    void setStopped();
    void startLoopOrWait();

    // The loop; every step runs on the agent's I/O thread.
    void createSubscriptionAsync();
    void at_pullPointCreated(std::optional<PullPoint> pullPoint);
    void pullMessagesAsync();
    void at_messagesPulled(std::optional<std::vector<NotificationMessageHolder>> messages);
    void at_subscriptionRenewed(bool success);
    void unsubscribeAsync();
    void at_unsubscribed();

    void creationFailed();
    /// A pull or renew of the live subscription failed: it is unsubscribed.
    void subscriptionFailed(const QString& operation, const QString& detail);
    void retryAfter(std::chrono::milliseconds delay);
    /// Remembers what failed, for the warning that events stopped.
    void noteFailure(const QString& operation, const QString& detail);
    /// Writes the warning once, until events flow again.
    void noteEventsStopped(const QString& why);
    bool isSubscriptionHealthy(Clock::time_point now) const;
    QString lastFault() const;

private:
    lumo::log::Tag m_logTag;
    EngineManifest m_engineManifest; //< The agent's own copy.
    lumo::vms::api::analytics::DeviceAgentManifest m_manifest; //< Never changes after construction.
    lumo::network::aio::Timer m_timer; //< Retry timer; its thread is the agent's I/O thread.
    ControlBlock m_control;
    const Durations m_durations;

    // Touched only on the I/O thread.
    LoopState m_state = LoopState::stopped;
    bool m_wanted = false; //< Events are needed: the loop is to run (again, after a stop).
    bool m_stopping = false; //< A stop waits for the camera's answer to end the loop.
    std::uint64_t m_epoch = 0; //< Changed by every stop; a pull processed across one is dropped.
    std::uint64_t m_deliveryEpoch = 0; //< The epoch of the pull being processed.
    std::uint64_t m_stopTicket = 0; //< The last stop command seen.
    Clock::time_point m_subscriptionCreated; //< When the pending or live subscription was asked for.
    bool m_pulled = false; //< The live subscription has delivered a pull.
    Clock::time_point m_pullSent; //< When the last PullMessages was sent.
    Clock::time_point m_nextPullNotBefore; //< The next pull waits until then (after an empty one).
    bool m_endedHealthy = false; //< The subscription being unsubscribed after a failure was healthy.
    int m_failures = 0; //< Subscriptions that failed in a row without being healthy.
    Clock::time_point m_notBefore; //< No new subscription before this (after failures).
    bool m_eventsStopped = false; //< The warning was written; events have not flowed since.
    QString m_lastError;

    // The stop's hand-over between the I/O thread and a waiting server thread.
    std::mutex m_controlMutex; //< Serialises the server threads' stops and starts.
    std::mutex m_stopMutex;
    std::condition_variable m_stopFinished;
    std::uint64_t m_issuedStopTickets = 0; //< Guarded by m_controlMutex.
    std::uint64_t m_finishedStopTicket = 0; //< Guarded by m_stopMutex.
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
