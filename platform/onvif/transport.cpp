#include "transport.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/write.hpp>

#include <stdsoap2.h>

#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/onvif/fiber_state.h>
#include <platform/onvif/http_date.h>
#include <platform/onvif/session.h>

namespace lumo::onvif::session_detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// The session's engine: the transport finds itself through it, since the engine's `user`
/// pointer belongs to the session's owner.
struct Engine: ::soap
{
    Transport* transport = nullptr;
    decltype(::soap::fpost) savedPost = nullptr;
};

/// Longest path (with query) of a URL that a request goes to: the engine's own buffers hold far
/// less (see Transport::post), while cameras' HTTP servers refuse request lines much longer.
constexpr std::size_t kMaxRequestTarget = 8192;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

/// "30s" for whole seconds (every limit outside tests), else "1500ms".
std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

/// This process ran out of something: the camera is not what failed.
bool isLocalShortage(const error_code& error)
{
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space
        || error == asio::error::no_memory
        || error == error_code(ENFILE, boost::system::system_category())
        || error == NameLookup::makeError(NameLookup::Error::noResolver);
}

} // namespace

/// One operation's outcome, written by its completion handler (possibly on another thread,
/// before the fiber is resumed, hence atomic flags).
struct Transport::Wait
{
    std::atomic<bool> done{false};
    std::atomic<bool> timedOut{false};
    error_code error;
    std::size_t bytes = 0;
    NameLookup::Endpoints endpoints;
    EndpointConnector::Result connected;
};

/**
 * Follows the HTTP framing of the answer as its bytes arrive, and decides what of them the engine
 * reads. So the transport knows, from the bytes themselves, whether the answer is complete when
 * the connection ends (the end of an answer delimited by the close, or an answer cut short) and
 * whether its body held anything at all, whatever the framing (Content-Length, chunked, the
 * close); and the engine reads the answer framed as the transport reads it. Interim answers (1xx)
 * and empty lines before a status line are left out of what the engine reads: it knows only 100,
 * and would take an empty line for the status line. The engine is given the head it can read: a
 * Transfer-Encoding it matches only as a whole value becomes "chunked" when the chunked framing
 * applies and goes otherwise, and a Content-Length goes where a Transfer-Encoding overrides it.
 * A chunked body reaches it with the sizes rewritten (it reads at most 16 digits of one, and
 * nothing of extensions and trailers is for it). Bytes after the announced end are not for it.
 * Answers the engine would misread fail here with a text that says why: a header line longer
 * than its line buffer (it cuts such a line short unnoticed) and differing Content-Length values.
 * Every byte read counts toward the answer's limit, and every line is bounded.
 */
class Transport::Framing
{
public:
    /// Longest header line the engine reads whole: its line buffer (SOAP_HDRLEN) less two bytes; a
    /// longer one it cuts short or misreads, unnoticed. The status line goes to the engine's
    /// smaller message buffer. Chunk size and trailer lines have the same bound.
    static constexpr std::size_t kMaxHeaderLine = SOAP_HDRLEN - 2;
    static constexpr std::size_t kMaxStatusLine = sizeof(::soap::msgbuf) - 2;

    /**
     * Reads `bytes`, the next ones from the connection. Returns how many of them, from the first,
     * the engine is to read as they are; otherwise what it is to read of them, if anything, is
     * kept for takeForEngine() (then 0). After a failure (failure()) nothing more is for the
     * engine. Precondition: what was kept before has been taken.
     */
    std::size_t feed(std::string_view bytes)
    {
        m_received += bytes.size();
        if (m_failure)
            return 0;
        // Interim answers, framing, what follows the end: a camera that keeps sending is stopped
        // here whatever it sends, the engine's own bound seeing only what it is given.
        if (m_received > Session::kMaxMessageLength)
        {
            failWith(SOAP_LENGTH, "answer larger than " + std::to_string(Session::kMaxMessageLength)
                + " bytes");
            return 0;
        }
        if (m_state == State::body)
            return readBody(bytes);
        while (!bytes.empty() && m_state == State::head && !m_failure)
        {
            const std::size_t newline = bytes.find('\n');
            const std::size_t size = newline == std::string_view::npos ? bytes.size() : newline + 1;
            readHead(bytes.substr(0, size));
            bytes.remove_prefix(size);
        }
        if (m_state == State::body && !bytes.empty() && !m_failure)
            m_forEngine.append(bytes.substr(0, readBody(bytes)));
        if (m_failure)
            dropForEngine();
        return 0;
    }

    /// Copies to `buffer` what feed() kept for the engine; returns the byte count (0: none).
    std::size_t takeForEngine(char* buffer, std::size_t length)
    {
        const std::size_t count = std::min(length, m_forEngine.size() - m_forEngineTaken);
        std::memcpy(buffer, m_forEngine.data() + m_forEngineTaken, count);
        m_forEngineTaken += count;
        if (m_forEngineTaken == m_forEngine.size())
            dropForEngine();
        return count;
    }

    /// The camera ended its side of the connection.
    void connectionEnded() { m_ended = true; }

    /// Whether everything the answer announced has arrived (when the connection ends now).
    bool complete() const
    {
        if (m_state != State::body)
            return false;
        switch (m_body)
        {
            case Body::length:
                return m_bodyBytes >= m_contentLength;
            case Body::chunked:
                return m_chunk == Chunk::trailer || m_chunk == Chunk::done;
            case Body::close:
                break;
        }
        // Delimited by the close: an envelope must be whole; anything else (an error page) is the
        // engine's to judge.
        if (m_bodyStart.find("Envelope") == std::string::npos)
            return true;
        return std::string_view(m_tail).ends_with("Envelope>");
    }

