/*
 * Reports assertion failures: each call is counted in a process-wide atomic counter, then logged
 * under the "lumo::assert" tag if a logger accepts the level.
 */
#include "assert.h"

#include <atomic>

#include <platform/log/log.h>
#include <platform/utils/ini.h>

namespace lumo {

namespace {

std::atomic<int> g_failureCount{0};

const log::Tag& assertTag()
{
    // Allocated once and never freed, so the tag stays valid for failures reported during static
    // destruction.
    static const log::Tag* const tag = new log::Tag("lumo::assert");
    return *tag;
}

} // namespace

bool assertFailure(bool isCritical, const QString& text)
{
    g_failureCount.fetch_add(1, std::memory_order_relaxed);
    const int level = isCritical ? 1 : 2;
    if (const auto logger = log::getLogger(assertTag());
        logger && logger->isToBeLogged(level, assertTag()))
    {
        logger->log(level, assertTag(), text);
    }
    return false;
}

int assertFailureCount()
{
    return g_failureCount.load(std::memory_order_relaxed);
}

namespace detail {

bool heavyAssertionsEnabled()
{
    return utils::ini().heavyAssertions;
}

} // namespace detail

} // namespace lumo
