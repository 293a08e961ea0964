#pragma once

#include <chrono>

namespace lumo::onvif {

/// Time limits of the session's transport; each applies to one wait of a request.
struct Timeouts
{
    std::chrono::seconds connect{10}; ///< Name resolution and TCP connect.
    std::chrono::seconds receive{10}; ///< Each wait for response bytes (a held pull waits here).
    std::chrono::seconds send{10}; ///< Writing the whole request.
    /// Waiting for an incoming connection: used by the server's own listening sessions only; a
    /// client session carries it and ignores it.
    std::chrono::seconds accept{1};

    Timeouts() = default;
    constexpr Timeouts(std::chrono::seconds connect, std::chrono::seconds receive,
        std::chrono::seconds send, std::chrono::seconds accept):
        connect(connect), receive(receive), send(send), accept(accept)
    {
    }

    bool operator==(const Timeouts&) const = default;
};

} // namespace lumo::onvif
