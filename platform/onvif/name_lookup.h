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
 * The threads are named "lumo-lookup". A lookup has a limit (its requester's, the connect limit,
 * 10 s unless given). When its requester gives up (cancels, or destroys the object, as the
 * transport does when the limit passes) while the thread is still inside the resolver, the
 * library is kept mapped for the rest of the process (once: "The library stays loaded: a name
 * lookup did not return in time"): that thread returns into this library's code whenever the
 * resolver lets it, and a later unload then unmaps nothing and runs no destructor of the library.
 * The pin must come before the unload starts: once the loader runs the library's destructors it
 * has decided to unmap it, and holds its lock, which the pin would wait for.
 *
 * When the library is unloaded (or the process exits) no lookup starts or delivers any more
 * (its executor's context may be gone); idle threads end at once; a thread inside the resolver
 * is waited for until its lookup's limit passes. One still inside it after that is left to end by
 * itself when the library stays mapped (always at process exit). Otherwise nothing is safe but
 * waiting, since it returns into this library's code, which the unload would unmap: the unload
 * waits until the resolver returns (warning "Unloading waits for N name lookup(s) still in the
 * system's resolver"). That takes a lookup started less than its limit before the unload (or
 * given up only during it) and hung past that limit; a lookup that hung before the unload was
 * given up before it, and so pinned the library. The rare pin that starts just as the unload
 * takes the loader's lock would wait for the unload, which waits for its thread.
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
    /// The limit of a lookup when the requester gives none: the transport's connect limit.
    static constexpr std::chrono::milliseconds kLimit{10'000};
    /// Keeps the library mapped; true when it stays mapped.
    using PinFunction = std::function<bool()>;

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

    /// Starts looking `name` up; the handler gets the endpoints (with `port`) or the error. The
    /// requester waits for it until `limit` (it cancels then), an unload as long (see above).
    void start(const std::string& name, std::uint16_t port, Handler handler,
        std::chrono::milliseconds limit = kLimit);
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
    /// Replaces what keeps the library mapped once a lookup is given up inside the resolver (or
    /// passed its limit at the end); an empty function restores the real one. Either forgets
    /// that the library was pinned. For tests, which must not pin their own program.
    static void setPinFunction(PinFunction pin);
    /// Ends the lookup threads as an unload does (see above); lookups started later fail with
    /// noThread. Run as the library is unloaded or the process exits; tests run it in a child.
    static void stopThreads();
    /// The system's resolver (getaddrinfo), as the lookup thread runs it.
    static Result systemLookup(const std::string& name, std::uint16_t port);

private:
    struct Pending;
    std::shared_ptr<Pending> m_pending;
    boost::asio::any_io_executor m_executor;
};

} // namespace lumo::onvif::session_detail
