#pragma once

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

protected:
    /** To be called by the implementation on its thread before it runs anything. */
    static void setCurrent(AbstractAioThread* thread);
};

} // namespace lumo::network::aio
