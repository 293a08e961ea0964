#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * Makes the human-readable name of an event type from its id. Stateless; callable from any
 * thread.
 */
class EventNamesGenerator final
{
public:
    /**
     * The readable name of `id` without `prefix` (compared case-sensitively; an id that does not
     * begin with it is named whole): "lumo.onvif.RuleEngine.CellMotionDetector.Motion" with the
     * prefix "lumo.onvif." gives "Rule Engine: Cell Motion Detector - Motion".
     */
    static QString generate(QStringView id, QStringView prefix);
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
