#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QString>

#include <platform/network/aio/basic_pollable.h>
#include <platform/onvif/bound_request.h>
#include <platform/onvif/context.h>
#include <platform/onvif/execute_params.h>
#include <platform/onvif/security_header_policy.h>
#include <platform/utils/move_only_func.h>
#include <platform/utils/scoped_garbage_collector.h>

struct soap;
struct Namespace;

namespace lumo::onvif {

namespace function_detail {
template<typename Operation>
struct request;
template<typename Operation>
struct response;
} // namespace function_detail

namespace session_detail {
class Transport;
struct FiberState;
} // namespace session_detail

/**
 * One device's ONVIF session: the gSOAP engine, the SOAP objects of its requests, and the fiber
 * of the asynchronous request in progress.
 *
 * Requests. `execute` runs a request on the calling thread and blocks it; `executeAsync` runs it
 * on a fiber (a 128 KiB protected stack with a guard page, mapped once and kept by the session
 * for its later requests) that starts inside the call, on the calling thread, and is suspended
 * whenever the transport waits for the network; the session's
 * aio thread resumes it when the socket is ready. The handler is called exactly once, always
 * posted to the aio thread (never inside `executeAsync`), with the response or null — unless a
 * newer request is started first (the suspended one is then unwound and its handler dropped) or
 * the session is stopped. An exception thrown inside the fiber is caught there and reported as a
 * null response.
 *
 * The templates are defined in <platform/onvif/session_execute.h>; include it where they are
 * called. The operations are the tags of <platform/onvif/services.h>.
 *
 * SOAP objects. Requests, headers, the texts they point to and responses are created through
 * `garbageCollector()`; the engine allocates what it reads. Both are freed in bulk when a request
 * is started (executeAsync, or execute outside a fiber): the objects of every earlier request and
 * the engine's allocations are destroyed, while the objects created through `garbageCollector()`
 * since the previous request started (the new request's own) are kept. So a response stays valid
 * until the next request is started, and memory stays flat however long a subscription lives. Ask for
 * `garbageCollector()` for every object (the collector in use alternates between requests); never
 * use the engine's allocator (soap_malloc, soap_strdup, soap_new_...) for request data.
 *
 * Limits: at most kMaxXmlNesting levels of XML nesting and kMaxMessageLength bytes per response,
 * so camera data cannot overflow the fiber stack or exhaust memory.
 *
 * Device clocks. A WS-Security token is dated by the clock of the context (ours, shifted by the
 * context's clockOffset()), and devices refuse tokens far from their own clock. When a device
 * refuses a request that carried a token as not authorized, the session asks the device's time
 * once (GetSystemDateAndTime, without authentication, within the usual limits); if the offset it
 * finds differs by more than kClockTolerance from the one the token used, the context keeps the
 * new offset and the refused attempt is sent once more. At most one time request per `execute`.
 *
 * Thread safety: one request at a time. `executeAsync` and `execute` may be called on any thread
 * while no request of the session runs on another one; handlers run on the aio thread.
 */
class Session: public lumo::network::aio::BasicPollable
{
public:
    template<typename Operation>
    using Handler = lumo::MoveOnlyFunc<void(typename function_detail::response<Operation>::type*)>;

    static constexpr std::size_t kFiberStackSize = 128 * 1024;
    static constexpr unsigned int kMaxXmlNesting = 160;
    static constexpr std::size_t kMaxMessageLength = 8 * 1024 * 1024;
    /// Device clocks closer to ours than this are taken to agree with it.
    static constexpr std::chrono::seconds kClockTolerance{5};
    /// The most any wait of the time request may take: a time answer is never held.
    static constexpr std::chrono::seconds kClockRequestTimeLimit{10};

    explicit Session(Context* context, lumo::network::aio::AbstractAioThread* aioThread = nullptr);
    ~Session() override;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// The gSOAP engine every proxy of this session is built on. Its `user` pointer and its send
    /// function (`fsend`) may be replaced by the owner (the session's own transport is what
    /// `fsend` holds after construction; a replacement must pass every byte on to it).
    ::soap* engine() const { return m_soap; }
    Context* context() const { return m_context; }

    /// Owner of the SOAP objects of the request being built; see the class comment.
    lumo::utils::ScopedGarbageCollector& garbageCollector() { return m_collectors[m_current]; }
    /// Frees every SOAP object of the session (precondition: no request runs and no response is
    /// still in use).
    void clearAllocatedMemory();

