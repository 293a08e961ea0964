#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumo::test {

/**
 * A DNS server on 127.0.0.1 (UDP) that answers from a script, for lookups that must not leave the
 * machine: per name, its addresses (A records for the IPv4 ones, AAAA for the IPv6 ones, in the
 * order given, with the script's TTL), at once or after a delay; or never; or "no such name"
 * (NXDOMAIN); or a server failure (SERVFAIL). One family may go unanswered (as a box in front of a
 * server that drops AAAA queries does), and the whole server may fall silent (`setSilent`). A name
 * not in the script does not exist either. The script may change at any time and holds for
 * queries that arrive afterwards. Answers are small (a few records), so a client never needs TCP.
 * `refusingServer()` names a server that refuses (a closed port).
 *
 * Header-only: the host's tests, which link no support library, use it too. One thread of its
 * own; at most kMaxDelayed answers wait for their time at once (more are dropped, as lost).
 */
class ScriptedDnsServer
{
public:
    enum class Mode
    {
        answer, ///< The addresses, after `delay`.
        silent, ///< No answer at all.
        noSuchName, ///< NXDOMAIN, at once.
        serverFailure, ///< SERVFAIL, at once.
    };

    struct Script
    {
        Mode mode = Mode::answer;
        std::vector<std::string> addresses; ///< IPv4 and IPv6 texts.
        std::chrono::milliseconds delay{0};
        std::uint32_t ttl = 30; ///< Of each record, in seconds.
        bool ignoreA = false; ///< A queries go unanswered.
        bool ignoreAaaa = false; ///< AAAA queries go unanswered.
        std::chrono::milliseconds aaaaDelay{0}; ///< More delay for AAAA answers.
    };

    static constexpr std::size_t kMaxDelayed = 4096;

