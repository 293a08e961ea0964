#pragma once

#include <utility>
#include <vector>

#include <QtCore/QString>

#include <platform/log/abstract_logger.h>

namespace lumo::log {

/**
 * Writes each line to stderr in one write: "<local ISO time with ms> <LEVEL> <tag>: <message>".
 * The level of a tag is that of the longest matching tag prefix, else the default level.
 * Thread safety: thread-safe; the levels are fixed at construction.
 */
class StdErrLogger final: public AbstractLogger
{
public:
    /**
     * @param tagLevels "prefix=level" entries separated by ',' (as the logTagLevels setting); bad entries
     *     are reported on stderr and skipped.
     */
    StdErrLogger(int defaultLevel, const QString& tagLevels);

    int maxLevel() const override;
    void log(int level, const Tag& tag, const QString& message) override;
    int levelFor(const Tag& tag) const override;

    /** The level's name ("ALWAYS", "ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"), else its number. */
    static QString levelName(int level);

private:
    int m_defaultLevel;
    std::vector<std::pair<QString, int>> m_tagLevels;
};

} // namespace lumo::log
