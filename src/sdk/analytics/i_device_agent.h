#pragma once

#include <sdk/analytics/i_metadata_packet.h>
#include <sdk/analytics/i_metadata_types.h>
#include <sdk/i_integration_diagnostic_event.h>
#include <sdk/i_settings_response.h>
#include <sdk/i_string.h>
#include <sdk/i_string_map.h>
#include <sdk/interface.h>
#include <sdk/result.h>

namespace lumo::sdk::analytics {

/// The per-device object of an engine.
class IDeviceAgent: public Interface<IDeviceAgent>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IDeviceAgent");
    }

    /// The server's receiver of what a device agent produces. Each call borrows the object for
    /// the call; the handler takes its own reference if it keeps it.
    class IHandler: public Interface<IHandler>
    {
    public:
        static const InterfaceId* interfaceId()
        {
            return InterfaceId::fromText("lumo::sdk::analytics::IDeviceAgent::IHandler");
        }

        virtual void onMetadataPacket(IMetadataPacket* metadataPacket) = 0; //< [5]
        virtual void onDiagnosticEvent(const IIntegrationDiagnosticEvent* event) = 0; //< [6]
        virtual void onManifest(const IString* manifest) = 0; //< [7]
    };

    /// [5] Merges the settings into the agent's settings.
    virtual void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) = 0;

    /// [6]
    virtual void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const = 0;

    /// [7] The device agent manifest; the string's reference belongs to the caller.
    virtual void getManifest(Result<const IString*>* outResult) const = 0;

    /// [8] Keeps a reference to the handler (null drops the held one).
    virtual void setHandler(IHandler* handler) = 0;

    /// [9] The metadata types the server needs from now on.
    virtual void doSetNeededMetadataTypes(
        Result<void>* outResult, const IMetadataTypes* neededMetadataTypes) = 0;
};

} // namespace lumo::sdk::analytics
