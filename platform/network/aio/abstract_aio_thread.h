#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include <platform/utils/move_only_func.h>

namespace boost::asio { class io_context; }

namespace lumo::network::aio {

/**
 * One asynchronous I/O thread: a thread running one Boost.Asio io_context. Everything that the thread
 * runs (posted functions, timer and socket completions) runs one at a time, in the order queued.
 * Thread safety: every operation may be called from any thread.
 */
class AbstractAioThread
{
public:
    virtual ~AbstractAioThread() = default;

    /**
     * The thread's io_context, for Asio objects (sockets, timers) whose completions must run on this
     * thread. Valid as long as the thread object.
     */
    virtual boost::asio::io_context& ioContext() = 0;

    /** Queues the function to run on this thread; never runs it inside the call. */
    virtual void post(MoveOnlyFunc<void()> func) = 0;

    /** Runs the function at once when called on this thread, else as post(). */
    virtual void dispatch(MoveOnlyFunc<void()> func) = 0;

    /** Whether the calling thread is this thread. */
    virtual bool isInSelfThread() const = 0;

    /** Whether the thread has stopped running (its queued work will never run). */
    virtual bool isStopped() const = 0;

    /** The thread this object stands for, or null when the calling thread is no aio thread. */
    static AbstractAioThread* current();

    /**
     * How many pollables are bound to this thread now (each camera's objects live on one thread,
     * so this is the thread's share of the work). Kept by BasicPollable.
     */
    std::size_t boundPollableCount() const { return m_boundPollables.load(std::memory_order_relaxed); }
    void addBoundPollable() { m_boundPollables.fetch_add(1, std::memory_order_relaxed); }
    void removeBoundPollable() { m_boundPollables.fetch_sub(1, std::memory_order_relaxed); }

protected:
    /** To be called by the implementation on its thread before it runs anything. */
    static void setCurrent(AbstractAioThread* thread);

private:
    std::atomic<std::size_t> m_boundPollables{0};
};

} // namespace lumo::network::aio
