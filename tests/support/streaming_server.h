#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumo::test {

/**
 * A camera that never stops sending: on 127.0.0.1, every connection's request (head and
 * Content-Length body) is read, then answered with what `prefix` makes of it, followed by `filler`
 * over and over until the client closes the connection, `limit` passes or the server is
 * destroyed. A filler `interval` above zero sends one filler that often; zero sends as fast as
 * the connection takes it. One connection at a time, all on one thread of its own.
 *
 * Counts the bytes it sent. What the client read is less: the kernel holds up to the server's
 * send buffer (kept small here) and the client's receive buffer (see maxUnreadBytes()).
 */
class StreamingServer
{
public:
    struct Script
    {
        std::function<std::string(const std::string& request)> prefix;
        std::string filler = std::string(64 * 1024, ' ');
        std::chrono::milliseconds interval{0};
        std::chrono::milliseconds limit{std::chrono::seconds(20)};
    };

    explicit StreamingServer(Script script): m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        {
            ::close(m_listener);
            throw std::runtime_error("bind");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path = "/onvif/device_service") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    /// Bytes sent on every connection so far (the one in progress included).
    std::size_t bytesSent() const { return m_sent; }
    int connections() const { return m_connections; }

    /// What the kernel may hold of the sent bytes that no client has read: this server's send
    /// buffer and the most a client's receive buffer grows to.
    static std::size_t maxUnreadBytes()
    {
        std::size_t receive = 32 * 1024 * 1024;
        std::ifstream file("/proc/sys/net/ipv4/tcp_rmem");
        std::size_t least = 0, initial = 0, most = 0;
        if (file >> least >> initial >> most)
            receive = most;
        return receive + 4 * kSendBuffer;
    }

private:
    static constexpr int kSendBuffer = 256 * 1024;
    static constexpr int kPollMs = 20;

    void serve()
    {
        while (!m_stop)
        {
            pollfd listener{m_listener, POLLIN, 0};
            if (::poll(&listener, 1, kPollMs) <= 0)
                continue;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ++m_connections;
            ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection)
    {
        const auto end = std::chrono::steady_clock::now() + m_script.limit;
        std::string request;
        if (!readRequest(connection, end, &request))
            return;
        if (!sendAll(connection, m_script.prefix(request), end))
            return;
        while (!m_stop && std::chrono::steady_clock::now() < end)
        {
            if (!sendAll(connection, m_script.filler, end))
                return;
            if (m_script.interval.count() > 0)
                std::this_thread::sleep_for(m_script.interval);
        }
    }

    bool readRequest(int connection, std::chrono::steady_clock::time_point end, std::string* request)
    {
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t bodyLength = 0;
        while (!m_stop && std::chrono::steady_clock::now() < end)
        {
            if (headEnd != std::string::npos && request->size() >= headEnd + 4 + bodyLength)
                return true;
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, kPollMs) <= 0)
                continue;
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            request->append(buffer, std::size_t(n));
            if (headEnd == std::string::npos && (headEnd = request->find("\r\n\r\n")) != std::string::npos)
            {
                const std::size_t length = request->find("Content-Length:");
                if (length != std::string::npos && length < headEnd)
                    bodyLength = std::strtoul(request->c_str() + length + 15, nullptr, 10);
            }
        }
        return false;
    }

    bool sendAll(int connection, const std::string& bytes, std::chrono::steady_clock::time_point end)
    {
        std::size_t offset = 0;
        while (offset < bytes.size())
        {
            if (m_stop || std::chrono::steady_clock::now() >= end)
                return false;
            pollfd writable{connection, POLLOUT, 0};
            if (::poll(&writable, 1, kPollMs) <= 0)
                continue;
            if (writable.revents & (POLLERR | POLLHUP))
                return false;
            const ssize_t n = ::send(connection, bytes.data() + offset, bytes.size() - offset,
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            offset += std::size_t(n);
            m_sent += std::size_t(n);
        }
        return true;
    }

    const Script m_script;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

} // namespace lumo::test
