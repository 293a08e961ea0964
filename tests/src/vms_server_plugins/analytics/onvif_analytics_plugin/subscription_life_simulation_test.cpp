// The subscription rules over virtual time against model cameras drawn at random: what grants
// they give, how they answer Renew and pulls, how far their clocks are off and which answers say
// so. Each case is one seed; a failing seed prints its camera and the tail of what happened.
// LUMO_SUBSCRIPTION_SIMULATION_SEEDS picks other seeds: "7" replays one, "1-100000" is a long
// run, "3,9-12" both.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/metadata_fetching_loop.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_life.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = SubscriptionLife::Clock;
using Next = SubscriptionLife::Next;
using RenewAnswer = SubscriptionLife::RenewAnswer;

constexpr std::uint64_t kDefaultSeeds = 2000;
constexpr std::size_t kTraceTail = 40;
/// A pull and its scheduling are two steps: ten pulls answered at once, the pull cap's, and a few.
constexpr int kMostStepsWithoutTime =
    2 * static_cast<int>(MetadataFetchingLoop::kMaxPullsPerWindow) + 8;

enum class RenewBehaviour
{
    accepted,
    refused, //< A fault: the subscription lives on.
    unknown, //< ResourceUnknownFault.
    unanswered, //< A reset, or no answer within the response timeout.
    capped, //< Refused for its time when it asks more than the grant, else accepted.
};

const char* toString(RenewBehaviour behaviour)
{
    switch (behaviour)
    {
        case RenewBehaviour::accepted: return "accepted";
        case RenewBehaviour::refused: return "refused";
        case RenewBehaviour::unknown: return "unknown";
        case RenewBehaviour::unanswered: return "unanswered";
        case RenewBehaviour::capped: return "capped";
    }
    return "?";
}

const char* toString(CameraClock clock)
{
    switch (clock)
    {
        case CameraClock::currentTime: return "currentTime";
        case CameraClock::lastCurrentTime: return "lastCurrentTime";
        case CameraClock::session: return "session";
        case CameraClock::httpDate: return "httpDate";
        case CameraClock::ours: return "ours";
    }
    return "?";
}

/// A model camera: everything drawn for a case.
struct Camera
{
    std::uint64_t seed = 0;
    std::optional<seconds> grant; //< None: its answers name no TerminationTime.
    bool capped = false; //< Refuses a creation that asks more than the grant, for its time.
    bool grantsOwn = false; //< Grants its grant whatever was asked (else the less of the two).
    seconds unnamedGrant{0}; //< What it grants unasked when it names no end.
    RenewBehaviour renew = RenewBehaviour::accepted;
    bool renewKills = false; //< A Renew answered unknown or not at all ended the subscription.
    bool resetAtOnce = false; //< An unanswered Renew is a reset (else silence).
    int failFromPull = 0; //< 0: pulls never fail; else from this pull on (counted from 1).
    bool failPerSubscription = false; //< Counted per subscription, not per case.
    bool failStalls = false; //< A failing pull is never answered (else a fault at once).
    double eventsPerSecond = 0;
    bool emptyAtOnce = false; //< Answers a pull with nothing at once instead of holding it.
    milliseconds offset{0}; //< How far its clock is ahead of ours.
    double currentTimeShare = 1; //< The chance that an answer carries CurrentTime.
    double dateShare = 0; //< The chance that an answer carries an HTTP Date.
    bool sessionOffsetKnown = false;
    bool wholeSeconds = false; //< Its times are written in whole seconds.
    milliseconds latency{0}; //< One way.
    milliseconds duration{0}; //< Of the case.

