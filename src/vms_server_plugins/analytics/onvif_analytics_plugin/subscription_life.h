#pragma once

#include <chrono>
#include <optional>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The rules of the subscription loop, free of I/O: the life of the live subscription (created,
 * pulled, renewed or refused, its known end, young or healthy), what the camera is known to grant
 * (learned for the agent), and the streak of subscriptions that failed, which sets the wait before
 * the next one. The loop tells it each answer and asks it what follows: renew or pull, how long the
 * next pull may be held and waited for, until when a wait before a pull may last, how long to wait
 * before the next creation. Time points come from the caller, so the rules are tested without a
 * clock or a camera.
 *
 * How a caller drives it (the loop does so; a simulation over virtual time may as well):
 * - creationSent(), then created() or creationFailed();
 * - for each pull: holdFor(); none: timeUp() and the subscription is replaced; else pullSent(),
 *   then pullAnswered() or pullFailed(). A wait before a pull (the pause after an empty one, the
 *   pull rate) ends by pullBy();
 * - for each Renew (Next::renew): renewSent(), then renewAnswered();
 * - ended() for any other end (a request not sent, a stop); becameHealthy() after answers and at
 *   healthyAt(); once the ended subscription is unsubscribed, waitAfterEnd().
 *
 * A subscription is healthy once one of its pulls was answered and either it has lived
 * healthyLifetime (from its creation's answer) or it reached its known end (its time was up: it
 * ended as granted, however short the grant, once it lived a hold unit). One that ends sooner, by
 * a failure, or as granted within a hold unit of its creation, failed: the next
 * waits as after failures, so that a camera whose subscriptions die young is not asked for a new
 * one many times a second. One that ends healthy is replaced at once.
 *
 * @par Thread Safety
 * A value: safe for distinct objects, unsafe for shared ones.
 */
class SubscriptionLife final
{
public:
    using Clock = std::chrono::steady_clock;

    /// The loop's durations the rules use, and the client's limit beyond a pull's hold.
    struct Limits
    {
        /// The longest hold of a pull; also each request's part of the time asked for.
        std::chrono::seconds pullTimeout{60};
        /// Added to twice the pull timeout for the time asked for; also how long before the known
        /// end the hold of a pull that a Renew follows ends (half the time left, when less).
        std::chrono::seconds renewMargin{10};
        std::chrono::milliseconds healthyLifetime{60000};
        /// The wait after a creation that gave no subscription, and the longest wait between
        /// subscriptions that keep failing young.
        std::chrono::milliseconds retryDelay{30000};
        /// The first wait between subscriptions that keep failing young (doubling up to
        /// retryDelay).
        std::chrono::milliseconds shortRetryDelay{1000};
        /// How long the client waits for a pull's answer beyond its hold, when that fits.
        std::chrono::milliseconds responseTimeout{10000};
        /// Holds are whole multiples of this: cameras read whole seconds (tests scale it down).
        std::chrono::milliseconds holdUnit{1000};
    };

    /// What the camera answered to a Renew.
    enum class RenewAnswer
    {
        accepted,
        refused, //< A fault, or an answer that is not the Renew's: the subscription lives on.
        /// Refused for the termination time asked for (UnacceptableTerminationTimeFault, or a
        /// reason naming the termination time).
        timeRefused,
        unknown, //< ResourceUnknownFault: gone, or a camera that cannot renew what it serves.
        unanswered, //< No answer in time, a reset: gone, or a camera that cannot answer Renew.
    };

    /// What the loop does next with the live subscription.
    enum class Next
    {
        pull, //< Pull again (holdFor() says how), without a Renew.
        /// Renew (again, at once, after a Renew refused for its time: renewTerminationTime() is
        /// what the camera granted), then pull.
        renew,
        /// The camera is now known to refuse this subscription's Renew: said, then as `pull`.
        pullNotRenewed,
        /// Its time is up (timeUp() was called): replaced; unsubscribed unless its known end has
        /// passed.
        replace,
    };

    /// What follows a creation that gave no subscription.
    enum class AfterCreationFailure
    {
        askAgain, //< At once, without an initial termination time: the camera grants its own.
        waitForRetry, //< After retryDelay.
    };

    /// The next pull: its hold, and how long the client waits for its answer.
    struct Pull
    {
        std::chrono::milliseconds hold{0}; //< A whole number of hold units.
        /// The hold plus the response timeout, or less, so that the wait ends by the known end.
        std::chrono::milliseconds receiveLimit{0};

        bool operator==(const Pull&) const = default;
    };

