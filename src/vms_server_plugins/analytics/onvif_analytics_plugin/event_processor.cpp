/*
 * Implements EventProcessor. Topics become event type ids. Each message is checked against the
 * needed set, then looked up among the supported types through an id-to-position index, and an
 * EventMetadata is built from it. Messages are bucketed by time in a std::map, so packets go out
 * in ascending time. A set of active (type id, key) pairs records which state-dependent instances
 * are on. The setters fill the state that process() reads; clear() resets only that active set.
 */
#include "event_processor.h"

#include <algorithm>
#include <limits>

#include <platform/utils/assert.h>
#include <sdk/i_string_list.h>
#include <vms_server_plugins/utils/log_utils.h>

#include "event_key_builder.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using lumo::onvif::events::PropertyOperation;
using lumo::onvif::events::SimpleItem;
using lumo::sdk::makePtr;
using lumo::sdk::Ptr;
using lumo::sdk::analytics::EventMetadata;
using lumo::sdk::analytics::EventMetadataPacket;

namespace {

const QString kEventTypeIdPrefix = QStringLiteral("lumo.onvif.");

// Message times whose microseconds, and those of the packet one millisecond earlier, fit a
// signed 64-bit number; camera data outside this range must not overflow the conversion.
constexpr std::int64_t kMaxAbsTimeMs =
    std::numeric_limits<std::int64_t>::max() / 1000 - 1;

// Every slash becomes a dot: the topic "RuleEngine/CellMotionDetector/Motion" gives
// "lumo.onvif.RuleEngine.CellMotionDetector.Motion".
QString makeEventTypeId(const std::string& topic)
{
    QString id = kEventTypeIdPrefix;
    id += QString::fromStdString(topic);
    id.replace(QLatin1Char('/'), QLatin1Char('.'));
    return id;
}

} // namespace

EventProcessor::EventProcessor(const lumo::log::Tag& tag): m_logTag(tag)
{
}

EventProcessor::EventTypeIds EventProcessor::calculateNeededEventTypeIds(
    const lumo::sdk::analytics::IMetadataTypes* types)
{
    EventTypeIds result;
    // A null `types` gives an empty set.
    if (!LUMO_ASSERT(types))
        return result;

    const auto eventTypeIds = lumo::sdk::toPtr(types->eventTypeIds());
    // A missing id list means no type is needed.
    if (!eventTypeIds)
        return result;

    const int count = eventTypeIds->count();
    for (int i = 0; i < count; ++i)
    {
        // Null entries are skipped, and the set collapses duplicate ids.
        if (const char* const id = eventTypeIds->at(i))
            result.insert(QString::fromUtf8(id));
    }
    return result;
}

void EventProcessor::setNeededEventTypeIds(EventTypeIds eventTypeIds)
{
    m_neededEventTypeIds = std::move(eventTypeIds);
    for (const QString& id: m_neededEventTypeIds)
        LUMO_LOG(6, m_logTag, "Needed type: %1", id);
}

const EventProcessor::EventTypeIds& EventProcessor::neededEventTypeIds() const
{
    return m_neededEventTypeIds;
}

void EventProcessor::setSupportedEventTypes(QList<AnalyticsEventTypeExt> eventTypes)
{
    m_supportedEventTypes = std::move(eventTypes);
    // The index is rebuilt whole because positions into the old list mean nothing. Only the first
    // type of each id is entered, so with duplicate ids the earlier entry wins.
    m_supportedEventTypeIndex.clear();
    for (qsizetype i = 0; i < m_supportedEventTypes.size(); ++i)
    {
        if (!m_supportedEventTypeIndex.contains(m_supportedEventTypes[i].id))
            m_supportedEventTypeIndex.insert(m_supportedEventTypes[i].id, i);
    }

    for (const AnalyticsEventTypeExt& eventType: m_supportedEventTypes)
        LUMO_LOG(6, m_logTag, "Supported type: %1", eventType.id);
}

void EventProcessor::setEventMetadataPacketCallback(EventMetadataPacketCallback callback)
{
    m_eventMetadataPacketCallback = std::move(callback);
}

void EventProcessor::clear()
{
    m_activeEventKeys.clear();
}

EventProcessor::MessageGroups EventProcessor::groupByMessageTime(
    const std::vector<NotificationMessageHolder>& messages) const
{
    MessageGroups groups;
    for (const NotificationMessageHolder& message: messages)
    {
        const QDateTime& time = message.message.time;
        // An invalid time maps to 0 only so that the range test below stays defined; such a
        // message is still dropped.
        const std::int64_t timeMs = time.isValid() ? time.toMSecsSinceEpoch() : 0;
        // The bound keeps both timeMs * 1000 and that value minus kEarlierPacketOffsetUs inside
        // int64. A time near 9.3e18 ms would otherwise overflow when converted to microseconds.
        if (!time.isValid() || timeMs > kMaxAbsTimeMs || timeMs < -kMaxAbsTimeMs)
        {
            LUMO_LOG(5, m_logTag, "%1: Invalid message time: %2", message.topic, time.toString());
            continue;
        }
        // Keyed by microseconds. Messages of one time keep their input order, and the pointers
        // into `messages` stay valid for the whole of process().
        groups[timeMs * 1000].push_back(&message);
    }
    return groups;
}