    /// A new request of the operation, owned by the collector, set to its defaults.
    template<typename Operation>
    BoundRequest<typename function_detail::request<Operation>::type, Operation>* createRequest();
    /// A copy of the text owned by the collector, for request and header members.
    char* createText(std::string_view text);

    void bindToAioThread(lumo::network::aio::AbstractAioThread* aioThread) override;

    template<typename Request, typename Operation>
    void executeAsync(BoundRequest<Request, Operation>* request, Handler<Operation> handler);

    template<typename Request, typename Operation>
    void executeAsync(BoundRequest<Request, Operation>* request, const ExecuteParams& params,
        Handler<Operation> handler);

    /// Runs the request on the calling thread (or, inside the session's fiber, on the fiber) and
    /// returns the response, or null when it failed.
    template<typename Request, typename Operation>
    typename function_detail::response<Operation>::type* execute(
        BoundRequest<Request, Operation>* request, const ExecuteParams& params = {});

    /// The trial of an operation whose security-header policy is not known yet.
    template<typename Request, typename Operation>
    typename function_detail::response<Operation>::type* executeAndRememberPolicy(
        BoundRequest<Request, Operation>* request, const ExecuteParams& params);

    /// One attempt: returns the response object also when the call failed (see isSuccess), null
    /// only when nothing was sent.
    template<typename Request, typename Operation>
    typename function_detail::response<Operation>::type* executeInternal(
        BoundRequest<Request, Operation>* request, const ExecuteParams& params,
        SecurityHeaderPolicy::Value value);

    /// What the device said of a service, or that it could not be asked.
    struct ServiceSupport
    {
        enum class Answer
        {
            offered,
            notOffered, ///< The device's answers (a fault or an unusable answer included) say so.
            /// The device could not be reached (name lookup, connect, reset or close, no answer
            /// in time): nothing is known of its services.
            unreachable,
        };
        Answer answer = Answer::notOffered;
        /// For `unreachable`: the transport's error, as describeFault() gives it (no credentials).
        QString error;
    };

    /// Whether the device offers the service of that namespace (asks the device service once per
    /// context; the answer's URL is remembered). Runs on the calling thread. Throws
    /// std::runtime_error (with the system's text) when this process had no descriptor, memory or
    /// thread to ask with: the answer is then unknown, not "no".
    bool isServiceSupported(std::string_view service, std::string_view serviceNamespace);
    /// The same question, telling a device that could not be reached from one without the
    /// service. GetCapabilities (for the event service) follows GetServices only when the device
    /// answered GetServices, so a device out of reach costs one connect limit, not two.
    ServiceSupport serviceSupport(std::string_view service, std::string_view serviceNamespace);

    /**
     * Readies the transport and the WS-Security header (with `value`) for one attempt of an
     * operation, and returns the URL to send to: the params' endpoint, else the service's URL
     * (looked up once). Nothing when there is no URL; the request is then not sent.
     */
    std::optional<std::string> prepare(const ExecuteParams& params,
        SecurityHeaderPolicy::Value value, std::string_view service,
        std::string_view serviceNamespace, std::string_view operation,
        const Namespace* extraNamespaces);

    bool isSuccess(int soapResult, const ExecuteParams& params) const;

    /// The last answer was an HTTP digest challenge.
    bool requiresDigestAuth() const;
    /**
     * What the HTTP Date field of the last answer says of the device's clock (whole seconds, UTC);
     * nothing without a readable one. Read in the request's handler, before the next request.
     */
    std::optional<std::chrono::sys_seconds> answerDate() const;
    /// Sets up digest authentication from the last challenge; false when there is none or no
    /// credentials (then repeating the request is useless).
    bool initializeDigestAuth();

    /// How many fiber stacks the session has mapped so far: one for its life, since the stack of
    /// a fiber that ends (or is unwound) is kept for the next request. Not to be called on the
    /// request's fiber (it takes the fiber's lock).
    std::size_t fiberStacksMapped() const;

    /// Enters the stored fiber on the calling thread until it suspends or ends.
    void resumeFiber();
    /// Throws what a transport callback caught (callbacks are called from C code, so they keep
    /// exceptions here instead of letting them through the engine).
    void rethrowExceptionIfAny();
    void logExecuteFault(std::string_view service, std::string_view operation, std::string_view url);

protected:
    void stopWhileInAioThread() override;

private:
    friend class session_detail::Transport;

