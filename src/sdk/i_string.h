#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// A reference-counted UTF-8 text.
class IString: public Interface<IString>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IString"); }

    /// [5] The text; valid until the object changes or dies.
    virtual const char* str() const = 0;
};

} // namespace lumo::sdk
