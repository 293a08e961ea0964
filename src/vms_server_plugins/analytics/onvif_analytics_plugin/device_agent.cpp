/*
 * Connects one camera channel to the analytics server over ONVIF events. isCompatible checks the
 * device URL and asks the camera whether it offers the events service. The constructor reads the
 * camera's topic tree through a MetadataFetchingLoop and turns each leaf topic into an event type.
 * It drops disabled and repeated ids, then hands the remaining types both to the manifest and to
 * the loop, which pushes metadata packets back through connected callbacks. Later calls restart or
 * stop the loop: off aio threads they wait for the stop, and on aio threads they never block.
 */
#include "device_agent.h"

#include <exception>
#include <memory>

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

// Root of every event type id: a root "A" with a leaf "B" gives "lumo.onvif.A.B", built from what
// removePrefixNamespace leaves of each topic name.
const QString kEventIdPrefix = QStringLiteral("lumo.onvif");
const QString kSeparator = QStringLiteral(".");
// Matched with startsWith, so any path that begins with this text passes.
constexpr char kDeviceServicePath[] = "/onvif/device_service";

constexpr char kUnknownException[] = "Unknown exception occurred";

// A null text, such as a missing device URL, becomes an empty string.
QString fromUtf8(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

// Logs the reason at level 5 and returns false, so each failed check in isCompatible is a single
// return.
bool notCompatible(const lumo::log::Tag& tag, const QString& message)
{
    LUMO_LOG(5, tag, "%1", message);
    return false;
}

} // namespace

void DeviceAgent::setDurations(const Durations& durations)
{
    MetadataFetchingLoop::setDurations(durations);
}

DeviceAgent::Durations DeviceAgent::durations()
{
    return MetadataFetchingLoop::durations();
}

// An invalid URL gives an empty host and port -1, so channel 2 of such a device is tagged
// "onvif_analytics_plugin[:-1 channel 2]".
lumo::log::Tag DeviceAgent::makeLogTag(const lumo::sdk::IDeviceInfo* deviceInfo)
{
    const lumo::Url url(deviceInfo->url() ? deviceInfo->url() : "");
    // What an invalid URL seems to name is no host to show.
    const QString host = url.isValid() ? url.host() : QString();
    const int port = url.isValid() ? url.port(-1) : -1;
    return lumo::log::Tag(QStringLiteral("onvif_analytics_plugin[%1:%2 channel %3]")
        .arg(host, QString::number(port), QString::number(deviceInfo->channelNumber())));
}

