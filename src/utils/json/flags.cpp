/*
 * Converts a flag set's 32-bit value to and from "|"-joined text through an enum's item table:
 * writing looks up each set bit 0 to 30 on its own, and reading looks up each part and ORs the
 * results together.
 */
#include "flags.h"

#include <platform/utils/flags_detail.h>

namespace lumo::utils::json::detail {

namespace {

// A looked-up text that starts with a digit is taken as a bare number, not as an item name.
bool hasNoName(const std::string& text)
{
    return text.empty() || (text[0] >= '0' && text[0] <= '9');
}

} // namespace

std::string flagsToString(reflect::EnumItemTableView table, const std::type_info& enumType, int32_t value)
{
    if (value == 0)
    {
        std::string name = reflect::enumeration_detail::toString(table, 0);
        // Zero with no named item yields an empty text rather than "0".
        return name == "0" ? std::string() : name;
    }

    std::string result;
    int32_t unnamedBits = 0;
    for (int bit = 0; bit < 31; ++bit)
    {
        const int32_t bitValue = int32_t{1} << bit;
        if ((value & bitValue) == 0)
            continue;
        const std::string name = reflect::enumeration_detail::toString(table, bitValue);
        if (hasNoName(name))
        {
            unnamedBits |= bitValue;
            continue;
        }
        if (!result.empty())
            result += '|';
        result += name;
    }
    // A negative value means bit 31 is set, which the loop never reaches; e.g. 5 with a name only
    // for 1 gives that name and reports 4 as unnamed.
    if (unnamedBits != 0 || value < 0)
        flags_detail::assertInvalidFlagValue(enumType, value, unnamedBits);
    return result;
}

bool flagsFromString(
    reflect::EnumItemTableView table, const std::type_info& enumType, std::string_view text, int32_t* value)
{
    *value = 0;
    bool ok = true;
    while (!text.empty())
    {
        const std::size_t separator = text.find('|');
        const std::string_view part = flags_detail::trim(text.substr(0, separator));
        // After the last part, text becomes empty and ends the loop, so "a|" reads as just "a".
        text = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
        if (part.empty())
            continue;

        int32_t partValue = 0;
        if (reflect::enumeration_detail::fromString(table, part, &partValue))
        {
            *value |= partValue;
        }
        else
        {
            flags_detail::logInvalidFlagRepresentation(enumType, part);
            ok = false;
        }
    }
    return ok;
}

} // namespace lumo::utils::json::detail
