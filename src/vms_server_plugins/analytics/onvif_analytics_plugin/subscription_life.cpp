#include "subscription_life.h"

#include <algorithm>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

/// Counting further would change no wait.
constexpr int kMaxCountedFailures = 64;
/// A pull that is not renewed leaves this part of the time left for its answer (at most the
/// response timeout): a camera answers a hold within milliseconds of its end, and one still
/// unanswered at the known end finds nothing there.
constexpr int kAnswerShareDivisor = 10;

milliseconds floorTo(milliseconds duration, milliseconds unit)
{
    if (duration <= 0ms || unit <= 0ms)
        return std::max(duration, 0ms);
    return duration / unit * unit;
}

} // namespace

SubscriptionLife::SubscriptionLife(const Limits& limits): m_limits(limits)
{
}

seconds SubscriptionLife::terminationTime() const
{
    return 2 * m_limits.pullTimeout + m_limits.renewMargin;
}

std::optional<seconds> SubscriptionLife::initialTerminationTime() const
{
    if (!m_askTime)
        return std::nullopt;
    return terminationTime();
}

void SubscriptionLife::creationSent(Clock::time_point now)
{
    m_requestSent = now;
    m_askedCreation = initialTerminationTime();
}

void SubscriptionLife::created(Clock::time_point now, std::optional<Clock::time_point> cameraEnd)
{
    m_createdAt = now;
    m_knownEnd = endBy(now, cameraEnd, m_askedCreation);
    m_endUncertainty = std::max(now - m_requestSent, Clock::duration::zero());
    m_grantedAtCreation.reset();
    if (cameraEnd && *cameraEnd > now)
        m_grantedAtCreation = std::chrono::duration_cast<milliseconds>(*cameraEnd - now);
    m_endedAt.reset();
    m_alive = true;
    m_pullAnswered = false;
    m_endedAsGranted = false;
    m_healthy = false;
    m_renewal = Renewal::renewable;
    m_lastPullToEnd = false;
}

SubscriptionLife::AfterCreationFailure SubscriptionLife::creationFailed(
    Clock::time_point now, bool timeRefused)
{
    // Once: a camera that refuses a creation without a time as well is not asked in a loop. The
    // camera's limit stays learned: later creations do not ask for the time again.
    if (timeRefused && m_askedCreation)
    {
        m_askTime = false;
        return AfterCreationFailure::askAgain;
    }
    m_notBefore = now + m_limits.retryDelay;
    return AfterCreationFailure::waitForRetry;
}

SubscriptionLife::Clock::time_point SubscriptionLife::endBy(Clock::time_point now,
    std::optional<Clock::time_point> cameraEnd, std::optional<seconds> asked) const
{
    // The time asked for, from when it was asked: a camera whose clock is ahead and that leaves
    // out its current time must not seem to grant more. An end that leaves no time is believed:
    // the time asked for instead would send requests long after a short grant's end.
    if (!asked)
        return cameraEnd ? *cameraEnd : now + m_limits.pullTimeout;
    const Clock::time_point askedEnd = m_requestSent + *asked;
    return cameraEnd ? std::min(askedEnd, *cameraEnd) : askedEnd;
}

std::optional<milliseconds> SubscriptionLife::unrenewedHold(milliseconds left) const
{
    if (left <= 0ms)
        return std::nullopt;
    const milliseconds answer = std::min(m_limits.responseTimeout, left / kAnswerShareDivisor);
    const milliseconds hold = std::min<milliseconds>(
        m_limits.pullTimeout, floorTo(left - answer, m_limits.holdUnit));
    if (hold < std::max(m_limits.holdUnit, 1ms))
        return std::nullopt;
    return hold;
}

milliseconds SubscriptionLife::leastTimeForPull() const
{
    if (m_renewal == Renewal::renewable)
    {
        // A hold of none, answered at once, and the Renew right after it.
        return std::max(m_limits.holdUnit / 2, 1ms);
    }
    // The hold less its answer's share grows with the time left: the least time is the smaller of
    // a unit with the whole response timeout and a unit with its share (rounded up), checked.
    const milliseconds unit = std::max(m_limits.holdUnit, 1ms);
    milliseconds least = std::min(unit + m_limits.responseTimeout,
        (unit * kAnswerShareDivisor + milliseconds(kAnswerShareDivisor - 2))
            / (kAnswerShareDivisor - 1));
    while (!unrenewedHold(least) && least < unit + m_limits.responseTimeout + 1s)
        least += 1ms;
    return least;
}

