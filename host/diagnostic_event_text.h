#pragma once

#include <string>

#include <sdk/i_integration_diagnostic_event.h>

namespace lumo::host {

/// The text forms the host prints for what a plugin sends besides metadata.
class DiagnosticEventText final
{
public:
    DiagnosticEventText() = delete;

    /// "<level>: <caption>: <description>"; "(null event)" for null.
    static std::string toString(const lumo::sdk::IIntegrationDiagnosticEvent* event);

    static const char* levelName(lumo::sdk::IIntegrationDiagnosticEvent::Level level);
};

} // namespace lumo::host
