#pragma once

#include <sdk/interface.h>

namespace lumo::sdk {

/// The server's notice that an active setting changed; the library only passes it through.
class IActiveSettingChangedAction: public Interface<IActiveSettingChangedAction>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IActiveSettingChangedAction");
    }
};

} // namespace lumo::sdk
