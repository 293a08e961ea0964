#include "transport.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <stdsoap2.h>

#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/onvif/fiber_state.h>
#include <platform/onvif/session.h>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// The session's engine: the transport finds itself through it, since the engine's `user`
/// pointer belongs to the session's owner.
struct Engine: ::soap
{
    Transport* transport = nullptr;
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace

/// One operation's outcome, written by its completion handler (possibly on another thread,
/// before the fiber is resumed, hence atomic flags).
struct Transport::Wait
{
    std::atomic<bool> done{false};
    std::atomic<bool> timedOut{false};
    error_code error;
    std::size_t bytes = 0;
    asio::ip::tcp::resolver::results_type endpoints;
};

namespace {

/// Completion handler of every socket, resolver and timer operation of a wait. In fiber mode it
/// resumes the fiber (which then looks at the wait); outside a fiber the io_context's run_one
/// returns after it.
struct Completion
{
    std::shared_ptr<Transport::Wait> wait;
    std::shared_ptr<FiberState> fiber; //< Null outside a fiber.

    void finish() const;

    void operator()(const error_code& error) const
    {
        wait->error = error;
        wait->done = true;
        finish();
    }
    void operator()(const error_code& error, std::size_t bytes) const
    {
        wait->error = error;
        wait->bytes = bytes;
        wait->done = true;
        finish();
    }
    void operator()(const error_code& error, const asio::ip::tcp::endpoint&) const
    {
        wait->error = error;
        wait->done = true;
        finish();
    }
    void operator()(const error_code& error, asio::ip::tcp::resolver::results_type endpoints) const
    {
        wait->error = error;
        wait->endpoints = std::move(endpoints);
        wait->done = true;
        finish();
    }
};

struct TimerCompletion
{
    std::shared_ptr<Transport::Wait> wait;
    std::shared_ptr<FiberState> fiber;

