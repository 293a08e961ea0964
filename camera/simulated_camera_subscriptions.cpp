// Subscriptions and notifications: CreatePullPointSubscription, PullMessages (answered at once or
// held until a batch, `answerHeldPulls` or the pull's timeout), Renew and Unsubscribe; how a
// request finds its subscription; the notification queue. New subscription behaviour goes here.
#include "simulated_camera_impl.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include <QtCore/QUrl>

#include "simulated_camera_connection.h"
#include "soap_writer.h"

namespace lumo::camera {

namespace {

// Granted when the client's termination time is missing or unreadable; a set m_maxSubscriptionTime
// can shorten it.
constexpr auto kDefaultTermination = 60s;

/// xs:duration ("PT60S", "PT1M", "P1DT0.5S", "-PT5S") in milliseconds; nullopt when malformed.
std::optional<std::chrono::milliseconds> parseDuration(const QString& text)
{
    // A leading minus is removed here and applied to the final value.
    QString s = text.trimmed();
    bool negative = false;
    if (s.startsWith(QLatin1Char('-')))
    {
        negative = true;
        s.remove(0, 1);
    }
    // Needs the P and at least one character after it; "P" alone and "1S" are rejected.
    if (!s.startsWith(QLatin1Char('P')) || s.size() < 2)
        return std::nullopt;
    double total = 0;
    bool inTime = false;
    bool any = false;
    QString number;
    // Digits and dots gather into `number` until a designator letter turns them into seconds and
    // adds them; T switches to the time part and may not follow unconsumed digits or appear twice.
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
        // Text such as "1.2.3" fails to convert and rejects the whole duration.
        const double value = number.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        number.clear();
        any = true;
        switch (c.unicode())
        {
            case 'Y': if (inTime) return std::nullopt; total += value * 365 * 86400; break;
            // M means months of 30 days before T and minutes after it. Years count as 365 days.
            // For "P1DT0.5S": D adds 86400, T switches, S adds 0.5, which gives 86400.5 s.
            case 'M': total += inTime ? value * 60 : value * 30 * 86400; break;
            case 'D': if (inTime) return std::nullopt; total += value * 86400; break;
            case 'H': if (!inTime) return std::nullopt; total += value * 3600; break;
            case 'S': if (!inTime) return std::nullopt; total += value; break;
            default: return std::nullopt;
        }
    }
    // Trailing digits without a letter ("PT5") or no component at all ("PT") are rejected.
    if (!number.isEmpty() || !any)
        return std::nullopt;
    // Rounds to the nearest millisecond before the sign is applied: 86400.5 s gives 86400500 ms,
    // and "-PT5S" gives -5000 ms.
    const auto ms = std::chrono::milliseconds(qint64(total * 1000 + 0.5));
    return negative ? -ms : ms;
}

/// A termination time: an xs:duration from `now` or an absolute xs:dateTime.
std::optional<QDateTime> parseTermination(const QString& text, const QDateTime& now)
{
    // A duration is tried first, so "PT60S" yields now plus 60000 ms. Otherwise an ISO date-time,
    // with or without milliseconds, is taken and converted to UTC. Empty or other text gives
    // nullopt.
    if (const auto duration = parseDuration(text))
        return now.addMSecs(duration->count());
    QDateTime absolute = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (absolute.isValid())
        return absolute.toUTC();
    return std::nullopt;
}

} // namespace

bool isSubscriptionOperation(Operation operation)
{
    // These are the operations that act on an existing subscription.
    return operation == Operation::PullMessages || operation == Operation::Renew
        || operation == Operation::Unsubscribe;
}

SimulatedCamera::Impl::LiveSubscription* SimulatedCamera::Impl::findSubscription(
    const HttpRequest& http, const SoapRequest& soap)
{
    // Lookup order: an active subscription whose route path equals the request path, then an exact
    // id match, then an id contained in the request's id. Inactive subscriptions are never
    // returned, and a request with no path match and no id gets nullptr.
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
        // For example, a subscription with id "7" is found for a request id of "[7]".
        if (s.info.active && !s.info.id.isEmpty() && soap.subscriptionId.contains(s.info.id))
            return &s;
    }
    return nullptr;
}

std::size_t SimulatedCamera::Impl::activeSubscriptions(const QDateTime& now) const
{
    // Only subscriptions that are active and not past their termination count; one that expired
    // without an Unsubscribe is left out, though its flag stays set.
    return std::count_if(m_subscriptions.begin(), m_subscriptions.end(),
        [&now](const auto& entry)
        { return entry.second.info.active && entry.second.info.terminationTime >= now; });
}

