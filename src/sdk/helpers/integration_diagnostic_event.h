#pragma once

#include <string>

#include <sdk/helpers/ref_countable.h>
#include <sdk/i_integration_diagnostic_event.h>

namespace lumo::sdk {

/// A diagnostic event made by the engine and device agent base classes for the server's handler.
/// Filled by one thread before it is handed on; no locking.
class IntegrationDiagnosticEvent final: public RefCountable<IIntegrationDiagnosticEvent>
{
public:
    IntegrationDiagnosticEvent(Level level, std::string caption, std::string description);

    Level level() const override;
    const char* caption() const override;
    const char* description() const override;

    void setLevel(Level level);
    void setCaption(std::string caption);
    void setDescription(std::string description);

    /// "info", "warning" or "error"; another value reports a failed assertion and gives
    /// "unknown(<value>)".
    static std::string levelToString(Level level);

    /// The event as a JSON-like object of three quoted members, without a final newline.
    std::string toString() const;

private:
    Level m_level;
    std::string m_caption;
    std::string m_description;
};

} // namespace lumo::sdk
