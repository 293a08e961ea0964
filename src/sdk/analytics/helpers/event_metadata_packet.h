#pragma once

#include <cstdint>
#include <vector>

#include <sdk/analytics/i_event_metadata_packet.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>

namespace lumo::sdk::analytics {

/// A list of events with flags, timestamp and duration: the object the plugin pushes to the
/// server. Filled by one thread before it is handed on and never changed afterwards; no locking.
class EventMetadataPacket final: public RefCountable<IEventMetadataPacket>
{
public:
    /// Flags 0, timestamp 0, duration 0, no events.
    EventMetadataPacket() = default;

    int64_t timestampUs() const override;
    int64_t durationUs() const override;
    int count() const override;

    /// Event `index` with a reference for the caller; null outside 0..count()-1.
    const IEventMetadata* getAt(int index) const override;

    Flags flags() const override;

    void setFlags(Flags flags);
    void setTimestampUs(int64_t timestampUs);
    void setDurationUs(int64_t durationUs);

    /// Appends the event; the packet keeps a reference of its own. Null reports a failed assertion.
    /// An event may be added more than once and to several packets.
    void addItem(Ptr<const IEventMetadata> eventMetadata);

    /// Releases every event; flags, timestamp and duration stay.
    void clear();

private:
    Flags m_flags = Flags::none;
    int64_t m_timestampUs = 0;
    int64_t m_durationUs = 0;
    std::vector<Ptr<const IEventMetadata>> m_items; //< One reference each.
};

} // namespace lumo::sdk::analytics
