/*
 * Reads the fixed-width IMF-fixdate by checking each separator at its offset, parsing the fields,
 * then letting std::chrono confirm the date and the day name.
 */
#include "http_date.h"

#include <array>

namespace lumo::onvif {

namespace {

// Ordered from Sunday, so an index equals weekday::c_encoding() in the check of parseHttpDate.
constexpr std::array<std::string_view, 7> kDayNames{
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// The value of `count` decimal digits at `at`; nothing when any of them is no digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    // Callers keep at + count inside the text; parseHttpDate checks the length first.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

template<std::size_t N>
std::optional<unsigned> indexOf(const std::array<std::string_view, N>& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
    {
        if (names[i] == name)
            return static_cast<unsigned>(i);
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text)
{
    // Only space and tab, the optional white space of HTTP.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text)
{
    using namespace std::chrono;

    // "Sun, 06 Nov 1994 08:49:37 GMT"
    //  0    5  8   12   17 20 23 26
    text = trimmed(text);
    // Exactly 29 characters with every separator in place; once that holds, each substring taken
    // below is in range.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' '
        || text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    {
        return std::nullopt;
    }
    const auto dayName = indexOf(kDayNames, text.substr(0, 3));
    const auto month = indexOf(kMonthNames, text.substr(8, 3));
    const auto day = digits(text, 5, 2);
    const auto year = digits(text, 12, 4);
    const auto hour = digits(text, 17, 2);
    const auto minute = digits(text, 20, 2);
    const auto second = digits(text, 23, 2);
    if (!dayName || !month || !day || !year || !hour || !minute || !second)
        return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    // indexOf gives a 0-based month, hence the +1. date.ok() rejects days such as 31 Apr or 29 Feb
    // of a non-leap year. Example: "Sun, 06 Nov 1994 08:49:37 GMT" gives 6 Nov 1994, a Sunday, so
    // the day name matches.
    const year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
        std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok())
        return std::nullopt;
    const sys_days days{date};
    if (weekday(days).c_encoding() != *dayName)
        return std::nullopt;
    // A second of 60 adds a whole minute's worth of seconds, landing on the first second of the
    // next minute.
    return days + hours(*hour) + minutes(*minute) + seconds(*second);
}

} // namespace lumo::onvif
