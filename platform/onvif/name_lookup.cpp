#include "name_lookup.h"

#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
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

#include <platform/log/log.h>
#include <platform/onvif/name_cache.h>
#include <platform/utils/formatter.h>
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
            case NameLookup::Error::noUsableAddress:
                return "the name resolves to no usable address";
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
        case ARES_ENODATA: //< The name is there, without an address of the family.
            return asio::error::no_data;
        case ARES_ENOTFOUND:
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


/// Per-try time-out and tries, from resolv.conf where it sets them (c-ares would read them, but
/// options given at init override what it reads), else so that every server has its try.
struct TryTimes
{
    int timeoutMs = 0;
    int tries = 0;
};

void readOptions(std::string_view line, std::optional<int>& timeoutMs, std::optional<int>& tries)
{
    std::size_t at = 0;
    while (at < line.size())
    {
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        const std::string_view option = line.substr(at, end - at);
        at = end + 1;
        int value = 0;
        const auto number = [&value](std::string_view text)
        {
            const auto [last, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc() && last == text.data() + text.size() && value > 0;
        };
        if (option.starts_with("timeout:") && number(option.substr(8)))
            timeoutMs = std::min(value, 30) * 1000;
        else if (option.starts_with("attempts:") && number(option.substr(9)))
            tries = std::min(value, 5);
    }
}

TryTimes tryTimes(const std::string& servers)
{
    std::optional<int> timeoutMs;
    std::optional<int> tries;
    int serverCount = 0;
    if (std::FILE* const file = std::fopen("/etc/resolv.conf", "re"))
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), file))
        {
            std::string_view line(buffer);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
                line.remove_suffix(1);
            if (line.starts_with("nameserver") && line.size() > 10
                && std::isspace(static_cast<unsigned char>(line[10])))
            {
                ++serverCount;
            }
            else if (line.starts_with("options") && line.size() > 7)
            {
                readOptions(line.substr(8), timeoutMs, tries);
            }
        }
        std::fclose(file);
    }
    if (const char* const options = std::getenv("RES_OPTIONS"))
        readOptions(options, timeoutMs, tries);
    if (!servers.empty())
        serverCount = static_cast<int>(std::count(servers.begin(), servers.end(), ',')) + 1;
    serverCount = std::max(serverCount, 1);

    TryTimes times;
    times.timeoutMs = timeoutMs.value_or(static_cast<int>(NameLookup::kTryTimeout.count()));
    if (tries)
    {
        times.tries = *tries;
        return times;
    }
    // c-ares doubles the time-out with each round over the servers.
    const auto roundsTake = [&](int rounds)
    { return static_cast<std::int64_t>(serverCount) * times.timeoutMs * ((1 << rounds) - 1); };
    times.tries = 1;
    while (times.tries < 3 && roundsTake(times.tries + 1) <= NameLookup::kLimit.count())
        ++times.tries;
    return times;
}

/// "localhost", "cam.localhost." and the like.
bool isLocalhostName(std::string_view name)
{
    if (name.ends_with('.'))
        name.remove_suffix(1);
    constexpr std::string_view kLocalhost = "localhost";
    if (name.size() < kLocalhost.size()
        || strncasecmp(name.data() + name.size() - kLocalhost.size(), kLocalhost.data(),
               kLocalhost.size()) != 0)
    {
        return false;
    }
    return name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.';
}

/// No camera has it: what a DNS filter answers for a blocked name, or what reaches no single host.
bool unusable(const asio::ip::address& address)
{
    if (address.is_unspecified() || address.is_multicast())
        return true;
    if (address.is_v4())
        return address.to_v4() == asio::ip::address_v4::broadcast();
    const asio::ip::address_v6 v6 = address.to_v6();
    return v6.is_link_local() && v6.scope_id() == 0;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& part: parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

const lumo::log::Tag kLogTag("lumo::onvif::NameLookup");

void log(int level, const QString& text)
{
    if (lumo::log::maxLevel() < level)
        return;
    if (const auto logger = lumo::log::getLogger(kLogTag); logger && logger->isToBeLogged(level, kLogTag))
        logger->log(level, kLogTag, text);
}

} // namespace

