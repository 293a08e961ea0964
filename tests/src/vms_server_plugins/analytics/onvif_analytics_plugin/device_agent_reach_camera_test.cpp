// A camera out of reach (a name its DNS server never answers, a port that refuses) is said to be
// out of reach, with the transport's error, within one connect limit: by the compatibility test,
// by the agent's creation, and by the loop when a pull's name lookup fails. A camera that answers
// GetServices, with a fault even, still gets the GetCapabilities fallback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/utils/ini.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/free_loopback_port.h>
#include <support/recording_logger.h>
#include <support/scripted_dns_server.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

#include "obtained_agent.h"
#include "scaled_loop_durations.h"
#include "scoped_response_timeout.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using test::AgentResult;
using test::errorText;
using test::obtainAgent;

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::sdk::ErrorCode;
using lumo::test::FakeMetadataTypes;
using lumo::test::RecordingDeviceAgentHandler;
using lumo::test::ScriptedDnsServer;
using Clock = std::chrono::steady_clock;
using Operation = SimulatedCamera::Operation;
using Reply = SimulatedCamera::Reply;

/// The connect limit the tests scale the 10 s down to; the fault this guards against took two.
constexpr auto kLimit = 1s;
constexpr auto kSlack = 500ms;
constexpr auto kWait = 5s;
constexpr char kCameraName[] = "camera.lumo.test";
constexpr char kSilentName[] = "silent.lumo.test";
const std::string kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

/// A port on 127.0.0.1 that refuses connects.
std::uint16_t refusingPort()
{
    return lumo::test::freeLoopbackPort(SOCK_STREAM);
}

class DeviceAgentReachTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        DeviceAgent::setDurations(test::scaledLoopDurations());
        m_camera.start();
        m_savedServers = lumo::utils::ini().dnsServers;
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(m_dns.server());
        m_dns.silence(kSilentName);
        m_dns.answer(kCameraName, {"127.0.0.1"});
    }

    void TearDown() override
    {
        m_agent.reset();
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
        m_camera.stop();
        lumo::utils::mutableIni().dnsServers = m_savedServers;
        DeviceAgent::setDurations(DeviceAgent::Durations());
    }

    /// The credentials in the URL's user information only: no line may show them.
    static lumo::sdk::Ptr<lumo::sdk::DeviceInfo> description(const std::string& hostAndPort)
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera-1");
        info->setVendor("Simulated");
        info->setUrl("http://admin:secret@" + hostAndPort + "/onvif/device_service");
        return info;
    }

    std::string cameraByName() const
    {
        return std::string(kCameraName) + ":" + std::to_string(m_camera.port());
    }

    AgentResult obtain(const lumo::sdk::IDeviceInfo* info)
    {
        AgentResult out = obtainAgent(*m_engine, info);
        if (out.agent)
            m_agent = std::move(out.agent);
        return out;
    }

    /// The last line of the compatibility test.
    QString lastNotCompatibleLine() const
    {
        QString found;
        for (const auto& line: m_log->lines())
        {
            if (line.message.startsWith("Not compatible: ") || line.message == "Compatible")
                found = line.message;
        }
        return found;
    }

    lumo::test::ScopedRecordingLogger m_log{6};
    const test::ScopedResponseTimeout m_responseTimeout{kLimit};
    SimulatedCamera m_camera;
    ScriptedDnsServer m_dns;
    lumo::sdk::Ptr<Integration> m_integration = lumo::sdk::makePtr<Integration>();
    lumo::sdk::Ptr<Engine> m_engine{new Engine(m_integration.get())};
    lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> m_agent;

private:
    QString m_savedServers;
};

