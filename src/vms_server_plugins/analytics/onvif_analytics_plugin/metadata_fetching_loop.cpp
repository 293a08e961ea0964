#include "metadata_fetching_loop.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/network/aio/aio_thread_pool.h>
#include <platform/utils/assert.h>
#include <platform/utils/to_string.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;

namespace {

constexpr int kMessageLimit = 1024;
constexpr qsizetype kMaxErrorTextLength = 300;
/// After the stops of an unload had their time: how long the loops that were cut off may take to
/// free themselves on their threads.
constexpr auto kCutOffWait = 1s;

std::mutex& durationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

MetadataFetchingLoop::Durations& configuredDurations()
{
    static MetadataFetchingLoop::Durations durations;
    return durations;
}

/// The transport's text of a name lookup that failed; a camera's fault text cannot start so.
bool isNameLookupFailure(const QString& faultText)
{
    return faultText.startsWith(QStringLiteral("connect: name lookup of "));
}

/// The client's texts for an exchange that got no answer in time ("receive: Connection timed
/// out", "...: timed out: the exchange took longer than its limit of 20s"); a name lookup that
/// timed out is no answer the camera failed to give.
bool isStall(const QString& faultText)
{
    return faultText.contains(QStringLiteral("timed out"), Qt::CaseInsensitive)
        && !isNameLookupFailure(faultText);
}

/// The camera's fault text is the camera's: bounded before it goes into a line.
QString boundedText(const QString& text)
{
    QString bounded = text.simplified();
    if (bounded.size() > kMaxErrorTextLength)
        bounded = bounded.left(kMaxErrorTextLength) + QStringLiteral("...");
    return bounded;
}

/// Set once the record is gone (the library is being unloaded): a loop freed after it, because it
/// outlived the bounded wait, has nothing to leave.
std::atomic<bool> liveLoopsGone{false};

/**
 * The library's live loops. Loops end in the background after their agents are gone, on the aio
 * threads of the pool, which belongs to this library and is stopped when it is unloaded (or the
 * process exits). Made after the pool, so destroyed before it: the destruction waits for the loops
 * to end their stops (Unsubscribes included) while the threads still run, until the last of
 * their stops' own deadlines (a stop whose time ran out before is not waited for again), then
 * cuts off what is left and waits briefly for those loops to free themselves. So no loop's code
 * or memory is left when the threads stop.
 */
class LiveLoops
{
public:
    LiveLoops()
    {
        // What the destructor uses is made first, so it is still there then.
        (void) lumo::network::aio::AioThreadPool::instance();
    }

    ~LiveLoops()
    {
        const auto isEmpty = [this]() { return m_loops.empty(); };
        const std::chrono::steady_clock::time_point until = lastStopDeadline();
        std::vector<std::shared_ptr<MetadataFetchingLoop>> left;
        {
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_until(lock, until, isEmpty))
            {
                liveLoopsGone.store(true, std::memory_order_release);
                return;
            }
            for (MetadataFetchingLoop* const loop: m_loops)
            {
                // A loop whose last share is gone is being freed already.
                if (auto self = loop->weak_from_this().lock())
                    left.push_back(std::move(self));
            }
        }
        // Without the lock: a loop may be freed right here (its thread has stopped).
        for (const auto& loop: left)
            loop->cutOff("the plugin is unloaded");
        left.clear();

        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kCutOffWait, isEmpty);
        liveLoopsGone.store(true, std::memory_order_release);
    }

    void add(MetadataFetchingLoop* loop)
    {
        const std::lock_guard lock(m_mutex);
        m_loops.insert(loop);
    }

    void remove(MetadataFetchingLoop* loop)
    {
        // Notified under the lock: the waiting destructor may free the condition right after.
        const std::lock_guard lock(m_mutex);
        m_loops.erase(loop);
        m_changed.notify_all();
    }

