#include "device_agent.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/network/http/url_scheme.h>
#include <platform/onvif/events/parsing_utils.h>
#include <platform/utils/assert.h>
#include <platform/utils/url.h>
#include <reflect/json/serializer.h>
#include <sdk/helpers/error.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_names_generator.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/stateful_events.h>
#include <vms_server_plugins/utils/exception.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;
using lumo::vms::api::analytics::EventTypeFlag;

namespace {

const QString kEventIdPrefix = QStringLiteral("lumo.onvif");
const QString kSeparator = QStringLiteral(".");
constexpr char kDeviceServicePath[] = "/onvif/device_service";

constexpr int kMessageLimit = 1024;
constexpr qsizetype kMaxErrorTextLength = 300;
constexpr char kUnknownException[] = "Unknown exception occurred";

std::mutex& durationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

DeviceAgent::Durations& configuredDurations()
{
    static DeviceAgent::Durations durations;
    return durations;
}

std::chrono::seconds renewTerminationTime(std::chrono::seconds pullTimeout)
{
    return 2 * pullTimeout + DeviceAgent::kRenewMargin;
}

QString fromUtf8(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

bool notCompatible(const lumo::log::Tag& tag, const QString& message)
{
    LUMO_LOG(5, tag, "%1", message);
    return false;
}

} // namespace

void DeviceAgent::setDurations(const Durations& durations)
{
    const std::lock_guard lock(durationsMutex());
    configuredDurations() = durations;
}

DeviceAgent::Durations DeviceAgent::durations()
{
    const std::lock_guard lock(durationsMutex());
    return configuredDurations();
}

lumo::log::Tag DeviceAgent::makeLogTag(const lumo::sdk::IDeviceInfo* deviceInfo)
{
    const lumo::Url url(deviceInfo->url() ? deviceInfo->url() : "");
    // What an invalid URL seems to name is no host to show.
    const QString host = url.isValid() ? url.host() : QString();
    const int port = url.isValid() ? url.port(-1) : -1;
    return lumo::log::Tag(QStringLiteral("onvif_analytics_plugin[%1:%2 channel %3]")
        .arg(host, QString::number(port), QString::number(deviceInfo->channelNumber())));
}

bool DeviceAgent::isCompatible(const lumo::sdk::IDeviceInfo* deviceInfo)
{
    const lumo::log::Tag tag = makeLogTag(deviceInfo);
    const QString urlText = fromUtf8(deviceInfo->url());
    const lumo::Url url(urlText);
    // The URL's user information can carry a password: lines show the URL without it.
    const QString shownUrl = url.isValid() ? lumo::toString(url) : lumo::urlTextWithoutPassword(urlText);

    if (!url.isValid())
        return notCompatible(tag, QStringLiteral("Not compatible: %1 is invalid URL").arg(shownUrl));
    if (!url.path().startsWith(kDeviceServicePath))
    {
        return notCompatible(tag,
            QStringLiteral("Not compatible: expected URL path /onvif/device_service, got %1")
                .arg(shownUrl));
    }
    if (!lumo::network::http::isUrlScheme(url.scheme().toStdString()))
    {
        return notCompatible(
            tag, QStringLiteral("Not compatible: unsupported URL scheme %1").arg(shownUrl));
    }

    OnvifClient client(*deviceInfo, tag);
    if (!client.isServiceSupported())
        return notCompatible(tag, "Not compatible: ONVIF Events not supported by device");

    LUMO_LOG(5, tag, "Compatible");
    return true;
}

DeviceAgent::DeviceAgent(
    const lumo::sdk::IDeviceInfo* deviceInfo,
    const EngineManifest& engineManifest,
    const std::string& integrationInstanceId,
    bool verboseOutput)
    :
    lumo::sdk::analytics::ConsumingDeviceAgent(deviceInfo, verboseOutput, integrationInstanceId),
    m_logTag(makeLogTag(deviceInfo)),
    m_engineManifest(engineManifest),
    m_timer(nullptr),
    m_control{OnvifClient(*deviceInfo, m_logTag), std::make_unique<EventProcessor>(m_logTag), {}},
    m_durations(durations())
{
    m_control.client.bindToAioThread(m_timer.getAioThread());

    auto eventProperties = m_control.client.getEventProperties();
    if (!eventProperties.isOk())
        throw lumo::vms_server_plugins::utils::Exception(eventProperties.error());

    QList<AnalyticsEventTypeExt> allTypes;
    const QString idPrefix = kEventIdPrefix + kSeparator;
    for (const Topic& rootTopic: eventProperties.value().topics)
    {
        AnalyticsEventTypeExt eventType;
        eventType.id = kEventIdPrefix;
        eventType.provider = QStringLiteral("ONVIF.")
            + lumo::onvif::events::removePrefixNamespace(QString::fromStdString(rootTopic.name));

        QList<AnalyticsEventTypeExt> subtreeTypes;
        parseTopicTreeRecursive(rootTopic, eventType, &subtreeTypes);
        for (auto& type: subtreeTypes)
        {
            type.name = EventNamesGenerator::generate(type.id, idPrefix);
            allTypes.append(std::move(type));
        }
    }

    const QList<AnalyticsEventTypeExt> offeredTypes = filterEventTypes(std::move(allTypes));
    for (const auto& type: offeredTypes)
    {
        m_manifest.typeLibrary.eventTypes.append(
            static_cast<const lumo::vms::api::analytics::AnalyticsEventType&>(type));
        lumo::vms::api::analytics::TypeSupportInfo support;
        support.eventTypeId = type.id;
        m_manifest.supportedTypes.append(std::move(support));
    }

    m_control.eventProcessor->setSupportedEventTypes(offeredTypes);
    m_control.eventProcessor->setEventMetadataPacketCallback(
        [this](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
        {
            // Runs inside the processing of a pull, on the I/O thread: nothing after a stop.
            if (m_deliveryEpoch == m_epoch)
                pushMetadataPacket(std::move(packet));
        });

    LUMO_LOG(5, m_logTag, "DeviceAgent created");
}

DeviceAgent::~DeviceAgent()
{
    try
    {
        std::unique_lock lock(m_controlMutex, std::defer_lock);
        if (!m_timer.isInSelfAioThread())
            lock.lock();
        stopFetchingMetadata(/*final*/ true);
    }
    catch (const std::exception& e)
    {
        LUMO_LOG(3, m_logTag, "Failed to stop fetching metadata: %1", e.what());
    }
    catch (...)
    {
        LUMO_LOG(3, m_logTag, "Failed to stop fetching metadata: %1", kUnknownException);
    }

    // Whatever the stop managed: no handler may run once the members are gone.
    try
    {
        m_control.client.pleaseStopSync();
        m_timer.cancelSync();
    }
    catch (...)
    {
    }
    LUMO_LOG(5, m_logTag, "DeviceAgent destroyed");
}

void DeviceAgent::parseTopicTreeRecursive(
    const Topic& topic, AnalyticsEventTypeExt eventType, QList<AnalyticsEventTypeExt>* out)
{
    eventType.id += kSeparator
        + lumo::onvif::events::removePrefixNamespace(QString::fromStdString(topic.name));

    if (topic.messageDescription)
    {
        if (topic.messageDescription->isProperty)
        {
            eventType.isProperty = true;
            const std::string& dataKey = StatefulEvents::findSupportedDataKey(topic);
            if (!dataKey.empty())
            {
                eventType.dataKey = dataKey;
                eventType.flags |= EventTypeFlag::stateDependent;
            }
        }
        out->append(std::move(eventType));
        return;
    }

    for (const Topic& child: topic.children)
        parseTopicTreeRecursive(child, eventType, out);
}

QList<AnalyticsEventTypeExt> DeviceAgent::filterEventTypes(QList<AnalyticsEventTypeExt> eventTypes)
{
    QList<AnalyticsEventTypeExt> kept;
    QSet<QString> seenIds;
    for (auto& type: eventTypes)
    {
        if (isEventTypeDisabled(type))
        {
            LUMO_LOG(5, m_logTag, "Event type %1 is disabled", type.id);
            continue;
        }
        if (seenIds.contains(type.id))
        {
            LUMO_LOG(6, m_logTag, "Event type %1 already exists", type.id);
            continue;
        }
        seenIds.insert(type.id);
        kept.append(std::move(type));
    }
    return kept;
}

bool DeviceAgent::isEventTypeDisabled(const AnalyticsEventTypeExt& eventType) const
{
    for (const auto& disabled: m_engineManifest.disabledTypes)
    {
        if (disabled.eventTypeId == eventType.id)
            return true;
    }
    return false;
}

std::string DeviceAgent::manifestString() const
{
    std::string text = lumo::reflect::json::serialize(m_manifest);
    LUMO_LOG(6, m_logTag, "Manifest: %1", text);
    return text;
}

void DeviceAgent::getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const
{
    try
    {
        ConsumingDeviceAgent::getManifest(outResult);
    }
    catch (const std::exception& e)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, e.what());
    }
    catch (...)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, kUnknownException);
    }
}

