#include "basic_pollable.h"

#include <future>

#include <platform/network/aio/aio_thread_pool.h>
#include <platform/utils/assert.h>

namespace lumo::network::aio {

BasicPollable::BasicPollable(AbstractAioThread* aioThread):
    m_aioThread(aioThread ? aioThread : AioThreadPool::instance().leastLoadedThread())
{
    getAioThread()->addBoundPollable();
}

BasicPollable::~BasicPollable()
{
    getAioThread()->removeBoundPollable();
    // Queued functions hold the state, not the object: make them drop out.
    m_state->generation.fetch_add(1, std::memory_order_acq_rel);
}

void BasicPollable::pleaseStop(MoveOnlyFunc<void()> completionHandler)
{
    noteWorkOnAioThread();
    // Queued functions are abandoned at once; those posted until the stop runs are dropped by it.
    m_state->generation.fetch_add(1, std::memory_order_acq_rel);
    AbstractAioThread* const thread = getAioThread();
    if (thread->isInSelfThread() || thread->isStopped())
    {
        stopWhileInAioThread();
        thread->post(std::move(completionHandler));
        return;
    }
    thread->post(
        [this, handler = std::move(completionHandler)]() mutable
        {
            stopWhileInAioThread();
            handler();
        });
}

void BasicPollable::pleaseStopSync()
{
    // Sequentially consistent with post(), which marks before it reads the generation: a function
    // posted with an older generation is seen marked here (and waited for, should it be running);
    // one that reads the new generation counts as posted after this stop.
    m_state->generation.fetch_add(1);
    AbstractAioThread* const thread = getAioThread();
    if (thread->isInSelfThread() || thread->isStopped())
    {
        stopWhileInAioThread();
        return;
    }
    // Nothing of the object ever ran or waits on its thread: there is nothing to wait for there, and
    // that thread may be busy for as long as it likes (a server handler waiting for this caller).
    if (tryStopInline())
        return;

    // The stop function signals when it is destroyed, run or not: a thread that shuts down drops its
    // queue without running it, and then the stop is done here, with nothing left to run concurrently.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        std::shared_ptr<void> signal(nullptr, [done](void*) { done->set_value(); });
        thread->post(
            [this, ran, signal = std::move(signal)]()
            {
                stopWhileInAioThread();
                ran->store(true, std::memory_order_release);
            });
    }
    finished.wait();
    if (!ran->load(std::memory_order_acquire))
        stopWhileInAioThread();
}

AbstractAioThread* BasicPollable::getAioThread() const
{
    return m_aioThread.load(std::memory_order_acquire);
}

void BasicPollable::bindToAioThread(AbstractAioThread* aioThread)
{
    if (!LUMO_ASSERT(aioThread))
        return;
    aioThread->addBoundPollable();
    m_aioThread.exchange(aioThread, std::memory_order_acq_rel)->removeBoundPollable();
}

void BasicPollable::post(MoveOnlyFunc<void()> func)
{
    noteWorkOnAioThread();
    const std::uint64_t generation = m_state->generation.load(); //< After the mark: see pleaseStopSync.
    getAioThread()->post(
        [state = m_state, generation, func = std::move(func)]()
        {
            if (state->generation.load(std::memory_order_acquire) != generation)
                return; //< Stopped since it was posted.
            func();
        });
}

void BasicPollable::dispatch(MoveOnlyFunc<void()> func)
{
    if (isInSelfAioThread())
    {
        noteWorkOnAioThread(); //< Run inline, it may leave work on the thread (a timer's wait).
        func();
    }
    else
    {
        post(std::move(func)); //< Which marks it.
    }
}

bool BasicPollable::isInSelfAioThread() const
{
    return getAioThread()->isInSelfThread();
}

void BasicPollable::stopWhileInAioThread()
{
    m_state->generation.fetch_add(1, std::memory_order_acq_rel);
}

bool BasicPollable::tryStopInline()
{
    if (m_hadWorkOnAioThread.load())
        return false;
    // A first hand-over from another thread now either came first (the stop goes to the thread) or
    // waits until this stop is done, so the stop and the work never run at once.
    const std::lock_guard lock(m_handOverMutex);
    if (m_hadWorkOnAioThread.load())
        return false;
    stopWhileInAioThread();
    return true;
}

void BasicPollable::noteWorkOnAioThread()
{
    // Stored once: posts after the first only read it (both sequentially consistent).
    if (m_hadWorkOnAioThread.load())
        return;
    const std::lock_guard lock(m_handOverMutex);
    m_hadWorkOnAioThread.store(true);
}

} // namespace lumo::network::aio
