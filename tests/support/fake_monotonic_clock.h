#pragma once

#include <chrono>

#include <platform/utils/monotonic_time.h>

namespace lumo::test {

/**
 * Makes lumo::utils::monotonicTime() read a clock that moves only when told, for the lifetime of this
 * object (one at a time per process).
 */
class ScopedFakeMonotonicClock
{
public:
    explicit ScopedFakeMonotonicClock(std::chrono::nanoseconds start = std::chrono::hours(1));
    ~ScopedFakeMonotonicClock();

    ScopedFakeMonotonicClock(const ScopedFakeMonotonicClock&) = delete;
    ScopedFakeMonotonicClock& operator=(const ScopedFakeMonotonicClock&) = delete;

    void set(std::chrono::nanoseconds now);
    void advance(std::chrono::nanoseconds delta);
    std::chrono::nanoseconds now() const;

private:
    lumo::utils::MonotonicTimeFunc m_previous;
};

} // namespace lumo::test
