#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <host/received_packet.h>
#include <host/ref_countable_object.h>
#include <sdk/analytics/i_device_agent.h>

namespace lumo::host {

/**
 * The server's receiver of what one device agent produces. Every metadata packet is read through
 * the SDK interfaces into a ReceivedPacket (timestamp and, for event packets, each event's type id,
 * caption, active flag and key), kept, and passed to the packet callback; diagnostic events and
 * manifests become lines for the print function.
 *
 * @par Thread Safety
 * The agent calls the handler with its own mutex held, on its I/O thread; the callbacks run there
 * and must neither block for long nor call back into the agent. The accessors may be called from
 * any thread.
 */
class DeviceAgentHandler final: public RefCountableObject<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    using PacketCallback = std::function<void(const ReceivedPacket& packet)>;
    using PrintFunction = std::function<void(const std::string& line)>;

    DeviceAgentHandler(PacketCallback onPacket, PrintFunction print);

    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* metadataPacket) override;
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent* event) override;
    void onManifest(const lumo::sdk::IString* manifest) override;

    /// Every packet received so far, in order of arrival.
    std::vector<ReceivedPacket> packets() const;
    std::size_t packetCount() const;

    /// Waits until `predicate` holds for the packets received so far (checked at every arrival);
    /// false when `timeout` passes first.
    bool waitFor(
        const std::function<bool(const std::vector<ReceivedPacket>&)>& predicate,
        std::chrono::milliseconds timeout) const;

    /// Reads a packet through the SDK interfaces (null gives an empty non-event packet).
    static ReceivedPacket read(lumo::sdk::analytics::IMetadataPacket* metadataPacket);

private:
    ~DeviceAgentHandler() override;

private:
    const PacketCallback m_onPacket;
    const PrintFunction m_print;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_packetArrived;
    std::vector<ReceivedPacket> m_packets; //< Guarded by m_mutex.
};

} // namespace lumo::host
