#include "endpoint_connector.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

/// "127.0.0.1:80", "[fe80::1%eth0]:80".
std::string endpointText(const tcp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

} // namespace

/**
 * One connect: its attempts and timers. Touched only on the executor; every pending operation's
 * handler holds it, so it and the sockets and timers in it outlive whatever is pending on them.
 */
class EndpointConnector::State: public std::enable_shared_from_this<State>
{
public:
    State(const asio::any_io_executor& executor, Endpoints endpoints,
        std::chrono::steady_clock::time_point deadline, Handler handler, bool moreToCome):
        m_executor(executor),
        m_endpoints(std::move(endpoints)),
        m_moreToCome(moreToCome),
        m_deadline(deadline),
        m_handler(std::move(handler)),
        m_deadlineTimer(executor),
        m_delayTimer(executor)
    {
    }

    void begin()
    {
        if (m_finished) //< Cancelled before it began.
            return;
        m_began = true;
        if (m_endpoints.empty() && !m_moreToCome)
            return finish(asio::error::host_not_found);
        if (std::chrono::steady_clock::now() >= m_deadline)
            return finish(asio::error::timed_out);
        m_deadlineTimer.expires_at(m_deadline);
        m_deadlineTimer.async_wait(
            [self = shared_from_this()](const error_code& error)
            {
                if (!error && !self->m_finished)
                    self->finish(asio::error::timed_out);
            });
        if (!m_endpoints.empty())
            startNext();
    }

    /// Endpoints of the host that came after the start: they join the race, the first at once
    /// when nothing is pending or the delay has run out, else when the delay does.
    void add(const Endpoints& endpoints, bool last)
    {
        if (m_finished)
            return;
        const std::size_t before = m_endpoints.size();
        for (const auto& endpoint: endpoints)
        {
            if (std::find(m_endpoints.begin(), m_endpoints.end(), endpoint) == m_endpoints.end())
                m_endpoints.push_back(endpoint);
        }
        if (last)
            m_moreToCome = false;
        if (!m_began)
            return; //< begin() starts them.
        if (m_endpoints.size() > before && !m_delayPending)
        {
            if (m_pending == 0 || m_delayOver)
                startNext();
            else
                armDelay();
        }
        else if (m_pending == 0 && m_started == m_endpoints.size() && !m_moreToCome)
        {
            finish(m_attempts.empty() ? error_code(asio::error::host_not_found) : m_lastError);
        }
    }

    void abort()
    {
        if (!m_finished)
            finish(asio::error::operation_aborted);
    }

private:
    struct Attempt
    {
        Attempt(const asio::any_io_executor& executor, const tcp::endpoint& endpoint):
            socket(executor), endpoint(endpoint)
        {
        }

        tcp::socket socket;
        tcp::endpoint endpoint;
        std::optional<error_code> outcome; //< Unset while pending.
    };

    void startNext()
    {
        const auto attempt =
            std::make_shared<Attempt>(m_executor, m_endpoints[m_started++]);
        m_attempts.push_back(attempt);
        ++m_pending;
        // Opens the socket too; a failure to (no descriptor) comes to the handler like any other.
        attempt->socket.async_connect(attempt->endpoint,
            [self = shared_from_this(), attempt](const error_code& error)
            { self->attemptEnded(*attempt, error); });
        m_delayOver = false;
        if (m_started < m_endpoints.size())
            armDelay();
        else
            m_delayPending = false;
    }

    /// The next attempt starts when the delay passes, unless an attempt fails before.
    void armDelay()
    {
        const std::uint64_t generation = ++m_delayGeneration; //< An earlier expiry is void.
        m_delayPending = true;
        m_delayTimer.expires_after(kAttemptDelay);
        m_delayTimer.async_wait(
            [self = shared_from_this(), generation](const error_code& error)
            {
                if (error || self->m_finished || generation != self->m_delayGeneration)
                    return;
                self->m_delayPending = false;
                if (self->m_started < self->m_endpoints.size())
                    self->startNext();
                else
                    self->m_delayOver = true; //< An endpoint that comes later starts at once.
            });
    }