    std::string describe() const
    {
        std::ostringstream out;
        out << "seed " << seed << ": grant "
            << (grant ? std::to_string(grant->count()) + " s" : std::string("none named"))
            << (capped ? " (capped)" : "") << (grantsOwn ? " (its own)" : "")
            << ", unnamed grant " << unnamedGrant.count() << " s, Renew " << toString(renew)
            << (renewKills ? " (kills)" : "") << (resetAtOnce ? " (reset)" : " (silent)")
            << ", pulls fail from " << failFromPull
            << (failPerSubscription ? " per subscription" : " per case")
            << (failStalls ? " (stall)" : " (fault)") << ", events " << eventsPerSecond
            << "/s" << (emptyAtOnce ? ", empty at once" : "") << ", clock offset "
            << offset.count() << " ms, CurrentTime share " << currentTimeShare
            << ", Date share " << dateShare
            << (sessionOffsetKnown ? ", session offset known" : "")
            << (wholeSeconds ? ", whole seconds" : ", milliseconds") << ", latency "
            << latency.count() << " ms, duration " << duration.count() / 1000 << " s";
        return out.str();
    }
};

Camera drawCamera(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto uniform = [&](std::int64_t low, std::int64_t high)
    { return std::uniform_int_distribution<std::int64_t>(low, high)(random); };

    Camera camera;
    camera.seed = seed;
    if (!chance(0.15))
    {
        // The short grants the rules are hardest on, or any from a second to a day.
        static constexpr std::array<int, 9> kNotable{1, 2, 3, 20, 30, 60, 90, 130, 131};
        camera.grant = chance(0.4)
            ? seconds(kNotable[uniform(0, kNotable.size() - 1)])
            : seconds(std::llround(std::exp(std::uniform_real_distribution<double>(
                0, std::log(86400.0))(random))));
        camera.capped = chance(0.25);
        camera.grantsOwn = !camera.capped && chance(0.5);
    }
    camera.unnamedGrant = seconds(uniform(60, 3600));
    camera.renew = static_cast<RenewBehaviour>(uniform(0, 4));
    camera.renewKills = chance(0.25);
    camera.resetAtOnce = chance(0.5);
    if (chance(0.4))
    {
        camera.failFromPull = static_cast<int>(uniform(1, 50));
        camera.failPerSubscription = chance(0.5);
        camera.failStalls = chance(0.5);
    }
    const bool busy = chance(0.1);
    if (busy)
        camera.eventsPerSecond = std::uniform_real_distribution<double>(1, 20)(random);
    else if (chance(0.6))
        camera.eventsPerSecond = std::exp(std::uniform_real_distribution<double>(
            std::log(0.001), 0)(random));
    camera.emptyAtOnce = chance(0.2);
    if (!chance(0.3))
        camera.offset = milliseconds(uniform(-2 * 3600 * 1000, 2 * 3600 * 1000));
    static constexpr std::array<double, 3> kShares{0, 0.5, 1};
    camera.currentTimeShare = kShares[uniform(0, 2)];
    camera.dateShare = kShares[uniform(0, 2)];
    camera.sessionOffsetKnown = chance(0.5);
    camera.wholeSeconds = chance(0.5);
    camera.latency = milliseconds(uniform(0, 100));
    // A busy camera is pulled ten times a second: a shorter run says as much.
    camera.duration = busy ? seconds(uniform(60, 240)) : seconds(uniform(300, 1800));
    return camera;
}

/// What happened, kept for the tail printed with a failure.
struct TraceEntry
{
    milliseconds at{0};
    const char* what = "";
    std::int64_t a = 0;
    std::int64_t b = 0;
};

/**
 * Drives SubscriptionLife as the loop does (metadata_fetching_loop.cpp), one request at a time in
 * virtual time, against the model camera, and checks every request and wait. The loop's own
 * part (the pull cap's ring of pull times, the pause after an empty pull) is copied here as it
 * is there.
 */
class Simulation
{
public:
    explicit Simulation(const Camera& camera):
        m_camera(camera),
        m_random(camera.seed ^ 0x9e3779b97f4a7c15ULL),
        m_life(limits()),
        m_start(Clock::time_point() + 1000h),
        m_now(m_start),
        m_end(m_start + camera.duration)
    {
        m_nextEvent = m_start + nextEventGap();
    }

