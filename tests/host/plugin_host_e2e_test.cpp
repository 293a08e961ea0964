// The whole road as the server walks it: the built plugin module loaded with dlopen, driven
// through the SDK interfaces against the simulated camera on loopback.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <camera/simulated_camera.h>
#include <host/host_error.h>
#include <host/plugin_host.h>
#include <support/streaming_server.h>

namespace lumo::host::test {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using Operation = SimulatedCamera::Operation;

constexpr auto kWait = 5s; //< Bound of every wait for the plugin or the camera.

const std::string kMotionId = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";
const std::string kCrossedId = "lumo.onvif.RuleEngine.LineDetector.Crossed";
// The key lists Rule before VideoSourceConfigurationToken, the reverse of the order motion()
// gives, and ends with an empty Key: part.
const std::string kMotionKey =
    "Source:Rule=MotionRule,VideoSourceConfigurationToken=vs1,Key:";

// On text that is not a JSON object, this adds a test failure and returns an empty object, so
// later lookups fail as expectations rather than stop the test.
QJsonObject parseObject(const std::string& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

/// The manifest's name of each event type of its type library, by id.
std::string eventTypeName(const QJsonObject& manifest, const std::string& id)
{
    // Returns an empty string when no event type has the id, which the test treats as a failure.
    for (const QJsonValue& type:
        manifest.value("typeLibrary").toObject().value("eventTypes").toArray())
    {
        if (type.toObject().value("id").toString().toStdString() == id)
            return type.toObject().value("name").toString().toStdString();
    }
    return {};
}

// Returns the flags of the matching type, an empty string when that type has none, and (absent)
// when no type has the id. A missing type therefore never passes for one without flags.
std::string eventTypeFlags(const QJsonObject& manifest, const std::string& id)
{
    for (const QJsonValue& type:
        manifest.value("typeLibrary").toObject().value("eventTypes").toArray())
    {
        if (type.toObject().value("id").toString().toStdString() == id)
            return type.toObject().value("flags").toString().toStdString();
    }
    return "(absent)";
}

// Milliseconds since the epoch times 1000: a time ending in .250 gives a value ending in 250000
// microseconds.
int64_t microseconds(const char* utcText)
{
    return QDateTime::fromString(QString::fromLatin1(utcText), Qt::ISODateWithMs)
        .toMSecsSinceEpoch() * 1000;
}

// A stateful notification: propertyOperation Changed, with IsMotion carrying the state.
SimulatedCamera::Notification motion(const char* utcTime, bool active)
{
    SimulatedCamera::Notification n;
    n.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    n.utcTime = utcTime;
    n.propertyOperation = "Changed";
    // Out of order on purpose: the key sorts its items.
    n.source = {{"VideoSourceConfigurationToken", "vs1"}, {"Rule", "MotionRule"}};
    n.data = {{"IsMotion", active ? "true" : "false"}};
    return n;
}

// A stateless notification with no propertyOperation, carrying ObjectId 7 as data.
SimulatedCamera::Notification crossed(const char* utcTime)
{
    SimulatedCamera::Notification n;
    n.topic = "tns1:RuleEngine/LineDetector/Crossed";
    n.utcTime = utcTime;
    n.source = {{"VideoSourceConfigurationToken", "vs1"}};
    n.data = {{"ObjectId", "7"}};
    return n;
}

/// A stateful motion topic, a stateless line-crossing topic and the topic that the plugin's
/// built-in engine manifest disables.
QList<SimulatedCamera::Topic> topics()
{
    using Topic = SimulatedCamera::Topic;
    SimulatedCamera::MessageDescription motionDescription;
    // Only the motion description is a property, and the agent manifest is expected to report it
    // as stateDependent.
    motionDescription.isProperty = true;
    motionDescription.source = {{"VideoSourceConfigurationToken", "tt:ReferenceToken"},
        {"Rule", "xs:string"}};
    motionDescription.data = {{"IsMotion", "xs:boolean"}};

    SimulatedCamera::MessageDescription crossedDescription;
    crossedDescription.source = {{"VideoSourceConfigurationToken", "tt:ReferenceToken"}};
    crossedDescription.data = {{"ObjectId", "xs:integer"}};

    // ProfileChanged, the topic the engine manifest lists as disabled, so the camera offers three
    // topics and the agent manifest offers two.
    SimulatedCamera::MessageDescription profileDescription;
    profileDescription.source = {{"Token", "tt:ReferenceToken"}};

    return {
        Topic::branch("tns1:RuleEngine", {
            Topic::branch("CellMotionDetector", {Topic::leaf("Motion", motionDescription)}),
            Topic::branch("LineDetector", {Topic::leaf("Crossed", crossedDescription)}),
        }),
        Topic::branch("tns1:Media", {Topic::leaf("ProfileChanged", profileDescription)}),
    };
}

class PluginHostE2eTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The camera starts on a port of its own choosing with credentials matching the device
        // fields, and the device URL is taken from it.
        camera.setTopics(topics());
        camera.setCredentials("operator", "s3cret");
        camera.start();
        device.id = "camera-1";
        device.name = "Camera 1";
        device.url = camera.deviceServiceUrl().toStdString();
        device.login = "operator";
        device.password = "s3cret";
    }

