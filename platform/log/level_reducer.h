#pragma once

#include <atomic>
#include <cstdint>

namespace lumo::log::detail {

/**
 * Flood-limiter state of one log statement (one per call site, never destroyed). While s_isEnabled is
 * set, lines more severe than level 5 are counted per window (settings floodMessageLimit and
 * floodWindowS of lumo::utils::ini()); the line that reaches the limit is prefixed
 * "TOO MANY SIMILAR MESSAGES: ", later ones in the window are written at level 5.
 * Thread safety: updated with atomics only; a site may run on many threads at once.
 */
struct LevelReducer
{
    /** The flood limiter's switch; on by default. */
    static std::atomic<bool> s_isEnabled;

    explicit LevelReducer(int level): level(level) {}

    const std::int32_t level;
    std::atomic<std::uint32_t> messageCount{0};
    std::atomic<std::uint32_t> windowStart{0}; //< Whole seconds of lumo::utils::monotonicTime().
};

} // namespace lumo::log::detail
