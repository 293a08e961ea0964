/*
 * Implements the process-wide name cache: look() tells each lookup whether a cached answer, a
 * cached failure, a running flight or a new flight serves it. The leader reports each family
 * through familyAnswered() and the resolution delay through delayPassed(), and end() folds the
 * flight's outcome into the name's entry. Every call that reads or changes entries or flights
 * takes the one mutex; entryFor(), end() and take() expect it held. Listeners are only collected
 * and returned, so callers tell them after the lock is released. stale(), preferred(), connected()
 * and connectFailed() adjust an entry by key without touching its flight.
 */
#include "name_cache.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/error.hpp>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// Made as the library is loaded, so before the aio threads (made on first use) and gone after
/// them: nothing that runs a lookup outlives it.
NameCache cache;

// True when either family of the answer lists the address; used to keep a preferred address only
// while the current answer still holds it.
bool holds(const NameCache::Answer& answer, const asio::ip::address& address)
{
    return std::find(answer.v6.begin(), answer.v6.end(), address) != answer.v6.end()
        || std::find(answer.v4.begin(), answer.v4.end(), address) != answer.v4.end();
}

// An answer with no address in either family counts as no answer: end() then takes one of its
// failure branches instead of caching it.
bool usable(const NameCache::Answer& answer)
{
    return !answer.v6.empty() || !answer.v4.empty();
}

} // namespace

NameCache& NameCache::instance()
{
    return cache;
}

NameCache::~NameCache() = default;

std::string NameCache::keyOf(const std::string& servers, const std::string& name)
{
    std::string key = servers;
    key += '\n';
    // Names are case-blind, and "cam." is "cam".
    const std::size_t length = name.ends_with('.') ? name.size() - 1 : name.size();
    for (std::size_t i = 0; i < length; ++i)
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return key;
}

