// Reading requests off one connection and carrying out what the camera decided for each.
#include "simulated_camera_connection.h"

#include <algorithm>

namespace lumo::camera {

// Drives one TCP connection as a loop. It reads bytes until a full head and body are in the
// buffer, hands the request and any Content-Length violations to the camera's `handle`, then
// carries out the returned `Outcome` and, unless closing, reads the next request. Every
// asynchronous handler holds a `shared_from_this` pointer, so the connection lives until its
// handlers finish. One timer serves the body deadline, delayed writes, stalls, holds and
// trickling. `m_generation` is bumped whenever the connection moves on, so handlers from an
// earlier step see a different number and do nothing. `m_closed` makes `close` run once and turns
// late handlers into no-ops.
SimulatedCamera::Impl::Connection::Connection(SimulatedCamera::Impl& camera, tcp::socket socket):
    m_camera(camera), m_socket(std::move(socket)), m_timer(m_socket.get_executor())
{
}

void SimulatedCamera::Impl::Connection::close()
{
    // Makes closing idempotent, so the camera is told of each connection only once.
    if (m_closed)
        return;
    m_closed = true;
    boost::system::error_code ec;
    m_timer.cancel();
    m_socket.close(ec);
    // The camera is told only after the socket is closed, and it receives the shared pointer.
    m_camera.connectionClosed(shared_from_this());
}

void SimulatedCamera::Impl::Connection::finishHold(QByteArray response, bool closeAfter)
{
    if (m_closed)
        return;
    // Cancelling the socket aborts the pending `watchPeer` wait, whose handler returns on
    // `operation_aborted`.
    ++m_generation; // stale hold timer and peer watch become no-ops
    m_timer.cancel();
    boost::system::error_code ec;
    m_socket.cancel(ec);
    // The response is written at once; after it the connection closes or reads the next request.
    write(std::make_shared<QByteArray>(std::move(response)), closeAfter);
}

void SimulatedCamera::Impl::Connection::readRequest()
{
    if (m_closed)
        return;
    if (!m_headParsed)
    {
        // The head is complete at the first blank line.
        const auto headEnd = m_buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos)
        {
            // The head is still incomplete but already over the limit, so the camera answers 431
            // (Request Header Fields Too Large) and closes.
            if (m_buffer.size() > kMaxHeaderBytes)
                return answerAndClose(431);
            return readMore(/*bodyDeadline=*/false);
        }
        auto head = parseHead(m_buffer, headEnd);
        // The four separator bytes are dropped, so the buffer now starts at the body.
        m_buffer.erase(0, headEnd + 4);
        if (!head)
            return rejectGarbage();
        m_request = std::move(*head);
        m_headParsed = true;
        m_chunked = m_request.header("Transfer-Encoding").toLower().contains("chunked");
        bool ok = false;
        const QByteArray lengthText = m_request.header("Content-Length");
        // `toULongLong` yields 0 with `ok` false for text that is not a number, including an empty
        // value.
        m_contentLength = lengthText.toULongLong(&ok);
        m_hasLength = ok && m_request.hasHeader("Content-Length");
        // A non-numeric length is recorded, but the request goes on as if it had no length, so its
        // body is read as empty.
        if (!lengthText.isEmpty() && !ok)
            m_violations.append({0, Check::ContentLength,
                QStringLiteral("Content-Length \"%1\" is not a number")
                    .arg(QString::fromLatin1(lengthText))});
        // An announced body over the limit is answered with 413 without reading it.
        if (m_hasLength && m_contentLength > kMaxBodyBytes)
            return answerAndClose(413);
        // A POST with neither framing is read with an empty body, and the connection is closed
        // after the answer.
        if (!m_chunked && !m_hasLength && m_request.method == "POST")
        {
            m_violations.append({0, Check::ContentLength,
                QStringLiteral("no Content-Length and no chunked transfer encoding")});
            m_closeAfter = true; // the body, if any, cannot be told from a next request
        }
        if (m_request.header("Expect").toLower() == "100-continue")
            m_continuePending = true;
    }

