#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <sys/types.h>

namespace lumo::bench {

/// What /proc and the resource limits tell about a process: resident memory, descriptors,
/// threads and CPU time (also per named thread of this process).
class ProcessProbe
{
public:
    /// Resident set of the process, KiB (VmRSS).
    static std::size_t residentKiB(pid_t pid = 0);
    static std::size_t descriptorCount(pid_t pid = 0);
    static std::size_t threadCount(pid_t pid = 0);
    /// User plus system CPU time of the whole process so far, seconds.
    static double cpuSeconds(pid_t pid = 0);
    /// CPU seconds of each thread of this process whose name starts with `prefix`, by thread id
    /// (names are not unique).
    static std::map<std::string, double> threadCpuSeconds(const std::string& prefix);

    /// Raises the soft descriptor limit to the hard one; returns the limit now in force.
    static std::size_t raiseDescriptorLimit();
};

} // namespace lumo::bench
