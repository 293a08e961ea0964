#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <platform/log/abstract_logger.h>

namespace lumo::test {

struct LogLine
{
    int level = 0;
    QString tag;
    QString message;
};

/**
 * A logger that keeps every line it is given, for tests. Takes every line up to its level (6 by
 * default) for every tag. Thread-safe.
 */
class RecordingLogger final: public lumo::log::AbstractLogger
{
public:
    explicit RecordingLogger(int level = 6): m_level(level) {}

    int maxLevel() const override;
    void log(int level, const lumo::log::Tag& tag, const QString& message) override;
    int levelFor(const lumo::log::Tag& tag) const override;

    /** Changes the level; when this is the main logger, also refreshes lumo::log::maxLevel(). */
    void setLevel(int level);

    std::vector<LogLine> lines() const;
    QStringList messages() const;
    void clear();

    /** Number of lines whose message contains the text. */
    int count(const QString& text) const;
    bool contains(const QString& text) const { return count(text) > 0; }

    /** Waits until a line containing the text has arrived; false after the timeout. */
    bool waitFor(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    mutable std::mutex m_mutex;
    int m_level; //< Guarded by m_mutex.
    std::vector<LogLine> m_lines; //< Guarded by m_mutex.
};

/**
 * Makes a RecordingLogger the main logger for the lifetime of this object and puts the previous one
 * back afterwards.
 */
class ScopedRecordingLogger
{
public:
    explicit ScopedRecordingLogger(int level = 6);
    ~ScopedRecordingLogger();

    ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
    ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;

    RecordingLogger& operator*() const { return *m_logger; }
    RecordingLogger* operator->() const { return m_logger.get(); }
    const std::shared_ptr<RecordingLogger>& logger() const { return m_logger; }

private:
    std::shared_ptr<RecordingLogger> m_logger;
    std::shared_ptr<lumo::log::AbstractLogger> m_previous;
};

} // namespace lumo::test
