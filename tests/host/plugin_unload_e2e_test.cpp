// A server may unload a plugin. After the library has served a camera given by host name (so its
// name-lookup threads ran, besides its I/O threads) and was unloaded for real, no code of it may
// run any more: no thread of it is left, none wakes later, and the process lives on.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <host/plugin_host.h>

namespace lumo::host::test {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;

constexpr auto kWait = 5s;
/// Longer than a lookup thread's idle time (10 s): a thread of the library left waiting would wake
/// within it, in unmapped code.
constexpr auto kLiveOn = 15s;
const std::string kMotionId = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

/// Threads of this process whose name starts with `prefix`.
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

/// In the child process: a failed step ends it with the step's text.
void require(bool condition, const std::string& what)
{
    if (condition)
        return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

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

/// Serves a camera through the plugin, unloads it and lives on; exits with 0 when all went well.
void serveUnloadAndLiveOn()
{
    {
        SimulatedCamera camera; //< Strict by default.
        camera.setTopics(motionTopic());
        camera.setCredentials("operator", "s3cret");
        camera.start();

        DeviceInfo::Fields device;
        device.id = "camera-by-name";
        device.name = "Camera by name";
        device.url = "http://localhost:" + std::to_string(camera.port()) + "/onvif/device_service";
        device.login = "operator";
        device.password = "s3cret";

        auto host = std::make_unique<PluginHost>();
        host->loadPlugin(LUMO_PLUGIN_PATH);
        host->createEngine();
        require(host->isCompatible(device), "the camera given by name is compatible");
        host->obtainDeviceAgent(device);
        host->setNeededEventTypes({kMotionId});
        require(camera.waitForHeldPulls(1, kWait), "the agent subscribes and pulls");
        require(threadsNamed("lumo-lookup") > 0, "the name was looked up on a lookup thread");

        const std::vector<std::string> problems = host->release();
        require(problems.empty(), "a clean release: " + (problems.empty() ? "" : problems[0]));
        host.reset();
        void* const stillLoaded = ::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        require(stillLoaded == nullptr, "the library is unloaded");
        require(threadsNamed("lumo-lookup") == 0, "no lookup thread outlives the unload");
        require(threadsNamed("lumo-aio") == 0, "no I/O thread outlives the unload");

        for (const SimulatedCamera::Subscription& subscription: camera.subscriptions())
            require(!subscription.active, "no subscription is left on the camera");
        camera.stop();
        require(camera.violations().isEmpty(), camera.violationsText().toStdString());
    }
    std::this_thread::sleep_for(kLiveOn);
    std::fprintf(stderr, "lived on after the unload\n");
    std::exit(0); //< Static destructors and, in sanitized builds, the leak check run too.
}

TEST(PluginUnloadE2eTest, NoCodeOfTheLibraryRunsAfterItIsUnloaded)
{
    // A crash in the child fails the test instead of ending the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveUnloadAndLiveOn(), ::testing::ExitedWithCode(0), "lived on after the unload");
}

} // namespace
} // namespace lumo::host::test
