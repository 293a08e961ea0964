// A camera given by a name with two addresses whose first never answers a connect (an unreachable
// IPv6 address ahead of the IPv4 one, round-robin DNS with one camera down): the device agent
// released, or given new needed types, while a connect waits on that first address. Nothing of the
// closed exchange may touch freed memory (ASan), and each stop still gets its Unsubscribe out
// through the second address.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/utils/ini.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/silent_listener.h>
#include <support/scripted_dns_server.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

#include "scaled_loop_durations.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::test::FakeMetadataTypes;
using lumo::test::SilentListener;
using lumo::test::ScriptedDnsServer;
using Operation = SimulatedCamera::Operation;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;
constexpr int kRounds = 20;
constexpr char kCameraName[] = "camera.lumo.test";
const std::string kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

/// The server's handler; packets are not what these tests look at.
class Handler final: public lumo::sdk::RefCountable<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket*) override {}
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent*) override {}
    void onManifest(const lumo::sdk::IString*) override {}
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The camera on 127.0.0.1, its name resolving to [127.0.0.2 (silent), 127.0.0.1]; subscriptions
/// by that name too, so that every pull, Renew and Unsubscribe connects through the silent address.
class DeviceAgentByNameTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        DeviceAgent::setDurations(test::scaledLoopDurations());
        m_camera.setSubscriptionReference(SimulatedCamera::SubscriptionReference::custom(
            QString("http://%1:{port}/onvif/subscription/{n}").arg(kCameraName)));
        m_camera.start();
        try
        {
            m_silent = std::make_unique<SilentListener>("127.0.0.2", m_camera.port());
        }
        catch (const std::exception& e)
        {
            GTEST_SKIP() << e.what();
        }
        m_dns.answer(kCameraName, {"127.0.0.2", "127.0.0.1"});
        m_savedServers = lumo::utils::ini().dnsServers;
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(m_dns.server());
    }

    void TearDown() override
    {
        m_agent.reset();
        EXPECT_TRUE(waitUntil([this]() { return activeSubscriptions() == 0; }, kWait))
            << "a subscription stayed on the camera";
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
        m_camera.stop();
        lumo::utils::mutableIni().dnsServers = m_savedServers;
        DeviceAgent::setDurations(DeviceAgent::Durations());
    }

    void makeAgent()
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera-by-name");
        info->setVendor("Simulated");
        info->setUrl("http://" + std::string(kCameraName) + ":" + std::to_string(m_camera.port())
            + "/onvif/device_service");
        info->setLogin("admin");
        info->setPassword("admin");
        m_agent = lumo::sdk::Ptr<DeviceAgent>(
            new DeviceAgent(info.get(), EngineManifest(), "", /*verboseOutput*/ false));
        m_agent->setHandler(m_handler.get());
    }

    void setNeeded(const lumo::sdk::analytics::IMetadataTypes* types)
    {
        lumo::sdk::Result<void> result;
        m_agent->doSetNeededMetadataTypes(&result, types);
        EXPECT_TRUE(result.isOk());
    }

    int activeSubscriptions() const
    {
        int count = 0;
        for (const auto& subscription: m_camera.subscriptions())
            count += subscription.active ? 1 : 0;
        return count;
    }

    /// Starts fetching and waits for the subscription's creation: its first pull then connects
    /// by name, the silent address first. Returns after `delay` more, inside that connect.
    void subscribeAndWaitIntoThePull(std::size_t creates, std::chrono::milliseconds delay)
    {
        setNeeded(FakeMetadataTypes::events({kMotion}).get());
        ASSERT_TRUE(m_camera.waitForRequests(
            Operation::CreatePullPointSubscription, static_cast<int>(creates + 1), kWait));
        std::this_thread::sleep_for(delay);
    }

    SimulatedCamera m_camera;
    std::unique_ptr<SilentListener> m_silent;
    ScriptedDnsServer m_dns;
    lumo::sdk::Ptr<Handler> m_handler = lumo::sdk::makePtr<Handler>();
    lumo::sdk::Ptr<DeviceAgent> m_agent;
    const lumo::sdk::Ptr<FakeMetadataTypes> m_objectsOnly = lumo::sdk::makePtr<FakeMetadataTypes>(
        std::vector<std::optional<std::string>>{},
        std::vector<std::optional<std::string>>{std::string("object.type")});

private:
    QString m_savedServers;
};

TEST_F(DeviceAgentByNameTest, ReleasedWhileAConnectWaitsOnTheSilentAddress)
{
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        makeAgent();
        const std::size_t creates = m_camera.requestCount(Operation::CreatePullPointSubscription);
        // Spread over the 250 ms before the next address is tried.
        subscribeAndWaitIntoThePull(creates, std::chrono::milliseconds(round * 10 % 200));
        const auto begin = Clock::now();
        m_agent.reset();
        EXPECT_LT(Clock::now() - begin, kWait);
        ASSERT_TRUE(waitUntil([this]() { return activeSubscriptions() == 0; }, kWait))
            << "the release's Unsubscribe did not get through the second address";
    }
}

TEST_F(DeviceAgentByNameTest, NeededTypesChangedWhileAConnectWaitsOnTheSilentAddress)
{
    makeAgent();
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        const std::size_t creates = m_camera.requestCount(Operation::CreatePullPointSubscription);
        subscribeAndWaitIntoThePull(creates, std::chrono::milliseconds(round * 10 % 200));
        setNeeded(m_objectsOnly.get()); //< No event type: the agent stops fetching.
        ASSERT_TRUE(waitUntil([this]() { return activeSubscriptions() == 0; }, kWait))
            << "the stop's Unsubscribe did not get through the second address";
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