Outcome SimulatedCamera::Impl::subscribe(
    const SoapRequest& soap, RecordedRequest& record, const QDateTime& now)
{
    // The limit compares against unexpired subscriptions only, so expired ones free their places
    // without an Unsubscribe.
    if (m_maxSubscriptions && activeSubscriptions(now) >= *m_maxSubscriptions)
    {
        return faultAnswer(
            {QStringLiteral("env:Receiver"), QStringLiteral("ter:MaxPullPoints"), 500},
            QStringLiteral("The maximum number of pull points has been reached"), soap, record,
            false);
    }
    // Checked only when a limit is set and the client sent a time; with no time the default grant
    // applies and nothing is refused.
    if (m_maxInitialTermination && !record.initialTerminationTime.isEmpty())
    {
        // An unreadable time is refused as well: the camera cannot tell it is short enough.
        const auto asked = parseTermination(record.initialTerminationTime, now);
        // With a 60 s limit, asking for "PT2M" gives now plus 120 s, which exceeds now plus 60 s,
        // so the request is refused.
        if (!asked || *asked > now.addSecs(m_maxInitialTermination->count()))
        {
            return faultAnswer({QStringLiteral("env:Sender"),
                                   QStringLiteral("wsnt:UnacceptableInitialTerminationTimeFault"),
                                   400},
                QStringLiteral("Not granted for that long"), soap, record, false);
        }
    }
    // Base URL for generated addresses and for resolving relative ones, built from the port
    // actually bound.
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    LiveSubscription s;
    // The counter is reset by start, so numbers begin at 1 for each run.
    s.info.number = ++m_subscriptionCounter;
    const QString n = QString::number(s.info.number);
    switch (m_reference.address)
    {
        case SubscriptionReference::Address::Generated:
            s.info.address = base + QStringLiteral("/onvif/subscription/") + n;
            break;
        case SubscriptionReference::Address::Custom:
            // Placeholders are replaced in a copy: "/sub/{n}" for subscription 3 becomes "/sub/3".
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
    // The address is parsed strictly; toAddress starts as the raw text and changes only for a
    // relative address.
    QUrl url(s.info.address, QUrl::StrictMode);
    s.toAddress = s.info.address;
    // A relative address names a subscription relative to the event service (RFC 3986).
    if (!s.info.address.trimmed().isEmpty() && url.isValid() && url.isRelative())
    {
        // For example, "sub/3" resolves against the event service path to "/onvif/sub/3" on the
        // same host and port.
        url = QUrl(base + QStringLiteral("/onvif/event_service")).resolved(url);
        s.toAddress = url.toString(QUrl::FullyEncoded);
    }
    // A route path exists only when the address has a scheme and host, which a resolved relative
    // address has. An empty path routes as "/". findSubscription then matches requests sent to
    // that path.
    s.addressIsUrl = !s.info.address.isEmpty() && url.isValid() && !url.host().isEmpty()
        && !url.scheme().isEmpty();
    if (s.addressIsUrl)
        s.routePath = url.path(QUrl::FullyEncoded).isEmpty() ? QStringLiteral("/")
                                                              : url.path(QUrl::FullyEncoded);
    s.info.terminationTime = grantedTermination(record.initialTerminationTime, now);
    // Each subscription gets its own copy of the initial notifications as they are at creation;
    // later changes do not reach it.
    s.initial = m_initial;

    QString referenceParameters;
    // Raw reference parameters take precedence. Otherwise a SubscriptionId element in
    // m_idNamespace is written when there is an id, and nothing when there is none.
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
    const QString body = SoapWriter::createPullPointSubscription(address, referenceParameters,
        currentTimeFor(Operation::CreatePullPointSubscription, now), s.info.terminationTime);
    // The record is linked to the new number before the subscription moves into the map.
    record.subscriptionNumber = s.info.number;
    m_subscriptions.emplace(s.info.number, std::move(s));
    return soapAnswer(200, record.operation, body, soap, record, false);
}

Outcome SimulatedCamera::Impl::pull(const HttpRequest& http, const SoapRequest& soap,
    RecordedRequest& record, LiveSubscription& subscription,
    const std::shared_ptr<Connection>& connection)
{
    bool ok = false;
    // A missing, unreadable or non-positive message limit becomes 1.
    int limit = record.messageLimit.toInt(&ok);
    if (!ok || limit < 1)
        limit = 1;
    // Captured before the checks below so an immediate answer, a held one and a replaced one all
    // use the same message id and close flag.
    HeldPull held{connection, subscription.info.number, limit, soap.messageId,
        record.index, !http.keepAlive()};
    // The counter counts every pull, failing ones included, so the failure hits only the exact nth
    // pull, counted from 1.
    ++subscription.pullRequests;
    if (m_failingPull && subscription.pullRequests == m_failingPull->first)
    {
        switch (m_failingPull->second)
        {
            case PullFailure::Fault:
                return faultAnswer({QStringLiteral("env:Receiver"), QString(), 500},
                    QStringLiteral("Pull failed"), soap, record, false);
            case PullFailure::Reset:
            {
                Outcome outcome;
                outcome.kind = Outcome::Kind::Reset;
                return outcome;
            }
            case PullFailure::ResourceUnknown:
                // Ending the subscription makes findSubscription skip it, so later requests for it
                // get the unknown-subscription fault too.
                endSubscription(subscription);
                return unknownSubscription(soap, record);
        }
    }
    // Queued notifications are answered at once, whatever the pull mode.
    if (auto batch = takeBatch(subscription, limit))
    {
        Outcome outcome;
        outcome.response = pullResponse(held, *batch);
        record.httpStatus = 200;
        return outcome;
    }
    // An unreadable timeout counts as zero and gets an immediate empty answer. The client's value
    // is capped first and the fixed hold then overrides it: "PT10S" with a 2 s cap holds 2 s, and
    // a fixed 5 s hold gives 5 s even above the cap.
    auto hold = parseDuration(record.timeout).value_or(0ms);
    if (m_maxPullHold)
        hold = std::min(hold, *m_maxPullHold);
    if (m_fixedPullHold)
        hold = *m_fixedPullHold;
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
                // The older answer is built now, with its termination time and pull count, and
                // handed to its connection through a posted handler rather than written during
                // this request.
                asio::post(*m_io, [c, response = pullResponse(older, {}),
                                      close = older.closeAfter]() mutable {
                    c->finishHold(std::move(response), close);
                });
            }
            break;
        }
    }
    // Appended so the newest held pull is last; the notify wakes waitForHeldPulls.
    m_held.push_back(held);
    changed.notify_all();
    Outcome outcome;
    outcome.kind = Outcome::Kind::Hold;
    // The deadline uses the steady Clock, not the camera's clockNow.
    outcome.holdUntil = Clock::now() + hold;
    return outcome;
}