void DeviceAgent::doSetNeededMetadataTypes(
    lumo::sdk::Result<void>* outResult,
    const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes)
{
    if (!neededMetadataTypes)
        return;

    try
    {
        EventProcessor::EventTypeIds ids =
            EventProcessor::calculateNeededEventTypeIds(neededMetadataTypes);
        // Server threads take turns; on the I/O thread the commands run inline, one at a time.
        std::unique_lock lock(m_controlMutex, std::defer_lock);
        if (!m_timer.isInSelfAioThread())
            lock.lock();
        stopFetchingMetadata(/*final*/ false);
        startFetchingMetadata(std::move(ids));
    }
    catch (const std::exception& e)
    {
        LUMO_LOG(3, m_logTag, "Failed to set the needed metadata types: %1", e.what());
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::otherError, e.what());
    }
    catch (...)
    {
        LUMO_LOG(3, m_logTag, "Failed to set the needed metadata types: %1", kUnknownException);
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::otherError, kUnknownException);
    }
}

void DeviceAgent::startFetchingMetadata(EventProcessor::EventTypeIds neededEventTypeIds)
{
    runOnAioThread(
        [this, ids = std::move(neededEventTypeIds)]() mutable { at_startRequested(std::move(ids)); });
}

void DeviceAgent::stopFetchingMetadata(bool final)
{
    LUMO_LOG(5, m_logTag, "Stop fetching metadata");

    if (m_timer.isInSelfAioThread())
    {
        // Waiting here would wait for this very thread. The stop goes on in the background; an
        // agent that goes away cannot wait for the camera, so it gives the subscription up.
        if (final)
            cutOff("the agent is destroyed on its own I/O thread");
        else
            at_stopRequested(/*ticket*/ 0);
        return;
    }

    const std::uint64_t ticket = ++m_issuedStopTickets;
    runOnAioThread([this, ticket]() { at_stopRequested(ticket); });

    // Another camera's I/O thread must not be held up by this camera.
    if (!final && lumo::network::aio::AbstractAioThread::current())
        return;

    bool finished = false;
    {
        std::unique_lock lock(m_stopMutex);
        finished = m_stopFinished.wait_for(lock, m_durations.stopTimeout,
            [this, ticket]() { return m_finishedStopTicket >= ticket; });
    }
    if (!finished)
        runOnAioThreadSync([this]() { cutOff("no answer from the camera in time"); });
}

