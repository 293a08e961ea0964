#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <platform/utils/move_only_func.h>

namespace lumo::onvif::session_detail {

/**
 * Connects to the first of a list of endpoints (the addresses of one host, in the order given)
 * that accepts, all of them within one deadline. The attempts race as RFC 8305 has them: the
 * first starts at once, each next one kAttemptDelay after the one before while that one is still
 * going on, or at once when it fails; the first to connect wins and every other is closed. An
 * address that never answers ahead of one that does so costs a quarter second, not the limit,
 * and no attempt goes on past the deadline. The order is the caller's (the lookup's). A connect
 * started with more to come (a family of the name has not answered yet) takes further endpoints
 * through its Feed as the race goes on, and does not fail for want of endpoints before the feed's
 * last call.
 *
 * Each attempt owns its socket, and each pending operation's handler owns the attempt and the
 * connector's timers: what a cancel, the deadline or a winner closes is destroyed only once its
 * handler has run (or with the executor's context, which destroys the handler unrun).
 *
 * Used like an Asio I/O object: its work runs on the executor given at construction, which runs
 * one handler at a time (an aio thread's io_context, or one that the waiting thread runs itself);
 * the handler is called there exactly once, never inside start() or cancel(). Destroying the
 * object cancels the connect in progress (its handler gets operation_aborted). The object must
 * go before the executor's context does.
 * Thread safety: start(), cancel() and the destructor are called by one thread at a time, any
 * thread; they only post to the executor.
 */
class EndpointConnector
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

    struct Result
    {
        /// None: connected. timed_out: the deadline came first. operation_aborted: cancelled.
        /// Anything else: every endpoint failed, and this is how the last one did.
        boost::system::error_code error;
        std::optional<boost::asio::ip::tcp::socket> socket; ///< The connected one, when connected.
        /// The endpoints tried, in order, each with what became of it ("127.0.0.2:8080: no
        /// answer; 127.0.0.1:8080: Connection refused"); at most kMaxNamed, then how many more.
        std::string attempts;
    };
    using Handler = lumo::MoveOnlyFunc<void(Result)>;

    /// RFC 8305's connection attempt delay: how long an attempt goes on alone before the next.
    static constexpr std::chrono::milliseconds kAttemptDelay{250};
    /// Endpoints named in Result::attempts; a host may have many addresses.
    static constexpr std::size_t kMaxNamed = 8;

    class State;

    /// Hands endpoints that come later to the connect it was taken from (any thread; it only
    /// posts). Does nothing once that connect has ended.
    class Feed
    {
    public:
        void add(Endpoints endpoints, bool last) const;

    private:
        friend class EndpointConnector;
        boost::asio::any_io_executor m_executor;
        std::weak_ptr<State> m_state;
    };

    explicit EndpointConnector(boost::asio::any_io_executor executor);
    ~EndpointConnector();

    EndpointConnector(const EndpointConnector&) = delete;
    EndpointConnector& operator=(const EndpointConnector&) = delete;

    /// Starts connecting to `endpoints` (an empty list fails with host_not_found), to end by
    /// `deadline`. A connect still in progress is cancelled first.
    void start(Endpoints endpoints, std::chrono::steady_clock::time_point deadline, Handler handler,
        bool moreToCome = false);
    /// For the connect in progress.
    Feed feed() const;
    /// The connect in progress ends with operation_aborted, its attempts closed. Nothing happens
    /// when its handler has been called already.
    void cancel();

private:
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<State> m_state; //< Of the connect in progress, if any.
};

} // namespace lumo::onvif::session_detail
