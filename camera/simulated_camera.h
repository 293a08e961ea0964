#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

namespace lumo::camera {

/// A simulated ONVIF camera: a real HTTP/1.1 SOAP 1.2 server on 127.0.0.1 that serves the ONVIF
/// device service calls a client uses to find the event service (GetServices, GetCapabilities,
/// GetSystemDateAndTime, GetDeviceInformation), the event service (GetEventProperties,
/// CreatePullPointSubscription), pull points (PullMessages) and subscription managers (Renew,
/// Unsubscribe). It reads requests with its own XML reader and answers from its own texts, so it
/// shares nothing with the plugin's SOAP bindings.
///
/// Concurrency: the camera serves on one thread of its own (started by `start`, joined by `stop`).
/// Every public member may be called from any thread at any time, also while requests are being
/// served; scripting takes effect for the next request that reads it. Records returned are copies.
///
/// Routing: every path is served, and the operation is the local name and namespace of the first
/// element of the SOAP Body. Subscription requests (PullMessages, Renew, Unsubscribe) find their
/// subscription by the HTTP path of its address, or else by the SubscriptionId header element.
///
/// Order of decisions for one request: the request is read and recorded and its strict checks run;
/// then a scripted `Reply` (if one applies) replaces everything the camera would have answered;
/// otherwise HTTP digest authentication, then WS-Security, then (when `setStrict(true)`) a Sender
/// fault for the first violation, then the operation itself.
class SimulatedCamera final
{
public:
    enum class Operation
    {
        Unknown, ///< Not SOAP, or a Body element the camera does not serve.
        GetServices,
        GetCapabilities,
        GetSystemDateAndTime,
        GetDeviceInformation,
        GetEventProperties,
        CreatePullPointSubscription,
        PullMessages,
        Renew,
        Unsubscribe,
    };
    static QString toString(Operation operation);

    enum class AuthMode
    {
        None, ///< Everything accepted; a WS-Security header is read and recorded but not checked.
        /// A WS-Security UsernameToken is required and checked: PasswordDigest =
        /// Base64(SHA1(nonce + created + password)) (PasswordText compared as is). Missing or wrong:
        /// Sender fault, subcode "ter:NotAuthorized".
        WsUsernameToken,
        /// Any request that carries a WS-Security header is refused with the NotAuthorized fault;
        /// the same request without the header is accepted.
        TokenRefused,
        /// HTTP digest (MD5, qop="auth") is required and checked: without a valid Authorization
        /// header the answer is 401 with a fresh WWW-Authenticate challenge. WS-Security ignored.
        HttpDigest,
        /// HTTP digest first, then a valid WS-Security UsernameToken as well.
        HttpDigestAndWsUsernameToken,
    };

    /// What a strict camera checks on every request (recorded as `Violation`s).
    enum class Check
    {
        Envelope, ///< Not well-formed XML, not a SOAP 1.2 envelope, or no Body element.
        ContentType, ///< Content-Type is not application/soap+xml.
        ContentLength, ///< Missing, or not equal to the bytes of the body (shorter or longer).
        /// wsa:Action missing (required for CreatePullPointSubscription, PullMessages, Renew,
        /// Unsubscribe), not the operation's action, or different from the Content-Type's action.
        Action,
        /// wsa:To missing (required as for Action) or not the address of what was called: for a
        /// subscription the exact address text the camera returned (a relative one resolved
        /// against `eventServiceUrl()`, one with user information without it); otherwise (also
        /// for a subscription returned without an address or with one that names no host) an
        /// http URL whose host:port is the Host header's and whose path is the request's path,
        /// "/onvif/device_service" or "/onvif/event_service".
        To,
        /// wsa:MessageID missing from PullMessages, or from any request with a wsa:ReplyTo (a
        /// reply is expected, so WS-Addressing 1.0 requires one).
        MessageIdMissing,
        MessageIdDuplicate, ///< A wsa:MessageID already seen since `start` (the last 65536 kept).
        /// For a subscription that has an id: the header element SubscriptionId in the
        /// `subscriptionIdNamespace()` missing, in another namespace, whose text is not exactly
        /// the id (no padding, no spaces), or not marked wsa:IsReferenceParameter="true" (an echoed
        /// reference parameter must be). For one without an id: any SubscriptionId header.
        SubscriptionId,
    };
    static QString toString(Check check);

