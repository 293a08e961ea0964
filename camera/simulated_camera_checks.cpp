// Strict checks: what `checkRequest` finds wrong with a request (recorded as `Violation`s) and the
// Sender fault a strict camera answers for the first one. A new check: a `Check` value, its test
// in `checkRequest`, its fault in `faultFor` and its name in `toString`.
#include "simulated_camera_impl.h"

#include <algorithm>

#include <QtCore/QUrl>

#include "soap_writer.h"

namespace lumo::camera {

namespace {

// Checks each request for protocol faults: envelope shape, Content-Type, the WS-Addressing Action,
// To and MessageID headers, and subscription ids. Each finding is appended as a `Violation` to the
// record, which may already hold Content-Length findings made while the connection read the bytes.
// `strictFault` answers the first recorded violation, and only in strict mode, using `faultFor` to
// map the check to a SOAP fault code. MessageIDs are remembered across requests in a set for
// lookup and a queue for age, and this limit bounds both.
constexpr std::size_t kMaxRememberedMessageIds = 65536; ///< Oldest forgotten first.

// These four event operations must carry Action and To headers; for other operations a missing
// header is not a violation.
bool requiresAddressing(Operation operation)
{
    return operation == Operation::CreatePullPointSubscription
        || operation == Operation::PullMessages || operation == Operation::Renew
        || operation == Operation::Unsubscribe;
}

/// The action parameter of a SOAP 1.2 Content-Type, if any.
std::optional<QString> contentTypeAction(const QByteArray& contentType)
{
    // For `application/soap+xml; charset=utf-8; action="Foo"` the result is `Foo`; the first
    // action parameter found wins.
    const auto parts = contentType.split(';');
    for (const QByteArray& part: parts)
    {
        const QByteArray p = part.trimmed();
        // The parameter name is matched case-insensitively, but the value keeps its case.
        if (p.toLower().startsWith("action="))
        {
            QByteArray value = p.mid(7).trimmed();
            // Quotes are stripped only when both ends have one.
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
    // Only absolute http URLs with a host can name the camera.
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
    // A To with an empty path is treated as the root path.
    if (toPath.isEmpty())
        toPath = "/";
    // Paths are compared exactly and case-sensitively. The two fixed service paths are accepted
    // whatever path the request was posted to.
    return toHost == host
        && (toPath == http.path() || toPath == "/onvif/device_service"
            || toPath == "/onvif/event_service");
}

FaultSpec faultFor(const Violation& violation, const SoapRequest& soap)
{
    const QString sender = QStringLiteral("env:Sender");
    switch (violation.check)
    {
        case Check::Envelope:
            // A wrong envelope namespace gets VersionMismatch with no subcode; every other
            // envelope problem is WellFormed.
            if (soap.hasEnvelope && soap.envelopeNamespace != SoapWriter::kSoapEnvelope)
                return {QStringLiteral("env:VersionMismatch"), {}, 400};
            return {sender, QStringLiteral("ter:WellFormed")};
        case Check::ContentType:
            return {sender, QStringLiteral("ter:InvalidArgs")};
        case Check::ContentLength:
            return {sender, QStringLiteral("ter:WellFormed")};
        case Check::Action:
            // An Action that is present but wrong is distinguished from one that is missing.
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
    // Reached only for a `Check` value the switch does not list, giving a Sender fault without a
    // subcode.
    return {sender, {}};
}

/// The address text as returned, or without its user information when it has some.
QString withoutUserInfo(const QString& address)
{
    // Unparsable text, or an address without user information, is returned exactly as given, not
    // re-encoded.
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.userInfo().isEmpty())
        return address;
    url.setUserInfo(QString());
    // Only the `user:pass@` part is dropped; scheme, host, port and path stay, in fully encoded
    // form.
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

void SimulatedCamera::Impl::checkRequest(
    const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record)
{
    // Each violation carries the record's index so a report can tie it to its request.
    const auto violate = [&record](Check check, QString detail) {
        record.violations.append({record.index, check, std::move(detail)});
    };
    const Operation operation = record.operation;

    // `rejectGarbage` marks bytes that are not a request with method "?", and its ContentLength
    // violation is already in the record.
    if (http.method == "?")
        return; // not HTTP at all; already reported

    // A body cut short or overrun already has a ContentLength violation, so the XML error it
    // causes is not reported a second time.
    const bool lengthViolated = std::any_of(record.violations.begin(), record.violations.end(),
        [](const Violation& v) { return v.check == Check::ContentLength; });
    // The chain records at most one Envelope violation: the first condition that holds.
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
    // A prefix match, so parameters such as charset or action are allowed after the media type.
    if (!contentType.trimmed().toLower().startsWith("application/soap+xml"))
    {
        violate(Check::ContentType,
            QStringLiteral("Content-Type \"%1\" is not application/soap+xml")
                .arg(QString::fromUtf8(contentType)));
    }

    // For an unknown operation only the envelope and Content-Type are checked, since the other
    // checks depend on the operation.
    if (operation == Operation::Unknown)
        return;

    const QString expectedAction = SoapWriter::requestAction(operation);
    // A wrong Action is a violation for any operation, but a missing one only for the addressing
    // operations.
    if (soap.hasAction && soap.action != expectedAction)
    {
        violate(Check::Action,
            QStringLiteral("Action \"%1\" is not \"%2\"").arg(soap.action, expectedAction));
    }
    else if (!soap.hasAction && requiresAddressing(operation))
    {
        violate(Check::Action, QStringLiteral("no Action header (expected \"%1\")").arg(expectedAction));
    }
    // The Content-Type action is checked independently, so one request can collect two Action
    // violations.
    if (const auto action = contentTypeAction(contentType); action && *action != expectedAction)
    {
        violate(Check::Action,
            QStringLiteral("Content-Type action \"%1\" is not \"%2\"").arg(*action, expectedAction));
    }

    if (soap.hasMessageId)
    {
        // An ID seen before fails the insert and is not queued again, so it keeps its age.
        if (!m_messageIds.insert(soap.messageId).second)
        {
            violate(Check::MessageIdDuplicate, QStringLiteral("MessageID \"%1\" was used before")
                .arg(soap.messageId));
        }
        else
        {
            m_messageIdOrder.push_back(soap.messageId);
            // The oldest ID is evicted first; once evicted it can be reused without complaint.
            // After 65537 distinct IDs, the first one is forgotten.
            if (m_messageIdOrder.size() > kMaxRememberedMessageIds)
            {
                m_messageIds.erase(m_messageIdOrder.front());
                m_messageIdOrder.pop_front();
            }
        }
    }
    else if (operation == Operation::PullMessages)
    {
        // A MessageID is required for PullMessages and whenever a ReplyTo asks for a reply.
        violate(Check::MessageIdMissing, QStringLiteral("PullMessages without MessageID"));
    }
    else if (soap.hasReplyTo)
    {
        violate(Check::MessageIdMissing, QStringLiteral("ReplyTo without MessageID"));
    }

    // Null for non-subscription operations and when no live subscription matches the request.
    const LiveSubscription* subscription =
        isSubscriptionOperation(operation) ? findSubscription(http, soap) : nullptr;

    // A missing To is a violation only for the addressing operations.
    if (!soap.hasTo)
    {
        if (requiresAddressing(operation))
            violate(Check::To, QStringLiteral("no To header"));
    }
    else if (subscription && subscription->addressIsUrl)
    {
        // A client must not repeat the user information of an address (a password) on the wire:
        // the address without it is the one to name.
        const QString expected = withoutUserInfo(subscription->toAddress);
        // The comparison is an exact string match against the stripped address.
        if (soap.to != expected)
        {
            violate(Check::To, QStringLiteral("To \"%1\" is not the subscription address \"%2\"")
                .arg(soap.to, expected));
        }
    }
    else if (!isSubscriptionOperation(operation) || subscription)
    {
        // Reached for non-subscription operations and for found subscriptions whose address is not
        // a URL. A subscription operation whose subscription was not found gets no To check.
        if (!targetsRequest(soap.to, http))
        {
            violate(Check::To, QStringLiteral("To \"%1\" does not name %2%3")
                .arg(soap.to, QString::fromUtf8(http.header("Host")),
                    QString::fromUtf8(http.path())));
        }
    }

    if (subscription)
    {
        // At most one SubscriptionId violation is recorded, taken in this order: an id sent where
        // none exists, a missing id, a wrong namespace, a wrong value, then a missing
        // reference-parameter marker.
        const QString& id = subscription->info.id;
        if (id.isEmpty())
        {
            // A subscription without an id must not be addressed with one.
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
        else if (!soap.subscriptionIdIsReferenceParameter)
        {
            violate(Check::SubscriptionId,
                QStringLiteral("SubscriptionId not marked wsa:IsReferenceParameter=\"true\""));
        }
    }
}

std::optional<Outcome> SimulatedCamera::Impl::strictFault(
    const SoapRequest& soap, RecordedRequest& record) const
{
// Only the first violation becomes the fault; the rest stay in the record for reports.
if (m_strict && !record.violations.isEmpty())
{
    const auto& first = record.violations.front();
    // `faultFor` needs the parsed request to choose between a missing and a wrong header.
    return faultAnswer(faultFor(first, soap), first.detail, soap, record, false);
}
    return std::nullopt;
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
    // Reached only for a `Check` value the switch does not list.
    return QStringLiteral("Unknown");
}

void SimulatedCamera::setStrict(bool strict)
{
    std::lock_guard lock(d->mutex);
    // Strict mode decides whether `strictFault` answers violations and whether `authRefusal`
    // refuses stale tokens.
    d->m_strict = strict;
}

void SimulatedCamera::setBodyTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(d->mutex);
    // A connection reads this through `bodyTimeout()` each time it arms its body timer.
    d->m_bodyTimeout = timeout;
}

} // namespace lumo::camera
