// Authentication: the HTTP digest and WS-Security verdicts recorded for every request (with the
// token's freshness against the camera's clock), and the refusal (401 challenge or NotAuthorized
// fault) an `AuthMode` answers.
#include "simulated_camera_impl.h"

#include <cstdlib>

#include "ws_security.h"

namespace lumo::camera {

namespace {

// Records, for each request, whether WS-Security and HTTP Digest credentials were sent and whether
// they match the configured user and password, then turns the effective `AuthMode` into a refusal
// or none. `recordAuth` only fills `record.auth`, and `authRefusal` reads those verdicts, so it
// must run after `recordAuth` on the same record. A per-operation override wins. Otherwise
// GetSystemDateAndTime, GetServices and GetCapabilities need no authentication, and every other
// operation uses the camera-wide mode. The public setters take the camera mutex before changing
// this shared state.
bool isPreAuth(Operation operation)
{
    return operation == Operation::GetSystemDateAndTime || operation == Operation::GetServices
        || operation == Operation::GetCapabilities;
}

} // namespace

void SimulatedCamera::Impl::recordAuth(
    const HttpRequest& http, const SoapRequest& soap, RecordedRequest& record)
{
    // Recorded even when false, so a request with no Security header can be told apart from one
    // whose token failed.
    record.auth.wsSecurity = soap.hasSecurity;
    if (soap.hasSecurity)
    {
        const auto verdict = WsSecurity::verify(soap, m_user, m_password);
        record.auth.wsUser = soap.username;
        record.auth.wsPasswordType = verdict.passwordType;
        record.auth.wsNonce = soap.hasNonce;
        record.auth.wsCreated = soap.hasCreated;
        record.auth.wsValid = verdict.valid;
        // Staleness is judged only when a freshness limit is set; otherwise `wsStale` is left as
        // the record had it.
        if (m_tokenFreshness)
        {
            const QDateTime created =
                QDateTime::fromString(soap.created.trimmed(), Qt::ISODateWithMs);
            // A missing or unparsable Created counts as stale, and the absolute difference makes
            // future tokens stale too. With a 300 s limit and the camera at 12:00:00, a Created of
            // 11:54:59 is 301000 ms off and stale, while 12:04:00 is 240000 ms off and fresh.
            record.auth.wsStale = !soap.hasCreated || !created.isValid()
                || std::abs(created.msecsTo(clockNow()))
                    > std::chrono::milliseconds(*m_tokenFreshness).count();
        }
    }
    // Digest is verified only when an Authorization header is present; otherwise the HTTP fields
    // of the record are left untouched.
    const QByteArray authorization = http.header("Authorization");
    if (!authorization.isEmpty())
    {
        const auto verdict =
            m_digest.verify(authorization, http.method, http.target, m_user, m_password);
        record.auth.httpDigest = verdict.present;
        record.auth.httpUser = verdict.user;
        record.auth.httpValid = verdict.valid;
    }
}

std::optional<Outcome> SimulatedCamera::Impl::authRefusal(
    const SoapRequest& soap, RecordedRequest& record)
{
    const Operation operation = record.operation;
    AuthMode mode = AuthMode::None;
    // An override applies even to the pre-auth operations, so they can be made to require
    // credentials.
    if (const auto it = m_authModes.find(operation); it != m_authModes.end())
        mode = it->second;
    else if (!isPreAuth(operation))
        mode = m_authMode;

    // Digest is tested first, so in the combined mode a bad or missing digest gets a 401 before
    // the WS token is looked at.
    if (mode == AuthMode::HttpDigest || mode == AuthMode::HttpDigestAndWsUsernameToken)
    {
        if (!record.auth.httpValid)
        {
            record.httpStatus = 401;
            Outcome outcome;
            // The challenge header lets the client retry with digest credentials.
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
        // A stale but otherwise valid token is refused only in strict mode, and the message names
        // the freshness limit in seconds.
        if (m_strict && record.auth.wsStale)
        {
            return faultAnswer(notAuthorized,
                QStringLiteral("Sender not Authorized: the token's Created is more than %1 s from "
                    "the camera's clock").arg(m_tokenFreshness->count()),
                soap, record, false);
        }
    }
    // Any request carrying a Security header is refused here, whether or not its token verified;
    // requests without one pass.
    if (mode == AuthMode::TokenRefused && soap.hasSecurity)
    {
        return faultAnswer(notAuthorized,
            QStringLiteral("Sender not Authorized: WS-Security is not accepted"), soap, record,
            false);
    }
    // No refusal: the request goes on to be handled.
    return std::nullopt;
}

void SimulatedCamera::setCredentials(QString user, QString password)
{
    std::lock_guard lock(d->mutex);
    d->m_user = std::move(user);
    d->m_password = std::move(password);
}

void SimulatedCamera::setClockOffset(std::chrono::seconds offset)
{
    std::lock_guard lock(d->mutex);
    d->m_clockOffset = offset;
}

QDateTime SimulatedCamera::currentTime() const
{
    std::lock_guard lock(d->mutex);
    return d->clockNow();
}

void SimulatedCamera::setHttpDate(bool send)
{
    std::lock_guard lock(d->mutex);
    d->m_httpDate = send;
}

QList<QPair<QByteArray, QByteArray>> SimulatedCamera::Impl::dateHeader() const
{
    // When disabled, no Date header is added at all.
    if (!m_httpDate)
        return {};
    // IMF-fixdate, in English whatever the locale: "Sun, 06 Nov 1994 08:49:37 GMT".
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
        "Sep", "Oct", "Nov", "Dec"};
    const QDateTime now = clockNow();
    const QDate date = now.date();
    // `dayOfWeek()` runs from 1 for Monday to 7 for Sunday, hence the minus one. A Sunday, 6
    // November 1994 at 08:49:37 gives index 6 ("Sun") and month index 10 ("Nov").
    const QByteArray text = QByteArray(kDays[date.dayOfWeek() - 1]) + ", "
        + QByteArray::number(date.day()).rightJustified(2, '0') + ' ' + kMonths[date.month() - 1]
        + ' ' + QByteArray::number(date.year()).rightJustified(4, '0') + ' '
        + now.time().toString(QStringLiteral("HH:mm:ss")).toLatin1() + " GMT";
    return {{"Date", text}};
}

void SimulatedCamera::setTokenFreshness(std::optional<std::chrono::seconds> limit)
{
    std::lock_guard lock(d->mutex);
    d->m_tokenFreshness = limit;
}

void SimulatedCamera::setAuthMode(AuthMode mode)
{
    std::lock_guard lock(d->mutex);
    d->m_authMode = mode;
}

void SimulatedCamera::setAuthMode(Operation operation, AuthMode mode)
{
    std::lock_guard lock(d->mutex);
    // Setting the same operation again replaces its earlier override.
    d->m_authModes[operation] = mode;
}

} // namespace lumo::camera
