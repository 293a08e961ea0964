#include "name_lookup.h"

#include <dlfcn.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <platform/log/log.h>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class NameLookupCategory: public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "lumo.name_lookup"; }

    std::string message(int value) const override
    {
        switch (static_cast<NameLookup::Error>(value))
        {
            case NameLookup::Error::tooManyLookups:
                return "too many name lookups in progress (at most "
                    + std::to_string(NameLookup::kMaxThreads) + " at once)";
            case NameLookup::Error::noThread:
                return "no thread for the name lookup";
        }
        return "name lookup error " + std::to_string(value);
    }
};

const lumo::log::Tag kLogTag("lumo::onvif::NameLookup");

void logAt(int level, const QString& text)
{
    if (lumo::log::maxLevel() < level)
        return;
    if (const auto logger = lumo::log::getLogger(kLogTag);
        logger && logger->isToBeLogged(level, kLogTag))
    {
        logger->log(level, kLogTag, text);
    }
}

constexpr int kWarning = 2;
constexpr int kInfo = 3;

// At dlclose this runs before any C++ static destructor of the library (at process exit, after
// them): from then on the library can no longer be kept mapped (the loader has decided), and
// trying would wait for the loader lock that the unloading thread holds.
std::atomic<bool> unloadStarted{false};
__attribute__((destructor)) void markUnloadStarted()
{
    unloadStarted = true;
}

/// Keeps this library mapped for the rest of the process; false when that cannot be done.
bool pinLibrary()
{
    if (unloadStarted)
        return false;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&pinLibrary), &info) == 0 || !info.dli_fname)
        return false;
    // The handle is kept on purpose: a later dlclose then unmaps nothing and runs no destructor
    // of the library, so a lookup thread may return into its code whenever the resolver lets it.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

struct PinStore
{
    std::mutex mutex;
    NameLookup::PinFunction function; //< Empty: pinLibrary.
    std::atomic<bool> pinned{false};
};

// Made before the pool, so that it outlives the pool's end.
PinStore pins;

/**
 * Keeps the library mapped from now on, once per process: called when a lookup is given up while
 * its thread is still inside the resolver, and at the unload's end for one past its limit. Never
 * called with a lock held (the pin takes the loader's lock). True when the library stays mapped.
 */
bool keepLibraryLoaded()
{
    if (pins.pinned)
        return true;
    NameLookup::PinFunction function;
    {
        std::lock_guard lock(pins.mutex);
        function = pins.function;
    }
    if (!(function ? function() : pinLibrary()))
        return false;
    if (!pins.pinned.exchange(true))
        logAt(kInfo, "The library stays loaded: a name lookup did not return in time");
    return true;
}

/**
 * The threads that run lookups: one per lookup in progress at most, an idle one taken before a
 * new one is started (a thread's start costs more than many a lookup from the hosts file), an
 * idle one ending after its idle time. The most recently idle thread takes the next lookup, so
 * under a steady rate the same few threads do all the work and the others reach their idle time
 * and end: the pool shrinks to what the rate needs after a burst of slow lookups.
 *
 * Stopped with the library, after everything that may still look a name up while it ends (the
 * pool is made when the library is loaded, before any function-local static such as the aio
 * threads and the record of live loops); see NameLookup for what the stop waits for. Each thread
 * holds the pool, so one left to end by itself (the library stays mapped then) finds it intact.
 */