/**
 * One lookup: what it handed on, the timers of its limit and of the stale answer's time, and,
 * when it leads its name's flight (asks the servers for every lookup of the name), its channel,
 * the descriptors that watch the channel's sockets, the timer of the channel's own time-outs and
 * the one of the resolution delay. Shared by the NameLookup and by every handler it has pending,
 * so that none of those Asio objects goes while a wait on it is pending, and a handler that
 * comes after the lookup ended finds its state and does nothing.
 *
 * Every use of the channel (and of the Asio objects) is under the mutex: `start` and `cancel` run
 * on the requester's thread, the handlers on the executor's. c-ares calls back only from inside
 * a call on the channel, so its callbacks find the mutex held; they only record, and the
 * channel is destroyed only after the c-ares call they came from has returned. The cache's mutex
 * is taken under this one, never the other way; other lookups of the flight are told once this
 * one's mutex is released.
 */
class NameLookup::Query: public NameCache::Listener, public std::enable_shared_from_this<Query>
{
public:
    Query(asio::any_io_executor executor, Handler handler, std::string name, std::uint16_t port,
        std::string servers, std::string key):
        m_executor(std::move(executor)),
        m_handler(std::move(handler)),
        m_name(std::move(name)),
        m_port(port),
        m_servers(std::move(servers)),
        m_key(std::move(key)),
        m_retryTimer(m_executor),
        m_limitTimer(m_executor),
        m_staleTimer(m_executor),
        m_delayTimer(m_executor)
    {
    }

    ~Query() override
    {
        // Only when begin() did not get through, or when the executor's context went with this
        // lookup's handlers: the other lookups of its flight are not told (their contexts may be
        // going too) and end by their own limits.
        m_ended = true;
        for (ares_channel& channel: m_channels)
        {
            if (channel)
                ares_destroy(channel);
        }
        for (const auto& socket: m_sockets)
            unwatch(*socket);
        if (m_leader && m_flight)
            NameCache::instance().forget(m_flight);
    }

    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void begin(std::chrono::milliseconds limit)
    {
        const Locked lock(*this);
        try
        {
            if (!isLookupName(m_name))
            {
                deliverFailure(asio::error::host_not_found, {});
                end();
                return;
            }
            m_deadline = Clock::now() + limit;
            m_limitTimer.expires_at(m_deadline);
            m_limitTimer.async_wait(
                [self = shared_from_this()](const error_code& error) { self->at_limit(error); });
            lookAndAct();
        }
        catch (...)
        {
            // Out of memory: the requester gets the exception, and nothing is left running.
            if (!m_ended)
            {
                drop();
                end();
            }
            throw;
        }
    }

    /// The requester gives up: the handler gets operation_aborted (posted), or, unless
    /// `deliver`, goes unrun. Later addresses go unrun either way.
    void abandon(bool deliver)
    {
        const Locked lock(*this);
        if (m_ended)
            return;
        m_more.reset();
        if (m_phase == Phase::waiting)
        {
            if (!deliver)
                drop();
            try
            {
                deliverFailure(asio::error::operation_aborted, {});
            }
            catch (...)
            {
                drop();
            }
        }
        end();
    }

    bool pending()
    {
        const Locked lock(*this);
        return m_phase == Phase::following;
    }

    void follow(MoreHandler handler)
    {
        const Locked lock(*this);
        if (m_ended || m_phase != Phase::following)
            return;
        m_more = std::make_shared<MoreHandler>(std::move(handler));
        flushMore();
    }

    std::string failureText()
    {
        const Locked lock(*this);
        return m_failureText;
    }

