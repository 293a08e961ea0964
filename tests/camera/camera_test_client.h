/*
 * Provides the tests' network side and message builders. exchange sends raw request bytes to a
 * loopback port and parses the reply into an HttpResult, and postRequest frames a body as an
 * HTTP/1.1 POST. Envelope assembles a SOAP envelope with optional WS-Security, subscription id and
 * WS-Addressing headers, and firstText, countElements and faultSubcode read values from reply XML
 * by local name. A test builds an Envelope, calls text(), wraps the result with postRequest, sends
 * it with exchange and inspects the body with the XML helpers. No helper keeps state between
 * calls.
 */
#pragma once

// A plain HTTP client over Asio and a SOAP envelope builder, so the camera's tests never go
// through the plugin's bindings.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QXmlStreamReader>

namespace lumo::camera::test {

// exchange fills status, headers and body as soon as the head has arrived, so an incomplete or
// timed-out result still holds whatever was parsed.
struct HttpResult
{
    boost::system::error_code error; ///< Connect/read failure; eof after a whole answer is fine.
    bool complete = false; ///< A whole response (head and Content-Length bytes) arrived.
    bool timedOut = false;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Every byte received, head included, even past Content-Length.
    QByteArray raw;
    // Measured from before the connect, so it includes connecting, writing and reading.
    std::chrono::milliseconds elapsed{0};

    // Returns the first header with a case-insensitive name match. A missing header and an empty
    // value both give an empty array.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value]: headers)
        {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

/// Sends `request` bytes as they are to 127.0.0.1:`port` and reads one response (until its
/// Content-Length is complete, the peer closes, or `timeout`).
inline HttpResult exchange(std::uint16_t port, const QByteArray& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    HttpResult result;
    const auto started = std::chrono::steady_clock::now();
    // One io_context run on this thread only, so the handlers below never run at the same time.
    asio::io_context io;
    tcp::socket socket(io);
    // The same 8 KiB buffer is reused for every read; its bytes are copied into raw before the
    // next read starts.
    std::array<char, 8192> chunk{};

    // Reparses all of raw on every read. A response with no valid Content-Length never counts as
    // complete, so reading goes on until the peer closes or the timeout. Example: head ending at
    // offset 100 with Content-Length 20 and 130 bytes received gives a 26-byte tail, truncated to
    // 20, so the result is complete.
    const auto tryComplete = [&result]() {
        const auto headEnd = result.raw.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        // Splitting on '\n' and trimming drops the '\r'. "HTTP/1.1 200 OK" splits into tokens
        // whose second is "200".
        const auto lines = result.raw.left(headEnd).split('\n');
        const auto statusLine = lines[0].trimmed().split(' ');
        result.status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
        result.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i)
        {
            const auto colon = lines[i].indexOf(':');
            // A line with no colon, or one starting with a colon, is skipped.
            if (colon > 0)
                result.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        bool ok = false;
        const qsizetype length = result.header("Content-Length").toLongLong(&ok);
        result.body = result.raw.mid(headEnd + 4);
        if (!ok || result.body.size() < length)
            return false;
        result.body.truncate(length);
        return true;
    };

    std::function<void()> readSome = [&]() {
        socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
            // A read can return data together with an error such as end of file, so the bytes are
            // appended before the error is looked at.
            result.raw.append(chunk.data(), qsizetype(n));
            // Completeness is checked first, so a final read that also reports end of file still
            // ends as complete, with no error recorded.
            if (tryComplete())
            {
                result.complete = true;
                return;
            }
            if (ec)
            {
                result.error = ec;
                return;
            }
            // Another read is queued only while the answer is incomplete and there is no error.
            // That is why readSome is a std::function it can call by name.
            readSome();
        });
    };

    // Connect, then write the whole request, then read. Each step starts only from the previous
    // one's success handler.
    socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
        [&](boost::system::error_code ec) {
            if (ec)
            {
                result.error = ec;
                return;
            }
            asio::async_write(socket, asio::buffer(request.constData(), request.size()),
                [&](boost::system::error_code writeError, std::size_t) {
                    if (writeError)
                    {
                        result.error = writeError;
                        return;
                    }
                    readSome();
                });
        });
    io.run_for(timeout);
    // run_for stops early once no handler is pending (answer complete or error). If work is still
    // queued when the time runs out, the exchange timed out.
    if (!io.stopped())
        result.timedOut = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    // Closing cancels any pending operation. Its handler then runs with an abort error and stores
    // that in result.error, so a timed-out result also carries an error.
    io.run(); // let cancelled handlers finish while the captured locals still exist
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return result;
}

/// A POST request with a correct Content-Length unless `contentLength` says otherwise.
inline QByteArray postRequest(std::uint16_t port, const QByteArray& path, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {},
    std::optional<qsizetype> contentLength = std::nullopt,
    const QByteArray& contentType = "application/soap+xml; charset=utf-8")
{
    // Host carries the port. contentLength can override the real body size so a test can send a
    // wrong length.
    QByteArray out = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: " + contentType + "\r\nContent-Length: "
        + QByteArray::number(contentLength.value_or(body.size())) + "\r\n";
    for (const auto& [name, value]: extraHeaders)
        out += name + ": " + value + "\r\n";
    // Extra headers come before "Connection: close", which always ends the head, followed directly
    // by the body bytes.
    return out + "Connection: close\r\n\r\n" + body;
}

inline const char* const kEventNs = "http://www.onvif.org/ver10/events/wsdl";
inline const char* const kNotificationNs = "http://docs.oasis-open.org/wsn/b-2";
inline const char* const kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";

