#pragma once

#include <sdk/i_string_list.h>
#include <sdk/interface.h>

namespace lumo::sdk::analytics {

/// The event and object type ids that the server needs from a device agent.
class IMetadataTypes: public Interface<IMetadataTypes>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IMetadataTypes");
    }

    /// [5] With a reference for the caller; null when no event types are named.
    virtual const IStringList* eventTypeIds() const = 0;

    /// [6] With a reference for the caller; null when no object types are named.
    virtual const IStringList* objectTypeIds() const = 0;
};

} // namespace lumo::sdk::analytics
