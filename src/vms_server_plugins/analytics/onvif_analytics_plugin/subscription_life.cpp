#include "subscription_life.h"

#include <algorithm>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

/// A hold shorter than the pull timeout divided by this (1 s at 60 s) is not worth a pull: the
/// subscription that cannot be renewed and has no more time left is replaced.
constexpr int kMinPullHoldDivisor = 60;
/// Counting further would change no wait.
constexpr int kMaxCountedFailures = 64;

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
    m_endedAt.reset();
    m_alive = true;
    m_pullAnswered = false;
    m_healthy = false;
    m_renewal = Renewal::renewable;
    m_lastHold = 0s;
    m_askTime = true;
}

SubscriptionLife::AfterCreationFailure SubscriptionLife::creationFailed(
    Clock::time_point now, bool timeRefused)
{
    // Once: a camera that refuses a creation without a time as well is not asked in a loop.
    if (timeRefused && m_askedCreation)
    {
        m_askTime = false;
        return AfterCreationFailure::askAgain;
    }
    m_askTime = true;
    m_notBefore = now + m_limits.retryDelay;
    return AfterCreationFailure::waitForRetry;
}

SubscriptionLife::Clock::time_point SubscriptionLife::endBy(Clock::time_point now,
    std::optional<Clock::time_point> cameraEnd, std::optional<seconds> asked) const
{
    // The time asked for, from when it was asked: a camera whose clock is ahead and that leaves
    // out its current time must not seem to grant more.
    const bool believable = cameraEnd && *cameraEnd > now;
    if (!asked)
        return believable ? *cameraEnd : now + m_limits.pullTimeout;
    const Clock::time_point askedEnd = m_requestSent + *asked;
    return believable ? std::min(askedEnd, *cameraEnd) : askedEnd;
}

std::optional<seconds> SubscriptionLife::holdFor(Clock::time_point now) const
{
    const seconds pullTimeout = m_limits.pullTimeout;
    const auto left = std::chrono::duration_cast<milliseconds>(m_knownEnd - now);
    if (m_renewal == Renewal::renewable)
    {
        // The camera answers when the hold ends, and the Renew goes out then: both come before the
        // end with the margin. A camera that grants little gets short holds and more Renews.
        const milliseconds margin = std::min<milliseconds>(m_limits.renewMargin, left / 2);
        return std::clamp(std::chrono::floor<seconds>(left - margin), 0s, pullTimeout);
    }

    // Not renewed, the subscription must outlive the whole exchange of the pull (the hold plus
    // the client's limits for connecting, sending and answering). The time asked for is more than
    // a full pull's limit, so a camera that grants it gets full holds until its end comes near;
    // one that grants less, or whose end comes near, gets holds shortened by as much, and the
    // subscription is replaced only when too little is left for a pull worth sending. The limit is
    // of one attempt: a pull the session sends again (a refused token, a digest challenge) may
    // outlast the subscription; it then fails, and the subscription is replaced as after any
    // failed pull.
    if (left > pullTimeout + m_limits.exchangeOverhead)
        return pullTimeout;
    const auto hold = std::chrono::floor<seconds>(left - m_limits.exchangeOverhead);
    if (hold < std::max<milliseconds>(1s, milliseconds(pullTimeout) / kMinPullHoldDivisor))
        return std::nullopt;
    return hold;
}

void SubscriptionLife::pullSent(seconds hold)
{
    m_lastHold = hold;
}

SubscriptionLife::Next SubscriptionLife::pullAnswered(Clock::time_point /*now*/)
{
    m_pullAnswered = true;
    switch (m_renewal)
    {
        case Renewal::renewable:
            return Next::renew;
        case Renewal::unknown:
            // The camera serves the subscription it called unknown to the Renew: it cannot renew
            // it, and it is pulled on until its end.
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
}

SubscriptionLife::Next SubscriptionLife::renewAnswered(
    Clock::time_point now, RenewAnswer answer, std::optional<Clock::time_point> cameraEnd)
{
    switch (answer)
    {
        case RenewAnswer::accepted:
            m_renewal = Renewal::renewable;
            m_knownEnd = endBy(now, cameraEnd, terminationTime());
            return Next::pull;
        case RenewAnswer::refused:
            m_renewal = Renewal::refused;
            return Next::pullNotRenewed;
        case RenewAnswer::unknown:
            // Gone, or a camera that answers Renew so while it still serves the pulls: the next
            // pull tells, held as for a subscription not renewed.
            m_renewal = Renewal::unknown;
            return Next::pull;
        case RenewAnswer::unanswered:
            ended(now);
            return Next::end;
    }
    return Next::end;
}

bool SubscriptionLife::pullFailed(Clock::time_point now, bool stalled)
{
    const bool endOfTime = stalled && m_renewal == Renewal::refused
        && m_lastHold < m_limits.pullTimeout && m_knownEnd - now <= m_limits.pullTimeout;
    ended(now);
    return endOfTime;
}

void SubscriptionLife::ended(Clock::time_point now)
{
    if (!m_alive)
        return;
    m_alive = false;
    m_endedAt = now;
}

bool SubscriptionLife::isHealthyAt(Clock::time_point now) const
{
    return m_pullAnswered && now - m_createdAt >= m_limits.healthyLifetime;
}

bool SubscriptionLife::becameHealthy(Clock::time_point now)
{
    if (!m_alive || m_healthy || !isHealthyAt(now))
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
