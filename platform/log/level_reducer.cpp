/*
 * Defines the flood limiter's process-wide switch, which starts enabled.
 */
#include "level_reducer.h"

namespace lumo::log::detail {

std::atomic<bool> LevelReducer::s_isEnabled{true};

} // namespace lumo::log::detail
