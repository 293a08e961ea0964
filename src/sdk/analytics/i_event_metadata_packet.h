#pragma once

#include <sdk/analytics/i_compound_metadata_packet.h>
#include <sdk/analytics/i_event_metadata.h>

namespace lumo::sdk::analytics {

/// A packet of events: version 0 (id "lumo::sdk::analytics::IEventMetadataPacket").
class IEventMetadataPacket0: public Interface<IEventMetadataPacket0, ICompoundMetadataPacket>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadataPacket");
    }

    /// [8] Covariant: the items are events (no new slot: the conversion needs no adjustment).
    virtual const IEventMetadata* getAt(int index) const override = 0;
};

/// The newest version of the event packet interface.
class IEventMetadataPacket: public Interface<IEventMetadataPacket, IEventMetadataPacket0>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEventMetadataPacket1");
    }

    /// [9]
    virtual Flags flags() const = 0;
};

} // namespace lumo::sdk::analytics
