#include "transport.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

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
    NameLookup::Endpoints endpoints;
};

/**
 * Follows the HTTP framing of the answer as its bytes arrive, so that an end of the connection
 * can be told apart: the end of an answer delimited by the close, or an answer cut short.
 */
class Transport::Framing
{
public:
    void feed(std::string_view bytes)
    {
        m_received += bytes.size();
        while (!bytes.empty())
        {
            if (m_inBody)
            {
                if (m_bodyStart.size() < kStart)
                    m_bodyStart.append(bytes.substr(0, kStart - m_bodyStart.size()));
                m_bodyBytes += bytes.size();
                m_tail.append(bytes.substr(bytes.size() > kTail ? bytes.size() - kTail : 0));
                if (m_tail.size() > kTail)
                    m_tail.erase(0, m_tail.size() - kTail);
                return;
            }
            // A head larger than this is the engine's to refuse; it is never complete here.
            const std::size_t room = kMaxHead > m_head.size() ? kMaxHead - m_head.size() : 0;
            const std::size_t before = m_head.size();
            m_head.append(bytes.substr(0, room));
            const std::size_t end = m_head.find("\r\n\r\n", before > 3 ? before - 3 : 0);
            if (end == std::string::npos)
                return;
            const std::size_t headLength = end + 4;
            bytes.remove_prefix(headLength - before);
            m_head.resize(headLength);
            readHead();
        }
    }

    /// Whether everything the answer announced has arrived (when the connection ends now).
    bool complete() const
    {
        if (!m_inBody)
            return false;
        if (m_contentLength)
            return m_bodyBytes >= *m_contentLength;
        if (m_chunked)
            return m_tail.ends_with("0\r\n\r\n");
        // Delimited by the close: an envelope must be whole; anything else (an error page) is the
        // engine's to judge.
        if (m_bodyStart.find("Envelope") == std::string::npos)
            return true;
        std::string_view tail = m_tail;
        while (!tail.empty() && std::strchr(" \t\r\n", tail.back()))
            tail.remove_suffix(1);
        return tail.ends_with("Envelope>");
    }

    bool anyReceived() const { return m_received > 0; }

private:
    static constexpr std::size_t kMaxHead = 64 * 1024;
    static constexpr std::size_t kTail = 32;
    static constexpr std::size_t kStart = 512;

    void readHead()
    {
        const std::string_view head = m_head;
        const std::size_t space = head.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
            std::from_chars(head.data() + space + 1, head.data() + head.size(), status);
        if (status >= 100 && status < 200)
        {
            m_head.clear(); //< An interim answer ("100 Continue"): the real one follows.
            return;
        }
        std::size_t lineStart = head.find("\r\n");
        while (lineStart != std::string_view::npos && lineStart + 2 < head.size())
        {
            lineStart += 2;
            const std::size_t lineEnd = head.find("\r\n", lineStart);
            const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos)
            {
                const std::string_view name = line.substr(0, colon);
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                if (equalIgnoringCase(name, "Content-Length"))
                {
                    std::size_t length = 0;
                    if (std::from_chars(value.data(), value.data() + value.size(), length).ec
                        == std::errc())
                    {
                        m_contentLength = length;
                    }
                }
                else if (equalIgnoringCase(name, "Transfer-Encoding"))
                {
                    m_chunked = containsIgnoringCase(value, "chunked");
                }
            }
            lineStart = lineEnd;
        }
        if (m_chunked)
            m_contentLength.reset(); //< Chunked framing wins over a length.
        m_inBody = true;
    }

    static bool equalIgnoringCase(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }

    /// `part` in lower case.
    static bool containsIgnoringCase(std::string_view text, std::string_view part)
    {
        return std::search(text.begin(), text.end(), part.begin(), part.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })
            != text.end();
    }

    std::string m_head;
    bool m_inBody = false;
    std::optional<std::size_t> m_contentLength;
    bool m_chunked = false;
    std::size_t m_bodyBytes = 0;
    std::size_t m_received = 0;
    std::string m_tail; //< The last bytes of the body.
    std::string m_bodyStart; //< The first bytes of the body.
};

namespace {

/// Completion handler of every socket, name lookup and timer operation of a wait. In fiber mode it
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
    void operator()(const error_code& error, NameLookup::Endpoints endpoints) const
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

Transport::Transport(Session& session): m_session(session), m_framing(std::make_unique<Framing>())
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
    m_savedPostHeader = engine->fposthdr;
    engine->fposthdr = &Transport::postHeader;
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
    if (m_timer)
        m_timer->cancel();
    // Handlers still queued hold their own state; the Asio objects may go, and with them the
    // io_context of a synchronous exchange (its descriptors are not kept between requests). The
    // lookup goes first: once it is gone, its thread no longer posts to that context.
    m_lookup.reset();
    m_socket.reset();
    m_timer.reset();
    m_syncContext.reset();
    m_outgoing.clear();
}