    struct Violation
    {
        std::size_t requestIndex = 0; ///< `RecordedRequest::index` of the offending request.
        Check check = Check::Envelope;
        QString detail; ///< Human-readable, names what was expected and what came.
    };

    /// One item description of a message description.
    struct ItemDescription
    {
        QString name;
        QString type = QStringLiteral("xs:string"); ///< Written as is into the Type attribute.
        bool elementItem = false; ///< ElementItemDescription instead of SimpleItemDescription.
    };

    struct MessageDescription
    {
        bool isProperty = false; ///< Writes IsProperty="true".
        /// When not empty, written as the IsProperty attribute's value instead ("TRUE", "false").
        QString isPropertyText;
        QList<ItemDescription> source;
        QList<ItemDescription> key;
        QList<ItemDescription> data;
    };

    /// One topic node. `name` is the element name as written, with its prefix when it has one
    /// ("tns1:RuleEngine"; children usually unprefixed: "CellMotionDetector"). Every prefix used
    /// must be one the envelope declares (see `addNamespace`). Each node carries wstop:topic="true".
    struct Topic
    {
        QString name;
        QList<Topic> children;
        std::optional<MessageDescription> messageDescription; ///< Set for a leaf with a description.

        static Topic branch(QString name, QList<Topic> children);
        static Topic leaf(QString name, MessageDescription description);
    };

    struct SimpleItem
    {
        QString name;
        QString value;
    };

    /// One notification message of a PullMessages response.
    struct Notification
    {
        QString topic; ///< Topic expression text, e.g. "tns1:RuleEngine/CellMotionDetector/Motion".
        QString topicDialect = QStringLiteral(
            "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet");
        bool omitTopic = false; ///< No wsnt:Topic element at all.
        /// The UtcTime attribute as written (any form: "2024-05-01T10:00:00Z",
        /// "2024-05-01T10:00:00.250+02:00", garbage); empty = no UtcTime attribute.
        QString utcTime;
        QString propertyOperation; ///< "Initialized", "Changed", "Deleted"; empty = attribute absent.
        QList<SimpleItem> source;
        QList<SimpleItem> key;
        QList<SimpleItem> data;
        /// When not empty: the XML written inside wsnt:Message instead of the generated tt:Message.
        QString rawMessageXml;
        /// When not empty: the whole wsnt:NotificationMessage element written as given.
        QString rawXml;

        /// "yyyy-MM-ddTHH:mm:ss.zzzZ" of the time in UTC.
        static QString utcTimeText(const QDateTime& time);
    };

    /// A scripted answer that replaces what the camera would have answered to one request.
    struct Reply
    {
        enum class Kind
        {
            /// SOAP 1.2 fault with `faultCode`, `faultSubcode`, `faultReason`, `httpStatus`; sent
            /// after `delay` when set (a camera that fails a pull it has held).
            SoapFault,
            /// Status line `httpStatus` with an empty body (200 or 202: an answer without content).
            HttpStatus,
            RawBody, ///< `raw` written inside env:Body of a normal envelope (HTTP 200).
            RawHttp, ///< `raw` written to the socket as the whole response; connection then closed.
            Delay, ///< The normal answer, sent after `delay` (a held pull is held as usual).
            CloseBeforeResponse, ///< Connection closed (FIN) without any answer.
            /// The normal answer's first `cutAfter` bytes (half when unset) written, then the
            /// connection closed.
            CloseMidResponse,
            Reset, ///< Connection reset (RST) without any answer.
            /// No answer; the connection stays open for `delay` (0 = until the client closes it or
            /// the camera stops), then is closed.
            Stall,
            /// The normal answer written `stepBytes` bytes at a time, `delay` apart (a camera that
            /// dribbles its answer); a held pull is let go at once.
            Trickle,
        };

        Kind kind = Kind::SoapFault;
        /// Prefixed QName: env:Sender, env:Receiver ("env:" is written as `FaultSpelling` says).
        QString faultCode = QStringLiteral("env:Receiver");
        QString faultSubcode; ///< Prefixed QName or empty, e.g. "ter:NotAuthorized", "ter:Action".
        QString faultReason = QStringLiteral("Scripted fault");
        int httpStatus = 500;
        QByteArray raw;
        std::chrono::milliseconds delay{0};
        std::optional<std::size_t> cutAfter; ///< CloseMidResponse.
        std::size_t stepBytes = 1; ///< Trickle.
        /// When set: the answer goes with Transfer-Encoding: chunked instead of its Content-Length,
        /// its body in chunks of this many bytes (a cut or a trickle then applies to those bytes).
        /// A held pull is answered as usual.
        std::optional<std::size_t> chunkBytes;

