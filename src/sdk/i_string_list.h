#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's list of texts.
class IStringList: public Interface<IStringList>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IStringList"); }

    /// [5] Number of entries.
    virtual int count() const = 0;

    /// [6] Entry i, 0 <= i < count(); may be null.
    virtual const char* at(int i) const = 0;
};

} // namespace lumo::sdk
