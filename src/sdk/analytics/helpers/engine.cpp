/*
 * Implements an engine base that turns the server's calls into calls of plain virtual hooks.
 * Settings arrive as a string map and are merged into m_settings before settingsReceived() runs.
 * Actions are unpacked into a string, ids, a timestamp and a parameter map before executeAction()
 * runs. The handler from setHandler() is the way back to the server:
 * pushIntegrationDiagnosticEvent() and pushManifest() use it under m_mutex. The print prefix
 * starts without an engine id and is rebuilt by setEngineInfo().
 */
#include "engine.h"

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>
#include <sdk/helpers/error.h>
#include <sdk/helpers/integration_diagnostic_event.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>
#include <sdk/helpers/uuid_helper.h>

namespace lumo::sdk::analytics {

namespace {

// Same layout as the device prefix: library lib, instance id 2 and engine info id e give
// "[lib_2_engine_e] ".
std::string makePrintPrefix(const std::string& integrationInstanceId, const IEngineInfo* engineInfo)
{
    std::string prefix = "[" + libContext().name();
    if (!integrationInstanceId.empty())
        prefix += "_" + integrationInstanceId;
    prefix += "_engine";
    if (engineInfo)
    {
        // A null id from the server reads as the empty text.
        const char* const id = engineInfo->engineInfoId();
        prefix += "_" + std::string(id ? id : "");
    }
    return prefix + "] ";
}

/// Releases the texts an action result holds and leaves it empty.
void releaseActionResult(Result<IAction::Result>* result)
{
    // Only non-null texts are released. The result is then reset, so a later call cannot release
    // the same texts again.
    const IAction::Result& value = result->value();
    if (value.actionUrl)
        value.actionUrl->releaseRef();
    if (value.messageToUser)
        value.messageToUser->releaseRef();
    *result = Result<IAction::Result>();
}

} // namespace

// With a null engine info the prefix has no engine id until setEngineInfo() rebuilds it; the
// stored instance id is kept for that rebuild.
Engine::Engine(bool verboseOutput, const std::string& integrationInstanceId):
    m_logUtils(verboseOutput, makePrintPrefix(integrationInstanceId, /*engineInfo*/ nullptr)),
    m_integrationInstanceId(integrationInstanceId)
{
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Created IEngine @"
        << kit::utils::toString(static_cast<const void*>(this)) << " of " << libContext().name();
}

Engine::~Engine()
{
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Destroyed " << static_cast<const void*>(this);
}

void Engine::setEngineInfo(const IEngineInfo* engineInfo)
{
    // Uses the stored instance id, so the rebuilt prefix keeps the instance part it had after
    // construction.
    m_logUtils.setPrintPrefix(makePrintPrefix(m_integrationInstanceId, engineInfo));
}

void Engine::doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    // On failure settingsReceived() is not called.
    if (!m_logUtils.convertAndOutputStringMap(&m_settings, settings, "Received settings", 0))
    {
        *outResult = error(ErrorCode::invalidParams, "Unable to convert the input string map");
        return;
    }
    *outResult = settingsReceived();
}

void Engine::getIntegrationSideSettings(Result<const ISettingsResponse*>* /*outResult*/) const
{
}

void Engine::getManifest(Result<const IString*>* outResult) const
{
    *outResult = Result<const IString*>(new String(manifestString()));
}

bool Engine::isCompatible(const IDeviceInfo* /*deviceInfo*/) const
{
    return true;
}

