#include "aio_thread_pool.h"

#include <algorithm>
#include <thread>

#include <platform/utils/ini.h>

namespace lumo::network::aio {

AioThreadPool::AioThreadPool(std::size_t threadCount)
{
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
            return std::max(1u, std::thread::hardware_concurrency());
        }());
    return pool;
}

AbstractAioThread* AioThreadPool::getNextThread()
{
    const std::size_t index = m_next.fetch_add(1, std::memory_order_relaxed) % m_threads.size();
    return m_threads[index].get();
}

} // namespace lumo::network::aio
