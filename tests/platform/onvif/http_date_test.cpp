/*
 * Tests that parseHttpDate accepts only the fixed-length HTTP date form ending in GMT and returns
 * it as std::chrono::sys_seconds. It rejects the two older forms, wrong letter case, other zones,
 * missing padding, trailing text and impossible dates. The utc helper builds each expected instant
 * from calendar fields, so the table reads as dates rather than epoch counts.
 */
#include <chrono>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include <platform/onvif/http_date.h>

namespace lumo::onvif {
namespace {

using namespace std::chrono;

/// Seconds since the epoch of a UTC date and time.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss)
{
    // Adds the time of day to the day count of the civil date; at the epoch date with all time
    // fields zero, it gives zero seconds.
    return sys_days{year(y) / month(m) / day(d)} + hours(hh) + minutes(mm) + seconds(ss);
}

// The weekday must match the date. A seconds field of 60 is accepted and rolled into the next
// minute, so 23:59:60 on the last day of a year yields midnight of the next day.
TEST(HttpDate, OnlyTheImfFixdateOfARealDayIsRead)
{
    const struct
    {
        std::string_view text;
        std::optional<sys_seconds> time;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
        {"Wed, 16 Dec 2026 18:29:52 GMT", utc(2026, 12, 16, 18, 29, 52)},
        {"  Thu, 01 Jan 1970 00:00:00 GMT\t", utc(1970, 1, 1, 0, 0, 0)},
        {"Tue, 29 Feb 2028 23:59:59 GMT", utc(2028, 2, 29, 23, 59, 59)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
        // A leap second is the next minute's first.
        {"Sat, 31 Dec 2016 23:59:60 GMT", utc(2017, 1, 1, 0, 0, 0)},

        // The obsolete forms, which tell of a server's age more than of its clock.
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        // Near misses of the one form.
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt}, //< Not that date's day.
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06  Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
        {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 19+4 08:49:37 GMT", std::nullopt},
        // Not a real day or time.
        {"Fri, 29 Feb 2030 00:00:00 GMT", std::nullopt},
        {"Thu, 31 Apr 2026 00:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"", std::nullopt},
        {std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
    };
    // The last case has a NUL inside the view's 30 bytes, so the parser must follow the view's
    // length rather than stop at a terminator.
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string(c.text));
        const auto time = parseHttpDate(c.text);
        // Presence is compared first, so c.time is dereferenced below only when both sides hold a
        // value.
        ASSERT_EQ(time.has_value(), c.time.has_value());
        if (time)
            EXPECT_EQ(time->time_since_epoch().count(), c.time->time_since_epoch().count());
    }
}

} // namespace
} // namespace lumo::onvif
