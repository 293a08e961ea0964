#pragma once

#include <sdk/analytics/i_action.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/analytics/i_engine_info.h>
#include <sdk/i_active_setting_changed_action.h>
#include <sdk/i_active_setting_changed_response.h>
#include <sdk/i_device_info.h>
#include <sdk/i_integration_diagnostic_event.h>
#include <sdk/i_settings_response.h>
#include <sdk/i_string.h>
#include <sdk/i_string_map.h>
#include <sdk/interface.h>
#include <sdk/result.h>

namespace lumo::sdk::analytics {

/// The analytics engine: version 0 (id "lumo::sdk::analytics::IEngine").
class IEngine0: public Interface<IEngine0>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEngine");
    }

    /// The server's receiver of what an engine produces. Each call borrows the object for the
    /// call; the handler takes its own reference if it keeps it.
    class IHandler: public Interface<IHandler>
    {
    public:
        static const InterfaceId* interfaceId()
        {
            return InterfaceId::fromText("lumo::sdk::analytics::IEngine::IHandler");
        }

        virtual void onDiagnosticEvent(const IIntegrationDiagnosticEvent* event) = 0; //< [5]
        virtual void onManifest(const IString* manifest) = 0; //< [6]
    };

    /// [5]
    virtual void setEngineInfo(const IEngineInfo* engineInfo) = 0;

    /// [6] Merges the settings into the engine's settings.
    virtual void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) = 0;

    /// [7]
    virtual void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const = 0;

    /// [8] The engine manifest; the string's reference belongs to the caller.
    virtual void getManifest(Result<const IString*>* outResult) const = 0;

    /// [9] Whether the engine can serve the device.
    virtual bool isCompatible(const IDeviceInfo* deviceInfo) const = 0;

    /// [10] A new device agent for the device; its single reference belongs to the caller.
    virtual void doObtainDeviceAgent(Result<IDeviceAgent*>* outResult, const IDeviceInfo* deviceInfo) = 0;

    /// [11]
    virtual void doExecuteAction(Result<IAction::Result>* outResult, const IAction* action) = 0;

    /// [12] Keeps a reference to the handler (null drops the held one).
    virtual void setHandler(IHandler* handler) = 0;
};

/// The newest version of the engine interface.
class IEngine: public Interface<IEngine, IEngine0>
{
public:
    static const InterfaceId* interfaceId()
    {
        return InterfaceId::fromText("lumo::sdk::analytics::IEngine1");
    }

    /// [13]
    virtual void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* activeSettingChangedAction) = 0;
};

} // namespace lumo::sdk::analytics