    /// The answer ended where its framing says (Content-Length, the last chunk): nothing read
    /// from now on is part of it.
    bool ended() const { return m_state == State::body && m_body != Body::close && complete(); }

    /// The whole answer has arrived and its body is empty: not one byte of content, after the
    /// chunked framing is taken off.
    bool emptyBody() const
    {
        if (m_state != State::body || m_bodyBytes > 0)
            return false;
        return m_body == Body::close ? m_ended : complete();
    }

    /// The answer has begun and more of it is announced than has arrived (for an answer
    /// delimited by the close: its envelope has not ended).
    bool awaitsMore() const { return m_state == State::body && !complete(); }

    bool anyReceived() const { return m_received > 0; }

    /// Bytes came after the end of a body of announced length that were not read.
    void noteMoreAfterEnd()
    {
        if (m_state == State::body && m_body == Body::length)
            m_afterLength = true;
    }
    /// The announced length of the body when bytes came after it (read or noted), else none.
    std::optional<std::size_t> overrunLength() const
    {
        if (m_state != State::body || m_body != Body::length || !m_afterLength)
            return std::nullopt;
        return m_contentLength;
    }
    const std::optional<std::pair<int, std::string>>& failure() const { return m_failure; }

private:
    static constexpr std::size_t kTail = 32;
    static constexpr std::size_t kStart = 512;
    static constexpr std::string_view kTrailingSpace{" \t\r\n\0", 5};

    enum class State { head, body };
    enum class Head { statusLine, final, interim };
    enum class Body { length, chunked, close };
    enum class Chunk { size, extension, data, dataEnd, trailer, trailerLine, done, malformed };

