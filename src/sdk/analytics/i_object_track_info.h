#pragma once

#include <sdk/interface.h>

namespace lumo::sdk::analytics {

/// The server's description of an object track that an action refers to; passed through only.
class IObjectTrackInfo: public Interface<IObjectTrackInfo>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IObjectTrackInfo");
    }
};

} // namespace lumo::sdk::analytics
