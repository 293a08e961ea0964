#include "aio_thread.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <platform/utils/assert.h>

namespace lumo::network::aio {

AioThread::AioThread():
    m_work(boost::asio::make_work_guard(m_ioContext)),
    m_thread([this]() { run(); })
{
}

AioThread::~AioThread()
{
    LUMO_ASSERT(!isInSelfThread(), "An aio thread cannot be destroyed on itself");
    m_work.reset();
    m_ioContext.stop();
    if (m_thread.joinable() && !isInSelfThread())
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
}

void AioThread::run()
{
    // Named, so that a profile or a look at /proc tells the I/O threads and their shares apart.
    static std::atomic<int> s_count{0};
    char name[16];
    std::snprintf(name, sizeof(name), "lumo-aio-%d", s_count.fetch_add(1) % 100000);
    pthread_setname_np(pthread_self(), name);

    setCurrent(this);
    for (;;)
    {
        try
        {
            m_ioContext.run();
            break;
        }
        catch (const std::exception& e)
        {
            // A handler must not take the thread down with it: report and go on with the next one.
            LUMO_ASSERT(false, "Exception in an aio handler: %1", e.what());
        }
        catch (...)
        {
            LUMO_ASSERT(false, "Unknown exception in an aio handler");
        }
    }
    m_stopped.store(true, std::memory_order_release);
    setCurrent(nullptr);
}

void AioThread::post(MoveOnlyFunc<void()> func)
{
    boost::asio::post(m_ioContext, std::move(func));
}

void AioThread::dispatch(MoveOnlyFunc<void()> func)
{
    if (isInSelfThread())
        func();
    else
        post(std::move(func));
}

bool AioThread::isInSelfThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

bool AioThread::isStopped() const
{
    return m_stopped.load(std::memory_order_acquire) || m_ioContext.stopped();
}

} // namespace lumo::network::aio
