/*
 * Implements the event packet: plain accessors over its fields, a vector of held event references,
 * an index-checked lookup that gives the caller its own reference, and appending that rejects null
 * through the debug assertion path.
 */
#include "event_metadata_packet.h"

#include <platform/kit/debug.h>

namespace lumo::sdk::analytics {

namespace {

// File name passed to the debug print prefix and to assertion reports.
constexpr char kSourceFile[] = "sdk/analytics/helpers/event_metadata_packet";

} // namespace

int64_t EventMetadataPacket::timestampUs() const { return m_timestampUs; }
int64_t EventMetadataPacket::durationUs() const { return m_durationUs; }
int EventMetadataPacket::count() const { return static_cast<int>(m_items.size()); }

const IEventMetadata* EventMetadataPacket::getAt(int index) const
{
    // Out-of-range indices, negative ones included, yield null rather than touching the vector.
    if (index < 0 || index >= count())
        return nullptr;
    const IEventMetadata* const item = m_items[static_cast<size_t>(index)].get();
    // The caller gets a reference of its own and must release it; the packet's reference stays.
    item->addRef();
    return item;
}

IDataPacket::Flags EventMetadataPacket::flags() const { return m_flags; }
void EventMetadataPacket::setFlags(Flags flags) { m_flags = flags; }
void EventMetadataPacket::setTimestampUs(int64_t timestampUs) { m_timestampUs = timestampUs; }
void EventMetadataPacket::setDurationUs(int64_t durationUs) { m_durationUs = durationUs; }

void EventMetadataPacket::addItem(Ptr<const IEventMetadata> eventMetadata)
{
    if (!eventMetadata)
    {
        kit::debug::detail::assertionFailed(
            [](const char* text)
            {
                kit::debug::detail::Print(kit::debug::stream(), "\n")
                    << kit::debug::detail::printPrefix(kSourceFile) << text;
            },
            "eventMetadata", "", kSourceFile, 54);
        // A null event is reported and dropped; the packet stays unchanged.
        return;
    }
    m_items.push_back(std::move(eventMetadata));
}

void EventMetadataPacket::clear()
{
    m_items.clear();
}

} // namespace lumo::sdk::analytics
