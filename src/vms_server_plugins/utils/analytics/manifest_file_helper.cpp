#include "manifest_file_helper.h"

#include <algorithm>
#include <typeinfo>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <platform/utils/scope_of_function.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::utils::analytics {

namespace {

/// Up to `limit` + 1 bytes, so that a longer file shows. The size the file system reports is not
/// trusted: it may change before the read, and a device or a pipe reports none.
QByteArray readAtMost(QFile& file, qint64 limit)
{
    QByteArray bytes;
    char buffer[16 * 1024];
    while (bytes.size() <= limit)
    {
        const qint64 wanted = std::min<qint64>(sizeof(buffer), limit + 1 - bytes.size());
        const qint64 got = file.read(buffer, wanted);
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<qsizetype>(got));
    }
    return bytes;
}

} // namespace

QByteArray readManifestFile(const QString& directory, const QString& name)
{
    struct Marker {};

    const QString resourcePath = lumo::format(":/%1/%2.json", directory, name).toQString();
    const QString externalPath = lumo::format("plugins/%1/%2.json", directory, name).toQString();

    // QFile opens a directory "successfully" and reads nothing from it: only a regular file counts.
    QFile externalFile(externalPath);
    if (!QFileInfo(externalPath).isDir() && externalFile.open(QIODevice::ReadOnly))
    {
        const QByteArray result = readAtMost(externalFile, kMaxExternalManifestBytes);
        const std::string absolutePath =
            QFileInfo(externalFile).absoluteFilePath().toUtf8().toStdString();
        if (result.size() <= kMaxExternalManifestBytes)
        {
            LUMO_LOG(4, lumo::scopeOfFunction(typeid(Marker), "readManifestFile"),
                "Switch to external manifest file %1", absolutePath);
            return result;
        }
        LUMO_LOG(3, lumo::scopeOfFunction(typeid(Marker), "readManifestFile"),
            "External manifest file %1 is larger than %2 bytes; using the built-in manifest",
            absolutePath, kMaxExternalManifestBytes);
    }

    QFile resourceFile(resourcePath);
    if (resourceFile.open(QIODevice::ReadOnly))
        return resourceFile.readAll();

    return {};
}

} // namespace lumo::vms_server_plugins::utils::analytics
