// A server may unload a plugin. After the library has served a camera given by host name (its
// names asked of a scripted DNS server on 127.0.0.1) and was unloaded for real, no code of it may
// run any more: no thread of it is left, none wakes later, and the process lives on. Also when the
// name's server stops answering before the release, so that lookups hang while the library goes:
// the unload waits for none of them and keeps nothing mapped. And when the camera never answers
// the release's Unsubscribe: the release waits for that one stop once, not at each of its steps.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <host/plugin_host.h>
#include <support/scripted_dns_server.h>

namespace lumo::host::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumo::camera::SimulatedCamera;
using lumo::test::ScriptedDnsServer;

constexpr auto kWait = 5s;
/// Longer than any wait of the library (a lookup's limit, 10 s, is the longest): a thread or timer
/// of it left behind would wake within it, in unmapped code.
constexpr auto kLiveOn = 15s;
/// The library's wait at unload for loops still ending (their stop timeout), and what may follow
/// the cut-off of those left; neither is a lookup's.
constexpr auto kLoopsWait = 5s;
constexpr auto kAfterCutOff = 1s;
/// The whole release of a camera whose stop never ends, from the needed types cleared to the
/// unload's end: one stop timeout (spent by the needed-types change; the agent's release and the
/// unload find that stop's time gone), then the cut-off, with a second to spare.
constexpr auto kReleaseBound = kLoopsWait + kAfterCutOff + 1s;
/// A lookup's limit: the connect limit.
constexpr auto kLookupLimit = 10s;
constexpr char kCameraName[] = "camera.lumo.test";
const std::string kMotionId = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

/// Threads of this process whose name starts with `prefix` (all of them when it is empty).
int threadsNamed(const std::string& prefix)
{
    int count = 0;
    for (const auto& task: std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

/// Whether the library of this path is mapped into the process (its code, as the loader maps it).
bool mapped(const std::string& path)
{
    const std::string target = std::filesystem::canonical(path).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
    {
        // The loader maps a library's code executable; ThreadSanitizer's symbolizer, after any
        // report (a suppressed one too), maps the file read-only to read its debug information.
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        if (line.ends_with(target) && permissions.find('x') != std::string::npos)
            return true;
    }
    return false;
}

/// In the child process: a failed step ends it with the step's text.
void require(bool condition, const std::string& what)
{
    if (condition)
        return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

std::string millisecondsText(Clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count())
        + " ms";
}

/// Passes what is written to stderr on, noting when the first line holding `marker` came.
class StderrWatch
{
public:
    explicit StderrWatch(std::string marker): m_marker(std::move(marker))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int ends[2];
        require(m_saved >= 0 && ::pipe2(ends, O_CLOEXEC) == 0, "a pipe for stderr");
        m_read = ends[0];
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        m_thread = std::thread([this] { pass(); });
    }

    ~StderrWatch()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO); //< The pipe's last writer goes: the reader ends.
        m_thread.join();
        ::close(m_read);
        ::close(m_saved);
    }

    std::optional<Clock::time_point> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void pass()
    {
        char buffer[4096];
        std::string line;
        for (;;)
        {
            const ssize_t length = ::read(m_read, buffer, sizeof(buffer));
            if (length <= 0)
                return;
            const auto now = Clock::now();
            (void) !::write(m_saved, buffer, static_cast<std::size_t>(length));
            line.append(buffer, static_cast<std::size_t>(length));
            for (std::size_t end; (end = line.find('\n')) != std::string::npos;)
            {
                std::lock_guard lock(m_mutex);
                if (!m_seen && line.substr(0, end).find(m_marker) != std::string::npos)
                    m_seen = now;
                line.erase(0, end + 1);
            }
        }
    }

    const std::string m_marker;
    int m_saved = -1;
    int m_read = -1;
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_seen;
    std::thread m_thread;
};

QList<SimulatedCamera::Topic> motionTopic()
{
    using Topic = SimulatedCamera::Topic;
    SimulatedCamera::MessageDescription description;
    description.isProperty = true;
    description.source = {{"VideoSourceConfigurationToken", "tt:ReferenceToken"}};
    description.data = {{"IsMotion", "xs:boolean"}};
    return {Topic::branch("tns1:RuleEngine",
        {Topic::branch("CellMotionDetector", {Topic::leaf("Motion", description)})})};
}

/// What stops answering once the agent pulls.
enum class Silent
{
    nothing,
    /// The name's server: the release's Unsubscribe hangs in its lookup, and so does the one sent
    /// once more, while the library is unloaded.
    dns,
    /// The camera, to Unsubscribe (the connection stays open, unanswered).
    unsubscribe,
};

/**
 * Serves a camera by name through the plugin (its subscriptions by that name too, answered for a
 * second, so that a request after that looks it up), unloads it and lives on for `liveOn`; exits
 * with 0 when all went well. With Silent::dns, the name's server stops answering once the agent
 * pulls and the answer has run out, and the camera answers no Unsubscribe: the release's
 * Unsubscribe asks the silent server (the last answer serves it meanwhile, the query going on) and
 * hangs at the camera, as does the one sent once more, while the library is unloaded with that
 * query still asking.
 */
