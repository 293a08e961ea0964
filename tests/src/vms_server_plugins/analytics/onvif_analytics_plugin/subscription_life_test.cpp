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
/// up to 30 s, a pull's exchange up to 30 s beyond its hold.
SubscriptionLife::Limits productionLimits()
{
    return SubscriptionLife::Limits();
}

const Clock::time_point kStart = Clock::time_point() + 1000h;

Clock::time_point at(milliseconds offset)
{
    return kStart + offset;
}

/// One answer (or question) at a time after kStart, with what the rules must say to it.
struct Step
{
    std::string text;
    std::function<void(SubscriptionLife&)> run;
};

std::string ms(milliseconds time)
{
    return std::to_string(time.count()) + " ms";
}

/// The creation, sent and answered at `time`; `cameraEnd` as the answer names it.
Step create(milliseconds time, std::optional<milliseconds> cameraEnd = std::nullopt)
{
    return {"created at " + ms(time),
        [=](SubscriptionLife& life)
        {
            life.creationSent(at(time));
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
            EXPECT_EQ(life.creationFailed(at(time), timeRefused), expected);
        }};
}

Step asks(std::optional<seconds> expected)
{
    return {"the next creation asks",
        [=](SubscriptionLife& life) { EXPECT_EQ(life.initialTerminationTime(), expected); }};
}

/// A pull sent at `time`, its hold checked; nothing: the subscription is to be replaced.
Step pull(milliseconds time, std::optional<seconds> expectedHold)
{
    return {"pull at " + ms(time),
        [=](SubscriptionLife& life)
        {
            const std::optional<seconds> hold = life.holdFor(at(time));
            EXPECT_EQ(hold, expectedHold);
            if (hold)
                life.pullSent(*hold);
        }};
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
            const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time));
            EXPECT_EQ(wait.delay, expected);
            EXPECT_EQ(wait.keepFailing, keepFailing);
            if (expected > 0ms)
            {
                EXPECT_EQ(life.notBefore(), at(time + expected));
            }
        }};
}

struct Case
{
    const char* what;
    std::vector<Step> steps;
};

void run(const Case& testCase)
{
    SCOPED_TRACE(testCase.what);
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
                    renew(62s, RenewAnswer::unanswered, Next::end), waits(62s, 0ms, false)},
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
    milliseconds time = 0ms;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        for (const Step& step: diesYoung(time))
            step.run(life);
        const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time + 4ms));
        EXPECT_EQ(wait.delay, expected[i] > 0ms ? expected[i] - 4ms : 0ms);
        EXPECT_EQ(wait.keepFailing, i > 0);
        time += 4ms + wait.delay;
    }
    // Far more failures change nothing.
    for (int i = 0; i < 200; ++i)
    {
        for (const Step& step: diesYoung(time))
            step.run(life);
        const SubscriptionLife::Wait wait = life.waitAfterEnd(at(time + 4ms));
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
        {"an end that leaves nothing is not believed", {create(0ms, 0ms), pull(0ms, 60s)}},
        {"an end past the time asked for is not believed either",
            {create(0ms, 3600s), pull(100s, 20s)}},
        {"a known end passed: no hold, the camera answers at once",
            {create(0ms, 20s), pull(25s, 0s)}},
        {"Renew refused: full holds while a full exchange fits, then shortened, then replaced",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::refused, Next::pullNotRenewed), pull(1s, 60s),
                answered(40s, Next::pull), pull(40s, 60s), pull(45s, 55s), pull(98500ms, 1s),
                pull(99500ms, std::nullopt)}},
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
                pull(45s, 55s), answered(46s, Next::pullNotRenewed), pull(46s, 54s),
                answered(47s, Next::pull), healthy(60s, true), pull(99500ms, std::nullopt),
                ends(99500ms), waits(99600ms, 0ms, false)}},
        {"unknown to the Renew, the next pull failed: gone, young",
            join({diesYoung(0ms), {waits(4ms, 0ms, false), create(10ms, 140s), pull(10ms, 60s),
                answered(11ms, Next::renew), renew(12ms, RenewAnswer::unknown, Next::pull),
                pull(12ms, 60s), pullFails(13ms, false, false), waits(14ms, 996ms, true)}})},
        {"no answer: gone", {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
            renew(1s, RenewAnswer::unanswered, Next::end), waits(2s, 0ms, false)}},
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
        {"timed out at its end", refusedAt60s({pull(60s, 40s), pullFails(130s, true, true)})},
        {"timed out past its end", refusedAt60s({pull(60s, 40s), pullFails(140s, true, true)})},
        {"failed otherwise", refusedAt60s({pull(60s, 40s), pullFails(130s, false, false)})},
        {"timed out long before its end",
            refusedAt60s({pull(60s, 40s), pullFails(65s, true, false)})},
        {"a full hold timed out",
            {create(0ms, 130s), pull(0ms, 60s), answered(1s, Next::renew),
                renew(1s, RenewAnswer::refused, Next::pullNotRenewed), pull(1s, 60s),
                pullFails(91s, true, false)}},
        {"renewable, shortened by its end, timed out",
            {create(0ms, 20s), pull(0ms, 10s), pullFails(19s, true, false)}},
    };
    for (const Case& testCase: cases)
        run(testCase);
}

TEST(SubscriptionLife, CreationThatRefusesTheTimeAskedIsAskedOnceMoreWithout)
{
    const std::vector<Case> cases = {
        {"refused time: asked again at once without, the camera's end then known",
            {asks(130s), creationFails(0ms, true, AfterCreationFailure::askAgain), asks(std::nullopt),
                create(1ms, 61s), pull(1ms, 50s), asks(130s)}},
        {"asked without a time, no end named: taken for a pull timeout",
            {creationFails(0ms, true, AfterCreationFailure::askAgain), create(0ms),
                pull(0ms, 50s)}},
        {"refused again without a time: the retry waits",
            {creationFails(0ms, true, AfterCreationFailure::askAgain),
                creationFails(1ms, true, AfterCreationFailure::waitForRetry), asks(130s)}},
        {"any other refusal waits", {creationFails(0ms, false, AfterCreationFailure::waitForRetry),
            asks(130s)}},
    };
    for (const Case& testCase: cases)
        run(testCase);

    SubscriptionLife life(productionLimits());
    life.creationSent(at(0ms));
    life.creationFailed(at(5ms), false);
    EXPECT_EQ(life.notBefore(), at(5ms + 30s)) << "also a restart waits";
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
