#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <sdk/analytics/i_action.h>
#include <sdk/analytics/i_engine.h>
#include <sdk/analytics/i_engine_info.h>
#include <sdk/analytics/i_object_track_info.h>
#include <sdk/helpers/log_utils.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/i_integration_diagnostic_event.h>
#include <sdk/ptr.h>
#include <sdk/result.h>
#include <sdk/uuid.h>

namespace lumo::sdk::analytics {

/// Base class of an analytics engine.
///
/// It keeps the server's handler and settings, prints its lines with the engine prefix
/// "[<library name>[_<instance id>]_engine[_<engine info id>]] ", turns the server's string maps
/// and actions into plain values for the hooks, and lets a subclass talk back to the server
/// through pushIntegrationDiagnosticEvent() and pushManifest(). A subclass must supply
/// doObtainDeviceAgent() and manifestString(); the other hooks have defaults.
///
/// @par Thread Safety
/// The handler and every delivery to it (diagnostic events, manifests) are guarded by one mutex,
/// held while the handler runs: the handler must not call setHandler() of the same engine. The
/// settings, the print prefix and the output flag are not locked: the server sends settings and
/// the engine info from one thread at a time, and a subclass reads settings only from within
/// settingsReceived() or from that same thread.
class Engine: public RefCountable<IEngine>
{
public:
    ~Engine() override;

    /// [5] Rebuilds the print prefix with the engine info's id (null: the prefix without an id).
    void setEngineInfo(const IEngineInfo* engineInfo) override;

    /// [6] Merges the settings into the ones received before, then calls settingsReceived().
    void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) override;

    /// [7] Leaves the out-parameter as the caller made it.
    void getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const override;

    /// [8] manifestString() as a new string whose single reference belongs to the caller.
    void getManifest(Result<const IString*>* outResult) const override;

    /// [9] True unless overridden.
    bool isCompatible(const IDeviceInfo* deviceInfo) const override;

    // [10] doObtainDeviceAgent() stays pure: the subclass creates the device agents.

    /// [11] Reads the action and calls executeAction() with its values.
    void doExecuteAction(Result<IAction::Result>* outResult, const IAction* action) override;

    /// [12] Keeps a reference to the handler, under the mutex.
    void setHandler(IEngine0::IHandler* handler) override;

    /// [13] Leaves the out-parameter as the caller made it.
    void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* activeSettingChangedAction) override;

protected:
    Engine(bool verboseOutput, const std::string& integrationInstanceId);

    /// [14] The engine manifest JSON; asked for on every getManifest() call.
    virtual std::string manifestString() const = 0;

    /// [15] Called after new settings have been merged. Default: success with a null response.
    virtual Result<const ISettingsResponse*> settingsReceived();

    /// [16] Default: success with an empty action result.
    virtual Result<IAction::Result> executeAction(
        const std::string& actionId,
        Uuid objectTrackId,
        Uuid deviceId,
        int64_t timestampUs,
        Ptr<IObjectTrackInfo> objectTrackInfo,
        const std::map<std::string, std::string>& params);

    /// Sends a diagnostic event to the handler; dropped, with an INTERNAL ERROR line, without one.
    void pushIntegrationDiagnosticEvent(
        IIntegrationDiagnosticEvent::Level level,
        std::string caption,
        std::string description) const;

    /// Sends a new manifest text to the handler; silently dropped without one.
    void pushManifest(const std::string& manifest);

    /// The value received for the setting; an empty text, with an ERROR line, when there is none.
    std::string settingValue(const std::string& name) const;

    std::map<std::string, std::string> currentSettings() const;

private:
    LogUtils m_logUtils;
    mutable std::mutex m_mutex; //< Guards m_handler and every delivery to it.
    std::map<std::string, std::string> m_settings;
    Ptr<IEngine0::IHandler> m_handler;
    const std::string m_integrationInstanceId;
};

} // namespace lumo::sdk::analytics