    /// The failures found; empty when the case passed.
    std::vector<std::string> run()
    {
        Action action = Action::create;
        int stepsWithoutTime = 0;
        Clock::time_point last = m_now;
        while (m_now < m_end && m_failures.empty())
        {
            noteHealthTimer();
            switch (action)
            {
                case Action::create: action = create(); break;
                case Action::schedulePull: action = schedulePull(); break;
                case Action::pull: action = pull(); break;
                case Action::renew: action = renew(); break;
                case Action::replace: action = replace(); break;
                case Action::unsubscribed: action = unsubscribed(); break;
            }
            // Every state leads to a request or a wait: time goes on.
            stepsWithoutTime = m_now == last ? stepsWithoutTime + 1 : 0;
            last = m_now;
            if (stepsWithoutTime > kMostStepsWithoutTime)
                fail("the driver stalls: steps without time going on");
        }
        checkCase();
        return m_failures;
    }

    std::string traceTail() const
    {
        std::ostringstream out;
        for (const TraceEntry& entry: m_trace)
        {
            out << "  " << entry.at.count() << " ms: " << entry.what << " " << entry.a << " "
                << entry.b << "\n";
        }
        return out.str();
    }

private:
    enum class Action
    {
        create,
        schedulePull,
        pull,
        renew,
        replace,
        unsubscribed,
    };

    static SubscriptionLife::Limits limits()
    {
        // As the loop makes them, with production durations and the client's own answer limit.
        return MetadataFetchingLoop::lifeLimits(MetadataFetchingLoop::Durations(), 10s);
    }

    milliseconds sinceStart(Clock::time_point time) const
    {
        return std::chrono::duration_cast<milliseconds>(time - m_start);
    }

    void trace(const char* what, std::int64_t a = 0, std::int64_t b = 0)
    {
        if (m_trace.size() == kTraceTail)
            m_trace.pop_front();
        m_trace.push_back({sinceStart(m_now), what, a, b});
    }

    void fail(const std::string& what)
    {
        m_failures.push_back("at " + std::to_string(sinceStart(m_now).count()) + " ms: " + what);
    }

    static std::int64_t count(Clock::duration duration)
    {
        return std::chrono::duration_cast<milliseconds>(duration).count();
    }

