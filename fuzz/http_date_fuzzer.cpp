// A camera's HTTP Date field value: read strictly as an IMF-fixdate or not at all. Property: what
// is read is the very text, written back in that form (a leap second aside, read as the next
// minute's first).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <platform/onvif/http_date.h>

#include "fuzz_support.h"

namespace {

std::string imfFixdate(std::chrono::sys_seconds time)
{
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kDays{
        "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days days = floor<std::chrono::days>(time);
    const year_month_day date{days};
    const hh_mm_ss clock{time - days};
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02u %s %04d %02d:%02d:%02d GMT",
        kDays[weekday(days).c_encoding()], unsigned(date.day()),
        kMonths[unsigned(date.month()) - 1],
        int(date.year()), int(clock.hours().count()), int(clock.minutes().count()),
        int(clock.seconds().count()));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    std::string_view value(reinterpret_cast<const char*>(data), size);

    const auto time = lumo::onvif::parseHttpDate(value);
    if (!time)
        return 0;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    FuzzEnvironment::check(value.size() == 29, "a date read is an IMF-fixdate's 29 characters");
    if (value.substr(23, 2) != "60")
        FuzzEnvironment::check(imfFixdate(*time) == value, "a date read is the text written back");
    return 0;
}