void DeviceAgent::runOnAioThread(lumo::MoveOnlyFunc<void()> command)
{
    lumo::network::aio::AbstractAioThread* const thread = m_timer.getAioThread();
    if (thread->isInSelfThread() || thread->isStopped())
        command(); //< A stopped thread runs nothing: nothing of the loop runs concurrently.
    else
        thread->post(std::move(command));
}

void DeviceAgent::runOnAioThreadSync(lumo::MoveOnlyFunc<void()> command)
{
    lumo::network::aio::AbstractAioThread* const thread = m_timer.getAioThread();
    if (thread->isInSelfThread() || thread->isStopped())
    {
        command();
        return;
    }

    // The posted function signals when it is destroyed, run or not: a thread that shuts down
    // drops its queue, and then the command runs here, with nothing left to run concurrently.
    auto shared = std::make_shared<lumo::MoveOnlyFunc<void()>>(std::move(command));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::shared_ptr<void> signal(nullptr, [done](void*) { done->set_value(); });
        thread->post(
            [shared, ran, signal = std::move(signal)]()
            {
                ran->store(true, std::memory_order_release);
                (*shared)();
            });
    }
    finished.wait();
    if (!ran->load(std::memory_order_acquire))
        (*shared)();
}

void DeviceAgent::at_stopRequested(std::uint64_t ticket)
{
    if (ticket)
        m_stopTicket = ticket;
    m_wanted = false;
    ++m_epoch;
    m_control.eventProcessor->clear();

    switch (m_state)
    {
        case LoopState::stopped:
            setStopped();
            return;
        case LoopState::waitingToRetry:
            m_timer.cancelSync();
            setStopped();
            return;
        case LoopState::creating:
        case LoopState::unsubscribing:
            // The camera's answer is waited for: a subscription being created is unsubscribed
            // as soon as it is known (at_pullPointCreated), an Unsubscribe ends the loop.
            m_stopping = true;
            return;
        case LoopState::pausing:
            m_timer.cancelSync();
            [[fallthrough]];
        case LoopState::pulling:
        case LoopState::renewing:
            m_stopping = true;
            m_control.client.pleaseStopSync(); //< The pending request is abandoned.
            unsubscribeAsync();
            return;
    }
}