    void TearDown() override
    {
        host.reset(); //< Before the camera, so that a stop's Unsubscribe finds it.
        camera.stop();
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    }

    // Waits until at least count packets have arrived; the tests assert the exact count
    // afterwards.
    bool waitForPackets(std::size_t count)
    {
        return host->deviceAgentHandler()->waitFor(
            [count](const std::vector<ReceivedPacket>& packets) { return packets.size() >= count; },
            kWait);
    }

    SimulatedCamera camera;
    DeviceInfo::Fields device;
    // Held by pointer so that TearDown can destroy the host before stopping the camera.
    std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>();
};

TEST_F(PluginHostE2eTest, DrivesThePluginFromManifestsToEventsAndReleasesEverything)
{
    host->loadPlugin(LUMO_PLUGIN_PATH);
    EXPECT_EQ(host->sdkVersion(), "6.1.2 R1");

    const QJsonObject integration = parseObject(host->integrationManifest());
    EXPECT_EQ(integration.value("id").toString(), "lumo.onvifAnalytics");
    EXPECT_EQ(integration.value("name").toString(), "ONVIF analytics plugin");
    EXPECT_TRUE(integration.value("version").toString().startsWith("1.0.0."));

    host->createEngine();
    const QJsonObject engine = parseObject(host->engineManifest());
    EXPECT_EQ(engine.value("capabilities").toString(), "deviceDependent");
    const QJsonArray disabled = engine.value("disabledTypes").toArray();
    ASSERT_EQ(disabled.size(), 1);
    EXPECT_EQ(disabled[0].toObject().value("eventTypeId").toString(),
        "lumo.onvif.Media.ProfileChanged");

    // Compatibility is checked before any agent exists.
    EXPECT_TRUE(host->isCompatible(device));

    host->obtainDeviceAgent(device);
    const std::string agentManifestText = host->deviceAgentManifest();
    const QJsonObject agentManifest = parseObject(agentManifestText);
    // The disabled ProfileChanged type is left out, and the two offered ids follow the order of
    // the camera's topic tree.
    EXPECT_EQ(PluginHost::offeredEventTypeIds(agentManifestText),
        (std::vector<std::string>{kMotionId, kCrossedId}))
        << "the disabled ProfileChanged type must not be offered";
    EXPECT_EQ(eventTypeFlags(agentManifest, kMotionId), "stateDependent");
    EXPECT_EQ(eventTypeFlags(agentManifest, kCrossedId), "");
    const std::string motionName = eventTypeName(agentManifest, kMotionId);
    const std::string crossedName = eventTypeName(agentManifest, kCrossedId);
    EXPECT_FALSE(motionName.empty());
    EXPECT_FALSE(crossedName.empty());
    EXPECT_EQ(camera.requestCount(Operation::CreatePullPointSubscription), 0u)
        << "no subscription before the server needs a type";

    // Naming needed types starts the subscription, and a held pull shows the agent is now waiting
    // for events.
    host->setNeededEventTypes({kMotionId, kCrossedId});
    ASSERT_TRUE(camera.waitForHeldPulls(1, kWait)) << "the agent should subscribe and pull";
    EXPECT_EQ(camera.requestCount(Operation::CreatePullPointSubscription), 1u);

    // One pull: an activation and a crossing at the same time. Next pull: the same instance
    // active again, which the plugin answers with an inactive copy 1 ms earlier first. Then the
    // deactivation.
    camera.queueNotifications({motion("2024-05-01T10:00:00.250Z", true),
        crossed("2024-05-01T10:00:00.250Z")});
    camera.queueNotifications({motion("2024-05-01T10:00:01.500Z", true)});
    camera.queueNotifications({motion("2024-05-01T10:00:02.000Z", false)});
    // Three batches give four packets, since the repeated activation is preceded by an inactive
    // copy. The packet count appears only in a failure message.
    ASSERT_TRUE(waitForPackets(4)) << host->deviceAgentHandler()->packetCount() << " packet(s)";

    // The two motion events differ only in their fourth field and share kMotionKey; the crossing
    // carries false and an empty key.
    const ReceivedEvent motionActive{kMotionId, motionName, "", true, kMotionKey};
    const ReceivedEvent motionInactive{kMotionId, motionName, "", false, kMotionKey};
    const ReceivedEvent crossing{kCrossedId, crossedName, "", false, ""};
    struct Expected
    {
        int64_t timestampUs;
        std::vector<ReceivedEvent> events;
    };
    // The first pull's two notifications share one timestamp and so one packet. The inactive copy
    // sits 1000 microseconds before the repeated activation.
    const Expected expected[] = {
        {microseconds("2024-05-01T10:00:00.250Z"), {motionActive, crossing}},
        {microseconds("2024-05-01T10:00:01.500Z") - 1000, {motionInactive}}, //< repeated activation
        {microseconds("2024-05-01T10:00:01.500Z"), {motionActive}},
        {microseconds("2024-05-01T10:00:02.000Z"), {motionInactive}},
    };
    const std::vector<ReceivedPacket> packets = host->deviceAgentHandler()->packets();
    ASSERT_EQ(packets.size(), std::size(expected));
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE("packet #" + std::to_string(i));
        EXPECT_TRUE(packets[i].isEventPacket);
        EXPECT_EQ(packets[i].timestampUs, expected[i].timestampUs);
        EXPECT_EQ(packets[i].events, expected[i].events);
    }

    // No Unsubscribe is sent while the agent runs; release() stops it and unsubscribes once.
    EXPECT_EQ(camera.requestCount(Operation::Unsubscribe), 0u);
    const std::vector<std::string> problems = host->release();
    // problems.front() is evaluated only when the expectation fails, so it is never called on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(camera.requestCount(Operation::Unsubscribe), 1u) << "the stop unsubscribes";
    const auto unsubscribes = camera.requests(Operation::Unsubscribe);
    ASSERT_EQ(unsubscribes.size(), 1);
    // subscriptionNumber 1 shows the unsubscribe went to the only subscription created.
    EXPECT_EQ(unsubscribes[0].subscriptionNumber, 1);
    EXPECT_EQ(unsubscribes[0].httpStatus, 200);
    EXPECT_EQ(camera.requestCount(Operation::CreatePullPointSubscription), 1u)
        << "no new subscription after the needed types were cleared";

    // Every object the registry saw created was destroyed, none is alive, and the plugin holds no
    // references to host objects.
    const auto counts = host->registryCounts();
    EXPECT_GT(counts.created, 0);
    EXPECT_EQ(counts.destroyed, counts.created);
    EXPECT_EQ(counts.alive, 0);
    EXPECT_EQ(counts.anomalies, 0);
    EXPECT_EQ(host->hostReferencesHeldByPlugin(), 0);
}

