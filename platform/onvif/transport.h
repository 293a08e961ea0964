#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <platform/onvif/endpoint_connector.h>
#include <platform/onvif/http_digest.h>
#include <platform/onvif/name_lookup.h>
#include <platform/onvif/timeouts.h>

struct soap;

namespace lumo::onvif {

class Session;

namespace session_detail {

struct FiberState;

/// The session's gSOAP engine (a struct soap the transport can find itself through).
::soap* createSessionEngine();
void destroySessionEngine(::soap* engine);
/// Gives back to the system the pages of the engine's socket buffer that one large exchange
/// touched (an event topic tree, a pull of many messages) and small ones do not; they would stay
/// resident for the session's life otherwise. Keeps unread input of a connection kept open. Call
/// between exchanges.
void releaseIdleEnginePages(::soap* engine);

/**
 * The session engine's socket layer: gSOAP's open, send, receive and close callbacks over a
 * Boost.Asio socket. Inside the session's fiber each wait starts an Asio operation on the
 * session's aio thread and suspends the fiber until it completes (or its time limit cancels it);
 * outside a fiber the same operations run on an io_context of the calling thread that exists only
 * while the connection does, so that a session at rest holds no descriptor. Every operation's
 * handler owns what the operation uses (socket, timer, lookup, a buffer of the transport's):
 * closing the connection, as a stop or an unwound fiber does, cancels what is pending, and nothing
 * of it goes before its handler has run. A synchronous connection's context runs those handlers
 * before it goes.
 *
 * Time limits: each wait has its own (connect, send, receive) and the whole exchange, from
 * beginExchange to the end of the answer, has the sum of the three, so a camera that dribbles
 * its answer, or keeps sending, cannot hold a request longer: no wait starts once that time is
 * over. Every byte read for an answer (interim answers and what follows the end the engine found
 * included) counts toward Session::kMaxMessageLength. The connect limit covers the name lookup
 * (NameLookup) and the connection together. An address, written as one, is never looked up; an
 * IPv6 zone in it names the interface to connect on. The addresses of a name race as
 * EndpointConnector has them, within what the lookup left of the one connect limit: a name none
 * of whose addresses answers fails at the limit, with a text that names each address tried and
 * what became of it.
 *
 * An outgoing message is collected whole and written when the engine starts to read the answer,
 * so that the HTTP digest (which may hash the body) is computed over the bytes really sent. The
 * answer's HTTP framing is followed, so that a camera that closes the connection before the
 * answer is complete fails the request at once, with a text that says so, instead of the engine
 * taking what arrived for an answer; the engine reads the answer as so framed (Transfer-Encoding
 * as the list of codings it is, chunk sizes by value, nothing after the announced end). White
 * space and NUL bytes after the envelope of an answer delimited by the close count for nothing.
 * An answer cut short by its Content-Length, with more bytes after it, fails with a text that
 * says so. Failures of the socket layer are kept until the next exchange: the engine may
 * replace its error code on the way out (see failure()).
 *
 * Never sends HTTP Basic credentials, whatever the engine was given.
 * Thread safety: used by the code of one request at a time.
 */
class Transport
{
public:
    explicit Transport(Session& session);
    ~Transport();

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// Resumes the fiber for a completed operation of it, if its session still exists.
    static void resume(const std::shared_ptr<FiberState>& fiber);

    /// Installs the callbacks on the engine.
    void install(::soap* engine);

    /// Closes the connection; pending operations end with operation_aborted.
    void closeConnection();

    /// Takes the time limits of one exchange: each wait's, and their sum for the whole exchange
    /// (connect, send and receive together), which starts now; forgets the failure of an earlier
    /// one.
    void beginExchange(const Timeouts& timeouts);

    /// What went wrong in the socket layer during this exchange (time-out, reset, the camera
    /// closing early, no descriptor): the engine error code and the text; empty when nothing did.
    struct Failure
    {
        int soapError = 0;
        std::string text;
        /// This process ran out of something (descriptors, memory, threads): the camera is not
        /// what failed.
        bool localResources = false;
    };
    const std::optional<Failure>& failure() const { return m_failure; }

    /// Once the engine is done with an exchange it took for a success: reads what is still to
    /// come of the answer, so that an answer cut short fails (see failure()). Waits within the
    /// exchange's limit.
    void finishAnswer();

    /// The last answer arrived whole and its body was empty (no byte of content once its framing,
    /// Content-Length or chunked, is taken off).
    bool answerBodyEmpty() const;

    /**
     * The time the HTTP Date field of the last answer names (RFC 7231 IMF-fixdate, whole seconds
     * of the camera's clock, UTC); nothing when it had none, only unreadable ones, or readable
     * ones that disagree. Kept until the next message is sent or the next exchange begins.
     */
    const std::optional<std::chrono::sys_seconds>& answerDate() const { return m_answerDate; }

