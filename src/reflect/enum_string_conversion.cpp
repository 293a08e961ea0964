/*
 * Maps enumeration values and texts through the table's two sorted views by binary search: byValue
 * for value to name, and byName with A-Z folded for name to value. A text that names no item is
 * read as a number instead.
 */
#include "enum_string_conversion.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace lumo::reflect::enumeration_detail {

namespace {

const EnumItem* lowerBoundByValue(EnumItemTableView table, int32_t value)
{
    // Finds the first item whose value is not below the one sought; callers test for equality, and
    // among equal values this is the first in byValue order.
    const auto it = std::lower_bound(table.byValue.begin(), table.byValue.end(), value,
        [](const EnumItem& item, int32_t v) { return item.value < v; });
    return it == table.byValue.end() ? nullptr : &*it;
}

/// The whole text as a signed 32-bit number: decimal, or hexadecimal after "0x"/"0X"; an
/// optional "-" right before the digits; no "+", no blanks.
bool parseNumber(std::string_view text, int32_t* value)
{
    int base = 10;
    // The hex prefix comes before the sign: "0x-10" gives -16, while "-0x10" fails because base 10
    // stops at 'x'.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    bool negative = false;
    if (!text.empty() && text[0] == '-')
    {
        negative = true;
        text.remove_prefix(1);
    }
    // from_chars takes its own "-", which would also accept "--5"; the sign is handled here.
    if (text.empty() || text[0] == '-')
        return false;

    uint64_t magnitude = 0;
    // A magnitude beyond 64 bits makes from_chars report result_out_of_range, which is rejected
    // below.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size())
        return false;

    constexpr uint64_t kMaxPositive = std::numeric_limits<int32_t>::max();
    // One more is allowed when negative: "-2147483648" gives INT32_MIN, while "2147483648" fails.
    // Negating in 64 bits keeps that step from overflowing.
    if (magnitude > kMaxPositive + (negative ? 1 : 0))
        return false;
    *value = negative
        ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
        : static_cast<int32_t>(magnitude);
    return true;
}

} // namespace

std::string toString(EnumItemTableView table, int32_t value)
{
    if (const EnumItem* item = lowerBoundByValue(table, value); item && item->value == value)
        return std::string(item->name);
    return std::to_string(value);
}

bool fromString(EnumItemTableView table, std::string_view text, int32_t* value)
{
    // Uses the same folded order that byName was sorted in, so "ON" finds an item named "on".
    const auto it = std::lower_bound(table.byName.begin(), table.byName.end(), text,
        [](const EnumItem& item, std::string_view t) { return compareFolded(item.name, t) < 0; });
    if (it != table.byName.end() && compareFolded(it->name, text) == 0)
    {
        *value = it->value;
        return true;
    }
    if (text.empty())
        return false;
    return parseNumber(text, value);
}

bool isItemValue(EnumItemTableView table, int32_t value)
{
    const EnumItem* item = lowerBoundByValue(table, value);
    return item && item->value == value;
}

} // namespace lumo::reflect::enumeration_detail
