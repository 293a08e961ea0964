// The server loads and unloads the plugin over and over, with a camera given by name (looked up
// through a scripted DNS server on 127.0.0.1): each cycle tests the camera, obtains its agent,
// lets it subscribe and releases everything, the last requests still in flight. Under ASan no
// cycle may touch freed memory; each release is clean and leaves nothing on the camera.

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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

constexpr int kCycles = 200;
constexpr auto kWait = 5s;
constexpr char kCameraName[] = "camera.lumo.test";
const std::string kMotionId = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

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

bool noActiveSubscription(const SimulatedCamera& camera)
{
    for (const SimulatedCamera::Subscription& subscription: camera.subscriptions())
    {
        if (subscription.active)
            return false;
    }
    return true;
}

TEST(PluginReloadByNameE2eTest, LoadedAndUnloadedTwoHundredTimes)
{
    ScriptedDnsServer dns;
    dns.answer(kCameraName, {"127.0.0.1"});
    // The library reads its settings anew at each load.
    ::setenv("LUMO_DNS_SERVERS", dns.server().c_str(), 1);
    SimulatedCamera camera;
    camera.setTopics(motionTopic());
    camera.setSubscriptionReference(SimulatedCamera::SubscriptionReference::custom(
        QString("http://%1:{port}/onvif/subscription/{n}").arg(kCameraName)));
    camera.start();

    DeviceInfo::Fields device;
    device.id = "camera-by-name";
    device.name = "Camera by name";
    device.url = "http://" + std::string(kCameraName) + ":" + std::to_string(camera.port())
        + "/onvif/device_service";
    device.login = "admin";
    device.password = "admin";

    const auto begin = Clock::now();
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        SCOPED_TRACE(cycle);
        auto host = std::make_unique<PluginHost>();
        host->loadPlugin(LUMO_PLUGIN_PATH);
        host->createEngine();
        ASSERT_TRUE(host->isCompatible(device));
        host->obtainDeviceAgent(device);
        host->setNeededEventTypes({kMotionId});
        // Every other cycle goes while the subscription is being made, the others once it pulls.
        if (cycle % 2 == 1)
            ASSERT_TRUE(camera.waitForHeldPulls(1, kWait));
        const std::vector<std::string> problems = host->release();
        ASSERT_TRUE(problems.empty()) << problems[0];
        host.reset();
        ASSERT_EQ(::dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library stayed loaded";
        ASSERT_TRUE(noActiveSubscription(camera)) << "a subscription stayed on the camera";
    }
    ::unsetenv("LUMO_DNS_SERVERS");
    std::printf("%d cycles in %lld ms\n", kCycles,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    EXPECT_GT(dns.queries(kCameraName), kCycles);
    camera.stop();
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

} // namespace
} // namespace lumo::host::test
