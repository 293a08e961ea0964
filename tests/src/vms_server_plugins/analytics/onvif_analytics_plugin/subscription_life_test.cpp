// The subscription loop's rules on their own: sequences of answers at given times, and what the
// rules make of each.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_life.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = SubscriptionLife::Clock;
using Next = SubscriptionLife::Next;
using RenewAnswer = SubscriptionLife::RenewAnswer;
using AfterCreationFailure = SubscriptionLife::AfterCreationFailure;

/// Production values: pulls held 60 s, 130 s asked for, healthy after a minute, waits from 1 s
/// up to 30 s, a pull's answer waited for 10 s beyond its hold, holds in whole seconds.
SubscriptionLife::Limits productionLimits()
{
    // Every case and test builds its SubscriptionLife from these defaults, so all the expected
    // numbers below assume them.
    return SubscriptionLife::Limits();
}

// A base far past the clock's zero: the default time_point that nextPullAt receives for "not held"
// lies 1000 h before every moment a case uses.
const Clock::time_point kStart = Clock::time_point() + 1000h;

Clock::time_point at(milliseconds offset)
{
    // Every moment in the cases is an offset from kStart, so expected times read as milliseconds
    // since the start.
    return kStart + offset;
}

/// One answer (or question) at a time after kStart, with what the rules must say to it.
struct Step
{
    // Shown by SCOPED_TRACE, so a failed expectation names the step it came from.
    std::string text;
    // Makes the calls and checks the expectations on the one SubscriptionLife that all steps of a
    // case share, in order.
    std::function<void(SubscriptionLife&)> run;
};

std::string ms(milliseconds time)
{
    return std::to_string(time.count()) + " ms";
}

/// The creation, sent and answered at `time`; `cameraEnd` as the answer names it.
Step create(milliseconds time, std::optional<milliseconds> cameraEnd = std::nullopt)
{
    // Sending and answering at the same moment gives a zero round trip, so the camera's end may
    // have passed only once the known end itself is reached.
    return {"created at " + ms(time),
        [=](SubscriptionLife& life)
        {
            life.creationSent(at(time));
            // Without cameraEnd the answer names no end, which the cases treat as "no end named".
            life.created(at(time),
                cameraEnd ? std::optional<Clock::time_point>(at(*cameraEnd)) : std::nullopt);
        }};
}

Step creationFails(milliseconds time, bool timeRefused, AfterCreationFailure expected)
{
    return {"creation failed at " + ms(time),
        [=](SubscriptionLife& life)
        {
            life.creationSent(at(time));
            // The expected value is whether the loop asks again at once or waits for a retry;
            // timeRefused stands for a refusal of the termination time that was asked.
            EXPECT_EQ(life.creationFailed(at(time), timeRefused), expected);
        }};
}

Step asks(std::optional<seconds> expected)
{
    return {"the next creation asks",
        [=](SubscriptionLife& life) { EXPECT_EQ(life.initialTerminationTime(), expected); }};
}

/// A pull sent at `time`, its hold checked (and its receive limit, when given); nothing: its time
/// is up, the subscription is replaced.
Step pull(milliseconds time, std::optional<milliseconds> expectedHold,
    std::optional<milliseconds> expectedReceiveLimit = std::nullopt)
{
    return {"pull at " + ms(time),
        [=](SubscriptionLife& life)
        {
            // holdFor gives no value when no pull fits before the end; otherwise it gives the hold
            // and the limit on waiting for the answer.
            const std::optional<SubscriptionLife::Pull> pull = life.holdFor(at(time));
            // ASSERT rather than EXPECT: the lambda returns before dereferencing a pull whose
            // presence is not what the case expects.
            ASSERT_EQ(pull.has_value(), expectedHold.has_value());
            if (!pull)
            {
                // Without a pull the loop treats the subscription's time as up, so the step
                // reports that before any wait after its end is checked.
                life.timeUp(at(time));
                return;
            }
            EXPECT_EQ(pull->hold, *expectedHold);
            // The receive limit is checked only where a case names it; the hold is checked every
            // time.
            if (expectedReceiveLimit)
                EXPECT_EQ(pull->receiveLimit, *expectedReceiveLimit);
            // Recording the pull as sent lets a later answer or failure be judged against this
            // hold.
            life.pullSent(at(time), *pull);
        }};
}

