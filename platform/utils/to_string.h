#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <typeinfo>

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace lumo::detail {

/// UTF-8 C text; null gives the empty text.
QString toString(const char* text);
QString toString(char ch);
QString toString(const std::string& text);
QString toString(std::string_view text);

/// A URL for log lines and error texts: never its password (the same text as lumo::toString of a
/// lumo::Url).
QString toString(const QUrl& url);

/// Readable (demangled) name of a type, for example "lumo::Url".
QString toString(const std::type_info& type);

/// Durations in their unit: "30s", "500ms", "5us", "7ns", "2min", "1h"; other periods as "N*num/den s".
QString durationToString(long long count, long long num, long long den);

/// A duration in seconds, its fraction when it has one: "30s", "19.995s", "0.2s", so that the lines
/// that name durations name them in one unit.
QString secondsToString(std::chrono::milliseconds duration);

template<typename Rep, typename Period>
QString toString(const std::chrono::duration<Rep, Period>& duration)
{
    return durationToString(
        static_cast<long long>(duration.count()),
        static_cast<long long>(Period::num),
        static_cast<long long>(Period::den));
}

} // namespace lumo::detail
