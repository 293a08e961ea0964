#pragma once

#include <string>

#include <sdk/analytics/i_device_agent.h>
#include <sdk/analytics/i_engine.h>
#include <sdk/i_device_info.h>
#include <sdk/ptr.h>
#include <sdk/result.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test {

inline std::string errorText(const lumo::sdk::Error& error)
{
    return error.errorMessage() ? error.errorMessage()->str() : std::string();
}

/// What doObtainDeviceAgent gave, as the server reads it: the agent (held here) or the error.
struct AgentResult
{
    bool hasAgent = false;
    lumo::sdk::ErrorCode code = lumo::sdk::ErrorCode::noError;
    std::string message;
    lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> agent;
};

/// doObtainDeviceAgent as the server calls it; the error's message is released here.
inline AgentResult obtainAgent(
    lumo::sdk::analytics::IEngine& engine, const lumo::sdk::IDeviceInfo* info)
{
    lumo::sdk::Result<lumo::sdk::analytics::IDeviceAgent*> result;
    engine.doObtainDeviceAgent(&result, info);
    AgentResult out{result.value() != nullptr, result.error().errorCode(),
        errorText(result.error()), lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent>(result.value())};
    if (result.error().errorMessage())
        result.error().errorMessage()->releaseRef();
    return out;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test
