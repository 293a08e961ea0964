#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace lumo::test {

/**
 * A port on 127.0.0.1 that nobody listens on: bound for a moment to learn a free one, then closed.
 * A TCP connect to it is refused at once, and a UDP query to it draws an ICMP refusal. `type` is
 * SOCK_STREAM or SOCK_DGRAM.
 */
inline std::uint16_t freeLoopbackPort(int type = SOCK_STREAM)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("freeLoopbackPort: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!bound)
        throw std::runtime_error("freeLoopbackPort: no free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

} // namespace lumo::test
