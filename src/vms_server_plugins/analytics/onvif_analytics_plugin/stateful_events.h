#pragma once

#include <string>

#include "onvif_types.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Decides which Data item of a property topic carries the state of its events. Only topics for
 * which an item is found become state-dependent event types. Stateless; callable from any thread.
 */
class StatefulEvents final
{
public:
    /**
     * The name, as the camera wrote it, of the first Data item whose lower-cased name
     * (1) begins with "is", else (2) contains "state" or "active", else (3) equals the topic's
     * name ignoring case; the rules are tried in that order for each item before the next item is
     * looked at. An empty text when no item qualifies or the topic has no message description.
     *
     * The reference stays valid as long as `topic` does.
     */
    static const std::string& findSupportedDataKey(const Topic& topic);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
