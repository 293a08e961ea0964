/*
 * Serves monotonic time from the steady clock unless a test has installed a replacement function,
 * held in an atomic pointer that is loaded on each call.
 */
#include "monotonic_time.h"

#include <atomic>

namespace lumo::utils {

namespace {

std::atomic<MonotonicTimeFunc> g_timeFunc{nullptr};

} // namespace

std::chrono::nanoseconds monotonicTime()
{
    if (const MonotonicTimeFunc func = g_timeFunc.load(std::memory_order_acquire))
        return func();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

MonotonicTimeFunc setMonotonicTimeFunc(MonotonicTimeFunc func)
{
    return g_timeFunc.exchange(func, std::memory_order_acq_rel);
}

} // namespace lumo::utils
