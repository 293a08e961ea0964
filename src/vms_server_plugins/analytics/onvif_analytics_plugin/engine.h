#pragma once

#include <string>

#include <platform/log/tag.h>
#include <sdk/analytics/helpers/engine.h>
#include <sdk/analytics/helpers/integration.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The plugin's engine: decodes the engine manifest once, tests cameras for compatibility and
 * creates their device agents from corrected copies of the server's device descriptions.
 *
 * A copy lives only as long as the call that made it: the compatibility test and the device
 * agent's constructor take from it what they keep (the SDK base class only the id, for its print
 * prefix), so an engine that the server asks again and again keeps nothing of the answers.
 *
 * @par Thread Safety
 * isCompatible() and doObtainDeviceAgent() may run on several server threads at once; both block
 * on network I/O. The engine holds no state they change. The integration must outlive the engine.
 */
class Engine final: public lumo::sdk::analytics::Engine
{
public:
    /// Reads and decodes the manifest; never fails (an undecodable manifest leaves the default).
    explicit Engine(lumo::sdk::analytics::Integration* integration);
    ~Engine() override;

    /// Tests a corrected copy of the description. A description with a null text, and a test
    /// that fails for want of resources, is answered as not compatible.
    bool isCompatible(const lumo::sdk::IDeviceInfo* deviceInfo) const override;

    /// The manifest, or an error result when it cannot be made.
    void getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const override;

    const EngineManifest& manifest() const { return m_manifest; }

    /// A corrected copy of the description; the caller holds its only reference.
    /// @throws std::logic_error when a text field of `deviceInfo` is null (nothing is kept).
    lumo::sdk::Ptr<lumo::sdk::DeviceInfo> fixDeviceInfo(
        const lumo::sdk::IDeviceInfo* deviceInfo) const;

    /// Vendors whose cameras answer ONVIF only on the standard device-service path get it.
    void vendorSpecificUpdate(lumo::sdk::DeviceInfo* deviceInfo) const;

protected:
    void doObtainDeviceAgent(
        lumo::sdk::Result<lumo::sdk::analytics::IDeviceAgent*>* outResult,
        const lumo::sdk::IDeviceInfo* deviceInfo) override;

    std::string manifestString() const override;

private:
    lumo::log::Tag logTag() const;

    lumo::sdk::analytics::Integration* const m_integration; //< Not owned, never null.
    EngineManifest m_manifest;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