void DeviceAgent::at_startRequested(EventProcessor::EventTypeIds neededEventTypeIds)
{
    m_control.eventProcessor->setNeededEventTypeIds(std::move(neededEventTypeIds));
    m_wanted = !m_control.eventProcessor->neededEventTypeIds().empty();
    if (m_state == LoopState::stopped)
    {
        if (m_wanted)
            startLoopOrWait();
    }
    else if (!m_wanted && !m_stopping)
    {
        // Started meanwhile from the I/O thread, and no event type is needed any more.
        at_stopRequested(/*ticket*/ 0);
    }
    // Otherwise the old loop is still ending: setStopped() starts the new one.
}

void DeviceAgent::cutOff(const char* reason)
{
    const bool subscriptionPending = m_control.pullPoint
        || m_state == LoopState::creating || m_state == LoopState::unsubscribing;
    m_control.client.pleaseStopSync();
    m_timer.cancelSync();
    if (subscriptionPending)
        LUMO_LOG(4, m_logTag, "Subscription given up: %1", reason);
    m_control.pullPoint.reset();
    m_wanted = false;
    ++m_epoch;
    setStopped();
}

void DeviceAgent::setStopped()
{
    m_state = LoopState::stopped;
    m_stopping = false;
    {
        const std::lock_guard lock(m_stopMutex);
        m_finishedStopTicket = std::max(m_finishedStopTicket, m_stopTicket);
    }
    m_stopFinished.notify_all();

    if (m_wanted)
        startLoopOrWait();
}

void DeviceAgent::startLoopOrWait()
{
    // A restart does not cut short the wait that failures imposed on this camera.
    const Clock::time_point now = Clock::now();
    if (m_notBefore > now)
        retryAfter(std::chrono::ceil<std::chrono::milliseconds>(m_notBefore - now));
    else
        createSubscriptionAsync();
}

