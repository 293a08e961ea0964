// One accepted TCP connection of the simulated camera: reads requests (head, body, chunked,
// 100-continue, body deadline), hands each to the camera and carries out the `Outcome` decided for
// it (write, delay, cut, close, reset, stall, hold). Lives on the serving thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "simulated_camera_impl.h"

namespace lumo::camera {

/// One accepted TCP connection; lives on the serving thread.
class SimulatedCamera::Impl::Connection final: public std::enable_shared_from_this<Connection>
{
public:
    Connection(SimulatedCamera::Impl& camera, tcp::socket socket);

    void start() { readRequest(); }

    void close();

    /// Answers a held pull.
    void finishHold(QByteArray response, bool closeAfter);

private:
    void readRequest();
    void readMore(bool bodyDeadline);
    void bodyTimedOut(std::size_t lastRead);
    void rejectGarbage();
    void answerAndClose(int status);
    void dispatch();
    void execute(Outcome outcome);
    /// Notices a client that closes while it waits for an answer.
    void watchPeer(std::uint64_t generation);
    void write(std::shared_ptr<QByteArray> response, bool closeAfter);
    /// Writes the next `step` bytes from `offset` after `interval`, then the rest the same way.
    void trickle(std::shared_ptr<QByteArray> response, std::size_t offset, std::size_t step,
        std::chrono::milliseconds interval, bool closeAfter, std::uint64_t generation);
    void closeGracefully();

    SimulatedCamera::Impl& m_camera;
    tcp::socket m_socket;
    asio::steady_timer m_timer; ///< Body deadline, delay, stall or hold; one at a time.
    std::array<char, 16 * 1024> m_chunk{};
    std::string m_buffer; ///< Received and not yet consumed; must persist between reads.
    std::uint64_t m_generation = 0; ///< Bumped whenever a wait is superseded.
    bool m_closed = false;

    bool m_headParsed = false;
    HttpRequest m_request;
    bool m_chunked = false;
    bool m_hasLength = false;
    qulonglong m_contentLength = 0;
    bool m_continuePending = false;
    bool m_bodyTimerArmed = false;
    bool m_bodyTimedOut = false;
    bool m_closeAfter = false;
    QList<Violation> m_violations;
};

} // namespace lumo::camera