    /// One attempt (executeInternal) followed, when the device refused its token as not
    /// authorized and the device's clock is found to differ from the token's, by one more in the
    /// device's time. `clockChecked`: whether this execute asked for the time already.
    template<typename Request, typename Operation>
    typename function_detail::response<Operation>::type* executeAttempt(
        BoundRequest<Request, Operation>* request, const ExecuteParams& params,
        SecurityHeaderPolicy::Value value, bool* clockChecked);
    /// The last attempt carried a UsernameToken and the device refused it (no digest challenge).
    bool wasTokenRefused(SecurityHeaderPolicy::Value value) const;
    /// Asks the device's time and keeps the offset to ours in the context; true when it changed
    /// by more than kClockTolerance (a repeated attempt may then pass). When false, the engine
    /// reports the refused attempt again, as before the question. The question keeps to the
    /// refused request's own limits, if it has any, each at most kClockRequestTimeLimit.
    bool learnClockOffset(const std::optional<Timeouts>& limits);

    /// Called at the start of every request that is not nested in another one: abandons a
    /// suspended fiber and frees the SOAP objects of the earlier requests.
    void beginRequest();

    /// Creates the fiber for `body` (throws std::bad_alloc when the stack cannot be had) and runs
    /// it until it first suspends.
    void spawn(lumo::MoveOnlyFunc<void()> body);
    /// Unwinds a suspended fiber; its handler is never called.
    void abandonFiber();
    /// Inside the fiber: switches back to whoever resumed it. Throws the unwinding exception
    /// when the fiber is abandoned meanwhile.
    void suspendFiber();
    bool isInFiber() const { return m_inFiber.load(); }
    /// Precondition: the fiber's mutex is held.
    void resumeFiberLocked(session_detail::FiberState& fiber);
    void useSessionNamespaces();

    void postResponse(lumo::MoveOnlyFunc<void()> completion);
    void logFiberException(std::exception_ptr exception);
    /// The WS-Security header for `value` (added to, or removed from, the engine's header).
    void setUpSecurityHeader(SecurityHeaderPolicy::Value value);
    std::optional<std::string> serviceUrl(std::string_view serviceNamespace);
    std::optional<std::string> lookUpServiceUrl(std::string_view serviceNamespace);
    /// The last exchange got no answer from the device: the transport failed (name lookup,
    /// connect, reset or close, no answer in time, HTTPS).
    bool wasUnanswered() const;
    /// Accepts an answer without response element for an operation whose response is empty.
    void acceptEmptyResponse();
    /// Puts back a failure of the socket layer (time-out, reset, an answer cut short) over
    /// whatever code the engine ended the exchange with, so that no such answer counts as one.
    void keepTransportFailure();
    ::soap* soapForProxy();

    lumo::utils::ScopedGarbageCollector* requestCollector() { return m_requestCollector; }

    ::soap* m_soap = nullptr;
    Context* m_context = nullptr;
    SecurityHeaderPolicy m_headerPolicy;
    /// Two generations: the one handed out for the request being built and the one of the
    /// request in progress (or last completed); see the class comment.
    lumo::utils::ScopedGarbageCollector m_collectors[2];
    int m_current = 0;
    lumo::utils::ScopedGarbageCollector* m_requestCollector = &m_collectors[0];
    const void* m_lastRequestHeader = nullptr; //< The engine's header as the last request left it.
    const char* m_sentMessageId = nullptr; //< MessageID of the last attempt sent.
    int m_syncNesting = 0; //< Depth of execute calls running outside the fiber.
    bool m_askingClock = false; //< The time request is being prepared and sent.
    std::unique_ptr<session_detail::Transport> m_transport;
    std::shared_ptr<session_detail::FiberState> m_fiber;
    std::atomic<bool> m_inFiber{false};
    std::exception_ptr m_exception;
};

/// A fresh WS-Addressing message id, "urn:uuid:" and a new UUID: the one form of every MessageID
/// sent.
std::string newMessageId();

/// Whether the engine's last exchange failed because the device refused the credentials (HTTP
/// 401, or a SOAP fault such as ter:NotAuthorized, whatever its code and envelope prefix).
bool wasNotAuthenticated(const ::soap* engine);
/// What went wrong in the engine's last exchange, without credentials.
QString describeFault(const ::soap* engine);

} // namespace lumo::onvif