void serveUnloadAndLiveOn(Silent silent, std::chrono::seconds liveOn = kLiveOn)
{
    const bool stopHangs = silent != Silent::nothing;
    {
        ScriptedDnsServer dns;
        ScriptedDnsServer::Script answer{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
        answer.ttl = 1;
        dns.set(kCameraName, answer);
        // Read by the library as it starts, as the server's settings are.
        ::setenv("LUMO_DNS_SERVERS", dns.server().c_str(), 1);
        SimulatedCamera camera; //< Strict by default.
        camera.setTopics(motionTopic());
        camera.setCredentials("operator", "s3cret");
        camera.setSubscriptionReference(SimulatedCamera::SubscriptionReference::custom(
            QString("http://%1:{port}/onvif/subscription/{n}").arg(kCameraName)));
        camera.start();
        std::optional<StderrWatch> watch;
        if (stopHangs)
            watch.emplace("Subscription given up: the plugin is unloaded");

        DeviceInfo::Fields device;
        device.id = "camera-by-name";
        device.name = "Camera by name";
        device.url = "http://" + std::string(kCameraName) + ":" + std::to_string(camera.port())
            + "/onvif/device_service";
        device.login = "operator";
        device.password = "s3cret";

        const int threadsBefore = threadsNamed("");
        auto host = std::make_unique<PluginHost>();
        host->loadPlugin(LUMO_PLUGIN_PATH);
        host->createEngine();
        require(host->isCompatible(device), "the camera given by name is compatible");
        host->obtainDeviceAgent(device);
        host->setNeededEventTypes({kMotionId});
        require(camera.waitForHeldPulls(1, kWait), "the agent subscribes and pulls");
        require(dns.queries(kCameraName) > 0, "the name was asked of the scripted server");

        if (silent == Silent::dns)
        {
            std::this_thread::sleep_for(1200ms); //< The answer runs out.
            dns.silence(kCameraName);
            camera.pushReply(SimulatedCamera::Operation::Unsubscribe,
                SimulatedCamera::Reply::stall(), /*times*/ 2);
        }
        else if (silent == Silent::unsubscribe)
        {
            camera.setReply(SimulatedCamera::Operation::Unsubscribe, SimulatedCamera::Reply::stall());
        }
        const int queriesBeforeRelease = dns.queries(kCameraName);
        const auto releaseBegin = Clock::now();
        const std::vector<std::string> problems = host->release();
        require(problems.empty(), "a clean release: " + (problems.empty() ? "" : problems[0]));
        const auto unloadBegin = Clock::now();
        host.reset();
        const auto unloadEnd = Clock::now();
        require(::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr,
            "the library is unloaded");
        require(!mapped(LUMO_PLUGIN_PATH), "no part of the library stays mapped");
        require(threadsNamed("lumo-aio") == 0, "no I/O thread outlives the unload");
        require(threadsNamed("") == threadsBefore, "no thread of the library outlives the unload");

        if (stopHangs)
        {
            const auto cutOff = watch->seen();
            if (silent == Silent::dns)
            {
                require(dns.queries(kCameraName) > queriesBeforeRelease,
                    "the release's Unsubscribe looked the name up");
                require(unloadBegin - dns.lastQuery(kCameraName) < kLookupLimit,
                    "unloaded while a lookup of the name hung (it had sent its last query "
                        + millisecondsText(unloadBegin - dns.lastQuery(kCameraName)) + " before)");
            }
            else
            {
                require(camera.requestCount(SimulatedCamera::Operation::Unsubscribe) > 0,
                    "the release sent the Unsubscribe the camera leaves unanswered");
            }
            require(cutOff.has_value(), "the unload cut off the loop that waited for the camera");
            require(unloadEnd - *cutOff < kAfterCutOff, "the unload waited "
                + millisecondsText(unloadEnd - *cutOff) + " after the cut-off, for no lookup");
            require(unloadEnd - unloadBegin < kLoopsWait + kAfterCutOff,
                "the unload took " + millisecondsText(unloadEnd - unloadBegin));
            // The stop's time is spent once: the agent's release and the unload do not wait
            // for it again.
            require(unloadEnd - releaseBegin < kReleaseBound, "the release took "
                + millisecondsText(unloadEnd - releaseBegin) + " from its needed-types change");
            std::fprintf(stderr, "the release took %s, the unload %s, %s of them after the "
                    "cut-off\n",
                millisecondsText(unloadEnd - releaseBegin).c_str(),
                millisecondsText(unloadEnd - unloadBegin).c_str(),
                millisecondsText(unloadEnd - *cutOff).c_str());
            watch.reset();
        }
        else
        {
            for (const SimulatedCamera::Subscription& subscription: camera.subscriptions())
                require(!subscription.active, "no subscription is left on the camera");
        }
        camera.stop();
        require(camera.violations().isEmpty(), camera.violationsText().toStdString());
    }
    std::this_thread::sleep_for(liveOn);
    std::fprintf(stderr, "lived on after the unload\n");
    std::exit(0); //< Static destructors and, in sanitized builds, the leak check run too.
}

TEST(PluginUnloadE2eTest, NoCodeOfTheLibraryRunsAfterItIsUnloaded)
{
    // A crash in the child fails the test instead of ending the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveUnloadAndLiveOn(Silent::nothing), ::testing::ExitedWithCode(0),
        "lived on after the unload");
}

TEST(PluginUnloadE2eTest, UnloadWaitsForNoHungLookupAndKeepsNothingMapped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveUnloadAndLiveOn(Silent::dns), ::testing::ExitedWithCode(0),
        "lived on after the unload");
}

TEST(PluginUnloadE2eTest, ReleaseWaitsOnceForAStopTheCameraNeverAnswers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Production durations: one stop timeout of 5 s. Living on after the unload is what the cases
    // above watch for; here briefly, to keep the case short.
    EXPECT_EXIT(serveUnloadAndLiveOn(Silent::unsubscribe, 1s), ::testing::ExitedWithCode(0),
        "lived on after the unload");
}

} // namespace
} // namespace lumo::host::test