    void operator()(const error_code& error) const
    {
        if (error) //< Cancelled: the operation ended first.
            return;
        wait->timedOut = true;
        Completion{wait, fiber}.finish();
    }
};

void Completion::finish() const
{
    if (fiber)
        Transport::resume(fiber);
}

} // namespace

void Transport::resume(const std::shared_ptr<FiberState>& fiber)
{
    std::lock_guard lock(fiber->mutex);
    if (fiber->session)
        fiber->session->resumeFiberLocked(*fiber);
}

Transport::Transport(Session& session): m_session(session)
{
}

Transport::~Transport()
{
    closeConnection();
}

void Transport::install(::soap* engine)
{
    m_engine = engine;
    static_cast<Engine*>(engine)->transport = this;
    engine->fopen = &Transport::open;
    engine->fclose = &Transport::close;
    engine->fsend = &Transport::send;
    engine->frecv = &Transport::receive;
    engine->fpoll = &Transport::poll;
    m_savedParseHeader = engine->fparsehdr;
    engine->fparsehdr = &Transport::parseHeader;
}

::soap* createSessionEngine()
{
    // Default-initialised, not value-initialised: the engine is ~164 KiB, mostly buffers that
    // its constructor (soap_init) need not clear; `new Engine()` would zero and so touch every
    // page of it for each session, while only the pages a session really uses should become
    // resident.
    return new Engine;
}

void releaseIdleEnginePages(::soap* engine)
{
    if (soap_valid_socket(engine->socket) && engine->keep_alive && engine->bufidx < engine->buflen)
        return; //< Input of a kept-alive connection not read yet.
    // Every exchange touches the first pages; giving those back would only fault them in again.
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kAlwaysTouched = 2 * kPage;
    const auto start = reinterpret_cast<std::uintptr_t>(engine->buf) + kAlwaysTouched;
    const auto begin = (start + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<std::uintptr_t>(engine->buf) + sizeof(engine->buf)) / kPage * kPage;
    if (end <= begin)
        return;
    unsigned char resident[sizeof(engine->buf) / kPage + 1] = {};
    if (mincore(reinterpret_cast<void*>(begin), end - begin, resident) != 0)
        return;
    const std::size_t pages = (end - begin) / kPage;
    if (std::none_of(resident, resident + pages, [](unsigned char page) { return page & 1; }))
        return;
    // Private anonymous memory: the pages read back as zeros, which is all the buffer may hold
    // between exchanges.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void destroySessionEngine(::soap* engine)
{
    soap_destroy(engine);
    soap_end(engine);
    delete static_cast<Engine*>(engine); //< Its destructor ends the engine (soap_done).
}

Transport& Transport::of(::soap* engine)
{
    return *static_cast<Engine*>(engine)->transport;
}

void Transport::closeConnection()
{
    if (m_socket)
    {
        error_code ignored; //< Closing a socket that the peer reset may fail; it is closed anyway.
        m_socket->close(ignored);
    }
    if (m_resolver)
        m_resolver->cancel();
    if (m_timer)
        m_timer->cancel();
    // Handlers still queued hold their own state; the Asio objects may go.
    m_socket.reset();
    m_resolver.reset();
    m_timer.reset();
    m_outgoing.clear();
}

void Transport::cancelOperations()
{
    error_code ignored;
    if (m_socket)
        m_socket->cancel(ignored);
    if (m_resolver)
        m_resolver->cancel();
}

void Transport::block(Wait& wait)
{
    if (m_fiberMode)
    {
        m_session.suspendFiber();
        return;
    }
    if (m_syncContext.stopped())
        m_syncContext.restart();
    m_syncContext.run_one();
    (void) wait;
}

template<typename Start>
error_code Transport::wait(Start start, std::chrono::seconds limit, std::shared_ptr<Wait>* result)
{
    auto wait = std::make_shared<Wait>();
    std::shared_ptr<FiberState> fiber = m_fiberMode ? m_session.m_fiber : nullptr;
    m_timer->expires_after(limit);
    start(Completion{wait, fiber});
    m_timer->async_wait(TimerCompletion{wait, fiber});

    bool cancelled = false;
    while (!wait->done)
    {
        block(*wait);
        if (wait->timedOut && !cancelled)
        {
            cancelled = true;
            cancelOperations();
        }
    }
    if (m_timer)
        m_timer->cancel();
    if (result)
        *result = wait;
    if (wait->timedOut)
        return asio::error::timed_out;
    return wait->error;
}

void Transport::fail(error_code error, const char* what)
{
    m_engine->errnum = error.value();
    const std::string text = std::string(what) + ": " + error.message();
    soap_set_receiver_error(m_engine, soap_strdup(m_engine, text.c_str()), nullptr, SOAP_TCP_ERROR);
}

int Transport::open(::soap* engine, const char* endpoint, const char* host, int port)
{
    Transport& transport = of(engine);
    try
    {
        return transport.openConnection(endpoint, host, port);
    }
    catch (const FiberUnwind&)
    {
        throw;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
        engine->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
}

int Transport::openConnection(const char* endpoint, const char* host, int port)
{
    closeConnection();
    if (endpoint && startsWithIgnoringCase(endpoint, "https:"))
    {
        soap_set_receiver_error(m_engine, "HTTPS is not supported by this transport", nullptr,
            SOAP_SSL_ERROR);
        return SOAP_INVALID_SOCKET;
    }

    m_fiberMode = m_session.isInFiber();
    lumo::network::aio::AbstractAioThread* aioThread = m_session.getAioThread();
    asio::io_context& context = m_fiberMode ? aioThread->ioContext() : m_syncContext;
    m_socket = std::make_unique<asio::ip::tcp::socket>(context);
    m_resolver = std::make_unique<asio::ip::tcp::resolver>(context);
    m_timer = std::make_unique<asio::steady_timer>(context);
    const Timeouts timeouts = m_session.context()->timeouts();

    // Literal addresses need no resolver (and its helper thread).
    std::string hostName = host ? host : "";
    if (hostName.size() > 2 && hostName.front() == '[' && hostName.back() == ']')
        hostName = hostName.substr(1, hostName.size() - 2);
    error_code error;
    const asio::ip::address address = asio::ip::make_address(hostName, error);
    if (!error)
    {
        const asio::ip::tcp::endpoint target(address, static_cast<unsigned short>(port));
        error = wait([&](auto handler) { m_socket->async_connect(target, std::move(handler)); },
            timeouts.connect);
    }
    else
    {
        std::shared_ptr<Wait> resolved;
        error = wait(
            [&](auto handler)
            { m_resolver->async_resolve(hostName, std::to_string(port), std::move(handler)); },
            timeouts.connect, &resolved);
        if (!error)
        {
            const auto endpoints = resolved->endpoints;
            error = wait(
                [&](auto handler) { asio::async_connect(*m_socket, endpoints, std::move(handler)); },
                timeouts.connect);
        }
    }
    if (error)
    {
        fail(error, "connect");
        closeConnection();
        return SOAP_INVALID_SOCKET;
    }
    error_code ignored; //< Latency matters more than packet count for small SOAP messages.
    m_socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    return m_socket->native_handle();
}

int Transport::close(::soap* engine)
{
    of(engine).closeConnection();
    return SOAP_OK;
}

int Transport::send(::soap* engine, const char* data, std::size_t length)
{
    Transport& transport = of(engine);
    try
    {
        if (!transport.m_socket)
            return SOAP_EOF;
        transport.m_outgoing.append(data, length);
        return SOAP_OK;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
        return SOAP_EOF;
    }
}

bool Transport::flush()
{
    if (m_digest)
        m_digest->authorize(&m_outgoing);
    const error_code error = wait(
        [&](auto handler) { asio::async_write(*m_socket, asio::buffer(m_outgoing), std::move(handler)); },
        m_session.context()->timeouts().send);
    m_outgoing.clear();
    if (error)
    {
        fail(error, "send");
        return false;
    }
    return true;
}

std::size_t Transport::receive(::soap* engine, char* buffer, std::size_t length)
{
    Transport& transport = of(engine);
    try
    {
        return transport.receiveSome(buffer, length);
    }
    catch (const FiberUnwind&)
    {
        throw;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
        return 0;
    }
}

std::size_t Transport::receiveSome(char* buffer, std::size_t length)
{
    if (!m_socket)
        return 0;
    if (!m_outgoing.empty() && !flush())
        return 0;
    std::shared_ptr<Wait> read;
    const error_code error = wait(
        [&](auto handler) { m_socket->async_read_some(asio::buffer(buffer, length), std::move(handler)); },
        m_session.context()->timeouts().receive, &read);
    if (error == asio::error::eof)
        return 0;
    if (error)
    {
        fail(error, "receive");
        return 0;
    }
    return read->bytes;
}

int Transport::poll(::soap* /*engine*/)
{
    return SOAP_OK;
}

int Transport::parseHeader(::soap* engine, const char* key, const char* value)
{
    Transport& transport = of(engine);
    if (key && value && strcasecmp(key, "WWW-Authenticate") == 0)
    {
        if (auto challenge = HttpDigest::parseChallenge(value))
            transport.m_challenge = std::move(challenge);
    }
    return transport.m_savedParseHeader(engine, key, value);
}

} // namespace lumo::onvif::session_detail
