#pragma once

#include <sdk/analytics/i_metadata_packet.h>

namespace lumo::sdk::analytics {

/// A best-shot packet of an object track; this library only recognises it by its id.
class IObjectTrackBestShotPacket: public Interface<IObjectTrackBestShotPacket, IMetadataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IObjectTrackBestShotPacket2");
    }
};

} // namespace lumo::sdk::analytics
