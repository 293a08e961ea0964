#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include <QtCore/QFlags>

#include <reflect/enum_string_conversion.h>

namespace lumo::utils::json {

namespace detail {

std::string flagsToString(reflect::EnumItemTableView table, const std::type_info& enumType, int32_t value);
bool flagsFromString(
    reflect::EnumItemTableView table, const std::type_info& enumType, std::string_view text, int32_t* value);

} // namespace detail

/// Names of the set bits 0 to 30 in ascending order, joined by "|"; for no bits, the name of 0
/// (empty when 0 has no item). Bits without a name, and bit 31, are left out of the text and
/// reported as an invalid flag value.
template<reflect::ReflectedEnum E>
std::string toString(const QFlags<E>& flags)
{
    return detail::flagsToString(reflect::enumItemTable<E>(), typeid(E), static_cast<int32_t>(flags.toInt()));
}

/// Reads names and numbers joined by "|" (parts trimmed, empty parts skipped, ASCII case
/// ignored); a number is OR-ed in unchanged. A part that is neither is logged, the result is
/// false and the other parts are still read, so `flags` then holds the OR of the good parts.
template<reflect::ReflectedEnum E>
bool fromString(const std::string_view& text, QFlags<E>* flags)
{
    int32_t value = 0;
    const bool ok = detail::flagsFromString(reflect::enumItemTable<E>(), typeid(E), text, &value);
    *flags = QFlags<E>::fromInt(value);
    return ok;
}

} // namespace lumo::utils::json

namespace lumo::reflect::detail {

/// The flag-set text, as the JSON writer writes it.
template<ReflectedEnum E>
void toString(const QFlags<E>& flags, std::string* destination)
{
    *destination = utils::json::toString(flags);
}

} // namespace lumo::reflect::detail