    /// The wait before the next subscription, once the live one has ended and been unsubscribed.
    struct Wait
    {
        std::chrono::milliseconds delay{0}; //< 0: at once.
        /// Subscriptions keep failing young, each soon after the last: events have stopped.
        bool keepFailing = false;
    };

    explicit SubscriptionLife(const Limits& limits);

    const Limits& limits() const { return m_limits; }

    /// The termination time asked for by default: twice the pull timeout and the margin, more
    /// than a full pull's exchange, so an idle subscription outlives the pull between two Renews
    /// and one the loop lost ends on the camera soon by itself.
    std::chrono::seconds terminationTime() const;

    // Creation.

    /// What the next creation asks for: nothing once the camera refused the time asked (for the
    /// rest of this object's life: the agent's).
    std::optional<std::chrono::seconds> initialTerminationTime() const;
    void creationSent(Clock::time_point now);
    /**
     * The camera made the subscription: its life starts now. `cameraEnd` is its end by the
     * answer (nothing when the answer named none). The known end is the earlier of that and the
     * time asked for from when it was asked; without a time asked for, a pull timeout from the
     * answer when the camera names none. An end that leaves no time is its end: read in the
     * camera's clock, it is a grant about over (the reader gives none it cannot place so).
     */
    void created(Clock::time_point now, std::optional<Clock::time_point> cameraEnd);
    /**
     * No subscription came of the creation. A refusal of the time asked for (`timeRefused`) is
     * asked again at once without it, once, and every later creation asks without; anything else
     * waits retryDelay, also for a restart.
     */
    AfterCreationFailure creationFailed(Clock::time_point now, bool timeRefused);

    // The live subscription.

    /**
     * The next pull, sent `now`, so that it and what follows it come before the known end; nothing
     * when no pull fits: the subscription's time is up (call timeUp()).
     * - Renewed after each pull: the hold ends renewMargin before the end (half the time left,
     *   when less), at most the pull timeout, so its Renew comes in time; a pull fits while at
     *   least half a hold unit (or the margin, when less) is left.
     * - Not renewed (refused, or its Renew answered ResourceUnknownFault or not at all): pulled
     *   for all its time: the full hold while its answer fits, then the hold shortened to leave a
     *   tenth of the time left (at most the response timeout) for the answer; the pull fits while
     *   that hold is at least one hold unit.
     * The receive limit is the hold plus the response timeout, cut to the time left; for a
     * shortened hold of a subscription not renewed, the time left.
     */
    std::optional<Pull> holdFor(Clock::time_point now) const;
    /**
     * The latest moment a wait before the next pull may end: holdFor() gives a pull until a tenth
     * of a hold unit later (room for a late timer). Only while the subscription lives.
     */
    Clock::time_point pullBy() const;
    /**
     * When the next pull goes: `now`, or the end of a wait; nothing when the subscription's time
     * is up (replace it). The wait ends after `pauseUntil` (the pause after an empty pull) cut to
     * pullBy(), and after `rateAllows` (the pull cap). A cut pause ends at pullBy() once: a camera
     * that answered the pull sent then at once has its time up, as one the cap holds past
     * pullBy().
     */
    std::optional<Clock::time_point> nextPullAt(Clock::time_point now,
        Clock::time_point pauseUntil, Clock::time_point rateAllows) const;
    /// The subscription's known end (meaningful while it lives).
    Clock::time_point knownEnd() const { return m_knownEnd; }
    void pullSent(Clock::time_point now, const Pull& pull);
    /// A pull was answered (with messages or none). Next::replace: renewable, but its end has
    /// passed meanwhile (timeUp() was called).
    Next pullAnswered(Clock::time_point now);
    void renewSent(Clock::time_point now);
    /// What the next Renew asks for: terminationTime(), or what the camera granted at creation
    /// once it refused a Renew for its time.
    std::chrono::seconds renewTerminationTime() const;
    /**
     * `cameraEnd` as for created(), for an accepted Renew. A Renew that was not answered, or
     * answered ResourceUnknownFault, is decided by the next pull (Next::pull; Next::replace when
     * no pull fits any more): answered, the Renew counts as refused (pullAnswered() says
     * Next::pullNotRenewed); failed, the subscription is gone. One refused for its time is asked
     * again at once (Next::renew) for what the camera granted at creation, when that is less than
     * it asked; refused again, once more for a second less (an end read in whole seconds may be a
     * second late).
     */
    Next renewAnswered(
        Clock::time_point now, RenewAnswer answer, std::optional<Clock::time_point> cameraEnd);
    /**
     * A pull failed: the subscription ends now. True when that was only the end of its time: a
     * pull (`stalled`: no answer in time) of a subscription that cannot be renewed whose wait
     * reached the known end, timed out there (a camera that holds pulls longer than asked); it
     * then ended as granted.
     */
    bool pullFailed(Clock::time_point now, bool stalled);
    /**
     * No pull fits before the known end: the subscription ends now as granted. becameHealthy()
     * then says whether that made it healthy (one of its pulls was answered, and it lived a hold
     * unit).
     */
    void timeUp(Clock::time_point now);
    /// The subscription ends now for any other reason (a request not sent, a stop).
    void ended(Clock::time_point now);
    /// Whether the known end has passed: nothing of the subscription is left on the camera to
    /// unsubscribe.
    bool endPassed(Clock::time_point now) const { return now >= m_knownEnd; }
    /**
     * Whether the camera's own end may have passed: the camera counts its end from when it
     * handled the request that set it, somewhere within that request's round trip before the
     * answer came, so its end lies up to that round trip before the known end. An Unsubscribe
     * sent then may reach it after its end.
     */
    bool endMayHavePassed(Clock::time_point now) const
    {
        return now + m_endUncertainty >= m_knownEnd;
    }

