/*
 * Owns a fixed set of aio threads created up front. Hands them out either by a shared round-robin
 * counter or by the lowest bound-pollable count, scanning from a rotating start.
 */
#include "aio_thread_pool.h"

#include <algorithm>
#include <thread>

#include <platform/utils/ini.h>

namespace lumo::network::aio {

AioThreadPool::AioThreadPool(std::size_t threadCount)
{
    // A count of 0 still makes one thread, so the modulo in getNextThread never divides by zero.
    threadCount = std::max<std::size_t>(threadCount, 1);
    m_threads.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        m_threads.push_back(std::make_unique<AioThread>());
}

AioThreadPool::~AioThreadPool() = default;

AioThreadPool& AioThreadPool::instance()
{
    static AioThreadPool pool(
        []() -> std::size_t
        {
            const int configured = utils::ini().aioThreadCount;
            if (configured > 0)
                return static_cast<std::size_t>(configured);
            // hardware_concurrency may report 0, hence the floor of 1.
            return std::max(1u, std::thread::hardware_concurrency());
        }());
    return pool;
}

AbstractAioThread* AioThreadPool::getNextThread()
{
    const std::size_t index = m_next.fetch_add(1, std::memory_order_relaxed) % m_threads.size();
    return m_threads[index].get();
}

AbstractAioThread* AioThreadPool::leastLoadedThread()
{
    const std::size_t count = m_threads.size();
    const std::size_t start = m_next.fetch_add(1, std::memory_order_relaxed) % count;
    AbstractAioThread* best = m_threads[start].get();
    for (std::size_t i = 1; i < count; ++i)
    {
        AbstractAioThread* const candidate = m_threads[(start + i) % count].get();
        // Strict less-than keeps the earliest thread in scan order on a tie: counts 2,1,1 give
        // index 1 from start 0 but index 2 from start 2.
        if (candidate->boundPollableCount() < best->boundPollableCount())
            best = candidate;
    }
    return best;
}

} // namespace lumo::network::aio