/// The latest moment a pause before the next pull may end.
Step pullBy(milliseconds expected)
{
    return {"pull by", [=](SubscriptionLife& life) { EXPECT_EQ(life.pullBy(), at(expected)); }};
}

/// When the next pull goes at `time`, after a pause until `pauseUntil` and the cap's
/// `rateAllows` (none: not held); nothing: its time is up.
Step nextPullAt(milliseconds time, milliseconds pauseUntil, std::optional<milliseconds> rateAllows,
    std::optional<milliseconds> expected)
{
    return {"next pull at " + ms(time),
        [=](SubscriptionLife& life)
        {
            // A missing rateAllows becomes the default time_point, long before kStart, so the cap
            // never holds the pull later.
            EXPECT_EQ(life.nextPullAt(at(time), at(pauseUntil),
                          rateAllows ? at(*rateAllows) : Clock::time_point()),
                expected ? std::optional<Clock::time_point>(at(*expected)) : std::nullopt);
        }};
}

Step renewAsks(seconds expected)
{
    // Checks the termination time the next Renew will ask for, which a refused time changes.
    return {"the next Renew asks",
        [=](SubscriptionLife& life) { EXPECT_EQ(life.renewTerminationTime(), expected); }};
}

Step answered(milliseconds time, Next expected)
{
    return {"pull answered at " + ms(time),
        [=](SubscriptionLife& life) { EXPECT_EQ(life.pullAnswered(at(time)), expected); }};
}

Step renew(milliseconds time, RenewAnswer answer, Next expected,
    std::optional<milliseconds> cameraEnd = std::nullopt)
{
    return {"Renew answered at " + ms(time),
        [=](SubscriptionLife& life)
        {
            // Renew sent and answered at the same moment, so the accepted end's round trip is
            // zero.
            life.renewSent(at(time));
            EXPECT_EQ(life.renewAnswered(at(time), answer,
                cameraEnd ? std::optional<Clock::time_point>(at(*cameraEnd)) : std::nullopt),
                expected);
        }};
}

/// A failed pull; `endOfTime`: only its time was up.
Step pullFails(milliseconds time, bool stalled, bool endOfTime)
{
    return {"pull failed at " + ms(time),
        [=](SubscriptionLife& life) { EXPECT_EQ(life.pullFailed(at(time), stalled), endOfTime); }};
}

Step ends(milliseconds time)
{
    // The subscription ends here, before its known end, as an Unsubscribe or loss would end it.
    return {"ended at " + ms(time), [=](SubscriptionLife& life) { life.ended(at(time)); }};
}

Step healthy(milliseconds time, bool expected)
{
    return {"health at " + ms(time),
        [=](SubscriptionLife& life) { EXPECT_EQ(life.becameHealthy(at(time)), expected); }};
}

Step healthyAt(std::optional<milliseconds> expected)
{
    return {"healthy at",
        [=](SubscriptionLife& life)
        {
            // No value once health was reported, or when the subscription can no longer become
            // healthy.
            EXPECT_EQ(life.healthyAt(),
                expected ? std::optional<Clock::time_point>(at(*expected)) : std::nullopt);
        }};
}

/// Unsubscribed at `time`: the wait before the next.
Step waits(milliseconds time, milliseconds expected, bool keepFailing)
{
    return {"unsubscribed at " + ms(time),
        [=](SubscriptionLife& life)
        {
            // The wait after a subscription's end, with keepFailing saying whether events are
            // still taken as stopped.
            const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time));
            EXPECT_EQ(wait.delay, expected);
            EXPECT_EQ(wait.keepFailing, keepFailing);
            // notBefore is checked only for a real wait; a zero delay means replaced at once and
            // says nothing about it.
            if (expected > 0ms)
            {
                EXPECT_EQ(life.notBefore(), at(time + expected));
            }
        }};
}

struct Case
{
    // Shown by SCOPED_TRACE together with the step, so a failure names both case and step.
    const char* what;
    std::vector<Step> steps;
};

