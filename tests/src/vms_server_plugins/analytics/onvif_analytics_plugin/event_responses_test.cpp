// How an answer's termination time is read in the camera's clock, whatever the answer carried of
// that clock, for cameras ahead of ours and behind it.

#include <chrono>
#include <optional>
#include <string>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Our clocks when the answer came.
const std::chrono::system_clock::time_point kOurTime =
    std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year(2026)
        / std::chrono::December / 16} + 18h);
// A fixed steady-clock instant stands for "now" when the answer arrives. readTermination reports
// the subscription's end on this clock, and the expected time left is that end minus this value.
const std::chrono::steady_clock::time_point kSteadyNow = std::chrono::steady_clock::time_point(1000s);

/// An xs:dateTime text of our time shifted by `shift`, in UTC with whole seconds as cameras write
/// it, or with milliseconds and a zone of +02:00.
std::string at(milliseconds shift, bool withZone = false)
{
    // Converts our time plus the shift to milliseconds since the epoch in UTC; at(10min) is the
    // text of the instant ten minutes after kOurTime.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<milliseconds>(kOurTime.time_since_epoch() + shift).count(),
        QTimeZone::utc());
    // The zoned form writes the same instant at +02:00 (7200 s) with milliseconds. The reader must
    // therefore honour the zone and keep the 250 ms fraction, as the "another zone" case expects
    // an offset of 2h + 250ms.
    if (withZone)
    {
        return time.toOffsetFromUtc(7200).toString(Qt::ISODateWithMs).toStdString();
    }
    // The UTC form keeps whole seconds only, so any sub-second part of the shift is dropped from
    // the text.
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString();
}

// An HTTP Date carries whole seconds, so the camera's instant is floored to seconds before the
// shift is added.
std::chrono::sys_seconds dateAt(seconds shift)
{
    return std::chrono::floor<seconds>(kOurTime) + shift;
}

