#include "device_agent.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <platform/network/http/url_scheme.h>
#include <platform/onvif/events/parsing_utils.h>
#include <platform/utils/assert.h>
#include <platform/utils/url.h>
#include <reflect/json/serializer.h>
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

constexpr std::chrono::seconds kSubscriptionTerminationTime = 600s;
constexpr std::chrono::seconds kPullTimeout = 60s;
constexpr int kMessageLimit = 1024;
constexpr std::chrono::seconds kRenewTerminationTime = 60s;
constexpr std::chrono::seconds kRetryDelay = 30s;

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
    m_control{OnvifClient(*deviceInfo, m_logTag), std::make_unique<EventProcessor>(m_logTag), {}}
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
            pushMetadataPacket(std::move(packet));
        });

    LUMO_LOG(5, m_logTag, "DeviceAgent created");
}

DeviceAgent::~DeviceAgent()
{
    stopFetchingMetadata();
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

void DeviceAgent::doSetNeededMetadataTypes(
    lumo::sdk::Result<void>* /*outResult*/,
    const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes)
{
    if (!neededMetadataTypes)
        return;

    stopFetchingMetadata();
    startFetchingMetadata(neededMetadataTypes);
}

void DeviceAgent::startFetchingMetadata(
    const lumo::sdk::analytics::IMetadataTypes* neededMetadataTypes)
{
    m_control.eventProcessor->setNeededEventTypeIds(
        EventProcessor::calculateNeededEventTypeIds(neededMetadataTypes));
    if (!m_control.eventProcessor->neededEventTypeIds().empty())
        createSubscriptionAsync();
}

void DeviceAgent::stopFetchingMetadata()
{
    LUMO_LOG(5, m_logTag, "Stop fetching metadata");
    m_timer.cancelSync();
    m_control.client.pleaseStopSync();
    m_control.eventProcessor->clear();

    if (!m_control.pullPoint)
        return;

    const PullPoint pullPoint = std::move(*m_control.pullPoint);
    m_control.pullPoint.reset();
    // The outcome does not matter: the subscription is given up either way.
    detail::makeSyncCall<bool>(
        [this, &pullPoint](lumo::MoveOnlyFunc<void(bool)> handler)
        {
            m_control.client.unsubscribeAsync(pullPoint, std::move(handler));
        });
}

void DeviceAgent::createSubscriptionAsync()
{
    m_control.client.clearAllocatedMemory();
    m_control.client.createPullPointSubscriptionAsync(kSubscriptionTerminationTime,
        [this](std::optional<PullPoint> pullPoint) { at_pullPointCreated(std::move(pullPoint)); });
}

void DeviceAgent::at_pullPointCreated(std::optional<PullPoint> pullPoint)
{
    if (!pullPoint)
    {
        LUMO_LOG(5, m_logTag, "Retry after %1", kRetryDelay);
        m_timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryDelay),
            [this]() { createSubscriptionAsync(); });
        return;
    }

    m_control.pullPoint = std::move(*pullPoint);
    pullMessagesAsync();
}

void DeviceAgent::pullMessagesAsync()
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
        return;

    m_control.client.pullMessagesAsync(*m_control.pullPoint, kPullTimeout, kMessageLimit,
        [this](std::optional<std::vector<NotificationMessageHolder>> messages)
        {
            at_messagesPulled(std::move(messages));
        });
}

void DeviceAgent::at_messagesPulled(std::optional<std::vector<NotificationMessageHolder>> messages)
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
        return;

    if (!messages)
    {
        unsubscribeAsync();
        return;
    }

    m_control.eventProcessor->process(*messages);
    m_control.client.renewSubscriptionAsync(*m_control.pullPoint, kRenewTerminationTime,
        [this](bool success) { at_subscriptionRenewed(success); });
}

void DeviceAgent::at_subscriptionRenewed(bool success)
{
    if (success)
        pullMessagesAsync();
    else
        unsubscribeAsync();
}

void DeviceAgent::unsubscribeAsync()
{
    if (!LUMO_ASSERT(m_control.pullPoint.has_value()))
        return;

    const PullPoint pullPoint = std::move(*m_control.pullPoint);
    m_control.pullPoint.reset();
    m_control.client.unsubscribeAsync(pullPoint, [this](bool /*success*/) { at_unsubscribed(); });
}

void DeviceAgent::at_unsubscribed()
{
    // Whatever the camera answered, the old subscription is given up.
    createSubscriptionAsync();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
