#pragma once

#include <sdk/analytics/i_metadata_packet.h>

namespace lumo::sdk::analytics {

/// A title packet of an object track; this library only recognises it by its id.
class IObjectTrackTitlePacket: public Interface<IObjectTrackTitlePacket, IMetadataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IObjectTrackTitlePacket");
    }
};

} // namespace lumo::sdk::analytics
