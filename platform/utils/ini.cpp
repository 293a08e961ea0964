#include "ini.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include <QtCore/QFile>
#include <QtCore/QTextStream>

namespace lumo::utils {

namespace {

constexpr const char* kDefaultIniFile = "lumo_utils.ini";
constexpr const char* kIniFileVariable = "LUMO_INI_FILE";

struct Variable
{
    const char* environment;
    const char* key;
};

constexpr Variable kVariables[] = {
    {"LUMO_LOG_LEVEL", "logLevel"},
    {"LUMO_LOG_TAG_LEVELS", "logTagLevels"},
    {"LUMO_LOG_FLOOD_LIMIT", "floodMessageLimit"},
    {"LUMO_LOG_FLOOD_WINDOW_S", "floodWindowS"},
    {"LUMO_HEAVY_ASSERTIONS", "heavyAssertions"},
    {"LUMO_AIO_THREAD_COUNT", "aioThreadCount"},
};

void reportBadSetting(const QString& origin, const QString& key, const QString& value)
{
    const QByteArray line =
        QStringLiteral("lumo settings: ignoring %1 value \"%2\" of \"%3\"\n")
            .arg(origin, value, key).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
}

bool parseInt(const QString& value, int min, int* result)
{
    bool ok = false;
    const int number = value.trimmed().toInt(&ok);
    if (!ok || number < min)
        return false;
    *result = number;
    return true;
}

bool parseBool(const QString& value, bool* result)
{
    const QString text = value.trimmed().toLower();
    if (text == "1" || text == "true" || text == "yes" || text == "on")
        *result = true;
    else if (text == "0" || text == "false" || text == "no" || text == "off")
        *result = false;
    else
        return false;
    return true;
}

void readFile(Ini* ini)
{
    const char* path = std::getenv(kIniFileVariable);
    QFile file(QString::fromLocal8Bit(path && *path ? path : kDefaultIniFile));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    while (!stream.atEnd())
    {
        const QString line = stream.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        const qsizetype separator = line.indexOf('=');
        const QString key = line.left(separator).trimmed();
        const QString value = separator < 0 ? QString() : line.mid(separator + 1).trimmed();
        if (separator < 0 || !ini->set(key, value))
            reportBadSetting(file.fileName(), key, value);
    }
}

void readEnvironment(Ini* ini)
{
    for (const Variable& variable: kVariables)
    {
        const char* value = std::getenv(variable.environment);
        if (!value)
            continue;
        const QString text = QString::fromLocal8Bit(value);
        if (!ini->set(QString::fromLatin1(variable.key), text))
            reportBadSetting(QString::fromLatin1(variable.environment), variable.key, text);
    }
}

Ini& instance()
{
    static Ini* const ini =
        []()
        {
            // In static storage rather than on the heap: a library that is unloaded leaves
            // nothing allocated behind.
            alignas(Ini) static unsigned char storage[sizeof(Ini)];
            auto result = new (storage) Ini();
            readFile(result);
            readEnvironment(result);
            return result;
        }();
    return *ini; //< Never destroyed: log lines may be written during static destruction.
}

} // namespace

bool Ini::set(const QString& key, const QString& value)
{
    if (key == "logLevel")
        return parseInt(value, 0, &logLevel);
    if (key == "logTagLevels")
    {
        logTagLevels = value;
        return true;
    }
    if (key == "floodMessageLimit")
        return parseInt(value, 0, &floodMessageLimit);
    if (key == "floodWindowS")
        return parseInt(value, 0, &floodWindowS);
    if (key == "heavyAssertions")
        return parseBool(value, &heavyAssertions);
    if (key == "aioThreadCount")
        return parseInt(value, 0, &aioThreadCount);
    return false;
}

const Ini& ini()
{
    return instance();
}

Ini& mutableIni()
{
    return instance();
}

} // namespace lumo::utils
