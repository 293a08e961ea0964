#pragma once

#include <chrono>
#include <string>

namespace lumo::bench {

/// Command line of the scale benchmark (see kUsage in the source).
struct ScaleOptions
{
    int cameras = 100;
    std::chrono::milliseconds eventInterval{1000}; ///< Per camera.
    std::chrono::seconds warmUp{5};
    std::chrono::seconds duration{20};
    int serverThreads = 4; ///< Server threads that bring cameras up and release them.
    std::string farmCpus; ///< CPU list for the camera process (sched_setaffinity), empty: inherit.
    std::string pluginPath;
    std::string programPath; ///< How this program was started (argv[0]), to start it again.
    /// Smoke run: exit status 1 unless every camera delivered events and everything was released.
    bool smoke = false;
    /// Cameras given by name, each its own, served by a DNS server in the camera process.
    bool byName = false;
    bool farm = false; ///< This process is the camera process.

    static const char* const kUsage;

    /// False with a message on stderr when the command line is wrong; `help` when asked for.
    static bool parse(int argc, char** argv, ScaleOptions* options, bool* help);
};

} // namespace lumo::bench
