#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <host/device_agent_handler.h>
#include <host/device_info.h>
#include <host/engine_handler.h>
#include <host/metadata_types.h>
#include <host/plugin_library.h>
#include <host/ref_countable_registry.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/analytics/i_engine.h>
#include <sdk/analytics/i_integration.h>
#include <sdk/ptr.h>

namespace lumo::host {

/**
 * Drives one analytics plugin library as the video-management server does, through nothing but
 * the SDK interfaces and the library's exported functions: it loads the library, names its
 * context and hands it a registry, obtains the integration and one engine, asks the engine whether
 * a camera is compatible, obtains the camera's device agent, sets the metadata types it needs and
 * receives the agent's metadata packets in its handler; at the end it releases everything in the
 * server's order.
 *
 * Every step throws HostError with a text that names the step and the plugin's error code and
 * message when the plugin reports a failure; the steps must be taken in the order declared.
 *
 * @par Thread Safety
 * Distinct objects: Safe. Shared objects: Unsafe: one thread (the "server thread") takes the steps;
 * the steps block on the plugin's network I/O. Packets arrive on the agent's own thread through
 * the packet callback (see DeviceAgentHandler).
 */
class PluginHost final
{
public:
    using PrintFunction = std::function<void(const std::string& line)>;

    /// `print` receives the lines of the handlers (diagnostic events, manifests sent later);
    /// `onPacket` every metadata packet as it arrives. Either may be empty.
    explicit PluginHost(PrintFunction print = {}, DeviceAgentHandler::PacketCallback onPacket = {});

    /// Releases what is still held, as release() does (its problems are not reported), and
    /// unloads the library when no other host holds it.
    ~PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    /// Loads the library, names its context after the file, gives the context a registry (once per
    /// mapped library: hosts that hold the same library at once share it, and so does a host that
    /// loads it again while it stayed mapped) and obtains the integration.
    void loadPlugin(const std::string& path);

    std::string sdkVersion() const;
    std::string integrationManifest() const;

    /// Obtains the engine from the integration and sets the engine's handler.
    void createEngine();
    std::string engineManifest() const;

    /// The engine's compatibility test; may block while the plugin asks the camera.
    bool isCompatible(const DeviceInfo::Fields& device);

    /// Obtains the camera's device agent (which reads the camera's topic tree) and sets its
    /// handler.
    void obtainDeviceAgent(const DeviceInfo::Fields& device);
    std::string deviceAgentManifest() const;

    /// Hands the agent a new needed-types set naming these event type ids and no object types
    /// (an empty list is handed as a set without event types, which stops the agent's fetching).
    void setNeededEventTypes(std::vector<std::string> eventTypeIds);

    /// Null before obtainDeviceAgent().
    const DeviceAgentHandler* deviceAgentHandler() const { return m_agentHandler.get(); }

    /// Releases in the server's order: the needed types cleared (the agent stops fetching and
    /// unsubscribes), then the device agent, the engine and the integration. Returns what was not
    /// as it should be (empty when clean): a failed step, an object still referenced after the
    /// host's release, plugin objects the registry still counts alive, or host objects the plugin
    /// still holds. Idempotent.
    std::vector<std::string> release();

    /// The registry's counts since loadPlugin() (`alive` is absolute: every live object of the
    /// library). All zero before loading.
    RefCountableRegistry::Counts registryCounts() const;

    /// References to the host's objects (handlers, device descriptions, needed-types sets) that
    /// the plugin still holds.
    int hostReferencesHeldByPlugin() const;

    /// The event type ids a device agent manifest offers, in the manifest's "supportedTypes" order.
    /// @throws HostError when the text is not a JSON object.
    static std::vector<std::string> offeredEventTypeIds(const std::string& deviceAgentManifest);

private:
    void requireStep(bool condition, const char* what) const;

private:
    const PrintFunction m_print;
    const DeviceAgentHandler::PacketCallback m_onPacket;

    std::unique_ptr<PluginLibrary> m_library;
    std::shared_ptr<const RefCountableRegistry::State> m_registryState;
    RefCountableRegistry::Counts m_registryBaseline;

    lumo::sdk::Ptr<lumo::sdk::analytics::IIntegration> m_integration;
    lumo::sdk::Ptr<EngineHandler> m_engineHandler;
    lumo::sdk::Ptr<lumo::sdk::analytics::IEngine> m_engine;
    lumo::sdk::Ptr<DeviceAgentHandler> m_agentHandler;
    lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> m_agent;
    lumo::sdk::Ptr<MetadataTypes> m_neededTypes; //< The last set handed to the agent.

    /// Every host object handed to the plugin, kept to the end so that the references the plugin
    /// forgot to release can be counted.
    std::vector<lumo::sdk::Ptr<lumo::sdk::IRefCountable>> m_handedOver;
};

} // namespace lumo::host
