#include "log.h"

#include <atomic>
#include <mutex>
#include <new>

#include <platform/log/std_err_logger.h>
#include <platform/utils/ini.h>

namespace lumo::log {

namespace {

constexpr int kUnknownLevel = -1000;

struct MainLogger
{
    std::mutex mutex;
    std::shared_ptr<AbstractLogger> logger; //< Guarded by mutex.
    bool isInitialized = false; //< Guarded by mutex.
    std::atomic<int> maxLevel{kUnknownLevel};
};

// Never destroyed: statements may run during static destruction. In static storage rather than on
// the heap, so that a library that is unloaded leaves nothing allocated behind.
MainLogger& mainLogger()
{
    alignas(MainLogger) static unsigned char storage[sizeof(MainLogger)];
    static MainLogger* const instance = new (storage) MainLogger();
    return *instance;
}

// Must be called with the mutex held.
void initializeIfNeeded(MainLogger& main)
{
    if (main.isInitialized)
        return;
    main.isInitialized = true;
    const auto& settings = utils::ini();
    // Likewise never destroyed and not on the heap; held without ownership.
    alignas(StdErrLogger) static unsigned char storage[sizeof(StdErrLogger)];
    auto* const logger = new (storage) StdErrLogger(settings.logLevel, settings.logTagLevels);
    main.logger = std::shared_ptr<AbstractLogger>(std::shared_ptr<void>(), logger);
    main.maxLevel.store(main.logger->maxLevel(), std::memory_order_release);
}

} // namespace

int maxLevel()
{
    MainLogger& main = mainLogger();
    const int level = main.maxLevel.load(std::memory_order_acquire);
    if (level != kUnknownLevel)
        return level;
    std::lock_guard lock(main.mutex);
    initializeIfNeeded(main);
    return main.maxLevel.load(std::memory_order_acquire);
}

std::shared_ptr<AbstractLogger> getLogger(const Tag& /*tag*/)
{
    MainLogger& main = mainLogger();
    std::lock_guard lock(main.mutex);
    initializeIfNeeded(main);
    return main.logger;
}

std::shared_ptr<AbstractLogger> setMainLogger(std::shared_ptr<AbstractLogger> logger)
{
    MainLogger& main = mainLogger();
    std::lock_guard lock(main.mutex);
    initializeIfNeeded(main);
    std::swap(main.logger, logger);
    main.maxLevel.store(main.logger ? main.logger->maxLevel() : 0, std::memory_order_release);
    return logger;
}

void refreshMaxLevel()
{
    MainLogger& main = mainLogger();
    std::lock_guard lock(main.mutex);
    initializeIfNeeded(main);
    main.maxLevel.store(main.logger ? main.logger->maxLevel() : 0, std::memory_order_release);
}

} // namespace lumo::log
