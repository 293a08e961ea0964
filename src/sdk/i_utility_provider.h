#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's utility provider; the library keeps a reference and calls nothing on it.
class IUtilityProvider: public Interface<IUtilityProvider>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IUtilityProvider");
    }
};

} // namespace lumo::sdk