TEST_F(DeviceAgentReachTest, ACameraOutOfReachIsSaidSoWithinOneLimit)
{
    const struct
    {
        const char* what;
        std::string hostAndPort;
        std::string error; //< How the transport's error begins.
    } cases[] = {
        {"a name the DNS server never answers",
            std::string(kSilentName) + ":" + std::to_string(m_camera.port()),
            "connect: name lookup of silent.lumo.test: timed out"},
        {"a port that refuses", "127.0.0.1:" + std::to_string(refusingPort()), "connect: 127.0.0.1:"},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        const auto info = description(testCase.hostAndPort);

        auto begin = Clock::now();
        EXPECT_FALSE(m_engine->isCompatible(info.get()));
        EXPECT_LT(Clock::now() - begin, kLimit + kSlack) << "the test spent more than one limit";
        const QString line = lastNotCompatibleLine();
        EXPECT_TRUE(line.startsWith(
            QString::fromStdString("Not compatible: the camera could not be reached: " + testCase.error)))
            << line.toStdString();

        begin = Clock::now();
        const AgentResult agent = obtain(info.get());
        EXPECT_LT(Clock::now() - begin, kLimit + kSlack) << "the creation spent more than one limit";
        EXPECT_FALSE(agent.hasAgent);
        EXPECT_EQ(agent.code, ErrorCode::otherError);
        EXPECT_EQ(agent.message.rfind(testCase.error, 0), 0u) << agent.message;

        for (const QString& message: m_log->messages())
            EXPECT_FALSE(message.contains("secret")) << message.toStdString();
        EXPECT_FALSE(agent.message.find("secret") != std::string::npos) << agent.message;
    }
    EXPECT_EQ(m_camera.requestCount(), 0u);
}

TEST_F(DeviceAgentReachTest, ACameraThatAnswersGetServicesGetsTheFallback)
{
    const struct
    {
        const char* what;
        Reply reply;
        bool eventServiceOffered;
        const char* line;
    } cases[] = {
        {"a fault, events in the capabilities",
            Reply::soapFault("env:Sender", "ter:ActionNotSupported", "Not implemented"), true,
            "Compatible"},
        {"an HTTP error, events in the capabilities", Reply::httpError(500), true, "Compatible"},
        {"a fault, no events in the capabilities",
            Reply::soapFault("env:Sender", "ter:ActionNotSupported", "Not implemented"), false,
            "Not compatible: ONVIF Events not supported by device"},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_camera.clearRecords();
        m_camera.setEventServiceOffered(testCase.eventServiceOffered);
        m_camera.pushReply(Operation::GetServices, testCase.reply);
        const auto info = description(cameraByName());
        EXPECT_EQ(m_engine->isCompatible(info.get()), testCase.eventServiceOffered);
        EXPECT_EQ(lastNotCompatibleLine(), testCase.line);
        EXPECT_EQ(m_camera.requestCount(Operation::GetServices), 1u);
        EXPECT_EQ(m_camera.requestCount(Operation::GetCapabilities), 1u);
    }
}

// The loop: a pull whose name lookup fails says so, not that the camera gave no answer in time.
// A name that stops existing fails its lookup once its answer has run out (a server that fails or
// goes silent is met with the last answer instead).
TEST_F(DeviceAgentReachTest, APullWhoseNameLookupFailsSaysSo)
{
    const lumo::sdk::Ptr<RecordingDeviceAgentHandler> handler =
        lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
    const QString expected = "Events stopped, the name lookup failed: ";
    const QString cause = QString(" failed: connect: name lookup of %1").arg(kCameraName);
    ScriptedDnsServer::Script answer{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
    answer.ttl = 1;
    m_dns.set(kCameraName, answer);
    m_camera.setPullMode(SimulatedCamera::PullMode::Hold);
    const AgentResult agent = obtain(description(cameraByName()).get());
    ASSERT_TRUE(agent.hasAgent) << agent.message;
    m_agent->setHandler(handler.get());
    const std::size_t pulls = m_camera.requestCount(Operation::PullMessages);
    lumo::sdk::Result<void> result;
    m_agent->doSetNeededMetadataTypes(&result, FakeMetadataTypes::events({kMotion}).get());
    ASSERT_TRUE(result.isOk());
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, pulls + 1, kWait));

    m_dns.set(kCameraName, ScriptedDnsServer::Script{ScriptedDnsServer::Mode::noSuchName, {}, {}});
    // The held pull ends with its hold; a request after the answer ran out looks the name up.
    EXPECT_TRUE(m_log->waitFor(expected, kWait + std::chrono::seconds(1)))
        << m_log->messages().join("\n").toStdString();
    for (const auto& line: m_log->lines())
    {
        if (line.message.startsWith(expected))
        {
            EXPECT_EQ(line.level, 3);
            const QString operation = line.message.mid(expected.size()).section(' ', 0, 0);
            EXPECT_EQ(operation, "PullMessages") << line.message.toStdString();
            EXPECT_TRUE(line.message.contains(cause)) << line.message.toStdString();
        }
    }
    EXPECT_FALSE(m_log->contains("no answer from the camera in time"));
    m_agent.reset();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