    // The interim 100 Continue is sent once, after the head and before the body is read.
    // `readRequest` then resumes and skips the head because `m_headParsed` is set.
    if (m_continuePending)
    {
        m_continuePending = false;
        // The shared pointer keeps the bytes alive until the write completes.
        auto text = std::make_shared<QByteArray>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(m_socket, asio::buffer(text->constData(), text->size()),
            [self = shared_from_this(), text](boost::system::error_code ec, std::size_t) {
                if (ec)
                    return self->close();
                self->readRequest();
            });
        return;
    }

    if (m_chunked)
    {
        bool malformed = false;
        // A result gives the decoded body and the number of buffered bytes it used; no result
        // means more bytes are needed.
        auto chunked = parseChunked(m_buffer, 0, &malformed);
        if (malformed)
        {
            // Everything buffered becomes the body, and the connection closes after the answer
            // because the stream position is lost.
            m_violations.append(
                {0, Check::ContentLength, QStringLiteral("malformed chunked body")});
            m_closeAfter = true;
            m_request.body = QByteArray(m_buffer.data(), qsizetype(m_buffer.size()));
            m_buffer.clear();
            return dispatch();
        }
        if (!chunked)
            return readMore(/*bodyDeadline=*/true);
        m_request.body = chunked->first;
        m_buffer.erase(0, chunked->second);
        return dispatch();
    }

    // Without a length the body is empty. With Content-Length 10 and 6 bytes buffered, more is
    // read.
    const std::size_t length = m_hasLength ? std::size_t(m_contentLength) : 0;
    if (m_buffer.size() < length)
        return readMore(/*bodyDeadline=*/true);
    m_request.body = QByteArray(m_buffer.data(), qsizetype(length));
    m_buffer.erase(0, length);
    dispatch();
}

void SimulatedCamera::Impl::Connection::readMore(bool bodyDeadline)
{
    // The deadline is armed once per request, when a body wait first begins, not once per read;
    // reading the head has no deadline.
    if (bodyDeadline && !m_bodyTimerArmed)
    {
        m_bodyTimerArmed = true;
        m_timer.expires_after(m_camera.bodyTimeout());
        m_timer.async_wait([self = shared_from_this(), generation = m_generation](
                               boost::system::error_code ec) {
            // A changed generation means the request was already dispatched, so a late expiry is
            // ignored.
            if (ec || generation != self->m_generation || self->m_closed)
                return;
            self->m_bodyTimedOut = true;
            boost::system::error_code ignored;
            // Cancelling the read makes its handler run with `m_bodyTimedOut` set.
            self->m_socket.cancel(ignored);
        });
    }
    m_socket.async_read_some(asio::buffer(m_chunk),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->m_closed)
                return;
            // Bytes from the read that was cancelled still count toward the body.
            if (self->m_bodyTimedOut)
                return self->bodyTimedOut(n);
            if (ec)
            {
                // End of stream after the head is treated as a short body; before the head, the
                // connection just closes.
                if (self->m_headParsed && ec == asio::error::eof)
                    return self->bodyTimedOut(n); // peer gave up before the announced end
                return self->close();
            }
            self->m_buffer.append(self->m_chunk.data(), n);
            self->readRequest();
        });
}

void SimulatedCamera::Impl::Connection::bodyTimedOut(std::size_t lastRead)
{
    m_buffer.append(m_chunk.data(), lastRead);
    // With Content-Length 100 and 40 bytes received, this reads "announces 100 bytes, 40 arrived".
    m_violations.append({0, Check::ContentLength,
        QStringLiteral("Content-Length announces %1 bytes, %2 arrived")
            .arg(m_contentLength)
            .arg(m_buffer.size())});
    m_request.body = QByteArray(m_buffer.data(), qsizetype(m_buffer.size()));
    m_buffer.clear();
    // The position of the next request in the stream is unknown, so the connection must close.
    m_closeAfter = true;
    dispatch();
}

