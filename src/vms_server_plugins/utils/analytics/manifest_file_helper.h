#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

namespace lumo::vms_server_plugins::utils::analytics {

/**
 * Size above which an external manifest file is refused in favour of the built-in resource. A real
 * manifest is a few KiB; the bound keeps a stray or hostile file from growing the server (every
 * `{}` of a list of event types becomes a record of a few hundred bytes when decoded).
 */
constexpr qint64 kMaxExternalManifestBytes = 1024 * 1024;

/**
 * The manifest text to use: the bytes of the file "plugins/<directory>/<name>.json" under the working
 * directory when it can be opened (logged at level 4) and holds at most kMaxExternalManifestBytes
 * (a larger one is refused with a level-3 line), else those of the built-in resource
 * ":/<directory>/<name>.json", else an empty array. The text is not checked. Safe on any thread.
 */
QByteArray readManifestFile(const QString& directory, const QString& name);

} // namespace lumo::vms_server_plugins::utils::analytics
