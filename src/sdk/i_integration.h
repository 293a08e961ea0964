#pragma once

#include <sdk/i_string.h>
#include <sdk/i_utility_provider.h>
#include <sdk/interface.h>
#include <sdk/result.h>

namespace lumo::sdk {

/// The first object the server obtains from a plugin library. Also answers to its former id
/// "lumo::sdk::IPlugin".
class IIntegration: public Interface<IIntegration>
{
public:
    static const InterfaceId* interfaceId() { return InterfaceId::fromText("lumo::sdk::IIntegration"); }

    static const InterfaceId* alternativeInterfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::IPlugin");
    }

    /// [5] Keeps a reference to the server's utility provider (null drops the held one).
    virtual void setUtilityProvider(IUtilityProvider* utilityProvider) = 0;

    /// [6] The integration manifest text; the string's reference belongs to the caller.
    virtual void getManifest(Result<const IString*>* outResult) const = 0;
};

} // namespace lumo::sdk