QDateTime SimulatedCamera::Impl::grantedTermination(const QString& text, const QDateTime& now) const
{
    // Empty or unreadable text gives now plus 60 s; a set maximum then caps it, so "PT1H" with a
    // 10 min maximum grants now plus 10 min. A time already in the past is not raised.
    QDateTime termination = parseTermination(text, now)
        .value_or(now.addSecs(std::chrono::seconds(kDefaultTermination).count()));
    if (m_maxSubscriptionTime)
        termination = std::min(termination, now.addMSecs(m_maxSubscriptionTime->count()));
    return termination;
}

Outcome SimulatedCamera::Impl::renew(const SoapRequest& soap, RecordedRequest& record,
    LiveSubscription& subscription, const QDateTime& now)
{
    ++subscription.renewRequests;
    // Only the exact nth Renew, counted from 1 per subscription, loses the subscription.
    if (m_lostAtRenew && subscription.renewRequests == *m_lostAtRenew)
    {
        endSubscription(subscription);
        return unknownSubscription(soap, record);
    }
    if (m_maxRenewTermination)
    {
        // The subscription lives on with the end it had.
        const auto asked = parseTermination(record.terminationTime, now);
        // Empty text cannot be parsed, so with a limit set a Renew without a termination time is
        // refused, unlike subscribe, which then grants the default.
        if (!asked || *asked > now.addSecs(m_maxRenewTermination->count()))
        {
            return faultAnswer({QStringLiteral("env:Sender"),
                                   QStringLiteral("wsnt:UnacceptableTerminationTimeFault"), 400},
                QStringLiteral("Not renewed for that long"), soap, record, false);
        }
    }
    subscription.info.terminationTime = grantedTermination(record.terminationTime, now);
    // Counted only for a granted Renew.
    ++subscription.info.renewals;
    return soapAnswer(200, record.operation,
        SoapWriter::renew(currentTimeFor(Operation::Renew, now), subscription.info.terminationTime),
        soap, record, false);
}

