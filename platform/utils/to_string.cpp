/*
 * Converts texts, URLs, type identities and durations to QString for log lines. Byte texts are
 * decoded as UTF-8, and URLs are shown through lumo::Url's display form.
 */
#include "to_string.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

#include <platform/utils/url.h>

namespace lumo::detail {

QString toString(const char* text)
{
    return QString::fromUtf8(text);
}

QString toString(char ch)
{
    return QString::fromUtf8(&ch, 1);
}

QString toString(const std::string& text)
{
    return QString::fromStdString(text);
}

QString toString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString toString(const QUrl& url)
{
    return lumo::Url(url).toDisplayString();
}

QString toString(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so the unique_ptr frees it with std::free; any
    // failure status falls back to the raw mangled name.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled)
        return QString::fromUtf8(type.name());
    return QString::fromUtf8(demangled.get());
}

QString durationToString(long long count, long long num, long long den)
{
    struct Unit
    {
        long long num;
        long long den;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1, 1, "s"}, {1, 1000, "ms"}, {1, 1000000, "us"}, {1, 1000000000, "ns"},
        {60, 1, "min"}, {3600, 1, "h"},
    };
    // Only exact periods match: std::chrono::milliseconds(500) has the period 1/1000 and gives
    // "500ms".
    for (const Unit& unit: kUnits)
    {
        if (unit.num == num && unit.den == den)
            return QString::number(count) + QLatin1String(unit.suffix);
    }
    // Any other period keeps its ratio: 7 ticks of 1/100 give "7*1/100s".
    return QStringLiteral("%1*%2/%3s").arg(count).arg(num).arg(den);
}

QString secondsToString(std::chrono::milliseconds duration)
{
    const long long count = duration.count();
    // The sign is removed so that / and % work on the magnitude; it comes back as a leading '-'.
    const long long magnitude = count < 0 ? -count : count;
    QString text = QString::number(magnitude / 1000);
    if (const long long fraction = magnitude % 1000)
    {
        // The fraction is padded to three digits and its trailing zeros are cut: 19995 ms gives
        // 995 and "19.995s"; 200 ms gives "200", then "2", then "0.2s"; 30000 ms has no fraction
        // and gives "30s".
        QString digits = QStringLiteral("%1").arg(fraction, 3, 10, QLatin1Char('0'));
        while (digits.endsWith(QLatin1Char('0')))
            digits.chop(1);
        text += QLatin1Char('.') + digits;
    }
    return (count < 0 ? QStringLiteral("-") : QString()) + text + QLatin1Char('s');
}

} // namespace lumo::detail
