#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <platform/utils/move_only_func.h>

namespace lumo::onvif::session_detail {

/**
 * Turns the host of an endpoint into the addresses to connect to.
 *
 * An address written literally (IPv4, IPv6 with or without brackets, with an IPv6 zone) is read at
 * once by `parseHost`, with no lookup. A name is looked up with c-ares, never with the system's
 * resolver: no thread of the library ever sits in a call that cannot be stopped, so a lookup that
 * hangs holds no thread, no other lookup and no unload. Names resolve from the hosts file first,
 * then from the DNS servers of resolv.conf (or those of the `dnsServers` setting). No other source
 * (mDNS, NIS, ...) is asked.
 *
 * Both families are asked at once, as two queries (RFC 8305, section 3): once one has given
 * addresses, the other gets kResolutionDelay more, then the handler gets what came; addresses of a
 * family that answers later go to the `follow` handler. The lookup fails only when neither family
 * gives an address. Each DNS server gets about kTryTimeout per try (`options timeout:` and
 * `attempts:` of resolv.conf hold where set), with as many tries as let every server of the list
 * have its turn within kLimit. Addresses a camera cannot have (unspecified, broadcast, multicast,
 * IPv6 link-local without a zone) are left out. The handler gets IPv6 and IPv4 addresses in turn,
 * the one that connected last (`connected`) first, at most kMaxEndpoints.
 *
 * Answers are kept (NameCache), shared by every lookup of the library: a name asked while its
 * answer holds asks nobody, and concurrent lookups of one name wait for one query. When the
 * servers fail (no answer within kStaleWait, SERVFAIL, a refusal) a name answered before gets its
 * last answer, up to a day old; the first such use in an outage is logged.
 *
 * A lookup that asks has a c-ares channel of its own, whose sockets are waited for on the
 * executor given at construction (Asio descriptors that watch c-ares's sockets without owning
 * them) and whose time-outs run on a timer there. A lookup ends by its `limit` (the connect limit)
 * at the latest, whatever the servers do, and its channel and sockets are gone as it ends, also
 * when it is cancelled or its object destroyed: nothing of it is left running afterwards. Lookups
 * that wait for another's query look again when that one goes before its answer.
 *
 * Used like an Asio I/O object: the handler is always posted to the executor, never called inside
 * `start` or `cancel`. One lookup at a time per object; the object may be destroyed with a lookup
 * in progress (its handler is then dropped unrun), but before its executor's context, as any I/O
 * object, and its handler may own it. Thread safety: one object is used by one thread at a time,
 * which need not be the one that runs the executor.
 */
class NameLookup
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Handler = lumo::MoveOnlyFunc<void(boost::system::error_code, Endpoints)>;
    /// Addresses of a family that answered after the handler ran; `last` once no more come.
    using MoreHandler = lumo::MoveOnlyFunc<void(Endpoints more, bool last)>;

    /// The limit of a lookup when the requester gives none: the transport's connect limit.
    static constexpr std::chrono::milliseconds kLimit{10'000};
    /// At most this many addresses of one name are handed on (an answer may hold hundreds).
    static constexpr std::size_t kMaxEndpoints = 64;
    /// RFC 8305's resolution delay: how long one family's answer waits for the other's.
    static constexpr std::chrono::milliseconds kResolutionDelay{50};
    /// What a DNS server gets per try before the next one is asked.
    static constexpr std::chrono::milliseconds kTryTimeout{1000};
    /// How long a name answered before waits for its servers before its last answer is used
    /// (RFC 8767's client response timer).
    static constexpr std::chrono::milliseconds kStaleWait{1800};

    /// Failures of the lookup machinery itself (not of the name or the servers): this process ran
    /// out of something, not the camera.
    enum class Error
    {
        noResolver = 1, ///< No resolver channel could be set up (memory, descriptors).
        noUsableAddress, ///< The name resolves only to addresses no camera can have.
    };
    static const boost::system::error_category& errorCategory();
    static boost::system::error_code makeError(Error error);

    /// A host text of an endpoint: an address to connect to at once, a name to look up, or
    /// neither (`error` says why).
    struct ParsedHost
    {
        std::optional<boost::asio::ip::address> address;
        std::string name; ///< Set when the host is a name to look up.
        std::string error;
    };
    /**
     * Reads `host` as it stands in a URL's authority. A zone id of an IPv6 address follows "%25"
     * (RFC 6874; a bare "%" is taken too) and is percent-decoded, then taken as an interface name
     * or, when it is all digits, as an interface number. Brackets are for IPv6 only; a zone naming
     * no interface of this host is an error, not the wrong interface. A name with a control
     * character or space, or longer than a DNS name can be, is an error too.
     */
    static ParsedHost parseHost(std::string_view host);

    explicit NameLookup(boost::asio::any_io_executor executor);
    ~NameLookup();

    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /**
     * Starts looking `name` up (a lookup in progress is cancelled first); the handler gets the
     * endpoints (with `port`) or the error: asio::error::timed_out when `limit` passes first,
     * host_not_found when the name does not exist or has no address, host_not_found_try_again
     * when no server answered in time or one failed, errorCategory() ones for this process.
     */
    void start(const std::string& name, std::uint16_t port, Handler handler,
        std::chrono::milliseconds limit = kLimit);
    /// Ends the lookup in progress at once: its handler gets operation_aborted (posted), its
    /// channel and sockets are gone. Nothing happens when no handler is pending.
    void cancel();

    /// After the handler got addresses: whether more may still come (a family has not answered).
    bool pending() const;
    /// Takes the addresses that come after the handler (posted to the executor, in order, the
    /// last call with `last`); only while pending().
    void follow(MoreHandler handler);
    /// The text of the last failure that an error code does not say whole (noUsableAddress):
    /// "cam.a resolves to no usable address (0.0.0.0)".
    std::string failureText() const;
    /// The name of the last lookup connected at `address` (tried first next time), or failed.
    void connected(const boost::asio::ip::address& address);
    void connectFailed();

private:
    class Query;
    std::shared_ptr<Query> m_query;
    boost::asio::any_io_executor m_executor;
    std::string m_key; //< Of the last lookup, in the cache.
};

} // namespace lumo::onvif::session_detail