// The local checks of the URL come first, so a malformed address never leads to a request to the
// camera.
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

    // Asked synchronously only, so the client's destruction waits for no aio thread: that thread
    // may be running a server handler that waits for this very thread.
    OnvifClient client(*deviceInfo, tag);
    using Answer = lumo::onvif::Session::ServiceSupport::Answer;
    const lumo::onvif::Session::ServiceSupport support = client.serviceSupport();
    if (support.answer == Answer::unreachable)
    {
        return notCompatible(
            tag, QStringLiteral("Not compatible: the camera could not be reached: %1").arg(support.error));
    }
    // Any answer other than offered, apart from unreachable handled above, means the camera has no
    // events service to use.
    if (support.answer != Answer::offered)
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
    m_loop(MetadataFetchingLoop::create(*deviceInfo, m_logTag))
{
    // Without the topic tree no manifest can be built, so the loop's error is thrown and no agent
    // is made.
    auto eventProperties = m_loop->getEventProperties();
    if (!eventProperties.isOk())
        throw lumo::vms_server_plugins::utils::Exception(eventProperties.error());

    QList<AnalyticsEventTypeExt> allTypes;
    const QString idPrefix = kEventIdPrefix + kSeparator;
    for (const Topic& rootTopic: eventProperties.value().topics)
    {
        // A fresh type for each root topic: the id starts at the bare prefix and the provider is
        // "ONVIF." plus the root's name; the recursion adds the root's name to the id itself.
        AnalyticsEventTypeExt eventType;
        eventType.id = kEventIdPrefix;
        eventType.provider = QStringLiteral("ONVIF.")
            + lumo::onvif::events::removePrefixNamespace(QString::fromStdString(rootTopic.name));

        QList<AnalyticsEventTypeExt> subtreeTypes;
        parseTopicTreeRecursive(rootTopic, eventType, &subtreeTypes);
        for (auto& type: subtreeTypes)
        {
            // Names are generated from the id, with the prefix and its separator, "lumo.onvif.",
            // passed along.
            type.name = EventNamesGenerator::generate(type.id, idPrefix);
            allTypes.append(std::move(type));
        }
    }

    // Disabled types and later duplicates of an id are dropped, and the order of first appearance
    // is kept.
    const QList<AnalyticsEventTypeExt> offeredTypes = filterEventTypes(std::move(allTypes));
    for (const auto& type: offeredTypes)
    {
        // Only the AnalyticsEventType part is copied in; isProperty and dataKey reach the loop
        // alone.
        m_manifest.typeLibrary.eventTypes.append(
            static_cast<const lumo::vms::api::analytics::AnalyticsEventType&>(type));
        // One support entry per offered type, naming it by eventTypeId only.
        lumo::vms::api::analytics::TypeSupportInfo support;
        support.eventTypeId = type.id;
        m_manifest.supportedTypes.append(std::move(support));
    }

    // The loop gets the full types, with the data keys it needs to read states.
    m_loop->setSupportedEventTypes(offeredTypes);
    // Runs on the loop's I/O thread. The hold keeps this agent alive through the server's handler,
    // which may release it: it is then destroyed when the delivery ends, on this thread.
    m_loop->connect({
        [this]() { return tryAddRef(); },
        [this](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
        {
            // Released also when the delivery throws, or the agent would never go.
            const std::unique_ptr<const DeviceAgent, void (*)(const DeviceAgent*)> hold(
                this, [](const DeviceAgent* agent) { agent->releaseRef(); });
            pushMetadataPacket(std::move(packet));
        }});

    LUMO_LOG(5, m_logTag, "DeviceAgent created");
}

// Stops the loop without letting an exception out, since a destructor that throws ends the
// program.
DeviceAgent::~DeviceAgent()
{
    LUMO_LOG(5, m_logTag, "Stop fetching metadata");
    try
    {
        // First of all: nothing of the loop may reach this agent once it is gone.
        m_loop->disconnect();
        const std::uint64_t ticket = m_loop->release();
        // Another camera's I/O thread (or this camera's) is not held up: the stop goes on in the
        // background, and the loop frees itself once it has ended.
        if (!lumo::network::aio::AbstractAioThread::current())
            waitForStop(ticket);
    }
    catch (const std::exception& e)
    {
        LUMO_LOG(3, m_logTag, "Failed to stop fetching metadata: %1", e.what());
    }
    catch (...)
    {
        LUMO_LOG(3, m_logTag, "Failed to stop fetching metadata: %1", kUnknownException);
    }
    LUMO_LOG(5, m_logTag, "DeviceAgent destroyed");
}

// Waits for the stop with the given ticket; a false answer means time ran out, and the loop keeps
// stopping on its own.
void DeviceAgent::waitForStop(std::uint64_t ticket)
{
    if (!m_loop->waitForStop(ticket))
    {
        LUMO_LOG(4, m_logTag,
            "Stop goes on in the background: no answer from the camera in time");
    }
}

// eventType is taken by value, so each branch extends its own copy of the id. A topic with a
// message description is a leaf, and its children are not visited. For example, a root A with
// children B (a leaf) and C, where C has a leaf D, gives ids ending in A.B and A.C.D.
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
            // An empty key means no Data item fit, so the type stays stateless, though it is still
            // a property.
            const std::string& dataKey = StatefulEvents::findSupportedDataKey(topic);
            if (!dataKey.empty())
            {
                eventType.dataKey = dataKey;
                // Set only together with dataKey, keeping the two in step.
                eventType.flags |= EventTypeFlag::stateDependent;
            }
        }
        out->append(std::move(eventType));
        return;
    }

    for (const Topic& child: topic.children)
        parseTopicTreeRecursive(child, eventType, out);
}

// Takes the list by value and moves each kept element out of it.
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
        // The first occurrence wins: two roots leading to the same id give one type, and the
        // repeat is logged at level 6.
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

// A linear scan of the engine manifest's disabled types that matches eventTypeId exactly; their
// objectTypeId is not looked at.
bool DeviceAgent::isEventTypeDisabled(const AnalyticsEventTypeExt& eventType) const
{
    for (const auto& disabled: m_engineManifest.disabledTypes)
    {
        if (disabled.eventTypeId == eventType.id)
            return true;
    }
    return false;
}

// Serializes the current manifest on every call and logs the text at level 6.
std::string DeviceAgent::manifestString() const
{
    std::string text = lumo::reflect::json::serialize(m_manifest);
    LUMO_LOG(6, m_logTag, "Manifest: %1", text);
    return text;
}

// Every exception becomes an internalError result, so none leaves this method.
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
    // With no types given, nothing changes and outResult is left as it was.
    if (!neededMetadataTypes)
        return;

    try
    {
        EventProcessor::EventTypeIds ids =
            EventProcessor::calculateNeededEventTypeIds(neededMetadataTypes);
        LUMO_LOG(5, m_logTag, "Stop fetching metadata");
        // An aio thread waits for nothing, also not for the server threads' turns: on this
        // agent's thread the stop runs inline (the rest of a pull being delivered is dropped),
        // on another it is posted.
        if (lumo::network::aio::AbstractAioThread::current())
        {
            // Not waitable and taken without m_controlMutex, so that an aio thread does not block.
            m_loop->restart(std::move(ids), /*waitable*/ false);
            return;
        }
        // Serializes restarts and their waits among callers that are off aio threads.
        const std::lock_guard lock(m_controlMutex);
        waitForStop(m_loop->restart(std::move(ids), /*waitable*/ true));
    }
    catch (const std::exception& e)
    {
        // Failures are reported as otherError, unlike the internalError of getManifest.
        LUMO_LOG(3, m_logTag, "Failed to set the needed metadata types: %1", e.what());
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::otherError, e.what());
    }
    catch (...)
    {
        LUMO_LOG(3, m_logTag, "Failed to set the needed metadata types: %1", kUnknownException);
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::otherError, kUnknownException);
    }
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
