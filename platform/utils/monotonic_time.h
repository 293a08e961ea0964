#pragma once

#include <chrono>

namespace lumo::utils {

/**
 * Time of a steady clock since an arbitrary origin, never going back.
 * Thread safety: safe from any thread.
 */
std::chrono::nanoseconds monotonicTime();

using MonotonicTimeFunc = std::chrono::nanoseconds (*)();

/**
 * Replaces the clock behind monotonicTime(), for tests that need to control time; null restores the
 * steady clock. Returns the function that was installed before (null for the steady clock).
 */
MonotonicTimeFunc setMonotonicTimeFunc(MonotonicTimeFunc func);

} // namespace lumo::utils
