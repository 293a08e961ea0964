// lumo_host: a stand-in for the video-management server. Loads the analytics plugin library,
// drives it against one camera through the SDK interfaces and prints what the plugin answers and
// sends. See HostOptions::usage() for the options.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>

#include <host/host_error.h>
#include <host/host_options.h>
#include <host/plugin_host.h>
#include <host/printable_url.h>

#ifndef LUMO_HOST_DEFAULT_PLUGIN
    // With an empty default, parse() refuses to run unless --plugin is given.
    #define LUMO_HOST_DEFAULT_PLUGIN ""
#endif

using namespace lumo::host;
using namespace std::chrono_literals;

namespace {

// Set from the signal handlers and polled by the waiting loop in run(), which stops early once it
// is true.
std::atomic<bool> g_interrupted{false};

void onSignal(int)
{
    g_interrupted = true;
}

std::mutex g_outputMutex; //< Lines come from the main thread and from the agent's I/O thread.

void printLine(const std::string& line)
{
    const std::lock_guard lock(g_outputMutex);
    // std::endl flushes each line, so events show up while they arrive and not only at exit.
    std::cout << line << std::endl;
}

void printSection(const std::string& title)
{
    printLine("=== " + title);
}

/// Indented JSON when the text parses as JSON, the text itself otherwise.
std::string readableJson(const std::string& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    // Text that does not parse as JSON is printed unchanged.
    if (document.isNull())
        return text;
    std::string indented = document.toJson(QJsonDocument::Indented).toStdString();
    // toJson ends its output with a newline; stripping it keeps printLine from adding an empty
    // line.
    while (!indented.empty() && indented.back() == '\n')
        indented.pop_back();
    return indented;
}

/// "2024-05-01T10:00:00.250Z" for microseconds since the epoch.
std::string utcText(int64_t timestampUs)
{
    // Rounds toward negative infinity. For -1 us, -1 / 1000000 is 0 with remainder -1, so seconds
    // becomes -1 and micros 999999, printing 23:59:59.999Z of the day before the epoch. For
    // 1500000 us, seconds is 1 and the fraction ".500Z".
    const std::time_t seconds = static_cast<std::time_t>(timestampUs / 1000000
        - (timestampUs % 1000000 < 0 ? 1 : 0));
    const int64_t micros = timestampUs - static_cast<int64_t>(seconds) * 1000000;
    std::tm tm{};
    // gmtime_r fails when the year does not fit in std::tm.
    if (!gmtime_r(&seconds, &tm))
        return "(time out of range)";
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[16];
    // Microseconds are cut to whole milliseconds, not rounded.
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(micros / 1000));
    return std::string(text, length) + fraction;
}

void printPacket(const ReceivedPacket& packet)
{
    std::string text = "packet " + utcText(packet.timestampUs) + " ("
        + std::to_string(packet.timestampUs) + " us)";
    if (!packet.isEventPacket)
    {
        printLine(text + ": not an event metadata packet");
        return;
    }
    text += ": " + std::to_string(packet.events.size()) + " event(s)";
    for (const ReceivedEvent& event: packet.events)
    {
        text += "\n    " + event.typeId + " \"" + event.caption + "\" "
            + (event.isActive ? "active" : "inactive");
        // The key is printed only when the event has a non-empty one.
        if (!event.key.empty())
            text += " key \"" + event.key + "\"";
    }
    printLine(text);
}

