#pragma once

#include <sdk/analytics/i_metadata.h>
#include <sdk/analytics/i_metadata_packet.h>

namespace lumo::sdk::analytics {

/// A metadata packet holding a list of items.
class ICompoundMetadataPacket: public Interface<ICompoundMetadataPacket, IMetadataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::ICompoundMetadataPacket");
    }

    /// [7]
    virtual int count() const = 0;

    /// [8] Item `index` with a reference for the caller; null outside 0..count()-1.
    virtual const IMetadata* getAt(int index) const = 0;
};

} // namespace lumo::sdk::analytics
