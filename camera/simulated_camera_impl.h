// The simulated camera's private state and the steps of serving one request, shared by the
// camera's source files. Where each part lives:
//   simulated_camera.cpp               the public object's life (start, stop, port, refusing)
//   simulated_camera_server.cpp        the serving thread: listener, accept loop, stop
//   simulated_camera_connection.*      one TCP connection: reading requests, writing outcomes
//   http_request.*                     HTTP head/chunked parsing and response writing
//   simulated_camera_operations.cpp    the order of decisions for one request and the SOAP
//                                      operations (device service, event properties, topics)
//   simulated_camera_subscriptions.cpp subscriptions, notification queue, pulls (held or not)
//   simulated_camera_checks.cpp        strict checks (`Check`) and the faults they answer
//   simulated_camera_auth.cpp          HTTP digest and WS-Security verdicts and refusals
//   simulated_camera_replies.cpp       scripted replies (`Reply`): fault and transport modes
//   simulated_camera_records.cpp       recorded requests and violations
// A new scripted fault mode: a `Reply::Kind` plus its case in `scriptedAnswer` (replies); if it
// needs a new transport action, an `Outcome::Kind` and its case in `Connection::execute`.
// A new strict check: a `Check` plus its test in `checkRequest` and its fault in `faultFor`.
// A new subscription behaviour: simulated_camera_subscriptions.cpp.
#pragma once

#include "simulated_camera.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "http_digest.h"
#include "http_request.h"
#include "soap_request.h"

namespace lumo::camera {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Operation = SimulatedCamera::Operation;
using Check = SimulatedCamera::Check;
using Reply = SimulatedCamera::Reply;
using Violation = SimulatedCamera::Violation;
using Notification = SimulatedCamera::Notification;
using FaultSpelling = SimulatedCamera::FaultSpelling;

/// What the camera does with one request once it has decided.
struct Outcome
{
    enum class Kind { Write, WritePartAndClose, Close, Reset, Stall, Hold, Trickle };

    Kind kind = Kind::Write;
    QByteArray response; ///< Whole HTTP response.
    bool closeAfter = false;
    /// Before writing; how long to stall; between the steps of a trickle.
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> cutAfter; ///< WritePartAndClose: bytes written (unset: half).
    std::size_t stepBytes = 1; ///< Trickle: bytes per step.
    Clock::time_point holdUntil;
};

struct FaultSpec
{
    QString code; ///< "env:Sender", "env:Receiver", ...: written as `FaultSpelling` says.
    QString subcode;
    int status = 400;
};

/// PullMessages, Renew and Unsubscribe: requests that address one subscription.
bool isSubscriptionOperation(Operation operation);

class SimulatedCamera::Impl
{
public:
    class Connection;

    struct LiveSubscription
    {
        Subscription info;
        QString routePath; ///< Path of a valid address; empty when requests come by id only.
        bool addressIsUrl = false; ///< It names a host (also once a relative one is resolved).
        QString toAddress; ///< What wsa:To must say when addressIsUrl.
        QList<Notification> initial; ///< Still to be delivered before the queue.
        std::deque<QList<Notification>> queue; ///< Its own, with `m_queuePerSubscription`.
        int pullRequests = 0; ///< PullMessages that reached it, whatever they were answered.
        int renewRequests = 0; ///< Renews that reached it.
    };

    struct HeldPull
    {
        std::weak_ptr<Connection> connection;
        int subscription = 0;
        int limit = 1;
        QString relatesTo;
        std::size_t requestIndex = 0;
        bool closeAfter = false;
    };

    ~Impl() { stop(); }

    void start(std::uint16_t port);
    void stop();

    // Serving thread only.
    void accept();
    void openAcceptor(std::uint16_t port); ///< Throws std::system_error.
    Outcome handle(HttpRequest http, QList<Violation> transportViolations,
        const std::shared_ptr<Connection>& connection);
    void serveHeld(bool answerAll);
    void holdTimedOut(const std::shared_ptr<Connection>& connection);
    void connectionClosed(const std::shared_ptr<Connection>& connection);
    std::chrono::milliseconds bodyTimeout() const
    {
        std::lock_guard lock(mutex);
        return m_bodyTimeout;
    }

    template<typename F>
    void runOnServingThread(F f)
    {
        std::unique_lock lock(mutex);
        if (!m_io || !m_running)
            return;
        auto* io = m_io.get();
        lock.unlock();
        std::promise<void> done;
        asio::post(*io, [&]() { f(); done.set_value(); });
        done.get_future().wait();
    }

    // Guarded by `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    bool m_running = false;
    std::uint16_t m_port = 0;
    std::string m_listenAddress = "127.0.0.1";
    bool m_refusing = false;

    bool m_eventServiceOffered = true;
    QString m_user = QStringLiteral("admin");
    QString m_password = QStringLiteral("admin");
    AuthMode m_authMode = AuthMode::None;
    std::map<Operation, AuthMode> m_authModes;
    HttpDigest m_digest;
    std::chrono::seconds m_clockOffset{0};
    std::optional<std::chrono::seconds> m_tokenFreshness;

    /// The camera's clock (precondition: `mutex` held).
    QDateTime clockNow() const
    {
        return QDateTime::currentDateTimeUtc().addSecs(m_clockOffset.count());
    }

