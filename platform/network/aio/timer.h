#pragma once

#include <chrono>
#include <memory>

#include <platform/network/aio/basic_pollable.h>
#include <platform/utils/move_only_func.h>

namespace lumo::network::aio {

/**
 * A one-shot timer on an aio thread.
 *
 * Handler guarantees: the handler of start() runs once, on the timer's thread, after the delay, unless
 * cancelSync(), pleaseStopSync(), a new start() or the destruction comes first; then it never runs.
 *
 * Thread safety: start, cancelSync and the pollable operations may be called from any thread, also from
 * the timer's own handler. The destructor cancels as cancelSync() does. A timer that was never started
 * has nothing on its thread: cancelSync() and the destructor then wait for nothing (see BasicPollable).
 */
class Timer: public BasicPollable
{
public:
    /** @param aioThread The thread to run on; null: one from AioThreadPool::instance(). */
    explicit Timer(AbstractAioThread* aioThread = nullptr);
    /** Cancels as cancelSync() does, waiting for a running handler unless called from inside it. */
    ~Timer() override;

    /** (Re)starts the timer; a handler pending from an earlier start is dropped. */
    void start(std::chrono::milliseconds delay, MoveOnlyFunc<void()> handler);

    /**
     * Cancels the timer: a pending handler never runs; a running handler is waited for (unless called from
     * that handler, on the timer's thread, where it returns at once).
     */
    void cancelSync();

protected:
    void stopWhileInAioThread() override;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace lumo::network::aio
