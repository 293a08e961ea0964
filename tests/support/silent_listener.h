#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace lumo::test {

/**
 * An address that never answers a connect, as an unreachable one does: a listener on a loopback
 * address (Linux routes all of 127.0.0.0/8 to lo) with a listen backlog of 0, whose accept queue
 * is filled with connections it does not accept, so that the kernel drops every later SYN. The
 * constructor fills it until a probe connect gets no answer (whatever SYN cookies do), and throws
 * when that cannot be had.
 *
 * Given a port (that of a camera on 127.0.0.1, say), it listens on that one, so that one name with
 * both addresses and one port reaches both; otherwise on an ephemeral one.
 *
 * `release()` accepts what is queued: a connect still retrying its SYN then gets through on its
 * next retransmission, and `connectionsAfterRelease()` counts those.
 */
class SilentListener
{
public:
    explicit SilentListener(const std::string& address = "127.0.0.2", std::uint16_t port = 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        socklen_t size = sizeof(bound);
        if (m_listener < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1
            || ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        {
            closeAll();
            throw std::runtime_error("no listener on " + address + ":" + std::to_string(port));
        }
        m_endpoint = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address(address), ntohs(bound.sin_port));
        for (int i = 0; i < kMaxFillers; ++i)
        {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (client < 0)
                break;
            if (::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0
                || (errno == EINPROGRESS && connected(client)))
            {
                m_fillers.push_back(client);
                continue;
            }
            // Dropped: the queue is full. The probe goes, or it would take the place that a
            // release makes.
            ::close(client);
            return;
        }
        closeAll();
        throw std::runtime_error("the listener on " + address + " does not drop connects");
    }

    ~SilentListener() { closeAll(); }

    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    const boost::asio::ip::tcp::endpoint& endpoint() const { return m_endpoint; }
    std::uint16_t port() const { return m_endpoint.port(); }

    /// Accepts (and closes) the connections queued: the accept queue has room again.
    void release()
    {
        m_released = true;
        while (true)
        {
            const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            ::close(accepted);
        }
    }

    /// Connections that came after release(), accepted and closed now.
    int connectionsAfterRelease()
    {
        if (!m_released)
            return 0;
        while (true)
        {
            const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                return m_lateConnections;
            ::close(accepted);
            ++m_lateConnections;
        }
    }

private:
    static constexpr int kMaxFillers = 64;
    static constexpr int kProbeMs = 300;

    static bool connected(int client)
    {
        pollfd writable{client, POLLOUT, 0};
        if (::poll(&writable, 1, kProbeMs) <= 0)
            return false;
        int error = 0;
        socklen_t size = sizeof(error);
        return ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }

    void closeAll()
    {
        for (const int filler: m_fillers)
            ::close(filler);
        m_fillers.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

    int m_listener = -1;
    boost::asio::ip::tcp::endpoint m_endpoint;
    std::vector<int> m_fillers; //< Client sides of the queued connections.
    bool m_released = false;
    int m_lateConnections = 0;
};

} // namespace lumo::test
