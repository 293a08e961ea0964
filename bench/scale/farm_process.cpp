/*
 * Starts the camera process by running this program again with --farm and the benchmark's camera
 * settings, its standard input and output wired to two pipes, and then speaks CameraFarm's line
 * protocol over them. The constructor blocks, reading lines until "ready" and collecting each
 * "url" and the "dns" address on the way. After that, commands go out through send and answers
 * come back through readLine. quit ends the exchange and reaps the child, and the destructor calls
 * it, so the child is waited for however the handle goes away.
 */
#include "farm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumo::bench {

FarmProcess::FarmProcess(const ScaleOptions& options)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps all four pipe ends out of the child except the two that the dup2 actions
    // place on its stdin and stdout, because dup2 copies do not carry the flag. The parent's write
    // end therefore stays out of the child, so closing it later reads there as end of input.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes for the camera process");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);

    // The argv pointers point into args, so args must stay alive until posix_spawnp has returned.
    std::vector<std::string> args{"bench_scale", "--farm", "--cameras",
        std::to_string(options.cameras), "--interval-ms",
        std::to_string(options.eventInterval.count())};
    if (!options.farmCpus.empty())
    {
        args.push_back("--farm-cpus");
        args.push_back(options.farmCpus);
    }
    if (options.byName)
        args.push_back("--by-name");
    std::vector<char*> argv;
    for (auto& arg: args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // By the name it was started with rather than /proc/self/exe, which under a tool such as
    // valgrind is the tool.
    const std::string program = options.programPath.empty() ? "/proc/self/exe" : options.programPath;
    // posix_spawnp returns an error number instead of setting errno; zero only means the process
    // was started.
    const int error = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here on both paths, so end of file on m_out means every holder
    // of the write end, the child included, is gone.
    close(toChild[0]);
    close(fromChild[1]);
    if (error != 0)
    {
        close(toChild[1]);
        close(fromChild[0]);
        throw std::runtime_error("cannot start the camera process");
    }
    m_in = fdopen(toChild[1], "w");
    m_out = fdopen(fromChild[0], "r");

    // Lines before "ready" that are neither url nor dns are skipped; urls keep the order the child
    // wrote them, and the caller takes camera i from urls()[i].
    while (const auto line = readLine())
    {
        if (*line == "ready")
            return;
        if (line->rfind("url ", 0) == 0)
            m_urls.push_back(line->substr(4));
        else if (line->rfind("dns ", 0) == 0)
            m_dnsServer = line->substr(4);
    }
    throw std::runtime_error("the camera process ended before its cameras were ready");
}

// quit returns at once when the child was already reaped, so calling quit before destruction is
// harmless; quit closes m_in, and m_out is closed here.
FarmProcess::~FarmProcess()
{
    quit();
    if (m_out)
        std::fclose(m_out);
}

void FarmProcess::send(const std::string& command)
{
    if (!m_in)
        return;
    // Each command is one line, flushed at once because the child is blocked reading it; once quit
    // has closed m_in, nothing more is sent.
    std::fputs((command + "\n").c_str(), m_in);
    std::fflush(m_in);
}

// Reads byte by byte up to a newline, which is not kept; text after the last newline at end of
// input is dropped and nullopt returned.
std::optional<std::string> FarmProcess::readLine()
{
    if (!m_out)
        return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(m_out)) != EOF;)
    {
        if (c == '\n')
            return line;
        line.push_back(char(c));
    }
    return std::nullopt;
}

// Without a DNS server the child is not asked at all. Otherwise lines before the "queries" answer
// are discarded, and end of output yields 0, the same as no queries.
long long FarmProcess::dnsQueries()
{
    if (m_dnsServer.empty())
        return 0;
    send("queries");
    while (const auto line = readLine())
    {
        if (line->rfind("queries ", 0) == 0)
            return std::stoll(line->substr(8));
    }
    return 0;
}

// "quit" is sent and stdin closed before reading, so a child that missed the command still sees
// end of input; lines are read up to the "done" line or end of output, and only then is the child
// polled every 20 ms, for 20 s at most, before SIGKILL.
std::optional<std::string> FarmProcess::quit()
{
    if (m_pid <= 0)
        return std::nullopt;
    send("quit");
    if (m_in)
    {
        std::fclose(m_in);
        m_in = nullptr;
    }
    std::optional<std::string> done;
    while (const auto line = readLine())
    {
        if (line->rfind("done", 0) == 0)
        {
            done = *line;
            break;
        }
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(m_pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With m_pid at -1, later calls, the destructor's among them, return nullopt without touching
    // the pipes.
    m_pid = -1;
    return done;
}

} // namespace lumo::bench