    /// One line of a head, or the start of one (up to and with its '\n').
    void readHead(std::string_view piece)
    {
        const bool status = m_head == Head::statusLine;
        const std::size_t limit = status ? kMaxStatusLine : kMaxHeaderLine;
        m_physical.append(piece);
        if (!piece.ends_with('\n'))
        {
            if (m_physical.size() > limit + 1) //< Its last byte may be the CR of the line end.
                failLineTooLong(status ? "answer status line" : "answer header line", limit);
            return;
        }
        std::string_view line = m_physical;
        line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
        if (line.size() > limit)
            return failLineTooLong(status ? "answer status line" : "answer header line", limit);
        if (status)
        {
            if (!line.empty()) //< Empty lines before a status line are no part of the answer.
                readStatusLine(line);
        }
        else if (m_head == Head::interim)
        {
            if (line.empty())
                m_head = Head::statusLine; //< The real answer follows.
        }
        else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !m_line.empty())
        {
            // Obsolete folding: the line continues the one before, in the engine's same buffer.
            m_line.append(line);
            m_lineAsSent.append(m_physical);
            if (m_line.size() > limit)
                return failLineTooLong("answer header line", limit);
        }
        else
        {
            readHeaderLine(); //< The line before is whole now.
            if (m_failure)
                return;
            m_line.assign(line);
            m_lineAsSent.assign(m_physical);
            if (line.empty())
                endOfHead();
        }
        m_physical.clear();
    }

    void failLineTooLong(const char* what, std::size_t limit)
    {
        failWith(SOAP_HDR, std::string(what) + " longer than " + std::to_string(limit) + " bytes");
    }

    void readStatusLine(std::string_view line)
    {
        const std::size_t space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        if (status >= 100 && status < 200)
        {
            m_head = Head::interim; //< "103 Early Hints", "100 Continue": the real answer follows.
            return;
        }
        m_head = Head::final;
        m_forEngine.append(m_physical);
    }

    /// The last whole header line of the final head (folded parts joined), if any.
    void readHeaderLine()
    {
        const std::string_view line = m_line;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
        {
            m_forEngine.append(m_lineAsSent);
            return;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalIgnoringCase(name, "Content-Length"))
        {
            // An invalid number is refused where the engine reads it (parseHeader): the first such
            // line is kept for it. Of valid ones, which must agree, one says it all; so however
            // many lines come, at most two are held.
            std::size_t length = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error != std::errc() || end != value.data() + value.size() || value.empty())
            {
                if (!m_invalidLengthLine)
                    m_invalidLengthLine = m_lineAsSent;
                return;
            }
            if (m_announcedLength && *m_announcedLength != length)
            {
                return failWith(SOAP_LENGTH, "answer with differing Content-Length values ("
                    + std::to_string(*m_announcedLength) + " and " + std::to_string(length) + ")");
            }
            if (!m_announcedLength)
                m_lengthLine = m_lineAsSent;
            m_announcedLength = length;
        }
        else if (equalIgnoringCase(name, "Transfer-Encoding"))
        {
            // A list of codings, over as many fields as there are; the last one is what frames the
            // body. Empty elements of the list count for nothing.
            m_transferCoded = true;
            std::string_view rest = value;
            while (!rest.empty())
            {
                const std::size_t comma = rest.find(',');
                std::string_view coding = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                coding = trimmed(coding.substr(0, coding.find(';'))); //< Without its parameters.
                if (!coding.empty())
                    m_lastCodingChunked = equalIgnoringCase(coding, "chunked");
            }
        }
        else
        {
            m_forEngine.append(m_lineAsSent);
        }
    }

    void endOfHead()
    {
        m_state = State::body;
        // A Transfer-Encoding overrides a length; chunked framing only when chunked is the last
        // coding, otherwise the body runs to the close.
        if (m_transferCoded)
            m_body = m_lastCodingChunked ? Body::chunked : Body::close;
        else if (m_announcedLength)
            m_body = Body::length, m_contentLength = *m_announcedLength;
        else
            m_body = Body::close;
        if (!m_transferCoded)
        {
            m_forEngine.append(m_lengthLine);
            if (m_invalidLengthLine)
                m_forEngine.append(*m_invalidLengthLine);
        }
        if (m_body == Body::chunked)
            m_forEngine.append("Transfer-Encoding: chunked\r\n");
        m_forEngine.append(m_lineAsSent); //< The empty line.
        m_lengthLine = std::string();
        m_invalidLengthLine.reset();
        m_line.clear();
        m_lineAsSent.clear();
    }

    /// Returns how many of `bytes`, from the first, the engine reads as they are; for a chunked
    /// body what it reads instead is kept.
    std::size_t readBody(std::string_view bytes)
    {
        switch (m_body)
        {
            case Body::length:
            {
                const std::size_t take = std::min(bytes.size(), m_contentLength - std::min(m_bodyBytes, m_contentLength));
                m_bodyBytes += take;
                m_afterLength = m_afterLength || take < bytes.size();
                return take;
            }
            case Body::chunked:
                readChunked(bytes);
                return 0;
            case Body::close:
            {
                if (m_bodyStart.size() < kStart)
                    m_bodyStart.append(bytes.substr(0, kStart - m_bodyStart.size()));
                m_bodyBytes += bytes.size();
                // The last bytes before any white space that ends the body, however much of it; NUL
                // bytes count as such (firmware that sends the C string's terminator).
                const std::size_t last = bytes.find_last_not_of(kTrailingSpace);
                if (last != std::string_view::npos)
                {
                    const std::string_view text = bytes.substr(0, last + 1);
                    m_tail.append(text.substr(text.size() > kTail ? text.size() - kTail : 0));
                    if (m_tail.size() > kTail)
                        m_tail.erase(0, m_tail.size() - kTail);
                }
                return bytes.size();
            }
        }
        return 0;
    }

    /**
     * Follows the chunk sizes: "size[;extension]CRLF data CRLF", ..., "0CRLF", trailer lines,
     * an empty line; bare LFs are taken for line ends, as the engine does. A size is read by its
     * value, leading zeros and all. The engine is given each chunk's data under its size in
     * lower-case hex, then the last chunk; extensions and trailers are not for it.
     */
    void readChunked(std::string_view bytes)
    {
        for (std::size_t i = 0; i < bytes.size() && !m_failure;)
        {
            const char c = bytes[i];
            switch (m_chunk)
            {
                case Chunk::size:
                case Chunk::extension:
                {
                    ++i;
                    if (c == '\n')
                    {
                        endOfSizeLine();
                        break;
                    }
                    if (++m_lineBytes > kMaxHeaderLine + 1)
                        return failLineTooLong("answer chunk size line", kMaxHeaderLine);
                    const int digit = m_chunk == Chunk::size ? hexDigit(c) : -1;
                    if (digit >= 0)
                    {
                        m_chunkLeft = m_chunkLeft * 16 + static_cast<std::size_t>(digit);
                        ++m_sizeDigits;
                        if (m_chunkLeft > Session::kMaxMessageLength)
                        {
                            return failWith(SOAP_LENGTH, "answer with a chunk larger than "
                                + std::to_string(Session::kMaxMessageLength) + " bytes");
                        }
                    }
                    else if (m_sizeDigits == 0)
                    {
                        m_chunk = Chunk::malformed;
                    }
                    else
                    {
                        m_chunk = Chunk::extension; //< The rest of the line.
                    }
                    break;
                }
                case Chunk::data:
                {
                    const std::size_t take = std::min(m_chunkLeft, bytes.size() - i);
                    m_forEngine.append(bytes.substr(i, take));
                    m_bodyBytes += take;
                    m_chunkLeft -= take;
                    i += take;
                    if (m_chunkLeft == 0)
                    {
                        m_forEngine.append("\r\n");
                        m_chunk = Chunk::dataEnd;
                    }
                    break;
                }
                case Chunk::dataEnd:
                    ++i;
                    if (c == '\n')
                        m_chunk = Chunk::size;
                    else if (c != '\r' || m_sawCr)
                        m_chunk = Chunk::malformed;
                    m_sawCr = c == '\r';
                    break;
                case Chunk::trailer:
                    ++i;
                    if (c == '\n')
                    {
                        m_chunk = Chunk::done;
                    }
                    else if (c != '\r')
                    {
                        m_chunk = Chunk::trailerLine;
                        m_lineBytes = 1;
                    }
                    break;
                case Chunk::trailerLine:
                    ++i;
                    if (c == '\n')
                        m_chunk = Chunk::trailer;
                    else if (++m_lineBytes > kMaxHeaderLine + 1)
                        return failLineTooLong("answer trailer line", kMaxHeaderLine);
                    break;
                case Chunk::done:
                    return; //< What follows the answer is no part of it.
                case Chunk::malformed:
                    // Where the chunks lose their sizes nothing tells when the answer ends: waiting
                    // for more would only wait for the deadline.
                    return failWith(SOAP_EOF, "answer with malformed chunked framing");
            }
        }
        if (m_chunk == Chunk::malformed && !m_failure)
            failWith(SOAP_EOF, "answer with malformed chunked framing");
    }

    void endOfSizeLine()
    {
        if (m_sizeDigits == 0)
        {
            m_chunk = Chunk::malformed;
            return;
        }
        char digits[2 * sizeof(std::size_t)];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), m_chunkLeft, 16);
        m_forEngine.append(digits, written.ptr);
        m_forEngine.append(m_chunkLeft == 0 ? "\r\n\r\n" : "\r\n");
        m_chunk = m_chunkLeft == 0 ? Chunk::trailer : Chunk::data;
        m_sizeDigits = 0;
        m_lineBytes = 0;
    }

    void failWith(int soapError, std::string text)
    {
        m_failure.emplace(soapError, std::move(text));
    }

    void dropForEngine()
    {
        m_forEngine.clear();
        m_forEngineTaken = 0;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    static bool equalIgnoringCase(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }

    static std::string_view trimmed(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }

    State m_state = State::head;
    Head m_head = Head::statusLine;
    std::string m_physical; //< The line being read, as it came, until its end.
    std::string m_line; //< The last whole header line, folded parts joined, without line ends.
    std::string m_lineAsSent; //< The same, as it came (folded parts, line ends).
    /// The first valid Content-Length line and the first invalid one, for the engine at the end
    /// of the head unless a Transfer-Encoding overrides them. The rest of the head goes to the
    /// engine line by line as it comes: a camera that sends header lines without end costs no
    /// more than a line.
    std::string m_lengthLine;
    std::optional<std::string> m_invalidLengthLine;
    std::optional<std::size_t> m_announcedLength;
    bool m_transferCoded = false; //< A Transfer-Encoding field came.
    bool m_lastCodingChunked = false;

    Body m_body = Body::close;
    std::size_t m_contentLength = 0;
    Chunk m_chunk = Chunk::size;
    std::size_t m_chunkLeft = 0;
    std::size_t m_sizeDigits = 0;
    std::size_t m_lineBytes = 0; //< Of the chunk size or trailer line being read.
    bool m_sawCr = false;
    std::size_t m_bodyBytes = 0; //< Of content: without the chunked framing, at most the length.
    bool m_afterLength = false; //< Bytes came after a body of announced length.
    std::string m_tail; //< The last bytes of a body delimited by the close, but white space.
    std::string m_bodyStart; //< The first bytes of a body delimited by the close.

    bool m_ended = false;
    std::size_t m_received = 0;
    std::optional<std::pair<int, std::string>> m_failure;
    std::string m_forEngine; //< Bytes for the engine that it has not taken yet.
    std::size_t m_forEngineTaken = 0;
};

