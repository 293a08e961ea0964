/*
 * Forwards the engine's diagnostic events and new manifests to the print function as single
 * prefixed lines, and does nothing when no print function was given.
 */
#include <host/engine_handler.h>

#include <utility>

#include <host/diagnostic_event_text.h>

namespace lumo::host {

EngineHandler::EngineHandler(std::function<void(const std::string& line)> print):
    m_print(std::move(print))
{
}

EngineHandler::~EngineHandler() = default;

void EngineHandler::onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent* event)
{
    if (m_print)
        m_print("Engine diagnostic event: " + DiagnosticEventText::toString(event));
}

void EngineHandler::onManifest(const lumo::sdk::IString* manifest)
{
    if (!m_print)
        return;
    // A null manifest and a manifest whose str() is null both print as "(null)".
    const char* const text = manifest ? manifest->str() : nullptr;
    m_print(std::string("Engine sent a new manifest: ") + (text ? text : "(null)"));
}

} // namespace lumo::host
