#include "integration.h"

#include <platform/build_info/build_info.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <platform/utils/formatter.h>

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

constexpr char kVersionTemplate[] = "1.0.0.%1 (%2)";

} // namespace

lumo::sdk::Result<lumo::sdk::analytics::IEngine*> Integration::doObtainEngine()
{
    // The engine's initial reference goes to the caller; the engine refers back by plain pointer.
    return new Engine(this);
}

std::string Integration::manifestString() const
{
    const Formatter version = Formatter(kVersionTemplate)
        .args(lumo::build_info::buildNumber(), lumo::build_info::revision());
    return Formatter(kManifestTemplate).args(version).toStdString();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
