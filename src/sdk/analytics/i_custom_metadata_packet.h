#pragma once

#include <sdk/analytics/i_data_packet.h>

namespace lumo::sdk::analytics {

/// A custom metadata packet pushed by the server; this library only recognises it by its id.
class ICustomMetadataPacket: public Interface<ICustomMetadataPacket, IDataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::ICustomMetadataPacket");
    }
};

} // namespace lumo::sdk::analytics
