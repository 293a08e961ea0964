#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// A named value attached to a metadata item.
class IAttribute: public Interface<IAttribute>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IAttribute"); }

    virtual const char* name() const = 0; //< [5]
    virtual const char* value() const = 0; //< [6]
};

} // namespace lumo::sdk