    Clock::duration nextEventGap()
    {
        if (m_camera.eventsPerSecond <= 0)
            return 10000h;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            std::exponential_distribution<double>(m_camera.eventsPerSecond)(m_random)));
    }

    bool chance(double p) { return std::bernoulli_distribution(p)(m_random); }

    // The camera.

    /// What the camera grants for a request asking `asked`.
    seconds grantFor(std::optional<seconds> asked) const
    {
        if (!m_camera.grant)
            return asked.value_or(m_camera.unnamedGrant);
        if (m_camera.grantsOwn || !asked)
            return *m_camera.grant;
        return std::min(*asked, *m_camera.grant);
    }

    /// The camera refuses `asked` for its time.
    bool refusesTime(std::optional<seconds> asked) const
    {
        return m_camera.capped && asked && *asked > *m_camera.grant;
    }

    /**
     * The camera answers a creation or Renew, written at `writtenAt` (our steady clock) for a
     * grant of `granted`; read as the client reads it (OnvifClient::noteTermination()) when it
     * comes, a latency later.
     */
    TerminationReading answerTimes(Clock::time_point writtenAt, seconds granted)
    {
        const auto ourSystem = [this](Clock::time_point time)
        { return kSystemStart + std::chrono::duration_cast<milliseconds>(time - m_start); };
        std::int64_t cameraMs =
            (ourSystem(writtenAt) + m_camera.offset).time_since_epoch().count();
        if (m_camera.wholeSeconds)
            cameraMs = cameraMs / 1000 * 1000;
        const auto text = [this](std::int64_t msSinceEpoch)
        {
            return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC)
                .toString(m_camera.wholeSeconds ? Qt::ISODate : Qt::ISODateWithMs)
                .toStdString();
        };
        const std::string current = text(cameraMs);
        const std::string termination = text(cameraMs + milliseconds(granted).count());

        TerminationTimes times;
        if (chance(m_camera.currentTimeShare))
            times.currentTime = current.c_str();
        if (m_camera.grant)
            times.terminationTime = termination.c_str();
        times.lastOffset = m_lastOffset;
        if (m_camera.sessionOffsetKnown)
            times.sessionOffset = std::chrono::floor<seconds>(m_camera.offset);
        if (chance(m_camera.dateShare))
            times.httpDate = std::chrono::sys_seconds(seconds(cameraMs / 1000));
        const Clock::time_point received = writtenAt + m_camera.latency;
        const TerminationReading reading = readTermination(times, received,
            std::chrono::system_clock::time_point(ourSystem(received)));
        m_lastOffset = reading.lastOffset;
        return reading;
    }

    /// How late the known end read by `reading` may be for the camera's true end; none when the
    /// answer told nothing of the camera's clock and the clocks differ: the end cannot be known.
    std::optional<milliseconds> toleranceOf(const TerminationReading& reading) const
    {
        // The answer comes a latency after the camera wrote it.
        milliseconds tolerance = m_camera.latency + 1ms;
        switch (reading.clock)
        {
            case CameraClock::currentTime:
                break;
            case CameraClock::lastCurrentTime:
                // Another answer's whole seconds.
                if (m_camera.wholeSeconds)
                    tolerance += 1s;
                break;
            case CameraClock::session:
            case CameraClock::httpDate:
                tolerance += 1s; //< Whole seconds.
                break;
            case CameraClock::ours:
                // Nothing of the camera's clock is known: its end, read against ours, cannot be
                // (an end passed is none, and the time asked for stands for it).
                if (m_camera.grant)
                    return std::nullopt;
                break;
        }
        return tolerance;
    }

    // The driver: what the loop does with each answer.

    Action create()
    {
        if (m_life.notBefore() > m_now)
            fail("a creation before notBefore()");
        m_life.creationSent(m_now);
        const std::optional<seconds> asked = m_life.initialTerminationTime();
        trace("CreatePullPointSubscription sent, asking (s)", asked ? asked->count() : -1);
        ++m_creations;
        m_failureCreations.push_back(m_now);
        while (m_failureCreations.front() < m_now - 30s)
            m_failureCreations.pop_front();
        if (m_failureCreations.size() > 8)
            fail("more than 8 creations in 30 s of failures");

        // A camera that serves and renews keeps its one subscription.
        const bool renewed = m_camera.renew == RenewBehaviour::accepted
            || m_camera.renew == RenewBehaviour::capped;
        if (m_cameraServes && renewed && m_tolerance && m_camera.grant && *m_camera.grant >= 5s
            && m_creations > 1 + m_refusedCreations)
        {
            fail("a camera that renews got another creation");
        }

        const Clock::time_point received = m_now + m_camera.latency;
        if (refusesTime(asked))
        {
            ++m_refusedCreations;
            m_now = received + m_camera.latency;
            trace("creation refused for its time");
            if (m_refusedCreations > 1)
                fail("a second creation refused for its time");
            if (m_life.creationFailed(m_now, /*timeRefused*/ true)
                == SubscriptionLife::AfterCreationFailure::askAgain)
            {
                return Action::create;
            }
            m_now += m_life.limits().retryDelay;
            return Action::create;
        }

        const seconds granted = grantFor(asked);
        m_cameraAlive = true;
        m_trueEnd = received + granted;
        const TerminationReading reading = answerTimes(received, granted);
        m_now = received + m_camera.latency;
        m_life.created(m_now, reading.end);
        m_createdAt = m_now;
        m_endedAt.reset();
        m_tolerance = toleranceOf(reading);
        ++m_subscriptions;
        m_pullsOfSubscription = 0;
        m_pullAnswered = false;
        m_pullFailed = false;
        m_healthy = false;
        m_renewsInRow = 0;
        m_lastPullEmpty = false;
        trace("created: granted (s), known end (ms)", granted.count(),
            count(m_life.knownEnd() - m_start));
        trace(toString(reading.clock), m_tolerance ? m_tolerance->count() : -1,
            count(m_trueEnd - m_start));
        return Action::schedulePull;
    }

    /// The loop's schedulePull(): the pull cap's ring is the loop's, the decision the rules'.
    Action schedulePull()
    {
        constexpr std::size_t kWindowPulls = MetadataFetchingLoop::kMaxPullsPerWindow;
        const Clock::time_point rateAllows = m_pullCount < kWindowPulls
            ? Clock::time_point()
            : m_pullTimes[m_nextPullSlot] + MetadataFetchingLoop::kPullRateWindow;
        m_rateHeld = rateAllows > m_now;
        const std::optional<Clock::time_point> pullAt =
            m_life.nextPullAt(m_now, m_nextPullNotBefore, rateAllows);
        if (!pullAt)
            return Action::replace;
        const auto wait = *pullAt - m_now;
        if (wait < Clock::duration::zero()
            || wait > std::max<Clock::duration>(
                m_durations.emptyPullPause, MetadataFetchingLoop::kPullRateWindow)
            || (wait > Clock::duration::zero() && *pullAt > m_life.pullBy()))
        {
            fail("a pause before a pull of " + std::to_string(count(wait)) + " ms");
        }
        if (wait > Clock::duration::zero())
            trace("pause before the pull (ms)", count(wait));
        m_now = *pullAt;
        return Action::pull;
    }

    bool knownEndCheck(const char* request, Clock::time_point until)
    {
        if (!m_tolerance || until <= m_trueEnd + *m_tolerance)
            return true;
        fail(std::string(request) + " past the camera's end by "
            + std::to_string(count(until - m_trueEnd)) + " ms (tolerance "
            + std::to_string(m_tolerance->count()) + " ms)");
        return false;
    }

    Action pull()
    {
        const std::optional<SubscriptionLife::Pull> pull = m_life.holdFor(m_now);
        if (!pull)
            return Action::replace;
        const SubscriptionLife::Limits& limits = m_life.limits();
        if (pull->hold < 0ms || pull->hold > limits.pullTimeout
            || pull->hold % limits.holdUnit != 0ms || pull->receiveLimit < pull->hold
            || pull->receiveLimit > pull->hold + limits.responseTimeout
            || m_now + pull->receiveLimit > m_life.knownEnd())
        {
            fail("a pull out of bounds: hold " + std::to_string(pull->hold.count())
                + " ms, receive limit " + std::to_string(pull->receiveLimit.count()) + " ms");
        }
        knownEndCheck("a pull", m_now);
        knownEndCheck("a pull's receive limit", m_now + pull->receiveLimit);

        m_life.pullSent(m_now, *pull);
        trace("pull sent: hold, receive limit (ms)", pull->hold.count(),
            pull->receiveLimit.count());
        const Clock::time_point sent = m_now;
        if (m_lastPullSent && m_cameraServes
            && sent - *m_lastPullSent > m_longestPullGap)
        {
            m_longestPullGap = sent - *m_lastPullSent;
        }
        // An empty answer is followed by a pause; cut to pullBy(), once per known end (a Renew
        // gives a new one).
        if (m_life.knownEnd() != m_cutPausesEnd)
        {
            m_cutPausesEnd = m_life.knownEnd();
            m_cutPauses = 0;
        }
        if (m_lastPullEmpty && sent < *m_lastPullSent + m_durations.emptyPullPause
            && ++m_cutPauses > 1)
        {
            fail("pulled again within the pause after an empty pull");
        }
        m_lastPullSent = sent;
        m_pullTimes[m_nextPullSlot] = sent;
        m_nextPullSlot = (m_nextPullSlot + 1) % m_pullTimes.size();
        m_pullCount = std::min(m_pullCount + 1, m_pullTimes.size());
        ++m_pulls;
        ++m_pullsOfSubscription;

        const Clock::time_point received = sent + m_camera.latency;
        const int number = m_camera.failPerSubscription ? m_pullsOfSubscription : m_pulls;
        const bool failing = m_camera.failFromPull > 0 && number >= m_camera.failFromPull;
        const Clock::time_point giveUp = sent + pull->receiveLimit;
        if (!m_cameraAlive || received > m_trueEnd || (failing && !m_camera.failStalls))
        {
            m_now = std::min(received + m_camera.latency, giveUp);
            return pullFailed(/*stalled*/ m_now == giveUp && received + m_camera.latency > giveUp);
        }
        if (failing)
        {
            m_now = giveUp;
            return pullFailed(/*stalled*/ true);
        }

        // Messages waiting or coming within the hold are answered at once; else nothing at the
        // hold's end (or at once).
        Clock::time_point answeredAt = received;
        if (m_nextEvent > received)
        {
            answeredAt = m_nextEvent <= received + pull->hold ? m_nextEvent
                : m_camera.emptyAtOnce ? received
                : received + pull->hold;
        }
        int messages = 0;
        while (m_nextEvent <= answeredAt)
        {
            ++messages;
            m_nextEvent += nextEventGap();
        }
        if (answeredAt + m_camera.latency > giveUp)
        {
            m_now = giveUp;
            return pullFailed(/*stalled*/ true);
        }
        m_now = answeredAt + m_camera.latency;
        trace("pull answered: messages", messages);

        // The loop's at_messagesPulled().
        const Next next = m_life.pullAnswered(m_now);
        m_pullAnswered = true;
        checkHealth();
        m_nextPullNotBefore =
            messages == 0 ? sent + m_durations.emptyPullPause : Clock::time_point();
        m_lastPullEmpty = messages == 0;
        if (next == Next::replace)
            return Action::replace;
        if (next != Next::renew)
            return Action::schedulePull;
        return Action::renew;
    }

    Action pullFailed(bool stalled)
    {
        // The loop's health timer has fired meanwhile, while the pull was out.
        noteHealthTimer();
        trace(stalled ? "pull failed: stalled" : "pull failed: a fault");
        m_pullFailed = true;
        noteEnded();
        if (m_life.pullFailed(m_now, stalled))
        {
            trace("... at its end");
            checkHealth();
        }
        m_life.ended(m_now);
        return unsubscribe();
    }

    Action renew()
    {
        // Asked, then for the grant, then for a second less: no more.
        if (++m_renewsInRow > 3)
            fail("a Renew asked a fourth time in a row");
        m_life.renewSent(m_now);
        const seconds asked = m_life.renewTerminationTime();
        trace("Renew sent, asking (s)", asked.count());
        knownEndCheck("a Renew", m_now);
        const Clock::time_point received = m_now + m_camera.latency;

        RenewAnswer answer = RenewAnswer::accepted;
        std::optional<Clock::time_point> cameraEnd;
        if (!m_cameraAlive || received > m_trueEnd)
        {
            answer = RenewAnswer::unknown;
        }
        else
        {
            switch (m_camera.renew)
            {
                case RenewBehaviour::capped:
                    if (refusesTime(asked))
                    {
                        answer = RenewAnswer::timeRefused;
                        break;
                    }
                    [[fallthrough]];
                case RenewBehaviour::accepted:
                {
                    const seconds granted = grantFor(asked);
                    m_trueEnd = received + granted;
                    const TerminationReading reading = answerTimes(received, granted);
                    cameraEnd = reading.end;
                    m_tolerance = toleranceOf(reading);
                    trace(toString(reading.clock), m_tolerance ? m_tolerance->count() : -1,
                        count(m_trueEnd - m_start));
                    break;
                }
                case RenewBehaviour::refused:
                    answer = RenewAnswer::refused;
                    break;
                case RenewBehaviour::unknown:
                    answer = RenewAnswer::unknown;
                    m_cameraAlive = !m_camera.renewKills;
                    break;
                case RenewBehaviour::unanswered:
                    answer = RenewAnswer::unanswered;
                    m_cameraAlive = !m_camera.renewKills;
                    break;
            }
        }
        m_now = answer == RenewAnswer::unanswered && !m_camera.resetAtOnce
            ? m_now + m_life.limits().responseTimeout
            : received + m_camera.latency;

        // The loop's at_subscriptionRenewed().
        const Next next = m_life.renewAnswered(m_now, answer, cameraEnd);
        trace("Renew answered: answer, next", static_cast<int>(answer), static_cast<int>(next));
        if (answer == RenewAnswer::accepted)
            trace("... known end (ms)", count(m_life.knownEnd() - m_start));
        switch (next)
        {
            case Next::renew: return Action::renew;
            case Next::replace: return Action::replace;
            case Next::pull:
            case Next::pullNotRenewed:
                m_renewsInRow = 0;
                return Action::schedulePull;
        }
        return Action::schedulePull;
    }

    /// The loop's replaceSubscription().
    Action replace()
    {
        noteEnded();
        m_life.timeUp(m_now);
        checkHealth();
        const auto left = m_life.knownEnd() - m_now;
        trace("replaced: time left (ms)", count(left));
        // Replaced once no pull fits (about a hold unit and its answer's share left), or the pull
        // rate would hold the next pull past that: never with more of its time left.
        const milliseconds unit = m_life.limits().holdUnit;
        const auto longest = unit + unit / 4
            + (m_rateHeld ? MetadataFetchingLoop::kPullRateWindow : 0ms);
        if (left > longest)
            fail("replaced with " + std::to_string(count(left)) + " ms of its time left");
        if (!m_life.endPassed(m_now))
            return unsubscribe();
        m_cameraAlive = false;
        return Action::unsubscribed;
    }

    Action unsubscribe()
    {
        noteEnded();
        m_life.ended(m_now);
        trace("Unsubscribe sent");
        m_now += 2 * m_camera.latency;
        m_cameraAlive = false;
        return Action::unsubscribed;
    }

    /// The loop's at_unsubscribed().
    Action unsubscribed()
    {
        const SubscriptionLife::Wait wait = m_life.waitAfterEnd(m_now);
        trace("wait after the end (ms), keep failing", wait.delay.count(), wait.keepFailing);
        if (wait.delay < 0ms || wait.delay > m_life.limits().retryDelay)
            fail("a wait after the end of " + std::to_string(wait.delay.count()) + " ms");
        // One that ended as granted within a hold unit of its creation failed (a camera that
        // grants less would be asked as fast as it answers).
        const bool livedAUnit = m_endedAt && *m_endedAt - m_createdAt >= m_life.limits().holdUnit;
        if (wait.keepFailing && m_pullAnswered && !m_pullFailed && livedAUnit)
            fail("\"Events stopped\" after a subscription whose pulls were all answered");
        if (m_healthy)
            m_failureCreations.clear();
        m_now += wait.delay;
        return Action::create;
    }

    /// The live subscription ends now (the first of its ends counts).
    void noteEnded()
    {
        if (!m_endedAt)
            m_endedAt = m_now;
    }

    /// The loop's checkHealth(), and its timer at healthyAt().
    void checkHealth()
    {
        if (m_life.becameHealthy(m_now))
        {
            m_healthy = true;
            trace("healthy");
        }
    }

    void noteHealthTimer()
    {
        if (const auto at = m_life.healthyAt(); at && *at <= m_now)
            checkHealth();
    }

    /// What the whole case must show.
    void checkCase()
    {
        if (!m_failures.empty())
            return;
        const SubscriptionLife::Limits& limits = m_life.limits();
        if (m_cameraServes)
        {
            // Between two pulls: a held pull, a pause, a Renew (asked twice, or waited for to its
            // limit) and a replacement.
            const auto longest = limits.pullTimeout + m_durations.emptyPullPause
                + 2 * limits.responseTimeout + 12 * m_camera.latency + 10ms;
            if (m_longestPullGap > longest)
            {
                fail("a camera that serves pulls went " + std::to_string(count(m_longestPullGap))
                    + " ms without one");
            }
            if (m_pulls == 0)
                fail("a camera that serves pulls was never pulled");
        }
    }

