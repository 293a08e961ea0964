#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumo::vms_server_plugins::utils::analytics {

/**
 * The manifest text to use: the bytes of the file "plugins/<directory>/<name>.json" under the working
 * directory when it can be opened (logged at level 4), else those of the built-in resource
 * ":/<directory>/<name>.json", else an empty array. The text is not checked. Safe on any thread.
 */
QByteArray readManifestFile(const QString& directory, const QString& name);

} // namespace lumo::vms_server_plugins::utils::analytics
