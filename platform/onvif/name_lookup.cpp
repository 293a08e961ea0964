#include "name_lookup.h"

#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <platform/utils/ini.h>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

class NameLookupCategory: public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "lumo.name_lookup"; }

    std::string message(int value) const override
    {
        switch (static_cast<NameLookup::Error>(value))
        {
            case NameLookup::Error::noResolver:
                return "no resolver for the name lookup (out of memory or descriptors)";
        }
        return "name lookup error " + std::to_string(value);
    }
};

/// c-ares keeps no state of its own here, but wants to be told of each user. Made as the library
/// is loaded, so before anything that may look a name up (the aio threads and the record of live
/// loops are made later, on first use) and gone after all of it.
struct AresLibrary
{
    AresLibrary(): status(ares_library_init(ARES_LIB_INIT_ALL)) {}
    ~AresLibrary()
    {
        if (status == ARES_SUCCESS)
            ares_library_cleanup();
    }
    AresLibrary(const AresLibrary&) = delete;
    AresLibrary& operator=(const AresLibrary&) = delete;

    const int status;
};

AresLibrary aresLibrary;

error_code lookupError(int status)
{
    switch (status)
    {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
        case ARES_EBADNAME:
            return asio::error::host_not_found;
        case ARES_ETIMEOUT:
        case ARES_ESERVFAIL:
        case ARES_ECONNREFUSED:
        case ARES_EOF:
            return asio::error::host_not_found_try_again;
        case ARES_ENOMEM:
            return asio::error::no_memory;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return asio::error::operation_aborted;
        default:
            return asio::error::no_recovery; //< A refusal, a malformed answer, ...
    }
}

/// What may go to a DNS server as a name: no byte that ends or bends a C string or a log line, and
/// no longer than a name in a query can be (253 characters and a final dot).
bool isLookupName(std::string_view name)
{
    const auto allowed = [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7F; };
    const std::size_t length = name.ends_with('.') ? name.size() - 1 : name.size();
    return length > 0 && length <= 253 && std::all_of(name.begin(), name.end(), allowed);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

NameLookup::ParsedHost failed(std::string error)
{
    NameLookup::ParsedHost parsed;
    parsed.error = std::move(error);
    return parsed;
}

/// An IPv6 literal without brackets, with an optional zone.
NameLookup::ParsedHost parseIpv6(std::string_view text, std::string_view host)
{
    NameLookup::ParsedHost parsed;
    const std::size_t percent = text.find('%');
    error_code error;
    asio::ip::address_v6 address =
        asio::ip::make_address_v6(std::string(text.substr(0, percent)), error);
    if (error)
    {
        parsed.error = "invalid IP address " + std::string(host);
        return parsed;
    }
    if (percent != std::string_view::npos)
    {
        std::string_view encoded = text.substr(percent + 1);
        // "%25" is the percent sign that introduces the zone in a URL; a bare "%" (the form
        // outside URLs) is read too.
        if (encoded.starts_with("25"))
            encoded.remove_prefix(2);
        const std::optional<std::string> zone = percentDecoded(encoded);
        // Interface names are short and printable; anything else from a camera is refused
        // before it reaches the system or an error text.
        const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
        if (!zone || zone->empty() || zone->size() >= IF_NAMESIZE
            || !std::all_of(zone->begin(), zone->end(), printable))
        {
            parsed.error = "invalid zone in the IP address " + std::string(host);
            return parsed;
        }
        unsigned long index = 0;
        const char* const end = zone->data() + zone->size();
        if (const auto [last, ec] = std::from_chars(zone->data(), end, index);
            ec == std::errc() && last == end)
        {
            if (index > 0xFFFFFFFFul)
            {
                parsed.error = "invalid zone in the IP address " + std::string(host);
                return parsed;
            }
        }
        else
        {
            index = if_nametoindex(zone->c_str());
            if (index == 0)
            {
                parsed.error = "no network interface \"" + *zone + "\" for the zone of "
                    + std::string(host);
                return parsed;
            }
        }
        address.scope_id(index);
    }
    parsed.address = address;
    return parsed;
}


} // namespace