class ThreadPool: public std::enable_shared_from_this<ThreadPool>
{
public:
    using Job = lumo::MoveOnlyFunc<void()>;
    using Clock = std::chrono::steady_clock;
    static constexpr auto kIdleTime = std::chrono::seconds(10);

    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Runs `job`, a lookup whose requester waits for it until `deadline`.
    error_code run(Job job, Clock::time_point deadline)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return NameLookup::makeError(NameLookup::Error::noThread);
        if (!m_idle.empty())
        {
            Worker* const worker = m_idle.back();
            m_idle.pop_back();
            worker->job = std::move(job);
            worker->deadline = deadline;
            worker->wake.notify_one();
            return {};
        }
        if (m_workers.size() >= NameLookup::kMaxThreads)
            return NameLookup::makeError(NameLookup::Error::tooManyLookups);
        auto worker = std::make_unique<Worker>();
        worker->deadline = deadline;
        try
        {
            // Started under the lock, so that the thread's handle is in place before it can end.
            worker->thread = std::thread(
                [self = shared_from_this(), worker = worker.get(), job = std::move(job)]() mutable
                { self->work(worker, std::move(job)); });
        }
        catch (const std::system_error&)
        {
            return NameLookup::makeError(NameLookup::Error::noThread);
        }
        m_workers.push_back(std::move(worker));
        return {};
    }

    std::size_t busy()
    {
        std::lock_guard lock(m_mutex);
        return m_workers.size() - m_idle.size();
    }

    bool stopping() const { return m_stopping; }

    void setIdleTime(std::chrono::milliseconds idleTime)
    {
        std::lock_guard lock(m_mutex);
        m_idleTime = idleTime;
        for (Worker* const worker: m_idle)
            worker->wake.notify_one(); //< Idle ones measure their wait anew.
    }

    /**
     * No lookup starts any more and none delivers. Idle threads end at once; a busy one is waited
     * for until its lookup's deadline. One still busy after that is left to end by itself if the
     * library can be kept mapped (always at process exit; at an unload only when it was pinned
     * before); otherwise it is waited for until the resolver returns. Every thread that ended is
     * joined.
     */
    void stop()
    {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            for (Worker* const worker: m_idle)
                worker->wake.notify_one();
            m_changed.wait(lock, [this] { return m_idle.empty(); });
            Clock::time_point until = Clock::now();
            for (const auto& worker: m_workers)
                until = std::max(until, worker->deadline);
            const auto withinLimits =
                [this]
                {
                    const Clock::time_point now = Clock::now();
                    return std::any_of(m_workers.begin(), m_workers.end(),
                        [now](const auto& worker) { return worker->deadline > now; });
                };
            m_changed.wait_until(lock, until, [&] { return !withinLimits(); });
            const auto allEnded = [this] { return m_workers.empty(); };
            if (!allEnded())
            {
                lock.unlock();
                const bool mapped = keepLibraryLoaded();
                lock.lock();
                if (mapped)
                {
                    for (const auto& worker: m_workers)
                    {
                        if (worker->thread.joinable())
                            worker->thread.detach();
                    }
                }
                else if (!allEnded())
                {
                    logAt(kWarning, QString::fromLatin1(
                        "Unloading waits for %1 name lookup(s) still in the system's resolver")
                            .arg(m_workers.size()));
                    m_changed.wait(lock, allEnded);
                }
            }
            ended = std::move(m_ended);
            m_ended.clear();
        }
        for (std::thread& thread: ended)
        {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    struct Worker
    {
        std::thread thread;
        std::condition_variable wake;
        Job job; //< Handed over while the worker is idle.
        Clock::time_point deadline; //< Of the lookup in progress.
    };

    void work(Worker* worker, Job job)
    {
        // Not the name of the thread that started this one (an aio thread's, as a rule).
        pthread_setname_np(pthread_self(), "lumo-lookup");
        std::unique_lock lock(m_mutex);
        for (;;)
        {
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (m_stopping)
                break;
            m_idle.push_back(worker);
            const Clock::time_point idleSince = Clock::now();
            while (!worker->job && !m_stopping && Clock::now() < idleSince + m_idleTime)
                worker->wake.wait_until(lock, idleSince + m_idleTime);
            if (!worker->job)
            {
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), worker));
                break;
            }
            job = std::move(worker->job);
            worker->job = nullptr;
        }

        // This thread is joined by the next one to end, or by the stop: so every thread is
        // joined, and at most one ended thread waits for it at a time. One left to end by itself
        // is detached, and so are the ones it takes here.
        std::vector<std::thread> previous = std::move(m_ended);
        m_ended.clear();
        const auto owned = std::find_if(m_workers.begin(), m_workers.end(),
            [worker](const std::unique_ptr<Worker>& w) { return w.get() == worker; });
        m_ended.push_back(std::move((*owned)->thread));
        m_workers.erase(owned);
        m_changed.notify_all();
        lock.unlock();
        for (std::thread& thread: previous)
        {
            if (thread.joinable())
                thread.join();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed; //< Notified as threads end.
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<Worker*> m_idle; //< The most recently idle last.
    std::vector<std::thread> m_ended; //< Threads that ended, not joined yet.
    std::chrono::milliseconds m_idleTime = kIdleTime;
    std::atomic<bool> m_stopping{false};
};

struct FunctionStore
{
    std::mutex mutex;
    std::shared_ptr<const NameLookup::Function> function;
};

/// Stops the pool as the library is unloaded or the process exits.
struct PoolOwner
{
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    ~PoolOwner() { pool->stop(); }
};

// Made when the library is loaded and destroyed when it is unloaded, after every function-local
// static: the store first, so that it outlives the pool (jobs hold their own function's share).
FunctionStore functions;
PoolOwner poolOwner;

std::shared_ptr<const NameLookup::Function> currentFunction()
{
    FunctionStore& store = functions;
    std::lock_guard lock(store.mutex);
    if (!store.function)
        store.function = std::make_shared<const NameLookup::Function>(&NameLookup::systemLookup);
    return store.function;
}

