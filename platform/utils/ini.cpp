#include "ini.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include <QtCore/QFile>
#include <QtCore/QStringList>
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
    {"LUMO_DNS_SERVERS", "dnsServers"},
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

bool parsePort(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port >= 1 && port <= 65535 && !text.startsWith('+');
}

/// One entry of a DNS server list: "ip", "ip:port", "[ipv6]" or "[ipv6]:port"; kept as c-ares
/// reads it (brackets only before a port).
bool parseDnsServer(const QString& entry, QString* kept)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    if (entry.startsWith('['))
    {
        const qsizetype close = entry.indexOf(']');
        if (close < 0)
            return false;
        const QString rest = entry.mid(close + 1);
        if (!rest.isEmpty() && !(rest.startsWith(':') && parsePort(rest.mid(1))))
            return false;
        const QString address = entry.mid(1, close - 1);
        if (inet_pton(AF_INET6, address.toLatin1().constData(), &ipv6) != 1)
            return false;
        *kept = rest.isEmpty() ? address : entry;
        return true;
    }
    if (entry.count(':') == 1)
    {
        const qsizetype colon = entry.indexOf(':');
        if (!parsePort(entry.mid(colon + 1))
            || inet_pton(AF_INET, entry.left(colon).toLatin1().constData(), &ipv4) != 1)
        {
            return false;
        }
        *kept = entry;
        return true;
    }
    const QByteArray text = entry.toLatin1();
    if (inet_pton(AF_INET, text.constData(), &ipv4) != 1
        && inet_pton(AF_INET6, text.constData(), &ipv6) != 1)
    {
        return false;
    }
    *kept = entry;
    return true;
}

/// A comma-separated list of DNS servers, kept without the blanks around its entries.
bool parseDnsServers(const QString& value, QString* result)
{
    if (value.trimmed().isEmpty())
    {
        *result = QString();
        return true;
    }
    QStringList entries;
    for (const QString& entry: value.split(','))
    {
        QString kept;
        if (!parseDnsServer(entry.trimmed(), &kept))
            return false;
        entries.append(kept);
    }
    *result = entries.join(',');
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

Ini* made = nullptr; //< The settings, once read.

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
            made = result;
            return result;
        }();
    return *ini; //< Never destroyed: log lines may be written during static destruction.
}

/**
 * Texts read from the file or the environment are on the heap; an unloaded library would leave
 * them there, out of anyone's reach. Freed as the library is unloaded (or the process exits),
 * after everything made on first use (the logger, which copied its tag levels, the aio threads and
 * the loops, whose stops may still look names up): this is made as the library is loaded.
 */
struct TextSettingsRelease
{
    ~TextSettingsRelease()
    {
        if (!made)
            return;
        made->logTagLevels = QString();
        made->dnsServers = QString();
    }
} textSettingsRelease;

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
    if (key == "dnsServers")
        return parseDnsServers(value, &dnsServers);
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