/**
 * One lookup: its channel, the descriptors that watch the channel's sockets, the timer of the
 * channel's own time-outs and the one of the lookup's limit. Shared by the NameLookup and by every
 * handler it has pending, so that none of those Asio objects goes while a wait on it is pending,
 * and a handler that comes after the lookup ended finds its state and does nothing.
 *
 * Every use of the channel (and of the Asio objects) is under the mutex: `start` and `cancel` run
 * on the requester's thread, the handlers on the executor's. c-ares calls back only from inside
 * a call on the channel, so its callbacks find the mutex held; they only record, and the
 * channel is destroyed only after the c-ares call they came from has returned.
 */
class NameLookup::Query: public std::enable_shared_from_this<Query>
{
public:
    Query(asio::any_io_executor executor, Handler handler, std::string name, std::uint16_t port):
        m_executor(std::move(executor)),
        m_handler(std::move(handler)),
        m_name(std::move(name)),
        m_port(port),
        m_retryTimer(m_executor),
        m_limitTimer(m_executor)
    {
    }

    ~Query()
    {
        // Only when begin() did not get through (an exception): it ends the lookup otherwise.
        m_ended = true;
        if (m_channel)
            ares_destroy(m_channel);
        for (const auto& socket: m_sockets)
            unwatch(*socket);
    }

    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void begin(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(m_mutex);
        try
        {
            if (!isLookupName(m_name))
            {
                finish(asio::error::host_not_found, {});
                return;
            }
            ares_options options{};
            options.sock_state_cb = &Query::atSocketState;
            options.sock_state_cb_data = this;
            // The hosts file, then DNS: nothing else the system's configuration may name (mDNS,
            // NIS, ...), whose modules would run in this process.
            char lookups[] = "fb";
            options.lookups = lookups;
            const int status = ares_init_options(
                &m_channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
            if (status != ARES_SUCCESS)
            {
                m_channel = nullptr;
                finish(status == ARES_ENOMEM ? error_code(asio::error::no_memory)
                    : makeError(Error::noResolver), {});
                return;
            }
            // Validated when the setting was read.
            const std::string servers = lumo::utils::ini().dnsServers.toStdString();
            if (!servers.empty() && ares_set_servers_ports_csv(m_channel, servers.c_str()) != ARES_SUCCESS)
            {
                finish(makeError(Error::noResolver), {});
                return;
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            // No service: c-ares would look a name up in the services database (NSS).
            ares_getaddrinfo(m_channel, m_name.c_str(), nullptr, &hints, &Query::atAnswer, this);
            afterAres();
            if (m_ended)
                return;
            m_limitTimer.expires_after(limit);
            m_limitTimer.async_wait(
                [self = shared_from_this()](const error_code& error) { self->at_limit(error); });
        }
        catch (...)
        {
            // Out of memory: the requester gets the exception, and nothing is left running.
            if (!m_ended)
            {
                m_ended = true;
                m_handler = nullptr;
                tearDown();
            }
            throw;
        }
    }

    /// The requester gives up: the handler gets operation_aborted (posted), or is moved to
    /// `*dropped` when that is given.
    void abandon(Handler* dropped)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        if (dropped)
        {
            *dropped = std::move(m_handler);
            m_handler = nullptr;
        }
        finish(asio::error::operation_aborted, {});
    }

private:
    /// A socket of the channel and what c-ares waits for on it. The descriptor never owns it:
    /// c-ares closes it, right after telling (unwatch() first).
    struct Socket
    {
        Socket(const asio::any_io_executor& executor, ares_socket_t fd):
            descriptor(executor, fd), fd(fd)
        {
        }

        asio::posix::stream_descriptor descriptor;
        const ares_socket_t fd;
        bool wantRead = false;
        bool wantWrite = false;
        bool reading = false; //< A read wait is pending.
        bool writing = false;
        bool open = true;
    };

    static void atSocketState(void* data, ares_socket_t fd, int readable, int writable)
    {
        static_cast<Query*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    static void atAnswer(void* data, int status, int /*timeouts*/, ares_addrinfo* result)
    {
        static_cast<Query*>(data)->answered(status, result);
        if (result)
            ares_freeaddrinfo(result);
    }

    void socketState(ares_socket_t fd, bool readable, bool writable) noexcept
    {
        const auto found = std::find_if(m_sockets.begin(), m_sockets.end(),
            [fd](const std::shared_ptr<Socket>& socket) { return socket->fd == fd; });
        if (!readable && !writable)
        {
            if (found != m_sockets.end())
            {
                unwatch(**found);
                m_sockets.erase(found);
            }
            return;
        }
        if (m_ended)
            return;
        try
        {
            std::shared_ptr<Socket> socket;
            if (found != m_sockets.end())
            {
                socket = *found;
            }
            else
            {
                socket = std::make_shared<Socket>(m_executor, fd);
                m_sockets.push_back(socket);
            }
            socket->wantRead = readable;
            socket->wantWrite = writable;
            watch(socket);
        }
        catch (...)
        {
            // A socket that cannot be waited for would hold the lookup to its limit.
            if (!m_outcome)
                m_outcome.emplace(makeError(Error::noResolver), Endpoints());
        }
    }

    void answered(int status, const ares_addrinfo* result) noexcept
    {
        if (m_ended || m_outcome)
            return;
        if (status != ARES_SUCCESS)
        {
            m_outcome.emplace(lookupError(status), Endpoints());
            return;
        }
        try
        {
            Endpoints endpoints;
            for (const ares_addrinfo_node* node = result ? result->nodes : nullptr;
                node && endpoints.size() < kMaxEndpoints; node = node->ai_next)
            {
                if ((node->ai_family != AF_INET && node->ai_family != AF_INET6) || !node->ai_addr)
                    continue;
                asio::ip::tcp::endpoint endpoint;
                if (node->ai_addrlen > endpoint.capacity())
                    continue;
                std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
                endpoint.resize(node->ai_addrlen);
                endpoint.port(m_port);
                // A name listed twice (hosts file and DNS, or two lines) is tried once.
                if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
                    endpoints.push_back(endpoint);
            }
            if (endpoints.empty())
                m_outcome.emplace(asio::error::host_not_found, Endpoints());
            else
                m_outcome.emplace(error_code(), std::move(endpoints));
        }
        catch (...)
        {
            m_outcome.emplace(asio::error::no_memory, Endpoints());
        }
    }

    /// Starts the waits c-ares wants on `socket` that are not pending yet.
    void watch(const std::shared_ptr<Socket>& socket)
    {
        if (!socket->open)
            return;
        if (socket->wantRead && !socket->reading)
        {
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), socket](const error_code& error)
                { self->at_socketReady(socket, /*write*/ false, error); });
            socket->reading = true;
        }
        if (socket->wantWrite && !socket->writing)
        {
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), socket](const error_code& error)
                { self->at_socketReady(socket, /*write*/ true, error); });
            socket->writing = true;
        }
    }

    /// c-ares is about to close the socket: its pending waits end (operation_aborted, posted, and
    /// the descriptor lives on in their handlers), and the descriptor lets go of it unclosed.
    static void unwatch(Socket& socket) noexcept
    {
        if (!socket.open)
            return;
        socket.open = false;
        error_code ignored;
        socket.descriptor.cancel(ignored);
        socket.descriptor.release();
    }

    void at_socketReady(const std::shared_ptr<Socket>& socket, bool write, const error_code& error)
    {
        std::lock_guard lock(m_mutex);
        (write ? socket->writing : socket->reading) = false;
        if (m_ended || !socket->open || error == asio::error::operation_aborted)
            return;
        try
        {
            const ares_socket_t fd = socket->fd;
            ares_process_fd(m_channel, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
            if (error)
            {
                // The socket cannot be waited for any more: c-ares has seen its error, and the
                // channel's time-outs (or the limit) end what it still waits for.
                (write ? socket->wantWrite : socket->wantRead) = false;
            }
            watch(socket);
            afterAres();
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    void at_retryTime(std::uint64_t generation, const error_code& error)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || error || generation != m_retryGeneration)
            return;
        m_retryAt.reset();
        try
        {
            ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            afterAres();
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    void at_limit(const error_code& error)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || error)
            return;
        try
        {
            finish(asio::error::timed_out, {});
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    /// After each call on the channel: hands on what its callbacks recorded, or waits for the
    /// channel's next time-out.
    void afterAres()
    {
        if (m_outcome)
        {
            auto [error, endpoints] = std::move(*m_outcome);
            m_outcome.reset();
            finish(error, std::move(endpoints));
            return;
        }
        timeval wait{};
        if (!ares_timeout(m_channel, nullptr, &wait))
            return; //< Nothing waits for a time-out.
        // c-ares rounds down to milliseconds: a millisecond more, so that its time has come.
        const auto at = Clock::now() + std::chrono::seconds(wait.tv_sec)
            + std::chrono::microseconds(wait.tv_usec) + std::chrono::milliseconds(1);
        if (m_retryAt && *m_retryAt <= at)
            return; //< The earlier wake-up looks again.
        m_retryAt = at;
        const std::uint64_t generation = ++m_retryGeneration;
        m_retryTimer.expires_at(at); //< A wait pending ends with operation_aborted.
        m_retryTimer.async_wait(
            [self = shared_from_this(), generation](const error_code& error)
            { self->at_retryTime(generation, error); });
    }

    /// Ends the lookup: the channel, its sockets and the timers' waits go, then the handler gets
    /// the outcome (posted). Never from inside a c-ares callback.
    void finish(error_code error, Endpoints endpoints)
    {
        m_ended = true;
        tearDown();
        if (!m_handler)
            return;
        Handler handler = std::move(m_handler);
        m_handler = nullptr;
        asio::post(m_executor,
            [handler = std::move(handler), error, endpoints = std::move(endpoints)]() mutable
            { handler(error, std::move(endpoints)); });
    }

    /// Out of memory inside a handler: the lookup ends with no_memory, or, when even that cannot
    /// be posted, its handler is dropped (the requester's own limit then ends its wait).
    void endWithoutResources() noexcept
    {
        try
        {
            finish(asio::error::no_memory, {});
        }
        catch (...)
        {
            m_handler = nullptr;
        }
    }

    void tearDown() noexcept
    {
        error_code ignored;
        m_limitTimer.cancel(ignored);
        m_retryTimer.cancel(ignored);
        m_retryAt.reset();
        ++m_retryGeneration;
        if (m_channel)
        {
            // Closes its sockets (each told first) and ends its query (EDESTRUCTION, dropped).
            ares_destroy(m_channel);
            m_channel = nullptr;
        }
        for (const auto& socket: m_sockets)
            unwatch(*socket);
        m_sockets.clear();
    }

    std::mutex m_mutex;
    const asio::any_io_executor m_executor;
    Handler m_handler; //< Empty once handed on or dropped.
    const std::string m_name;
    const std::uint16_t m_port;
    ares_channel m_channel = nullptr;
    std::vector<std::shared_ptr<Socket>> m_sockets; //< Open ones.
    asio::steady_timer m_retryTimer; //< The channel's next time-out.
    std::optional<Clock::time_point> m_retryAt; //< When m_retryTimer's pending wait ends.
    std::uint64_t m_retryGeneration = 0; //< Of the wait that is to act.
    asio::steady_timer m_limitTimer;
    /// What the channel's callbacks recorded, handed on once the c-ares call has returned.
    std::optional<std::pair<error_code, Endpoints>> m_outcome;
    bool m_ended = false;
};

const boost::system::error_category& NameLookup::errorCategory()
{
    static const NameLookupCategory category;
    return category;
}

error_code NameLookup::makeError(Error error)
{
    return error_code(static_cast<int>(error), errorCategory());
}

NameLookup::ParsedHost NameLookup::parseHost(std::string_view host)
{
    if (host.starts_with('['))
    {
        if (host.size() < 2 || !host.ends_with(']'))
            return failed("invalid IP address " + std::string(host));
        return parseIpv6(host.substr(1, host.size() - 2), host);
    }
    // A name never holds ':'; the engine may hand on an IPv6 literal without its brackets.
    if (host.find(':') != std::string_view::npos)
        return parseIpv6(host, host);
    error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(host), error);
    if (!error)
    {
        ParsedHost parsed;
        parsed.address = address;
        return parsed;
    }
    if (host.empty())
        return failed("no host to connect to");
    if (!isLookupName(host))
        return failed("invalid host name (a space or control character, or longer than 253 characters)");
    ParsedHost parsed;
    parsed.name = host;
    return parsed;
}

NameLookup::NameLookup(asio::any_io_executor executor): m_executor(std::move(executor))
{
}

NameLookup::~NameLookup()
{
    if (!m_query)
        return;
    Handler dropped; //< Destroyed once the lookup's lock is released.
    m_query->abandon(&dropped);
}

void NameLookup::start(
    const std::string& name, std::uint16_t port, Handler handler, std::chrono::milliseconds limit)
{
    cancel();
    m_query.reset();
    m_query = std::make_shared<Query>(m_executor, std::move(handler), name, port);
    m_query->begin(limit);
}

void NameLookup::cancel()
{
    if (m_query)
        m_query->abandon(nullptr);
}

} // namespace lumo::onvif::session_detail
