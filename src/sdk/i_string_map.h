#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's ordered map of texts (settings, action parameters, test options).
class IStringMap: public Interface<IStringMap>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IStringMap"); }

    /// [5] Number of items; a negative count marks an invalid map.
    virtual int count() const = 0;

    /// [6] Key of item i, 0 <= i < count().
    virtual const char* key(int i) const = 0;

    /// [7] Value of item i, 0 <= i < count().
    virtual const char* value(int i) const = 0;
};

} // namespace lumo::sdk
