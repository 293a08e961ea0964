/*
 * Implements a logger that keeps each line it gets, and a holder that installs one as the main
 * logger for a scope. Every member locks the same mutex, so a test thread can read lines, counts
 * and the level while other threads log.
 */
#include "recording_logger.h"

#include <thread>

#include <platform/log/log.h>

namespace lumo::test {

int RecordingLogger::maxLevel() const
{
    std::lock_guard lock(m_mutex);
    return m_level;
}

void RecordingLogger::log(int level, const lumo::log::Tag& tag, const QString& message)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back({level, tag.toString(), message});
}

int RecordingLogger::levelFor(const lumo::log::Tag& /*tag*/) const
{
    std::lock_guard lock(m_mutex);
    return m_level;
}

void RecordingLogger::setLevel(int level)
{
    {
        std::lock_guard lock(m_mutex);
        m_level = level;
    }
    // Called after the lock is released: std::mutex is not recursive, and a refresh that reads
    // this logger's maxLevel() back would lock it a second time.
    lumo::log::refreshMaxLevel();
}

std::vector<LogLine> RecordingLogger::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QStringList RecordingLogger::messages() const
{
    std::lock_guard lock(m_mutex);
    QStringList result;
    for (const LogLine& line: m_lines)
        result.push_back(line.message);
    return result;
}

void RecordingLogger::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

int RecordingLogger::count(const QString& text) const
{
    std::lock_guard lock(m_mutex);
    int result = 0;
    for (const LogLine& line: m_lines)
    {
        if (line.message.contains(text))
            ++result;
    }
    return result;
}

// Polls every 5 ms rather than being woken by log(). The text is checked before the deadline, so a
// line already there gives true even with a zero timeout.
bool RecordingLogger::waitFor(const QString& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(text))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// m_previous can take setMainLogger(m_logger) here only because m_logger is declared, and so
// built, first.
ScopedRecordingLogger::ScopedRecordingLogger(int level):
    m_logger(std::make_shared<RecordingLogger>(level)),
    m_previous(lumo::log::setMainLogger(m_logger))
{
}

ScopedRecordingLogger::~ScopedRecordingLogger()
{
    lumo::log::setMainLogger(std::move(m_previous));
}

} // namespace lumo::test