void run(const Case& testCase)
{
    SCOPED_TRACE(testCase.what);
    // A fresh SubscriptionLife per case, so no streak of failures or learned refusal carries from
    // one case into the next.
    SubscriptionLife life(productionLimits());
    for (const Step& step: testCase.steps)
    {
        SCOPED_TRACE(step.text);
        step.run(life);
    }
}

/// A subscription created at `time` whose first pull is answered, renewed, and whose second pull
/// fails right after: it lived 3 ms.
std::vector<Step> diesYoung(milliseconds time)
{
    // Trace: created at t with end t+130 s, first pull held 60 s and answered at t+1 ms; Renew
    // accepted at t+2 ms with end t+2 ms+130 s; second pull sent at t+2 ms fails at t+3 ms,
    // neither stalled nor at its end.
    return {create(time, time + 130s), pull(time, 60s), answered(time + 1ms, Next::renew),
        renew(time + 2ms, RenewAnswer::accepted, Next::pull, time + 2ms + 130s),
        pull(time + 2ms, 60s), pullFails(time + 3ms, /*stalled*/ false, /*endOfTime*/ false)};
}

std::vector<Step> join(std::vector<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (auto& part: parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

TEST(SubscriptionLife, YoungOrHealthy)
{
    const std::vector<Case> cases = {
        {"delivered and renewed, yet ended young: a failure; the second in a row waits",
            join({diesYoung(0ms), {waits(4ms, 0ms, false)}, diesYoung(10ms),
                // 1 s from the failed one's creation.
                {waits(14ms, 996ms, true)}})},
        {"lived a minute with an answered pull: healthy once, then replaced at once",
            {create(0ms, 130s), pull(0ms, 60s), answered(100ms, Next::renew), healthy(100ms, false),
                healthyAt(60s), healthy(59999ms, false), healthy(60s, true), healthyAt(std::nullopt),
                healthy(61s, false), pullFails(70s, false, false), waits(70s, 0ms, false)}},
        {"healthy at its end though nobody asked before",
            join({diesYoung(0ms), {waits(4ms, 0ms, false)}, diesYoung(10ms), {waits(14ms, 996ms, true)},
                {create(2s, 2s + 130s), pull(2s, 60s), answered(62s, Next::renew),
                    renew(62s, RenewAnswer::unanswered, Next::pull), pull(62s, 60s),
                    pullFails(63s, false, false), waits(63s, 0ms, false)},
                // The streak is over: the next young failure is replaced at once again.
                diesYoung(63s), {waits(63s + 4ms, 0ms, false)}})},
        {"a minute without an answered pull is no health",
            {create(0ms, 130s), pull(0ms, 60s), healthyAt(std::nullopt), healthy(61s, false),
                pullFails(90s, /*stalled*/ true, false), waits(90s, 0ms, false),
                create(90s, 90s + 130s), pull(90s, 60s), pullFails(180s, true, false),
                // Lived longer than the wait: at once, yet events stopped.
                waits(180s, 0ms, true)}},
        {"the health timer of an ended subscription says nothing",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew), ends(2s),
                healthyAt(std::nullopt), healthy(60s, false)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

TEST(SubscriptionLife, WaitsGrowWhileSubscriptionsFailYoung)
{
    // Each lives 3 ms: the waits double from 1 s to 30 s, counted from the failed one's creation.
    SubscriptionLife life(productionLimits());
    const std::vector<milliseconds> expected = {
        0ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms};
    // Each round's creation moment; the next creation comes when the previous wait ends.
    milliseconds time = 0ms;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        for (const Step& step: diesYoung(time))
            step.run(life);
        const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time + 4ms));
        // The 4 ms between the creation and the question come off the wait: the second round
        // expects 1000 − 4 = 996 ms.
        EXPECT_EQ(wait.delay, expected[i] > 0ms ? expected[i] - 4ms : 0ms);
        // Only the first young failure leaves events flowing; from the second on, keepFailing is
        // set.
        EXPECT_EQ(wait.keepFailing, i > 0);
        // With a 996 ms wait asked at 4 ms, the next creation is at 1000 ms: each creation is
        // exactly one expected wait after the previous one.
        time += 4ms + wait.delay;
    }
    // Far more failures change nothing.
    for (int i = 0; i < 200; ++i)
    {
        for (const Step& step: diesYoung(time))
            step.run(life);
        const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time + 4ms));
        // ASSERT stops at the first wrong wait instead of reporting up to 200 of them.
        ASSERT_EQ(wait.delay, 30000ms - 4ms);
        time += 4ms + wait.delay;
    }
}