    QList<Topic> m_topics = SimulatedCamera::standardTopics();
    bool m_fixedTopicSet = true;
    QList<QPair<QString, QString>> m_namespaces{
        {QStringLiteral("tnsvendor"), SimulatedCamera::vendorTopicNamespace()}};

    std::deque<QList<Notification>> m_queue;
    bool m_queuePerSubscription = false;
    QList<Notification> m_initial;
    PullMode m_pullMode = PullMode::Hold;
    std::optional<std::chrono::milliseconds> m_maxPullHold;
    std::deque<HeldPull> m_held;

    SubscriptionReference m_reference;
    QString m_idNamespace = SimulatedCamera::defaultSubscriptionIdNamespace();
    std::map<int, LiveSubscription> m_subscriptions;
    std::optional<std::size_t> m_maxSubscriptions;
    std::optional<std::chrono::milliseconds> m_maxSubscriptionTime;
    // Subscriptions that misbehave (see the public setters).
    std::optional<std::pair<int, PullFailure>> m_failingPull;
    std::optional<int> m_lostAtRenew;
    std::optional<std::chrono::seconds> m_maxInitialTermination;
    std::optional<std::chrono::seconds> m_maxRenewTermination;
    std::optional<std::chrono::milliseconds> m_fixedPullHold;
    std::set<Operation> m_currentTimeOmitted;
    /// `now`, or no time (invalid) where the operation's answers leave their CurrentTime out.
    QDateTime currentTimeFor(Operation operation, const QDateTime& now) const;
    /// The termination time a creation or Renew asks for (`text`), capped by the longest granted.
    QDateTime grantedTermination(const QString& text, const QDateTime& now) const;
    /// Active now: not unsubscribed and its termination time not passed (precondition: `mutex`).
    std::size_t activeSubscriptions(const QDateTime& now) const;
    int m_subscriptionCounter = 0;

    std::map<Operation, std::deque<Reply>> m_pushed;
    std::map<Operation, Reply> m_sticky;
    std::map<std::size_t, Reply> m_exchangeReplies;

    bool m_strict = true;
    std::chrono::milliseconds m_bodyTimeout = 2000ms;
    bool m_httpDate = false;
    /// The Date field of the camera's own answers, when it sends one (precondition: `mutex`).
    QList<QPair<QByteArray, QByteArray>> dateHeader() const;

    FaultSpelling m_faultSpelling;

    std::size_t m_nextIndex = 0;
    std::set<QString> m_messageIds;
    std::deque<QString> m_messageIdOrder; ///< Same ids as `m_messageIds`, oldest first.
    std::deque<RecordedRequest> m_records;

    // Serving thread (and start/stop, while it is not running).
    std::unique_ptr<asio::io_context> m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::set<std::shared_ptr<Connection>> m_connections;
    std::thread m_thread;
    bool m_stopping = false;

private:
    // simulated_camera_operations.cpp
    Outcome normalOutcome(const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    Outcome operationOutcome(const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    Outcome soapAnswer(int status, Operation operation, const QString& body,
        const SoapRequest& soap, RecordedRequest& record, bool close) const;
    Outcome faultAnswer(const FaultSpec& fault, const QString& reason, const SoapRequest& soap,
        RecordedRequest& record, bool close) const;

    // simulated_camera_replies.cpp
    /// The scripted answer in the framing the reply asks for.
    Outcome scriptedOutcome(const Reply& reply, const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    Outcome scriptedAnswer(const Reply& reply, const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    std::optional<Reply> takeScriptedReply(Operation operation, std::size_t index);

    // simulated_camera_auth.cpp
    void recordAuth(const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record);
    /// The answer refusing a request its operation's `AuthMode` does not let through, if any.
    std::optional<Outcome> authRefusal(const SoapRequest& soap, RecordedRequest& record);

    // simulated_camera_checks.cpp
    void checkRequest(const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record);
    /// The Sender fault a strict camera answers for the first violation, if any.
    std::optional<Outcome> strictFault(const SoapRequest& soap, RecordedRequest& record) const;

    // simulated_camera_subscriptions.cpp
    LiveSubscription* findSubscription(const HttpRequest& http, const SoapRequest& soap);
    Outcome subscribe(const SoapRequest& soap, RecordedRequest& record, const QDateTime& now);
    Outcome pull(const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record,
        LiveSubscription& subscription, const std::shared_ptr<Connection>& connection);
    Outcome renew(const SoapRequest& soap, RecordedRequest& record,
        LiveSubscription& subscription, const QDateTime& now);
    Outcome unsubscribe(
        const SoapRequest& soap, RecordedRequest& record, LiveSubscription& subscription);
    std::optional<QList<Notification>> takeBatch(LiveSubscription& subscription, int limit);
    /// Ends the subscription as an Unsubscribe does (its queues dropped).
    static void endSubscription(LiveSubscription& subscription);
    /// The answer to a request for a subscription the camera does not hold.
    Outcome unknownSubscription(const SoapRequest& soap, RecordedRequest& record) const;
    QByteArray pullResponse(const HeldPull& held, const QList<Notification>& messages);

    // simulated_camera_records.cpp
    RecordedRequest* record(std::size_t index);
};

} // namespace lumo::camera