private:
    /**
     * The latest deadline of the stops going on; now when none is (a loop that is not stopping
     * ends only by the cut-off). Takes the loops' shares under the lock and drops them without
     * it: a loop may be freed right there.
     */
    std::chrono::steady_clock::time_point lastStopDeadline()
    {
        std::vector<std::shared_ptr<MetadataFetchingLoop>> loops;
        {
            const std::lock_guard lock(m_mutex);
            for (MetadataFetchingLoop* const loop: m_loops)
            {
                // A loop whose last share is gone is being freed already.
                if (auto self = loop->weak_from_this().lock())
                    loops.push_back(std::move(self));
            }
        }
        auto until = std::chrono::steady_clock::now();
        for (const auto& loop: loops)
        {
            if (const auto deadline = loop->stopDeadline())
                until = std::max(until, *deadline);
        }
        return until; //< The shares go here, without the lock.
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<MetadataFetchingLoop*> m_loops;
};

LiveLoops& liveLoops()
{
    static LiveLoops loops;
    return loops;
}

} // namespace

MetadataFetchingLoop::Registration::Registration(MetadataFetchingLoop* loop): loop(loop)
{
    liveLoops().add(loop);
}

MetadataFetchingLoop::Registration::~Registration()
{
    if (!liveLoopsGone.load(std::memory_order_acquire))
        liveLoops().remove(loop);
}

void MetadataFetchingLoop::setDurations(const Durations& durations)
{
    const std::lock_guard lock(durationsMutex());
    configuredDurations() = durations;
}

MetadataFetchingLoop::Durations MetadataFetchingLoop::durations()
{
    const std::lock_guard lock(durationsMutex());
    return configuredDurations();
}

SubscriptionLife::Limits MetadataFetchingLoop::lifeLimits(
    const Durations& durations, std::chrono::milliseconds responseTimeout)
{
    SubscriptionLife::Limits limits;
    limits.pullTimeout = durations.pullTimeout;
    limits.renewMargin = durations.renewMargin;
    limits.healthyLifetime = durations.healthyLifetime;
    limits.retryDelay = durations.retryDelay;
    limits.shortRetryDelay = durations.shortRetryDelay;
    limits.responseTimeout = responseTimeout;
    limits.holdUnit = durations.holdUnit;
    return limits;
}

std::shared_ptr<MetadataFetchingLoop> MetadataFetchingLoop::create(
    const lumo::sdk::IDeviceInfo& deviceInfo, const lumo::log::Tag& logTag)
{
    std::unique_ptr<MetadataFetchingLoop> loop(new MetadataFetchingLoop(deviceInfo, logTag));
    // The last share may go anywhere: on a server thread, or inside a completion of the loop's own
    // client. The loop is freed later, on its own thread, where its timer and client stop inline.
    return std::shared_ptr<MetadataFetchingLoop>(loop.release(),
        [](MetadataFetchingLoop* loop)
        {
            lumo::network::aio::AbstractAioThread* const thread = loop->m_timer.getAioThread();
            if (thread->isStopped())
            {
                delete loop; //< Nothing runs there any more.
                return;
            }
            thread->post([owned = std::unique_ptr<MetadataFetchingLoop>(loop)]() {});
        });
}

