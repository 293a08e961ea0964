#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include <QtCore/QString>

#include <platform/log/log.h>
#include <platform/utils/formatter.h>
#include <platform/utils/ini.h>
#include <platform/utils/monotonic_time.h>
#include <platform/utils/system_error.h>

namespace lumo::log::detail {

/**
 * The work of one log statement: holds the server's logger when it takes the statement's level for the
 * tag, and writes the line through the call site's flood limiter.
 */
class Helper
{
public:
    Helper(LevelReducer* reducer, Tag tag): m_tag(std::move(tag)), m_reducer(reducer)
    {
        m_logger = getLogger(m_tag);
        if (m_logger && !m_logger->isToBeLogged(m_reducer->level, m_tag))
            m_logger.reset();
    }

    explicit operator bool() const { return static_cast<bool>(m_logger); }

    /** Writes one line; without a logger, to stderr as "<tag>: <text>". */
    void log(const QString& text) const;

private:
    Tag m_tag;
    LevelReducer* m_reducer;
    std::shared_ptr<AbstractLogger> m_logger;
};

inline void Helper::log(const QString& text) const
{
    if (!m_logger)
    {
        const QByteArray line = (m_tag.toString() + ": " + text + '\n').toUtf8();
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        std::fflush(stderr);
        return;
    }

    int level = m_reducer->level;
    QString message = text;
    if (LevelReducer::s_isEnabled.load(std::memory_order_relaxed) && level < 5)
    {
        const auto& settings = utils::ini();
        const auto limit = static_cast<std::uint32_t>(settings.floodMessageLimit);
        const auto window = static_cast<std::uint32_t>(settings.floodWindowS);
        const auto now =
            static_cast<std::uint32_t>(utils::monotonicTime().count() / 1'000'000'000);

        const std::uint32_t windowStart = m_reducer->windowStart.load(std::memory_order_acquire);
        const std::uint32_t count = m_reducer->messageCount.load(std::memory_order_acquire);
        if (windowStart > now || count == 0 || !(windowStart + window > now))
        {
            m_reducer->windowStart.store(now, std::memory_order_release);
            m_reducer->messageCount.store(0, std::memory_order_release);
        }

        const std::uint32_t n =
            m_reducer->messageCount.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n > limit)
            level = 5;
        else if (n == limit)
            message = QStringLiteral("TOO MANY SIMILAR MESSAGES: ") + message;
    }

    m_logger->log(level, m_tag, message);
}

} // namespace lumo::log::detail

/**
 * The plugin's log statement: LUMO_LOG(level, tag, template, arguments...), for example
 * LUMO_LOG(5, m_logTag, "Retry after %1", kRetryDelay). When lumo::log::maxLevel() is below the level
 * nothing is evaluated but the level; the message is built only when the logger takes the level for the
 * tag. The thread's last OS error code is the same after the statement as before. Each call site has its
 * own flood limiter (lumo::log::detail::LevelReducer).
 */
#define LUMO_LOG(level, tag, ...) \
    do { \
        if (::lumo::log::maxLevel() < (level)) \
            break; \
        const ::lumo::SystemError::ErrorCode lumoLogSavedError_ = \
            ::lumo::SystemError::getLastOSErrorCode(); \
        static ::lumo::log::detail::LevelReducer lumoLogReducer_{(level)}; \
        { \
            const ::lumo::log::detail::Helper lumoLogHelper_(&lumoLogReducer_, (tag)); \
            if (lumoLogHelper_) \
                lumoLogHelper_.log(::lumo::format(__VA_ARGS__).toQString()); \
        } \
        ::lumo::SystemError::setLastErrorCode(lumoLogSavedError_); \
    } while (false)