private:
    static constexpr std::chrono::sys_time<milliseconds> kSystemStart{
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}.time_since_epoch()};

    const Camera m_camera;
    std::mt19937_64 m_random;
    const MetadataFetchingLoop::Durations m_durations;
    SubscriptionLife m_life;
    const Clock::time_point m_start;
    Clock::time_point m_now;
    const Clock::time_point m_end;
    std::vector<std::string> m_failures;
    std::deque<TraceEntry> m_trace;

    // The camera.
    Clock::time_point m_nextEvent;
    bool m_cameraAlive = false;
    Clock::time_point m_trueEnd;
    int m_pulls = 0;
    int m_pullsOfSubscription = 0;
    /// Pulls answered all along, and each subscription lets a pull fit: the case's pulls go on.
    const bool m_cameraServes = m_camera.failFromPull == 0 && !m_camera.renewKills
        && (!m_camera.grant || *m_camera.grant >= 2s);

    // The client: the offset by the last answer with a CurrentTime.
    std::optional<milliseconds> m_lastOffset;

    // The loop's pull rate and pause.
    std::array<Clock::time_point, MetadataFetchingLoop::kMaxPullsPerWindow> m_pullTimes{};
    std::size_t m_nextPullSlot = 0;
    std::size_t m_pullCount = 0;
    Clock::time_point m_nextPullNotBefore;
    bool m_rateHeld = false;

    // The checks.
    std::optional<milliseconds> m_tolerance; //< How late the known end may be; none: unknowable.
    int m_creations = 0;
    int m_refusedCreations = 0;
    int m_subscriptions = 0;
    std::deque<Clock::time_point> m_failureCreations; //< Since the last healthy subscription.
    Clock::time_point m_createdAt; //< When the live (or last) subscription's creation was answered.
    std::optional<Clock::time_point> m_endedAt; //< When it ended.
    bool m_pullAnswered = false;
    bool m_pullFailed = false;
    bool m_healthy = false;
    int m_renewsInRow = 0;
    bool m_lastPullEmpty = false; //< The subscription's last pull was answered with nothing.
    /// Pulls sent within the pause after an empty one, before the known end m_cutPausesEnd.
    int m_cutPauses = 0;
    Clock::time_point m_cutPausesEnd;
    std::optional<Clock::time_point> m_lastPullSent;
    Clock::duration m_longestPullGap{0};
};

