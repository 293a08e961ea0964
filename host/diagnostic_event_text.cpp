/*
 * Formats an SDK diagnostic event as one line "<level>: <caption>: <description>", with a null
 * caption or description shown as empty text.
 */
#include <host/diagnostic_event_text.h>

namespace lumo::host {

namespace {

std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

} // namespace

const char* DiagnosticEventText::levelName(lumo::sdk::IIntegrationDiagnosticEvent::Level level)
{
    using Level = lumo::sdk::IIntegrationDiagnosticEvent::Level;
    switch (level)
    {
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    // Reached for a level value outside the three enumerators, such as one cast from an unexpected
    // integer.
    return "unknown level";
}

std::string DiagnosticEventText::toString(const lumo::sdk::IIntegrationDiagnosticEvent* event)
{
    if (!event)
        return "(null event)";
    return std::string(levelName(event->level())) + ": " + text(event->caption()) + ": "
        + text(event->description());
}

} // namespace lumo::host
