#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
 * once by `parseHost`, with no thread. A name is looked up with the system's resolver on a thread
 * of its own (taken from idle ones, the most recently idle first; an idle one ends after 10 s
 * unused, so a steady rate keeps only the threads it needs): getaddrinfo cannot be cancelled, and
 * a lookup that hangs must hold neither its waiter past its time limit nor any other lookup. The
 * waiter gets the result or, when it cancels first, operation_aborted; a result that comes after
 * that is dropped. At most kMaxThreads lookups run at once; beyond that a lookup fails at once
 * (`tooManyLookups`), since each abandoned one keeps its thread until the resolver returns.
 *
 * The threads are named "lumo-lookup". When the library is unloaded (or the process exits) idle
 * threads end at once, and the unload waits for a thread still inside the resolver until the
 * resolver returns, since that thread returns into this library's code; every thread is joined.
 *
 * Used like an Asio I/O object: the handler is always posted to the executor given at
 * construction, never called inside `start` or `cancel`. One lookup at a time per object; the
 * object may be destroyed with a lookup in progress (its handler is then dropped unrun).
 * Thread safety: one object is used by one thread at a time; the lookup threads only touch the
 * lookup's own shared state.
 */
class NameLookup
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Handler = lumo::MoveOnlyFunc<void(boost::system::error_code, Endpoints)>;

    struct Result
    {
        boost::system::error_code error;
        Endpoints endpoints;
    };
    /// What runs on the lookup thread: the system's resolver, or a stand-in set by a test.
    using Function = std::function<Result(const std::string& name, std::uint16_t port)>;

    static constexpr std::size_t kMaxThreads = 256;

    /// Failures of the lookup machinery itself (not of the resolver); both mean that this process
    /// ran out of something, not that the name is wrong.
    enum class Error
    {
        tooManyLookups = 1, ///< kMaxThreads lookups are in progress.
        noThread, ///< The system gave no thread for the lookup.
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
     * no interface of this host is an error, not the wrong interface.
     */
    static ParsedHost parseHost(std::string_view host);

    explicit NameLookup(boost::asio::any_io_executor executor);
    ~NameLookup();

    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /// Starts looking `name` up; the handler gets the endpoints (with `port`) or the error.
    void start(const std::string& name, std::uint16_t port, Handler handler);
    /// The handler of the lookup in progress gets operation_aborted (posted), and the lookup's
    /// result is dropped when it comes. Nothing happens when no handler is pending.
    void cancel();

    /// Lookups whose resolver has not returned yet (abandoned ones included).
    static std::size_t lookupsRunning();
    /// Replaces the resolver for later lookups; an empty function restores the system's. For
    /// tests (a resolver that hangs, names that only the test knows).
    static void setFunction(Function function);
    /// How long an idle lookup thread waits for another lookup before it ends (10 s unless set);
    /// threads idle already measure their wait anew. For tests, which scale it down.
    static void setIdleTime(std::chrono::milliseconds idleTime);
    /// The system's resolver (getaddrinfo), as the lookup thread runs it.
    static Result systemLookup(const std::string& name, std::uint16_t port);

private:
    struct Pending;
    std::shared_ptr<Pending> m_pending;
    boost::asio::any_io_executor m_executor;
};

} // namespace lumo::onvif::session_detail
