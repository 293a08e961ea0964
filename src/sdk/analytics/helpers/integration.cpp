/*
 * Implements the integration base: constructors and destructor print life-cycle lines,
 * getManifest() and doCreateEngine() choose between the deprecated constructor's values and the
 * virtual hooks, and failures reach the debug stream through logError() or assertion reports.
 */
#include "integration.h"

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>
#include <sdk/helpers/error.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>

namespace lumo::sdk::analytics {

namespace {

constexpr char kSourceFile[] = "sdk/analytics/helpers/integration";

void printLine(const char* text)
{
    kit::debug::detail::Print(kit::debug::stream(), "\n")
        << kit::debug::detail::printPrefix(kSourceFile) << text;
}

} // namespace

Integration::Integration()
{
    logLifeCycleEvent("Created");
}

Integration::Integration(
    std::string integrationManifest,
    std::function<IEngine*(Integration*)> createEngine)
    :
    m_integrationManifest(std::move(integrationManifest)),
    m_createEngine(std::move(createEngine))
{
    logLifeCycleEvent("Created");
}

Integration::~Integration()
{
    logLifeCycleEvent("Destroyed");
}

void Integration::setUtilityProvider(IUtilityProvider* utilityProvider)
{
    // Replaces any previously held provider.
    m_utilityProvider = shareToPtr(utilityProvider);
}

void Integration::getManifest(Result<const IString*>* outResult) const
{
    // An empty stored manifest falls back to the hook, so the deprecated constructor given ""
    // still reaches manifestString() and its assertion.
    std::string manifest = m_integrationManifest.empty() ? manifestString() : m_integrationManifest;
    *outResult = Result<const IString*>(new String(std::move(manifest)));
}

void Integration::doCreateEngine(Result<IEngine*>* outResult)
{
    // A factory from the deprecated constructor takes precedence; doObtainEngine() is then never
    // called.
    if (m_createEngine)
    {
        if (IEngine* const engine = m_createEngine(this))
        {
            *outResult = Result<IEngine*>(engine);
            return;
        }
        // A factory returning null is turned into an otherError result with this message.
        static constexpr char kMessage[] = "Unable to create Engine";
        logError(kMessage);
        *outResult = Result<IEngine*>(error(ErrorCode::otherError, kMessage));
        return;
    }

    *outResult = doObtainEngine();
    // Hook results pass through unchanged; only errors are printed.
    if (!outResult->isOk())
    {
        const IString* const message = outResult->error().errorMessage();
        // A missing error message or text is printed as an empty message.
        const char* const text = message ? message->str() : nullptr;
        logError(text ? text : "");
    }
}

std::string Integration::instanceId() const
{
    return std::string();
}

Result<IEngine*> Integration::doObtainEngine()
{
    static constexpr char kMessage[] =
        "Either doObtainEngine() should be overridden, or the constructor with createEngine "
        "argument (deprecated) should be called.";
    kit::debug::detail::assertionFailed(&printLine, "false", kMessage, kSourceFile, __LINE__);
    // Returning an error instead of a null engine lets the server see why creation failed.
    return error(ErrorCode::internalError, kMessage);
}

std::string Integration::manifestString() const
{
    kit::debug::detail::assertionFailed(&printLine, "false",
        "Either manifestString() should be overridden, or the constructor with the "
        "integrationManifest argument (deprecated) should be called.",
        kSourceFile, __LINE__);
    // An empty manifest goes to the caller after the assertion report.
    return std::string();
}

void Integration::logLifeCycleEvent(const std::string& event) const
{
    // Prints the object's address and library name, so each Created line can be matched with its
    // Destroyed line.
    kit::debug::detail::Print(kit::debug::stream(), "\n")
        << kit::debug::detail::printPrefix(kSourceFile) << event << " IIntegration @"
        << kit::utils::toString(static_cast<const void*>(this)) << " of " << libContext().name();
}

void Integration::logError(const std::string& message) const
{
    // Prefixed with "ERROR:" and the library name, for hook and factory failures from
    // doCreateEngine().
    kit::debug::detail::Print(kit::debug::stream(), "\n")
        << kit::debug::detail::printPrefix(kSourceFile) << "ERROR: " << libContext().name() << ": "
        << message;
}

} // namespace lumo::sdk::analytics