TEST(SubscriptionLife, HoldsEndBeforeTheKnownEnd)
{
    const std::vector<Case> cases = {
        {"granted what was asked: full holds",
            {create(0ms, 130s), pull(1ms, 60s)}},
        {"no end named: the time asked for, from when it was asked",
            {create(0ms), pull(50s, 60s), pull(71s, 49s)}},
        {"granted 20 s, renewed: holds end the margin before each end",
            {create(0ms, 20s), pull(0ms, 10s), answered(10s, Next::renew),
                renew(10s, RenewAnswer::accepted, Next::pull, 30s), pull(10s, 10s),
                answered(20s, Next::renew), renew(20s, RenewAnswer::accepted, Next::pull, 40s),
                pull(20100ms, 9s)}},
        {"granted 60 s", {create(0ms, 60s), pull(0ms, 50s)}},
        {"granted 4 s: half of it", {create(0ms, 4s), pull(0ms, 2s)}},
        {"an end that leaves nothing: its time is up",
            {create(0ms, 0ms), pull(0ms, std::nullopt)}},
        {"an end that leaves nothing, nothing asked for: its time is up, not a pull timeout's",
            {creationFails(0ms, /*timeRefused*/ true, AfterCreationFailure::askAgain),
                create(0ms, 0ms), pull(0ms, std::nullopt)}},
        {"a Renew's end that leaves nothing: its time is up",
            {create(0ms, 20s), pull(0ms, 10s), answered(10s, Next::renew),
                renew(10s, RenewAnswer::accepted, Next::pull, 10s), pull(10s, std::nullopt)}},
        {"an end past the time asked for is not believed either",
            {create(0ms, 3600s), pull(100s, 20s)}},
        {"renewable near its end: no hold, the answer waited for until the end; then time up",
            {create(0ms, 20s), pullBy(19400ms), pull(19400ms, 0s, 600ms), pull(19500ms, 0s, 500ms),
                pull(19501ms, std::nullopt), waits(19501ms, 0ms, false)}},
        {"the pause after an empty pull ends by pullBy(), once; the cap holds past it: time up",
            {create(0ms, 20s), pullBy(19400ms), nextPullAt(10s, 11s, 10500ms, 11s),
                nextPullAt(10s, 9s, 10500ms, 10500ms), nextPullAt(11s, 10s, std::nullopt, 11s),
                nextPullAt(19000ms, 20s, std::nullopt, 19400ms),
                nextPullAt(19400ms, 20400ms, std::nullopt, std::nullopt),
                nextPullAt(19400ms, 19s, std::nullopt, 19400ms),
                nextPullAt(19000ms, 0ms, 19500ms, std::nullopt)}},
        {"a known end passed: no pull",
            {create(0ms, 20s), pull(25s, std::nullopt)}},
        {"Renew refused: pulled for all its time, holds and their waits shortened together",
            {create(0ms, 130s), pull(0ms, 60s, 70s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::refused, Next::pullNotRenewed), pull(1s, 60s, 70s),
                answered(40s, Next::pull), pull(40s, 60s, 70s), pull(64s, 59s, 66s),
                pull(70s, 54s, 60s), pull(124s, 5s, 6s), pullBy(128788ms),
                pull(128800ms, 1s, 1200ms), pull(128888ms, 1s, 1112ms),
                pull(128889ms, std::nullopt), waits(128889ms, 0ms, false)}},
        {"Renew refused on a grant of 20 s: pulled until about a second before its end",
            {create(0ms, 20s), pull(100ms, 9s), answered(200ms, Next::renew),
                renew(200ms, RenewAnswer::refused, Next::pullNotRenewed), pull(200ms, 17s, 19800ms),
                answered(17200ms, Next::pull), pull(17200ms, 2s, 2800ms),
                answered(19200ms, Next::pull), pull(19200ms, std::nullopt),
                // Healthy though short: said once, the next is replaced at once.
                healthy(19200ms, true), healthy(19300ms, false), waits(19200ms, 0ms, false)}},
        {"an accepted Renew's end replaces the old one",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::accepted, Next::pull, 41s), pull(1s, 30s)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

TEST(SubscriptionLife, RenewAnswers)
{
    const std::vector<Case> cases = {
        {"unknown to the Renew, the next pull answered: a refusal, pulled on without Renews",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::unknown, Next::pull),
                // Held as for a subscription not renewed.
                pull(70s, 54s, 60s), answered(71s, Next::pullNotRenewed), pull(80s, 45s, 50s),
                answered(81s, Next::pull), healthy(81s, true), pull(129s, std::nullopt),
                waits(129100ms, 0ms, false)}},
        {"no answer: the next pull decides, as for an unknown subscription",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::unanswered, Next::pull), pull(1s, 60s, 70s),
                answered(2s, Next::pullNotRenewed), pull(2s, 60s), answered(3s, Next::pull)}},
        {"unknown or unanswered with no time left for a pull: its time is up, healthy",
            {create(0ms, 20s), pull(0ms, 10s), answered(19000ms, Next::renew),
                renew(19400ms, RenewAnswer::unanswered, Next::replace), pull(19400ms, std::nullopt),
                waits(19400ms, 0ms, false)}},
        {"unknown to the Renew, the next pull failed: gone, young",
            join({diesYoung(0ms), {waits(4ms, 0ms, false), create(10ms, 140s), pull(10ms, 60s),
                answered(11ms, Next::renew), renew(12ms, RenewAnswer::unknown, Next::pull),
                pull(12ms, 60s), pullFails(13ms, false, false), waits(14ms, 996ms, true)}})},
        {"no answer, the next pull failed: gone, young",
            join({diesYoung(0ms), {waits(4ms, 0ms, false), create(10ms, 140s), pull(10ms, 60s),
                answered(11ms, Next::renew), renew(12ms, RenewAnswer::unanswered, Next::pull),
                pull(12ms, 60s), pullFails(13ms, true, false), waits(14ms, 996ms, true)}})},
        {"a renewable pull answered after its end: no Renew, replaced",
            {create(0ms, 20s), pull(0ms, 10s), answered(20s, Next::replace),
                waits(20s, 0ms, false)}},
        {"Renew accepted for less than a hold unit, time up within a unit of the creation: failed",
            {create(0ms, 130s), pull(0ms, 60s), answered(1ms, Next::renew),
                renew(2ms, RenewAnswer::accepted, Next::pull, 402ms), pull(2ms, std::nullopt),
                healthy(2ms, false), waits(2ms, 0ms, false), create(10ms, 130s), pull(10ms, 60s),
                answered(11ms, Next::renew),
                renew(12ms, RenewAnswer::accepted, Next::pull, 412ms), pull(12ms, std::nullopt),
                // Before: healthy, and the camera asked again at once, as fast as it answers.
                healthy(12ms, false), waits(12ms, 998ms, true)}},
        {"Renew accepted for less than a hold unit, time up a unit after the creation: healthy",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::accepted, Next::pull, 1400ms), pull(1s, std::nullopt),
                healthy(1s, true), waits(1s, 0ms, false)}},
        {"accepted after refusals elsewhere: renewed again",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::accepted, Next::pull, 131s), pull(1s, 60s),
                answered(2s, Next::renew)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

