#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lumo::reflect {

/// One item of an enumeration: its JSON text and its value.
struct EnumItem
{
    std::string_view name;
    int32_t value = 0;
};

namespace enumeration_detail {

constexpr unsigned char foldAscii(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

/// Byte order after folding A-Z to lower case; a prefix sorts before the longer text.
constexpr int compareFolded(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const unsigned char ca = foldAscii(a[i]);
        const unsigned char cb = foldAscii(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

/// Stable insertion sort: items of equal key keep the order in which they were declared.
template<std::size_t N, typename Less>
constexpr void stableSort(std::array<EnumItem, N>& items, Less less)
{
    for (std::size_t i = 1; i < N; ++i)
    {
        const EnumItem item = items[i];
        std::size_t j = i;
        for (; j > 0 && less(item, items[j - 1]); --j)
            items[j] = items[j - 1];
        items[j] = item;
    }
}

} // namespace enumeration_detail

/// Type-erased view of an EnumItemTable, for the non-template lookups.
struct EnumItemTableView
{
    std::span<const EnumItem> byValue; //< ordered by signed value; equal values in declared order
    std::span<const EnumItem> byName; //< ordered by name with ASCII case folded
};

/// Compile-time item table of one enumeration, held in both lookup orders.
///
/// An enumeration E declares it through the free function `lumoReflectEnumItems(E*)` in E's
/// namespace, returning a constexpr EnumItemTable; the tables are built once, as constant data.
/// Two names that are equal with ASCII case folded make the table ill-formed at compile time.
template<std::size_t N>
struct EnumItemTable
{
    std::array<EnumItem, N> byValue{};
    std::array<EnumItem, N> byName{};

    constexpr explicit EnumItemTable(const std::array<EnumItem, N>& items): byValue(items), byName(items)
    {
        enumeration_detail::stableSort(byValue,
            [](const EnumItem& a, const EnumItem& b) { return a.value < b.value; });
        enumeration_detail::stableSort(byName,
            [](const EnumItem& a, const EnumItem& b)
            {
                return enumeration_detail::compareFolded(a.name, b.name) < 0;
            });
        for (std::size_t i = 1; i < N; ++i)
        {
            if (enumeration_detail::compareFolded(byName[i - 1].name, byName[i].name) == 0)
                throw "two enumeration items have names that differ only in letter case";
        }
    }

    constexpr EnumItemTableView view() const { return {byValue, byName}; }
};

/// Builds an enumeration's table from its items in declared order: `{{"name", E::item}, ...}`.
template<typename E, std::size_t N>
constexpr EnumItemTable<N> makeEnumItemTable(const std::pair<std::string_view, E> (&items)[N])
{
    std::array<EnumItem, N> list{};
    for (std::size_t i = 0; i < N; ++i)
        list[i] = EnumItem{items[i].first, static_cast<int32_t>(items[i].second)};
    return EnumItemTable<N>(list);
}

template<typename E>
concept ReflectedEnum = std::is_enum_v<E> && requires(E* e) { lumoReflectEnumItems(e); };

template<ReflectedEnum E>
inline constexpr auto kEnumItemTable = lumoReflectEnumItems(static_cast<E*>(nullptr));

template<ReflectedEnum E>
constexpr EnumItemTableView enumItemTable() { return kEnumItemTable<E>.view(); }

namespace enumeration_detail {

std::string toString(EnumItemTableView table, int32_t value);
bool fromString(EnumItemTableView table, std::string_view text, int32_t* value);
bool isItemValue(EnumItemTableView table, int32_t value);

} // namespace enumeration_detail

namespace enumeration {

/// The item's name; for a value held by several items the first in value order, so a value
/// that has an empty-named item yields the empty text. A value without an item: signed decimal.
template<ReflectedEnum E>
std::string toString(E value)
{
    return enumeration_detail::toString(enumItemTable<E>(), static_cast<int32_t>(value));
}

/// Reads an item name (ASCII case ignored) or a whole-text number: decimal, or hexadecimal
/// after "0x"/"0X", with an optional "-" before the digits, within 32 bits. Any number is taken,
/// also one that names no item. Returns false, leaving `value` untouched, otherwise.
template<ReflectedEnum E>
bool fromString(const std::string_view& text, E* value)
{
    int32_t number = 0;
    if (!enumeration_detail::fromString(enumItemTable<E>(), text, &number))
        return false;
    *value = static_cast<E>(number);
    return true;
}

/// Whether `value` is the value of one of E's items.
template<ReflectedEnum E>
bool isItemValue(int32_t value)
{
    return enumeration_detail::isItemValue(enumItemTable<E>(), value);
}

} // namespace enumeration

/// Text of a plain enumeration value, as the JSON writer writes it.
template<ReflectedEnum E>
std::string toString(const E& value)
{
    return enumeration::toString(value);
}

} // namespace lumo::reflect
