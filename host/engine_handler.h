#pragma once

#include <functional>
#include <string>

#include <host/ref_countable_object.h>
#include <sdk/analytics/i_engine.h>

namespace lumo::host {

/**
 * The server's receiver of what an engine sends on its own: diagnostic events and new manifests.
 * Each is turned into one line for the `print` function given at construction.
 *
 * @par Thread Safety
 * Called by the engine with its mutex held, from any thread; `print` must be thread-safe.
 */
class EngineHandler final: public RefCountableObject<lumo::sdk::analytics::IEngine0::IHandler>
{
public:
    explicit EngineHandler(std::function<void(const std::string& line)> print);

    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent* event) override;
    void onManifest(const lumo::sdk::IString* manifest) override;

private:
    ~EngineHandler() override;

private:
    const std::function<void(const std::string&)> m_print;
};

} // namespace lumo::host
