#include "simulated_camera.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio.hpp>

#include <QtCore/QHash>
#include <QtCore/QUrl>

#include "http_digest.h"
#include "soap_request.h"
#include "soap_writer.h"
#include "ws_security.h"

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

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr auto kDefaultTermination = 60s;
constexpr std::size_t kMaxRememberedMessageIds = 65536; ///< Oldest forgotten first.

const QString kVendorTopicNamespace = QStringLiteral("http://www.lumo.example/camera/topics");

struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value]: headers)
        {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }

    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& header: headers)
        {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    bool keepAlive() const
    {
        const QByteArray connection = header("Connection").toLower();
        if (version == "HTTP/1.0")
            return connection.contains("keep-alive");
        return !connection.contains("close");
    }

    QByteArray path() const
    {
        const auto query = target.indexOf('?');
        return query < 0 ? target : target.left(query);
    }
};

/// What the camera does with one request once it has decided.
struct Outcome
{
    enum class Kind { Write, WriteHalfAndClose, Close, Reset, Stall, Hold };

    Kind kind = Kind::Write;
    QByteArray response; ///< Whole HTTP response.
    bool closeAfter = false;
    std::chrono::milliseconds delay{0}; ///< Before writing; or how long to stall.
    Clock::time_point holdUntil;
};

