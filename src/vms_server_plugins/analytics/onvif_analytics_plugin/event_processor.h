#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <platform/log/tag.h>
#include <sdk/analytics/helpers/event_metadata.h>
#include <sdk/analytics/helpers/event_metadata_packet.h>
#include <sdk/analytics/i_metadata_packet.h>
#include <sdk/analytics/i_metadata_types.h>
#include <sdk/ptr.h>

#include "analytics_event_type_ext.h"
#include "onvif_types.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Turns the notification messages of one PullMessages call into event metadata packets.
 *
 * Messages are grouped by their time; for each time, in ascending order, the packet callback
 * receives first, only when there are any, a packet stamped one millisecond earlier with inactive
 * copies of state-dependent events that were activated again while already active, then always
 * the packet stamped with that time holding the events built from that time's messages. Messages
 * of types the server does not need, of types the agent does not offer, and those from which no
 * event can be built are logged and skipped.
 *
 * @par Thread Safety
 * No lock. process() runs on the device agent's I/O thread; the setters and clear() run on the
 * server's thread only while the agent's client is stopped, so they never overlap with process().
 * The callback runs synchronously inside process().
 */
class EventProcessor final
{
public:
    using EventTypeIds = std::set<QString>;
    using EventMetadataPacketCallback =
        std::function<void(lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket>)>;

    /// The extra packet of a time is stamped this much earlier than the time itself.
    static constexpr std::int64_t kEarlierPacketOffsetUs = 1000;

    explicit EventProcessor(const lumo::log::Tag& tag);

    /// The event type ids that `types` names (null entries skipped, duplicates collapsed).
    /// Precondition: `types` is not null.
    static EventTypeIds calculateNeededEventTypeIds(
        const lumo::sdk::analytics::IMetadataTypes* types);

    void setNeededEventTypeIds(EventTypeIds eventTypeIds);
    const EventTypeIds& neededEventTypeIds() const;

    /// The types the agent offers, in its order; the first type of an id is the one used.
    void setSupportedEventTypes(QList<AnalyticsEventTypeExt> eventTypes);

    /// Must be set before process() runs.
    void setEventMetadataPacketCallback(EventMetadataPacketCallback callback);

    /// Emits the packets of one pull through the callback (nothing for a pull without a message of
    /// a valid time). Nothing fails as a whole: unusable messages are logged and skipped.
    void process(const std::vector<NotificationMessageHolder>& messages);

    /// Forgets which state-dependent events are active; needed ids, types and callback stay.
    void clear();

private:
    /// Messages by time in microseconds since the epoch; each group keeps the messages' order.
    using MessageGroups = std::map<std::int64_t, std::vector<const NotificationMessageHolder*>>;

    /// One instance of a state-dependent event: its type id and its event key. Keys are made of a
    /// message's Source and Key items only, so different types commonly share one.
    using ActiveEventKey = std::pair<QString /*typeId*/, QString /*key*/>;

    MessageGroups groupByMessageTime(const std::vector<NotificationMessageHolder>& messages) const;

    QList<AnalyticsEventTypeExt>::const_iterator findSupportedEventType(
        const QString& eventTypeId) const;

    Expected<lumo::sdk::Ptr<lumo::sdk::analytics::EventMetadata>> makeEventMetadata(
        const AnalyticsEventTypeExt& eventType, const NotificationMessageHolder& message) const;

    /// Tracks the event's instance; a repeated activation adds an inactive copy to `earlierPacket`.
    void manageActiveEventState(
        const lumo::sdk::analytics::EventMetadata& event,
        lumo::sdk::analytics::EventMetadataPacket* earlierPacket);

    void logEventMetadata(
        const lumo::sdk::analytics::EventMetadata& event, bool isStateful, bool isDuplicate) const;

    void emitPacket(const lumo::sdk::Ptr<lumo::sdk::analytics::EventMetadataPacket>& packet) const;

private:
    lumo::log::Tag m_logTag;
    EventTypeIds m_neededEventTypeIds;
    QList<AnalyticsEventTypeExt> m_supportedEventTypes;
    EventMetadataPacketCallback m_eventMetadataPacketCallback;
    QSet<ActiveEventKey> m_activeEventKeys;

    /// Id -> position of the first type of that id in m_supportedEventTypes; rebuilt with it.
    QHash<QString, qsizetype> m_supportedEventTypeIndex;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
