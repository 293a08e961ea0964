/*
 * Implements server-side fakes: string and metadata type lists that hand out references the way
 * the SDK getters do, and a handler that copies each metadata packet into plain structures under a
 * mutex and wakes waiters through a condition variable.
 */
#include "fake_server_objects.h"

#include <sdk/analytics/i_event_metadata.h>
#include <sdk/analytics/i_event_metadata_packet.h>
#include <sdk/ptr.h>

namespace lumo::test {

FakeStringList::FakeStringList(std::vector<std::optional<std::string>> items):
    m_items(std::move(items))
{
}

int FakeStringList::count() const
{
    return static_cast<int>(m_items.size());
}

const char* FakeStringList::at(int i) const
{
    // An index out of range or a null entry gives null rather than failing, so code under test can
    // be fed null texts.
    if (i < 0 || static_cast<std::size_t>(i) >= m_items.size() || !m_items[i])
        return nullptr;
    return m_items[static_cast<std::size_t>(i)]->c_str();
}

FakeMetadataTypes::FakeMetadataTypes(
    std::optional<std::vector<std::optional<std::string>>> eventTypeIds,
    std::optional<std::vector<std::optional<std::string>>> objectTypeIds)
{
    // A missing list leaves its pointer null, and the getter then answers null.
    if (eventTypeIds)
        m_eventTypeIds = lumo::sdk::makePtr<FakeStringList>(std::move(*eventTypeIds));
    if (objectTypeIds)
        m_objectTypeIds = lumo::sdk::makePtr<FakeStringList>(std::move(*objectTypeIds));
}

lumo::sdk::Ptr<FakeMetadataTypes> FakeMetadataTypes::events(
    const std::vector<std::string>& eventTypeIds)
{
    // Each id is wrapped in a filled optional, and there is no object type list.
    return lumo::sdk::makePtr<FakeMetadataTypes>(
        std::vector<std::optional<std::string>>(eventTypeIds.begin(), eventTypeIds.end()));
}

const lumo::sdk::IStringList* FakeMetadataTypes::eventTypeIds() const
{
    if (!m_eventTypeIds)
        return nullptr;
    m_eventTypeIds->addRef(); //< The caller's reference.
    return m_eventTypeIds.get();
}

const lumo::sdk::IStringList* FakeMetadataTypes::objectTypeIds() const
{
    if (!m_objectTypeIds)
        return nullptr;
    // The same hand-out as eventTypeIds: the caller gets a reference of its own.
    m_objectTypeIds->addRef();
    return m_objectTypeIds.get();
}

namespace {

std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

} // namespace

void RecordingDeviceAgentHandler::onMetadataPacket(
    lumo::sdk::analytics::IMetadataPacket* metadataPacket)
{
    // The copy is filled before the lock is taken; only the push and the notification are guarded.
    DeliveredPacket delivered;
    delivered.thread = std::this_thread::get_id();
    // A null packet is still recorded, with a zero timestamp and no events.
    if (metadataPacket)
    {
        delivered.timestampUs = metadataPacket->timestampUs();
        if (const auto eventPacket =
            metadataPacket->queryInterface<lumo::sdk::analytics::IEventMetadataPacket>())
        {
            delivered.isEventPacket = true;
            for (int i = 0; i < eventPacket->count(); ++i)
            {
                const lumo::sdk::analytics::IEventMetadata* event = eventPacket->getAt(i);
                // Null events are skipped, so events can hold fewer entries than count().
                if (!event)
                    continue;
                delivered.events.push_back(
                    {text(event->typeId()), text(event->caption()), event->isActive(),
                        text(event->key())});
                event->releaseRef(); //< getAt() hands out a reference.
            }
        }
    }

    const std::lock_guard lock(m_mutex);
    m_packets.push_back(std::move(delivered));
    // Wakes every waitForPackets caller to recheck the count.
    m_changed.notify_all();
}

void RecordingDeviceAgentHandler::onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent*)
{
    const std::lock_guard lock(m_mutex);
    ++m_diagnosticEvents;
}

// Manifests are accepted and dropped.
void RecordingDeviceAgentHandler::onManifest(const lumo::sdk::IString*)
{
}

std::vector<DeliveredPacket> RecordingDeviceAgentHandler::packets() const
{
    const std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can read it while more packets arrive.
    return m_packets;
}

std::size_t RecordingDeviceAgentHandler::packetCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_packets.size();
}

bool RecordingDeviceAgentHandler::waitForPackets(
    std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate covers packets that arrived before the call and spurious wakeups; on timeout
    // the result is the predicate's last value.
    return m_changed.wait_for(lock, timeout, [&] { return m_packets.size() >= count; });
}

int RecordingDeviceAgentHandler::diagnosticEventCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_diagnosticEvents;
}

} // namespace lumo::test