Outcome SimulatedCamera::Impl::unsubscribe(
    const SoapRequest& soap, RecordedRequest& record, LiveSubscription& subscription)
{
    // The subscription stays in the map as inactive, so subscriptions() still lists it.
    endSubscription(subscription);
    return soapAnswer(200, record.operation, SoapWriter::unsubscribe(), soap, record, false);
}

void SimulatedCamera::Impl::endSubscription(LiveSubscription& subscription)
{
    // Both queues are cleared so an ended subscription delivers nothing further; its map entry
    // stays.
    subscription.info.active = false;
    subscription.initial.clear();
    subscription.queue.clear();
}

Outcome SimulatedCamera::Impl::unknownSubscription(
    const SoapRequest& soap, RecordedRequest& record) const
{
    return faultAnswer(
        {QStringLiteral("env:Sender"), QStringLiteral("wsrf-rw:ResourceUnknownFault"), 400},
        QStringLiteral("No such subscription"), soap, record, false);
}

// Initial notifications come first. After that it takes from the front batch of the shared queue
// or of the subscription's own queue. Batches are never merged: a front batch of 5 with limit 2
// yields 2, 2 and then 1, and only then is popped. A queued empty batch yields an empty list, not
// nullopt, which still answers a held pull.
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
    // With the shared queue, a batch taken by one subscription's pull is gone for every other
    // subscription.
    auto& queue = m_queuePerSubscription ? subscription.queue : m_queue;
    if (queue.empty())
        return std::nullopt;
    QList<Notification> batch = take(queue.front());
    if (queue.front().isEmpty())
        queue.pop_front();
    return batch;
}

QByteArray SimulatedCamera::Impl::pullResponse(
    const HeldPull& held, const QList<Notification>& messages)
{
    const QDateTime now = clockNow();
    QDateTime termination = now;
    // A subscription missing from the map reports now as its termination time; a present one has
    // its pull count raised.
    if (const auto it = m_subscriptions.find(held.subscription); it != m_subscriptions.end())
    {
        termination = it->second.info.terminationTime;
        ++it->second.info.pulls;
    }
    // The record may already have been cleared, in which case only the answer is built.
    if (auto* r = record(held.requestIndex))
        r->httpStatus = 200;
    return httpResponse(200,
        SoapWriter::envelope(SoapWriter::responseAction(Operation::PullMessages), held.relatesTo,
            SoapWriter::pullMessages(now, termination, messages), m_namespaces),
        held.closeAfter, dateHeader());
}

