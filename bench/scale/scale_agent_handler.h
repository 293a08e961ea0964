#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <bench/scale/latency_histogram.h>
#include <host/ref_countable_object.h>
#include <sdk/analytics/i_device_agent.h>

namespace lumo::bench {

/// What every agent's handler adds to, shared by all of them.
struct ScaleCounters
{
    LatencyHistogram latency; ///< Recorded while `measuring`.
    std::atomic<bool> measuring{false};
    std::atomic<std::uint64_t> eventPackets{0}; ///< Packets that hold at least one event.
    std::atomic<std::uint64_t> diagnosticEvents{0};
    /// Packets delivered on another thread than the camera's first packet.
    std::atomic<std::uint64_t> threadChanges{0};
};

/**
 * The server's handler of one camera's device agent, reduced to what the scale benchmark needs:
 * for each packet with events, the latency from the event's time (the camera's clock: its UtcTime,
 * written when it was queued) to now, and counts; and whether every packet of the camera came on
 * one thread. Keeps nothing per packet.
 *
 * Thread Safety: called on the agent's I/O thread; the counters are atomic.
 */
class ScaleAgentHandler final:
    public lumo::host::RefCountableObject<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    explicit ScaleAgentHandler(std::shared_ptr<ScaleCounters> counters);

    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* metadataPacket) override;
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent* event) override;
    void onManifest(const lumo::sdk::IString* manifest) override;

    std::uint64_t eventPackets() const { return m_eventPackets.load(std::memory_order_relaxed); }

private:
    ~ScaleAgentHandler() override;

    const std::shared_ptr<ScaleCounters> m_counters;
    std::atomic<std::uint64_t> m_eventPackets{0};
    std::atomic<std::uintptr_t> m_deliveryThread{0}; //< Of the first packet.
};

} // namespace lumo::bench
