// A camera given by a name with two addresses whose first never answers a connect (an unreachable
// IPv6 address ahead of the IPv4 one, round-robin DNS with one camera down): the device agent
// released, or given new needed types, while a connect waits on that first address. Nothing of the
// closed exchange may touch freed memory (ASan), and each stop still gets its Unsubscribe out
// through the second address. And a camera given by name whose DNS servers fail while the camera
// stays reachable: its subscription lives on, and no event is lost.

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
#include <support/recording_logger.h>
#include <support/silent_listener.h>
#include <support/scripted_dns_server.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

#include "scaled_loop_durations.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::test::FakeMetadataTypes;
using lumo::test::RecordingDeviceAgentHandler;
using lumo::test::SilentListener;
using lumo::test::ScriptedDnsServer;
using Operation = SimulatedCamera::Operation;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;
constexpr int kRounds = 20;
constexpr char kCameraName[] = "camera.lumo.test";
/// How long the camera holds each creation's answer: time to ask a new DNS server meanwhile.
constexpr auto kCreationDelay = 100ms;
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
/// by that name too. The address that connected is tried first next time, so a DNS server that
/// nobody asked yet takes over while each creation's answer is held: answers (and that address)
/// are kept per server list, and the pull after the creation then connects through the silent
/// address.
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
        m_savedServers = lumo::utils::ini().dnsServers;
        freshDns();
    }

    /// A DNS server that nobody asked yet, answering the name.
    void freshDns(ScriptedDnsServer::Script script = {ScriptedDnsServer::Mode::answer, {"127.0.0.2", "127.0.0.1"}})
    {
        auto dns = std::make_unique<ScriptedDnsServer>();
        dns->set(kCameraName, script);
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(dns->server());
        m_oldDns.push_back(std::move(m_dns)); //< A lookup may still ask it.
        m_dns = std::move(dns);
    }

    void TearDown() override
    {
        m_agent.reset();
        EXPECT_TRUE(waitUntil([this]() { return activeSubscriptions() == 0; }, kWait))
            << "a subscription stayed on the camera";
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
        m_camera.stop();
        lumo::utils::mutableIni().dnsServers = m_savedServers;
        m_oldDns.clear();
        m_dns.reset();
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
        m_camera.pushReply(Operation::CreatePullPointSubscription,
            SimulatedCamera::Reply::delayed(kCreationDelay));
        setNeeded(FakeMetadataTypes::events({kMotion}).get());
        ASSERT_TRUE(m_camera.waitForRequests(
            Operation::CreatePullPointSubscription, static_cast<int>(creates + 1), kWait));
        freshDns();
        std::this_thread::sleep_for(kCreationDelay + delay);
    }

    SimulatedCamera m_camera;
    std::unique_ptr<SilentListener> m_silent;
    std::unique_ptr<ScriptedDnsServer> m_dns;
    std::vector<std::unique_ptr<ScriptedDnsServer>> m_oldDns;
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

// The camera stays reachable while its DNS server fails (SERVFAIL, then silence), with answers
// that last a second: the last answer serves, so the subscription lives on (no Renew or pull fails
// at its lookup, nothing is unsubscribed or created anew) and every change arrives.
TEST_F(DeviceAgentByNameTest, DnsFailingWhileTheCameraStaysReachableLosesNothing)
{
    using Mode = ScriptedDnsServer::Mode;
    ScriptedDnsServer::Script shortLived{Mode::answer, {"127.0.0.1"}};
    shortLived.ttl = 1;
    freshDns(shortLived);
    lumo::test::ScopedRecordingLogger log(5);
    const auto handler = lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
    makeAgent();
    m_agent->setHandler(handler.get());
    setNeeded(FakeMetadataTypes::events({kMotion}).get());
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 1, kWait));

    int queued = 0;
    const auto changeFor = [&](std::chrono::milliseconds duration)
    {
        for (const auto until = Clock::now() + duration; Clock::now() < until;)
        {
            SimulatedCamera::Notification motion;
            motion.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
            motion.utcTime = QString("2024-05-01T10:%1:%2.%3Z")
                .arg(queued / 300, 2, 10, QChar('0'))
                .arg(queued / 5 % 60, 2, 10, QChar('0'))
                .arg(queued % 5 * 200, 3, 10, QChar('0'));
            motion.propertyOperation = "Changed";
            motion.data = {{"IsMotion", queued % 2 == 0 ? "true" : "false"}};
            m_camera.queueNotifications({motion});
            ++queued;
            std::this_thread::sleep_for(200ms);
        }
    };
    changeFor(1500ms);
    m_dns->serverFailure(kCameraName);
    changeFor(3s);
    m_dns->set(kCameraName, shortLived);
    changeFor(1s);
    m_dns->setSilent(true);
    changeFor(3s);
    m_dns->setSilent(false);

    EXPECT_TRUE(handler->waitForPackets(static_cast<std::size_t>(queued), kWait))
        << handler->packetCount() << " of " << queued << " changes arrived";
    EXPECT_EQ(m_camera.requestCount(Operation::CreatePullPointSubscription), 1U)
        << "the subscription was lost";
    EXPECT_EQ(m_camera.requestCount(Operation::Unsubscribe), 0U);
    EXPECT_FALSE(log->contains("Events stopped"));
    EXPECT_GE(m_dns->queries(kCameraName), 4) << "the answers were not asked for again";
    // Kept for their second, and the last one through the outage: a few queries, not two for each
    // of the ~3 requests a second that the changes bring.
    EXPECT_LE(m_dns->queries(kCameraName), 20) << "the answers were not kept";
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