        /// This reply, its answer sent in chunks of `bytes`.
        Reply inChunks(std::size_t bytes = 64) const;

        static Reply soapFault(QString code, QString subcode, QString reason, int httpStatus = 500);
        static Reply httpError(int httpStatus);
        static Reply rawBody(QByteArray bodyContent);
        static Reply rawHttp(QByteArray wholeResponse);
        static Reply delayed(std::chrono::milliseconds delay);
        static Reply closeBeforeResponse();
        static Reply closeMidResponse(std::optional<std::size_t> afterBytes = std::nullopt);
        static Reply reset();
        static Reply stall(std::chrono::milliseconds duration = std::chrono::milliseconds(0));
        static Reply trickle(std::chrono::milliseconds interval, std::size_t stepBytes = 1);
    };

    /// What CreatePullPointSubscription answers in its SubscriptionReference.
    struct SubscriptionReference
    {
        enum class Address
        {
            Generated, ///< "http://127.0.0.1:<port>/onvif/subscription/<n>".
            /// `customAddress` with "{n}" and "{port}" replaced; may be no URL at all. A relative
            /// one ("/onvif/subscription/{n}", "subscription/{n}") is routed and checked as
            /// resolved against `eventServiceUrl()`.
            Custom,
            Omitted, ///< No wsa:Address element.
        };
        enum class Id
        {
            None, ///< No ReferenceParameters.
            Generated, ///< The subscription's number in decimal ("1", "2", ...).
            Fixed, ///< `fixedId` for every subscription.
        };

        Address address = Address::Generated;
        QString customAddress;
        Id id = Id::None;
        QString fixedId;
        /// When set: written as the whole content of wsa:ReferenceParameters; the subscription's
        /// id for routing and checking is then the Id rule's as above.
        std::optional<QString> rawReferenceParameters;

        static SubscriptionReference generated(Id id = Id::None, QString fixedId = {});
        static SubscriptionReference custom(QString address, Id id = Id::None, QString fixedId = {});
        static SubscriptionReference omitted(Id id, QString fixedId = {});
    };

    /// How a request authenticated itself (recorded, whatever the mode).
    struct AuthUsed
    {
        bool wsSecurity = false; ///< A wsse:Security header was present.
        QString wsUser;
        QString wsPasswordType; ///< "PasswordDigest", "PasswordText" or the Type attribute as sent.
        bool wsNonce = false;
        bool wsCreated = false;
        bool wsValid = false; ///< The token matches `setCredentials` (digest recomputed).
        /// With a token freshness set: Created is missing, unreadable, or further than that from
        /// the camera's clock (refused in strict mode where the token is checked).
        bool wsStale = false;
        bool httpDigest = false; ///< An Authorization: Digest header was present.
        QString httpUser;
        bool httpValid = false; ///< Nonce issued by this camera, qop=auth and response correct.
    };

    struct RecordedRequest
    {
        std::size_t index = 0; ///< 0-based count of HTTP requests read since `start`.
        std::chrono::steady_clock::time_point received;
        Operation operation = Operation::Unknown;
        QString bodyElement; ///< "{namespace}localName" of the first Body child, empty when none.
        QByteArray method;
        QByteArray target; ///< Request target (path and query).
        QList<QPair<QByteArray, QByteArray>> httpHeaders; ///< In order, names as sent.
        QByteArray body;
        QString soapNamespace; ///< Namespace of the Envelope element.

        // WS-Addressing and vendor headers, each empty when absent (see the `has...` flags).
        bool hasAction = false;
        QString action;
        bool hasTo = false;
        QString to;
        bool hasMessageId = false;
        QString messageId;
        bool hasReplyTo = false;
        QString replyToAddress;
        bool hasSubscriptionId = false;
        QString subscriptionIdNamespace;
        QString subscriptionId; ///< Text of the SubscriptionId header element, exactly as sent.
        bool subscriptionIdIsReferenceParameter = false; ///< Marked wsa:IsReferenceParameter="true".

        // Request fields, as written; empty when absent.
        QString initialTerminationTime; ///< CreatePullPointSubscription.
        QString timeout; ///< PullMessages, e.g. "PT60S" or "PT1M".
        QString messageLimit; ///< PullMessages.
        QString terminationTime; ///< Renew.

