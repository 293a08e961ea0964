#pragma once

#include <string_view>
#include <typeinfo>

namespace lumo::utils::flags_detail {

/** The text without surrounding blanks (space, tab, CR, LF, VT, FF); a view into the same text. */
std::string_view trim(std::string_view text);

/** Logs (level 3) that a part of a flag-set text of the enumeration names no flag. */
void logInvalidFlagRepresentation(const std::type_info& enumType, std::string_view part);

/** Reports (failed assertion) a flag value of the enumeration with bits that have no name. */
void assertInvalidFlagValue(const std::type_info& enumType, int value, int unnamedBits);

} // namespace lumo::utils::flags_detail