TEST_F(PluginHostE2eTest, OnlyNeededTypesArriveAndAnEmptySetStopsTheSubscription)
{
    host->loadPlugin(LUMO_PLUGIN_PATH);
    host->createEngine();
    host->obtainDeviceAgent(device);

    // Only the crossing type is needed, so the motion notification queued with it must produce no
    // event.
    host->setNeededEventTypes({kCrossedId});
    ASSERT_TRUE(camera.waitForHeldPulls(1, kWait));
    camera.queueNotifications({motion("2024-05-01T11:00:00.000Z", true),
        crossed("2024-05-01T11:00:00.000Z")});
    ASSERT_TRUE(waitForPackets(1));
    const std::vector<ReceivedPacket> packets = host->deviceAgentHandler()->packets();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].events.size(), 1u);
    EXPECT_EQ(packets[0].events[0].typeId, kCrossedId);

    // An empty set unsubscribes at once, before release, and creates no new subscription.
    host->setNeededEventTypes({});
    EXPECT_EQ(camera.requestCount(Operation::Unsubscribe), 1u);
    EXPECT_EQ(camera.requestCount(Operation::CreatePullPointSubscription), 1u);

    EXPECT_TRUE(host->release().empty());
    // With no subscription left, release sends no second Unsubscribe.
    EXPECT_EQ(camera.requestCount(Operation::Unsubscribe), 1u) << "nothing left to unsubscribe";
    EXPECT_EQ(host->registryCounts().alive, 0);
}

