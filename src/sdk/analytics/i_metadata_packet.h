#pragma once

#include <sdk/analytics/i_data_packet.h>

namespace lumo::sdk::analytics {

/// A packet of metadata produced by a device agent.
class IMetadataPacket: public Interface<IMetadataPacket, IDataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IMetadataPacket");
    }

    /// [6] Microseconds.
    virtual int64_t durationUs() const = 0;
};

} // namespace lumo::sdk::analytics
