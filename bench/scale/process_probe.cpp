/*
 * Reads process figures from procfs, with pid 0 meaning this process through /proc/self. Each
 * reader yields 0, or an empty map, when its file or directory cannot be opened. A process that
 * has ended therefore reads as zeros instead of raising an error.
 */
#include "process_probe.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lumo::bench {

namespace {

std::string procPath(pid_t pid, const std::string& what)
{
    return "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/" + what;
}

std::size_t countEntries(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir))
    {
        // Skipping dot names drops only "." and ".." here, as fd and task entries are numeric. For
        // pid 0 the count includes the descriptor opendir itself holds.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

/// utime + stime of a /proc stat line, in seconds. The command name may hold spaces and
/// parentheses, so fields are counted from the last ')'.
double statCpuSeconds(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line))
        return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    // close + 2 steps over ") ", so the first field read is the state, field 3 of the line.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state(3) ... utime is field 14, stime 15 (1-based over the whole line).
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            utime = std::stoull(field);
        else if (index == 15)
        {
            stime = std::stoull(field);
            break;
        }
    }
    // Clock ticks to seconds: 250 ticks at 100 ticks per second are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

std::size_t ProcessProbe::residentKiB(pid_t pid)
{
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line))
    {
        // The line reads like "VmRSS:   12345 kB"; stoull skips the spaces and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

std::size_t ProcessProbe::descriptorCount(pid_t pid)
{
    return countEntries(procPath(pid, "fd"));
}

std::size_t ProcessProbe::threadCount(pid_t pid)
{
    return countEntries(procPath(pid, "task"));
}

double ProcessProbe::cpuSeconds(pid_t pid)
{
    return statCpuSeconds(procPath(pid, "stat"));
}

std::map<std::string, double> ProcessProbe::threadCpuSeconds(const std::string& prefix)
{
    std::map<std::string, double> result;
    // Only this process's threads are listed. The key is "<name>#<thread id>", so threads of equal
    // name stay apart and the same thread matches between two calls.
    const std::string tasks = procPath(0, "task");
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return result;
    while (const dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream commFile(task + "/comm");
        std::string name;
        // A thread that ends between readdir and this read gives an empty name and is skipped
        // unless the prefix is empty.
        std::getline(commFile, name);
        if (name.rfind(prefix, 0) != 0)
            continue;
        result[name + "#" + entry->d_name] = statCpuSeconds(task + "/stat");
    }
    closedir(dir);
    return result;
}

std::size_t ProcessProbe::raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Only the soft limit moves. Reading the limit back means a refused setrlimit shows as the old
    // value.
    if (limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

} // namespace lumo::bench