void SimulatedCamera::Impl::serveHeld(bool answerAll)
{
    // Answers are collected under the lock and written after it is released, so finishHold never
    // runs with the mutex held.
    std::vector<std::tuple<std::shared_ptr<Connection>, QByteArray, bool>> answers;
    {
        std::lock_guard lock(mutex);
        for (auto it = m_held.begin(); it != m_held.end();)
        {
            auto connection = it->connection.lock();
            if (!connection)
            {
                // A held pull whose connection has gone is dropped without an answer.
                it = m_held.erase(it);
                continue;
            }
            std::optional<QList<Notification>> batch;
            if (const auto s = m_subscriptions.find(it->subscription); s != m_subscriptions.end())
                batch = takeBatch(s->second, it->limit);
            // Without answerAll only pulls that have a batch are answered; with it every held pull
            // is answered, with no messages when nothing is queued.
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
        // The pull may already have been answered by serveHeld or replaced by a newer pull; then
        // nothing is written.
        if (it == m_held.end())
            return;
        std::optional<QList<Notification>> batch;
        if (const auto s = m_subscriptions.find(it->subscription); s != m_subscriptions.end())
            batch = takeBatch(s->second, it->limit);
        // Takes whatever is queued by now, so a timed-out pull can still carry messages.
        response = pullResponse(*it, batch.value_or(QList<Notification>{}));
        close = it->closeAfter;
        m_held.erase(it);
        changed.notify_all();
    }
    connection->finishHold(std::move(response), close);
}

QString SimulatedCamera::Notification::utcTimeText(const QDateTime& time)
{
    // Always written in UTC with milliseconds and a Z suffix.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

SimulatedCamera::SubscriptionReference SimulatedCamera::SubscriptionReference::generated(
    Id id, QString fixedId)
{
    // Sets only the id mode and fixed id; the address mode keeps its default.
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

void SimulatedCamera::queueNotifications(QList<Notification> batch)
{
    {
        std::lock_guard lock(d->mutex);
        // Per subscription, each active, unexpired subscription gets its own copy, and
        // subscriptions created later do not get this batch; otherwise the batch joins the one
        // shared queue.
        if (d->m_queuePerSubscription)
        {
            const QDateTime now = d->clockNow();
            for (auto& [number, s]: d->m_subscriptions)
            {
                if (s.info.active && s.info.terminationTime >= now)
                    s.queue.push_back(batch);
            }
        }
        else
        {
            d->m_queue.push_back(std::move(batch));
        }
        if (!d->m_running || d->m_held.empty())
            return;
        // Posted while the lock is held; serveHeld takes the mutex itself on the serving thread
        // and answers only the pulls that now have a batch.
        asio::post(*d->m_io, [impl = d.get()]() { impl->serveHeld(/*answerAll=*/false); });
    }
}

void SimulatedCamera::setInitialNotifications(QList<Notification> batch)
{
    std::lock_guard lock(d->mutex);
    // Affects only subscriptions created afterwards, because subscribe copies it.
    d->m_initial = std::move(batch);
}

void SimulatedCamera::setQueuePerSubscription(bool perSubscription)
{
    std::lock_guard lock(d->mutex);
    // Switching moves no batches already queued between the shared and the per-subscription
    // queues.
    d->m_queuePerSubscription = perSubscription;
}

std::size_t SimulatedCamera::queuedBatchCount() const
{
    std::lock_guard lock(d->mutex);
    // Counts the shared queue only; per-subscription queues are not included.
    return d->m_queue.size();
}

void SimulatedCamera::clearNotifications()
{
    std::lock_guard lock(d->mutex);
    d->m_queue.clear();
    for (auto& [number, s]: d->m_subscriptions)
        s.queue.clear();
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
    // Every held pull is answered, with no messages where nothing is queued.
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
    // Returns true at once if enough pulls are already held, and false if the timeout passes
    // first.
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

void SimulatedCamera::setMaxSubscriptionTime(std::optional<std::chrono::milliseconds> limit)
{
    std::lock_guard lock(d->mutex);
    d->m_maxSubscriptionTime = limit;
}

void SimulatedCamera::setFailingPull(std::optional<int> n, PullFailure failure)
{
    std::lock_guard lock(d->mutex);
    // Any earlier setting is dropped first, so nullopt turns the failure off.
    d->m_failingPull.reset();
    if (n)
        d->m_failingPull.emplace(*n, failure);
}

void SimulatedCamera::setSubscriptionLostAtRenew(std::optional<int> n)
{
    std::lock_guard lock(d->mutex);
    d->m_lostAtRenew = n;
}

void SimulatedCamera::setMaxInitialTerminationTime(std::optional<std::chrono::seconds> limit)
{
    std::lock_guard lock(d->mutex);
    d->m_maxInitialTermination = limit;
}

void SimulatedCamera::setMaxRenewTerminationTime(std::optional<std::chrono::seconds> limit)
{
    std::lock_guard lock(d->mutex);
    d->m_maxRenewTermination = limit;
}

void SimulatedCamera::setFixedPullHold(std::optional<std::chrono::milliseconds> hold)
{
    std::lock_guard lock(d->mutex);
    d->m_fixedPullHold = hold;
}

void SimulatedCamera::setMaxSubscriptions(std::optional<std::size_t> limit)
{
    std::lock_guard lock(d->mutex);
    d->m_maxSubscriptions = limit;
}

void SimulatedCamera::setCurrentTimeOmitted(Operation operation, bool omitted)
{
    std::lock_guard lock(d->mutex);
    if (omitted)
        d->m_currentTimeOmitted.insert(operation);
    else
        d->m_currentTimeOmitted.erase(operation);
}

QDateTime SimulatedCamera::Impl::currentTimeFor(Operation operation, const QDateTime& now) const
{
    // A null QDateTime stands for "no current time" in the answer.
    return m_currentTimeOmitted.count(operation) ? QDateTime() : now;
}

std::size_t SimulatedCamera::activeSubscriptionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->activeSubscriptions(d->clockNow());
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
    const QDateTime now = d->clockNow();
    for (const auto& [number, s]: d->m_subscriptions)
    {
        Subscription info = s.info;
        // An expired subscription is reported inactive even though its stored flag is still set.
        info.active = info.active && info.terminationTime >= now;
        result.append(info);
    }
    return result;
}

} // namespace lumo::camera
