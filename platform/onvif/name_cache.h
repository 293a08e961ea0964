#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace lumo::onvif::session_detail {

/**
 * What the library knows of the names it looked up, shared by every lookup of the process: each
 * name's last answer for the time its records allow (kMinTtl..kMaxTtl), "no such name" for
 * kNegativeTtl, the lookup in flight that concurrent lookups of the name wait for instead of
 * asking again, the answer kept up to kStaleLimit to use while the DNS servers fail (RFC 8767),
 * and the address that connected last (tried first next time). A name is keyed together with the
 * DNS servers asked, so a change of the `dnsServers` setting asks again.
 *
 * Only data: no I/O, no timer, no handler runs here. Its mutex is held briefly, never across a
 * call out (listeners are handed back to be told outside it). At most kMaxNames names are kept;
 * one more drops those that expired, or else the one used longest ago (never one in flight).
 * A static of the library: it goes at unload, after the aio threads and everything they run.
 */
class NameCache
{
public:
    using Clock = std::chrono::steady_clock;
    using Addresses = std::vector<boost::asio::ip::address>;

    static constexpr std::chrono::seconds kMinTtl{1};
    static constexpr std::chrono::seconds kMaxTtl{300};
    static constexpr std::chrono::seconds kNegativeTtl{5};
    static constexpr std::chrono::hours kStaleLimit{24};
    /// How long an answer used stale serves without asking again (RFC 8767's stale TTL).
    static constexpr std::chrono::seconds kStaleTtl{30};
    static constexpr std::size_t kMaxNames = 4096;

    /// Told (from under no lock of the cache) that its flight changed; posts, never runs there.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void flightChanged() = 0;
    };

    /// A name's addresses, each family in the order the servers gave it.
    struct Answer
    {
        Addresses v6;
        Addresses v4;
    };

    /// One lookup in flight: what each family gave so far. Read and written under the cache's
    /// mutex only (through snapshot() and the calls below).
    struct Flight
    {
        std::string key;
        Answer answer;
        bool done[2] = {false, false}; //< Per family: v6, v4.
        /// Per family: host_not_found (no such name), no_data (no address of the family), or
        /// how the servers failed.
        boost::system::error_code errors[2];
        std::string unusable; //< What was left out of the answers, as text.
        std::chrono::seconds ttl = kMaxTtl;
        bool delayPassed = false; //< The resolution delay after a first family's answer.
        bool ended = false;
        bool abandoned = false; //< Ended by its leader's going, not by its answers.
        boost::system::error_code error; //< When it ended with no address.
        std::vector<std::weak_ptr<Listener>> listeners;
    };

    /// A copy of a flight's state.
    struct Progress
    {
        Answer answer;
        bool bothDone = false;
        bool delayPassed = false;
        bool ended = false;
        bool abandoned = false;
        boost::system::error_code error;
        std::string unusable;
    };

    /// What a lookup does, having looked here first.
    struct Look
    {
        enum class Kind
        {
            answered, ///< `answer` holds (fresh, or stale while stale ones are served).
            failed, ///< `error` (and `text`) holds for a while still.
            join, ///< Wait for `flight`, run by another lookup.
            lead, ///< Run `flight`: ask the servers.
        };
        Kind kind = Kind::lead;
        Answer answer;
        boost::system::error_code error;
        std::string text;
        std::shared_ptr<Flight> flight;
        bool staleKept = false; ///< An answer to use stale is there, should the servers fail.
    };

    /// A stale answer handed out; `log` for the first such use in an outage.
    struct Stale
    {
        Answer answer;
        bool log = false;
        std::chrono::seconds age{0};
    };

    using Listeners = std::vector<std::shared_ptr<Listener>>;

    static NameCache& instance();
    /// The cache's key of `name` asked of `servers` (the setting's text; empty: resolv.conf's).
    static std::string keyOf(const std::string& servers, const std::string& name);

    Look look(const std::string& key, const std::weak_ptr<Listener>& listener);
    Progress progress(const Flight& flight) const;

    /// The leader's news. Each returns the listeners to tell (the caller among them).
    Listeners familyAnswered(const std::shared_ptr<Flight>& flight, int family,
        boost::system::error_code error, Addresses addresses, std::string unusable,
        std::chrono::seconds ttl);
    Listeners delayPassed(const std::shared_ptr<Flight>& flight);
    /// The leader goes before the answers came: what came is kept, the waiters look again.
    Listeners abandon(const std::shared_ptr<Flight>& flight);
    /// As abandon(), telling nobody (the leader goes with its executor's context, and so may
    /// the others'): those waiting end by their own limits.
    void forget(const std::shared_ptr<Flight>& flight);

    /// The name's last answer, if there is one of the last kStaleLimit, to use as the servers fail.
    std::optional<Stale> stale(const std::string& key);

    std::optional<boost::asio::ip::address> preferred(const std::string& key) const;
    void connected(const std::string& key, const boost::asio::ip::address& address);
    void connectFailed(const std::string& key);

    /// Names kept (for tests).
    std::size_t size() const;

    NameCache() = default;
    ~NameCache();
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;

private:
    struct Entry
    {
        std::optional<Answer> answer;
        Clock::time_point expires; //< Of the answer.
        Clock::time_point answeredAt;
        Clock::time_point staleUntil; //< A stale answer handed out serves until then.
        bool staleLogged = false;
        Clock::time_point negativeUntil;
        boost::system::error_code negativeError;
        std::string negativeText;
        std::optional<boost::asio::ip::address> preferred;
        std::shared_ptr<Flight> flight;
        Clock::time_point lastUse;
    };

    Entry* entryFor(const std::string& key, Clock::time_point now);
    Listeners end(Flight& flight, bool abandoned, bool tell = true);
    static Listeners take(Flight& flight);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace lumo::onvif::session_detail
