#pragma once

#include <bench/scale/scale_options.h>

namespace lumo::bench {

/**
 * One run of the scale benchmark: the camera process, the plugin loaded through its exported
 * entry with a registry of its objects, N device agents brought up by a few server threads and
 * subscribed to every offered type, a warm-up, a measured window, the release in the server's
 * order, and the report on stdout. Returns the exit status (in a smoke run 1 unless every
 * camera delivered events and everything was released).
 */
class ScaleRun
{
public:
    explicit ScaleRun(ScaleOptions options): m_options(std::move(options)) {}
    int run();

private:
    ScaleOptions m_options;
};

} // namespace lumo::bench
