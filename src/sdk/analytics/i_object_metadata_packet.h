#pragma once

#include <sdk/analytics/i_compound_metadata_packet.h>

namespace lumo::sdk::analytics {

/// A packet of object metadata; this library only recognises it by its id.
class IObjectMetadataPacket: public Interface<IObjectMetadataPacket, ICompoundMetadataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IObjectMetadataPacket1");
    }
};

} // namespace lumo::sdk::analytics
