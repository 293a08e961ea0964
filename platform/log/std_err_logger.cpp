/*
 * Logs to stderr with per-tag levels parsed once from a "prefix=level" list. The constructor sorts
 * the prefixes longest first, so levelFor can return the first prefix that starts the tag's text.
 * maxLevel is the highest of all these levels and the default. Each line is formatted, encoded as
 * UTF-8 and written with one fwrite, then flushed.
 */
#include "std_err_logger.h"

#include <algorithm>
#include <cstdio>

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

namespace lumo::log {

namespace {

void writeToStdErr(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

StdErrLogger::StdErrLogger(int defaultLevel, const QString& tagLevels):
    m_defaultLevel(defaultLevel)
{
    for (const QString& entry: tagLevels.split(',', Qt::SkipEmptyParts))
    {
        // The last '=' splits the entry, so "a=b=3" gives prefix "a=b" and level 3; an entry
        // without '=' leaves ok false and is reported.
        const qsizetype separator = entry.lastIndexOf('=');
        bool ok = false;
        const int level = separator < 0 ? 0 : entry.mid(separator + 1).trimmed().toInt(&ok);
        const QString prefix = entry.left(separator).trimmed();
        if (!ok || prefix.isEmpty())
        {
            writeToStdErr(QStringLiteral("lumo log: ignoring tag level \"%1\"\n").arg(entry));
            continue;
        }
        m_tagLevels.emplace_back(prefix, level);
    }
    // Longest prefix first, so the first match is the most specific one.
    std::stable_sort(m_tagLevels.begin(), m_tagLevels.end(),
        [](const auto& left, const auto& right) { return left.first.size() > right.first.size(); });
}

int StdErrLogger::maxLevel() const
{
    int result = m_defaultLevel;
    for (const auto& [prefix, level]: m_tagLevels)
        result = std::max(result, level);
    return result;
}

int StdErrLogger::levelFor(const Tag& tag) const
{
    for (const auto& [prefix, level]: m_tagLevels)
    {
        // This is a plain text prefix match: "net" also matches the tag "network".
        if (tag.toString().startsWith(prefix))
            return level;
    }
    return m_defaultLevel;
}

void StdErrLogger::log(int level, const Tag& tag, const QString& message)
{
    writeToStdErr(QStringLiteral("%1 %2 %3: %4\n").arg(
        QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
        levelName(level),
        tag.toString(),
        message));
}

QString StdErrLogger::levelName(int level)
{
    static const char* const kNames[] = {"ALWAYS", "ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
    // Levels outside 1..6 print as their number, so 7 gives "7".
    if (level >= 1 && level <= 6)
        return QString::fromLatin1(kNames[level - 1]);
    return QString::number(level);
}

} // namespace lumo::log
