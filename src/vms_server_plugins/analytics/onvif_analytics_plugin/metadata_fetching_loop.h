#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <QtCore/QList>
#include <QtCore/QString>

#include <platform/log/tag.h>
#include <platform/network/aio/timer.h>
#include <platform/utils/move_only_func.h>
#include <sdk/analytics/i_metadata_packet.h>
#include <sdk/i_device_info.h>
#include <sdk/ptr.h>
#include <sdk/result.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/analytics_event_type_ext.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_processor.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_life.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The subscription loop of one camera: the ONVIF client, the event processor and the loop's state,
 * owned jointly by the device agent and by everything the loop has pending (posted commands and
 * client completions hold a shared_ptr, the timer's handler a weak_ptr). So a command or answer
 * that comes after the agent is gone finds the loop, never a freed agent: the agent only releases
 * its share, and the loop ends in the background (an Unsubscribe for a held or late-created
 * subscription, bounded by two of that exchange's deadlines, as one that got no answer is sent
 * once more) and then frees itself, always on its own I/O thread and never inside a call of its
 * own client.
 *
 * Packets reach the server through a link the agent cuts (disconnect()) before anything of it is
 * freed. Each delivery first takes a hold on the agent (a reference, refused once the agent is being
 * destroyed) under the link's lock and then delivers outside it: an agent released during a
 * delivery is destroyed only when the delivery ends, and disconnect() never waits for a server's
 * handler, so agents released inside each other's deliveries cannot wait for one another.
 *
 * @par Thread Safety
 * Every step of the loop runs on its I/O thread (the timer's, to which the client is bound), one at
 * a time. Commands (restart(), release()) may come from any thread: on the I/O thread they run
 * inline, elsewhere they are posted. Nothing waits, except waitForStop() (bounded) and
 * disconnect() (only for a hold being taken). The construction-phase calls (getEventProperties(),
 * setSupportedEventTypes(), connect()) run before the first command, on one thread.
 */
class MetadataFetchingLoop final: public std::enable_shared_from_this<MetadataFetchingLoop>
{
public:
    /**
     * The loop's durations; the defaults are the production values. Tests scale them down with
     * setDurations().
     */
    struct Durations
    {
        /// How long the camera may hold a PullMessages request. Each CreatePullPointSubscription
        /// and each Renew asks for twice this plus renewMargin: more than the longest a pull's
        /// exchange may take before the client gives up (the hold plus its connect, send and
        /// answer limits), so that an idle subscription outlives the pull between two Renews, and
        /// a subscription the loop lost (its creation answer late, cut or unusable) ends on the
        /// camera soon by itself.
        std::chrono::seconds pullTimeout{60};
        /// Added to twice the pull timeout for the termination time asked for; also how long
        /// before a subscription's known end the hold of a pull that a Renew follows ends (half
        /// the time left, when less), so that the Renew comes in time.
        std::chrono::seconds renewMargin{10};
        /// A subscription is healthy once it has lived this long and one of its pulls was
        /// answered: "Events flow again" is said then, and it is replaced at once when it ends.
        /// One that ends sooner failed, whatever it delivered or renewed: its replacement waits as
        /// after a failure.
        std::chrono::milliseconds healthyLifetime{60000};
        /// The wait after a CreatePullPointSubscription that gave no pull point, and the longest
        /// wait between subscriptions that keep failing.
        std::chrono::milliseconds retryDelay{30000};
        /// The first wait between subscriptions that keep failing young (doubling up to
        /// retryDelay, less the time the failed subscription lived; the first failure is replaced
        /// at once). A healthy subscription is replaced at once.
        std::chrono::milliseconds shortRetryDelay{1000};
        /// The shortest time from one PullMessages to the next when the first gave no messages:
        /// a camera that answers pulls at once, ignoring the pull timeout, gets at most one pull
        /// and one Renew per this time. A pull that gave messages is followed at once (within
        /// kMaxPullsPerWindow per kPullRateWindow).
        std::chrono::milliseconds emptyPullPause{1000};
        /// Holds are whole multiples of this: cameras read a pull's timeout in whole seconds.
        /// Tests scale it down with the rest.
        std::chrono::milliseconds holdUnit{1000};
        /// Longest wait for a stop from its beginning (an answer to a subscription being created,
        /// the Unsubscribe): a server thread's stop then goes on in the background, and the
        /// library's unload cuts it off. Every wait for one stop ends by this one deadline, however
        /// many calls wait for it.
        std::chrono::milliseconds stopTimeout{5000};
        /// How long pulls go without a hold by the pull rate before the episode of holds ends
        /// ("Pulls no longer held ..."), so that a camera at the rate is told of once per episode.
        std::chrono::milliseconds pullCapQuiet{10000};
    };

    using EventTypeIds = EventProcessor::EventTypeIds;
    /// The agent's side of the link: `hold` takes a reference on the agent (false once the agent
    /// is being destroyed); `push` delivers the packet and then drops that reference.
    struct PacketReceiver
    {
        lumo::MoveOnlyFunc<bool()> hold;
        lumo::MoveOnlyFunc<void(lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket>)> push;
    };

    /// At most this many pulls (and so Renews) per kPullRateWindow, per agent (each agent of a
    /// camera has its own loop): a camera that answers every pull at once with messages is not
    /// pulled as fast as it answers.
    static constexpr std::size_t kMaxPullsPerWindow = 10;
    static constexpr std::chrono::milliseconds kPullRateWindow{1000};

    /// Durations of loops created later. For tests; thread-safe.
    static void setDurations(const Durations& durations);
    static Durations durations();
    /// The subscription rules' limits for these durations and the client's answer limit.
    static SubscriptionLife::Limits lifeLimits(
        const Durations& durations, std::chrono::milliseconds responseTimeout);

    /// A loop for the device, bound to an aio thread of the pool, stopped. Sends nothing.
    /// @throws std::invalid_argument from the client for an invalid URL.
    static std::shared_ptr<MetadataFetchingLoop> create(
        const lumo::sdk::IDeviceInfo& deviceInfo, const lumo::log::Tag& logTag);

    ~MetadataFetchingLoop();

    MetadataFetchingLoop(const MetadataFetchingLoop&) = delete;
    MetadataFetchingLoop& operator=(const MetadataFetchingLoop&) = delete;

    // Construction phase: before the first command, on the calling thread.

    /// The camera's event properties, asked synchronously on the calling thread.
    lumo::sdk::Result<GetEventPropertiesResponse> getEventProperties();
    /// The types the agent offers; a needed set without any of them subscribes to nothing.
    void setSupportedEventTypes(QList<AnalyticsEventTypeExt> eventTypes);
    /// Where packets go until disconnect().
    void connect(PacketReceiver receiver);

    /// Cuts the link: no packet is delivered once this returns (a delivery in progress holds the
    /// agent, so the agent's destructor cannot run during one).
    void disconnect();

    /**
     * Stops the loop (the subscription being created or held is unsubscribed once the camera has
     * answered) and starts it anew for `ids` when any of them is offered. With `waitable`, returns
     * a ticket for waitForStop(); else 0. A stop given while an earlier one still goes on is part
     * of that one, with its deadline.
     */
    std::uint64_t restart(EventTypeIds ids, bool waitable);

    /**
     * The final stop: as restart() with nothing needed, and no command after it starts the loop
     * again. Returns a ticket for waitForStop().
     */
    std::uint64_t release();

    /**
     * Waits until the stop of the ticket has ended (nothing of the old loop pending at the
     * camera), at most until that stop's deadline (its beginning plus the stop timeout): a stop
     * whose wait ran out for an earlier caller is not waited for again. True when it has ended.
     * Precondition: not on the loop's I/O thread.
     */
    bool waitForStop(std::uint64_t ticket);

    /// The deadline of the stop going on (or given and not run yet); none while no stop is.
    std::optional<std::chrono::steady_clock::time_point> stopDeadline() const;

    /// Whether the calling thread is the loop's I/O thread.
    bool isInSelfAioThread() const;

    const Durations& loopDurations() const { return m_durations; }

    /**
     * Gives up everything pending at once (the client stopped, a held subscription left to its
     * termination time). Runs on the loop's I/O thread; for the library's unload, when the
     * background stops have not ended in time.
     */
    void cutOff(const char* reason);

private:
    enum class LoopState
    {
        stopped,
        creating, //< CreatePullPointSubscription pending.
        waitingToRetry, //< The timer is pending.
        pulling, //< PullMessages pending (or its messages being processed).
        renewing, //< Renew pending.
        pausing, //< The timer is pending for the next pull (early empty pull, or the pull rate).
        unsubscribing, //< Unsubscribe pending; no pull point held.
    };

    using Clock = std::chrono::steady_clock;

    MetadataFetchingLoop(const lumo::sdk::IDeviceInfo& deviceInfo, const lumo::log::Tag& logTag);

    /// Runs the command inline on the I/O thread (or when that thread runs no more), else posts it.
    void runCommand(lumo::MoveOnlyFunc<void()> command);

    /// Counts a stop command given; returns its ticket (0 unless `waitable`).
    std::uint64_t giveStop(bool waitable);
    void at_stopRequested(std::uint64_t ticket, bool final);
    void at_startRequested(EventTypeIds neededEventTypeIds);
    void setStopped();
    /// Whether a stop command was given that the I/O thread has not run yet.
    bool isStopGiven() const;
    void startLoopOrWait();
    bool isAnyNeededTypeOffered(const EventTypeIds& ids) const;

    // The loop; every step runs on the I/O thread.
    void createSubscriptionAsync();
    void at_pullPointCreated(std::optional<PullPoint> pullPoint);
    /// The next pull, at once or when the pause after an early empty pull and the pull rate allow.
    void schedulePull();
    void pullMessagesAsync();
    void at_messagesPulled(std::optional<std::vector<NotificationMessageHolder>> messages);
    void renewSubscriptionAsync();
    void at_subscriptionRenewed(bool success);
    /// No pull fits before the live subscription's known end: it ended as granted and is replaced
    /// (unsubscribed while its end has not passed).
    void replaceSubscription();
    /// What the Renew that the next pull decides got: no answer, or ResourceUnknownFault.
    QString unknownRenewText() const;
    /// Ends the live subscription: unsubscribed while its known end has not passed, else given up
    /// at once (nothing of it is left on the camera).
    void unsubscribeAsync();
    /// An Unsubscribe that got no answer is sent once more.
    void sendUnsubscribe(PullPoint pullPoint, bool mayRetry);
    void at_unsubscribed();

    /// No subscription came of the creation: asked again, or retried after the retry delay.
    void creationFailed(bool timeRefused);
    /// The pull failed: the subscription is unsubscribed.
    void pullFailed(const QString& detail);
    /**
     * A request of the live subscription failed: it is unsubscribed. A request that got no answer
     * in time says at once that events stopped, unless `endOfTime` (it only ended the
     * subscription's time).
     */
    void subscriptionFailed(const QString& operation, const QString& detail, bool endOfTime = false);
    /// The camera refuses the Renew: the subscription is pulled on while its time allows.
    void renewRefused(const QString& detail);
    /// "Events flow again" once the live subscription is healthy; until then, the timer waits for
    /// that moment.
    void checkHealth();
    void retryAfter(std::chrono::milliseconds delay);
    /// Remembers what failed, for the warning that events stopped.
    void noteFailure(const QString& operation, const QString& detail);
    /// Writes the warning once, until events flow again.
    void noteEventsStopped(const QString& why);

    void deliver(lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet);

private:
    /// Counts the loop among the library's live loops for its whole life (declared first, so it
    /// goes last): the library's unload waits for them.
    struct Registration
    {
        explicit Registration(MetadataFetchingLoop* loop);
        ~Registration();
        MetadataFetchingLoop* const loop;
    };

    Registration m_registration;
    lumo::log::Tag m_logTag;
    const Durations m_durations;
    lumo::network::aio::Timer m_timer; //< Its thread is the loop's I/O thread.
    /// On the same thread: the moment the live subscription becomes healthy.
    lumo::network::aio::Timer m_healthTimer;
    OnvifClient m_client;
    std::unique_ptr<EventProcessor> m_eventProcessor;
    std::optional<PullPoint> m_pullPoint; //< The live subscription; none while unsubscribing.
    EventTypeIds m_offeredEventTypeIds;

    // Touched only on the I/O thread.
    LoopState m_state = LoopState::stopped;
    bool m_wanted = false; //< Events are needed: the loop is to run (again, after a stop).
    bool m_stopping = false; //< A stop waits for the camera's answer to end the loop.
    bool m_released = false; //< The agent is gone: nothing starts the loop again.
    std::uint64_t m_epoch = 0; //< Changed by every stop; a pull processed across one is dropped.
    std::uint64_t m_deliveryEpoch = 0; //< The epoch of the pull being processed.
    std::uint64_t m_stopTicket = 0; //< The last waitable stop seen.
    /// The rules: the live subscription's life and the waits between subscriptions.
    SubscriptionLife m_life;
    bool m_healthTimerStarted = false; //< m_healthTimer is pending.
    bool m_renewRefused = false; //< The warning that the camera refuses Renew was written.
    /// The fault of a Renew answered ResourceUnknownFault (or not at all), said as a refusal if
    /// the next pull is answered.
    QString m_unknownRenewFault;
    /// That the next pull tells whether the subscription is gone is still to be said (when that
    /// pull is sent).
    bool m_unknownRenewToTell = false;
    bool m_unknownRenewUnanswered = false; //< That Renew got no answer, rather than that fault.
    /// The answer to the Unsubscribe being waited for ends a creation whose answer was rejected.
    bool m_unsubscribingRejected = false;
    Clock::time_point m_pullSent; //< When the last PullMessages was sent.
    Clock::time_point m_nextPullNotBefore; //< The next pull waits until then (after an empty one).
    /// When the last kMaxPullsPerWindow pulls were sent (a ring; m_pullCount of them are set).
    std::array<Clock::time_point, kMaxPullsPerWindow> m_pullTimes{};
    std::size_t m_pullCount = 0;
    std::size_t m_nextPullSlot = 0;
    bool m_heldToRate = false; //< The warning that pulls are held to the rate was written.
    Clock::time_point m_lastRateHold; //< When the last pull held back by the rate could go.
    bool m_eventsStopped = false; //< The warning was written; events have not flowed since.
    QString m_lastError;

    // The hand-over of stops to a waiting server thread; guarded by m_stopMutex.
    mutable std::mutex m_stopMutex;
    std::condition_variable m_stopFinished;
    std::uint64_t m_issuedStopTickets = 0;
    std::uint64_t m_finishedStopTicket = 0;
    std::uint64_t m_stopsGiven = 0; //< Stop commands given (waitable or not).
    std::uint64_t m_stopsRun = 0; //< Of those, the ones the I/O thread has run.
    /// When the stop going on (or given) runs out of time: set by the first stop given while none
    /// goes on, shared by those given before it ends.
    std::optional<Clock::time_point> m_stopDeadline;

    /// Commands posted to the loop's thread and not run yet: one given later on that thread waits
    /// behind them.
    std::atomic<int> m_queuedCommands{0};

    // The link to the agent.
    std::mutex m_receiverMutex; //< Held while a delivery takes its hold, not while it delivers.
    PacketReceiver m_receiver; //< Set before the first command; destroyed with the loop.
    bool m_connected = false; //< Guarded by m_receiverMutex.
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