std::optional<SubscriptionLife::Pull> SubscriptionLife::holdFor(Clock::time_point now) const
{
    if (!m_alive)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<milliseconds>(m_knownEnd - now);
    if (left < leastTimeForPull())
        return std::nullopt;

    Pull pull;
    if (m_renewal == Renewal::renewable)
    {
        // The camera answers when the hold ends, and the Renew goes out then: both come before the
        // end with the margin. A camera that grants little gets short holds and more Renews.
        const milliseconds margin = std::min<milliseconds>(m_limits.renewMargin, left / 2);
        pull.hold = std::min<milliseconds>(
            floorTo(left - margin, m_limits.holdUnit), m_limits.pullTimeout);
        // Waiting for the answer past the known end would wait for nothing.
        pull.receiveLimit = std::min(pull.hold + m_limits.responseTimeout, left);
        return pull;
    }

    // Not renewed, the subscription is pulled for all its time: full holds while the answer has
    // its time before the end, then holds and their waits shortened together to fit what is left
    // (the wait to the end: a camera that holds a shortened pull longer than asked answers by
    // then, or the subscription's time is up); replaced once not even a unit's hold fits.
    const std::optional<milliseconds> hold = unrenewedHold(left);
    if (!hold)
        return std::nullopt;
    pull.hold = *hold;
    pull.receiveLimit = pull.hold < m_limits.pullTimeout
        ? left
        : std::min(pull.hold + m_limits.responseTimeout, left);
    return pull;
}

SubscriptionLife::Clock::time_point SubscriptionLife::pullBy() const
{
    return m_knownEnd - leastTimeForPull() - m_limits.holdUnit / 10;
}

std::optional<SubscriptionLife::Clock::time_point> SubscriptionLife::nextPullAt(
    Clock::time_point now, Clock::time_point pauseUntil, Clock::time_point rateAllows) const
{
    const Clock::time_point by = pullBy();
    // Pulled again at once, a camera that answers at once would get pulls as fast as the cap
    // allows in the last moments of every subscription.
    if (pauseUntil > by && now >= by)
        return std::nullopt;
    const Clock::time_point at = std::max(std::min(pauseUntil, by), rateAllows);
    if (at <= now)
        return now;
    if (at > by)
        return std::nullopt;
    return at;
}

void SubscriptionLife::pullSent(Clock::time_point now, const Pull& pull)
{
    // In whole milliseconds, as holdFor() counts the time left.
    m_lastPullToEnd =
        pull.receiveLimit >= std::chrono::duration_cast<milliseconds>(m_knownEnd - now);
}

SubscriptionLife::Next SubscriptionLife::pullAnswered(Clock::time_point now)
{
    m_pullAnswered = true;
    switch (m_renewal)
    {
        case Renewal::renewable:
            if (endPassed(now))
            {
                // Answered late: a Renew now would come after the end.
                timeUp(now);
                return Next::replace;
            }
            return Next::renew;
        case Renewal::unknown:
            // The camera serves the subscription whose Renew it called unknown or did not answer:
            // it cannot renew it, and it is pulled on until its end.
            m_renewal = Renewal::refused;
            return Next::pullNotRenewed;
        case Renewal::refused:
            return Next::pull;
    }
    return Next::pull;
}

void SubscriptionLife::renewSent(Clock::time_point now)
{
    m_requestSent = now;
    m_askedRenew = renewTerminationTime();
}

seconds SubscriptionLife::renewTerminationTime() const
{
    return m_renewTime.value_or(terminationTime());
}

