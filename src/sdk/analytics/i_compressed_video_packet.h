#pragma once

#include <sdk/analytics/i_data_packet.h>

namespace lumo::sdk::analytics {

/// A compressed video frame pushed by the server; this library only recognises it by its id.
class ICompressedVideoPacket: public Interface<ICompressedVideoPacket, IDataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::ICompressedVideoPacket1");
    }
};

} // namespace lumo::sdk::analytics