namespace {

/// Completion handler of every socket, name lookup and timer operation of a wait. In fiber mode it
/// resumes the fiber (which then looks at the wait); outside a fiber the io_context's run_one
/// returns after it.
struct Completion
{
    std::shared_ptr<Transport::Wait> wait;
    std::shared_ptr<FiberState> fiber; //< Null outside a fiber.
    // What the operation uses: it may be pending still when the connection is closed.
    std::shared_ptr<void> object;
    std::shared_ptr<void> memory;

    void finish() const;

    void operator()(const error_code& error) const
    {
        wait->error = error;
        wait->done = true;
        finish();
    }
    void operator()(const error_code& error, std::size_t bytes) const
    {
        wait->error = error;
        wait->bytes = bytes;
        wait->done = true;
        finish();
    }
    void operator()(EndpointConnector::Result result) const
    {
        wait->error = result.error;
        wait->connected = std::move(result);
        wait->done = true;
        finish();
    }
    void operator()(const error_code& error, NameLookup::Endpoints endpoints) const
    {
        wait->error = error;
        wait->endpoints = std::move(endpoints);
        wait->done = true;
        finish();
    }
};

struct TimerCompletion
{
    std::shared_ptr<Transport::Wait> wait;
    std::shared_ptr<FiberState> fiber;
    std::shared_ptr<asio::steady_timer> timer; //< Kept while the wait on it is pending.

    void operator()(const error_code& error) const
    {
        if (error) //< Cancelled: the operation ended first.
            return;
        wait->timedOut = true;
        Completion{wait, fiber, {}, {}}.finish();
    }
};

void Completion::finish() const
{
    if (fiber)
        Transport::resume(fiber);
}

} // namespace

void Transport::resume(const std::shared_ptr<FiberState>& fiber)
{
    std::lock_guard lock(fiber->mutex);
    if (fiber->session)
        fiber->session->resumeFiberLocked(*fiber);
}

Transport::Transport(Session& session): m_session(session), m_framing(std::make_unique<Framing>())
{
}

Transport::~Transport()
{
    closeConnection();
}

void Transport::install(::soap* engine)
{
    m_engine = engine;
    static_cast<Engine*>(engine)->transport = this;
    engine->fopen = &Transport::open;
    engine->fclose = &Transport::close;
    engine->fsend = &Transport::send;
    engine->frecv = &Transport::receive;
    engine->fpoll = &Transport::poll;
    m_savedParseHeader = engine->fparsehdr;
    engine->fparsehdr = &Transport::parseHeader;
    m_savedPostHeader = engine->fposthdr;
    engine->fposthdr = &Transport::postHeader;
    static_cast<Engine*>(engine)->savedPost = engine->fpost;
    engine->fpost = [](::soap* soap, const char* endpoint, const char* host, int port,
                        const char* path, const char* action, ULONG64 count)
    { return Transport::post(soap, endpoint, host, port, path, action, count); };
}

::soap* createSessionEngine()
{
    // Default-initialised, not value-initialised: the engine is ~164 KiB, mostly buffers that
    // its constructor (soap_init) need not clear; `new Engine()` would zero and so touch every
    // page of it for each session, while only the pages a session really uses should become
    // resident.
    return new Engine;
}

