#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/utils/move_only_func.h>

namespace lumo::network::aio {

/**
 * Base of objects that live on one aio thread: their handlers run there, one at a time.
 *
 * Handler guarantees:
 * - post() never runs the function inside the call; dispatch() runs it inline when already on the
 *   object's thread, else posts it.
 * - Functions posted through the object run in the order posted, unless a stop comes between: a call
 *   of pleaseStop() or pleaseStopSync() abandons every function of the object still queued, and its
 *   stop step (on the object's thread) drops those posted in the meantime; functions posted after
 *   pleaseStopSync() returns (or after pleaseStop()'s handler ran) run normally, so a stopped object
 *   can be used again.
 * - After pleaseStopSync() returns, no handler of the object runs (a running one has finished).
 * - stopWhileInAioThread() runs on the object's thread; subclasses override it to cancel their own
 *   operations (sockets, timers, fibers) and must call the base. The one exception: an object of
 *   which nothing was ever handed to its thread (used only synchronously, or not at all) has
 *   nothing there to wait for, so pleaseStopSync() stops it inline on the calling thread. A server
 *   thread that makes and drops such an object (a compatibility test's client, the timer of an
 *   agent that failed to build) is then never held behind whatever else the aio thread runs, such
 *   as a server handler that waits for that very server thread.
 *
 * Thread safety: post, dispatch, pleaseStop and pleaseStopSync may be called from any thread;
 * bindToAioThread only while no operation of the object is pending (before use, or after a stop).
 * The destructor cancels queued functions but cannot wait for a running one: destroy the object on its
 * thread, or after pleaseStopSync().
 */
class BasicPollable
{
public:
    /**
     * @param aioThread The thread to live on; null: the least loaded one of AioThreadPool::instance().
     * The object counts as bound to its thread (AbstractAioThread::boundPollableCount) until it is
     * destroyed or bound elsewhere; so the thread must outlive the object.
     */
    explicit BasicPollable(AbstractAioThread* aioThread = nullptr);
    virtual ~BasicPollable();

    BasicPollable(const BasicPollable&) = delete;
    BasicPollable& operator=(const BasicPollable&) = delete;

    /**
     * Stops the object on its thread (stopWhileInAioThread), then calls the handler there, once. Called on
     * the object's thread, the stop happens inside the call and the handler is posted. The object must
     * stay alive until the handler has been called.
     */
    virtual void pleaseStop(MoveOnlyFunc<void()> completionHandler);

    /**
     * Stops the object and returns when no handler of it runs any more: on the object's thread, or when
     * nothing of the object was ever handed to its thread, it stops inline; elsewhere it waits for the
     * object's thread to run the stop. Must not be called from another aio thread's handler while that
     * thread is needed to finish the stop. The inline stop and the object's first work handed to its
     * thread exclude each other: work handed over while another thread stops the object inline waits
     * for that stop to end and then goes to the thread; a stop that comes after the first work waits
     * for the thread instead.
     */
    virtual void pleaseStopSync();

    virtual AbstractAioThread* getAioThread() const;

    /** Moves the object to another thread. Precondition: nothing of it is pending (see above). */
    virtual void bindToAioThread(AbstractAioThread* aioThread);

    virtual void post(MoveOnlyFunc<void()> func);
    virtual void dispatch(MoveOnlyFunc<void()> func);

    /** Whether the calling thread is the object's aio thread. */
    bool isInSelfAioThread() const;

protected:
    /** Cancels what the object has pending; runs on the object's thread. Overrides call the base. */
    virtual void stopWhileInAioThread();

    /**
     * For subclasses whose work reaches the object's thread other than through post(), dispatch() or
     * pleaseStop() (an Asio operation started on the thread's io_context): to be called before such
     * work starts, so that a later pleaseStopSync() from another thread waits for the thread.
     */
    void noteWorkOnAioThread();

private:
    struct State
    {
        std::atomic<std::uint64_t> generation{0}; //< Changed by every stop; stale posts are dropped.
    };

    /// Runs the stop on the calling thread and returns true while nothing of the object was ever
    /// handed to its thread; returns false, having done nothing, once something was.
    bool tryStopInline();

    std::atomic<AbstractAioThread*> m_aioThread;
    /// Something of the object was handed to its thread; until then a stop waits for nothing. Set
    /// under m_handOverMutex.
    std::atomic<bool> m_hadWorkOnAioThread{false};
    /// Makes the first hand-over and an inline stop exclusive: set under it, and an inline stop
    /// runs under it. Recursive, as a stop may itself hand the object work.
    std::recursive_mutex m_handOverMutex;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace lumo::network::aio
