#pragma once

#include <string>

#include <sdk/analytics/helpers/integration.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/// The plugin's integration: the object that createLumoPlugin() hands to the server. It answers
/// with the integration manifest and creates one engine per request of the server.
///
/// @par Thread Safety
/// Holds no state of its own and takes no lock: both hooks may run on any server thread at once.
/// The integration must outlive every engine it created (engines refer to it by a plain pointer).
class Integration final: public lumo::sdk::analytics::Integration
{
public:
    Integration() = default;

    /// The manifest, or an error result when it cannot be made.
    void getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const override;

protected:
    /// A new engine, or an error result when it cannot be made.
    lumo::sdk::Result<lumo::sdk::analytics::IEngine*> doObtainEngine() override;

    /// The fixed manifest JSON, with this build's number and revision in its version.
    std::string manifestString() const override;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
