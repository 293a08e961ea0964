#pragma once

#include <memory>

#include <platform/log/abstract_logger.h>
#include <platform/log/level_reducer.h>
#include <platform/log/tag.h>

/**
 * The log library. The process has one main logger; until one is set it is a StdErrLogger configured
 * from lumo::utils::ini() (logLevel, logTagLevels).
 * Thread safety: every function may be called from any thread.
 */
namespace lumo::log {

/** A statement of level L runs only when this is at least L (the main logger's maxLevel(), cached). */
int maxLevel();

/** The logger for lines of the tag, or null when nothing is to be written. */
std::shared_ptr<AbstractLogger> getLogger(const Tag& tag);

/** Replaces the main logger (null: log nothing); returns the previous one. Refreshes maxLevel(). */
std::shared_ptr<AbstractLogger> setMainLogger(std::shared_ptr<AbstractLogger> logger);

/** Reads the main logger's maxLevel() again, after its levels changed. */
void refreshMaxLevel();

} // namespace lumo::log