void releaseIdleEnginePages(::soap* engine)
{
    if (soap_valid_socket(engine->socket) && engine->keep_alive && engine->bufidx < engine->buflen)
        return; //< Input of a kept-alive connection not read yet.
    // Every exchange touches the first pages; giving those back would only fault them in again.
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kAlwaysTouched = 2 * kPage;
    const auto start = reinterpret_cast<std::uintptr_t>(engine->buf) + kAlwaysTouched;
    const auto begin = (start + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<std::uintptr_t>(engine->buf) + sizeof(engine->buf)) / kPage * kPage;
    if (end <= begin)
        return;
    unsigned char resident[sizeof(engine->buf) / kPage + 1] = {};
    if (mincore(reinterpret_cast<void*>(begin), end - begin, resident) != 0)
        return;
    const std::size_t pages = (end - begin) / kPage;
    if (std::none_of(resident, resident + pages, [](unsigned char page) { return page & 1; }))
        return;
    // Private anonymous memory: the pages read back as zeros, which is all the buffer may hold
    // between exchanges.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void destroySessionEngine(::soap* engine)
{
    soap_destroy(engine);
    soap_end(engine);
    delete static_cast<Engine*>(engine); //< Its destructor ends the engine (soap_done).
}

Transport& Transport::of(::soap* engine)
{
    return *static_cast<Engine*>(engine)->transport;
}

void Transport::closeConnection()
{
    // What is pending ends with operation_aborted; each object goes with the last handler that
    // holds it, or here when none does.
    if (m_connector)
        m_connector->cancel();
    if (m_lookup)
        m_lookup->cancel();
    if (m_socket)
    {
        error_code ignored; //< Closing a socket that the peer reset may fail; it is closed anyway.
        m_socket->close(ignored);
    }
    if (m_timer)
        m_timer->cancel();
    m_connector.reset();
    m_lookup.reset();
    m_socket.reset();
    m_timer.reset();
    if (m_syncContext)
    {
        // The handlers of what was just cancelled run now, on this thread: the descriptors of a
        // synchronous exchange are not kept between requests, and its context destroys unrun
        // only what could not end at once (a lookup's result still to come, which is dropped).
        m_syncContext->restart();
        m_syncContext->poll();
        m_syncContext.reset();
    }
    m_outgoing.clear();
}

void Transport::beginExchange(const Timeouts& timeouts)
{
    m_timeouts = timeouts;
    m_exchangeLimit = timeouts.connect + timeouts.send + timeouts.receive;
    m_deadline = std::chrono::steady_clock::now() + m_exchangeLimit;
    m_deadlinePassed = false;
    m_failure.reset();
    forgetAnswerDate();
}

void Transport::forgetAnswerDate()
{
    m_answerDate.reset();
    m_answerDateConflict = false;
}

void Transport::noteAnswerDate(std::string_view value)
{
    // An unreadable field is ignored; two readable ones that disagree tell nothing.
    const auto date = parseHttpDate(value);
    if (!date || m_answerDateConflict)
        return;
    if (m_answerDate && *m_answerDate != *date)
    {
        m_answerDate.reset();
        m_answerDateConflict = true;
        return;
    }
    m_answerDate = date;
}

void Transport::cancelOperations()
{
    error_code ignored;
    if (m_socket)
        m_socket->cancel(ignored);
    if (m_lookup)
        m_lookup->cancel();
    if (m_connector)
        m_connector->cancel();
}

void Transport::block(Wait& wait)
{
    if (m_fiberMode)
    {
        m_session.suspendFiber();
        return;
    }
    if (m_syncContext->stopped())
        m_syncContext->restart();
    m_syncContext->run_one();
    (void) wait;
}

template<typename Start>
error_code Transport::wait(Start start, std::optional<std::chrono::steady_clock::duration> limit,
    Uses uses, std::shared_ptr<Wait>* result)
{
    auto wait = std::make_shared<Wait>();
    if (result)
        *result = wait;
    std::shared_ptr<FiberState> fiber = m_fiberMode ? m_session.m_fiber : nullptr;
    const auto now = std::chrono::steady_clock::now();
    // Nothing starts once the exchange's time is over: an operation that finds its data ready
    // would complete before an expired timer, and a camera that keeps sending would hold the
    // exchange as long as it likes.
    if (now >= m_deadline)
    {
        m_deadlinePassed = true;
        return asio::error::timed_out;
    }
    const bool byDeadline = limit && m_deadline - now <= *limit;
    start(Completion{wait, fiber, std::move(uses.object), std::move(uses.memory)});
    if (limit)
    {
        m_timer->expires_at(byDeadline ? m_deadline : now + *limit);
        m_timer->async_wait(TimerCompletion{wait, fiber, m_timer});
    }

    bool cancelled = false;
    while (!wait->done)
    {
        block(*wait);
        if (wait->timedOut && !cancelled)
        {
            cancelled = true;
            cancelOperations();
        }
    }
    if (limit && m_timer)
        m_timer->cancel();
    if (wait->timedOut)
    {
        m_deadlinePassed = byDeadline;
        return asio::error::timed_out;
    }
    return wait->error;
}

void Transport::fail(error_code error, const char* what)
{
    m_engine->errnum = error.value();
    if (error == asio::error::timed_out && m_deadlinePassed)
    {
        fail(SOAP_TCP_ERROR,
            std::string(what) + ": timed out: the exchange took longer than its limit of "
                + durationText(m_exchangeLimit));
        return;
    }
    fail(SOAP_TCP_ERROR, std::string(what) + ": " + error.message(), isLocalShortage(error));
}

void Transport::fail(int soapError, std::string text, bool localResources)
{
    soap_set_receiver_error(m_engine, soap_strdup(m_engine, text.c_str()), nullptr, soapError);
    m_failure = Failure{soapError, std::move(text), localResources};
}

int Transport::open(::soap* engine, const char* endpoint, const char* host, int port)
{
    Transport& transport = of(engine);
    try
    {
        return transport.openConnection(endpoint, host, port);
    }
    catch (const FiberUnwind&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // No descriptor for an io_context, no memory for a lookup: this camera's request
        // fails, the others go on.
        transport.closeConnection();
        transport.fail(SOAP_TCP_ERROR, std::string("connect: ") + e.what(), /*localResources*/ true);
        return SOAP_INVALID_SOCKET;
    }
    catch (...)
    {
        transport.closeConnection();
        transport.fail(SOAP_TCP_ERROR, "connect: unknown exception", /*localResources*/ true);
        return SOAP_INVALID_SOCKET;
    }
}

int Transport::openConnection(const char* endpoint, const char* host, int port)
{
    closeConnection();
    if (endpoint && startsWithIgnoringCase(endpoint, "https:"))
    {
        fail(SOAP_SSL_ERROR, "HTTPS is not supported by this transport");
        return SOAP_INVALID_SOCKET;
    }

    m_fiberMode = m_session.isInFiber();
    m_peerClosed = false;
    *m_framing = Framing();
    lumo::network::aio::AbstractAioThread* aioThread = m_session.getAioThread();
    if (!m_fiberMode)
        m_syncContext = std::make_unique<asio::io_context>();
    asio::io_context& context = m_fiberMode ? aioThread->ioContext() : *m_syncContext;
    m_timer = std::make_shared<asio::steady_timer>(context);

    if (!connect(host ? host : "", port, m_timeouts.connect))
    {
        closeConnection();
        return SOAP_INVALID_SOCKET;
    }
    error_code ignored; //< Latency matters more than packet count for small SOAP messages.
    m_socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    return m_socket->native_handle();
}

bool Transport::connect(const std::string& host, int port, std::chrono::milliseconds limit)
{
    // The limit holds for the lookup and every connection attempt together.
    const auto connectDeadline = std::chrono::steady_clock::now() + limit;
    const auto remaining =
        [connectDeadline]
        {
            return std::max(connectDeadline - std::chrono::steady_clock::now(),
                std::chrono::steady_clock::duration::zero());
        };
    const NameLookup::ParsedHost parsed = NameLookup::parseHost(host);
    if (!parsed.error.empty())
    {
        fail(SOAP_TCP_ERROR, "connect: " + parsed.error);
        return false;
    }
    const auto portNumber = static_cast<std::uint16_t>(port);
    const asio::any_io_executor executor = m_timer->get_executor();
    error_code error;
    EndpointConnector::Endpoints endpoints;
    if (parsed.address)
    {
        endpoints.emplace_back(*parsed.address, portNumber); //< No lookup: most cameras are given so.
    }
    else
    {
        m_lookup = std::make_shared<NameLookup>(executor);
        std::shared_ptr<Wait> resolved;
        const auto lookupLimit = std::chrono::ceil<std::chrono::milliseconds>(remaining());
        error = wait(
            [&](auto handler)
            { m_lookup->start(parsed.name, portNumber, std::move(handler), lookupLimit); },
            lookupLimit, {}, &resolved);
        if (error)
        {
            const std::string what = "connect: name lookup of " + parsed.name;
            if (error == asio::error::timed_out && !m_deadlinePassed)
            {
                fail(SOAP_TCP_ERROR,
                    what + ": timed out: no answer within the connect limit of "
                        + durationText(limit));
            }
            else if (error == NameLookup::makeError(NameLookup::Error::noUsableAddress))
            {
                m_engine->errnum = error.value();
                fail(SOAP_TCP_ERROR, "connect: " + m_lookup->failureText());
            }
            else
            {
                fail(error, what.c_str());
            }
            m_lookup.reset(); //< Its handler has run.
            return false;
        }
        endpoints = std::move(resolved->endpoints);
    }

    // The connector ends by the deadline itself, so that it can say what each address did.
    const bool byExchange = m_deadline < connectDeadline;
    m_connector = std::make_unique<EndpointConnector>(executor);
    std::shared_ptr<Wait> connected;
    // A family of the name that has not answered yet joins the race when it does (the lookup
    // goes on meanwhile, and ends with the connection at the latest).
    const bool moreToCome = m_lookup && m_lookup->pending();
    error = wait(
        [&](auto handler)
        {
            m_connector->start(std::move(endpoints), std::min(connectDeadline, m_deadline),
                std::move(handler), moreToCome);
            if (moreToCome)
            {
                m_lookup->follow(
                    [feed = m_connector->feed()](EndpointConnector::Endpoints more, bool last)
                    { feed.add(std::move(more), last); });
            }
        },
        std::nullopt, {}, &connected);
    m_connector.reset(); //< Its handler has run.
    if (!error)
    {
        m_socket = std::make_shared<asio::ip::tcp::socket>(std::move(*connected->connected.socket));
        if (m_lookup)
        {
            error_code ignored;
            const auto peer = m_socket->remote_endpoint(ignored);
            if (!ignored)
                m_lookup->connected(peer.address()); //< Tried first next time.
        }
        return true;
    }
    if (m_lookup && error != asio::error::operation_aborted)
        m_lookup->connectFailed();
    if (!connected->done) //< Not started: the exchange's time was over.
    {
        fail(error, "connect");
        return false;
    }
    const std::string& attempts = connected->connected.attempts;
    m_engine->errnum = error.value();
    if (error == asio::error::timed_out)
    {
        m_deadlinePassed = byExchange;
        // Nothing was tried when the lookup took all of the limit.
        fail(SOAP_TCP_ERROR, "connect: timed out: "
            + (byExchange ? "the exchange took longer than its limit of " + durationText(m_exchangeLimit)
                          : "no connection within the connect limit of " + durationText(limit))
            + (attempts.empty() ? std::string() : " (" + attempts + ")"));
        return false;
    }
    fail(SOAP_TCP_ERROR, "connect: " + (attempts.empty() ? error.message() : attempts),
        isLocalShortage(error));
    return false;
}

int Transport::close(::soap* engine)
{
    Transport& transport = of(engine);
    try
    {
        transport.finishAnswer();
    }
    catch (const FiberUnwind&)
    {
        throw;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
    }
    transport.closeConnection();
    return SOAP_OK;
}

void Transport::finishAnswer()
{
    // The engine may be content before the answer is: with an envelope whose Body has begun it
    // can stop reading and report success. An answer counts only once all of it has arrived, so
    // the rest is read here (within the exchange's limit) when the engine took it for one. Bytes
    // of the answer the engine left unread are dropped.
    const int error = m_engine->error;
    // The engine ran out of bytes at the announced length with more sent: a camera that counted
    // the characters of its answer, say, not the bytes.
    if (error == SOAP_EOF && !m_failure && m_framing->ended())
    {
        noteUnreadBytes();
        if (const auto length = m_framing->overrunLength())
        {
            fail(SOAP_LENGTH, "answer longer than its Content-Length of " + std::to_string(*length)
                + " bytes");
            return;
        }
    }
    if (error != SOAP_OK && error != 200 && error != 202 && error != SOAP_NO_DATA)
        return;
    if (!m_socket || m_peerClosed || m_failure || !m_framing->awaitsMore())
        return;
    // Not on the fiber's small stack, and large: a camera that sends megabytes after the end the
    // engine found costs a wait on the shared aio thread per buffer.
    // Only for this answer: no camera keeps its pages after the exchange. A read still pending
    // when the fiber is unwound keeps it.
    const std::shared_ptr<char[]> rest(new char[kRestBufferSize]);
    while (m_socket && !m_peerClosed && !m_failure && m_framing->awaitsMore()
        && receiveSome(rest.get(), kRestBufferSize, rest) > 0)
    {
    }
}

void Transport::noteUnreadBytes()
{
    if (!m_socket || m_peerClosed)
        return;
    error_code error;
    if (m_socket->available(error) > 0 && !error)
        m_framing->noteMoreAfterEnd();
}

int Transport::send(::soap* engine, const char* data, std::size_t length)
{
    Transport& transport = of(engine);
    try
    {
        if (!transport.m_socket)
            return SOAP_EOF;
        transport.m_outgoing.append(data, length);
        return SOAP_OK;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
        return SOAP_EOF;
    }
}

bool Transport::flush()
{
    if (m_requestTarget)
    {
        // "POST / HTTP/1.1": the engine wrote a placeholder for the path it could not hold.
        const std::size_t method = m_outgoing.find(' ');
        const std::size_t target = method == std::string::npos ? method : m_outgoing.find(' ', method + 1);
        if (target != std::string::npos && target < m_outgoing.find("\r\n"))
            m_outgoing.replace(method + 1, target - method - 1, *m_requestTarget);
        m_requestTarget.reset();
    }
    if (m_digest)
        m_digest->authorize(&m_outgoing);
    *m_framing = Framing(); //< What is read from now on is the answer to this message.
    forgetAnswerDate();
    const auto message = std::make_shared<std::string>(std::move(m_outgoing));
    m_outgoing = std::string();
    const error_code error = wait(
        [&](auto handler) { asio::async_write(*m_socket, asio::buffer(*message), std::move(handler)); },
        m_timeouts.send, {m_socket, message});
    if (error)
    {
        fail(error, "send");
        return false;
    }
    return true;
}

std::size_t Transport::receive(::soap* engine, char* buffer, std::size_t length)
{
    Transport& transport = of(engine);
    try
    {
        return transport.receiveSome(buffer, length);
    }
    catch (const FiberUnwind&)
    {
        throw;
    }
    catch (...)
    {
        transport.m_session.m_exception = std::current_exception();
        return 0;
    }
}

std::size_t Transport::receiveSome(char* buffer, std::size_t length, std::shared_ptr<void> memory)
{
    if (!m_socket)
        return 0;
    for (;;)
    {
        if (const std::size_t kept = m_framing->takeForEngine(buffer, length))
            return kept;
        // After the end of the connection, of the answer, or of what can be read, there is
        // nothing to wait for.
        if (m_framing->ended())
            noteUnreadBytes(); //< The engine wants more than was announced: is there more?
        if (m_peerClosed || m_framing->failure() || m_framing->ended())
            return 0;
        if (!m_outgoing.empty() && !flush())
            return 0;
        std::shared_ptr<Wait> read;
        const error_code error = wait(
            [&](auto handler) { m_socket->async_read_some(asio::buffer(buffer, length), std::move(handler)); },
            m_timeouts.receive, {m_socket, memory}, &read);
        if (error == asio::error::eof)
        {
            m_peerClosed = true;
            m_framing->connectionEnded();
            if (!m_framing->complete())
            {
                fail(SOAP_EOF, m_framing->anyReceived()
                    ? "connection closed by the camera before the answer was complete"
                    : "connection closed by the camera without an answer");
            }
            continue; //< What the framing kept for the engine goes first.
        }
        if (error)
        {
            fail(error, "receive");
            return 0;
        }
        if (const std::size_t asRead = m_framing->feed(std::string_view(buffer, read->bytes)))
            return asRead;
        if (const auto& failure = m_framing->failure())
        {
            fail(failure->first, failure->second);
            return 0;
        }
    }
}

bool Transport::answerBodyEmpty() const
{
    return m_framing->emptyBody();
}

int Transport::poll(::soap* /*engine*/)
{
    return SOAP_OK;
}

int Transport::post(::soap* engine, const char* endpoint, const char* host, int port,
    const char* path, const char* action, std::uint64_t count)
{
    Transport& transport = of(engine);
    const auto post = static_cast<Engine*>(engine)->savedPost;
    transport.m_requestTarget.reset();
    // The engine keeps SOAP_TAGLEN - 1 bytes of the path (a longer one goes out cut short, to
    // another resource) and refuses an endpoint longer than its request line buffer as "out of
    // memory"; cameras put ids and tokens into subscription addresses. Such a request line gets
    // the whole path and query instead, written in at flush().
    // The target is the URL's own path and query when the session gave it ('@' and all, where the
    // endpoint the engine reads has "%40"), else what follows the endpoint's authority.
    const std::string_view whole = endpoint ? endpoint : "";
    const std::size_t scheme = whole.find("://");
    const std::size_t pathStart =
        scheme == std::string_view::npos ? scheme : whole.find('/', scheme + 3);
    // Each request's own: prepare() sets it for the one request it prepares.
    const std::string urlTarget = std::exchange(transport.m_urlTarget, std::string());
    std::string_view target = urlTarget;
    if (target.empty() && pathStart != std::string_view::npos)
        target = whole.substr(pathStart);
    if (target.empty() || !path || target == path)
        return post(engine, endpoint, host, port, path, action, count);
    if (target.size() > kMaxRequestTarget)
    {
        transport.fail(SOAP_LENGTH, "URL path and query of " + std::to_string(target.size())
            + " bytes, longer than the " + std::to_string(kMaxRequestTarget) + " bytes sent: not sent");
        return engine->error = SOAP_LENGTH;
    }
    transport.m_requestTarget = std::string(target);
    const std::string authority(
        pathStart == std::string_view::npos ? whole : whole.substr(0, pathStart));
    return post(engine, authority.c_str(), host, port, "/", action, count);
}

int Transport::postHeader(::soap* engine, const char* key, const char* value)
{
    // Basic credentials are the password in the clear: they never leave, whoever set them on the
    // engine (it makes them from an endpoint's user information, for one).
    if (key && value && startsWithIgnoringCase(value, "Basic ")
        && (strcasecmp(key, "Authorization") == 0 || strcasecmp(key, "Proxy-Authorization") == 0))
    {
        return SOAP_OK;
    }
    // An IPv6 zone means an interface of this host only: it is for the connect, not for the
    // camera (RFC 6874 has the client remove it).
    if (key && value && strcasecmp(key, "Host") == 0 && value[0] == '[')
    {
        const std::string_view host = value;
        const std::size_t zone = host.find('%');
        const std::size_t close = host.find(']');
        if (zone != std::string_view::npos && close != std::string_view::npos && zone < close)
        {
            try
            {
                const std::string withoutZone =
                    std::string(host.substr(0, zone)) + std::string(host.substr(close));
                return of(engine).m_savedPostHeader(engine, key, withoutZone.c_str());
            }
            catch (const std::bad_alloc&)
            {
                return SOAP_EOM;
            }
        }
    }
    return of(engine).m_savedPostHeader(engine, key, value);
}

int Transport::parseHeader(::soap* engine, const char* key, const char* value)
{
    Transport& transport = of(engine);
    if (key && value && strcasecmp(key, "WWW-Authenticate") == 0)
    {
        if (auto challenge = HttpDigest::parseChallenge(value))
            transport.m_challenge = std::move(challenge);
    }
    // Only the final answer's head comes here (interim ones are not the engine's to read), each
    // line within the header line limit.
    if (key && value && strcasecmp(key, "Date") == 0)
        transport.noteAnswerDate(value);
    // The engine allocates the announced length at once, before its limit on what arrives
    // applies: a camera's number must not size an allocation.
    if (key && value && strcasecmp(key, "Content-Length") == 0)
    {
        std::string_view length = value;
        while (!length.empty() && (length.front() == ' ' || length.front() == '\t'))
            length.remove_prefix(1);
        while (!length.empty() && (length.back() == ' ' || length.back() == '\t'))
            length.remove_suffix(1);
        std::size_t announced = 0;
        const auto [end, error] =
            std::from_chars(length.data(), length.data() + length.size(), announced);
        if (length.empty() || error != std::errc() || end != length.data() + length.size())
        {
            transport.fail(SOAP_LENGTH, "answer with an invalid Content-Length");
            return SOAP_LENGTH;
        }
        if (announced > Session::kMaxMessageLength)
        {
            transport.fail(SOAP_LENGTH,
                "answer larger than " + std::to_string(Session::kMaxMessageLength)
                    + " bytes (Content-Length " + std::to_string(announced) + ")");
            return SOAP_LENGTH;
        }
    }
    return transport.m_savedParseHeader(engine, key, value);
}

} // namespace lumo::onvif::session_detail
