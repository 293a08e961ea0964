#pragma once

#include <chrono>

namespace lumo::onvif {

/// Time limits of the session's transport; each applies to one wait of a request, and their sum
/// to the whole exchange. Whole seconds in production; finer values let tests scale them down.
struct Timeouts
{
    std::chrono::milliseconds connect{10000}; ///< Name resolution and TCP connect.
    /// Each wait for response bytes (a held pull waits here).
    std::chrono::milliseconds receive{10000};
    std::chrono::milliseconds send{10000}; ///< Writing the whole request.
    /// Waiting for an incoming connection: used by the server's own listening sessions only; a
    /// client session carries it and ignores it.
    std::chrono::milliseconds accept{1000};

    Timeouts() = default;
    constexpr Timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds receive,
        std::chrono::milliseconds send, std::chrono::milliseconds accept):
        connect(connect), receive(receive), send(send), accept(accept)
    {
    }

    bool operator==(const Timeouts&) const = default;
};

} // namespace lumo::onvif
