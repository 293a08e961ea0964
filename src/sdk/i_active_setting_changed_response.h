#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The answer to an active setting change; the library never makes one.
class IActiveSettingChangedResponse: public Interface<IActiveSettingChangedResponse>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IActiveSettingChangedResponse");
    }
};

} // namespace lumo::sdk