error_code lookupError(int code)
{
    switch (code)
    {
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        case EAI_SYSTEM: return error_code(errno, boost::system::system_category());
        default: return asio::error::host_not_found; //< EAI_NONAME, EAI_NODATA, ...
    }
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

struct NameLookup::Pending
{
    std::mutex mutex;
    Handler handler; //< Empty once handed on or dropped.
    std::optional<asio::any_io_executor> executor; //< Reset with it: the context may go then.
    bool returned = false; //< The resolver returned (or the lookup never started).

    /// Hands the handler its outcome on the executor, unless it is gone already.
    void deliver(error_code error, Endpoints endpoints)
    {
        std::lock_guard lock(mutex);
        post(error, std::move(endpoints));
    }

    /// The lookup's thread: the resolver returned. Once the pool stops, the result goes nowhere:
    /// at process exit the executor's context may be gone already.
    void finish(error_code error, Endpoints endpoints, bool stopping)
    {
        std::lock_guard lock(mutex);
        returned = true;
        if (!stopping)
            post(error, std::move(endpoints));
    }

    /**
     * The requester gives up: the handler gets operation_aborted (posted), or is moved to
     * `*dropped` when that is given. True when the lookup's thread is inside the resolver then.
     */
    bool abandon(Handler* dropped)
    {
        std::lock_guard lock(mutex);
        const bool wasWaiting = static_cast<bool>(handler);
        if (dropped)
        {
            *dropped = std::move(handler);
            handler = nullptr;
            executor.reset();
        }
        else
        {
            post(asio::error::operation_aborted, {});
        }
        return wasWaiting && !returned;
    }

private:
    void post(error_code error, Endpoints endpoints)
    {
        if (!handler)
            return;
        // Posted under the lock: whoever drops the handler (and then perhaps the executor's
        // context) waits for this to finish.
        asio::post(*executor,
            [handler = std::move(handler), error, endpoints = std::move(endpoints)]() mutable
            { handler(error, std::move(endpoints)); });
        handler = nullptr;
        executor.reset();
    }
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
    ParsedHost parsed;
    parsed.name = host;
    return parsed;
}

NameLookup::NameLookup(asio::any_io_executor executor): m_executor(std::move(executor))
{
}

NameLookup::~NameLookup()
{
    if (!m_pending)
        return;
    Handler dropped; //< Destroyed outside the lock.
    if (m_pending->abandon(&dropped))
        keepLibraryLoaded();
}

void NameLookup::start(
    const std::string& name, std::uint16_t port, Handler handler, std::chrono::milliseconds limit)
{
    cancel();
    auto pending = std::make_shared<Pending>();
    pending->handler = std::move(handler);
    pending->executor = m_executor;
    m_pending = pending;

    const std::shared_ptr<ThreadPool>& threads = poolOwner.pool;
    const error_code error = threads->run(
        [pending, function = currentFunction(), name, port,
            pool = threads.get()]() mutable
        {
            Result result;
            try
            {
                result = (*function)(name, port);
            }
            catch (...)
            {
                result = Result{asio::error::no_recovery, {}};
            }
            if (!result.error && result.endpoints.empty())
                result.error = asio::error::host_not_found;
            // The thread that runs this holds the pool.
            pending->finish(result.error, std::move(result.endpoints), pool->stopping());
        },
        ThreadPool::Clock::now() + limit);
    if (error)
    {
        pending->returned = true;
        pending->deliver(error, {});
    }
}

void NameLookup::cancel()
{
    if (m_pending && m_pending->abandon(nullptr))
        keepLibraryLoaded();
}

std::size_t NameLookup::lookupsRunning()
{
    return poolOwner.pool->busy();
}

void NameLookup::setIdleTime(std::chrono::milliseconds idleTime)
{
    poolOwner.pool->setIdleTime(idleTime);
}

void NameLookup::setFunction(Function function)
{
    FunctionStore& store = functions;
    std::lock_guard lock(store.mutex);
    store.function = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
}

void NameLookup::setPinFunction(PinFunction pin)
{
    std::lock_guard lock(pins.mutex);
    pins.function = std::move(pin);
    pins.pinned = false;
}

void NameLookup::stopThreads()
{
    poolOwner.pool->stop();
}

NameLookup::Result NameLookup::systemLookup(const std::string& name, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int code = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (code != 0)
        return Result{lookupError(code), {}};
    Result result;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next)
    {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || !entry->ai_addr)
            continue;
        asio::ip::tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity())
            continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        result.endpoints.push_back(endpoint);
    }
    freeaddrinfo(list);
    return result;
}

} // namespace lumo::onvif::session_detail
