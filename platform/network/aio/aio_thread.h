#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <platform/network/aio/abstract_aio_thread.h>

namespace lumo::network::aio {

/**
 * An aio thread: starts its thread in the constructor; the destructor stops it, joins it and then
 * destroys, without running them, the functions and completions still queued.
 * Thread safety: as AbstractAioThread; must not be destroyed on its own thread.
 */
class AioThread final: public AbstractAioThread
{
public:
    AioThread();
    ~AioThread() override;

    AioThread(const AioThread&) = delete;
    AioThread& operator=(const AioThread&) = delete;

    boost::asio::io_context& ioContext() override { return m_ioContext; }
    void post(MoveOnlyFunc<void()> func) override;
    void dispatch(MoveOnlyFunc<void()> func) override;
    bool isInSelfThread() const override;
    bool isStopped() const override;

private:
    void run();

    boost::asio::io_context m_ioContext{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::atomic<bool> m_stopped{false};
    std::thread m_thread; //< Last: starts after the members above exist.
};

} // namespace lumo::network::aio