TEST_F(PluginHostE2eTest, RefusedCamerasBecomeAnswersAndErrorsWithoutLeaks)
{
    host->loadPlugin(LUMO_PLUGIN_PATH);
    host->createEngine();

    // A camera that does not offer the event service is reported incompatible rather than
    // throwing.
    camera.setEventServiceOffered(false);
    EXPECT_FALSE(host->isCompatible(device));

    camera.setEventServiceOffered(true);
    // With digest authentication and a wrong password, obtaining the agent must throw, name the
    // refusal and not echo the password.
    camera.setAuthMode(SimulatedCamera::AuthMode::HttpDigest);
    DeviceInfo::Fields wrongPassword = device;
    wrongPassword.password = "wrong";
    try
    {
        host->obtainDeviceAgent(wrongPassword);
        ADD_FAILURE() << "a device agent for rejected credentials";
    }
    catch (const HostError& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("unauthorized"), std::string::npos) << what;
        EXPECT_EQ(what.find("wrong"), std::string::npos) << "the password leaked: " << what;
    }
    // The failed attempt leaves no agent handler behind.
    EXPECT_EQ(host->deviceAgentHandler(), nullptr);

    // The right credentials get an agent from the same engine.
    host->obtainDeviceAgent(device);
    EXPECT_EQ(PluginHost::offeredEventTypeIds(host->deviceAgentManifest()).size(), 2u);

    const std::vector<std::string> problems = host->release();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(host->registryCounts().alive, 0);
    EXPECT_EQ(host->registryCounts().anomalies, 0);
}

