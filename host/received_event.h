#pragma once

#include <string>

namespace lumo::host {

/// One event of an event metadata packet, as the server read it through IEventMetadata.
struct ReceivedEvent
{
    std::string typeId;
    std::string caption;
    std::string description;
    bool isActive = false;
    std::string key;

    bool operator==(const ReceivedEvent&) const = default;
};

} // namespace lumo::host