// Caller holds the mutex. Returns the key's entry, making room first when kMaxNames are kept; the
// pointer stays valid until that entry is erased, since unordered_map keeps element addresses
// across rehashing.
NameCache::Entry* NameCache::entryFor(const std::string& key, Clock::time_point now)
{
    if (const auto found = m_entries.find(key); found != m_entries.end())
        return &found->second;
    if (m_entries.size() >= kMaxNames)
    {
        // First pass drops every entry nothing depends on: no flight, no negative answer still
        // running, and no answer or one too old to serve even stale.
        std::erase_if(m_entries,
            [now](const auto& item)
            {
                const Entry& entry = item.second;
                return !entry.flight && entry.negativeUntil <= now
                    && (!entry.answer || now - entry.answeredAt >= kStaleLimit);
            });
    }
    // Still full: the least recently used entry without a flight goes.
    if (m_entries.size() >= kMaxNames)
    {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        {
            if (!it->second.flight && (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        if (oldest == m_entries.end())
            return nullptr; //< Every one in flight: this one is looked up uncached.
        m_entries.erase(oldest);
    }
    // A new entry has no answer and no flight, so look() goes on to lead.
    return &m_entries[key];
}

NameCache::Look NameCache::look(const std::string& key, const std::weak_ptr<Listener>& listener)
{
    const auto now = Clock::now();
    Look look;
    const std::lock_guard lock(m_mutex);
    Entry* const entry = entryFor(key, now);
    if (entry)
    {
        entry->lastUse = now;
        // Order matters: a negative answer wins over an older positive one, then a fresh or
        // stale-served answer, then joining a flight, else leading one.
        if (entry->negativeUntil > now)
        {
            look.kind = Look::Kind::failed;
            look.error = entry->negativeError;
            look.text = entry->negativeText;
            return look;
        }
        // Example: answered with TTL 60 at t, it expires at t+60; a stale() call at t+70 sets
        // staleUntil to t+100, and looks until then are answered without asking.
        if (entry->answer && (entry->expires > now || entry->staleUntil > now))
        {
            look.kind = Look::Kind::answered;
            look.answer = *entry->answer;
            return look;
        }
        // Lets the caller arm its stale timer: an expired answer younger than kStaleLimit may
        // serve if the servers fail.
        look.staleKept = entry->answer && now - entry->answeredAt < kStaleLimit;
        if (entry->flight && !entry->flight->ended)
        {
            // Listeners of lookups that have gone are pruned, so the list grows only with live
            // joiners.
            std::erase_if(entry->flight->listeners,
                [](const std::weak_ptr<Listener>& known) { return known.expired(); });
            entry->flight->listeners.push_back(listener);
            look.kind = Look::Kind::join;
            look.flight = entry->flight;
            return look;
        }
    }
    // With no entry (every slot held by a flight) the flight is recorded nowhere: nobody joins it,
    // and end() caches nothing from it.
    look.kind = Look::Kind::lead;
    look.flight = std::make_shared<Flight>();
    look.flight->key = key;
    look.flight->listeners.push_back(listener);
    if (entry)
        entry->flight = look.flight;
    return look;
}

NameCache::Progress NameCache::progress(const Flight& flight) const
{
    const std::lock_guard lock(m_mutex);
    Progress progress;
    progress.answer = flight.answer;
    progress.bothDone = flight.done[0] && flight.done[1];
    progress.delayPassed = flight.delayPassed;
    progress.ended = flight.ended;
    progress.abandoned = flight.abandoned;
    progress.error = flight.error;
    progress.unusable = flight.unusable;
    return progress;
}

NameCache::Listeners NameCache::take(Flight& flight)
{
    Listeners listeners;
    for (const auto& weak: flight.listeners)
    {
        if (auto listener = weak.lock())
            listeners.push_back(std::move(listener));
    }
    return listeners;
}

NameCache::Listeners NameCache::familyAnswered(const std::shared_ptr<Flight>& flight, int family,
    error_code error, Addresses addresses, std::string unusable, std::chrono::seconds ttl)
{
    const std::lock_guard lock(m_mutex);
    // The first report of a family wins; reports after the end, or a second one for the family,
    // are ignored.
    if (flight->ended || flight->done[family])
        return {};
    flight->done[family] = true;
    flight->errors[family] = error;
    Addresses& known = family == 0 ? flight->answer.v6 : flight->answer.v4;
    for (const auto& address: addresses)
    {
        if (std::find(known.begin(), known.end(), address) == known.end())
            known.push_back(address);
    }
    // Only a family that gave addresses lowers the TTL. Example: IPv6 with 30 s and IPv4 with 120
    // s give 30; a flight with no addresses keeps kMaxTtl.
    if (!addresses.empty())
        flight->ttl = std::min(flight->ttl, ttl);
    if (!unusable.empty())
        flight->unusable += (flight->unusable.empty() ? "" : ", ") + unusable;
    // The second family ends the flight; after the first, the listeners are returned so they can
    // use the partial answer.
    if (flight->done[0] && flight->done[1])
        return end(*flight, /*abandoned*/ false);
    return take(*flight);
}

NameCache::Listeners NameCache::delayPassed(const std::shared_ptr<Flight>& flight)
{
    const std::lock_guard lock(m_mutex);
    if (flight->ended)
        return {};
    flight->delayPassed = true;
    return take(*flight);
}

NameCache::Listeners NameCache::abandon(const std::shared_ptr<Flight>& flight)
{
    const std::lock_guard lock(m_mutex);
    if (flight->ended)
        return {};
    return end(*flight, /*abandoned*/ true);
}

void NameCache::forget(const std::shared_ptr<Flight>& flight)
{
    const std::lock_guard lock(m_mutex);
    if (!flight->ended)
        (void) end(*flight, /*abandoned*/ true, /*tell*/ false);
}

// Caller holds the mutex. The entry is updated only while it still points at this flight, so a
// flight ended late cannot overwrite a newer one's entry.
NameCache::Listeners NameCache::end(Flight& flight, bool abandoned, bool tell)
{
    const auto now = Clock::now();
    flight.ended = true;
    flight.abandoned = abandoned;
    Entry* entry = nullptr;
    if (const auto found = m_entries.find(flight.key);
        found != m_entries.end() && found->second.flight.get() == &flight)
    {
        entry = &found->second;
        entry->flight.reset();
    }
    if (usable(flight.answer))
    {
        if (entry)
        {
            entry->answer = flight.answer;
            // Example: TTL 0 caches for 1 s, TTL 3600 for 300 s. Addresses of an abandoned flight
            // are cached too.
            entry->expires = now + std::clamp(flight.ttl, std::chrono::seconds(kMinTtl), std::chrono::seconds(kMaxTtl));
            entry->answeredAt = now;
            entry->staleUntil = {};
            entry->staleLogged = false;
            entry->negativeUntil = {};
            if (entry->preferred && !holds(*entry->answer, *entry->preferred))
                entry->preferred.reset();
        }
    }
    else if (abandoned)
    {
        // No address and abandoned: the entry is left as it was, so its older answer can still
        // serve.
        flight.error = asio::error::operation_aborted;
    }
    else if (flight.errors[0] == asio::error::host_not_found
        || flight.errors[1] == asio::error::host_not_found
        || (flight.errors[0] == asio::error::no_data && flight.errors[1] == asio::error::no_data))
    {
        // The name is not there, or neither family has an address (a camera can have): that is
        // an answer, and the one before no longer holds. One family's "no address" while the
        // other fails is not: the last answer may serve.
        flight.error = asio::error::host_not_found;
        if (entry)
        {
            entry->answer.reset();
            entry->preferred.reset();
            entry->negativeUntil = now + kNegativeTtl;
            entry->negativeError = flight.error;
            entry->negativeText = flight.unusable;
        }
    }
    else
    {
        // Any other failure, including one family's no_data beside a server failure, keeps the
        // entry; the IPv4 error is reported before the IPv6 one.
        flight.error = flight.errors[1] ? flight.errors[1] : flight.errors[0];
        if (!flight.error)
            flight.error = asio::error::host_not_found_try_again;
    }
    // forget() passes tell false: nobody is told, but the listener list is still cleared.
    Listeners listeners = tell ? take(flight) : Listeners();
    flight.listeners.clear();
    return listeners;
}

std::optional<NameCache::Stale> NameCache::stale(const std::string& key)
{
    const auto now = Clock::now();
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || !found->second.answer
        || now - found->second.answeredAt >= kStaleLimit)
    {
        return std::nullopt;
    }
    Entry& entry = found->second;
    // log is true only for the first stale use since the last fresh answer, as end() clears
    // staleLogged.
    Stale stale{*entry.answer, !entry.staleLogged,
        std::chrono::duration_cast<std::chrono::seconds>(now - entry.answeredAt)};
    entry.staleLogged = true;
    // Only an expired answer gets the stale window that lets look() serve it for kStaleTtl without
    // asking.
    if (entry.expires <= now)
        entry.staleUntil = now + kStaleTtl;
    return stale;
}

std::optional<asio::ip::address> NameCache::preferred(const std::string& key) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.preferred;
}

void NameCache::connected(const std::string& key, const asio::ip::address& address)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    // An address not in the current answer is not recorded, so ordering never puts forward an
    // address the name no longer has.
    if (found != m_entries.end() && found->second.answer && holds(*found->second.answer, address))
        found->second.preferred = address;
}

void NameCache::connectFailed(const std::string& key)
{
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_entries.find(key); found != m_entries.end())
        found->second.preferred.reset();
}

std::size_t NameCache::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace lumo::onvif::session_detail
