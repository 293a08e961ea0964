#pragma once

#include <cstdint>

#include <sdk/interface.h>

namespace lumo::sdk {

/// A message from a plugin object to the server's user interface. Also answers to its former id
/// "lumo::sdk::IPluginDiagnosticEvent".
class IIntegrationDiagnosticEvent: public Interface<IIntegrationDiagnosticEvent>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IIntegrationDiagnosticEvent");
    }

    static const InterfaceId* alternativeInterfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IPluginDiagnosticEvent");
    }

    enum class Level: int32_t
    {
        info = 0,
        warning = 1,
        error = 2,
    };

    virtual Level level() const = 0; //< [5]
    virtual const char* caption() const = 0; //< [6]
    virtual const char* description() const = 0; //< [7]
};

} // namespace lumo::sdk
