#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <platform/network/aio/aio_thread.h>

namespace lumo::network::aio {

/**
 * The process's aio threads: lumo::utils::ini().aioThreadCount of them (the hardware concurrency when
 * that is 0), made on the first use and stopped at exit. Objects created without a thread are given the
 * one with the fewest bound pollables (leastLoadedThread), so that short-lived objects (the client of a
 * compatibility test) do not skew the spread of the long-lived ones as a round-robin turn would.
 * Thread safety: every operation may be called from any thread.
 */
class AioThreadPool
{
public:
    explicit AioThreadPool(std::size_t threadCount);
    ~AioThreadPool();

    AioThreadPool(const AioThreadPool&) = delete;
    AioThreadPool& operator=(const AioThreadPool&) = delete;

    /** The process-wide pool. */
    static AioThreadPool& instance();

    /** The next thread in round-robin order. */
    AbstractAioThread* getNextThread();

    /**
     * The thread with the fewest bound pollables now (ties go round-robin). Two callers at the same
     * moment may get the same thread; the next ones even it out, since the counts are live.
     */
    AbstractAioThread* leastLoadedThread();

    std::size_t threadCount() const { return m_threads.size(); }
    AbstractAioThread* thread(std::size_t index) const { return m_threads.at(index).get(); }

private:
    std::vector<std::unique_ptr<AioThread>> m_threads;
    std::atomic<std::size_t> m_next{0};
};

} // namespace lumo::network::aio
