/*
 * Parses lumo_host's command line into HostOptions. Login and password are first taken from the
 * environment callback. Each argument, in "--name value" or "--name=value" form, then overwrites
 * them, so the command line wins and a repeated option keeps its last value. --help returns at
 * once. After the loop the URL and plugin path must be non-empty, and an explicit --event-types
 * must name at least one id. Every failure sets *error and returns nullopt.
 */
#include <host/host_options.h>

#include <cerrno>
#include <cstdlib>

namespace lumo::host {

namespace {

constexpr int kMaxSeconds = 24 * 3600;

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // The `<=` lets an item after the last comma be read; empty items are dropped, so "a,,b,"
    // gives {"a", "b"} and "" gives an empty list.
    while (start <= text.size())
    {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start)
            items.push_back(text.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return items;
}

bool parseSeconds(const std::string& text, int* seconds)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty check is needed because strtol("") returns 0 with end at the terminator. errno
    // catches values beyond long, and *end rejects trailing text such as "10s". strtol skips
    // leading whitespace and takes a sign, so " 5" and "+5" both give 5.
    if (text.empty() || errno != 0 || *end != '\0' || value < 0 || value > kMaxSeconds)
        return false;
    *seconds = static_cast<int>(value);
    return true;
}

} // namespace

std::string HostOptions::usage(const std::string& defaultPluginPath)
{
    return std::string(
        "usage: lumo_host --url URL [options]\n"
        "Loads the analytics plugin, drives it against one ONVIF camera as the server does and\n"
        "prints the manifests, the compatibility answer and the events as they arrive.\n"
        "  --url URL             the camera's ONVIF device service URL (required)\n"
        "  --plugin PATH         the plugin library (default ")
        + defaultPluginPath + ")\n"
        "  --login NAME          camera login (default: $" + kLoginVariable + ", else empty)\n"
        "  --password TEXT       camera password (default: $" + kPasswordVariable
        + ", else empty;\n"
        "                        prefer the variable: a command line is visible to other users)\n"
        "  --seconds N           how long to receive events (default "
        + std::to_string(kDefaultSeconds) + ")\n"
        "  --event-types A,B     the event type ids to ask for (default: every offered type)\n"
        "  --help                this text\n";
}

std::optional<HostOptions> HostOptions::parse(
    int argc,
    const char* const* argv,
    const std::string& defaultPluginPath,
    const std::function<std::optional<std::string>(const char* name)>& environment,
    std::string* error)
{
    HostOptions options;
    options.pluginPath = defaultPluginPath;
    if (environment)
    {
        if (auto login = environment(kLoginVariable))
            options.login = std::move(*login);
        if (auto password = environment(kPasswordVariable))
            options.password = std::move(*password);
    }

    bool eventTypesGiven = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Arguments after --help are not checked and --url is not required, but an unknown option
        // before --help has already failed.
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
            return options;
        }
        // Both "--name value" and "--name=value".
        std::string name = arg;
        std::optional<std::string> value;
        if (const std::size_t equals = arg.find('='); arg.rfind("--", 0) == 0
            && equals != std::string::npos)
        {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        static const char* const kValued[] = {
            "--plugin", "--url", "--login", "--password", "--seconds", "--event-types"};
        bool known = false;
        for (const char* valued: kValued)
            known = known || name == valued;
        if (!known)
        {
            *error = "unknown option \"" + name + "\"";
            return std::nullopt;
        }
        if (!value)
        {
            if (i + 1 >= argc)
            {
                *error = name + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as the value even if it looks like an option, so "--login
            // --url" sets the login to "--url".
            value = argv[++i];
        }

        if (name == "--plugin")
        {
            options.pluginPath = *value;
        }
        else if (name == "--url")
        {
            options.url = *value;
        }
        else if (name == "--login")
        {
            options.login = *value;
        }
        else if (name == "--password")
        {
            options.password = *value;
        }
        else if (name == "--seconds")
        {
            // parseSeconds writes only on success, so options.seconds is never left with a
            // rejected value.
            if (!parseSeconds(*value, &options.seconds))
            {
                *error = "bad --seconds \"" + *value + "\": expected a whole number from 0 to "
                    + std::to_string(kMaxSeconds);
                return std::nullopt;
            }
        }
        else if (name == "--event-types")
        {
            // A later --event-types replaces an earlier list rather than adding to it.
            options.eventTypeIds = splitList(*value);
            eventTypesGiven = true;
        }
    }

    if (options.url.empty())
    {
        *error = "--url is required";
        return std::nullopt;
    }
    // Empty only when no default path was built in and --plugin was not given, or when "--plugin="
    // was given.
    if (options.pluginPath.empty())
    {
        *error = "no plugin: give --plugin PATH";
        return std::nullopt;
    }
    // "--event-types ," splits to nothing and is refused here, whereas leaving the option out
    // means every offered type.
    if (eventTypesGiven && options.eventTypeIds.empty())
    {
        *error = "--event-types names no event type id";
        return std::nullopt;
    }
    return options;
}

} // namespace lumo::host