void SimulatedCamera::Impl::Connection::rejectGarbage()
{
    HttpRequest garbage;
    // Method "?" tells the camera's checks to skip the HTTP and SOAP checks for this request.
    garbage.method = "?";
    QList<Violation> violations{{0, Check::ContentLength,
        QStringLiteral("bytes that are not an HTTP request (a body longer than its "
                       "Content-Length?)")}};
    auto outcome = m_camera.handle(std::move(garbage), violations, shared_from_this());
    // Closing is forced, since the bytes that follow cannot be trusted to start a request.
    outcome.closeAfter = true;
    execute(std::move(outcome));
}

void SimulatedCamera::Impl::Connection::answerAndClose(int status)
{
    // The rest of the request is left unread, and the connection closes after this answer.
    write(std::make_shared<QByteArray>(httpResponse(status, {}, true)), true);
}

void SimulatedCamera::Impl::Connection::dispatch()
{
    // The new generation turns a body timer that is still pending into a no-op.
    ++m_generation;
    m_timer.cancel();
    m_bodyTimerArmed = false;
    m_bodyTimedOut = false;
    // The next `readRequest` parses a new head.
    m_headParsed = false;

    // Bytes right after the body that cannot start a request mean the body went on.
    if (!m_buffer.empty() && !m_closeAfter)
    {
        const auto space = m_buffer.find(' ');
        // A request line starts with 1 to 15 uppercase letters followed by a space. "GET /
        // HTTP/1.1" passes with the space at 3, while leftover body text such as `}</Envelope>`
        // fails.
        const bool looksLikeRequest = space != std::string::npos && space > 0 && space < 16
            && std::all_of(m_buffer.begin(), m_buffer.begin() + long(space),
                [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!looksLikeRequest)
        {
            m_violations.append({0, Check::ContentLength,
                QStringLiteral("%1 more bytes follow the %2 bytes of Content-Length")
                    .arg(m_buffer.size())
                    .arg(m_request.body.size())});
            // The extra bytes are discarded, and closing replaces reading them as a request.
            m_buffer.clear();
            m_closeAfter = true;
        }
    }

    const bool close = m_closeAfter || !m_request.keepAlive();
    // `m_violations` is cleared after the move so the next request starts with an empty list.
    auto violations = std::move(m_violations);
    m_violations.clear();
    m_closeAfter = false;
    auto outcome =
        m_camera.handle(std::move(m_request), std::move(violations), shared_from_this());
    // Either the connection or the camera's outcome can force the close.
    outcome.closeAfter = outcome.closeAfter || close;
    m_request = {};
    execute(std::move(outcome));
}

void SimulatedCamera::Impl::Connection::execute(Outcome outcome)
{
    auto response = std::make_shared<QByteArray>(std::move(outcome.response));
    const bool closeAfter = outcome.closeAfter;
    // A new generation here makes the handlers of any earlier step see a mismatch and do nothing.
    const auto generation = ++m_generation;
    switch (outcome.kind)
    {
        case Outcome::Kind::Write:
            if (outcome.delay.count() > 0)
            {
                m_timer.expires_after(outcome.delay);
                m_timer.async_wait([self = shared_from_this(), response, closeAfter,
                                       generation](boost::system::error_code ec) {
                    if (ec || generation != self->m_generation)
                        return;
                    self->write(response, closeAfter);
                });
                return;
            }
            return write(response, closeAfter);
        case Outcome::Kind::WritePartAndClose:
        {
            // Without `cutAfter` half the response is sent, and the cut is capped at its size. A
            // 1000-byte response sends 500 bytes, then closes.
            const std::size_t part = std::min(
                outcome.cutAfter.value_or(std::size_t(response->size()) / 2), std::size_t(response->size()));
            asio::async_write(m_socket, asio::buffer(response->constData(), part),
                [self = shared_from_this(), response](boost::system::error_code, std::size_t) {
                    // Any write error is ignored, since the connection closes either way.
                    self->closeGracefully();
                });
            return;
        }
        case Outcome::Kind::Trickle:
            return trickle(response, 0, outcome.stepBytes, outcome.delay, closeAfter, generation);
        case Outcome::Kind::Close:
            return closeGracefully();
        case Outcome::Kind::Reset:
        {
            boost::system::error_code ec;
            // A zero linger makes the close send a reset instead of an orderly end of stream.
            m_socket.set_option(asio::socket_base::linger(true, 0), ec);
            return close();
        }
        case Outcome::Kind::Stall:
            // With no delay, a stall lasts until the peer disconnects.
            if (outcome.delay.count() > 0)
            {
                m_timer.expires_after(outcome.delay);
                m_timer.async_wait(
                    [self = shared_from_this(), generation](boost::system::error_code ec) {
                        if (ec || generation != self->m_generation)
                            return;
                        self->closeGracefully();
                    });
            }
            // Meanwhile the connection closes if the peer disconnects.
            return watchPeer(generation);
        case Outcome::Kind::Hold:
            // The deadline is absolute. When it passes, the camera decides what to send through
            // `holdTimedOut`.
            m_timer.expires_at(outcome.holdUntil);
            m_timer.async_wait(
                [self = shared_from_this(), generation](boost::system::error_code ec) {
                    if (ec || generation != self->m_generation || self->m_closed)
                        return;
                    self->m_camera.holdTimedOut(self);
                });
            // Meanwhile the connection closes if the peer disconnects.
            return watchPeer(generation);
    }
}

void SimulatedCamera::Impl::Connection::watchPeer(std::uint64_t generation)
{
    m_socket.async_wait(tcp::socket::wait_read,
        [self = shared_from_this(), generation](boost::system::error_code ec) {
            // An abort comes from `finishHold` cancelling the socket, or from a newer step.
            if (ec == asio::error::operation_aborted || generation != self->m_generation
                || self->m_closed)
            {
                return;
            }
            boost::system::error_code availableError;
            // Readable with zero bytes available means the peer has closed; that, or any error,
            // closes the connection.
            if (ec || self->m_socket.available(availableError) == 0 || availableError)
                return self->close();
            // The client sent more while waiting; it is read after the answer.
        });
}

void SimulatedCamera::Impl::Connection::write(std::shared_ptr<QByteArray> response, bool closeAfter)
{
    asio::async_write(m_socket, asio::buffer(response->constData(), response->size()),
        [self = shared_from_this(), response, closeAfter](
            boost::system::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            if (closeAfter)
                return self->closeGracefully();
            // On keep-alive the next request is read, and it may already be in the buffer.
            self->readRequest();
        });
}

void SimulatedCamera::Impl::Connection::trickle(std::shared_ptr<QByteArray> response,
    std::size_t offset, std::size_t step, std::chrono::milliseconds interval, bool closeAfter,
    std::uint64_t generation)
{
    const std::size_t size = std::size_t(response->size());
    // All bytes are sent, so the connection closes or goes on reading, as for a normal write.
    if (offset >= size)
    {
        if (closeAfter)
            return closeGracefully();
        return readRequest();
    }
    // Each piece waits one interval, including the first. A 10-byte response with step 4 and 100
    // ms sends 4, 4 and 2 bytes at 100, 200 and 300 ms.
    m_timer.expires_after(interval);
    m_timer.async_wait(
        [self = shared_from_this(), response, offset, step, interval, closeAfter, generation](
            boost::system::error_code ec) {
            if (ec || generation != self->m_generation || self->m_closed)
                return;
            const std::size_t part = std::min(step, std::size_t(response->size()) - offset);
            asio::async_write(self->m_socket, asio::buffer(response->constData() + offset, part),
                [self, response, offset, part, step, interval, closeAfter, generation](
                    boost::system::error_code writeError, std::size_t) {
                    if (writeError)
                        return self->close();
                    self->trickle(response, offset + part, step, interval, closeAfter, generation);
                });
        });
}

void SimulatedCamera::Impl::Connection::closeGracefully()
{
    boost::system::error_code ec;
    // Shutting down the sending side first lets the peer see an orderly end after the bytes
    // already written.
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
    close();
}

} // namespace lumo::camera
