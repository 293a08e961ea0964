/*
 * Replaces the monotonic time function with one that reads an atomic nanosecond count, which
 * changes only through set and advance.
 */
#include "fake_monotonic_clock.h"

#include <atomic>

namespace lumo::test {

namespace {

std::atomic<std::chrono::nanoseconds::rep> g_now{0};

std::chrono::nanoseconds fakeNow()
{
    return std::chrono::nanoseconds(g_now.load());
}

} // namespace

ScopedFakeMonotonicClock::ScopedFakeMonotonicClock(std::chrono::nanoseconds start)
{
    // The start is stored before fakeNow is installed, so the very first read already sees it.
    g_now.store(start.count());
    m_previous = lumo::utils::setMonotonicTimeFunc(&fakeNow);
}

ScopedFakeMonotonicClock::~ScopedFakeMonotonicClock()
{
    // Puts back whatever function was installed before, which need not be the real clock.
    lumo::utils::setMonotonicTimeFunc(m_previous);
}

void ScopedFakeMonotonicClock::set(std::chrono::nanoseconds now)
{
    g_now.store(now.count());
}

void ScopedFakeMonotonicClock::advance(std::chrono::nanoseconds delta)
{
    g_now.fetch_add(delta.count());
}

std::chrono::nanoseconds ScopedFakeMonotonicClock::now() const
{
    return fakeNow();
}

} // namespace lumo::test
