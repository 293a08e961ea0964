#pragma once

#include <cstdint>
#include <vector>

#include <host/received_event.h>

namespace lumo::host {

/// One metadata packet that a device agent delivered to the server's handler.
struct ReceivedPacket
{
    bool isEventPacket = false; ///< Answered to IEventMetadataPacket; otherwise no events are read.
    int64_t timestampUs = 0; ///< Microseconds since the epoch.
    int64_t durationUs = 0;
    std::vector<ReceivedEvent> events;
};

} // namespace lumo::host
