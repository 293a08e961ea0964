#include "manifest_file_helper.h"

#include <typeinfo>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <platform/utils/scope_of_function.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::utils::analytics {

QByteArray readManifestFile(const QString& directory, const QString& name)
{
    struct Marker {};

    const QString resourcePath = lumo::format(":/%1/%2.json", directory, name).toQString();
    const QString externalPath = lumo::format("plugins/%1/%2.json", directory, name).toQString();

    // QFile opens a directory "successfully" and reads nothing from it: only a regular file counts.
    QFile externalFile(externalPath);
    if (!QFileInfo(externalPath).isDir() && externalFile.open(QIODevice::ReadOnly))
    {
        const QByteArray result = externalFile.readAll();
        LUMO_LOG(4, lumo::scopeOfFunction(typeid(Marker), "readManifestFile"),
            "Switch to external manifest file %1",
            QFileInfo(externalFile).absoluteFilePath().toUtf8().toStdString());
        return result;
    }

    QFile resourceFile(resourcePath);
    if (resourceFile.open(QIODevice::ReadOnly))
        return resourceFile.readAll();

    return {};
}

} // namespace lumo::vms_server_plugins::utils::analytics