    void flightChanged() override
    {
        const std::lock_guard lock(m_mutex);
        if (m_ended) //< Its executor's context may be going: nothing is posted there any more.
            return;
        asio::post(m_executor,
            [weak = weak_from_this()]
            {
                if (const auto self = weak.lock())
                    self->at_flightChanged();
            });
    }

private:
    enum class Phase
    {
        waiting, ///< Nothing handed on yet.
        following, ///< The handler has run; a family's addresses may come still.
        done,
    };

    /**
     * Holds the mutex. Handlers dropped meanwhile (drop()) are destroyed only once it is released:
     * a handler may own the NameLookup, whose destruction takes the mutex. The other lookups of
     * the flight are told then too.
     */
    class Locked
    {
    public:
        explicit Locked(Query& query): m_query(query), m_lock(query.m_mutex) {}
        ~Locked()
        {
            Handler dropped = std::move(m_query.m_dropped);
            m_query.m_dropped = nullptr;
            NameCache::Listeners toTell = std::move(m_query.m_toTell);
            m_query.m_toTell.clear();
            m_lock.unlock();
            for (const auto& listener: toTell)
                listener->flightChanged();
        }

        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Query& m_query;
        std::unique_lock<std::mutex> m_lock;
    };

    /// The outcome as posted to the executor.
    struct Delivery
    {
        Handler handler;
        error_code error;
        Endpoints endpoints;

        void operator()() { handler(error, std::move(endpoints)); }
    };

    /// A socket of the channel and what c-ares waits for on it. The descriptor never owns it:
    /// c-ares closes it, right after telling (unwatch() first).
    struct Socket
    {
        Socket(const asio::any_io_executor& executor, ares_socket_t fd, int family):
            descriptor(executor, fd), fd(fd), family(family)
        {
        }

        asio::posix::stream_descriptor descriptor;
        const ares_socket_t fd;
        const int family; //< Whose channel.
        bool wantRead = false;
        bool wantWrite = false;
        bool reading = false; //< A read wait is pending.
        bool writing = false;
        bool open = true;
    };

    /// What one family's query gave, recorded inside a c-ares callback.
    struct FamilyAnswer
    {
        int family = 0; //< 0: IPv6, 1: IPv4, as in NameCache::Flight.
        error_code error;
        NameCache::Addresses addresses;
        std::vector<std::string> unusable;
        std::chrono::seconds ttl{0};
    };

    /// The lookup's limit comes first: the lookup ends, and, when it leads, so does its flight.
    void at_limit(const error_code& error)
    {
        const Locked lock(*this);
        if (m_ended || error)
            return;
        try
        {
            if (m_phase == Phase::waiting)
                deliverFailure(asio::error::timed_out, {});
            else if (m_phase == Phase::following)
                pushMore({}, /*last*/ true);
        }
        catch (...)
        {
            drop();
        }
        end();
    }