MetadataFetchingLoop::MetadataFetchingLoop(
    const lumo::sdk::IDeviceInfo& deviceInfo, const lumo::log::Tag& logTag)
    :
    m_registration(this),
    m_logTag(logTag),
    m_durations(durations()),
    m_timer(nullptr),
    m_healthTimer(m_timer.getAioThread()),
    m_client(deviceInfo, logTag),
    m_eventProcessor(std::make_unique<EventProcessor>(logTag)),
    m_life(lifeLimits(m_durations, m_client.ownResponseTimeout()))
{
    m_client.bindToAioThread(m_timer.getAioThread());
    m_eventProcessor->setEventMetadataPacketCallback(
        [this](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
        {
            // Runs inside the processing of a pull, on the I/O thread: nothing after a stop.
            if (m_deliveryEpoch == m_epoch)
                deliver(std::move(packet));
        });
}

MetadataFetchingLoop::~MetadataFetchingLoop()
{
    // On the loop's thread (or after that thread has stopped): they stop inline.
    m_client.pleaseStopSync();
    m_timer.cancelSync();
    m_healthTimer.cancelSync();
}

lumo::sdk::Result<GetEventPropertiesResponse> MetadataFetchingLoop::getEventProperties()
{
    return m_client.getEventProperties();
}

void MetadataFetchingLoop::setSupportedEventTypes(QList<AnalyticsEventTypeExt> eventTypes)
{
    m_offeredEventTypeIds.clear();
    for (const auto& type: eventTypes)
        m_offeredEventTypeIds.insert(type.id);
    m_eventProcessor->setSupportedEventTypes(std::move(eventTypes));
}

void MetadataFetchingLoop::connect(PacketReceiver receiver)
{
    const std::lock_guard lock(m_receiverMutex);
    m_receiver = std::move(receiver);
    m_connected = static_cast<bool>(m_receiver.hold) && static_cast<bool>(m_receiver.push);
}

void MetadataFetchingLoop::disconnect()
{
    // The receiver itself stays until the loop goes: it may be the one running (a release inside
    // the agent's own delivery), and it is never called again.
    const std::lock_guard lock(m_receiverMutex);
    m_connected = false;
}

void MetadataFetchingLoop::deliver(lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
{
    {
        const std::lock_guard lock(m_receiverMutex);
        if (!m_connected || !m_receiver.hold())
            return;
    }
    // Outside the lock: the server's handler may release this or any other agent.
    m_receiver.push(std::move(packet));
}

bool MetadataFetchingLoop::isInSelfAioThread() const
{
    return m_timer.isInSelfAioThread();
}

void MetadataFetchingLoop::runCommand(lumo::MoveOnlyFunc<void()> command)
{
    lumo::network::aio::AbstractAioThread* const thread = m_timer.getAioThread();
    // A stopped thread runs nothing: nothing of the loop runs concurrently. On the loop's own
    // thread a command runs inline unless one given earlier from elsewhere still waits there:
    // commands take effect in the order they were given.
    if (thread->isStopped()
        || (thread->isInSelfThread() && m_queuedCommands.load(std::memory_order_acquire) == 0))
    {
        command();
        return;
    }
    m_queuedCommands.fetch_add(1, std::memory_order_acq_rel);
    thread->post(
        [self = shared_from_this(), command = std::move(command)]() mutable
        {
            self->m_queuedCommands.fetch_sub(1, std::memory_order_acq_rel);
            command();
        });
}

std::uint64_t MetadataFetchingLoop::giveStop(bool waitable)
{
    const std::lock_guard lock(m_stopMutex);
    ++m_stopsGiven;
    // A stop given while another goes on ends with it: it shares that one's deadline.
    if (!m_stopDeadline)
        m_stopDeadline = Clock::now() + m_durations.stopTimeout;
    return waitable ? ++m_issuedStopTickets : 0;
}

std::uint64_t MetadataFetchingLoop::restart(EventTypeIds ids, bool waitable)
{
    const std::uint64_t ticket = giveStop(waitable);
    runCommand(
        [self = shared_from_this(), ticket, ids = std::move(ids)]() mutable
        {
            // After the final stop it starts nothing; as a stop it joins that one.
            const bool released = self->m_released;
            self->at_stopRequested(ticket, /*final*/ false);
            if (!released)
                self->at_startRequested(std::move(ids));
        });
    return ticket;
}

std::uint64_t MetadataFetchingLoop::release()
{
    const std::uint64_t ticket = giveStop(/*waitable*/ true);
    runCommand(
        [self = shared_from_this(), ticket]()
        {
            self->at_stopRequested(ticket, /*final*/ true);
        });
    return ticket;
}

bool MetadataFetchingLoop::waitForStop(std::uint64_t ticket)
{
    std::unique_lock lock(m_stopMutex);
    const auto finished = [this, ticket]() { return m_finishedStopTicket >= ticket; };
    // Fixed while the ticket's stop goes on: it is cleared only once every stop given has ended.
    if (finished() || !m_stopDeadline)
        return finished();
    const Clock::time_point deadline = *m_stopDeadline;
    return m_stopFinished.wait_until(lock, deadline, finished);
}

std::optional<std::chrono::steady_clock::time_point> MetadataFetchingLoop::stopDeadline() const
{
    const std::lock_guard lock(m_stopMutex);
    return m_stopDeadline;
}

void MetadataFetchingLoop::cutOff(const char* reason)
{
    runCommand(
        [self = shared_from_this(), reason]()
        {
            const bool subscriptionPending = self->m_pullPoint
                || self->m_state == LoopState::creating
                || self->m_state == LoopState::unsubscribing;
            self->m_client.pleaseStopSync();
            self->m_timer.cancelSync();
            self->m_healthTimer.cancelSync();
            self->m_healthTimerStarted = false;
            if (subscriptionPending)
                LUMO_LOG(4, self->m_logTag, "Subscription given up: %1", reason);
            self->m_pullPoint.reset();
            self->m_unsubscribingRejected = false;
            self->m_wanted = false;
            self->m_released = true;
            ++self->m_epoch;
            self->setStopped();
        });
}

void MetadataFetchingLoop::at_stopRequested(std::uint64_t ticket, bool final)
{
    m_stopTicket = std::max(m_stopTicket, ticket);
    {
        const std::lock_guard lock(m_stopMutex);
        ++m_stopsRun;
    }
    if (m_released)
    {
        if (m_state == LoopState::stopped)
            setStopped();
        return; //< Already ending for good.
    }
    m_wanted = false;
    m_released = final;
    ++m_epoch;
    m_eventProcessor->clear();

    switch (m_state)
    {
        case LoopState::stopped:
            setStopped();
            return;
        case LoopState::waitingToRetry:
            m_timer.cancelSync();
            setStopped();
            return;
        case LoopState::creating:
        case LoopState::unsubscribing:
            // The camera's answer is waited for, however long the stop's caller waits: a
            // subscription being created is unsubscribed as soon as it is known
            // (at_pullPointCreated), an Unsubscribe ends the loop.
            m_stopping = true;
            return;
        case LoopState::pausing:
            m_timer.cancelSync();
            [[fallthrough]];
        case LoopState::pulling:
        case LoopState::renewing:
            m_stopping = true;
            m_client.pleaseStopSync(); //< The pending request is abandoned.
            unsubscribeAsync();
            return;
    }
}

void MetadataFetchingLoop::at_startRequested(EventTypeIds neededEventTypeIds)
{
    m_eventProcessor->setNeededEventTypeIds(std::move(neededEventTypeIds));
    m_wanted = isAnyNeededTypeOffered(m_eventProcessor->neededEventTypeIds());
    if (m_state == LoopState::stopped)
    {
        if (m_wanted && !isStopGiven())
            startLoopOrWait();
    }
    // Otherwise the old loop is still ending: setStopped() starts the new one. A stop given after
    // this command and not run yet would stop at once what started now: the loop starts (or not)
    // when that one has run.
}

bool MetadataFetchingLoop::isAnyNeededTypeOffered(const EventTypeIds& ids) const
{
    return std::any_of(ids.begin(), ids.end(),
        [this](const QString& id) { return m_offeredEventTypeIds.contains(id); });
}

bool MetadataFetchingLoop::isStopGiven() const
{
    const std::lock_guard lock(m_stopMutex);
    return m_stopsRun != m_stopsGiven;
}

void MetadataFetchingLoop::setStopped()
{
    m_state = LoopState::stopped;
    m_stopping = false;
    bool stopGiven = false;
    {
        const std::lock_guard lock(m_stopMutex);
        m_finishedStopTicket = std::max(m_finishedStopTicket, m_stopTicket);
        // A stop given meanwhile and not run yet belongs to the stop that has just ended (it
        // shares its deadline): the loop stays stopped for it instead of starting what it would
        // stop at once.
        stopGiven = m_stopsRun != m_stopsGiven;
        if (!stopGiven)
            m_stopDeadline.reset();
    }
    m_stopFinished.notify_all();

    if (m_wanted && !m_released && !stopGiven)
        startLoopOrWait();
}

void MetadataFetchingLoop::startLoopOrWait()
{
    // A restart does not cut short the wait that failures imposed on this camera.
    const Clock::time_point now = Clock::now();
    if (m_life.notBefore() > now)
        retryAfter(std::chrono::ceil<std::chrono::milliseconds>(m_life.notBefore() - now));
    else
        createSubscriptionAsync();
}

void MetadataFetchingLoop::retryAfter(std::chrono::milliseconds delay)
{
    LUMO_LOG(5, m_logTag, "Retry after %1", lumo::detail::secondsToString(delay));
    m_state = LoopState::waitingToRetry;
    m_timer.start(delay,
        [weak = weak_from_this()]()
        {
            if (const auto self = weak.lock())
                self->createSubscriptionAsync();
        });
}

void MetadataFetchingLoop::createSubscriptionAsync()
{
    m_state = LoopState::creating;
    m_life.creationSent(Clock::now());
    try
    {
        m_client.clearAllocatedMemory();
        m_client.createPullPointSubscriptionAsync(m_life.initialTerminationTime(),
            [self = shared_from_this()](std::optional<PullPoint> pullPoint)
            {
                self->at_pullPointCreated(std::move(pullPoint));
            });
    }
    catch (const std::exception& e)
    {
        // Nothing was sent, and the handler will not come.
        noteFailure(QStringLiteral("CreatePullPointSubscription"), QString::fromUtf8(e.what()));
        creationFailed(/*timeRefused*/ false);
    }
}

void MetadataFetchingLoop::at_pullPointCreated(std::optional<PullPoint> pullPoint)
{
    if (!pullPoint)
    {
        noteFailure(QStringLiteral("CreatePullPointSubscription"), m_client.lastFault());
        if (auto rejected = m_client.rejectedSubscription())
        {
            // Unusable, yet on the camera: it is ended there before the retry.
            m_pullPoint = std::move(*rejected);
            m_unsubscribingRejected = true;
            unsubscribeAsync();
            return;
        }
        creationFailed(m_client.lastFaultIsUnacceptableTerminationTime());
        return;
    }

    m_pullPoint = std::move(*pullPoint);
    m_life.created(Clock::now(), m_client.subscriptionEnd());
    m_unknownRenewToTell = false;
    if (m_stopping)
    {
        // Created for a loop that has been stopped meanwhile (or whose agent is gone): it must
        // not stay on the camera.
        unsubscribeAsync();
        return;
    }
    schedulePull();
}

void MetadataFetchingLoop::creationFailed(bool timeRefused)
{
    // Also a restart waits for the retry delay: the camera is not asked again sooner.
    const SubscriptionLife::AfterCreationFailure next =
        m_life.creationFailed(Clock::now(), timeRefused);
    if (m_stopping)
    {
        setStopped();
        return;
    }
    if (next == SubscriptionLife::AfterCreationFailure::askAgain)
    {
        LUMO_LOG(5, m_logTag,
            "CreatePullPointSubscription asked once more without a termination time: %1",
            m_lastError);
        createSubscriptionAsync();
        return;
    }
    noteEventsStopped(QStringLiteral("no subscription can be created"));
    retryAfter(m_durations.retryDelay);
}

void MetadataFetchingLoop::schedulePull()
{
    const Clock::time_point now = Clock::now();
    // The oldest of the last kMaxPullsPerWindow pulls leaves the window then.
    const Clock::time_point rateAllows = m_pullCount < kMaxPullsPerWindow
        ? Clock::time_point()
        : m_pullTimes[m_nextPullSlot] + kPullRateWindow;
    const bool heldByRate = rateAllows > now && rateAllows > m_nextPullNotBefore;
    if (heldByRate)
    {
        // The episode lasts until pulls have gone unheld for pullCapQuiet after its last hold: a
        // camera that answers at about the rate is held now and then, in one episode.
        m_lastRateHold = rateAllows;
        if (!m_heldToRate)
        {
            m_heldToRate = true;
            LUMO_LOG(3, m_logTag,
                "Pulls held to %1 per second: the camera answers every pull at once with messages",
                kMaxPullsPerWindow);
        }
    }
    else if (m_heldToRate && now - m_lastRateHold >= m_durations.pullCapQuiet)
    {
        m_heldToRate = false;
        LUMO_LOG(4, m_logTag, "Pulls no longer held to %1 per second", kMaxPullsPerWindow);
    }

    // The pause after an empty pull ends while a pull still fits before the known end; one the
    // pull rate holds past that finds the subscription's time up.
    const std::optional<Clock::time_point> pullAt =
        m_life.nextPullAt(now, m_nextPullNotBefore, rateAllows);
    if (!pullAt)
    {
        replaceSubscription();
        return;
    }
    if (*pullAt <= now)
    {
        pullMessagesAsync();
        return;
    }
    // A stop cancels the timer and unsubscribes the held pull point.
    m_state = LoopState::pausing;
    m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(*pullAt - now),
        [weak = weak_from_this()]()
        {
            if (const auto self = weak.lock())
                self->pullMessagesAsync();
        });
}

void MetadataFetchingLoop::pullMessagesAsync()
{
    if (!LUMO_ASSERT(m_pullPoint.has_value()))
    {
        // Nothing to pull from: the loop goes on with a new subscription.
        m_life.ended(Clock::now());
        at_unsubscribed();
        return;
    }

    const Clock::time_point now = Clock::now();
    const std::optional<SubscriptionLife::Pull> pull = m_life.holdFor(now);
    if (!pull)
    {
        replaceSubscription();
        return;
    }
    if (m_unknownRenewToTell)
    {
        // Said as the pull goes: that pull is the next one.
        m_unknownRenewToTell = false;
        LUMO_LOG(5, m_logTag, "%1; the next pull tells whether it is gone: %2",
            unknownRenewText(), boundedText(m_unknownRenewFault));
    }

    m_state = LoopState::pulling;
    m_pullSent = now;
    m_life.pullSent(now, *pull);
    m_pullTimes[m_nextPullSlot] = m_pullSent;
    m_nextPullSlot = (m_nextPullSlot + 1) % kMaxPullsPerWindow;
    m_pullCount = std::min(m_pullCount + 1, kMaxPullsPerWindow);
    try
    {
        m_client.pullMessagesAsync(*m_pullPoint, pull->hold, kMessageLimit,
            [self = shared_from_this()](
                std::optional<std::vector<NotificationMessageHolder>> messages)
            {
                self->at_messagesPulled(std::move(messages));
            },
            pull->receiveLimit);
    }
    catch (const std::exception& e)
    {
        subscriptionFailed(QStringLiteral("PullMessages"), QString::fromUtf8(e.what()));
    }
}

void MetadataFetchingLoop::at_messagesPulled(
    std::optional<std::vector<NotificationMessageHolder>> messages)
{
    if (!LUMO_ASSERT(m_pullPoint.has_value()))
    {
        m_life.ended(Clock::now());
        at_unsubscribed();
        return;
    }

    if (!messages)
    {
        pullFailed(m_client.lastFault());
        return;
    }

    const SubscriptionLife::Next next = m_life.pullAnswered(Clock::now());
    checkHealth();
    if (next == SubscriptionLife::Next::pullNotRenewed)
    {
        // The camera refused nothing when the Renew got no answer: said as such.
        renewRefused(m_unknownRenewUnanswered
            ? QStringLiteral("no answer: %1").arg(m_unknownRenewFault)
            : m_unknownRenewFault);
    }
    // Nothing came, and sooner than a camera that holds pulls would have answered: the next pull
    // waits, or such a camera gets pulls and Renews as fast as it answers them.
    m_nextPullNotBefore =
        messages->empty() ? m_pullSent + m_durations.emptyPullPause : Clock::time_point();

    // The server's packet handler may stop the loop (on this thread); the stop then owns the
    // subscription, and the rest of this pull is not delivered.
    const std::uint64_t epoch = m_epoch;
    m_deliveryEpoch = epoch;
    m_eventProcessor->process(*messages);
    if (epoch != m_epoch)
    {
        // The rest of the pull went on marking events active after the stop had forgotten them.
        m_eventProcessor->clear();
        return;
    }

    if (next == SubscriptionLife::Next::replace)
    {
        // Answered after its end: no Renew can come in time.
        replaceSubscription();
        return;
    }
    if (next != SubscriptionLife::Next::renew)
    {
        // The camera refuses this subscription's Renew: not asked again, pulled on while it lasts.
        schedulePull();
        return;
    }
    renewSubscriptionAsync();
}

void MetadataFetchingLoop::renewSubscriptionAsync()
{
    m_state = LoopState::renewing;
    m_life.renewSent(Clock::now());
    try
    {
        m_client.renewSubscriptionAsync(*m_pullPoint, m_life.renewTerminationTime(),
            [self = shared_from_this()](bool success) { self->at_subscriptionRenewed(success); });
    }
    catch (const std::exception& e)
    {
        subscriptionFailed(QStringLiteral("Renew"), QString::fromUtf8(e.what()));
    }
}

void MetadataFetchingLoop::at_subscriptionRenewed(bool success)
{
    using RenewAnswer = SubscriptionLife::RenewAnswer;
    // No answer, or an answer that says the subscription is unknown: gone, unless the next pull is
    // answered (a camera that cannot renew what it serves). A refusal of the time asked for: asked
    // again for what the camera granted. Any other refusal: the subscription lives on until its
    // termination time.
    const RenewAnswer answer = success ? RenewAnswer::accepted
        : m_client.lastFailureWasUnanswered() ? RenewAnswer::unanswered
        : m_client.lastFaultIsResourceUnknown() ? RenewAnswer::unknown
        : m_client.lastFaultIsUnacceptableTerminationTime() ? RenewAnswer::timeRefused
        : RenewAnswer::refused;
    const QString fault = success ? QString() : m_client.lastFault();
    switch (m_life.renewAnswered(Clock::now(), answer, m_client.subscriptionEnd()))
    {
        case SubscriptionLife::Next::renew:
            LUMO_LOG(5, m_logTag, "Renew asked once more for the time the camera granted, %1: %2",
                lumo::detail::secondsToString(m_life.renewTerminationTime()), boundedText(fault));
            renewSubscriptionAsync();
            return;
        case SubscriptionLife::Next::pullNotRenewed:
            renewRefused(fault);
            schedulePull();
            return;
        case SubscriptionLife::Next::replace:
            m_unknownRenewFault = fault;
            m_unknownRenewUnanswered = answer == RenewAnswer::unanswered;
            m_unknownRenewToTell = true;
            replaceSubscription();
            return;
        case SubscriptionLife::Next::pull:
            break;
    }
    if (answer == RenewAnswer::accepted)
    {
        m_renewRefused = false;
    }
    else
    {
        // Said when the next pull goes, so that the line that follows it is that pull's.
        m_unknownRenewFault = fault;
        m_unknownRenewUnanswered = answer == RenewAnswer::unanswered;
        m_unknownRenewToTell = true;
    }
    schedulePull();
}

QString MetadataFetchingLoop::unknownRenewText() const
{
    return m_unknownRenewUnanswered
        ? QStringLiteral("Renew: no answer from the camera")
        : QStringLiteral("Renew: the subscription is unknown to the camera");
}

void MetadataFetchingLoop::replaceSubscription()
{
    const Clock::time_point now = Clock::now();
    m_life.timeUp(now);
    if (m_unknownRenewToTell)
    {
        m_unknownRenewToTell = false;
        LUMO_LOG(5, m_logTag, "%1: %2", unknownRenewText(), boundedText(m_unknownRenewFault));
    }
    LUMO_LOG(5, m_logTag,
        "Subscription replaced before its termination time: no pull fits before it");
    checkHealth();
    unsubscribeAsync();
}

void MetadataFetchingLoop::renewRefused(const QString& detail)
{
    noteFailure(QStringLiteral("Renew"), detail);
    if (!m_renewRefused)
    {
        m_renewRefused = true;
        const QString text = boundedText(detail);
        LUMO_LOG(3, m_logTag, "Renew refused by the camera: %1",
            text.isEmpty() ? QStringLiteral("no reason given") : text);
    }
}

void MetadataFetchingLoop::checkHealth()
{
    const Clock::time_point now = Clock::now();
    if (m_life.becameHealthy(now))
    {
        if (m_eventsStopped)
        {
            m_eventsStopped = false;
            LUMO_LOG(4, m_logTag, "Events flow again");
        }
        return;
    }
    const std::optional<Clock::time_point> healthyAt = m_life.healthyAt();
    if (!healthyAt || m_healthTimerStarted)
        return;
    // Unsubscribing cancels it; for a later subscription it finds nothing to say.
    m_healthTimerStarted = true;
    m_healthTimer.start(std::chrono::ceil<std::chrono::milliseconds>(*healthyAt - now),
        [weak = weak_from_this()]()
        {
            if (const auto self = weak.lock())
            {
                self->m_healthTimerStarted = false;
                self->checkHealth();
            }
        });
}

void MetadataFetchingLoop::pullFailed(const QString& detail)
{
    const bool endOfTime = m_life.pullFailed(Clock::now(), isStall(detail));
    if (endOfTime)
    {
        // A camera that holds every pull longer than asked: the subscription's time is up.
        LUMO_LOG(5, m_logTag,
            "Subscription replaced at its termination time: the camera held the pull past it");
        checkHealth();
    }
    subscriptionFailed(QStringLiteral("PullMessages"), detail, endOfTime);
}

void MetadataFetchingLoop::subscriptionFailed(
    const QString& operation, const QString& detail, bool endOfTime)
{
    noteFailure(operation, detail);
    m_life.ended(Clock::now());
    // A camera that stops answering cuts its events off for as long as the exchange's limit: said
    // at once, not only once subscriptions keep failing.
    if (isNameLookupFailure(detail))
        noteEventsStopped(QStringLiteral("the name lookup failed"));
    else if (!endOfTime && isStall(detail))
        noteEventsStopped(QStringLiteral("no answer from the camera in time"));
    unsubscribeAsync();
}

void MetadataFetchingLoop::unsubscribeAsync()
{
    m_healthTimer.cancelSync();
    m_healthTimerStarted = false;
    const Clock::time_point now = Clock::now();
    m_life.ended(now);
    if (!LUMO_ASSERT(m_pullPoint.has_value()))
    {
        at_unsubscribed();
        return;
    }

    PullPoint pullPoint = std::move(*m_pullPoint);
    m_pullPoint.reset();
    m_state = LoopState::unsubscribing;
    // At or near its known end nothing of the subscription is left on the camera (or will be by
    // the time an Unsubscribe reaches it): that would be a request after its end. What follows
    // (the next subscription, or the stop's end) goes on as after an answer. A rejected
    // creation's subscription has no known end of its own.
    if (!m_unsubscribingRejected && m_life.endMayHavePassed(now))
    {
        at_unsubscribed();
        return;
    }
    sendUnsubscribe(std::move(pullPoint), /*mayRetry*/ true);
}

void MetadataFetchingLoop::sendUnsubscribe(PullPoint pullPoint, bool mayRetry)
{
    try
    {
        // The handler keeps the pull point only for the one repetition.
        std::optional<PullPoint> again;
        if (mayRetry)
            again = pullPoint;
        m_client.unsubscribeAsync(pullPoint,
            [self = shared_from_this(), again = std::move(again)](bool success) mutable
            {
                // A lost answer or a reset leaves the subscription on the camera: once more, with
                // the same limit. A camera that answered has decided.
                if (!success && again && self->m_client.lastFailureWasUnanswered())
                {
                    LUMO_LOG(5, self->m_logTag, "Unsubscribe sent once more: %1",
                        boundedText(self->m_client.lastFault()));
                    self->sendUnsubscribe(std::move(*again), /*mayRetry*/ false);
                    return;
                }
                self->at_unsubscribed();
            });
    }
    catch (const std::exception& e)
    {
        LUMO_LOG(5, m_logTag, "Unsubscribe: %1", e.what());
        at_unsubscribed();
    }
}

void MetadataFetchingLoop::at_unsubscribed()
{
    if (m_unsubscribingRejected)
    {
        // It ended a creation that gave no pull point: the retry follows (or the stop ends).
        m_unsubscribingRejected = false;
        creationFailed(/*timeRefused*/ false);
        return;
    }

    // Whatever the camera answered, the old subscription is given up.
    if (m_stopping)
    {
        setStopped();
        return;
    }

    // Right away after a healthy subscription; growing waits while new ones fail young.
    const SubscriptionLife::Wait wait = m_life.waitAfterEnd(Clock::now());
    if (wait.keepFailing)
        noteEventsStopped(QStringLiteral("subscriptions keep failing"));
    if (wait.delay <= std::chrono::milliseconds::zero())
        createSubscriptionAsync();
    else
        retryAfter(wait.delay);
}

void MetadataFetchingLoop::noteFailure(const QString& operation, const QString& detail)
{
    const QString text = boundedText(detail);
    m_lastError = text.isEmpty()
        ? QStringLiteral("%1 failed").arg(operation)
        : QStringLiteral("%1 failed: %2").arg(operation, text);
}

void MetadataFetchingLoop::noteEventsStopped(const QString& why)
{
    if (m_eventsStopped)
        return;
    m_eventsStopped = true;
    LUMO_LOG(3, m_logTag, "Events stopped, %1: %2", why, m_lastError);
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