        AuthUsed auth;
        int subscriptionNumber = 0; ///< Subscription the request reached (0 = none).

        /// Status answered; 0 while held or when no whole answer was written (transport fault);
        /// -1 for a scripted raw HTTP reply.
        int httpStatus = 0;
        QString faultSubcode; ///< Subcode of the fault answered, empty when none.
        bool scripted = false; ///< A scripted `Reply` was used.
        QList<Violation> violations;

        /// The value of the first HTTP header of that name (case-insensitive), empty when absent.
        QByteArray httpHeader(const QByteArray& name) const;
    };

    struct Subscription
    {
        int number = 0; ///< 1, 2, ... in order of creation since `start`.
        QString address; ///< As returned (empty when omitted).
        QString id; ///< Reference-parameter id, empty when none.
        QDateTime terminationTime; ///< UTC.
        bool active = true; ///< False once unsubscribed or expired.
        int pulls = 0; ///< PullMessages answered with messages or empty.
        int renewals = 0;
    };

    enum class PullMode
    {
        /// A pull with nothing queued is held until a batch is queued, `answerHeldPulls`, or its
        /// timeout (the requested Timeout, capped by `setMaxPullHold`) — then answered empty.
        Hold,
        Immediate, ///< A pull with nothing queued is answered at once with no messages.
    };

    SimulatedCamera();
    ~SimulatedCamera(); ///< Stops the camera.
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    // --- Life -----------------------------------------------------------------------------------

    /// Listens on 127.0.0.1:`port` (0 = an ephemeral port) and starts serving; returns when
    /// connections are accepted. Throws std::system_error when the port cannot be bound, or
    /// std::logic_error when already running. Records, MessageIDs and subscriptions start afresh;
    /// scripting is kept. May be called again after `stop` (e.g. with the old port).
    void start(std::uint16_t port = 0);
    /// Closes the listener and every connection (held pulls and stalls end unanswered) and joins
    /// the serving thread. Idempotent. Records stay readable.
    void stop();
    bool isRunning() const;
    std::uint16_t port() const; ///< The bound port; 0 before the first `start`.
    /// The address `start` listens on: "127.0.0.1" (default) or another loopback address such as
    /// "::1" (IPv6 tests). The addresses the camera reports in its answers keep 127.0.0.1.
    void setListenAddress(std::string address);
    QString baseUrl() const; ///< "http://127.0.0.1:<port>" (the listening address, IPv6 in brackets).
    QString deviceServiceUrl() const; ///< baseUrl() + "/onvif/device_service".
    QString eventServiceUrl() const; ///< baseUrl() + "/onvif/event_service".
    /// true: the listener is closed, so new connections are refused (ECONNREFUSED); open ones stay.
    /// false: listens again on the same port. No effect while stopped (`start` always listens).
    /// Throws std::system_error when the port cannot be bound again.
    void setRefuseConnections(bool refuse);

    // --- Device service -------------------------------------------------------------------------

    /// Whether GetServices and GetCapabilities list the event service (default true).
    void setEventServiceOffered(bool offered);

    // --- Authentication -------------------------------------------------------------------------

    void setCredentials(QString user, QString password); ///< Default "admin" / "admin".
    /// How far the camera's clock is ahead of the real time (negative: behind); default 0. Every
    /// time the camera tells or judges uses it: GetSystemDateAndTime, token freshness, termination
    /// and current times of subscriptions.
    void setClockOffset(std::chrono::seconds offset);
    QDateTime currentTime() const; ///< The camera's clock, UTC.
    /// Whether the SOAP answers the camera writes (a scripted raw one goes as given) carry an HTTP
    /// Date field in the camera's clock, as an IMF-fixdate (default false).
    void setHttpDate(bool send);
    /// With a limit: where the token is checked, a strict camera refuses (NotAuthorized) a token
    /// whose Created is further than `limit` from its clock, as cameras do against replays.
    /// nullopt (default): Created is not judged.
    void setTokenFreshness(std::optional<std::chrono::seconds> limit);
    /// Mode of every operation except GetSystemDateAndTime, GetServices and GetCapabilities, which
    /// stay open (ONVIF pre-authentication calls) unless given a mode of their own. Default None.
    void setAuthMode(AuthMode mode);
    void setAuthMode(Operation operation, AuthMode mode); ///< Overrides the mode for one operation.

    // --- Topics and messages --------------------------------------------------------------------

