#include "integration_diagnostic_event.h"

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>

namespace lumo::sdk {

namespace {

constexpr char kSourceFile[] = "sdk/helpers/integration_diagnostic_event";

} // namespace

IntegrationDiagnosticEvent::IntegrationDiagnosticEvent(
    Level level, std::string caption, std::string description)
    :
    m_level(level),
    m_caption(std::move(caption)),
    m_description(std::move(description))
{
}

IIntegrationDiagnosticEvent::Level IntegrationDiagnosticEvent::level() const
{
    return m_level;
}

const char* IntegrationDiagnosticEvent::caption() const
{
    return m_caption.c_str();
}

const char* IntegrationDiagnosticEvent::description() const
{
    return m_description.c_str();
}

void IntegrationDiagnosticEvent::setLevel(Level level)
{
    m_level = level;
}

void IntegrationDiagnosticEvent::setCaption(std::string caption)
{
    m_caption = std::move(caption);
}

void IntegrationDiagnosticEvent::setDescription(std::string description)
{
    m_description = std::move(description);
}

std::string IntegrationDiagnosticEvent::levelToString(Level level)
{
    switch (level)
    {
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    kit::debug::detail::assertionFailed(
        [](const char* text)
        {
            kit::debug::detail::Print(kit::debug::stream(), "\n")
                << kit::debug::detail::printPrefix(kSourceFile) << text;
        },
        "false", "", kSourceFile, 59);
    return kit::utils::format("unknown(%d)", static_cast<int>(level));
}

std::string IntegrationDiagnosticEvent::toString() const
{
    static const std::string kIndent(4, ' ');
    return "{\n"
        + kIndent + "\"level\": " + kit::utils::toString(levelToString(m_level)) + ",\n"
        + kIndent + "\"caption\": " + kit::utils::toString(m_caption) + ",\n"
        + kIndent + "\"description\": " + kit::utils::toString(m_description) + "\n"
        + "}";
}

} // namespace lumo::sdk
