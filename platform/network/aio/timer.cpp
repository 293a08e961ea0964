#include "timer.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumo::network::aio {

// Touched only on the timer's aio thread. Shared with the pending wait, so a completion that comes
// after the Timer is gone finds valid state.
struct Timer::Impl
{
    std::optional<boost::asio::steady_timer> timer;
    boost::asio::io_context* ioContext = nullptr;
    std::atomic<std::uint64_t> generation{0}; //< Changed by every start and stop; stale completions drop out.
};

Timer::Timer(AbstractAioThread* aioThread):
    BasicPollable(aioThread),
    m_impl(std::make_shared<Impl>())
{
}

Timer::~Timer()
{
    // As cancelSync(): a running handler is waited for (unless this runs inside it).
    BasicPollable::pleaseStopSync();
}

void Timer::start(std::chrono::milliseconds delay, MoveOnlyFunc<void()> handler)
{
    dispatch(
        [this, delay, handler = std::move(handler)]() mutable
        {
            Impl& impl = *m_impl;
            boost::asio::io_context& ioContext = getAioThread()->ioContext();
            if (!impl.timer || impl.ioContext != &ioContext)
            {
                impl.timer.emplace(ioContext);
                impl.ioContext = &ioContext;
            }
            impl.timer->cancel();
            const std::uint64_t generation = ++impl.generation;
            impl.timer->expires_after(delay);
            impl.timer->async_wait(
                [impl = m_impl, generation, handler = std::move(handler)](
                    const boost::system::error_code& error)
                {
                    if (error || impl->generation != generation)
                        return; //< Cancelled or restarted.
                    handler();
                });
        });
}

void Timer::cancelSync()
{
    pleaseStopSync();
}

void Timer::stopWhileInAioThread()
{
    BasicPollable::stopWhileInAioThread();
    ++m_impl->generation;
    if (m_impl->timer)
        m_impl->timer->cancel();
}

} // namespace lumo::network::aio
