#pragma once

#include <string>

#include <vms/api/analytics/manifest_items.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * An event type that a device agent offers, with what the event processor needs to read the
 * camera's messages of its topic. A plain value type; only the AnalyticsEventType part goes into
 * the device agent manifest.
 */
struct AnalyticsEventTypeExt: lumo::vms::api::analytics::AnalyticsEventType
{
    /// The topic's message description marks it as an ONVIF property: its messages carry a
    /// property operation, and only the "changed" and "deleted" ones become events.
    bool isProperty = false;

    /// Name (UTF-8) of the Data item that carries the state. Not empty exactly when `flags` holds
    /// `stateDependent`.
    std::string dataKey;

    bool isStateDependent() const
    {
        return flags.testFlag(lumo::vms::api::analytics::EventTypeFlag::stateDependent);
    }
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