const char* statusText(int status)
{
    switch (status)
    {
        case 100: return "Continue";
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

QByteArray httpResponse(int status, const QByteArray& body, bool close,
    const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {})
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n";
    out += "Server: lumo-simulated-camera\r\n";
    if (!body.isEmpty())
        out += "Content-Type: application/soap+xml; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [name, value]: extraHeaders)
        out += name + ": " + value + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body;
    return out;
}

/// xs:duration ("PT60S", "PT1M", "P1DT0.5S", "-PT5S") in milliseconds; nullopt when malformed.
std::optional<std::chrono::milliseconds> parseDuration(const QString& text)
{
    QString s = text.trimmed();
    bool negative = false;
    if (s.startsWith(QLatin1Char('-')))
    {
        negative = true;
        s.remove(0, 1);
    }
    if (!s.startsWith(QLatin1Char('P')) || s.size() < 2)
        return std::nullopt;
    double total = 0;
    bool inTime = false;
    bool any = false;
    QString number;
    for (int i = 1; i < s.size(); ++i)
    {
        const QChar c = s[i];
        if (c == QLatin1Char('T'))
        {
            if (inTime || !number.isEmpty())
                return std::nullopt;
            inTime = true;
            continue;
        }
        if (c.isDigit() || c == QLatin1Char('.'))
        {
            number += c;
            continue;
        }
        bool ok = false;
        const double value = number.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        number.clear();
        any = true;
        switch (c.unicode())
        {
            case 'Y': if (inTime) return std::nullopt; total += value * 365 * 86400; break;
            case 'M': total += inTime ? value * 60 : value * 30 * 86400; break;
            case 'D': if (inTime) return std::nullopt; total += value * 86400; break;
            case 'H': if (!inTime) return std::nullopt; total += value * 3600; break;
            case 'S': if (!inTime) return std::nullopt; total += value; break;
            default: return std::nullopt;
        }
    }
    if (!number.isEmpty() || !any)
        return std::nullopt;
    const auto ms = std::chrono::milliseconds(qint64(total * 1000 + 0.5));
    return negative ? -ms : ms;
}

/// A termination time: an xs:duration from `now` or an absolute xs:dateTime.
std::optional<QDateTime> parseTermination(const QString& text, const QDateTime& now)
{
    if (const auto duration = parseDuration(text))
        return now.addMSecs(duration->count());
    QDateTime absolute = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (absolute.isValid())
        return absolute.toUTC();
    return std::nullopt;
}

Operation identify(const SoapRequest& soap)
{
    static const QHash<QString, Operation> device{
        {QStringLiteral("GetServices"), Operation::GetServices},
        {QStringLiteral("GetCapabilities"), Operation::GetCapabilities},
        {QStringLiteral("GetSystemDateAndTime"), Operation::GetSystemDateAndTime},
        {QStringLiteral("GetDeviceInformation"), Operation::GetDeviceInformation},
    };
    static const QHash<QString, Operation> events{
        {QStringLiteral("GetEventProperties"), Operation::GetEventProperties},
        {QStringLiteral("CreatePullPointSubscription"), Operation::CreatePullPointSubscription},
        {QStringLiteral("PullMessages"), Operation::PullMessages},
    };
    static const QHash<QString, Operation> notification{
        {QStringLiteral("Renew"), Operation::Renew},
        {QStringLiteral("Unsubscribe"), Operation::Unsubscribe},
    };
    const auto& ns = soap.bodyElementNamespace;
    const QHash<QString, Operation>* table = ns == SoapWriter::kDeviceWsdl ? &device
        : ns == SoapWriter::kEventWsdl                                     ? &events
        : ns == SoapWriter::kBaseNotification                              ? &notification
                                                                           : nullptr;
    return table ? table->value(soap.bodyElementName, Operation::Unknown) : Operation::Unknown;
}

bool requiresAddressing(Operation operation)
{
    return operation == Operation::CreatePullPointSubscription
        || operation == Operation::PullMessages || operation == Operation::Renew
        || operation == Operation::Unsubscribe;
}

bool isSubscriptionOperation(Operation operation)
{
    return operation == Operation::PullMessages || operation == Operation::Renew
        || operation == Operation::Unsubscribe;
}

bool isPreAuth(Operation operation)
{
    return operation == Operation::GetSystemDateAndTime || operation == Operation::GetServices
        || operation == Operation::GetCapabilities;
}

/// The action parameter of a SOAP 1.2 Content-Type, if any.
std::optional<QString> contentTypeAction(const QByteArray& contentType)
{
    const auto parts = contentType.split(';');
    for (const QByteArray& part: parts)
    {
        const QByteArray p = part.trimmed();
        if (p.toLower().startsWith("action="))
        {
            QByteArray value = p.mid(7).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return QString::fromUtf8(value);
        }
    }
    return std::nullopt;
}

/// Whether `to` names this camera (by the Host header) and the request's path or one of the
/// camera's service paths (a client may send to the event service what it addresses to the device).
bool targetsRequest(const QString& to, const HttpRequest& http)
{
    const QUrl url(to, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return false;
    QByteArray host = http.header("Host").trimmed().toLower();
    if (!host.contains(':'))
        host += ":80";
    const QByteArray toHost =
        (url.host(QUrl::FullyEncoded) + QLatin1Char(':') + QString::number(url.port(80)))
            .toLower().toUtf8();
    QByteArray toPath = url.path(QUrl::FullyEncoded).toUtf8();
    if (toPath.isEmpty())
        toPath = "/";
    return toHost == host
        && (toPath == http.path() || toPath == "/onvif/device_service"
            || toPath == "/onvif/event_service");
}

struct FaultSpec
{
    QString code;
    QString subcode;
    int status = 400;
};

FaultSpec faultFor(const Violation& violation, const SoapRequest& soap)
{
    const QString sender = QStringLiteral("env:Sender");
    switch (violation.check)
    {
        case Check::Envelope:
            if (soap.hasEnvelope && soap.envelopeNamespace != SoapWriter::kSoapEnvelope)
                return {QStringLiteral("env:VersionMismatch"), {}, 400};
            return {sender, QStringLiteral("ter:WellFormed")};
        case Check::ContentType:
            return {sender, QStringLiteral("ter:InvalidArgs")};
        case Check::ContentLength:
            return {sender, QStringLiteral("ter:WellFormed")};
        case Check::Action:
            return {sender, soap.hasAction ? QStringLiteral("wsa5:ActionNotSupported")
                                           : QStringLiteral("wsa5:MessageAddressingHeaderRequired")};
        case Check::To:
            return {sender, soap.hasTo ? QStringLiteral("wsa5:InvalidAddressingHeader")
                                       : QStringLiteral("wsa5:MessageAddressingHeaderRequired")};
        case Check::MessageIdMissing:
            return {sender, QStringLiteral("wsa5:MessageAddressingHeaderRequired")};
        case Check::MessageIdDuplicate:
            return {sender, QStringLiteral("wsa5:InvalidAddressingHeader")};
        case Check::SubscriptionId:
            return {sender, QStringLiteral("wsrf-rw:ResourceUnknownFault")};
    }
    return {sender, {}};
}

/// Splits the request head from `data`; nullopt when the head is malformed.
std::optional<HttpRequest> parseHead(const std::string& data, std::size_t headEnd)
{
    HttpRequest r;
    const QByteArray head = QByteArray::fromRawData(data.data(), qsizetype(headEnd));
    const auto lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const auto requestLine = lines[0].trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return std::nullopt;
    r.method = requestLine[0];
    r.target = requestLine[1];
    r.version = requestLine[2];
    for (qsizetype i = 1; i < lines.size(); ++i)
    {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const auto colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return r;
}

/// A chunked body starting at `from`: the decoded body and the end offset, or nullopt while
/// incomplete; `malformed` is set when it can never complete.
std::optional<std::pair<QByteArray, std::size_t>> parseChunked(
    const std::string& data, std::size_t from, bool* malformed)
{
    QByteArray body;
    std::size_t pos = from;
    for (;;)
    {
        const auto lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string::npos)
            return std::nullopt;
        bool ok = false;
        const QByteArray sizeText =
            QByteArray(data.data() + pos, qsizetype(lineEnd - pos)).split(';')[0].trimmed();
        const qulonglong size = sizeText.toULongLong(&ok, 16);
        if (!ok || size > kMaxBodyBytes)
        {
            *malformed = true;
            return std::nullopt;
        }
        pos = lineEnd + 2;
        if (size == 0)
        {
            // Trailers end with an empty line.
            const auto end = data.find("\r\n\r\n", lineEnd);
            if (data.compare(pos, 2, "\r\n") == 0)
                return std::make_pair(body, pos + 2);
            if (end == std::string::npos)
                return std::nullopt;
            return std::make_pair(body, end + 4);
        }
        if (data.size() < pos + size + 2)
            return std::nullopt;
        body.append(data.data() + pos, qsizetype(size));
        pos += size + 2;
    }
}

} // namespace

// -------------------------------------------------------------------------------------------------

class SimulatedCamera::Impl
{
public:
    class Connection;

    struct LiveSubscription
    {
        Subscription info;
        QString routePath; ///< Path of a valid address; empty when requests come by id only.
        bool addressIsUrl = false;
        QList<Notification> initial; ///< Still to be delivered before the queue.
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
    bool m_refusing = false;

    bool m_eventServiceOffered = true;
    QString m_user = QStringLiteral("admin");
    QString m_password = QStringLiteral("admin");
    AuthMode m_authMode = AuthMode::None;
    std::map<Operation, AuthMode> m_authModes;
    HttpDigest m_digest;

    QList<Topic> m_topics = SimulatedCamera::standardTopics();
    bool m_fixedTopicSet = true;
    QList<QPair<QString, QString>> m_namespaces{
        {QStringLiteral("tnsvendor"), kVendorTopicNamespace}};

    std::deque<QList<Notification>> m_queue;
    QList<Notification> m_initial;
    PullMode m_pullMode = PullMode::Hold;
    std::optional<std::chrono::milliseconds> m_maxPullHold;
    std::deque<HeldPull> m_held;

    SubscriptionReference m_reference;
    QString m_idNamespace = SimulatedCamera::defaultSubscriptionIdNamespace();
    std::map<int, LiveSubscription> m_subscriptions;
    int m_subscriptionCounter = 0;

    std::map<Operation, std::deque<Reply>> m_pushed;
    std::map<Operation, Reply> m_sticky;
    std::map<std::size_t, Reply> m_exchangeReplies;

    bool m_strict = true;
    std::chrono::milliseconds m_bodyTimeout = 2000ms;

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
    Outcome normalOutcome(const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    Outcome operationOutcome(const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    Outcome scriptedOutcome(const Reply& reply, const HttpRequest& http, const SoapRequest& soap,
        RecordedRequest& record, const std::shared_ptr<Connection>& connection);
    std::optional<Reply> takeScriptedReply(Operation operation, std::size_t index);
    Outcome soapAnswer(int status, Operation operation, const QString& body,
        const SoapRequest& soap, RecordedRequest& record, bool close) const;
    Outcome faultAnswer(const FaultSpec& fault, const QString& reason, const SoapRequest& soap,
        RecordedRequest& record, bool close) const;
    LiveSubscription* findSubscription(const HttpRequest& http, const SoapRequest& soap);
    void checkRequest(const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record);
    std::optional<QList<Notification>> takeBatch(LiveSubscription& subscription, int limit);
    QByteArray pullResponse(const HeldPull& held, const QList<Notification>& messages);
    RecordedRequest* record(std::size_t index);
};

// -------------------------------------------------------------------------------------------------

/// One accepted TCP connection; lives on the serving thread.
class SimulatedCamera::Impl::Connection final: public std::enable_shared_from_this<Connection>
{
public:
    Connection(SimulatedCamera::Impl& camera, tcp::socket socket):
        m_camera(camera), m_socket(std::move(socket)), m_timer(m_socket.get_executor())
    {
    }

    void start() { readRequest(); }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        boost::system::error_code ec;
        m_timer.cancel();
        m_socket.close(ec);
        m_camera.connectionClosed(shared_from_this());
    }

    /// Answers a held pull.
    void finishHold(QByteArray response, bool closeAfter)
    {
        if (m_closed)
            return;
        ++m_generation; // stale hold timer and peer watch become no-ops
        m_timer.cancel();
        boost::system::error_code ec;
        m_socket.cancel(ec);
        write(std::make_shared<QByteArray>(std::move(response)), closeAfter);
    }

private:
    void readRequest()
    {
        if (m_closed)
            return;
        if (!m_headParsed)
        {
            const auto headEnd = m_buffer.find("\r\n\r\n");
            if (headEnd == std::string::npos)
            {
                if (m_buffer.size() > kMaxHeaderBytes)
                    return answerAndClose(431);
                return readMore(/*bodyDeadline=*/false);
            }
            auto head = parseHead(m_buffer, headEnd);
            m_buffer.erase(0, headEnd + 4);
            if (!head)
                return rejectGarbage();
            m_request = std::move(*head);
            m_headParsed = true;
            m_chunked = m_request.header("Transfer-Encoding").toLower().contains("chunked");
            bool ok = false;
            const QByteArray lengthText = m_request.header("Content-Length");
            m_contentLength = lengthText.toULongLong(&ok);
            m_hasLength = ok && m_request.hasHeader("Content-Length");
            if (!lengthText.isEmpty() && !ok)
                m_violations.append({0, Check::ContentLength,
                    QStringLiteral("Content-Length \"%1\" is not a number")
                        .arg(QString::fromLatin1(lengthText))});
            if (m_hasLength && m_contentLength > kMaxBodyBytes)
                return answerAndClose(413);
            if (!m_chunked && !m_hasLength && m_request.method == "POST")
            {
                m_violations.append({0, Check::ContentLength,
                    QStringLiteral("no Content-Length and no chunked transfer encoding")});
                m_closeAfter = true; // the body, if any, cannot be told from a next request
            }
            if (m_request.header("Expect").toLower() == "100-continue")
                m_continuePending = true;
        }

        if (m_continuePending)
        {
            m_continuePending = false;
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
            auto chunked = parseChunked(m_buffer, 0, &malformed);
            if (malformed)
            {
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

        const std::size_t length = m_hasLength ? std::size_t(m_contentLength) : 0;
        if (m_buffer.size() < length)
            return readMore(/*bodyDeadline=*/true);
        m_request.body = QByteArray(m_buffer.data(), qsizetype(length));
        m_buffer.erase(0, length);
        dispatch();
    }

    void readMore(bool bodyDeadline)
    {
        if (bodyDeadline && !m_bodyTimerArmed)
        {
            m_bodyTimerArmed = true;
            m_timer.expires_after(m_camera.bodyTimeout());
            m_timer.async_wait([self = shared_from_this(), generation = m_generation](
                                   boost::system::error_code ec) {
                if (ec || generation != self->m_generation || self->m_closed)
                    return;
                self->m_bodyTimedOut = true;
                boost::system::error_code ignored;
                self->m_socket.cancel(ignored);
            });
        }
        m_socket.async_read_some(asio::buffer(m_chunk),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (self->m_closed)
                    return;
                if (self->m_bodyTimedOut)
                    return self->bodyTimedOut(n);
                if (ec)
                {
                    if (self->m_headParsed && ec == asio::error::eof)
                        return self->bodyTimedOut(n); // peer gave up before the announced end
                    return self->close();
                }
                self->m_buffer.append(self->m_chunk.data(), n);
                self->readRequest();
            });
    }

    void bodyTimedOut(std::size_t lastRead)
    {
        m_buffer.append(m_chunk.data(), lastRead);
        m_violations.append({0, Check::ContentLength,
            QStringLiteral("Content-Length announces %1 bytes, %2 arrived")
                .arg(m_contentLength)
                .arg(m_buffer.size())});
        m_request.body = QByteArray(m_buffer.data(), qsizetype(m_buffer.size()));
        m_buffer.clear();
        m_closeAfter = true;
        dispatch();
    }

    void rejectGarbage()
    {
        HttpRequest garbage;
        garbage.method = "?";
        QList<Violation> violations{{0, Check::ContentLength,
            QStringLiteral("bytes that are not an HTTP request (a body longer than its "
                           "Content-Length?)")}};
        auto outcome = m_camera.handle(std::move(garbage), violations, shared_from_this());
        outcome.closeAfter = true;
        execute(std::move(outcome));
    }

    void answerAndClose(int status)
    {
        write(std::make_shared<QByteArray>(httpResponse(status, {}, true)), true);
    }

    void dispatch()
    {
        ++m_generation;
        m_timer.cancel();
        m_bodyTimerArmed = false;
        m_bodyTimedOut = false;
        m_headParsed = false;

        // Bytes right after the body that cannot start a request mean the body went on.
        if (!m_buffer.empty() && !m_closeAfter)
        {
            const auto space = m_buffer.find(' ');
            const bool looksLikeRequest = space != std::string::npos && space > 0 && space < 16
                && std::all_of(m_buffer.begin(), m_buffer.begin() + long(space),
                    [](char c) { return c >= 'A' && c <= 'Z'; });
            if (!looksLikeRequest)
            {
                m_violations.append({0, Check::ContentLength,
                    QStringLiteral("%1 more bytes follow the %2 bytes of Content-Length")
                        .arg(m_buffer.size())
                        .arg(m_request.body.size())});
                m_buffer.clear();
                m_closeAfter = true;
            }
        }

        const bool close = m_closeAfter || !m_request.keepAlive();
        auto violations = std::move(m_violations);
        m_violations.clear();
        m_closeAfter = false;
        auto outcome =
            m_camera.handle(std::move(m_request), std::move(violations), shared_from_this());
        outcome.closeAfter = outcome.closeAfter || close;
        m_request = {};
        execute(std::move(outcome));
    }

    void execute(Outcome outcome)
    {
        auto response = std::make_shared<QByteArray>(std::move(outcome.response));
        const bool closeAfter = outcome.closeAfter;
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
            case Outcome::Kind::WriteHalfAndClose:
            {
                const std::size_t half = std::size_t(response->size()) / 2;
                asio::async_write(m_socket, asio::buffer(response->constData(), half),
                    [self = shared_from_this(), response](boost::system::error_code, std::size_t) {
                        self->closeGracefully();
                    });
                return;
            }
            case Outcome::Kind::Close:
                return closeGracefully();
            case Outcome::Kind::Reset:
            {
                boost::system::error_code ec;
                m_socket.set_option(asio::socket_base::linger(true, 0), ec);
                return close();
            }
            case Outcome::Kind::Stall:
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
                return watchPeer(generation);
            case Outcome::Kind::Hold:
                m_timer.expires_at(outcome.holdUntil);
                m_timer.async_wait(
                    [self = shared_from_this(), generation](boost::system::error_code ec) {
                        if (ec || generation != self->m_generation || self->m_closed)
                            return;
                        self->m_camera.holdTimedOut(self);
                    });
                return watchPeer(generation);
        }
    }

    /// Notices a client that closes while it waits for an answer.
    void watchPeer(std::uint64_t generation)
    {
        m_socket.async_wait(tcp::socket::wait_read,
            [self = shared_from_this(), generation](boost::system::error_code ec) {
                if (ec == asio::error::operation_aborted || generation != self->m_generation
                    || self->m_closed)
                {
                    return;
                }
                boost::system::error_code availableError;
                if (ec || self->m_socket.available(availableError) == 0 || availableError)
                    return self->close();
                // The client sent more while waiting; it is read after the answer.
            });
    }

    void write(std::shared_ptr<QByteArray> response, bool closeAfter)
    {
        asio::async_write(m_socket, asio::buffer(response->constData(), response->size()),
            [self = shared_from_this(), response, closeAfter](
                boost::system::error_code ec, std::size_t) {
                if (ec)
                    return self->close();
                if (closeAfter)
                    return self->closeGracefully();
                self->readRequest();
            });
    }

    void closeGracefully()
    {
        boost::system::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_send, ec);
        close();
    }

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

// -------------------------------------------------------------------------------------------------

void SimulatedCamera::Impl::start(std::uint16_t port)
{
    {
        std::lock_guard lock(mutex);
        if (m_running)
            throw std::logic_error("the simulated camera is already running");
    }
    m_io = std::make_unique<asio::io_context>(1);
    m_work.emplace(m_io->get_executor());
    m_stopping = false;
    try
    {
        openAcceptor(port);
    }
    catch (...)
    {
        m_work.reset();
        m_acceptor.reset();
        m_io.reset();
        throw;
    }
    {
        std::lock_guard lock(mutex);
        m_port = m_acceptor->local_endpoint().port();
        m_running = true;
        m_refusing = false;
        m_nextIndex = 0;
        m_records.clear();
        m_messageIds.clear();
        m_messageIdOrder.clear();
        m_subscriptions.clear();
        m_subscriptionCounter = 0;
        m_held.clear();
    }
    accept();
    m_thread = std::thread([io = m_io.get()]() { io->run(); });
}

void SimulatedCamera::Impl::openAcceptor(std::uint16_t port)
{
    auto acceptor = std::make_unique<tcp::acceptor>(*m_io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        throw std::system_error(ec.value(), std::system_category(),
            "simulated camera cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    m_acceptor = std::move(acceptor);
}

void SimulatedCamera::Impl::accept()
{
    if (!m_acceptor)
        return;
    m_acceptor->async_accept([this, acceptor = m_acceptor.get()](
                                 boost::system::error_code ec, tcp::socket socket) {
        if (m_stopping || acceptor != m_acceptor.get())
            return;
        if (!ec)
        {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            m_connections.insert(connection);
            connection->start();
        }
        if (ec != asio::error::operation_aborted)
            accept();
    });
}

void SimulatedCamera::Impl::stop()
{
    {
        std::lock_guard lock(mutex);
        if (!m_running)
            return;
        m_running = false;
    }
    asio::post(*m_io, [this]() {
        m_stopping = true;
        boost::system::error_code ec;
        if (m_acceptor)
            m_acceptor->close(ec);
        const auto connections = m_connections;
        for (const auto& connection: connections)
            connection->close();
        m_connections.clear();
        m_work.reset();
    });
    if (m_thread.joinable())
        m_thread.join();
    m_acceptor.reset();
    m_connections.clear();
    m_io.reset();
    std::lock_guard lock(mutex);
    m_held.clear();
    changed.notify_all();
}

void SimulatedCamera::Impl::connectionClosed(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard lock(mutex);
        for (auto it = m_held.begin(); it != m_held.end();)
        {
            if (it->connection.lock() == connection)
                it = m_held.erase(it);
            else
                ++it;
        }
    }
    // Deferred: the connection may be closing from inside one of its own handlers.
    asio::post(*m_io, [this, connection]() { m_connections.erase(connection); });
}

SimulatedCamera::RecordedRequest* SimulatedCamera::Impl::record(std::size_t index)
{
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
    {
        if (it->index == index)
            return &*it;
        if (it->index < index)
            break;
    }
    return nullptr;
}

std::optional<Reply> SimulatedCamera::Impl::takeScriptedReply(Operation operation, std::size_t index)
{
    if (const auto it = m_exchangeReplies.find(index); it != m_exchangeReplies.end())
    {
        Reply reply = it->second;
        m_exchangeReplies.erase(it);
        return reply;
    }
    if (const auto it = m_pushed.find(operation); it != m_pushed.end() && !it->second.empty())
    {
        Reply reply = it->second.front();
        it->second.pop_front();
        return reply;
    }
    if (const auto it = m_sticky.find(operation); it != m_sticky.end())
        return it->second;
    return std::nullopt;
}

SimulatedCamera::Impl::LiveSubscription* SimulatedCamera::Impl::findSubscription(
    const HttpRequest& http, const SoapRequest& soap)
{
    const QString path = QString::fromUtf8(http.path());
    for (auto& [number, s]: m_subscriptions)
    {
        if (s.info.active && !s.routePath.isEmpty() && s.routePath == path)
            return &s;
    }
    if (!soap.hasSubscriptionId)
        return nullptr;
    for (auto& [number, s]: m_subscriptions)
    {
        if (s.info.active && !s.info.id.isEmpty() && s.info.id == soap.subscriptionId)
            return &s;
    }
    // A padded or decorated id still shows which subscription was meant; the check reports it.
    for (auto& [number, s]: m_subscriptions)
    {
        if (s.info.active && !s.info.id.isEmpty() && soap.subscriptionId.contains(s.info.id))
            return &s;
    }
    return nullptr;
}

void SimulatedCamera::Impl::checkRequest(
    const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record)
{
    const auto violate = [&record](Check check, QString detail) {
        record.violations.append({record.index, check, std::move(detail)});
    };
    const Operation operation = record.operation;

    if (http.method == "?")
        return; // not HTTP at all; already reported

    const bool lengthViolated = std::any_of(record.violations.begin(), record.violations.end(),
        [](const Violation& v) { return v.check == Check::ContentLength; });
    if (!soap.wellFormed && !lengthViolated)
        violate(Check::Envelope, QStringLiteral("body is not well-formed XML: %1").arg(soap.error));
    else if (!soap.hasEnvelope && soap.wellFormed)
        violate(Check::Envelope, QStringLiteral("root element is not Envelope"));
    else if (soap.hasEnvelope && soap.envelopeNamespace != SoapWriter::kSoapEnvelope)
    {
        violate(Check::Envelope,
            QStringLiteral("Envelope namespace \"%1\" is not SOAP 1.2").arg(soap.envelopeNamespace));
    }
    else if (soap.hasEnvelope && soap.wellFormed && !soap.hasBody)
        violate(Check::Envelope, QStringLiteral("Envelope has no Body"));

    const QByteArray contentType = http.header("Content-Type");
    if (!contentType.trimmed().toLower().startsWith("application/soap+xml"))
    {
        violate(Check::ContentType,
            QStringLiteral("Content-Type \"%1\" is not application/soap+xml")
                .arg(QString::fromUtf8(contentType)));
    }

    if (operation == Operation::Unknown)
        return;

    const QString expectedAction = SoapWriter::requestAction(operation);
    if (soap.hasAction && soap.action != expectedAction)
    {
        violate(Check::Action,
            QStringLiteral("Action \"%1\" is not \"%2\"").arg(soap.action, expectedAction));
    }
    else if (!soap.hasAction && requiresAddressing(operation))
    {
        violate(Check::Action, QStringLiteral("no Action header (expected \"%1\")").arg(expectedAction));
    }
    if (const auto action = contentTypeAction(contentType); action && *action != expectedAction)
    {
        violate(Check::Action,
            QStringLiteral("Content-Type action \"%1\" is not \"%2\"").arg(*action, expectedAction));
    }

    if (soap.hasMessageId)
    {
        if (!m_messageIds.insert(soap.messageId).second)
        {
            violate(Check::MessageIdDuplicate, QStringLiteral("MessageID \"%1\" was used before")
                .arg(soap.messageId));
        }
        else
        {
            m_messageIdOrder.push_back(soap.messageId);
            if (m_messageIdOrder.size() > kMaxRememberedMessageIds)
            {
                m_messageIds.erase(m_messageIdOrder.front());
                m_messageIdOrder.pop_front();
            }
        }
    }
    else if (operation == Operation::PullMessages)
    {
        violate(Check::MessageIdMissing, QStringLiteral("PullMessages without MessageID"));
    }

    const LiveSubscription* subscription =
        isSubscriptionOperation(operation) ? findSubscription(http, soap) : nullptr;

    if (!soap.hasTo)
    {
        if (requiresAddressing(operation))
            violate(Check::To, QStringLiteral("no To header"));
    }
    else if (subscription && subscription->addressIsUrl)
    {
        if (soap.to != subscription->info.address)
        {
            violate(Check::To, QStringLiteral("To \"%1\" is not the subscription address \"%2\"")
                .arg(soap.to, subscription->info.address));
        }
    }
    else if (!isSubscriptionOperation(operation) || subscription)
    {
        if (!targetsRequest(soap.to, http))
        {
            violate(Check::To, QStringLiteral("To \"%1\" does not name %2%3")
                .arg(soap.to, QString::fromUtf8(http.header("Host")),
                    QString::fromUtf8(http.path())));
        }
    }

    if (subscription)
    {
        const QString& id = subscription->info.id;
        if (id.isEmpty())
        {
            if (soap.hasSubscriptionId)
            {
                violate(Check::SubscriptionId,
                    QStringLiteral("SubscriptionId \"%1\" sent for a subscription without id")
                        .arg(soap.subscriptionId));
            }
        }
        else if (!soap.hasSubscriptionId)
        {
            violate(Check::SubscriptionId, QStringLiteral("no SubscriptionId header (id \"%1\")").arg(id));
        }
        else if (soap.subscriptionIdNamespace != m_idNamespace)
        {
            violate(Check::SubscriptionId,
                QStringLiteral("SubscriptionId in namespace \"%1\", not \"%2\"")
                    .arg(soap.subscriptionIdNamespace, m_idNamespace));
        }
        else if (soap.subscriptionId != id)
        {
            violate(Check::SubscriptionId,
                QStringLiteral("SubscriptionId \"%1\" is not \"%2\"").arg(soap.subscriptionId, id));
        }
    }
}

Outcome SimulatedCamera::Impl::handle(HttpRequest http, QList<Violation> transportViolations,
    const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(mutex);
    RecordedRequest record;
    record.index = m_nextIndex++;
    record.received = Clock::now();
    record.method = http.method;
    record.target = http.target;
    record.httpHeaders = http.headers;
    record.body = http.body;
    for (auto& violation: transportViolations)
    {
        violation.requestIndex = record.index;
        record.violations.append(violation);
    }

    const SoapRequest soap = SoapRequest::parse(http.body);
    record.operation = http.method == "POST" ? identify(soap) : Operation::Unknown;
    if (!soap.bodyElementName.isEmpty())
    {
        record.bodyElement =
            QStringLiteral("{%1}%2").arg(soap.bodyElementNamespace, soap.bodyElementName);
    }
    record.soapNamespace = soap.envelopeNamespace;
    record.hasAction = soap.hasAction;
    record.action = soap.action;
    record.hasTo = soap.hasTo;
    record.to = soap.to;
    record.hasMessageId = soap.hasMessageId;
    record.messageId = soap.messageId;
    record.hasReplyTo = soap.hasReplyTo;
    record.replyToAddress = soap.replyToAddress;
    record.hasSubscriptionId = soap.hasSubscriptionId;
    record.subscriptionIdNamespace = soap.subscriptionIdNamespace;
    record.subscriptionId = soap.subscriptionId;
    record.initialTerminationTime = soap.bodyFields.value(QStringLiteral("InitialTerminationTime"));
    record.timeout = soap.bodyFields.value(QStringLiteral("Timeout"));
    record.messageLimit = soap.bodyFields.value(QStringLiteral("MessageLimit"));
    record.terminationTime = soap.bodyFields.value(QStringLiteral("TerminationTime"));

    record.auth.wsSecurity = soap.hasSecurity;
    if (soap.hasSecurity)
    {
        const auto verdict = WsSecurity::verify(soap, m_user, m_password);
        record.auth.wsUser = soap.username;
        record.auth.wsPasswordType = verdict.passwordType;
        record.auth.wsNonce = soap.hasNonce;
        record.auth.wsCreated = soap.hasCreated;
        record.auth.wsValid = verdict.valid;
    }
    const QByteArray authorization = http.header("Authorization");
    if (!authorization.isEmpty())
    {
        const auto verdict =
            m_digest.verify(authorization, http.method, http.target, m_user, m_password);
        record.auth.httpDigest = verdict.present;
        record.auth.httpUser = verdict.user;
        record.auth.httpValid = verdict.valid;
    }

    checkRequest(http, soap, record);

    Outcome outcome;
    if (auto reply = takeScriptedReply(record.operation, record.index))
    {
        record.scripted = true;
        outcome = scriptedOutcome(*reply, http, soap, record, connection);
    }
    else
    {
        outcome = normalOutcome(http, soap, record, connection);
    }
    m_records.push_back(std::move(record));
    changed.notify_all();
    return outcome;
}

Outcome SimulatedCamera::Impl::soapAnswer(int status, Operation operation, const QString& body,
    const SoapRequest& soap, RecordedRequest& record, bool close) const
{
    record.httpStatus = status;
    Outcome outcome;
    outcome.response = httpResponse(status,
        SoapWriter::envelope(SoapWriter::responseAction(operation), soap.messageId, body,
            m_namespaces),
        close);
    outcome.closeAfter = close;
    return outcome;
}

Outcome SimulatedCamera::Impl::faultAnswer(const FaultSpec& fault, const QString& reason,
    const SoapRequest& soap, RecordedRequest& record, bool close) const
{
    record.httpStatus = fault.status;
    record.faultSubcode = fault.subcode;
    Outcome outcome;
    outcome.response = httpResponse(fault.status,
        SoapWriter::envelope(SoapWriter::faultAction(), soap.messageId,
            SoapWriter::fault(fault.code, fault.subcode, reason), m_namespaces),
        close);
    outcome.closeAfter = close;
    return outcome;
}

Outcome SimulatedCamera::Impl::scriptedOutcome(const Reply& reply, const HttpRequest& http,
    const SoapRequest& soap, RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    Outcome outcome;
    switch (reply.kind)
    {
        case Reply::Kind::SoapFault:
            return faultAnswer({reply.faultCode, reply.faultSubcode, reply.httpStatus},
                reply.faultReason, soap, record, false);
        case Reply::Kind::HttpStatus:
            record.httpStatus = reply.httpStatus;
            outcome.response = httpResponse(reply.httpStatus, {}, false);
            return outcome;
        case Reply::Kind::RawBody:
            return soapAnswer(200, record.operation, QString::fromUtf8(reply.raw), soap, record,
                false);
        case Reply::Kind::RawHttp:
            record.httpStatus = -1;
            outcome.response = reply.raw;
            outcome.closeAfter = true;
            return outcome;
        case Reply::Kind::Delay:
            outcome = normalOutcome(http, soap, record, connection);
            if (outcome.kind == Outcome::Kind::Write)
                outcome.delay = reply.delay;
            return outcome;
        case Reply::Kind::CloseMidResponse:
            outcome = normalOutcome(http, soap, record, connection);
            if (outcome.kind == Outcome::Kind::Hold)
            {
                // Only a whole answer can be cut; the held pull is let go at once.
                m_held.pop_back();
            }
            record.httpStatus = 0;
            outcome.kind = Outcome::Kind::WriteHalfAndClose;
            if (outcome.response.isEmpty())
            {
                outcome.response = httpResponse(200,
                    SoapWriter::envelope(SoapWriter::responseAction(record.operation),
                        soap.messageId, SoapWriter::pullMessages(QDateTime::currentDateTimeUtc(),
                            QDateTime::currentDateTimeUtc(), {}), m_namespaces),
                    true);
            }
            return outcome;
        case Reply::Kind::CloseBeforeResponse:
            outcome.kind = Outcome::Kind::Close;
            return outcome;
        case Reply::Kind::Reset:
            outcome.kind = Outcome::Kind::Reset;
            return outcome;
        case Reply::Kind::Stall:
            outcome.kind = Outcome::Kind::Stall;
            outcome.delay = reply.delay;
            return outcome;
    }
    return outcome;
}

Outcome SimulatedCamera::Impl::normalOutcome(const HttpRequest& http, const SoapRequest& soap,
    RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    const Operation operation = record.operation;
    AuthMode mode = AuthMode::None;
    if (const auto it = m_authModes.find(operation); it != m_authModes.end())
        mode = it->second;
    else if (!isPreAuth(operation))
        mode = m_authMode;

    if (mode == AuthMode::HttpDigest || mode == AuthMode::HttpDigestAndWsUsernameToken)
    {
        if (!record.auth.httpValid)
        {
            record.httpStatus = 401;
            Outcome outcome;
            outcome.response =
                httpResponse(401, {}, false, {{"WWW-Authenticate", m_digest.challenge()}});
            return outcome;
        }
    }
    const FaultSpec notAuthorized{
        QStringLiteral("env:Sender"), QStringLiteral("ter:NotAuthorized"), 400};
    if (mode == AuthMode::WsUsernameToken || mode == AuthMode::HttpDigestAndWsUsernameToken)
    {
        if (!record.auth.wsValid)
            return faultAnswer(notAuthorized, QStringLiteral("Sender not Authorized"), soap, record,
                false);
    }
    if (mode == AuthMode::TokenRefused && soap.hasSecurity)
    {
        return faultAnswer(notAuthorized,
            QStringLiteral("Sender not Authorized: WS-Security is not accepted"), soap, record,
            false);
    }

    if (m_strict && !record.violations.isEmpty())
    {
        const auto& first = record.violations.front();
        return faultAnswer(faultFor(first, soap), first.detail, soap, record, false);
    }
    return operationOutcome(http, soap, record, connection);
}

std::optional<QList<Notification>> SimulatedCamera::Impl::takeBatch(
    LiveSubscription& subscription, int limit)
{
    const auto take = [limit](QList<Notification>& from) {
        QList<Notification> batch = from.mid(0, limit);
        from.remove(0, batch.size());
        return batch;
    };
    if (!subscription.initial.isEmpty())
        return take(subscription.initial);
    if (m_queue.empty())
        return std::nullopt;
    QList<Notification> batch = take(m_queue.front());
    if (m_queue.front().isEmpty())
        m_queue.pop_front();
    return batch;
}

QByteArray SimulatedCamera::Impl::pullResponse(
    const HeldPull& held, const QList<Notification>& messages)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDateTime termination = now;
    if (const auto it = m_subscriptions.find(held.subscription); it != m_subscriptions.end())
    {
        termination = it->second.info.terminationTime;
        ++it->second.info.pulls;
    }
    if (auto* r = record(held.requestIndex))
        r->httpStatus = 200;
    return httpResponse(200,
        SoapWriter::envelope(SoapWriter::responseAction(Operation::PullMessages), held.relatesTo,
            SoapWriter::pullMessages(now, termination, messages), m_namespaces),
        held.closeAfter);
}

Outcome SimulatedCamera::Impl::operationOutcome(const HttpRequest& http, const SoapRequest& soap,
    RecordedRequest& record, const std::shared_ptr<Connection>& connection)
{
    const Operation operation = record.operation;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    const QString deviceUrl = base + QStringLiteral("/onvif/device_service");
    const QString eventUrl = base + QStringLiteral("/onvif/event_service");
    const auto answer = [&](const QString& body) {
        return soapAnswer(200, operation, body, soap, record, false);
    };

    LiveSubscription* subscription = nullptr;
    if (isSubscriptionOperation(operation))
    {
        subscription = findSubscription(http, soap);
        if (subscription && subscription->info.terminationTime < now)
        {
            subscription->info.active = false;
            subscription = nullptr;
        }
        if (!subscription)
        {
            return faultAnswer(
                {QStringLiteral("env:Sender"), QStringLiteral("wsrf-rw:ResourceUnknownFault"), 400},
                QStringLiteral("No such subscription"), soap, record, false);
        }
        record.subscriptionNumber = subscription->info.number;
    }

    switch (operation)
    {
        case Operation::Unknown:
            if (http.method != "POST")
            {
                record.httpStatus = 405;
                Outcome outcome;
                outcome.response = httpResponse(405, {}, false, {{"Allow", "POST"}});
                return outcome;
            }
            return faultAnswer({QStringLiteral("env:Receiver"),
                                   QStringLiteral("ter:ActionNotSupported"), 400},
                QStringLiteral("Operation %1 is not supported").arg(record.bodyElement), soap,
                record, false);
        case Operation::GetServices:
            return answer(SoapWriter::getServices(deviceUrl, eventUrl, m_eventServiceOffered));
        case Operation::GetCapabilities:
            return answer(SoapWriter::getCapabilities(deviceUrl, eventUrl, m_eventServiceOffered));
        case Operation::GetSystemDateAndTime:
            return answer(SoapWriter::getSystemDateAndTime(now));
        case Operation::GetDeviceInformation:
            return answer(SoapWriter::getDeviceInformation());
        case Operation::GetEventProperties:
            return answer(SoapWriter::getEventProperties(m_topics, m_fixedTopicSet));
        case Operation::CreatePullPointSubscription:
        {
            LiveSubscription s;
            s.info.number = ++m_subscriptionCounter;
            const QString n = QString::number(s.info.number);
            switch (m_reference.address)
            {
                case SubscriptionReference::Address::Generated:
                    s.info.address = base + QStringLiteral("/onvif/subscription/") + n;
                    break;
                case SubscriptionReference::Address::Custom:
                    s.info.address = QString(m_reference.customAddress)
                        .replace(QLatin1String("{n}"), n)
                        .replace(QLatin1String("{port}"), QString::number(m_port));
                    break;
                case SubscriptionReference::Address::Omitted:
                    break;
            }
            switch (m_reference.id)
            {
                case SubscriptionReference::Id::None: break;
                case SubscriptionReference::Id::Generated: s.info.id = n; break;
                case SubscriptionReference::Id::Fixed: s.info.id = m_reference.fixedId; break;
            }
            const QUrl url(s.info.address, QUrl::StrictMode);
            s.addressIsUrl = !s.info.address.isEmpty() && url.isValid() && !url.host().isEmpty()
                && !url.scheme().isEmpty();
            if (s.addressIsUrl)
                s.routePath = url.path(QUrl::FullyEncoded).isEmpty() ? QStringLiteral("/")
                                                                      : url.path(QUrl::FullyEncoded);
            s.info.terminationTime =
                parseTermination(record.initialTerminationTime, now)
                    .value_or(now.addSecs(std::chrono::seconds(kDefaultTermination).count()));
            s.initial = m_initial;

            QString referenceParameters;
            if (m_reference.rawReferenceParameters)
            {
                referenceParameters = *m_reference.rawReferenceParameters;
            }
            else if (!s.info.id.isEmpty())
            {
                referenceParameters =
                    QStringLiteral("<ev:SubscriptionId xmlns:ev=\"%1\">%2</ev:SubscriptionId>")
                        .arg(SoapWriter::escape(m_idNamespace), SoapWriter::escape(s.info.id));
            }
            // A null address text leaves the Address element out; an empty one writes it empty.
            QString address;
            if (m_reference.address != SubscriptionReference::Address::Omitted)
                address = s.info.address.isNull() ? QStringLiteral("") : s.info.address;
            const QString body = SoapWriter::createPullPointSubscription(
                address, referenceParameters, now, s.info.terminationTime);
            record.subscriptionNumber = s.info.number;
            m_subscriptions.emplace(s.info.number, std::move(s));
            return answer(body);
        }
        case Operation::PullMessages:
        {
            bool ok = false;
            int limit = record.messageLimit.toInt(&ok);
            if (!ok || limit < 1)
                limit = 1;
            HeldPull held{connection, subscription->info.number, limit, soap.messageId,
                record.index, !http.keepAlive()};
            if (auto batch = takeBatch(*subscription, limit))
            {
                Outcome outcome;
                outcome.response = pullResponse(held, *batch);
                record.httpStatus = 200;
                return outcome;
            }
            auto hold = parseDuration(record.timeout).value_or(0ms);
            if (m_maxPullHold)
                hold = std::min(hold, *m_maxPullHold);
            if (m_pullMode == PullMode::Immediate || hold <= 0ms)
            {
                Outcome outcome;
                outcome.response = pullResponse(held, {});
                record.httpStatus = 200;
                return outcome;
            }
            // Only one pull per subscription is held: an older one (its client has given up or
            // sent a new pull) is answered empty, so no batch goes to a connection nobody reads.
            for (auto it = m_held.begin(); it != m_held.end(); ++it)
            {
                if (it->subscription == held.subscription)
                {
                    auto older = *it;
                    m_held.erase(it);
                    if (auto c = older.connection.lock())
                    {
                        asio::post(*m_io, [c, response = pullResponse(older, {}),
                                              close = older.closeAfter]() mutable {
                            c->finishHold(std::move(response), close);
                        });
                    }
                    break;
                }
            }
            m_held.push_back(held);
            changed.notify_all();
            Outcome outcome;
            outcome.kind = Outcome::Kind::Hold;
            outcome.holdUntil = Clock::now() + hold;
            return outcome;
        }
        case Operation::Renew:
        {
            subscription->info.terminationTime =
                parseTermination(record.terminationTime, now)
                    .value_or(now.addSecs(std::chrono::seconds(kDefaultTermination).count()));
            ++subscription->info.renewals;
            return answer(SoapWriter::renew(now, subscription->info.terminationTime));
        }
        case Operation::Unsubscribe:
            subscription->info.active = false;
            subscription->initial.clear();
            return answer(SoapWriter::unsubscribe());
    }
    return answer({});
}

void SimulatedCamera::Impl::serveHeld(bool answerAll)
{
    std::vector<std::tuple<std::shared_ptr<Connection>, QByteArray, bool>> answers;
    {
        std::lock_guard lock(mutex);
        for (auto it = m_held.begin(); it != m_held.end();)
        {
            auto connection = it->connection.lock();
            if (!connection)
            {
                it = m_held.erase(it);
                continue;
            }
            std::optional<QList<Notification>> batch;
            if (const auto s = m_subscriptions.find(it->subscription); s != m_subscriptions.end())
                batch = takeBatch(s->second, it->limit);
            if (!batch && !answerAll)
            {
                ++it;
                continue;
            }
            answers.emplace_back(connection, pullResponse(*it, batch.value_or(QList<Notification>{})),
                it->closeAfter);
            it = m_held.erase(it);
        }
        changed.notify_all();
    }
    for (auto& [connection, response, close]: answers)
        connection->finishHold(std::move(response), close);
}

void SimulatedCamera::Impl::holdTimedOut(const std::shared_ptr<Connection>& connection)
{
    QByteArray response;
    bool close = false;
    {
        std::lock_guard lock(mutex);
        const auto it = std::find_if(m_held.begin(), m_held.end(),
            [&connection](const HeldPull& held) { return held.connection.lock() == connection; });
        if (it == m_held.end())
            return;
        std::optional<QList<Notification>> batch;
        if (const auto s = m_subscriptions.find(it->subscription); s != m_subscriptions.end())
            batch = takeBatch(s->second, it->limit);
        response = pullResponse(*it, batch.value_or(QList<Notification>{}));
        close = it->closeAfter;
        m_held.erase(it);
        changed.notify_all();
    }
    connection->finishHold(std::move(response), close);
}

// -------------------------------------------------------------------------------------------------

QString SimulatedCamera::toString(Operation operation)
{
    switch (operation)
    {
        case Operation::Unknown: return QStringLiteral("Unknown");
        case Operation::GetServices: return QStringLiteral("GetServices");
        case Operation::GetCapabilities: return QStringLiteral("GetCapabilities");
        case Operation::GetSystemDateAndTime: return QStringLiteral("GetSystemDateAndTime");
        case Operation::GetDeviceInformation: return QStringLiteral("GetDeviceInformation");
        case Operation::GetEventProperties: return QStringLiteral("GetEventProperties");
        case Operation::CreatePullPointSubscription:
            return QStringLiteral("CreatePullPointSubscription");
        case Operation::PullMessages: return QStringLiteral("PullMessages");
        case Operation::Renew: return QStringLiteral("Renew");
        case Operation::Unsubscribe: return QStringLiteral("Unsubscribe");
    }
    return QStringLiteral("Unknown");
}

QString SimulatedCamera::toString(Check check)
{
    switch (check)
    {
        case Check::Envelope: return QStringLiteral("Envelope");
        case Check::ContentType: return QStringLiteral("ContentType");
        case Check::ContentLength: return QStringLiteral("ContentLength");
        case Check::Action: return QStringLiteral("Action");
        case Check::To: return QStringLiteral("To");
        case Check::MessageIdMissing: return QStringLiteral("MessageIdMissing");
        case Check::MessageIdDuplicate: return QStringLiteral("MessageIdDuplicate");
        case Check::SubscriptionId: return QStringLiteral("SubscriptionId");
    }
    return QStringLiteral("Unknown");
}

SimulatedCamera::Topic SimulatedCamera::Topic::branch(QString name, QList<Topic> children)
{
    return Topic{std::move(name), std::move(children), std::nullopt};
}

SimulatedCamera::Topic SimulatedCamera::Topic::leaf(QString name, MessageDescription description)
{
    return Topic{std::move(name), {}, std::move(description)};
}

QString SimulatedCamera::Notification::utcTimeText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

SimulatedCamera::Reply SimulatedCamera::Reply::soapFault(
    QString code, QString subcode, QString reason, int httpStatus)
{
    Reply reply;
    reply.kind = Kind::SoapFault;
    reply.faultCode = std::move(code);
    reply.faultSubcode = std::move(subcode);
    reply.faultReason = std::move(reason);
    reply.httpStatus = httpStatus;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::httpError(int httpStatus)
{
    Reply reply;
    reply.kind = Kind::HttpStatus;
    reply.httpStatus = httpStatus;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::rawBody(QByteArray bodyContent)
{
    Reply reply;
    reply.kind = Kind::RawBody;
    reply.raw = std::move(bodyContent);
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::rawHttp(QByteArray wholeResponse)
{
    Reply reply;
    reply.kind = Kind::RawHttp;
    reply.raw = std::move(wholeResponse);
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::delayed(std::chrono::milliseconds delay)
{
    Reply reply;
    reply.kind = Kind::Delay;
    reply.delay = delay;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::closeBeforeResponse()
{
    Reply reply;
    reply.kind = Kind::CloseBeforeResponse;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::closeMidResponse()
{
    Reply reply;
    reply.kind = Kind::CloseMidResponse;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::reset()
{
    Reply reply;
    reply.kind = Kind::Reset;
    return reply;
}

SimulatedCamera::Reply SimulatedCamera::Reply::stall(std::chrono::milliseconds duration)
{
    Reply reply;
    reply.kind = Kind::Stall;
    reply.delay = duration;
    return reply;
}

SimulatedCamera::SubscriptionReference SimulatedCamera::SubscriptionReference::generated(
    Id id, QString fixedId)
{
    SubscriptionReference r;
    r.id = id;
    r.fixedId = std::move(fixedId);
    return r;
}

SimulatedCamera::SubscriptionReference SimulatedCamera::SubscriptionReference::custom(
    QString address, Id id, QString fixedId)
{
    SubscriptionReference r = generated(id, std::move(fixedId));
    r.address = Address::Custom;
    r.customAddress = std::move(address);
    return r;
}

SimulatedCamera::SubscriptionReference SimulatedCamera::SubscriptionReference::omitted(
    Id id, QString fixedId)
{
    SubscriptionReference r = generated(id, std::move(fixedId));
    r.address = Address::Omitted;
    return r;
}

QByteArray SimulatedCamera::RecordedRequest::httpHeader(const QByteArray& name) const
{
    for (const auto& [key, value]: httpHeaders)
    {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// -------------------------------------------------------------------------------------------------

SimulatedCamera::SimulatedCamera(): d(std::make_unique<Impl>())
{
}

SimulatedCamera::~SimulatedCamera() = default;

void SimulatedCamera::start(std::uint16_t port)
{
    d->start(port);
}

void SimulatedCamera::stop()
{
    d->stop();
}

bool SimulatedCamera::isRunning() const
{
    std::lock_guard lock(d->mutex);
    return d->m_running;
}

std::uint16_t SimulatedCamera::port() const
{
    std::lock_guard lock(d->mutex);
    return d->m_port;
}

QString SimulatedCamera::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QString SimulatedCamera::deviceServiceUrl() const
{
    return baseUrl() + QStringLiteral("/onvif/device_service");
}

QString SimulatedCamera::eventServiceUrl() const
{
    return baseUrl() + QStringLiteral("/onvif/event_service");
}

void SimulatedCamera::setRefuseConnections(bool refuse)
{
    std::exception_ptr error;
    d->runOnServingThread([this, refuse, &error]() {
        std::uint16_t port = 0;
        {
            std::lock_guard lock(d->mutex);
            if (d->m_refusing == refuse)
                return;
            d->m_refusing = refuse;
            port = d->m_port;
        }
        if (refuse)
        {
            boost::system::error_code ec;
            d->m_acceptor->close(ec);
            return;
        }
        try
        {
            d->openAcceptor(port);
            d->accept();
        }
        catch (...)
        {
            error = std::current_exception();
        }
    });
    if (error)
        std::rethrow_exception(error);
}

void SimulatedCamera::setEventServiceOffered(bool offered)
{
    std::lock_guard lock(d->mutex);
    d->m_eventServiceOffered = offered;
}

void SimulatedCamera::setCredentials(QString user, QString password)
{
    std::lock_guard lock(d->mutex);
    d->m_user = std::move(user);
    d->m_password = std::move(password);
}

void SimulatedCamera::setAuthMode(AuthMode mode)
{
    std::lock_guard lock(d->mutex);
    d->m_authMode = mode;
}

void SimulatedCamera::setAuthMode(Operation operation, AuthMode mode)
{
    std::lock_guard lock(d->mutex);
    d->m_authModes[operation] = mode;
}

void SimulatedCamera::setTopics(QList<Topic> topics)
{
    std::lock_guard lock(d->mutex);
    d->m_topics = std::move(topics);
}

void SimulatedCamera::setFixedTopicSet(bool fixed)
{
    std::lock_guard lock(d->mutex);
    d->m_fixedTopicSet = fixed;
}

void SimulatedCamera::addNamespace(QString prefix, QString uri)
{
    std::lock_guard lock(d->mutex);
    for (auto& entry: d->m_namespaces)
    {
        if (entry.first == prefix)
        {
            entry.second = std::move(uri);
            return;
        }
    }
    d->m_namespaces.append({std::move(prefix), std::move(uri)});
}

QString SimulatedCamera::vendorTopicNamespace()
{
    return kVendorTopicNamespace;
}

QList<SimulatedCamera::Topic> SimulatedCamera::standardTopics()
{
    const ItemDescription videoSource{
        QStringLiteral("VideoSourceConfigurationToken"), QStringLiteral("tt:ReferenceToken")};
    const ItemDescription rule{QStringLiteral("Rule"), QStringLiteral("xs:string")};

    MessageDescription motion;
    motion.isProperty = true;
    motion.source = {videoSource,
        {QStringLiteral("VideoAnalyticsConfigurationToken"), QStringLiteral("tt:ReferenceToken")},
        rule};
    motion.data = {{QStringLiteral("IsMotion"), QStringLiteral("xs:boolean")}};

    MessageDescription alarm;
    alarm.isProperty = true;
    alarm.source = {{QStringLiteral("Source"), QStringLiteral("tt:ReferenceToken")}};
    alarm.data = {{QStringLiteral("State"), QStringLiteral("xs:boolean")}};

    MessageDescription input;
    input.isProperty = true;
    input.source = {{QStringLiteral("InputToken"), QStringLiteral("tt:ReferenceToken")}};
    input.key = {{QStringLiteral("InputToken"), QStringLiteral("tt:ReferenceToken")}};
    input.data = {{QStringLiteral("LogicalState"), QStringLiteral("xs:boolean")}};

    MessageDescription line;
    line.source = {videoSource, rule};
    line.data = {{QStringLiteral("ObjectId"), QStringLiteral("xs:integer")}};

    return {
        Topic::branch(QStringLiteral("tns1:RuleEngine"),
            {Topic::branch(QStringLiteral("CellMotionDetector"),
                {Topic::leaf(QStringLiteral("Motion"), motion)})}),
        Topic::branch(QStringLiteral("tns1:VideoSource"),
            {Topic::leaf(QStringLiteral("MotionAlarm"), alarm)}),
        Topic::branch(QStringLiteral("tns1:Device"),
            {Topic::branch(QStringLiteral("Trigger"),
                {Topic::leaf(QStringLiteral("DigitalInput"), input)})}),
        Topic::branch(QStringLiteral("tnsvendor:Analytics"),
            {Topic::leaf(QStringLiteral("LineCrossing"), line)}),
    };
}

void SimulatedCamera::queueNotifications(QList<Notification> batch)
{
    {
        std::lock_guard lock(d->mutex);
        d->m_queue.push_back(std::move(batch));
        if (!d->m_running || d->m_held.empty())
            return;
        asio::post(*d->m_io, [impl = d.get()]() { impl->serveHeld(/*answerAll=*/false); });
    }
}

void SimulatedCamera::setInitialNotifications(QList<Notification> batch)
{
    std::lock_guard lock(d->mutex);
    d->m_initial = std::move(batch);
}

std::size_t SimulatedCamera::queuedBatchCount() const
{
    std::lock_guard lock(d->mutex);
    return d->m_queue.size();
}

void SimulatedCamera::clearNotifications()
{
    std::lock_guard lock(d->mutex);
    d->m_queue.clear();
}

void SimulatedCamera::setPullMode(PullMode mode)
{
    std::lock_guard lock(d->mutex);
    d->m_pullMode = mode;
}

void SimulatedCamera::setMaxPullHold(std::chrono::milliseconds limit)
{
    std::lock_guard lock(d->mutex);
    d->m_maxPullHold = limit;
}

void SimulatedCamera::answerHeldPulls()
{
    d->runOnServingThread([impl = d.get()]() { impl->serveHeld(/*answerAll=*/true); });
}

std::size_t SimulatedCamera::heldPullCount() const
{
    std::lock_guard lock(d->mutex);
    return d->m_held.size();
}

bool SimulatedCamera::waitForHeldPulls(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [this, count]() { return d->m_held.size() >= count; });
}

void SimulatedCamera::setSubscriptionReference(SubscriptionReference reference)
{
    std::lock_guard lock(d->mutex);
    d->m_reference = std::move(reference);
}

void SimulatedCamera::setSubscriptionIdNamespace(QString uri)
{
    std::lock_guard lock(d->mutex);
    d->m_idNamespace = std::move(uri);
}

QString SimulatedCamera::subscriptionIdNamespace() const
{
    std::lock_guard lock(d->mutex);
    return d->m_idNamespace;
}

QString SimulatedCamera::defaultSubscriptionIdNamespace()
{
    return QStringLiteral("http://www.axis.com/2009/event");
}

QList<SimulatedCamera::Subscription> SimulatedCamera::subscriptions() const
{
    std::lock_guard lock(d->mutex);
    QList<Subscription> result;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [number, s]: d->m_subscriptions)
    {
        Subscription info = s.info;
        info.active = info.active && info.terminationTime >= now;
        result.append(info);
    }
    return result;
}

void SimulatedCamera::pushReply(Operation operation, Reply reply, int times)
{
    std::lock_guard lock(d->mutex);
    for (int i = 0; i < times; ++i)
        d->m_pushed[operation].push_back(reply);
}

void SimulatedCamera::setReply(Operation operation, std::optional<Reply> reply)
{
    std::lock_guard lock(d->mutex);
    if (reply)
        d->m_sticky[operation] = std::move(*reply);
    else
        d->m_sticky.erase(operation);
}

void SimulatedCamera::setReplyForExchange(std::size_t index, Reply reply)
{
    std::lock_guard lock(d->mutex);
    d->m_exchangeReplies[index] = std::move(reply);
}

void SimulatedCamera::clearReplies()
{
    std::lock_guard lock(d->mutex);
    d->m_pushed.clear();
    d->m_sticky.clear();
    d->m_exchangeReplies.clear();
}

void SimulatedCamera::setStrict(bool strict)
{
    std::lock_guard lock(d->mutex);
    d->m_strict = strict;
}

void SimulatedCamera::setBodyTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(d->mutex);
    d->m_bodyTimeout = timeout;
}

QList<SimulatedCamera::RecordedRequest> SimulatedCamera::requests() const
{
    std::lock_guard lock(d->mutex);
    return QList<RecordedRequest>(d->m_records.begin(), d->m_records.end());
}

QList<SimulatedCamera::RecordedRequest> SimulatedCamera::requests(Operation operation) const
{
    std::lock_guard lock(d->mutex);
    QList<RecordedRequest> result;
    for (const auto& r: d->m_records)
    {
        if (r.operation == operation)
            result.append(r);
    }
    return result;
}

std::size_t SimulatedCamera::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return d->m_records.size();
}

std::size_t SimulatedCamera::requestCount(Operation operation) const
{
    std::lock_guard lock(d->mutex);
    return std::size_t(std::count_if(d->m_records.begin(), d->m_records.end(),
        [operation](const RecordedRequest& r) { return r.operation == operation; }));
}

bool SimulatedCamera::waitForRequests(
    Operation operation, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [this, operation, count]() {
        return std::size_t(std::count_if(d->m_records.begin(), d->m_records.end(),
                   [operation](const RecordedRequest& r) { return r.operation == operation; }))
            >= count;
    });
}

QList<SimulatedCamera::Violation> SimulatedCamera::violations() const
{
    std::lock_guard lock(d->mutex);
    QList<Violation> result;
    for (const auto& r: d->m_records)
        result.append(r.violations);
    return result;
}

QString SimulatedCamera::violationsText() const
{
    std::lock_guard lock(d->mutex);
    QString text;
    for (const auto& r: d->m_records)
    {
        for (const auto& v: r.violations)
        {
            text += QStringLiteral("#%1 %2 %3: %4\n")
                .arg(v.requestIndex)
                .arg(toString(r.operation), toString(v.check), v.detail);
        }
    }
    return text;
}

void SimulatedCamera::clearRecords()
{
    std::lock_guard lock(d->mutex);
    d->m_records.clear();
}

} // namespace lumo::camera