void Engine::doExecuteAction(Result<IAction::Result>* outResult, const IAction* action)
{
    const std::string& p = m_logUtils.printPrefix;
    const bool verbose = m_logUtils.verboseOutput;

    if (!action)
    {
        LUMO_KIT_PRINT() << p << "doExecuteAction" << "(): INTERNAL ERROR: action is null";
        // Any texts the out-parameter already held are released before it is overwritten, both
        // here and on the other exits below.
        releaseActionResult(outResult);
        *outResult = error(ErrorCode::invalidParams, "Action is null");
        return;
    }

    // A null id from the server reads as the empty text.
    const char* const actionIdText = action->actionId();
    const std::string actionId = actionIdText ? actionIdText : "";
    // The ids are read through out-parameters into default-constructed Uuids.
    Uuid objectTrackId;
    action->objectTrackId(&objectTrackId);
    Uuid deviceId;
    action->deviceId(&deviceId);
    const int64_t timestampUs = action->timestampUs();
    // Both come with a reference for us; the Ptrs release them on every path.
    Ptr<IObjectTrackInfo> objectTrackInfo(action->objectTrackInfo());
    const Ptr<const IStringMap> params(action->params());

    // The verbose block opens a brace; the params listing below fills it, and the brace is closed
    // only if conversion succeeds.
    if (verbose)
    {
        static constexpr auto kAllOptions = UuidHelper::FormatOptions::all;
        LUMO_KIT_PRINT() << p << "doExecuteAction" << "():";
        LUMO_KIT_PRINT() << p << "{";
        LUMO_KIT_PRINT() << p << "    actionId: " << kit::utils::toString(actionId);
        LUMO_KIT_PRINT() << p << "    objectTrackId: "
            << UuidHelper::toStdString(objectTrackId, kAllOptions);
        LUMO_KIT_PRINT() << p << "    deviceId: " << UuidHelper::toStdString(deviceId, kAllOptions);
        LUMO_KIT_PRINT() << p << "    timestampUs: " << timestampUs;
    }

    std::map<std::string, std::string> paramMap;
    // If conversion fails, the call ends with invalidParams and executeAction() never runs.
    if (!m_logUtils.convertAndOutputStringMap(&paramMap, params.get(), "params", 4))
    {
        releaseActionResult(outResult);
        *outResult = error(ErrorCode::invalidParams, "Invalid action parameters");
        return;
    }

    if (verbose)
        LUMO_KIT_PRINT() << p << "}";

    // objectTrackInfo is moved, handing its reference to the hook. Only after the hook returns are
    // the out-parameter's old texts released and replaced by the result.
    Result<IAction::Result> result = executeAction(
        actionId, objectTrackId, deviceId, timestampUs, std::move(objectTrackInfo), paramMap);
    releaseActionResult(outResult);
    *outResult = result;
}

void Engine::setHandler(IEngine0::IHandler* handler)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = shareToPtr(handler);
}

void Engine::doGetSettingsOnActiveSettingChange(
    Result<const IActiveSettingChangedResponse*>* /*outResult*/,
    const IActiveSettingChangedAction* /*activeSettingChangedAction*/)
{
}

Result<const ISettingsResponse*> Engine::settingsReceived()
{
    return Result<const ISettingsResponse*>(nullptr);
}

Result<IAction::Result> Engine::executeAction(
    const std::string& /*actionId*/,
    Uuid /*objectTrackId*/,
    Uuid /*deviceId*/,
    int64_t /*timestampUs*/,
    Ptr<IObjectTrackInfo> /*objectTrackInfo*/,
    const std::map<std::string, std::string>& /*params*/)
{
    // A value-initialized result holds null texts, so a later releaseActionResult() on it releases
    // nothing.
    return Result<IAction::Result>(IAction::Result{});
}

void Engine::pushIntegrationDiagnosticEvent(
    IIntegrationDiagnosticEvent::Level level,
    std::string caption,
    std::string description) const
{
    // m_mutex is mutable so this const method can lock it. The handler runs inside the lock, after
    // the null check.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handler)
    {
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "pushIntegrationDiagnosticEvent"
            << "(): INTERNAL ERROR: "
            << "setHandler() was not called; ignoring the Integration Diagnostic Event.";
        return;
    }

    const auto event = makePtr<IntegrationDiagnosticEvent>(
        level, std::move(caption), std::move(description));
    if (m_logUtils.verboseOutput)
    {
        LUMO_KIT_PRINT() << m_logUtils.printPrefix << "Producing Integration Diagnostic Event:"
            << "\n" << event->toString();
    }
    m_handler->onDiagnosticEvent(event.get());
}

void Engine::pushManifest(const std::string& manifest)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike the diagnostic event, a manifest sent with no handler prints nothing.
    if (!m_handler)
        return;
    const auto manifestString = makePtr<String>(manifest);
    m_handler->onManifest(manifestString.get());
}

std::string Engine::settingValue(const std::string& name) const
{
    // A present setting with an empty value also yields an empty text, but without the ERROR line.
    if (const auto it = m_settings.find(name); it != m_settings.end())
        return it->second;
    LUMO_KIT_PRINT() << m_logUtils.printPrefix << "ERROR: Requested setting "
        << kit::utils::toString(name) << " is missing; implying empty string.";
    return std::string();
}

std::map<std::string, std::string> Engine::currentSettings() const
{
    return m_settings;
}

} // namespace lumo::sdk::analytics
