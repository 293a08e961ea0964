#pragma once

#include <sdk/interface.h>

namespace lumo::sdk::analytics {

/// What the server tells an engine about itself.
class IEngineInfo: public Interface<IEngineInfo>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEngineInfo");
    }

    /// [5] The engine's id, part of its print prefix.
    virtual const char* engineInfoId() const = 0;
};

} // namespace lumo::sdk::analytics