void DeviceAgent::retryAfter(std::chrono::milliseconds delay)
{
    if (delay.count() % 1000 == 0)
        LUMO_LOG(5, m_logTag, "Retry after %1", std::chrono::duration_cast<std::chrono::seconds>(delay));
    else
        LUMO_LOG(5, m_logTag, "Retry after %1", delay);
    m_state = LoopState::waitingToRetry;
    m_timer.start(delay, [this]() { createSubscriptionAsync(); });
}

void DeviceAgent::createSubscriptionAsync()
{
    m_state = LoopState::creating;
    m_pulled = false;
    m_subscriptionCreated = Clock::now();
    try
    {
        m_control.client.clearAllocatedMemory();
        m_control.client.createPullPointSubscriptionAsync(m_durations.subscriptionTerminationTime,
            [this](std::optional<PullPoint> pullPoint)
            {
                at_pullPointCreated(std::move(pullPoint));
            });
    }
    catch (const std::exception& e)
    {
        // Nothing was sent, and the handler will not come.
        noteFailure(QStringLiteral("CreatePullPointSubscription"), QString::fromUtf8(e.what()));
        creationFailed();
    }
}

void DeviceAgent::at_pullPointCreated(std::optional<PullPoint> pullPoint)
{
    if (!pullPoint)
    {
        noteFailure(QStringLiteral("CreatePullPointSubscription"), lastFault());
        creationFailed();
        return;
    }

    m_control.pullPoint = std::move(*pullPoint);
    if (m_stopping)
    {
        // Created for a loop that has been stopped meanwhile: it must not stay on the camera.
        unsubscribeAsync();
        return;
    }
    pullMessagesAsync();
}

void DeviceAgent::creationFailed()
{
    // Also a restart waits for the retry delay: the camera is not asked again sooner.
    m_notBefore = Clock::now() + m_durations.retryDelay;
    if (m_stopping)
    {
        setStopped();
        return;
    }
    noteEventsStopped(QStringLiteral("no subscription can be created"));
    retryAfter(m_durations.retryDelay);
}

void DeviceAgent::pullMessagesAsync()
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
    {
        // Nothing to pull from: the loop goes on with a new subscription.
        m_endedHealthy = false;
        at_unsubscribed();
        return;
    }

    m_state = LoopState::pulling;
    m_pullSent = Clock::now();
    try
    {
        m_control.client.pullMessagesAsync(*m_control.pullPoint, m_durations.pullTimeout,
            kMessageLimit,
            [this](std::optional<std::vector<NotificationMessageHolder>> messages)
            {
                at_messagesPulled(std::move(messages));
            });
    }
    catch (const std::exception& e)
    {
        subscriptionFailed(QStringLiteral("PullMessages"), QString::fromUtf8(e.what()));
    }
}

void DeviceAgent::at_messagesPulled(std::optional<std::vector<NotificationMessageHolder>> messages)
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
    {
        m_endedHealthy = false;
        at_unsubscribed();
        return;
    }

    if (!messages)
    {
        subscriptionFailed(QStringLiteral("PullMessages"), lastFault());
        return;
    }

    m_pulled = true;
    // Nothing came, and sooner than a camera that holds pulls would have answered: the next pull
    // waits, or such a camera gets pulls and Renews as fast as it answers them.
    m_nextPullNotBefore =
        messages->empty() ? m_pullSent + m_durations.emptyPullPause : Clock::time_point();
    if (isSubscriptionHealthy(Clock::now()))
    {
        m_failures = 0;
        m_notBefore = {};
        if (m_eventsStopped)
        {
            m_eventsStopped = false;
            LUMO_LOG(4, m_logTag, "Events flow again");
        }
    }

    // The server's packet handler may stop the loop (on this thread); the stop then owns the
    // subscription, and the rest of this pull is not delivered.
    const std::uint64_t epoch = m_epoch;
    m_deliveryEpoch = epoch;
    m_control.eventProcessor->process(*messages);
    if (epoch != m_epoch)
        return;

    m_state = LoopState::renewing;
    try
    {
        m_control.client.renewSubscriptionAsync(*m_control.pullPoint,
            renewTerminationTime(m_durations.pullTimeout),
            [this](bool success) { at_subscriptionRenewed(success); });
    }
    catch (const std::exception& e)
    {
        subscriptionFailed(QStringLiteral("Renew"), QString::fromUtf8(e.what()));
    }
}