// The camera's clock is taken from the first source present, in this order: the answer's own
// CurrentTime, the offset kept from the last answer, the session's offset, the HTTP Date, and
// finally our own clock. Only an offset read from a CurrentTime is kept for later answers.
TEST(ReadTermination, TheCamerasClockIsTheAnswersElseTheLastAnswersElseTheSessionsElseTheDate)
{
    constexpr std::nullopt_t none = std::nullopt;
    struct Case
    {
        const char* what;
        std::optional<std::string> currentTime;
        std::optional<std::string> terminationTime;
        // The camera's offset from our clock, as kept from an earlier answer's CurrentTime.
        std::optional<milliseconds> lastOffset;
        std::optional<seconds> sessionOffset;
        std::optional<std::chrono::sys_seconds> httpDate;
        // Expected:
        std::optional<milliseconds> left;
        // The offset the reading returns for the next answer, empty when nothing is to be kept.
        std::optional<milliseconds> offsetKept;
        CameraClock clock;
    };
    // Worked case for "10 min ahead, its own time": CurrentTime is ours + 10 min and termination
    // is ours + 10 min 20 s, so 20 s are left. The lastOffset of -5 s, the session's 7 s and the
    // Date's 3 s are all ignored, and 10 min is kept. In "the Date", the camera's now is ours −
    // 129 s and its end is 20 s after that. Ends already passed clamp to 0, except on our own
    // clock, where they give no end. Ends far ahead are capped at 24 h.
    const Case cases[] = {
        // Its own CurrentTime, whatever is known besides; its offset is kept for later answers.
        {"10 min ahead, its own time", at(10min), at(10min + 20s), -5s, 7s, dateAt(3s),
            20s, 10min, CameraClock::currentTime},
        {"129 s behind, its own time", at(-129s), at(-129s + 60s), none, none, none,
            60s, -129s, CameraClock::currentTime},
        {"2 h ahead, in another zone", at(2h + 250ms, true), at(2h + 20s + 250ms, true), none,
            none, none, 20s, 2h + 250ms, CameraClock::currentTime},
        {"its own time, no termination time", at(10min), none, none, none, none,
            std::nullopt, 10min, CameraClock::currentTime},

        // Without one: the last answer's offset, kept as it was.
        {"10 min ahead, a Renew without its time", none, at(10min + 20s), 10min, 7s, dateAt(3s),
            20s, 10min, CameraClock::lastCurrentTime},
        {"129 s behind, a Renew without its time", none, at(-129s + 20s), -129s, none, none,
            20s, -129s, CameraClock::lastCurrentTime},
        {"2 h ahead, a Renew without its time", none, at(2h + 60s), 2h, none, none,
            60s, 2h, CameraClock::lastCurrentTime},
        {"an unreadable time is none", "yesterday", at(10min + 20s), 10min, none, none,
            20s, 10min, CameraClock::lastCurrentTime},
        {"a time longer than any is none", std::string(80, '1'), at(-129s + 20s), -129s, none,
            none, 20s, -129s, CameraClock::lastCurrentTime},

        // Never one: the session's reading, then the answer's Date; neither is kept.
        {"the session's reading", none, at(1h + 30s), none, 1h, dateAt(10s),
            30s, std::nullopt, CameraClock::session},
        {"the session's reading of a clock that agrees", none, at(3s + 30s), none, 3s, none,
            30s, std::nullopt, CameraClock::session},
        {"the Date", none, at(-129s + 20s), none, none, dateAt(-129s),
            20s, std::nullopt, CameraClock::httpDate},
        {"our clock", none, at(20s), none, none, none, 20s, std::nullopt, CameraClock::ours},

        // What is left, bounded.
        {"an end passed", at(0s), at(-1s), none, none, none, 0s, 0s, CameraClock::currentTime},
        {"an end passed by the session's reading", none, at(-1s), none, 0s, none, 0s,
            std::nullopt, CameraClock::session},
        {"an end passed by our clock: a clock behind ours, none", none, at(-1s), none, none,
            none, std::nullopt, std::nullopt, CameraClock::ours},
        {"an end a week ahead", at(0s), at(7 * 24h), none, none, none,
            24h, 0s, CameraClock::currentTime},
        {"a camera in the year 9999", "9999-12-31T23:59:00Z", "9999-12-31T23:59:30Z", none,
            none, none, 30s, std::nullopt, CameraClock::currentTime},
        {"no termination time", none, none, 10min, none, none,
            std::nullopt, 10min, CameraClock::lastCurrentTime},
        {"an unreadable termination time", at(0s), "PT20S", none, none, none,
            std::nullopt, 0s, CameraClock::currentTime},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        TerminationTimes times;
        // The pointers point into the case's strings, which outlive this iteration; an absent
        // field is passed as nullptr.
        times.currentTime = c.currentTime ? c.currentTime->c_str() : nullptr;
        times.terminationTime = c.terminationTime ? c.terminationTime->c_str() : nullptr;
        times.lastOffset = c.lastOffset;
        times.sessionOffset = c.sessionOffset;
        times.httpDate = c.httpDate;
        const TerminationReading reading = readTermination(times, kSteadyNow, kOurTime);

        EXPECT_EQ(static_cast<int>(reading.clock), static_cast<int>(c.clock));
        // Asserted, so *reading.end is only dereferenced when an end was both expected and given.
        ASSERT_EQ(reading.end.has_value(), c.left.has_value());
        if (c.left)
            EXPECT_EQ((*reading.end - kSteadyNow) / 1ms, *c.left / 1ms);
        // In the year 9999 case the kept offset depends on kOurTime, so its table entry's
        // offsetKept is not compared; the case checks a lower bound instead.
        if (std::string(c.what) == "a camera in the year 9999")
        {
            ASSERT_TRUE(reading.lastOffset); //< Far off, and kept all the same.
            // More than 7000 years of 365 days: the offset is kept however large it is, without
            // overflowing or being dropped.
            EXPECT_GT(*reading.lastOffset, 24h * 365 * 7000);
            continue;
        }
        ASSERT_EQ(reading.lastOffset.has_value(), c.offsetKept.has_value());
        if (c.offsetKept)
            EXPECT_EQ(*reading.lastOffset / 1ms, *c.offsetKept / 1ms);
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
