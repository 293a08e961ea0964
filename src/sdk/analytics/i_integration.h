#pragma once

#include <sdk/i_integration.h>
#include <sdk/result.h>

namespace lumo::sdk::analytics {

class IEngine;

/// The analytics integration: creates engines. Also answers to its former id
/// "lumo::sdk::analytics::IPlugin".
class IIntegration: public Interface<IIntegration, lumo::sdk::IIntegration>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IIntegration");
    }

    static const InterfaceId* alternativeInterfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IPlugin");
    }

    /// [7] A new engine; its single reference belongs to the caller.
    virtual void doCreateEngine(Result<IEngine*>* outResult) = 0;
};

} // namespace lumo::sdk::analytics
