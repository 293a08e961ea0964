#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumo::host {

/**
 * The command line of the lumo_host program. The password may come from the environment
 * (kPasswordVariable) so that it need not appear on a command line; the login likewise
 * (kLoginVariable). An option on the command line wins over the environment.
 */
struct HostOptions
{
    static constexpr const char* kLoginVariable = "LUMO_HOST_LOGIN";
    static constexpr const char* kPasswordVariable = "LUMO_HOST_PASSWORD";
    static constexpr int kDefaultSeconds = 10;

    std::string pluginPath;
    std::string url; ///< The camera's ONVIF device service URL.
    std::string login;
    std::string password;
    int seconds = kDefaultSeconds; ///< How long to receive events.
    std::vector<std::string> eventTypeIds; ///< Empty: every offered type.
    bool help = false;

    /// The usage text; `defaultPluginPath` is shown as the --plugin default.
    static std::string usage(const std::string& defaultPluginPath);

    /// Parses argv[1..argc-1]; `environment` reads a variable (nullopt when unset). On a usage
    /// error returns nullopt and sets `*error` (the text never contains a password).
    static std::optional<HostOptions> parse(
        int argc,
        const char* const* argv,
        const std::string& defaultPluginPath,
        const std::function<std::optional<std::string>(const char* name)>& environment,
        std::string* error);
};

} // namespace lumo::host