void Transport::beginExchange(const Timeouts& timeouts)
{
    m_exchangeLimit = timeouts.connect + timeouts.send + timeouts.receive;
    m_deadline = std::chrono::steady_clock::now() + m_exchangeLimit;
    m_deadlinePassed = false;
    m_failure.reset();
}

void Transport::cancelOperations()
{
    error_code ignored;
    if (m_socket)
        m_socket->cancel(ignored);
    if (m_lookup)
        m_lookup->cancel();
}

void Transport::block(Wait& wait)
{
    if (m_fiberMode)
    {
        m_session.suspendFiber();
        return;
    }
    if (m_syncContext->stopped())
        m_syncContext->restart();
    m_syncContext->run_one();
    (void) wait;
}

template<typename Start>
error_code Transport::wait(
    Start start, std::chrono::steady_clock::duration limit, std::shared_ptr<Wait>* result)
{
    auto wait = std::make_shared<Wait>();
    std::shared_ptr<FiberState> fiber = m_fiberMode ? m_session.m_fiber : nullptr;
    const auto now = std::chrono::steady_clock::now();
    const bool byDeadline = m_deadline - now <= limit;
    m_timer->expires_at(byDeadline ? std::max(m_deadline, now) : now + limit);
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
    {
        m_deadlinePassed = byDeadline;
        return asio::error::timed_out;
    }
    return wait->error;
}

void Transport::fail(error_code error, const char* what)
{
    m_engine->errnum = error.value();
    if (error == asio::error::timed_out && m_deadlinePassed)
    {
        fail(SOAP_TCP_ERROR,
            std::string(what) + ": timed out: the exchange took longer than its limit of "
                + std::to_string(m_exchangeLimit.count()) + "s");
        return;
    }
    const bool localResources = error == asio::error::no_descriptors
        || error == asio::error::no_buffer_space || error == asio::error::no_memory
        || error == error_code(ENFILE, boost::system::system_category())
        || error.category() == NameLookup::errorCategory();
    fail(SOAP_TCP_ERROR, std::string(what) + ": " + error.message(), localResources);
}

void Transport::fail(int soapError, std::string text, bool localResources)
{
    soap_set_receiver_error(m_engine, soap_strdup(m_engine, text.c_str()), nullptr, soapError);
    m_failure = Failure{soapError, std::move(text), localResources};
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
    catch (const std::exception& e)
    {
        // No descriptor for an io_context, no memory for a lookup: this camera's request
        // fails, the others go on.
        transport.closeConnection();
        transport.fail(SOAP_TCP_ERROR, std::string("connect: ") + e.what(), /*localResources*/ true);
        return SOAP_INVALID_SOCKET;
    }
    catch (...)
    {
        transport.closeConnection();
        transport.fail(SOAP_TCP_ERROR, "connect: unknown exception", /*localResources*/ true);
        return SOAP_INVALID_SOCKET;
    }
}

int Transport::openConnection(const char* endpoint, const char* host, int port)
{
    closeConnection();
    if (endpoint && startsWithIgnoringCase(endpoint, "https:"))
    {
        fail(SOAP_SSL_ERROR, "HTTPS is not supported by this transport");
        return SOAP_INVALID_SOCKET;
    }

    m_fiberMode = m_session.isInFiber();
    m_peerClosed = false;
    *m_framing = Framing();
    lumo::network::aio::AbstractAioThread* aioThread = m_session.getAioThread();
    if (!m_fiberMode)
        m_syncContext = std::make_unique<asio::io_context>();
    asio::io_context& context = m_fiberMode ? aioThread->ioContext() : *m_syncContext;
    m_socket = std::make_unique<asio::ip::tcp::socket>(context);
    m_timer = std::make_unique<asio::steady_timer>(context);

    if (!connect(host ? host : "", port, m_session.context()->timeouts().connect))
    {
        closeConnection();
        return SOAP_INVALID_SOCKET;
    }
    error_code ignored; //< Latency matters more than packet count for small SOAP messages.
    m_socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    return m_socket->native_handle();
}

