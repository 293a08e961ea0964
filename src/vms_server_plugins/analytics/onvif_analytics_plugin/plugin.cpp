// The plugin's entry point: the one function of the plugin (besides the SDK's own) that the
// server looks up after loading the library.

#include <sdk/export.h>
#include <sdk/i_integration.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

extern "C" {

/// A new integration object; its single reference belongs to the caller. Every call creates a
/// separate object. Null when it cannot be made: no exception crosses into the server.
LUMO_EXPORT lumo::sdk::IIntegration* createLumoPlugin()
{
    try
    {
        return new lumo::vms_server_plugins::analytics::onvif_analytics_plugin::Integration();
    }
    catch (...)
    {
        return nullptr;
    }
}

} // extern "C"
