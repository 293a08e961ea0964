#pragma once

#include <QtCore/QString>

#include <platform/log/tag.h>

namespace lumo::log {

/**
 * Receiver of log lines. Levels are numbers, lower is more severe: 1 always, 2 error, 3 warning, 4 info,
 * 5 debug, 6 verbose; a line of level L is written when L is not above the level set for its tag.
 * Thread safety: every operation may be called from any thread at any time; implementations must be
 * thread-safe.
 */
class AbstractLogger
{
public:
    virtual ~AbstractLogger() = default;

    /** The most verbose level that this logger takes for any tag (lumo::log::maxLevel() caches it). */
    virtual int maxLevel() const = 0;

    /** Writes one line. Called only for lines that isToBeLogged() accepted. */
    virtual void log(int level, const Tag& tag, const QString& message) = 0;

    /** The most verbose level that this logger takes for the tag. */
    virtual int levelFor(const Tag& tag) const = 0;

    /** Whether a line of the level and tag is to be written. */
    virtual bool isToBeLogged(int level, const Tag& tag) const { return level <= levelFor(tag); }
};

} // namespace lumo::log
