/*
 * Strips the type-id prefix and has ReadableNameGenerator turn the rest into a readable name.
 */
#include "event_names_generator.h"

#include <vms_server_plugins/utils/analytics/readable_name_generator.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

QString EventNamesGenerator::generate(QStringView id, QStringView prefix)
{
    // An id without the prefix is named whole rather than cut.
    const QStringView name = id.startsWith(prefix, Qt::CaseSensitive) ? id.mid(prefix.size()) : id;
    return lumo::vms_server_plugins::utils::analytics::ReadableNameGenerator(name).generate();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
