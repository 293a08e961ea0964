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

namespace lumo::test {

/**
 * An address that never answers a connect, as an unreachable one does: a listener on a loopback
 * address other than 127.0.0.1 (Linux routes all of 127.0.0.0/8 to lo), on a given port (that of
 * a camera on 127.0.0.1, so that one name with both addresses and one port reaches both), with a
 * listen backlog of 0 whose accept queue is filled with connections it never accepts: the kernel
 * drops every later SYN. The constructor fills it until a probe connect gets no answer, and throws
 * when that cannot be had.
 *
 * Header-only: the host's tests, which link no support library, use it too.
 */
class FullBacklogListener
{
public:
    FullBacklogListener(const std::string& address, std::uint16_t port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        if (m_listener < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1
            || ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0
            || ::listen(m_listener, 0) != 0)
        {
            closeAll();
            throw std::runtime_error("no listener on " + address + ":" + std::to_string(port));
        }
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
            ::close(client); //< Dropped: the queue is full.
            return;
        }
        closeAll();
        throw std::runtime_error("the listener on " + address + " does not drop connects");
    }

    ~FullBacklogListener() { closeAll(); }

    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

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
    std::vector<int> m_fillers; //< Client sides of the queued connections.
};

} // namespace lumo::test