void EventProcessor::process(const std::vector<NotificationMessageHolder>& messages)
{
    for (const auto& [timestampUs, group]: groupByMessageTime(messages))
    {
        const auto packet = makePtr<EventMetadataPacket>();
        packet->setTimestampUs(timestampUs);
        const auto earlierPacket = makePtr<EventMetadataPacket>();
        // Stamped one millisecond before the group: for a time of 5,000,000 us it carries
        // 4,999,000 us. It is emitted first, so the earlier occurrence ends before the new one
        // starts.
        earlierPacket->setTimestampUs(timestampUs - kEarlierPacketOffsetUs);

        for (const NotificationMessageHolder* const message: group)
        {
            const QString eventTypeId = makeEventTypeId(message->topic);
            // Need is checked before support, so topics the server does not need never reach the
            // index lookup.
            if (!m_neededEventTypeIds.contains(eventTypeId))
            {
                LUMO_LOG(6, m_logTag, "Type not needed: %1, topic %2", eventTypeId, message->topic);
                continue;
            }

            const auto eventType = findSupportedEventType(eventTypeId);
            if (!LUMO_ASSERT(m_supportedEventTypes.cend() != eventType,
                "SDK guarantees that all needed event types are supported (from typeLibrary of manifest)"))
            {
                continue;
            }

            // A failed build (a property without an operation, an initialized property, no state
            // item) skips only this message.
            auto event = makeEventMetadata(*eventType, *message);
            if (!event)
            {
                LUMO_LOG(6, m_logTag, "Unable to create event: %1: %2", eventTypeId, event.error());
                continue;
            }

            packet->addItem(*event);
            // The event is already in this packet. A repeated activation therefore shows as an
            // inactive copy in the earlier packet and as active here.
            if (eventType->isStateDependent())
                manageActiveEventState(**event, earlierPacket.get());
        }

        // The earlier packet goes out only when it holds something. The main packet goes out even
        // when all of its messages were skipped.
        if (earlierPacket->count() > 0)
            emitPacket(earlierPacket);
        emitPacket(packet);
    }
}

QList<AnalyticsEventTypeExt>::const_iterator EventProcessor::findSupportedEventType(
    const QString& eventTypeId) const
{
    const auto position = m_supportedEventTypeIndex.constFind(eventTypeId);
    if (position == m_supportedEventTypeIndex.cend())
        return m_supportedEventTypes.cend();
    // The stored position is valid because the index and the list are always replaced together in
    // setSupportedEventTypes().
    return m_supportedEventTypes.cbegin() + *position;
}

Expected<Ptr<EventMetadata>> EventProcessor::makeEventMetadata(
    const AnalyticsEventTypeExt& eventType, const NotificationMessageHolder& message) const
{
    const auto& notification = message.message;
    // A property event passes only for changed or deleted. A missing operation, and any other
    // operation such as initialized, yields no event.
    if (eventType.isProperty)
    {
        if (!notification.propertyOperation)
            return Unexpected{"PropertyOperation is not set"};
        if (*notification.propertyOperation != PropertyOperation::changed
            && *notification.propertyOperation != PropertyOperation::deleted)
        {
            return Unexpected{"ignore PropertyOperation::initialized"};
        }
    }

    auto event = makePtr<EventMetadata>();
    event->setTypeId(eventType.id.toStdString());
    event->setCaption(eventType.name.toStdString());

    const bool isStateful = eventType.isStateDependent();
    if (isStateful)
    {
        // The state comes from the first Data item whose name equals the type's dataKey.
        const auto stateItem = std::find_if(notification.data.cbegin(), notification.data.cend(),
            [&eventType](const SimpleItem& item) { return item.name == eventType.dataKey; });
        if (stateItem == notification.data.cend())
            return Unexpected{"Unable to find state item"};

        event->setIsActive(lumo::onvif::events::isActiveState(*stateItem));
        // The key is made only of Source and Key items, so the active and inactive messages of one
        // instance share it.
        event->setKey(EventKeyBuilder::buildKey(notification).toStdString());
    }

    logEventMetadata(*event, isStateful, /*isDuplicate*/ false);
    return event;
}

void EventProcessor::manageActiveEventState(
    const EventMetadata& event, EventMetadataPacket* earlierPacket)
{
    // Includes the type id because different types can share one key.
    ActiveEventKey activeKey{QString::fromUtf8(event.typeId()), QString::fromUtf8(event.key())};
    const bool wasActive = m_activeEventKeys.contains(activeKey);

    if (event.isActive())
    {
        if (!wasActive)
        {
            // A first activation only records the instance and adds no extra event.
            m_activeEventKeys.insert(std::move(activeKey));
            return;
        }

        // Activated again while active: the server sees the earlier occurrence end first.
        auto inactiveCopy = makePtr<EventMetadata>();
        inactiveCopy->setTypeId(event.typeId());
        inactiveCopy->setCaption(event.caption());
        inactiveCopy->setKey(event.key());
        inactiveCopy->setIsActive(false);
        logEventMetadata(*inactiveCopy, /*isStateful*/ true, /*isDuplicate*/ true);
        earlierPacket->addItem(std::move(inactiveCopy));
    }
    else if (wasActive)
    {
        // A deactivation forgets the instance. An inactive event for an instance not recorded as
        // active is still sent, with nothing to remove.
        m_activeEventKeys.remove(activeKey);
    }
}

void EventProcessor::logEventMetadata(
    const EventMetadata& event, bool isStateful, bool isDuplicate) const
{
    LUMO_LOG(5, m_logTag, "Created: %1 (%2) isStateful=%3 isActive=%4 key='%5' duplicate=%6",
        event.typeId(), event.caption(), isStateful, event.isActive(), event.key(), isDuplicate);
}

void EventProcessor::emitPacket(const Ptr<EventMetadataPacket>& packet) const
{
    // If no callback was set, the packet is not delivered.
    if (LUMO_ASSERT(m_eventMetadataPacketCallback))
        m_eventMetadataPacketCallback(packet);
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