std::optional<std::string> environmentVariable(const char* name)
{
    const char* const value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

/// Prints the release's counts and problems; true when everything was released cleanly.
bool releaseAndReport(PluginHost* host)
{
    printSection("Releasing: needed types cleared, device agent, engine, integration");
    // Counts are read after release(), so "alive" shows what the release left behind.
    const std::vector<std::string> problems = host->release();
    const auto counts = host->registryCounts();
    printLine("plugin objects: created " + std::to_string(counts.created) + ", destroyed "
        + std::to_string(counts.destroyed) + ", alive " + std::to_string(counts.alive));
    printLine("host objects still referenced by the plugin: "
        + std::to_string(host->hostReferencesHeldByPlugin()));
    // Problems go to stderr while the counts above go to stdout.
    for (const std::string& problem: problems)
        std::cerr << "lumo_host: " << problem << std::endl;
    return problems.empty();
}

int run(const HostOptions& options)
{
    // Declared outside the try so that the catch below can still release it; printPacket runs on
    // the agent's thread as each packet arrives.
    PluginHost host(printLine, printPacket);
    try
    {
        host.loadPlugin(options.pluginPath);
        printLine("plugin " + options.pluginPath + " (SDK " + host.sdkVersion() + ")");

        printSection("Integration manifest");
        printLine(host.integrationManifest());

        host.createEngine();
        printSection("Engine manifest");
        printLine(readableJson(host.engineManifest()));

        // Only the URL, login and password come from the options; the id and name are fixed.
        DeviceInfo::Fields device;
        device.id = "lumo_host_camera_1";
        device.name = "Camera 1";
        device.url = options.url;
        device.login = options.login;
        device.password = options.password;

        const bool compatible = host.isCompatible(device);
        printSection("Compatibility of " + printableUrl(options.url) + ": "
            + (compatible ? "compatible" : "not compatible"));
        if (!compatible)
        {
            std::cerr << "lumo_host: the plugin does not serve the camera at "
                << printableUrl(options.url) << std::endl;
            releaseAndReport(&host);
            // The run counts as failed here whatever the release reports.
            return 1;
        }

        host.obtainDeviceAgent(device);
        const std::string agentManifest = host.deviceAgentManifest();
        printSection("Device agent manifest");
        printLine(readableJson(agentManifest));

        const std::vector<std::string> offered = PluginHost::offeredEventTypeIds(agentManifest);
        // Each requested id is checked against the offered ones before anything is sent to the
        // agent, and one unknown id ends the run.
        std::vector<std::string> needed = options.eventTypeIds.empty() ? offered : options.eventTypeIds;
        for (const std::string& id: needed)
        {
            // The server only asks for what the agent's manifest offers.
            if (std::find(offered.begin(), offered.end(), id) == offered.end())
                throw HostError("the device agent does not offer the event type " + id);
        }
        // Reached only when no --event-types was given and the manifest offers none, since parse()
        // refuses an explicit empty list.
        if (needed.empty())
            throw HostError("the device agent offers no event type");

        std::string neededText;
        for (const std::string& id: needed)
            neededText += "\n  " + id;
        printSection("Needed event types (" + std::to_string(needed.size()) + "):" + neededText);
        host.setNeededEventTypes(needed);

        printSection("Events for " + std::to_string(options.seconds) + " s");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
        // Polling every 50 ms lets SIGINT or SIGTERM end the wait within about that time; packets
        // are printed meanwhile from the agent's thread.
        while (!g_interrupted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        printLine(std::to_string(host.deviceAgentHandler()->packetCount())
            + " metadata packet(s) received" + (g_interrupted ? " (interrupted)" : ""));
    }
    catch (const std::exception& e)
    {
        // Any failure after the host exists, HostError or otherwise, is printed and then released;
        // the exit status is 1 even when the release is clean.
        std::cerr << "lumo_host: " << e.what() << std::endl;
        releaseAndReport(&host);
        return 1;
    }
    // 0 only when every step succeeded and the release reported no problem.
    return releaseAndReport(&host) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    const auto options = HostOptions::parse(
        argc, argv, LUMO_HOST_DEFAULT_PLUGIN, environmentVariable, &error);
    if (!options)
    {
        std::cerr << "lumo_host: " << error << "\n" << HostOptions::usage(LUMO_HOST_DEFAULT_PLUGIN);
        // Status 2 marks a usage error, kept apart from the 1 of a failed run.
        return 2;
    }
    if (options->help)
    {
        std::cout << HostOptions::usage(LUMO_HOST_DEFAULT_PLUGIN);
        return 0;
    }
    // The handlers only set the flag, so an interrupted run still reaches release and its report.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return run(*options);
}