    ScriptedDnsServer()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_socket < 0)
            throw std::runtime_error("ScriptedDnsServer: socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0
            || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            ::close(m_socket);
            throw std::runtime_error("ScriptedDnsServer: bind");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptedDnsServer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        const char byte = 0;
        (void) !::write(m_wake[1], &byte, 1);
        m_thread.join();
        ::close(m_socket);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    ScriptedDnsServer(const ScriptedDnsServer&) = delete;
    ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

    std::uint16_t port() const { return m_port; }
    /// As the `dnsServers` setting takes it.
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

    void set(const std::string& name, Script script)
    {
        std::lock_guard lock(m_mutex);
        m_scripts[lowered(name)] = std::move(script);
    }
    void answer(const std::string& name, std::vector<std::string> addresses,
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        set(name, Script{Mode::answer, std::move(addresses), delay});
    }
    void silence(const std::string& name) { set(name, Script{Mode::silent, {}, {}}); }
    void noSuchName(const std::string& name) { set(name, Script{Mode::noSuchName, {}, {}}); }
    void serverFailure(const std::string& name) { set(name, Script{Mode::serverFailure, {}, {}}); }
    /// No query of any name is answered (nor counted) while set.
    void setSilent(bool silent)
    {
        std::lock_guard lock(m_mutex);
        m_silent = silent;
    }

    /// A server, as the `dnsServers` setting takes it, that refuses every query: a UDP port on
    /// 127.0.0.1 that nobody has (free when asked; the system answers with an ICMP error).
    static std::string refusingServer()
    {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            throw std::runtime_error("ScriptedDnsServer: socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        ::close(probe);
        if (!bound)
            throw std::runtime_error("ScriptedDnsServer: bind");
        return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    /// Queries that came for `name` (of any type: a lookup of both families asks two).
    int queries(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_queries.find(lowered(name));
        return found == m_queries.end() ? 0 : found->second;
    }
    /// When the last query for `name` came (the epoch when none did).
    std::chrono::steady_clock::time_point lastQuery(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_lastQueries.find(lowered(name));
        return found == m_lastQueries.end() ? Clock::time_point() : found->second;
    }
    /// Queries that came, for any name.
    int queries() const
    {
        std::lock_guard lock(m_mutex);
        int count = 0;
        for (const auto& [name, queries]: m_queries)
            count += queries;
        return count;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Delayed
    {
        Clock::time_point due;
        std::vector<unsigned char> answer;
        sockaddr_in peer;
    };

    static constexpr std::uint16_t kTypeA = 1;
    static constexpr std::uint16_t kTypeAaaa = 28;
    static constexpr std::uint16_t kClassIn = 1;

    static std::string lowered(std::string name)
    {
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        std::transform(name.begin(), name.end(), name.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name;
    }

    static void put16(std::vector<unsigned char>& out, std::uint16_t value)
    {
        out.push_back(static_cast<unsigned char>(value >> 8));
        out.push_back(static_cast<unsigned char>(value & 0xFF));
    }

    void serve()
    {
        for (;;)
        {
            int timeout = -1;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return;
                if (!m_delayed.empty())
                {
                    const auto first = std::min_element(m_delayed.begin(), m_delayed.end(),
                        [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                        first->due - Clock::now());
                    timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
                }
            }
            pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(fds, 2, timeout);
            if (fds[0].revents & POLLIN)
                receive();
            sendDue();
        }
    }

    void receive()
    {
        unsigned char packet[512];
        for (int i = 0; i < 64; ++i) //< Then the delayed answers get their turn.
        {
            sockaddr_in peer{};
            socklen_t size = sizeof(peer);
            const ssize_t length = ::recvfrom(m_socket, packet, sizeof(packet), 0,
                reinterpret_cast<sockaddr*>(&peer), &size);
            if (length < 0)
                return;
            handle(packet, static_cast<std::size_t>(length), peer);
        }
    }

    /// Answers one query: one question, a name of plain labels (no compression in a question).
    void handle(const unsigned char* packet, std::size_t length, const sockaddr_in& peer)
    {
        if (length < 12 || (packet[2] & 0x80) != 0 || packet[4] != 0 || packet[5] != 1)
            return;
        std::size_t at = 12;
        std::string name;
        for (;;)
        {
            if (at >= length)
                return;
            const std::size_t label = packet[at++];
            if (label == 0)
                break;
            if (label > 63 || at + label > length || name.size() + label > 253)
                return;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(packet + at), label);
            at += label;
        }
        if (at + 4 > length)
            return;
        const std::uint16_t type = static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
        const std::size_t questionEnd = at + 4;
        name = lowered(name);

        Script script;
        {
            std::lock_guard lock(m_mutex);
            if (m_silent)
                return;
            ++m_queries[name];
            m_lastQueries[name] = Clock::now();
            const auto found = m_scripts.find(name);
            script = found == m_scripts.end() ? Script{Mode::noSuchName, {}, {}} : found->second;
        }
        if (script.mode == Mode::silent || (type == kTypeA && script.ignoreA)
            || (type == kTypeAaaa && script.ignoreAaaa))
        {
            return;
        }

        std::vector<unsigned char> answer(packet, packet + questionEnd);
        // QR, the query's opcode and RD, AA, RA; the code: 0 or NXDOMAIN (3).
        answer[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79) | 0x04);
        const int code =
            script.mode == Mode::noSuchName ? 3 : script.mode == Mode::serverFailure ? 2 : 0;
        answer[3] = static_cast<unsigned char>(0x80 | code);
        std::uint16_t count = 0;
        if (script.mode == Mode::answer)
        {
            for (const std::string& text: script.addresses)
            {
                unsigned char data[16];
                const bool v6 = text.find(':') != std::string::npos;
                if ((type != (v6 ? kTypeAaaa : kTypeA))
                    || inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), data) != 1)
                {
                    continue;
                }
                put16(answer, 0xC00C); //< The question's name.
                put16(answer, type);
                put16(answer, kClassIn);
                put16(answer, static_cast<std::uint16_t>(script.ttl >> 16));
                put16(answer, static_cast<std::uint16_t>(script.ttl & 0xFFFF));
                put16(answer, v6 ? 16 : 4);
                answer.insert(answer.end(), data, data + (v6 ? 16 : 4));
                ++count;
            }
        }
        answer[6] = static_cast<unsigned char>(count >> 8);
        answer[7] = static_cast<unsigned char>(count & 0xFF);
        for (const std::size_t index: {8, 9, 10, 11})
            answer[index] = 0; //< No authority or additional records (an OPT is not echoed).

        const auto delay = script.delay + (type == kTypeAaaa ? script.aaaaDelay : std::chrono::milliseconds(0));
        if (script.mode == Mode::answer && delay.count() > 0)
        {
            std::lock_guard lock(m_mutex);
            if (m_delayed.size() < kMaxDelayed)
                m_delayed.push_back(Delayed{Clock::now() + delay, std::move(answer), peer});
            return;
        }
        send(answer, peer);
    }

    void sendDue()
    {
        std::vector<Delayed> due;
        {
            std::lock_guard lock(m_mutex);
            const auto now = Clock::now();
            const auto notDue = std::partition(m_delayed.begin(), m_delayed.end(),
                [now](const Delayed& delayed) { return delayed.due <= now; });
            due.assign(std::make_move_iterator(m_delayed.begin()), std::make_move_iterator(notDue));
            m_delayed.erase(m_delayed.begin(), notDue);
        }
        for (const Delayed& delayed: due)
            send(delayed.answer, delayed.peer);
    }

    void send(const std::vector<unsigned char>& answer, const sockaddr_in& peer)
    {
        (void) ::sendto(m_socket, answer.data(), answer.size(), 0,
            reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    }

    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    bool m_silent = false;
    std::map<std::string, Script> m_scripts;
    std::map<std::string, int> m_queries;
    std::map<std::string, Clock::time_point> m_lastQueries;
    std::vector<Delayed> m_delayed;
    std::thread m_thread;
};

} // namespace lumo::test
