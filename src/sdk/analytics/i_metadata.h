#pragma once

#include <sdk/i_attribute.h>
#include <sdk/interface.h>

namespace lumo::sdk::analytics {

/// One metadata item of a compound packet.
class IMetadata: public Interface<IMetadata>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IMetadata");
    }

    /// [5] Valid until the field changes or the object dies.
    virtual const char* typeId() const = 0;

    /// [6]
    virtual float confidence() const = 0;

    /// [7] Attribute `index` with a reference for the caller; null outside 0..attributeCount()-1.
    virtual const IAttribute* getAttribute(int index) const = 0;

    /// [8]
    virtual int attributeCount() const = 0;
};

} // namespace lumo::sdk::analytics
