#pragma once

#include <string_view>

namespace lumo::utils {

/**
 * Compares two texts ignoring the case of ASCII letters.
 * @return 0 when equal, a negative value when left sorts first, a positive value otherwise.
 */
int stricmp(std::string_view left, std::string_view right);

} // namespace lumo::utils
