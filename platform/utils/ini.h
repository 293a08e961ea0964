#pragma once

#include <QtCore/QString>

namespace lumo::utils {

/**
 * Settings of the utility, log and network libraries. They are read once, on the first call of ini(),
 * from the ini file and then from the environment (an environment variable wins over the file):
 *
 * | file key            | environment variable     | default                 | meaning |
 * |---------------------|--------------------------|-------------------------|---------|
 * | logLevel            | LUMO_LOG_LEVEL           | 4                       | most verbose level written |
 * | logTagLevels        | LUMO_LOG_TAG_LEVELS      | empty                   | "prefix=level,..." per tag prefix |
 * | floodMessageLimit   | LUMO_LOG_FLOOD_LIMIT     | 100                     | lines per call site and window |
 * | floodWindowS        | LUMO_LOG_FLOOD_WINDOW_S  | 10                      | window length in seconds |
 * | heavyAssertions     | LUMO_HEAVY_ASSERTIONS    | false                   | evaluate LUMO_ASSERT_HEAVY |
 * | aioThreadCount      | LUMO_AIO_THREAD_COUNT    | hardware concurrency    | threads of the aio pool |
 * | dnsServers          | LUMO_DNS_SERVERS         | empty: the system's     | DNS servers of name lookups |
 *
 * The ini file is "lumo_utils.ini" in the working directory, or the file named by LUMO_INI_FILE. Each line
 * is "key=value"; blank lines and lines starting with '#' or ';' are skipped. A value that does not parse
 * leaves the default and is reported on stderr.
 *
 * dnsServers is a comma-separated list of "ip", "ip:port" or "[ipv6]:port" (port 53 when none is
 * given), asked instead of those of /etc/resolv.conf; the hosts file is read first all the same.
 */
struct Ini
{
    int logLevel = 4;
    QString logTagLevels;
    int floodMessageLimit = 100;
    int floodWindowS = 10;
    bool heavyAssertions = false;
    int aioThreadCount = 0; //< 0: the hardware concurrency.
    QString dnsServers; //< Empty: those of /etc/resolv.conf. Tests set it to a server of their own.

    /** Parses one "key=value" assignment; false (and nothing changed) when the key or value is bad. */
    bool set(const QString& key, const QString& value);
};

/** The process's settings. Thread safety: reading is safe from any thread. */
const Ini& ini();

/**
 * The same settings for changing them: only at start-up or in tests, while no other thread reads them.
 * Log level changes take effect through lumo::log::refreshMaxLevel().
 */
Ini& mutableIni();

} // namespace lumo::utils