    void attemptEnded(Attempt& attempt, const error_code& error)
    {
        --m_pending;
        if (m_finished)
        {
            // A loser, or one that connected as the connect ended: closed already or now.
            error_code ignored;
            attempt.socket.close(ignored);
            return;
        }
        if (!error)
            return finish({}, &attempt);
        attempt.outcome = error;
        m_lastError = error;
        error_code ignored; //< Its descriptor is not kept for the rest of the connect.
        attempt.socket.close(ignored);
        if (m_started < m_endpoints.size())
            return startNext();
        if (m_pending == 0 && !m_moreToCome)
            finish(m_lastError);
    }

    void finish(const error_code& error, Attempt* winner = nullptr)
    {
        m_finished = true;
        error_code ignored;
        m_deadlineTimer.cancel();
        m_delayTimer.cancel();
        for (const auto& attempt: m_attempts)
        {
            if (attempt.get() != winner && !attempt->outcome)
                attempt->socket.close(ignored); //< Its handler comes with operation_aborted.
        }
        Result result;
        result.error = error;
        if (winner)
            result.socket.emplace(std::move(winner->socket));
        else
            result.attempts = describeAttempts(error == asio::error::timed_out);
        Handler handler = std::move(m_handler);
        m_handler = nullptr;
        handler(std::move(result));
    }

    std::string describeAttempts(bool timedOut) const
    {
        std::string text;
        const std::size_t named = std::min(m_attempts.size(), kMaxNamed);
        for (std::size_t i = 0; i < named; ++i)
        {
            const Attempt& attempt = *m_attempts[i];
            if (!text.empty())
                text += "; ";
            text += endpointText(attempt.endpoint) + ": ";
            if (attempt.outcome)
                text += attempt.outcome->message();
            else
                text += timedOut ? "no answer" : "cancelled";
        }
        const auto append = [&text](const std::string& part)
        {
            if (!text.empty())
                text += "; ";
            text += part;
        };
        if (m_attempts.size() > named)
            append(std::to_string(m_attempts.size() - named) + " more");
        if (m_started < m_endpoints.size())
            append(std::to_string(m_endpoints.size() - m_started) + " not tried");
        return text;
    }

    const asio::any_io_executor m_executor;
    Endpoints m_endpoints;
    bool m_moreToCome;
    bool m_began = false;
    bool m_delayPending = false; //< The delay timer runs for the next attempt.
    bool m_delayOver = false; //< The last attempt's delay ran out with nothing left to start.
    const std::chrono::steady_clock::time_point m_deadline;
    Handler m_handler;
    asio::steady_timer m_deadlineTimer;
    asio::steady_timer m_delayTimer;
    std::uint64_t m_delayGeneration = 0;
    std::vector<std::shared_ptr<Attempt>> m_attempts; //< Those started, in order.
    std::size_t m_started = 0;
    std::size_t m_pending = 0;
    error_code m_lastError;
    bool m_finished = false;
};

EndpointConnector::EndpointConnector(asio::any_io_executor executor):
    m_executor(std::move(executor))
{
}

EndpointConnector::~EndpointConnector()
{
    cancel();
}

void EndpointConnector::start(Endpoints endpoints, std::chrono::steady_clock::time_point deadline,
    Handler handler, bool moreToCome)
{
    cancel();
    m_state = std::make_shared<State>(
        m_executor, std::move(endpoints), deadline, std::move(handler), moreToCome);
    asio::post(m_executor, [state = m_state] { state->begin(); });
}

EndpointConnector::Feed EndpointConnector::feed() const
{
    Feed feed;
    feed.m_executor = m_executor;
    feed.m_state = m_state;
    return feed;
}

void EndpointConnector::Feed::add(Endpoints endpoints, bool last) const
{
    if (m_state.expired())
        return;
    asio::post(m_executor,
        [state = m_state, endpoints = std::move(endpoints), last]
        {
            if (const auto locked = state.lock())
                locked->add(endpoints, last);
        });
}

void EndpointConnector::cancel()
{
    if (m_state)
        asio::post(m_executor, [state = std::move(m_state)] { state->abort(); });
    m_state.reset();
}

} // namespace lumo::onvif::session_detail
