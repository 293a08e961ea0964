#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's record of the answer to new settings; the library only passes it through.
class ISettingsResponse: public Interface<ISettingsResponse>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::ISettingsResponse");
    }
};

} // namespace lumo::sdk