/// Builds a SOAP 1.2 request envelope piece by piece.
struct Envelope
{
    // Can be replaced to send an envelope in another SOAP namespace.
    QString soapNamespace = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
    std::optional<QString> action;
    std::optional<QString> to;
    std::optional<QString> messageId;
    // When true, an anonymous ReplyTo header is sent.
    bool replyTo = true;
    std::optional<QString> subscriptionId;
    QString subscriptionIdNamespace = QStringLiteral("http://www.axis.com/2009/event");
    struct Token
    {
        QString user;
        QString password;
        // true sends a PasswordDigest token; false sends the password itself as PasswordText.
        bool digest = true;
        // Fixed, as is created below, so the same credentials produce the same token on every
        // request.
        QByteArray nonce = "0123456789abcdef";
        QString created = QStringLiteral("2024-05-01T10:00:00Z");
    };
    std::optional<Token> token;
    QString body; ///< The Body element's content.

    QByteArray text() const
    {
        QString out = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"%1\" "
            "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>")
            .arg(soapNamespace);
        if (token)
        {
            // Digest mode hashes the raw nonce bytes, the created text and the password with SHA-1
            // and Base64-encodes the hash. Text mode sends the password unchanged.
            const QByteArray password = token->digest
                ? QCryptographicHash::hash(token->nonce + token->created.toUtf8()
                        + token->password.toUtf8(), QCryptographicHash::Sha1).toBase64()
                : token->password.toUtf8();
            // Values are inserted without XML escaping, so user, password and created must not
            // contain markup characters. The nonce goes out Base64-encoded.
            out += QStringLiteral(
                "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/"
                "wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken>"
                "<wsse:Username>%1</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
                "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#%2\">%3</wsse:Password>"
                "<wsse:Nonce>%4</wsse:Nonce><wsu:Created>%5</wsu:Created></wsse:UsernameToken>"
                "</wsse:Security>")
                .arg(token->user,
                    token->digest ? QStringLiteral("PasswordDigest") : QStringLiteral("PasswordText"),
                    QString::fromUtf8(password), QString::fromLatin1(token->nonce.toBase64()),
                    token->created);
        }
        // Headers are written in a fixed order: Security, SubscriptionId, MessageID, ReplyTo, To,
        // Action, each only when set.
        if (subscriptionId)
        {
            // The IsReferenceParameter attribute uses the prefix a, which is declared on the
            // Envelope element opened above.
            out += QStringLiteral("<v:SubscriptionId xmlns:v=\"%1\" a:IsReferenceParameter=\"true\">"
                                  "%2</v:SubscriptionId>")
                .arg(subscriptionIdNamespace, *subscriptionId);
        }
        if (messageId)
            out += QStringLiteral("<a:MessageID>%1</a:MessageID>").arg(*messageId);
        if (replyTo)
        {
            out += QStringLiteral("<a:ReplyTo><a:Address>"
                                  "http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>");
        }
        if (to)
            out += QStringLiteral("<a:To>%1</a:To>").arg(*to);
        if (action)
            out += QStringLiteral("<a:Action>%1</a:Action>").arg(*action);
        // body is inserted as given, unescaped, so it must already be well-formed XML content.
        out += QStringLiteral("</s:Header><s:Body>") + body + QStringLiteral("</s:Body></s:Envelope>");
        return out.toUtf8();
    }
};

inline QString createPullPointBody(const QString& termination = QStringLiteral("PT600S"))
{
    // The default PT600S asks for a 600-second subscription.
    return QStringLiteral("<CreatePullPointSubscription xmlns=\"%1\"><InitialTerminationTime>%2"
                          "</InitialTerminationTime></CreatePullPointSubscription>")
        .arg(QLatin1String(kEventNs), termination);
}

inline QString pullBody(const QString& timeout, int limit)
{
    // The first arg fills %1 and %2; the second fills the remaining %3 with the limit.
    return QStringLiteral("<PullMessages xmlns=\"%1\"><Timeout>%2</Timeout><MessageLimit>%3"
                          "</MessageLimit></PullMessages>")
        .arg(QLatin1String(kEventNs), timeout)
        .arg(limit);
}

inline const QString kCreatePullPointAction =
    QStringLiteral("http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest");
inline const QString kPullAction =
    QStringLiteral("http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest");
inline const QString kRenewAction =
    QStringLiteral("http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest");
inline const QString kUnsubscribeAction =
    QStringLiteral("http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest");
inline const QString kGetEventPropertiesAction =
    QStringLiteral("http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest");

/// Text of the first element with that local name, nullopt when there is none.
inline std::optional<QString> firstText(const QByteArray& xml, const QString& localName)
{
    // Matches the local name in any namespace or prefix. The returned text joins the text of all
    // child elements and is trimmed. XML that breaks off before a match yields nullopt.
    QXmlStreamReader reader(xml);
    while (!reader.atEnd())
    {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == localName)
            return reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    }
    return std::nullopt;
}

// Counts nested and sibling matches alike, in any namespace, and stops counting at the first XML
// error.
inline int countElements(const QByteArray& xml, const QString& localName)
{
    QXmlStreamReader reader(xml);
    int n = 0;
    while (!reader.atEnd())
    {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == localName)
            ++n;
    }
    return n;
}

/// The fault subcode value of a SOAP 1.2 fault ("ter:NotAuthorized"), empty when none.
inline QString faultSubcode(const QByteArray& xml)
{
    // Any Value before a Subcode start is skipped, including the Code's own Value. The first Value
    // after the Subcode start is returned.
    QXmlStreamReader reader(xml);
    bool inSubcode = false;
    while (!reader.atEnd())
    {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && reader.name() == QLatin1String("Subcode"))
            inSubcode = true;
        else if (token == QXmlStreamReader::StartElement && inSubcode
            && reader.name() == QLatin1String("Value"))
            return reader.readElementText().trimmed();
    }
    return {};
}

} // namespace lumo::camera::test