    /// Root topics of the GetEventProperties topic set (default: `standardTopics()`).
    void setTopics(QList<Topic> topics);
    void setFixedTopicSet(bool fixed); ///< Default true.
    /// Declares xmlns:prefix="uri" on every envelope, for vendor topic prefixes in topics and
    /// notifications. Always declared: env, wsa5, wsse, wsu, tt, tds, tev, wsnt, wstop, tns1, xs,
    /// xsi, ter, wsrf-rw (usable in raw texts too).
    void addNamespace(QString prefix, QString uri);
    /// A motion topic (tns1:RuleEngine/CellMotionDetector/Motion, property, data IsMotion), a
    /// video-source alarm (tns1:VideoSource/MotionAlarm, property, data State), a digital input
    /// (tns1:Device/Trigger/DigitalInput, property, key InputToken, data LogicalState) and a
    /// non-property vendor-prefixed topic (tnsvendor:Analytics/LineCrossing, data ObjectId).
    static QList<Topic> standardTopics();
    static QString vendorTopicNamespace(); ///< The URI `standardTopics` binds "tnsvendor" to.

    /// Appends one batch: the next PullMessages on any active subscription gets it (at most
    /// MessageLimit messages of it; the rest stays first in the queue). Wakes a held pull.
    void queueNotifications(QList<Notification> batch);
    /// Batch given to the first pull of every new subscription, before the queue (default none).
    void setInitialNotifications(QList<Notification> batch);
    /// true: each batch queued goes to every subscription active at that moment, in a queue of
    /// its own, and is lost with it (a batch queued while none is active is lost), as cameras keep
    /// events per subscription: a new subscription starts with the initial batch only.
    /// false (default): one queue for all subscriptions. `queuedBatchCount` counts the shared one.
    void setQueuePerSubscription(bool perSubscription);
    std::size_t queuedBatchCount() const;
    void clearNotifications();

    void setPullMode(PullMode mode); ///< Default Hold.
    /// Upper bound on how long a pull is held (default: none, the requested timeout holds).
    void setMaxPullHold(std::chrono::milliseconds limit);
    /// Answers every held pull now, with the queue's next batch or with no messages.
    void answerHeldPulls();
    std::size_t heldPullCount() const;
    /// Waits until at least `count` pulls are held; false on timeout.
    bool waitForHeldPulls(std::size_t count, std::chrono::milliseconds timeout) const;

    // --- Subscriptions --------------------------------------------------------------------------

    void setSubscriptionReference(SubscriptionReference reference); ///< For later subscriptions.
    /// At most this many subscriptions active at once (not unsubscribed, termination time not
    /// passed), as cameras have: a CreatePullPointSubscription beyond it is refused with a
    /// Receiver fault, subcode "ter:MaxPullPoints" (HTTP 500), and creates nothing. nullopt
    /// (default): no cap.
    void setMaxSubscriptions(std::optional<std::size_t> limit);
    /// Longest termination time granted, from the creation or Renew (default: none, what is asked
    /// for, 60 s when nothing is): a longer one asked for is cut to it, as some cameras do.
    void setMaxSubscriptionTime(std::optional<std::chrono::milliseconds> limit);
    /// Subscriptions active now, by the same rule.
    std::size_t activeSubscriptionCount() const;
    /// Whether the answers of `operation` (CreatePullPointSubscription, Renew) leave out their
    /// CurrentTime, optional in both (default: written).
    void setCurrentTimeOmitted(Operation operation, bool omitted = true);
    /// Namespace of the SubscriptionId reference parameter and of the header element the camera
    /// requires back. Default `defaultSubscriptionIdNamespace()`.
    void setSubscriptionIdNamespace(QString uri);
    QString subscriptionIdNamespace() const;
    static QString defaultSubscriptionIdNamespace(); ///< "http://www.axis.com/2009/event".
    QList<Subscription> subscriptions() const;

    // --- Subscriptions that misbehave -----------------------------------------------------------
    // Cameras met in the field: each setting applies to every subscription, counted from its
    // creation, after the strict checks (a scripted `Reply` still goes first); nullopt (default)
    // turns it off.

