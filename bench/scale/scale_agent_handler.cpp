/*
 * Handles one camera's agent callbacks inside the server process. Each packet holding events is
 * counted for its camera and in the ScaleCounters shared by all handlers, and its latency goes
 * into the shared histogram while measuring is on. Diagnostic events are counted, and only the
 * first ten print.
 */
#include "scale_agent_handler.h"

#include <pthread.h>

#include <chrono>
#include <iostream>
#include <utility>

#include <host/diagnostic_event_text.h>
#include <sdk/analytics/i_event_metadata_packet.h>
#include <sdk/ptr.h>

namespace lumo::bench {

using namespace lumo::sdk;
using namespace lumo::sdk::analytics;

ScaleAgentHandler::ScaleAgentHandler(std::shared_ptr<ScaleCounters> counters):
    m_counters(std::move(counters))
{
}

ScaleAgentHandler::~ScaleAgentHandler() = default;

void ScaleAgentHandler::onMetadataPacket(IMetadataPacket* metadataPacket)
{
    if (!metadataPacket)
        return;
    // now is taken before the interface query, so the query's cost counts in the latency;
    // system_clock is used because the packet's timestamp is microseconds since the epoch.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const Ptr<IEventMetadataPacket> events = metadataPacket->queryInterface<IEventMetadataPacket>();
    // Packets that are not event packets, or that hold no event, touch no counter.
    if (!events || events->count() == 0)
        return;
    m_eventPackets.fetch_add(1, std::memory_order_relaxed);
    const auto self = static_cast<std::uintptr_t>(pthread_self());
    std::uintptr_t first = 0;
    // The first packet stores its thread; on failure compare_exchange_strong writes the stored id
    // into first, and a change is counted only when that id differs from this thread's.
    if (!m_deliveryThread.compare_exchange_strong(first, self, std::memory_order_relaxed)
        && first != self)
    {
        m_counters->threadChanges.fetch_add(1, std::memory_order_relaxed);
    }
    m_counters->eventPackets.fetch_add(1, std::memory_order_relaxed);
    if (m_counters->measuring.load(std::memory_order_relaxed))
        m_counters->latency.record(now - metadataPacket->timestampUs());
}

void ScaleAgentHandler::onDiagnosticEvent(const IIntegrationDiagnosticEvent* event)
{
    // The first few tell what went wrong; a thousand cameras failing alike need not all print.
    if (m_counters->diagnosticEvents.fetch_add(1, std::memory_order_relaxed) < 10)
        std::cerr << "diagnostic event: " << lumo::host::DiagnosticEventText::toString(event) << '\n';
}

// The manifest is not used by the benchmark.
void ScaleAgentHandler::onManifest(const IString* /*manifest*/)
{
}

} // namespace lumo::bench
