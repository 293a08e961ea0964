/*
 * Provides the plugin's integration object: it builds the manifest JSON by filling a fixed
 * template with this build's version, and it creates engines on request. The version text is made
 * first from the build number and revision, then placed into the manifest's version field. Both
 * hooks that can fail catch every exception and return an internalError result, so no exception
 * reaches the caller.
 */
#include "integration.h"

#include <exception>

#include <platform/build_info/build_info.h>
#include <platform/utils/formatter.h>
#include <sdk/helpers/error.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

// Member lines indented by eight blanks, the closing brace by four, no newline after it.
constexpr char kManifestTemplate[] =
    "{\n"
    "        \"name\": \"ONVIF analytics plugin\",\n"
    "        \"description\": \"Enables support for ONVIF Profile M analytics on compatible devices\",\n"
    "        \"vendor\": \"Built-in\",\n"
    "        \"version\": \"%1\",\n"
    "        \"id\": \"lumo.onvifAnalytics\"\n"
    "    }";

// Gives the version "1.0.0." followed by the build number, with the revision in parentheses.
constexpr char kVersionTemplate[] = "1.0.0.%1 (%2)";
constexpr char kUnknownException[] = "Unknown exception occurred";

} // namespace

lumo::sdk::Result<lumo::sdk::analytics::IEngine*> Integration::doObtainEngine()
{
    // The engine's initial reference goes to the caller; the engine refers back by plain pointer.
    try
    {
        return new Engine(this);
    }
    catch (const std::exception& e)
    {
        // A throwing Engine constructor, including std::bad_alloc from new, becomes an error
        // result that carries the exception's text.
        return lumo::sdk::error(lumo::sdk::ErrorCode::internalError, e.what());
    }
    catch (...)
    {
        return lumo::sdk::error(lumo::sdk::ErrorCode::internalError, kUnknownException);
    }
}

void Integration::getManifest(lumo::sdk::Result<const lumo::sdk::IString*>* outResult) const
{
    try
    {
        // Any exception the base implementation throws is caught below, and outResult is set to an
        // internalError result instead.
        lumo::sdk::analytics::Integration::getManifest(outResult);
    }
    catch (const std::exception& e)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, e.what());
    }
    catch (...)
    {
        *outResult = lumo::sdk::error(lumo::sdk::ErrorCode::internalError, kUnknownException);
    }
}

std::string Integration::manifestString() const
{
    // The version is formatted on its own first, so its whole text fills the manifest template's
    // single %1.
    const Formatter version = Formatter(kVersionTemplate)
        .args(lumo::build_info::buildNumber(), lumo::build_info::revision());
    return Formatter(kManifestTemplate).args(version).toStdString();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
