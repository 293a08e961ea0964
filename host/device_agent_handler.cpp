/*
 * Turns what one device agent delivers into host-side data and lines of text. Each metadata packet
 * goes through read(), then to the packet callback, and is then appended to m_packets under
 * m_mutex, which wakes any waitFor() caller. read() copies the timestamp and duration of any
 * packet. It sets isEventPacket and copies each event's strings only when the packet answers the
 * event-packet interface. Diagnostic events and manifests are only formatted for the print
 * function. packets(), packetCount() and waitFor() read the stored list under the same mutex.
 */
#include <host/device_agent_handler.h>

#include <utility>

#include <host/diagnostic_event_text.h>
#include <sdk/analytics/i_event_metadata_packet.h>

namespace lumo::host {

using namespace lumo::sdk;
using namespace lumo::sdk::analytics;

namespace {

std::string text(const char* value)
{
    // Maps a null C string from the SDK to an empty string, so a missing caption, description or
    // key prints as nothing.
    return value ? std::string(value) : std::string();
}

} // namespace

DeviceAgentHandler::DeviceAgentHandler(PacketCallback onPacket, PrintFunction print):
    m_onPacket(std::move(onPacket)), m_print(std::move(print))
{
}

DeviceAgentHandler::~DeviceAgentHandler() = default;

ReceivedPacket DeviceAgentHandler::read(IMetadataPacket* metadataPacket)
{
    ReceivedPacket packet;
    if (!metadataPacket)
        return packet;
    packet.timestampUs = metadataPacket->timestampUs();
    packet.durationUs = metadataPacket->durationUs();

    // The packet is only borrowed; the query's own reference goes with the Ptr.
    const Ptr<IEventMetadataPacket> eventPacket =
        metadataPacket->queryInterface<IEventMetadataPacket>();
    if (!eventPacket)
        return packet;
    packet.isEventPacket = true;
    const int count = eventPacket->count();
    for (int i = 0; i < count; ++i)
    {
        const Ptr<const IEventMetadata> event(eventPacket->getAt(i));
        // A null entry is skipped, so events can hold fewer items than count() reported.
        if (!event)
            continue;
        packet.events.push_back(ReceivedEvent{
            .typeId = text(event->typeId()),
            .caption = text(event->caption()),
            .description = text(event->description()),
            .isActive = event->isActive(),
            .key = text(event->key()),
        });
    }
    return packet;
}

void DeviceAgentHandler::onMetadataPacket(IMetadataPacket* metadataPacket)
{
    // The callback runs before the packet is stored and without m_mutex held, so a callback that
    // calls packets() does not deadlock, but it sees the list without this packet.
    ReceivedPacket packet = read(metadataPacket);
    if (m_onPacket)
        m_onPacket(packet);
    {
        const std::lock_guard lock(m_mutex);
        m_packets.push_back(std::move(packet));
    }
    // Notified after the lock is released; each waiter re-checks its predicate against the grown
    // list.
    m_packetArrived.notify_all();
}

void DeviceAgentHandler::onDiagnosticEvent(const IIntegrationDiagnosticEvent* event)
{
    if (m_print)
        m_print("Device agent diagnostic event: " + DiagnosticEventText::toString(event));
}

void DeviceAgentHandler::onManifest(const IString* manifest)
{
    if (m_print)
        m_print("Device agent sent a new manifest: " + text(manifest ? manifest->str() : nullptr));
}

std::vector<ReceivedPacket> DeviceAgentHandler::packets() const
{
    const std::lock_guard lock(m_mutex);
    return m_packets;
}

std::size_t DeviceAgentHandler::packetCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_packets.size();
}

bool DeviceAgentHandler::waitFor(
    const std::function<bool(const std::vector<ReceivedPacket>&)>& predicate,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // With a predicate, wait_for checks it before waiting, so a condition already met returns true
    // at once; on timeout it returns the predicate's last value. The predicate runs with m_mutex
    // held, so it must not call packets() or packetCount().
    return m_packetArrived.wait_for(lock, timeout, [&] { return predicate(m_packets); });
}

} // namespace lumo::host