/// The seeds to run: the fixed set, or those the environment names.
std::vector<std::uint64_t> seeds()
{
    std::vector<std::uint64_t> result;
    const char* const text = std::getenv("LUMO_SUBSCRIPTION_SIMULATION_SEEDS");
    const std::string spec = text ? text : "";
    if (spec.empty())
    {
        for (std::uint64_t seed = 1; seed <= kDefaultSeeds; ++seed)
            result.push_back(seed);
        return result;
    }
    std::istringstream in(spec);
    std::string part;
    while (std::getline(in, part, ','))
    {
        const std::size_t dash = part.find('-');
        if (dash == std::string::npos)
        {
            result.push_back(std::stoull(part));
        }
        else
        {
            for (std::uint64_t seed = std::stoull(part.substr(0, dash));
                seed <= std::stoull(part.substr(dash + 1)); ++seed)
            {
                result.push_back(seed);
            }
        }
    }
    return result;
}

TEST(SubscriptionLifeSimulation, modelCamerasDrawnAtRandom)
{
    int failed = 0;
    for (const std::uint64_t seed: seeds())
    {
        const Camera camera = drawCamera(seed);
        Simulation simulation(camera);
        const std::vector<std::string> failures = simulation.run();
        if (failures.empty())
            continue;
        ++failed;
        ADD_FAILURE() << "LUMO_SUBSCRIPTION_SIMULATION_SEEDS=" << seed << " replays it\n"
                      << camera.describe() << "\n" << failures.front() << "\nthe last events:\n"
                      << simulation.traceTail();
        if (failed >= 10)
            break; //< Enough to go on with.
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