    /// The servers kept the name waiting long enough: its last answer is used.
    void at_staleTime(const error_code& error)
    {
        const Locked lock(*this);
        if (m_ended || error || m_phase != Phase::waiting)
            return;
        try
        {
            useStale(asio::error::timed_out);
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    void at_delay(const error_code& error)
    {
        const Locked lock(*this);
        if (m_ended || error || !m_flight)
            return;
        try
        {
            tell(NameCache::instance().delayPassed(m_flight));
            evaluate();
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    void at_flightChanged()
    {
        const Locked lock(*this);
        if (m_ended || !m_flight)
            return;
        try
        {
            evaluate();
        }
        catch (...)
        {
            endWithoutResources();
        }
    }

    /// What the cache says: an answer, a failure, a flight to wait for or one to run.
    void lookAndAct()
    {
        NameCache::Look look = NameCache::instance().look(m_key, weak_from_this());
        switch (look.kind)
        {
            case NameCache::Look::Kind::answered:
                deliver(look.answer);
                m_phase = Phase::done;
                end();
                return;
            case NameCache::Look::Kind::failed:
                deliverFailure(look.error, look.text);
                end();
                return;
            case NameCache::Look::Kind::join:
            case NameCache::Look::Kind::lead:
                break;
        }
        m_flight = std::move(look.flight);
        m_leader = look.kind == NameCache::Look::Kind::lead;
        if (look.staleKept && !m_staleArmed)
        {
            m_staleArmed = true;
            m_staleTimer.expires_after(kStaleWait);
            m_staleTimer.async_wait(
                [self = shared_from_this()](const error_code& error) { self->at_staleTime(error); });
        }
        if (m_leader)
            ask();
    }

    /**
     * Sets up the channels and asks for both families. A channel per family: with two queries on
     * one socket, a refusal (an ICMP error, reported on the socket's next call) reaches the query
     * sent after the one it answers, and c-ares lets the refused one wait out its time-out.
     */
    void ask()
    {
        if (isLocalhostName(m_name))
        {
            // RFC 6761: loopback, asked of nobody. (c-ares makes up the same for a family the
            // hosts file lacks, and leaks a copy of the name each time.)
            NameCache& cache = NameCache::instance();
            tell(cache.familyAnswered(m_flight, 0, {}, {asio::ip::address_v6::loopback()}, {},
                NameCache::kMaxTtl));
            tell(cache.familyAnswered(m_flight, 1, {}, {asio::ip::address_v4::loopback()}, {},
                NameCache::kMaxTtl));
            evaluate();
            return;
        }
        const TryTimes times = tryTimes(m_servers);
        for (const int family: {0, 1})
        {
            ares_options options{};
            options.sock_state_cb = &Query::atSocketState;
            options.sock_state_cb_data = &m_channelTags[family];
            m_channelTags[family] = {this, family};
            // The hosts file, then DNS: nothing else the system's configuration may name (mDNS,
            // NIS, ...), whose modules would run in this process.
            char lookups[] = "fb";
            options.lookups = lookups;
            options.timeout = times.timeoutMs;
            options.tries = times.tries;
            ares_channel& channel = m_channels[family];
            const int status = ares_init_options(&channel, &options,
                ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
            if (status != ARES_SUCCESS)
            {
                channel = nullptr;
                failChannel(status == ARES_ENOMEM ? error_code(asio::error::no_memory)
                    : makeError(Error::noResolver));
                return;
            }
            // Validated when the setting was read.
            if (!m_servers.empty()
                && ares_set_servers_ports_csv(channel, m_servers.c_str()) != ARES_SUCCESS)
            {
                failChannel(makeError(Error::noResolver));
                return;
            }
        }
        for (const int family: {0, 1})
        {
            ares_addrinfo_hints hints{};
            hints.ai_family = family == 0 ? AF_INET6 : AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            // No service: c-ares would look a name up in the services database (NSS).
            ares_getaddrinfo(m_channels[family], m_name.c_str(), nullptr, &hints,
                family == 0 ? &Query::atAnswerV6 : &Query::atAnswerV4, this);
        }
        afterAres();
    }

    /// The channel cannot go on: each family not answered yet fails with `error`.
    void failChannel(const error_code& error)
    {
        for (const int family: {0, 1})
            tell(NameCache::instance().familyAnswered(m_flight, family, error, {}, {}, {}));
        tearDown();
        evaluate();
    }

    static void atSocketState(void* data, ares_socket_t fd, int readable, int writable)
    {
        const ChannelTag& tag = *static_cast<ChannelTag*>(data);
        tag.query->socketState(tag.family, fd, readable != 0, writable != 0);
    }

    static void atAnswerV6(void* data, int status, int /*timeouts*/, ares_addrinfo* result)
    {
        static_cast<Query*>(data)->answered(0, status, result);
        if (result)
            ares_freeaddrinfo(result);
    }

    static void atAnswerV4(void* data, int status, int /*timeouts*/, ares_addrinfo* result)
    {
        static_cast<Query*>(data)->answered(1, status, result);
        if (result)
            ares_freeaddrinfo(result);
    }

    void socketState(int family, ares_socket_t fd, bool readable, bool writable) noexcept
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
                socket = std::make_shared<Socket>(m_executor, fd, family);
                try
                {
                    m_sockets.push_back(socket);
                }
                catch (...)
                {
                    unwatch(*socket); //< Or the descriptor would close c-ares's socket.
                    throw;
                }
            }
            socket->wantRead = readable;
            socket->wantWrite = writable;
            watch(socket);
        }
        catch (...)
        {
            // A socket that cannot be waited for would hold the lookup to its limit.
            m_channelBroken = true;
        }
    }

    void answered(int family, int status, const ares_addrinfo* result) noexcept
    {
        if (m_ended)
            return;
        try
        {
            FamilyAnswer answer;
            answer.family = family;
            if (status != ARES_SUCCESS)
            {
                answer.error = lookupError(status);
                m_answers.push_back(std::move(answer));
                return;
            }
            std::optional<int> ttl;
            std::size_t seen = 0;
            for (const ares_addrinfo_node* node = result ? result->nodes : nullptr;
                node && seen < kMaxEndpoints; node = node->ai_next)
            {
                if ((node->ai_family != AF_INET && node->ai_family != AF_INET6) || !node->ai_addr)
                    continue;
                asio::ip::tcp::endpoint endpoint;
                if (node->ai_addrlen > endpoint.capacity())
                    continue;
                std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
                endpoint.resize(node->ai_addrlen);
                ++seen;
                const asio::ip::address address = endpoint.address();
                if (unusable(address))
                {
                    std::string text = address.to_string();
                    if (std::find(answer.unusable.begin(), answer.unusable.end(), text)
                        == answer.unusable.end())
                    {
                        answer.unusable.push_back(std::move(text));
                    }
                    continue;
                }
                // A name listed twice (hosts file and DNS, or two lines) is tried once.
                if (std::find(answer.addresses.begin(), answer.addresses.end(), address)
                    == answer.addresses.end())
                {
                    answer.addresses.push_back(address);
                    ttl = std::min(ttl.value_or(node->ai_ttl), node->ai_ttl);
                }
            }
            answer.ttl = std::chrono::seconds(std::max(ttl.value_or(0), 0));
            if (answer.addresses.empty())
                answer.error = asio::error::no_data;
            m_answers.push_back(std::move(answer));
        }
        catch (...)
        {
            m_channelBroken = true;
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
        const Locked lock(*this);
        (write ? socket->writing : socket->reading) = false;
        if (m_ended || !m_channels[socket->family] || !socket->open
            || error == asio::error::operation_aborted)
        {
            return;
        }
        try
        {
            const ares_socket_t fd = socket->fd;
            ares_process_fd(m_channels[socket->family], write ? ARES_SOCKET_BAD : fd,
                write ? fd : ARES_SOCKET_BAD);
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
        const Locked lock(*this);
        if (m_ended || error || generation != m_retryGeneration)
            return;
        m_retryAt.reset();
        try
        {
            for (ares_channel channel: m_channels)
            {
                if (channel)
                    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
            afterAres();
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
        std::vector<FamilyAnswer> answers = std::move(m_answers);
        m_answers.clear();
        NameCache& cache = NameCache::instance();
        for (FamilyAnswer& answer: answers)
        {
            const bool gave = !answer.addresses.empty();
            tell(cache.familyAnswered(m_flight, answer.family, answer.error,
                std::move(answer.addresses), joined(answer.unusable), answer.ttl));
            if (gave && !m_delayArmed)
            {
                m_delayArmed = true;
                m_delayTimer.expires_after(kResolutionDelay);
                m_delayTimer.async_wait(
                    [self = shared_from_this()](const error_code& error) { self->at_delay(error); });
            }
        }
        if (m_channelBroken)
        {
            failChannel(makeError(Error::noResolver));
            return;
        }
        if (!answers.empty())
        {
            evaluate();
            if (m_ended)
                return;
        }
        if (NameCache::instance().progress(*m_flight).ended)
        {
            tearDown(); //< Both families answered: the channel has nothing more to do.
            if (m_phase == Phase::done)
                end();
            return;
        }
        timeval wait{};
        bool waits = false;
        for (ares_channel channel: m_channels)
        {
            timeval next{};
            if (channel && ares_timeout(channel, nullptr, &next)
                && (!waits || timercmp(&next, &wait, <)))
            {
                wait = next;
                waits = true;
            }
        }
        if (!waits)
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

    /// Hands on what the flight has for this lookup so far.
    void evaluate()
    {
        if (m_phase == Phase::done || !m_flight)
            return;
        const NameCache::Progress progress = NameCache::instance().progress(*m_flight);
        const bool gave = !progress.answer.v6.empty() || !progress.answer.v4.empty();
        if (m_phase == Phase::waiting)
        {
            if (gave && (progress.ended || progress.bothDone || progress.delayPassed))
            {
                deliver(progress.answer);
                m_phase = progress.ended ? Phase::done : Phase::following;
            }
            else if (progress.ended)
            {
                if (progress.abandoned)
                {
                    // Its leader went before the answers: this lookup asks (or waits) anew,
                    // unless too little of its limit is left for a server to answer (lookups of
                    // a name that never answers, started together, would each ask in turn).
                    m_flight.reset();
                    m_leader = false;
                    if (m_deadline - Clock::now() > kTryTimeout)
                        lookAndAct();
                    return;
                }
                if (progress.error == asio::error::host_not_found)
                    deliverFailure(progress.error, progress.unusable);
                else
                    useStale(progress.error);
            }
        }
        else if (m_phase == Phase::following)
        {
            Endpoints more;
            for (const auto& endpoint: ordered(progress.answer))
            {
                if (std::find(m_delivered.begin(), m_delivered.end(), endpoint.address())
                    == m_delivered.end())
                {
                    m_delivered.push_back(endpoint.address());
                    more.push_back(endpoint);
                }
            }
            if (!more.empty() || progress.ended)
                pushMore(std::move(more), progress.ended);
            if (progress.ended)
                m_phase = Phase::done;
        }
        if (m_phase == Phase::done && (!m_leader || progress.ended))
            end();
    }

    /// The servers failed: the name's last answer, if it has one, else the failure.
    void useStale(const error_code& error)
    {
        const std::optional<NameCache::Stale> stale = NameCache::instance().stale(m_key);
        if (!stale)
        {
            if (!m_flight || NameCache::instance().progress(*m_flight).ended)
            {
                deliverFailure(error, {});
                if (!m_leader)
                    end();
            }
            return; //< No answer yet: the flight goes on.
        }
        if (stale->log)
        {
            log(4, lumo::Formatter("Name lookup of %1: the DNS servers fail (%2); using its last "
                "answer, %3 s old, until they answer again")
                .args(QString::fromStdString(m_name), QString::fromStdString(error.message()),
                    static_cast<qint64>(stale->age.count()))
                .toQString());
        }
        deliver(stale->answer);
        m_phase = Phase::done;
        if (!m_leader || !m_flight || NameCache::instance().progress(*m_flight).ended)
            end();
    }

    /// The answer's addresses as endpoints: the one that connected last first, then IPv6 and
    /// IPv4 in turn.
    Endpoints ordered(const NameCache::Answer& answer) const
    {
        Endpoints endpoints;
        const std::optional<asio::ip::address> preferred = NameCache::instance().preferred(m_key);
        const auto add = [&](const asio::ip::address& address)
        {
            const asio::ip::tcp::endpoint endpoint(address, m_port);
            if (endpoints.size() < kMaxEndpoints
                && std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            {
                endpoints.push_back(endpoint);
            }
        };
        if (preferred)
        {
            const auto in = [&](const NameCache::Addresses& family)
            { return std::find(family.begin(), family.end(), *preferred) != family.end(); };
            if (in(answer.v6) || in(answer.v4))
                add(*preferred);
        }
        for (std::size_t i = 0; i < std::max(answer.v6.size(), answer.v4.size()); ++i)
        {
            if (i < answer.v6.size())
                add(answer.v6[i]);
            if (i < answer.v4.size())
                add(answer.v4[i]);
        }
        return endpoints;
    }

    void deliver(const NameCache::Answer& answer)
    {
        Endpoints endpoints = ordered(answer);
        for (const auto& endpoint: endpoints)
            m_delivered.push_back(endpoint.address());
        post(error_code(), std::move(endpoints));
        m_staleTimer.cancel();
    }

    void deliverFailure(error_code error, const std::string& unusableText)
    {
        if (error == asio::error::host_not_found && !unusableText.empty())
        {
            error = makeError(Error::noUsableAddress);
            m_failureText = m_name + " resolves to no usable address (" + unusableText + ")";
        }
        m_phase = Phase::done;
        post(error, {});
    }

    /// Posts the handler's call, once.
    void post(error_code error, Endpoints endpoints)
    {
        if (!m_handler)
            return;
        Delivery delivery{std::move(m_handler), error, std::move(endpoints)};
        m_handler = nullptr;
        try
        {
            asio::post(m_executor, std::move(delivery));
        }
        catch (...)
        {
            // No memory for the post: the delivery is whole still.
            m_dropped = std::move(delivery.handler);
            throw;
        }
    }

    void pushMore(Endpoints more, bool last)
    {
        m_moreBuffer.insert(m_moreBuffer.end(), more.begin(), more.end());
        m_moreLast = m_moreLast || last;
        flushMore();
    }

    void flushMore()
    {
        if (!m_more || (m_moreBuffer.empty() && !m_moreLast))
            return;
        asio::post(m_executor,
            [more = m_more, endpoints = std::move(m_moreBuffer), last = m_moreLast]() mutable
            { (*more)(std::move(endpoints), last); });
        m_moreBuffer.clear();
        if (m_moreLast)
            m_more.reset();
    }

    void tell(NameCache::Listeners listeners)
    {
        for (auto& listener: listeners)
        {
            if (listener.get() != this)
                m_toTell.push_back(std::move(listener));
        }
    }

    /// The handler goes unrun, destroyed once the mutex is released.
    void drop() noexcept
    {
        m_dropped = std::move(m_handler);
        m_handler = nullptr;
    }

    /// Out of memory inside a handler: the lookup ends with no_memory, or, when even that cannot
    /// be posted, its handler is dropped (the requester's own limit then ends its wait).
    void endWithoutResources() noexcept
    {
        try
        {
            if (m_phase == Phase::waiting)
                deliverFailure(asio::error::no_memory, {});
        }
        catch (...)
        {
            drop();
        }
        end();
    }

    /// Ends the lookup: its timers, its channel and sockets, and, when it leads, its flight
    /// (what came is kept; the lookups waiting for it look again).
    void end() noexcept
    {
        m_ended = true;
        m_phase = Phase::done;
        m_more.reset();
        error_code ignored;
        m_limitTimer.cancel(ignored);
        m_staleTimer.cancel(ignored);
        m_delayTimer.cancel(ignored);
        tearDown();
        if (m_leader && m_flight)
        {
            try
            {
                tell(NameCache::instance().abandon(m_flight));
            }
            catch (...)
            {
                // The others end by their own limits.
            }
        }
        m_flight.reset();
        m_leader = false;
    }

    void tearDown() noexcept
    {
        error_code ignored;
        m_retryTimer.cancel(ignored);
        m_retryAt.reset();
        ++m_retryGeneration;
        for (ares_channel& channel: m_channels)
        {
            if (channel)
            {
                // Closes its sockets (each told first) and ends its query (EDESTRUCTION, dropped).
                ares_destroy(channel);
                channel = nullptr;
            }
        }
        for (const auto& socket: m_sockets)
            unwatch(*socket);
        m_sockets.clear();
        m_answers.clear();
    }

    std::mutex m_mutex;
    const asio::any_io_executor m_executor;
    Handler m_handler; //< Empty once handed on or dropped.
    Handler m_dropped; //< Dropped under the mutex, destroyed after it.
    std::shared_ptr<MoreHandler> m_more;
    Endpoints m_moreBuffer; //< Addresses for m_more not posted yet.
    bool m_moreLast = false;
    NameCache::Listeners m_toTell; //< Told once the mutex is released.
    const std::string m_name;
    const std::uint16_t m_port;
    const std::string m_servers;
    const std::string m_key;
    std::string m_failureText;
    Phase m_phase = Phase::waiting;
    std::shared_ptr<NameCache::Flight> m_flight;
    bool m_leader = false;
    std::vector<asio::ip::address> m_delivered;
    struct ChannelTag
    {
        Query* query = nullptr;
        int family = 0;
    };
    ares_channel m_channels[2] = {nullptr, nullptr}; //< IPv6, IPv4.
    ChannelTag m_channelTags[2];
    std::vector<std::shared_ptr<Socket>> m_sockets; //< Open ones.
    asio::steady_timer m_retryTimer; //< The channel's next time-out.
    std::optional<Clock::time_point> m_retryAt; //< When m_retryTimer's pending wait ends.
    std::uint64_t m_retryGeneration = 0; //< Of the wait that is to act.
    asio::steady_timer m_limitTimer;
    Clock::time_point m_deadline; //< Of the limit.
    asio::steady_timer m_staleTimer;
    bool m_staleArmed = false;
    asio::steady_timer m_delayTimer;
    bool m_delayArmed = false;
    /// What the channel's callbacks recorded, handed on once the c-ares call has returned.
    std::vector<FamilyAnswer> m_answers;
    bool m_channelBroken = false;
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
    {
        return failed(
            "invalid host name (a space or control character, or longer than 253 characters)");
    }
    ParsedHost parsed;
    parsed.name = host;
    return parsed;
}

NameLookup::NameLookup(asio::any_io_executor executor): m_executor(std::move(executor))
{
}

NameLookup::~NameLookup()
{
    if (m_query)
        m_query->abandon(/*deliver*/ false);
}

void NameLookup::start(
    const std::string& name, std::uint16_t port, Handler handler, std::chrono::milliseconds limit)
{
    cancel();
    m_query.reset();
    // Validated when the setting was read.
    std::string servers = lumo::utils::ini().dnsServers.toStdString();
    m_key = NameCache::keyOf(servers, name);
    m_query = std::make_shared<Query>(
        m_executor, std::move(handler), name, port, std::move(servers), m_key);
    m_query->begin(limit);
}

void NameLookup::cancel()
{
    if (m_query)
        m_query->abandon(/*deliver*/ true);
}

bool NameLookup::pending() const
{
    return m_query && m_query->pending();
}

void NameLookup::follow(MoreHandler handler)
{
    if (m_query)
        m_query->follow(std::move(handler));
}

std::string NameLookup::failureText() const
{
    return m_query ? m_query->failureText() : std::string();
}

void NameLookup::connected(const asio::ip::address& address)
{
    if (!m_key.empty())
        NameCache::instance().connected(m_key, address);
}

void NameLookup::connectFailed()
{
    if (!m_key.empty())
        NameCache::instance().connectFailed(m_key);
}

} // namespace lumo::onvif::session_detail