TEST(SubscriptionLife, ShortenedPullTimedOutNearTheEndIsTheEndOfItsTime)
{
    // Renew refused at 60 s: 70 s left, so the pull is held 40 s and its exchange may take 70 s.
    const auto refusedAt60s = [](std::vector<Step> more)
    {
        std::vector<Step> steps = {create(0ms, 130s), pull(0ms, 60s),
            answered(60s, Next::renew), renew(60s, RenewAnswer::refused, Next::pullNotRenewed)};
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const std::vector<Case> cases = {
        {"timed out at its end: ended as granted, healthy",
            refusedAt60s({pull(60s, 60s, 70s), pullFails(130s, true, true), healthy(130s, true),
                waits(130s, 0ms, false)})},
        {"timed out past its end", refusedAt60s({pull(60s, 60s), pullFails(140s, true, true)})},
        {"failed otherwise", refusedAt60s({pull(60s, 60s), pullFails(130s, false, false)})},
        {"timed out long before its end",
            refusedAt60s({pull(60s, 60s), pullFails(65s, true, false)})},
        {"a grant of 20 s: its shortened pull timed out at its end, healthy though short",
            {create(0ms, 20s), pull(0ms, 10s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::refused, Next::pullNotRenewed), pull(1s, 17s, 19s),
                pullFails(20s, true, true), healthy(20s, true), waits(20s, 0ms, false)}},
        {"a full hold timed out",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::refused, Next::pullNotRenewed), pull(1s, 60s),
                pullFails(91s, true, false)}},
        {"renewable, its wait cut by its end, timed out there: a failure",
            {create(0ms, 20s), pull(0ms, 10s, 20s), pullFails(20s, true, false)}},
        {"after a Renew answered unknown, timed out at its end: a failure",
            {create(0ms, 20s), pull(0ms, 10s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::unknown, Next::pull), pull(1s, 17s, 19s),
                pullFails(20s, true, false)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

// The camera counts its end from when it handled the request, up to that request's round trip
// before our known end: an Unsubscribe within that round trip of the end may reach it after.
TEST(SubscriptionLife, TheCamerasEndMayHavePassedWithinTheRoundTripThatSetIt)
{
    SubscriptionLife life(productionLimits());
    life.creationSent(at(0ms));
    // Sent at 0 ms and answered at 300 ms, naming 20.3 s: the end may have passed from 20.3 s −
    // 300 ms = 20 s, though it has not surely passed by 20.1 s.
    life.created(at(300ms), at(20300ms)); //< Answered after 300 ms, naming 20 s.
    EXPECT_FALSE(life.endMayHavePassed(at(19900ms)));
    EXPECT_TRUE(life.endMayHavePassed(at(20100ms)));
    EXPECT_FALSE(life.endPassed(at(20100ms)));

    // An accepted Renew's round trip holds from then on.
    life.renewSent(at(10000ms));
    // The Renew's 50 ms round trip replaces the creation's 300 ms: the end at 40.05 s may have
    // passed from 40 s on.
    life.renewAnswered(at(10050ms), SubscriptionLife::RenewAnswer::accepted, at(40050ms));
    EXPECT_FALSE(life.endMayHavePassed(at(39900ms)));
    EXPECT_TRUE(life.endMayHavePassed(at(40000ms)));
}

TEST(SubscriptionLife, CreationThatRefusesTheTimeAskedIsAskedOnceMoreWithout)
{
    const std::vector<Case> cases = {
        {"refused time: asked again at once without, the camera's end then known; learned",
            {asks(130s), creationFails(0ms, true, AfterCreationFailure::askAgain), asks(std::nullopt),
                create(1ms, 61s), pull(1ms, 50s), ends(2s), asks(std::nullopt),
                creationFails(3s, false, AfterCreationFailure::waitForRetry), asks(std::nullopt)}},
        {"asked without a time, no end named: taken for a pull timeout",
            {creationFails(0ms, true, AfterCreationFailure::askAgain), create(0ms),
                pull(0ms, 50s)}},
        {"refused again without a time: the retry waits, and asks without",
            {creationFails(0ms, true, AfterCreationFailure::askAgain),
                creationFails(1ms, true, AfterCreationFailure::waitForRetry), asks(std::nullopt)}},
        {"any other refusal waits", {creationFails(0ms, false, AfterCreationFailure::waitForRetry),
            asks(130s)}},
    };
    for (const Case& testCase: cases)
        run(testCase);

    SubscriptionLife life(productionLimits());
    life.creationSent(at(0ms));
    life.creationFailed(at(5ms), false);
    // A failed creation waits 30 s, the longest wait in the default limits, even as the first
    // failure of a fresh life.
    EXPECT_EQ(life.notBefore(), at(5ms + 30s)) << "also a restart waits";
}

TEST(SubscriptionLife, RenewRefusedForItsTimeAsksWhatTheCameraGranted)
{
    const std::vector<Case> cases = {
        {"asked again at once for the grant, and from then on",
            {renewAsks(130s), create(0ms, 59990ms), pull(0ms, 49s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::timeRefused, Next::renew), renewAsks(60s),
                renew(1s, RenewAnswer::accepted, Next::pull, 61s), pull(1s, 50s),
                answered(2s, Next::renew), renew(2s, RenewAnswer::accepted, Next::pull, 62s),
                ends(3s), create(4s, 64s), renewAsks(60s)}},
        {"refused again for what was granted: a second less, then a refusal, not asked in a loop",
            {create(0ms, 60s), pull(0ms, 50s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::timeRefused, Next::renew), renewAsks(60s),
                renew(1s, RenewAnswer::timeRefused, Next::renew), renewAsks(59s),
                renew(1s, RenewAnswer::timeRefused, Next::pullNotRenewed), pull(1s, 53s)}},
        {"a grant read up to a second late (a Date in whole seconds): the second less is accepted",
            {create(0ms, 20978ms), pull(0ms, 10s), answered(10s, Next::renew),
                renew(10s, RenewAnswer::timeRefused, Next::renew), renewAsks(21s),
                renew(10s, RenewAnswer::timeRefused, Next::renew), renewAsks(20s),
                renew(10s, RenewAnswer::accepted, Next::pull, 30s), pull(10s, 10s),
                answered(20s, Next::renew), renewAsks(20s),
                renew(20s, RenewAnswer::timeRefused, Next::pullNotRenewed)}},
        {"no grant named at the creation: a refusal",
            {create(0ms), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::timeRefused, Next::pullNotRenewed), renewAsks(130s)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

TEST(SubscriptionLife, EveryPullFitsBeforeTheKnownEnd)
{
    // Every moment up to pullBy() gives a pull whose wait ends by the known end, in every state of
    // renewal, for grants from a second to far more than asked; past the last such moment none.
    for (const RenewAnswer renewal: {RenewAnswer::accepted, RenewAnswer::refused,
             RenewAnswer::unknown})
    {
        for (const milliseconds grant: std::vector<milliseconds>{
                 1s, 1500ms, 2s, 4s, 20s, 30s, 60s, 89s, 130s, 3600s})
        {
            SCOPED_TRACE(::testing::Message() << "renewal " << static_cast<int>(renewal)
                << ", grant " << grant.count() << " ms");
            // A fresh life per renewal state and grant, with creation and Renew both sent and
            // answered at 0 ms, so the known end is the grant.
            SubscriptionLife life(productionLimits());
            life.creationSent(at(0ms));
            life.created(at(0ms), at(grant));
            life.renewSent(at(0ms));
            life.renewAnswered(at(0ms), renewal, at(grant));
            const Clock::time_point end = life.knownEnd();
            const Clock::time_point pullBy = life.pullBy();
            int checked = 0;
            // Stepping 7 ms from the start to a second past the known end covers moments both
            // before and after pullBy().
            for (Clock::time_point t = at(0ms); t <= end + 1s; t += 7ms)
            {
                const auto pull = life.holdFor(t);
                if (t <= pullBy)
                {
                    // Up to pullBy() every moment must give a pull; after it, any pull given is
                    // still checked below.
                    ASSERT_TRUE(pull.has_value()) << ms(std::chrono::duration_cast<milliseconds>(
                        t - at(0ms)));
                }
                if (!pull)
                    continue;
                ASSERT_LT(t, end);
                // Each pull's answer must be due by the known end, its hold no longer than that
                // wait, in whole seconds and at most 60 s.
                EXPECT_LE(t + pull->receiveLimit, end);
                EXPECT_LE(pull->hold, pull->receiveLimit);
                EXPECT_EQ(pull->hold % 1s, 0ms);
                EXPECT_LE(pull->hold, 60s);
                ++checked;
            }
            // A grant of a second leaves no whole second's hold without a Renew.
            EXPECT_EQ(checked > 0, pullBy > at(0ms));
        }
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
