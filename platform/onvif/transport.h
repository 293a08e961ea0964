#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <platform/onvif/http_digest.h>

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
 * outside a fiber the same operations run on a private io_context on the calling thread.
 *
 * An outgoing message is collected whole and written when the engine starts to read the answer,
 * so that the HTTP digest (which may hash the body) is computed over the bytes really sent.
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

    /// Forgets the challenge of an earlier answer.
    void clearChallenge() { m_challenge.reset(); }
    const std::optional<HttpDigest::Challenge>& challenge() const { return m_challenge; }
    void setDigest(std::optional<HttpDigest> digest) { m_digest = std::move(digest); }
    bool hasDigest() const { return m_digest.has_value(); }

    struct Wait;

private:
    static Transport& of(::soap* engine);
    static int open(::soap* engine, const char* endpoint, const char* host, int port);
    static int close(::soap* engine);
    static int send(::soap* engine, const char* data, std::size_t length);
    static std::size_t receive(::soap* engine, char* buffer, std::size_t length);
    static int poll(::soap* engine);
    static int parseHeader(::soap* engine, const char* key, const char* value);

    int openConnection(const char* endpoint, const char* host, int port);
    std::size_t receiveSome(char* buffer, std::size_t length);
    bool flush();

    /// Runs one operation started by `start(handler)` to its end, within `limit`.
    template<typename Start>
    boost::system::error_code wait(
        Start start, std::chrono::seconds limit, std::shared_ptr<Wait>* result = nullptr);
    void block(Wait& wait);
    void cancelOperations();
    void fail(boost::system::error_code error, const char* what);

    Session& m_session;
    ::soap* m_engine = nullptr;
    int (*m_savedParseHeader)(::soap*, const char*, const char*) = nullptr;
    boost::asio::io_context m_syncContext; //< Runs the waits made outside a fiber.
    bool m_fiberMode = false; //< Whether the open connection belongs to the fiber.
    std::unique_ptr<boost::asio::ip::tcp::socket> m_socket;
    std::unique_ptr<boost::asio::ip::tcp::resolver> m_resolver;
    std::unique_ptr<boost::asio::steady_timer> m_timer;
    std::string m_outgoing; //< The message being sent, complete before it is written.
    std::optional<HttpDigest::Challenge> m_challenge;
    std::optional<HttpDigest> m_digest;
};

} // namespace session_detail
} // namespace lumo::onvif
