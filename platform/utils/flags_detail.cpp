/*
 * Helpers behind flag-set parsing and checking: trimming of text parts, a level-3 log line for a
 * part that names no flag, and a failed-assertion report for values with unnamed bits.
 */
#include "flags_detail.h"

#include <platform/log/log.h>
#include <platform/utils/assert.h>
#include <platform/utils/formatter.h>

namespace lumo::utils::flags_detail {

namespace {

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

} // namespace

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

void logInvalidFlagRepresentation(const std::type_info& enumType, std::string_view part)
{
    constexpr int kLevel = 3;
    // The global level is checked first, so the tag and logger are not built when level 3 is
    // filtered out anyway.
    if (log::maxLevel() < kLevel)
        return;
    const log::Tag tag("lumo::utils::flags");
    const auto logger = log::getLogger(tag);
    if (!logger || !logger->isToBeLogged(kLevel, tag))
        return;
    logger->log(kLevel, tag,
        Formatter("Invalid flag representation of %1: \"%2\"").args(enumType, part).toQString());
}

void assertInvalidFlagValue(const std::type_info& enumType, int value, int unnamedBits)
{
    // Unnamed bits print in hexadecimal from their unsigned value: value 9 with unnamed bit 8
    // reports "0x8".
    assertFailure(/*isCritical*/ false,
        Formatter("Invalid value %1 of flags %2: bits without a name 0x%3")
            .args(value, enumType, QString::number(static_cast<unsigned>(unnamedBits), 16))
            .toQString());
}

} // namespace lumo::utils::flags_detail
