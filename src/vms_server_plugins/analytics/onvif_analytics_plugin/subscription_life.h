#pragma once

#include <chrono>
#include <optional>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The rules of the subscription loop, free of I/O: the life of the live subscription (created,
 * pulled, renewed or refused, its known end, young or healthy) and the streak of subscriptions that
 * failed young, which sets the wait before the next one. The loop tells it each answer and asks it
 * what follows: renew or pull, how long the next pull may be held, whether a failed pull was only
 * the end of the subscription's time, how long to wait before the next creation. Time points come
 * from the caller, so the rules are tested without a clock or a camera.
 *
 * A subscription is healthy once it has lived healthyLifetime (from its creation's answer) and one
 * of its pulls was answered. One that ends before that is a failure, whatever it delivered or
 * renewed: the next waits as after failures, so that a camera whose subscriptions die young is not
 * asked for a new one many times a second. One that ends healthy is replaced at once.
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
        /// The longest one attempt of a pull's exchange may take beyond its hold (connecting,
        /// sending, the answer's own limit).
        std::chrono::milliseconds exchangeOverhead{30000};
    };

    /// What the camera answered to a Renew.
    enum class RenewAnswer
    {
        accepted,
        refused, //< A fault, or an answer that is not the Renew's: the subscription lives on.
        unknown, //< ResourceUnknownFault: gone, or a camera that cannot renew what it serves.
        unanswered, //< No answer in time, a reset: the camera may be gone, and the subscription.
    };

    /// What the loop does next with the live subscription.
    enum class Next
    {
        pull, //< Pull again (holdFor() says how long), without a Renew.
        renew, //< Renew, then pull.
        /// The camera is now known to refuse this subscription's Renew: said, then as `pull`.
        pullNotRenewed,
        end, //< The subscription is gone: it is unsubscribed, and the next follows waitAfterEnd().
    };

    /// What follows a creation that gave no subscription.
    enum class AfterCreationFailure
    {
        askAgain, //< At once, without an initial termination time: the camera grants its own.
        waitForRetry, //< After retryDelay.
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

    /// The termination time each creation and Renew asks for: twice the pull timeout and the
    /// margin, more than a full pull's exchange, so an idle subscription outlives the pull between
    /// two Renews and one the loop lost ends on the camera soon by itself.
    std::chrono::seconds terminationTime() const;

    // Creation.

    /// What the next creation asks for: nothing right after the camera refused the time asked.
    std::optional<std::chrono::seconds> initialTerminationTime() const;
    void creationSent(Clock::time_point now);
    /**
     * The camera made the subscription: its life starts now. `cameraEnd` is its end by the
     * answer (nothing when the answer named none). The known end is the earlier of that and the
     * time asked for from when it was asked; without a time asked for, a pull timeout from the
     * answer when the camera names none. An end that leaves no time at all is not believed (a
     * camera clock behind ours, with no current time in the answer).
     */
    void created(Clock::time_point now, std::optional<Clock::time_point> cameraEnd);
    /**
     * No subscription came of the creation. A refusal of the time asked for (`timeRefused`) is
     * asked again at once without it, once; anything else waits retryDelay, also for a restart.
     */
    AfterCreationFailure creationFailed(Clock::time_point now, bool timeRefused);

    // The live subscription.

    /**
     * How long the next pull may be held, in whole seconds (cameras may not read a fraction), for
     * the pull's answer and what follows it to come before the known end:
     * - renewed after each pull: the hold ends renewMargin before the end (half the time left,
     *   when less), at most the pull timeout, so its Renew comes in time;
     * - not renewed (refused, or answered ResourceUnknownFault): the pull's whole exchange must
     *   end before the end, so holds are shortened by the client's limits once the end is nearer
     *   than a full pull's exchange; nothing once less than a second's hold (or a sixtieth of the
     *   pull timeout) is left: the subscription's time is up, it is to be replaced.
     */
    std::optional<std::chrono::seconds> holdFor(Clock::time_point now) const;
    void pullSent(std::chrono::seconds hold);
    /// A pull was answered (with messages or none).
    Next pullAnswered(Clock::time_point now);
    void renewSent(Clock::time_point now);
    /// `cameraEnd` as for created(), for an accepted Renew.
    Next renewAnswered(
        Clock::time_point now, RenewAnswer answer, std::optional<Clock::time_point> cameraEnd);
    /**
     * A pull failed: the subscription ends now. True when that was only the end of its time: a
     * shortened pull (`stalled`: no answer in time) of a subscription that cannot be renewed,
     * timed out within the last pull timeout before its known end, from a camera that holds
     * pulls longer than asked.
     */
    bool pullFailed(Clock::time_point now, bool stalled);
    /// The subscription ends now for any other reason (its time is up, a request not sent).
    void ended(Clock::time_point now);

    /**
     * True once per subscription, when it has become healthy by `now` while it lives: the streak
     * of failures is over. The loop asks after each answered pull and at healthyAt().
     */
    bool becameHealthy(Clock::time_point now);
    /// When the live subscription becomes healthy if it lives on: set once a pull was answered,
    /// until becameHealthy() said so.
    std::optional<Clock::time_point> healthyAt() const;

    // Between subscriptions.

    /**
     * The wait before the next creation, once the ended subscription has been unsubscribed: none
     * after a healthy one; after one that ended young, the first at once, then shortRetryDelay
     * doubling up to retryDelay, counted from the failed one's creation (less the time it lived).
     */
    Wait waitAfterEnd(Clock::time_point now);
    /// No creation before this, also for a restart (after failures).
    Clock::time_point notBefore() const { return m_notBefore; }

private:
    enum class Renewal
    {
        renewable,
        unknown, //< Its last Renew was answered ResourceUnknownFault: the next pull decides.
        refused,
    };

    /// The end a creation or an accepted Renew gives.
    Clock::time_point endBy(Clock::time_point now, std::optional<Clock::time_point> cameraEnd,
        std::optional<std::chrono::seconds> asked) const;

    bool isHealthyAt(Clock::time_point now) const;

private:
    Limits m_limits;

    // The live (or last) subscription.
    Clock::time_point m_requestSent; //< When the last creation or Renew was sent.
    std::optional<std::chrono::seconds> m_askedCreation; //< What the last creation asked for.
    bool m_askTime = true; //< The next creation asks for terminationTime().
    Clock::time_point m_createdAt;
    Clock::time_point m_knownEnd;
    std::optional<Clock::time_point> m_endedAt; //< Set when it ended; none while it lives.
    bool m_alive = false;
    bool m_pullAnswered = false;
    bool m_healthy = false; //< becameHealthy() said so.
    Renewal m_renewal = Renewal::renewable;
    std::chrono::seconds m_lastHold{0};

    // The streak.
    int m_failures = 0; //< Subscriptions that ended young in a row.
    Clock::time_point m_notBefore;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