SubscriptionLife::Next SubscriptionLife::renewAnswered(
    Clock::time_point now, RenewAnswer answer, std::optional<Clock::time_point> cameraEnd)
{
    switch (answer)
    {
        case RenewAnswer::accepted:
            m_renewal = Renewal::renewable;
            m_knownEnd = endBy(now, cameraEnd, m_askedRenew);
            m_endUncertainty = std::max(now - m_requestSent, Clock::duration::zero());
            return Next::pull;
        case RenewAnswer::timeRefused:
            if (m_grantedAtCreation)
            {
                // What the camera granted unasked is what it accepts: asked from now on. Answers
                // name whole seconds, read moments before the creation was noted: the nearest.
                const auto granted = std::chrono::round<seconds>(*m_grantedAtCreation);
                if (granted >= 1s && granted < m_askedRenew)
                {
                    m_renewTime = granted;
                    return Next::renew;
                }
                // An end read by a clock in whole seconds (another answer's, the session's, the
                // Date) may be up to a second late: the nearest second may be one more than the
                // camera grants. A second less, once.
                if (!m_renewTimeLowered && m_renewTime && m_askedRenew == *m_renewTime
                    && *m_renewTime > 1s)
                {
                    m_renewTimeLowered = true;
                    m_renewTime = *m_renewTime - 1s;
                    return Next::renew;
                }
            }
            m_renewal = Renewal::refused;
            return Next::pullNotRenewed;
        case RenewAnswer::refused:
            m_renewal = Renewal::refused;
            return Next::pullNotRenewed;
        case RenewAnswer::unknown:
        case RenewAnswer::unanswered:
            // Gone, or a camera that cannot renew what it still serves: the next pull tells, held
            // as for a subscription not renewed. Without the time for one, its time is up.
            m_renewal = Renewal::unknown;
            if (!holdFor(now))
            {
                timeUp(now);
                return Next::replace;
            }
            return Next::pull;
    }
    return Next::pull;
}

bool SubscriptionLife::pullFailed(Clock::time_point now, bool stalled)
{
    // The wait was cut to the known end and ran out there: the camera held the pull past it.
    const bool endOfTime = stalled && m_renewal == Renewal::refused && m_lastPullToEnd
        && m_knownEnd - now <= m_limits.holdUnit / 10;
    if (endOfTime && m_alive)
        m_endedAsGranted = true;
    ended(now);
    return endOfTime;
}

void SubscriptionLife::timeUp(Clock::time_point now)
{
    if (m_alive)
        m_endedAsGranted = true;
    ended(now);
}

void SubscriptionLife::ended(Clock::time_point now)
{
    if (!m_alive)
        return;
    m_alive = false;
    m_endedAt = now;
}

bool SubscriptionLife::livedItsGrant() const
{
    // A camera that grants less than a unit would otherwise be asked for subscriptions as fast
    // as it answers.
    return m_endedAsGranted && m_endedAt && *m_endedAt - m_createdAt >= m_limits.holdUnit;
}

bool SubscriptionLife::isHealthyAt(Clock::time_point now) const
{
    return m_pullAnswered && (livedItsGrant() || now - m_createdAt >= m_limits.healthyLifetime);
}

bool SubscriptionLife::becameHealthy(Clock::time_point now)
{
    if (m_healthy)
        return false;
    // An ended one only by having ended as granted; its lifetime no longer grows.
    const bool healthy = m_alive ? isHealthyAt(now) : livedItsGrant() && m_pullAnswered;
    if (!healthy)
        return false;
    m_healthy = true;
    m_failures = 0;
    m_notBefore = {};
    return true;
}

std::optional<SubscriptionLife::Clock::time_point> SubscriptionLife::healthyAt() const
{
    if (!m_alive || m_healthy || !m_pullAnswered)
        return std::nullopt;
    return m_createdAt + m_limits.healthyLifetime;
}

SubscriptionLife::Wait SubscriptionLife::waitAfterEnd(Clock::time_point now)
{
    const Clock::time_point end = m_endedAt.value_or(now);
    ended(now);
    if (isHealthyAt(end))
    {
        m_failures = 0;
        m_notBefore = {};
        return {};
    }

    m_failures = std::min(m_failures + 1, kMaxCountedFailures);
    if (m_failures == 1)
        return {}; //< Once may be chance: replaced at once.
    milliseconds delay = m_limits.shortRetryDelay;
    for (int i = 2; i < m_failures && delay < m_limits.retryDelay; ++i)
        delay *= 2;
    delay = std::min(delay, m_limits.retryDelay);

    const auto lived = std::chrono::duration_cast<milliseconds>(now - m_createdAt);
    Wait wait;
    // Said also when each one lives longer than the wait, never answering (a first pull held
    // long, then failed).
    wait.keepFailing = !m_pullAnswered || lived < delay;
    if (lived >= delay)
        return wait; //< The camera was not asked sooner than the wait allows.
    wait.delay = delay - lived;
    m_notBefore = now + wait.delay;
    return wait;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