// A camera that announces a chunk holding a whole answer and then sends without end: the
// compatibility check, on the server's thread, ends within the limits of its exchanges (10 s to
// connect, send and receive each, 30 s in all), each exchange having read at most an answer's
// limit of 8 MiB. Reading whatever comes, it would end only at those limits, if at all.
TEST_F(PluginHostE2eTest, CompatibilityCheckEndsWhileACameraKeepsSending)
{
    host->loadPlugin(LUMO_PLUGIN_PATH);
    host->createEngine();
    // A complete GetServicesResponse offering the event service, sent after the chunk-size line as
    // the start of the announced chunk.
    const std::string envelope = "<?xml version=\"1.0\"?><env:Envelope "
        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Body><tds:GetServicesResponse>"
        "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/events/wsdl</tds:Namespace>"
        "<tds:XAddr>http://192.0.2.1/onvif/event_service</tds:XAddr><tds:Version><tt:Major>2</tt:Major>"
        "<tt:Minor>60</tt:Minor></tds:Version></tds:Service></tds:GetServicesResponse></env:Body></env:Envelope>";
    // Beyond any answer's limit, and within it.
    for (const std::string size: {"fffffffffffff", "7fffff"})
    {
        SCOPED_TRACE(size);
        // Each connection's handler answers with a chunked head, the size line and the envelope,
        // and the streaming server goes on sending after it.
        lumo::test::StreamingServer server({[&](const std::string&)
            {
                return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n" + size + "\r\n" + envelope;
            }});
        DeviceInfo::Fields streaming = device;
        streaming.url = server.url();

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(host->isCompatible(streaming));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        const std::size_t connections = std::size_t(server.connections());
        EXPECT_GE(connections, 1u);
        // Per connection, the bytes sent may reach the 8 MiB answer limit (8 × 1024 × 1024 =
        // 8,388,608), plus 65,536, plus what the server can leave unread. Two connections double
        // the bound.
        EXPECT_LE(server.bytesSent(),
            connections * (8 * 1024 * 1024 + 64 * 1024 + lumo::test::StreamingServer::maxUnreadBytes()));
    }
}

/// A camera whose clock is off by the parameter (seconds) and that refuses tokens more than 60 s
/// from its clock, as many cameras do.
class PluginHostClockE2eTest: public PluginHostE2eTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(PluginHostClockE2eTest, EventsArriveFromACameraWhoseClockIsOff)
{
    // With tokens accepted only within 60 s and a camera clock an hour off, a token dated by the
    // host's clock is refused as stale.
    camera.setAuthMode(SimulatedCamera::AuthMode::WsUsernameToken);
    camera.setTokenFreshness(std::chrono::seconds(60));
    camera.setClockOffset(std::chrono::seconds(GetParam()));
    host->loadPlugin(LUMO_PLUGIN_PATH);
    host->createEngine();
    EXPECT_TRUE(host->isCompatible(device));
    host->obtainDeviceAgent(device);
    EXPECT_EQ(PluginHost::offeredEventTypeIds(host->deviceAgentManifest()).size(), 2u);

    host->setNeededEventTypes({kMotionId});
    ASSERT_TRUE(camera.waitForHeldPulls(1, kWait)) << "the agent should subscribe and pull";
    camera.queueNotifications({motion("2024-05-01T10:00:00.250Z", true)});
    ASSERT_TRUE(waitForPackets(1));
    // The packet time comes from the notification's time and is unaffected by the camera's clock
    // offset.
    EXPECT_EQ(host->deviceAgentHandler()->packets().at(0).timestampUs,
        microseconds("2024-05-01T10:00:00.250Z"));

    // Each question answers one refusal of a token dated by our clock (the open discovery calls
    // do not judge tokens), and after it no token is refused any more.
    std::size_t stale = 0;
    // Counts stale-token refusals: requests flagged wsStale that also got a fault.
    for (const auto& request: camera.requests())
        stale += request.auth.wsStale && !request.faultSubcode.isEmpty() ? 1 : 0;
    const std::size_t questions = camera.requestCount(Operation::GetSystemDateAndTime);
    EXPECT_GE(questions, 1u);
    // The camera must get at least one time query, no more queries than refusals, and at most two
    // refusals in all.
    EXPECT_LE(questions, stale);
    EXPECT_LE(stale, 2u);
    EXPECT_TRUE(host->release().empty());
    EXPECT_EQ(host->registryCounts().alive, 0);
}

// Runs the clock test with the camera an hour ahead and an hour behind, and names each instance
// Ahead or Behind.
INSTANTIATE_TEST_SUITE_P(AnHour, PluginHostClockE2eTest, ::testing::Values(3600, -3600),
    [](const ::testing::TestParamInfo<int>& info)
    { return info.param > 0 ? std::string("Ahead") : std::string("Behind"); });

} // namespace
} // namespace lumo::host::test
