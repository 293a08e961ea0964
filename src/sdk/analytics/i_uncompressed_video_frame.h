#pragma once

#include <sdk/analytics/i_data_packet.h>

namespace lumo::sdk::analytics {

/// An uncompressed video frame pushed by the server; this library only recognises it by its id.
class IUncompressedVideoFrame: public Interface<IUncompressedVideoFrame, IDataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IUncompressedVideoFrame1");
    }
};

} // namespace lumo::sdk::analytics
