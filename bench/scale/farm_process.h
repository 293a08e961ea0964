#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <bench/scale/scale_options.h>

namespace lumo::bench {

/// The benchmark's handle on its camera process (CameraFarm): this program run again with
/// --farm, spoken to through its standard input and output.
class FarmProcess
{
public:
    /// Starts the process and waits until every camera listens. Throws std::runtime_error when
    /// it cannot be started or ends first.
    explicit FarmProcess(const ScaleOptions& options);
    /// Ends the process (quit, then a kill if it does not end within seconds).
    ~FarmProcess();

    FarmProcess(const FarmProcess&) = delete;
    FarmProcess& operator=(const FarmProcess&) = delete;

    const std::vector<std::string>& urls() const { return m_urls; }
    /// The DNS server of the cameras' names ("127.0.0.1:port"); empty when they go by address.
    const std::string& dnsServer() const { return m_dnsServer; }
    /// Queries the DNS server has had so far (0 when there is none).
    long long dnsQueries();
    pid_t pid() const { return m_pid; }

    void startEvents() { send("go"); }
    void stopEvents() { send("stop"); }
    /// Tells the cameras to end and returns their closing line ("done ..."), if one came.
    std::optional<std::string> quit();

private:
    void send(const std::string& command);
    std::optional<std::string> readLine();

    pid_t m_pid = -1;
    std::FILE* m_in = nullptr; //< The process's standard input.
    std::FILE* m_out = nullptr; //< Its standard output.
    std::vector<std::string> m_urls;
    std::string m_dnsServer;
};

} // namespace lumo::bench