    /**
     * True once per subscription, when it has become healthy by `now` while it lives (or as it
     * ended as granted): the streak of failures is over. The loop asks after each answered pull,
     * at healthyAt() and when its time is up.
     */
    bool becameHealthy(Clock::time_point now);
    /// When the live subscription becomes healthy if it lives on: set once a pull was answered,
    /// until becameHealthy() said so.
    std::optional<Clock::time_point> healthyAt() const;

    // Between subscriptions.

    /**
     * The wait before the next creation, once the ended subscription has been unsubscribed: none
     * after a healthy one; after one that failed young, the first at once, then shortRetryDelay
     * doubling up to retryDelay, counted from the failed one's creation (less the time it lived).
     */
    Wait waitAfterEnd(Clock::time_point now);
    /// No creation before this, also for a restart (after failures).
    Clock::time_point notBefore() const { return m_notBefore; }

private:
    enum class Renewal
    {
        renewable,
        /// Its last Renew was answered ResourceUnknownFault, or not at all: the next pull decides.
        unknown,
        refused,
    };

    /// The end a creation or an accepted Renew gives.
    Clock::time_point endBy(Clock::time_point now, std::optional<Clock::time_point> cameraEnd,
        std::optional<std::chrono::seconds> asked) const;

    /// The time left, `left`, fits a pull: its hold (for a subscription not renewed).
    std::optional<std::chrono::milliseconds> unrenewedHold(std::chrono::milliseconds left) const;
    /// The least time left in which a pull fits.
    std::chrono::milliseconds leastTimeForPull() const;

    /// It ended as granted, having lived at least a hold unit from its creation's answer.
    bool livedItsGrant() const;
    bool isHealthyAt(Clock::time_point now) const;

private:
    Limits m_limits;

    // Learned for the agent.
    bool m_askTime = true; //< Creations ask for terminationTime().
    std::optional<std::chrono::seconds> m_renewTime; //< Renews ask for this instead.
    bool m_renewTimeLowered = false; //< m_renewTime was refused and lowered by a second.

    // The live (or last) subscription.
    Clock::time_point m_requestSent; //< When the last creation or Renew was sent.
    std::optional<std::chrono::seconds> m_askedCreation; //< What the last creation asked for.
    std::chrono::seconds m_askedRenew{0}; //< What the last Renew asked for.
    /// What the camera granted at this subscription's creation, by its answer.
    std::optional<std::chrono::milliseconds> m_grantedAtCreation;
    Clock::time_point m_createdAt;
    Clock::time_point m_knownEnd;
    /// The round trip of the request whose answer set the known end.
    Clock::duration m_endUncertainty{};
    std::optional<Clock::time_point> m_endedAt; //< Set when it ended; none while it lives.
    bool m_alive = false;
    bool m_pullAnswered = false;
    bool m_endedAsGranted = false; //< Its time was up (or its last pull stalled at its end).
    bool m_healthy = false; //< becameHealthy() said so.
    Renewal m_renewal = Renewal::renewable;
    bool m_lastPullToEnd = false; //< The last pull's wait for its answer reached the known end.

    // The streak.
    int m_failures = 0; //< Subscriptions that ended young in a row.
    Clock::time_point m_notBefore;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