void DeviceAgent::at_subscriptionRenewed(bool success)
{
    if (!success)
    {
        subscriptionFailed(QStringLiteral("Renew"), lastFault());
        return;
    }

    const Clock::time_point now = Clock::now();
    if (m_nextPullNotBefore <= now)
    {
        pullMessagesAsync();
        return;
    }
    // A stop cancels the timer and unsubscribes the held pull point.
    m_state = LoopState::pausing;
    m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_nextPullNotBefore - now),
        [this]() { pullMessagesAsync(); });
}

void DeviceAgent::subscriptionFailed(const QString& operation, const QString& detail)
{
    noteFailure(operation, detail);
    m_endedHealthy = isSubscriptionHealthy(Clock::now());
    unsubscribeAsync();
}

void DeviceAgent::unsubscribeAsync()
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
    {
        at_unsubscribed();
        return;
    }

    const PullPoint pullPoint = std::move(*m_control.pullPoint);
    m_control.pullPoint.reset();
    m_state = LoopState::unsubscribing;
    try
    {
        m_control.client.unsubscribeAsync(
            pullPoint, [this](bool /*success*/) { at_unsubscribed(); });
    }
    catch (const std::exception& e)
    {
        LUMO_LOG(5, m_logTag, "Unsubscribe: %1", e.what());
        at_unsubscribed();
    }
}

void DeviceAgent::at_unsubscribed()
{
    // Whatever the camera answered, the old subscription is given up.
    if (m_stopping)
    {
        setStopped();
        return;
    }

    // Right away after a subscription that worked; growing waits while new ones fail at once.
    if (m_endedHealthy)
    {
        m_failures = 0;
        createSubscriptionAsync();
        return;
    }
    ++m_failures;
    if (m_failures == 1)
    {
        createSubscriptionAsync();
        return;
    }
    std::chrono::milliseconds delay = m_durations.shortRetryDelay;
    for (int i = 2; i < m_failures && delay < m_durations.retryDelay; ++i)
        delay *= 2;
    delay = std::min(delay, m_durations.retryDelay);
    noteEventsStopped(QStringLiteral("subscriptions keep failing"));
    m_notBefore = Clock::now() + delay;
    retryAfter(delay);
}

void DeviceAgent::noteFailure(const QString& operation, const QString& detail)
{
    // The camera's fault text is the camera's: bounded before it goes into a line.
    QString text = detail.simplified();
    if (text.size() > kMaxErrorTextLength)
        text = text.left(kMaxErrorTextLength) + QStringLiteral("...");
    m_lastError = text.isEmpty()
        ? QStringLiteral("%1 failed").arg(operation)
        : QStringLiteral("%1 failed: %2").arg(operation, text);
}

void DeviceAgent::noteEventsStopped(const QString& why)
{
    if (m_eventsStopped)
        return;
    m_eventsStopped = true;
    LUMO_LOG(3, m_logTag, "Events stopped, %1: %2", why, m_lastError);
}

bool DeviceAgent::isSubscriptionHealthy(Clock::time_point now) const
{
    return m_pulled && now - m_subscriptionCreated >= m_durations.shortRetryDelay;
}

QString DeviceAgent::lastFault() const
{
    return m_control.client.lastFault();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