    /// How the scripted pull of `setFailingPull` fails.
    enum class PullFailure
    {
        Fault, ///< A Receiver fault without subcode (HTTP 500); the subscription lives on.
        Reset, ///< The connection reset without an answer; the subscription lives on.
        /// The subscription ends, and the pull is answered as every later request of it:
        /// ResourceUnknownFault (Sender, HTTP 400).
        ResourceUnknown,
    };
    /// The `n`-th PullMessages of each subscription fails as `failure`.
    void setFailingPull(std::optional<int> n, PullFailure failure = PullFailure::Fault);
    /// The `n`-th Renew of each subscription finds it gone (a camera that evicts the oldest
    /// subscription when another client subscribes): the subscription ends, and the Renew is
    /// answered ResourceUnknownFault (Sender, HTTP 400), as every later request of it.
    void setSubscriptionLostAtRenew(std::optional<int> n);
    /// A CreatePullPointSubscription whose InitialTerminationTime asks for more than `limit` is
    /// refused with a Sender fault, subcode "wsnt:UnacceptableInitialTerminationTimeFault" (HTTP
    /// 400), whose reason does not name the time, and creates nothing. One without an
    /// InitialTerminationTime gets the camera's default, 60 s.
    void setMaxInitialTerminationTime(std::optional<std::chrono::seconds> limit);
    /// A Renew whose TerminationTime asks for more than `limit` is refused with a Sender fault,
    /// subcode "wsnt:UnacceptableTerminationTimeFault" (HTTP 400), whose reason does not name the
    /// time; the subscription keeps the end it had.
    void setMaxRenewTerminationTime(std::optional<std::chrono::seconds> limit);
    /// A pull with nothing to deliver is held `hold`, whatever Timeout it asks for (instead of
    /// the Timeout capped by `setMaxPullHold`); a batch queued meanwhile still answers it at once.
    void setFixedPullHold(std::optional<std::chrono::milliseconds> hold);

    // --- Scripted replies -----------------------------------------------------------------------

    /// The next `times` requests of `operation` get `reply` (queued after earlier pushes).
    void pushReply(Operation operation, Reply reply, int times = 1);
    /// Every request of `operation` gets `reply` while set; nullopt clears it. Pushed replies and
    /// exchange replies go first.
    void setReply(Operation operation, std::optional<Reply> reply);
    /// The request with `RecordedRequest::index` == `index` gets `reply` (takes precedence).
    void setReplyForExchange(std::size_t index, Reply reply);
    void clearReplies();

    // --- Strictness -----------------------------------------------------------------------------

    /// true (default): a request with a violation is answered with a Sender fault (HTTP 400) whose
    /// reason is the violation's detail. false: violations are only recorded.
    void setStrict(bool strict);
    /// How long the camera waits for announced body bytes before it records a ContentLength
    /// violation, answers 400 and closes (default 2000 ms).
    void setBodyTimeout(std::chrono::milliseconds timeout);

    // --- Fault spelling -------------------------------------------------------------------------

    /// How the camera writes every SOAP fault it answers, its own and scripted ones alike, as
    /// firmware differs in this. The default is the camera's own spelling.
    struct FaultSpelling
    {
        enum class Code
        {
            Own, ///< Each fault's own (Sender or Receiver, as documented where it is answered).
            Sender,
            Receiver,
        };

        /// The prefix the fault answer binds to the SOAP 1.2 envelope namespace (it is the only
        /// one bound to it there, and any other binding of that prefix is left out) and writes the
        /// envelope, the fault's elements and its code with: "env" (default), "SOAP-ENV", "s",
        /// "soap", any other; empty: the envelope namespace is the default namespace.
        QString prefix = QStringLiteral("env");
        /// Replaces every Sender and Receiver code (a VersionMismatch stays one).
        Code code = Code::Own;
        /// HTTP status of every fault answer; nullopt: each fault's own (400 or 500).
        std::optional<int> httpStatus;
    };
    void setFaultSpelling(FaultSpelling spelling);

    // --- Records --------------------------------------------------------------------------------

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(Operation operation) const;
    std::size_t requestCount() const;
    std::size_t requestCount(Operation operation) const;
    /// Waits until the camera has finished handling (answered, faulted, dropped or started holding)
    /// at least `count` requests of `operation` since `start`/`clearRecords`; false on timeout.
    bool waitForRequests(
        Operation operation, std::size_t count, std::chrono::milliseconds timeout) const;
    QList<Violation> violations() const; ///< All, in order.
    /// One line per violation ("#3 PullMessages To: ..."), empty when none: for failure messages,
    /// `EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();`.
    QString violationsText() const;
    void clearRecords(); ///< Forgets requests and violations (not MessageIDs seen).

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumo::camera