    /// Forgets the challenge of an earlier answer.
    void clearChallenge() { m_challenge.reset(); }
    const std::optional<HttpDigest::Challenge>& challenge() const { return m_challenge; }
    void setDigest(std::optional<HttpDigest> digest) { m_digest = std::move(digest); }
    bool hasDigest() const { return m_digest.has_value(); }

    /**
     * The request target (path and query) that the next request line names, as the URL has it;
     * empty: the one the engine made of the endpoint. The endpoint the engine reads has no '@'
     * (it would take one for the end of user information), so its path may not be the URL's.
     */
    void setRequestTarget(std::string target) { m_urlTarget = std::move(target); }

    struct Wait;

private:
    static Transport& of(::soap* engine);
    static int open(::soap* engine, const char* endpoint, const char* host, int port);
    static int close(::soap* engine);
    static int send(::soap* engine, const char* data, std::size_t length);
    static std::size_t receive(::soap* engine, char* buffer, std::size_t length);
    static int poll(::soap* engine);
    static int parseHeader(::soap* engine, const char* key, const char* value);
    static int postHeader(::soap* engine, const char* key, const char* value);
    /// Writes the request line and headers of an outgoing message.
    static int post(::soap* engine, const char* endpoint, const char* host, int port,
        const char* path, const char* action, std::uint64_t count);

    int openConnection(const char* endpoint, const char* host, int port);
    /// Looks the host up unless it is an address, and connects, all within `limit`; on failure
    /// says why (fail) and returns false.
    bool connect(const std::string& host, int port, std::chrono::milliseconds limit);
    /// Reads into `buffer`; `memory`, when set, owns it and is kept by a pending read.
    std::size_t receiveSome(char* buffer, std::size_t length, std::shared_ptr<void> memory = {});
    bool flush();

    /// What an operation uses besides its handler's own state, kept by the handler until it has
    /// run.
    struct Uses
    {
        std::shared_ptr<void> object; ///< The socket or lookup it runs on.
        std::shared_ptr<void> memory; ///< What it reads into or writes from, unless the engine's.
    };
    /// Runs one operation started by `start(handler)` to its end, within `limit` (none: the
    /// operation keeps a deadline of its own) and the exchange's deadline.
    template<typename Start>
    boost::system::error_code wait(
        Start start, std::optional<std::chrono::steady_clock::duration> limit, Uses uses,
        std::shared_ptr<Wait>* result = nullptr);
    void block(Wait& wait);
    void cancelOperations();
    void fail(boost::system::error_code error, const char* what);
    void fail(int soapError, std::string text, bool localResources = false);
    /// Notes what the camera sent after the announced end that has not been read yet.
    void noteUnreadBytes();
    void noteAnswerDate(std::string_view value);
    void forgetAnswerDate();

    class Framing;

    Session& m_session;
    ::soap* m_engine = nullptr;
    int (*m_savedParseHeader)(::soap*, const char*, const char*) = nullptr;
    int (*m_savedPostHeader)(::soap*, const char*, const char*) = nullptr;
    std::string m_urlTarget; //< Set by setRequestTarget().
    /// Runs the waits made outside a fiber; exists while such a connection does.
    std::unique_ptr<boost::asio::io_context> m_syncContext;
    bool m_fiberMode = false; //< Whether the open connection belongs to the fiber.
    // Shared with the handlers of the operations pending on them.
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket; //< Once connected.
    std::shared_ptr<NameLookup> m_lookup;
    std::unique_ptr<EndpointConnector> m_connector; //< Its attempts are its own.
    std::shared_ptr<boost::asio::steady_timer> m_timer;
    std::string m_outgoing; //< The message being sent, complete before it is written.
    /// The path and query the message's request line is to name, when the engine could not.
    std::optional<std::string> m_requestTarget;
    std::unique_ptr<Framing> m_framing; //< Where the answer being read stands.
    /// What finishAnswer() reads into and drops, when it must read on.
    static constexpr std::size_t kRestBufferSize = 64 * 1024;
    bool m_peerClosed = false; //< The camera ended its side of the connection.
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    Timeouts m_timeouts; //< Those of the exchange in progress.
    std::chrono::milliseconds m_exchangeLimit{0};
    bool m_deadlinePassed = false;
    std::optional<Failure> m_failure;
    std::optional<HttpDigest::Challenge> m_challenge;
    std::optional<HttpDigest> m_digest;
    std::optional<std::chrono::sys_seconds> m_answerDate; //< See answerDate().
    bool m_answerDateConflict = false; //< The answer's Date fields disagree.
};

} // namespace session_detail
} // namespace lumo::onvif