bool Transport::connect(const std::string& host, int port, std::chrono::seconds limit)
{
    // The limit holds for the lookup and the connection together.
    const auto connectDeadline = std::chrono::steady_clock::now() + limit;
    const auto remaining =
        [connectDeadline]
        {
            return std::max(connectDeadline - std::chrono::steady_clock::now(),
                std::chrono::steady_clock::duration::zero());
        };
    const NameLookup::ParsedHost parsed = NameLookup::parseHost(host);
    if (!parsed.error.empty())
    {
        fail(SOAP_TCP_ERROR, "connect: " + parsed.error);
        return false;
    }
    const auto portNumber = static_cast<std::uint16_t>(port);
    error_code error;
    if (parsed.address)
    {
        // No thread for an address: most cameras are given by one.
        const asio::ip::tcp::endpoint target(*parsed.address, portNumber);
        error = wait([&](auto handler) { m_socket->async_connect(target, std::move(handler)); },
            remaining());
        if (error)
            fail(error, "connect");
        return !error;
    }

    m_lookup = std::make_unique<NameLookup>(m_socket->get_executor());
    std::shared_ptr<Wait> resolved;
    error = wait([&](auto handler) { m_lookup->start(parsed.name, portNumber, std::move(handler)); },
        remaining(), &resolved);
    if (error)
    {
        const std::string what = "connect: name lookup of " + parsed.name;
        if (error == asio::error::timed_out && !m_deadlinePassed)
        {
            fail(SOAP_TCP_ERROR,
                what + ": timed out: no answer within the connect limit of "
                    + std::to_string(limit.count()) + "s");
        }
        else
        {
            fail(error, what.c_str());
        }
        return false;
    }
    const NameLookup::Endpoints endpoints = std::move(resolved->endpoints);
    error = wait(
        [&](auto handler) { asio::async_connect(*m_socket, endpoints, std::move(handler)); },
        remaining());
    if (error)
        fail(error, "connect");
    return !error;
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
    *m_framing = Framing(); //< What is read from now on is the answer to this message.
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
    // After the end of the connection there is nothing more to wait for.
    if (!m_socket || m_peerClosed)
        return 0;
    if (!m_outgoing.empty() && !flush())
        return 0;
    std::shared_ptr<Wait> read;
    const error_code error = wait(
        [&](auto handler) { m_socket->async_read_some(asio::buffer(buffer, length), std::move(handler)); },
        m_session.context()->timeouts().receive, &read);
    if (error == asio::error::eof)
    {
        m_peerClosed = true;
        if (!m_framing->complete())
        {
            fail(SOAP_EOF, m_framing->anyReceived()
                ? "connection closed by the camera before the answer was complete"
                : "connection closed by the camera without an answer");
        }
        return 0;
    }
    if (error)
    {
        fail(error, "receive");
        return 0;
    }
    m_framing->feed(std::string_view(buffer, read->bytes));
    return read->bytes;
}

int Transport::poll(::soap* /*engine*/)
{
    return SOAP_OK;
}

int Transport::postHeader(::soap* engine, const char* key, const char* value)
{
    // Basic credentials are the password in the clear: they never leave, whoever set them on the
    // engine (it makes them from an endpoint's user information, for one).
    if (key && value && startsWithIgnoringCase(value, "Basic ")
        && (strcasecmp(key, "Authorization") == 0 || strcasecmp(key, "Proxy-Authorization") == 0))
    {
        return SOAP_OK;
    }
    // An IPv6 zone means an interface of this host only: it is for the connect, not for the
    // camera (RFC 6874 has the client remove it).
    if (key && value && strcasecmp(key, "Host") == 0 && value[0] == '[')
    {
        const std::string_view host = value;
        const std::size_t zone = host.find('%');
        const std::size_t close = host.find(']');
        if (zone != std::string_view::npos && close != std::string_view::npos && zone < close)
        {
            try
            {
                const std::string withoutZone =
                    std::string(host.substr(0, zone)) + std::string(host.substr(close));
                return of(engine).m_savedPostHeader(engine, key, withoutZone.c_str());
            }
            catch (const std::bad_alloc&)
            {
                return SOAP_EOM;
            }
        }
    }
    return of(engine).m_savedPostHeader(engine, key, value);
}

int Transport::parseHeader(::soap* engine, const char* key, const char* value)
{
    Transport& transport = of(engine);
    if (key && value && strcasecmp(key, "WWW-Authenticate") == 0)
    {
        if (auto challenge = HttpDigest::parseChallenge(value))
            transport.m_challenge = std::move(challenge);
    }
    // The engine allocates the announced length at once, before its limit on what arrives
    // applies: a camera's number must not size an allocation.
    if (key && value && strcasecmp(key, "Content-Length") == 0)
    {
        std::string_view length = value;
        while (!length.empty() && (length.front() == ' ' || length.front() == '\t'))
            length.remove_prefix(1);
        while (!length.empty() && (length.back() == ' ' || length.back() == '\t'))
            length.remove_suffix(1);
        std::size_t announced = 0;
        const auto [end, error] =
            std::from_chars(length.data(), length.data() + length.size(), announced);
        if (length.empty() || error != std::errc() || end != length.data() + length.size())
        {
            transport.fail(SOAP_LENGTH, "answer with an invalid Content-Length");
            return SOAP_LENGTH;
        }
        if (announced > Session::kMaxMessageLength)
        {
            transport.fail(SOAP_LENGTH,
                "answer larger than " + std::to_string(Session::kMaxMessageLength)
                    + " bytes (Content-Length " + std::to_string(announced) + ")");
            return SOAP_LENGTH;
        }
    }
    return transport.m_savedParseHeader(engine, key, value);
}

} // namespace lumo::onvif::session_detail
