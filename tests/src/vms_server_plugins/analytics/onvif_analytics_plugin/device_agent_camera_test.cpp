/*
 * Drives the ONVIF analytics device agent and engine against a simulated camera over HTTP. The
 * checks cover the requests the camera receives, the manifest built from its topic tree, the
 * packets given to a recording handler, and the log lines written. The base fixture owns the
 * logger, the camera, the handler and the agent; TearDown releases the agent before the camera
 * stops, so its last Unsubscribe is still answered, and requires that the camera recorded no
 * violations. One derived fixture adds an engine for compatibility and failure mapping. Another
 * sets process-wide scaled durations before the camera starts and restores them after it stops, so
 * retries, renews and stops can be watched within seconds.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_names_generator.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>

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
using Operation = SimulatedCamera::Operation;
using Reply = SimulatedCamera::Reply;
using CameraTopic = SimulatedCamera::Topic;
using CameraDescription = SimulatedCamera::MessageDescription;

constexpr auto kWait = 5s; //< Bound of every wait for the camera; answers come in milliseconds.
/// How long a test watches for requests that must not come.
constexpr auto kQuietWindow = 400ms;

// Event type ids the agent derives from the camera's default topics: the topic path without its
// namespace prefix, its parts joined with dots after a fixed prefix.
const QString kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";
const QString kMotionAlarm = "lumo.onvif.VideoSource.MotionAlarm";
const QString kDigitalInput = "lumo.onvif.Device.Trigger.DigitalInput";
const QString kLineCrossing = "lumo.onvif.Analytics.LineCrossing";

QString nameOf(const QString& id)
{
    // The display name the agent is expected to give a type, computed by the same generator the
    // plugin uses, from the id and the prefix that all ids share.
    return EventNamesGenerator::generate(id, u"lumo.onvif.");
}

// A property change in the form the camera's motion detector sends it; the IsMotion item decides
// whether the resulting event is active.
SimulatedCamera::Notification motion(const QString& utcTime, bool active)
{
    SimulatedCamera::Notification notification;
    notification.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    notification.utcTime = utcTime;
    notification.propertyOperation = "Changed";
    notification.data = {{"IsMotion", active ? "true" : "false"}};
    return notification;
}

// A notification that is not a property, on a vendor topic. It reaches the handler as an event
// only while the line crossing type is needed, and as an empty packet otherwise.
SimulatedCamera::Notification lineCrossing(const QString& utcTime)
{
    SimulatedCamera::Notification notification;
    notification.topic = "tnsvendor:Analytics/LineCrossing";
    notification.utcTime = utcTime;
    notification.data = {{"ObjectId", "5"}};
    return notification;
}

int64_t microseconds(const QString& utcTime)
{
    // Packet timestamps are in microseconds. The text is parsed to milliseconds since the epoch
    // and then multiplied by 1000, so digits finer than a millisecond are lost.
    return QDateTime::fromString(utcTime, Qt::ISODateWithMs).toMSecsSinceEpoch() * 1000;
}

class DeviceAgentCameraTest: public ::testing::Test
{
protected:
    // The camera must listen before any agent is made, because the agent's construction already
    // asks it for its event properties.
    void SetUp() override { m_camera.start(); }

    void TearDown() override
    {
        m_agent.reset(); //< Stops the loop while the camera still answers.
        // Any violation the camera recorded during the test fails it here, with the camera's own
        // description of each one.
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
        m_camera.stop();
    }

    lumo::sdk::Ptr<lumo::sdk::DeviceInfo> description(const QString& password = "admin") const
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera-1");
        info->setVendor("Simulated");
        // The camera's own device service URL, so requests reach the port it is bound to.
        info->setUrl(m_camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword(password.toStdString());
        // Shows up as "channel 2" in the log tag of every line from the agent and the engine,
        // which some tests compare exactly.
        info->setChannelNumber(2);
        return info;
    }

    /// The agent with the handler set; the fixture releases it before the camera stops.
    DeviceAgent& makeAgent(const EngineManifest& manifest = {})
    {
        m_agent = lumo::sdk::Ptr<DeviceAgent>(
            new DeviceAgent(description().get(), manifest, "", /*verboseOutput*/ false));
        m_agent->setHandler(m_handler.get());
        return *m_agent;
    }

    void setNeeded(const lumo::sdk::analytics::IMetadataTypes* types)
    {
        // The agent reports through an out-parameter result. Every call here must succeed,
        // including calls with null or empty type sets.
        lumo::sdk::Result<void> result;
        m_agent->doSetNeededMetadataTypes(&result, types);
        EXPECT_TRUE(result.isOk());
    }

    void setNeeded(const std::vector<std::string>& eventTypeIds)
    {
        // Wraps the ids in a metadata types object that holds event types only.
        setNeeded(FakeMetadataTypes::events(eventTypeIds).get());
    }

    /// Needs the motion type and waits until the camera holds the agent's first pull.
    void startPulling()
    {
        setNeeded({kMotion.toStdString()});
        // A held pull is one the camera keeps open while it waits for notifications. Seeing one
        // means the subscription was created and the loop sits in its first pull.
        ASSERT_TRUE(m_camera.waitForHeldPulls(1, kWait));
    }

    QJsonObject manifest() const
    {
        lumo::sdk::Result<const lumo::sdk::IString*> result;
        m_agent->getManifest(&result);
        EXPECT_TRUE(result.isOk());
        // A null value yields an empty object, which the caller's checks then fail on.
        if (!result.value())
            return {};
        const QByteArray text(result.value()->str());
        // The returned string carries a reference owned by the caller, dropped here once its text
        // is copied.
        result.value()->releaseRef();
        const QJsonDocument json = QJsonDocument::fromJson(text);
        EXPECT_TRUE(json.isObject()) << text.toStdString();
        return json.object();
    }

    /// The operations of the subscription loop the camera received, in order.
    std::vector<Operation> loopRequests() const
    {
        std::vector<Operation> operations;
        for (const auto& request: m_camera.requests())
        {
            // Only the four subscription loop operations are kept. Capability and event property
            // requests, such as those made by construction, are left out, so the expected
            // sequences do not depend on them.
            switch (request.operation)
            {
                case Operation::CreatePullPointSubscription:
                case Operation::PullMessages:
                case Operation::Renew:
                case Operation::Unsubscribe:
                    operations.push_back(request.operation);
                    break;
                default:
                    break;
            }
        }
        return operations;
    }

    // Declared first, so it is built before and destroyed after the camera, handler and agent, and
    // it captures every line they write, up to level 6.
    lumo::test::ScopedRecordingLogger m_log{6};
    SimulatedCamera m_camera;
    lumo::sdk::Ptr<RecordingDeviceAgentHandler> m_handler =
        lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
    // Declared last, so even without TearDown it is destroyed before the handler and the camera it
    // uses.
    lumo::sdk::Ptr<DeviceAgent> m_agent;
};

std::string toString(const std::vector<Operation>& operations)
{
    // A space follows each name, the last one included; the expected sequences are written in that
    // form.
    std::string text;
    for (const Operation operation: operations)
        text += SimulatedCamera::toString(operation).toStdString() + " ";
    return text;
}

// ------------------------------------------------------------------------------------------------
// Construction and manifest.

TEST_F(DeviceAgentCameraTest, StandardTopicsBecomeEventTypes)
{
    makeAgent();
    // By the time the constructor returns, it has already fetched the camera's topics and logged
    // its creation.
    EXPECT_TRUE(m_log->contains("DeviceAgent created"));
    const QJsonObject json = manifest();

    struct Expected
    {
        QString id;
        QString provider;
        QString flags;
    };
    // Listed in the order of the camera's default topic tree. The property topics come out
    // stateDependent, while the line crossing topic, which is not a property, has no flag.
    const std::vector<Expected> expected = {
        {kMotion, "ONVIF.RuleEngine", "stateDependent"},
        {kMotionAlarm, "ONVIF.VideoSource", "stateDependent"},
        {kDigitalInput, "ONVIF.Device", "stateDependent"},
        {kLineCrossing, "ONVIF.Analytics", ""},
    };

    // Each type appears twice, at the same index in both lists: once as a supported types entry
    // and once as a type library definition.
    const QJsonArray supported = json.value("supportedTypes").toArray();
    const QJsonArray types = json.value("typeLibrary").toObject().value("eventTypes").toArray();
    ASSERT_EQ(supported.size(), static_cast<int>(expected.size()));
    ASSERT_EQ(types.size(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].id.toStdString());
        const QJsonObject support = supported.at(static_cast<int>(i)).toObject();
        EXPECT_EQ(support.value("eventTypeId").toString(), expected[i].id);
        EXPECT_EQ(support.value("objectTypeId").toString(), "");
        EXPECT_EQ(support.value("attributes").toArray().size(), 0);

        const QJsonObject type = types.at(static_cast<int>(i)).toObject();
        EXPECT_EQ(type.value("id").toString(), expected[i].id);
        EXPECT_EQ(type.value("name").toString(), nameOf(expected[i].id));
        EXPECT_EQ(type.value("provider").toString(), expected[i].provider);
        EXPECT_EQ(type.value("flags").toString(), expected[i].flags);
        EXPECT_FALSE(type.contains("isProperty")) << "only the API record is written";
        EXPECT_FALSE(type.contains("dataKey"));
    }

    // Everything else stays empty.
    EXPECT_EQ(json.value("supportedEventTypeIds").toArray().size(), 0);
    EXPECT_EQ(json.value("supportedObjectTypeIds").toArray().size(), 0);
    EXPECT_EQ(json.value("eventTypes").toArray().size(), 0);
    EXPECT_EQ(json.value("objectTypes").toArray().size(), 0);
    EXPECT_EQ(json.value("groups").toArray().size(), 0);
    EXPECT_TRUE(json.value("deviceAgentSettingsModel").isNull());
    // The settings model key is written with a null value rather than left out.
    EXPECT_TRUE(json.contains("deviceAgentSettingsModel"));
    const QJsonObject library = json.value("typeLibrary").toObject();
    // Every other type library list, whatever keys the writer emits, must be empty.
    for (const QString& key: library.keys())
    {
        if (key != "eventTypes")
        {
            EXPECT_EQ(library.value(key).toArray().size(), 0) << key.toStdString();
        }
    }

    EXPECT_EQ(manifest(), json) << "the manifest never changes";
    EXPECT_TRUE(m_log->contains("Manifest: ")) << "written at level 6";
}

TEST_F(DeviceAgentCameraTest, TopicTreeRulesDisabledAndRepeatedTypes)
{
    // Four descriptions: plain data, a property without a state item, a property with an Alarm
    // item, and a non-property with a State item. Below, only the property with an Alarm item
    // comes out stateDependent.
    CameraDescription plain;
    plain.data = {{"Value"}};
    CameraDescription propertyWithoutState;
    propertyWithoutState.isProperty = true;
    propertyWithoutState.data = {{"Value"}, {"Level"}};
    CameraDescription stateful;
    stateful.isProperty = true;
    stateful.data = {{"Value"}, {"Alarm"}};
    CameraDescription nonPropertyWithState;
    nonPropertyWithState.data = {{"State"}};

    // Branches without leaves give no types. Ids are built from the path without its namespace
    // prefix, so the vendor VideoSource/Alarm and Media/ProfileChanged collide with the standard
    // ones.
    m_camera.setTopics({
        CameraTopic::branch("tns1:Media", {CameraTopic::leaf("ProfileChanged", plain)}),
        CameraTopic::branch("tns1:VideoSource", {
            CameraTopic::leaf("Alarm", nonPropertyWithState),
            CameraTopic::branch("Empty", {}),
            CameraTopic::leaf("Gauge", propertyWithoutState),
        }),
        // The same ids again under another prefix: the first ones stay.
        CameraTopic::branch("tnsvendor:VideoSource", {CameraTopic::leaf("Alarm", stateful)}),
        CameraTopic::branch("tnsvendor:Media", {CameraTopic::leaf("ProfileChanged", plain)}),
        CameraTopic::branch("tnsvendor:Sensor", {CameraTopic::branch("Door", {
            CameraTopic::leaf("Alarm", stateful)})}),
        CameraTopic::branch("tns1:NoLeaves", {CameraTopic::branch("Nothing", {})}),
    });

    EngineManifest engineManifest;
    lumo::vms::api::analytics::TypeSupportInfo disabled;
    disabled.eventTypeId = "lumo.onvif.Media.ProfileChanged";
    // ProfileChanged is disabled through the engine manifest, so it is left out both times it
    // appears in the tree.
    engineManifest.disabledTypes = {disabled};
    makeAgent(engineManifest);

    const QJsonArray types = manifest().value("typeLibrary").toObject().value("eventTypes").toArray();
    struct Expected
    {
        QString id;
        QString provider;
        QString flags;
    };
    // Expected in tree order. The standard Alarm keeps its own description, which is not a
    // property, rather than the later vendor one, which would have been stateDependent.
    const std::vector<Expected> expected = {
        {"lumo.onvif.VideoSource.Alarm", "ONVIF.VideoSource", ""},
        {"lumo.onvif.VideoSource.Gauge", "ONVIF.VideoSource", ""},
        {"lumo.onvif.Sensor.Door.Alarm", "ONVIF.Sensor", "stateDependent"},
    };
    ASSERT_EQ(types.size(), static_cast<int>(expected.size()))
        << QJsonDocument(types).toJson().toStdString();
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const QJsonObject type = types.at(static_cast<int>(i)).toObject();
        EXPECT_EQ(type.value("id").toString(), expected[i].id);
        EXPECT_EQ(type.value("provider").toString(), expected[i].provider);
        EXPECT_EQ(type.value("flags").toString(), expected[i].flags) << expected[i].id.toStdString();
    }

    const auto lines = m_log->lines();
    int disabledLines = 0;
    int existingLines = 0;
    for (const auto& line: lines)
    {
        // Each skipped occurrence of the disabled id logs one line at level 5, with the camera's
        // host, port and channel in the tag. Its two occurrences give two lines.
        if (line.message == "Event type lumo.onvif.Media.ProfileChanged is disabled")
        {
            ++disabledLines;
            EXPECT_EQ(line.level, 5);
            EXPECT_EQ(line.tag,
                QString("onvif_analytics_plugin[127.0.0.1:%1 channel 2]").arg(m_camera.port()));
        }
        // Only the vendor Alarm repeats an id already taken, and that repeat is logged once at
        // level 6.
        if (line.message == "Event type lumo.onvif.VideoSource.Alarm already exists")
        {
            ++existingLines;
            EXPECT_EQ(line.level, 6);
        }
        EXPECT_NE(line.message, "Event type lumo.onvif.Media.ProfileChanged already exists")
            << "a disabled id is not recorded as seen";
    }
    EXPECT_EQ(disabledLines, 2);
    EXPECT_EQ(existingLines, 1);
}

TEST_F(DeviceAgentCameraTest, TopicSetWithoutDescriptionsOffersNothing)
{
    // Branches with no leaf descriptions give an empty manifest rather than a failure.
    m_camera.setTopics({CameraTopic::branch("tns1:Device", {CameraTopic::branch("Trigger", {})})});
    makeAgent();
    const QJsonObject json = manifest();
    EXPECT_EQ(json.value("supportedTypes").toArray().size(), 0);
    EXPECT_EQ(json.value("typeLibrary").toObject().value("eventTypes").toArray().size(), 0);
}

// ------------------------------------------------------------------------------------------------
// The engine against the camera: compatibility and the failure mapping.

class OnvifEngineCameraTest: public DeviceAgentCameraTest
{
protected:
    AgentResult obtain(const lumo::sdk::IDeviceInfo* info)
    {
        AgentResult out = obtainAgent(*m_engine, info);
        out.agent.reset(); //< Released at once, as a server that only tries.
        return out;
    }

    /// What the client reports for the same camera and description.
    std::string clientError(const lumo::sdk::IDeviceInfo* info)
    {
        // A standalone client built from the same description gives the reference error text,
        // which the engine's failure message must match exactly.
        OnvifClient client(*info, lumo::log::Tag("test"));
        const auto result = client.getEventProperties();
        const std::string text = errorText(result.error());
        // The error's message string is a counted reference owned here; it is released after its
        // text has been copied.
        if (result.error().errorMessage())
            result.error().errorMessage()->releaseRef();
        return text;
    }

    lumo::sdk::Ptr<Integration> m_integration = lumo::sdk::makePtr<Integration>();
    // Declared after the integration, so the integration exists when the engine is constructed
    // from it.
    lumo::sdk::Ptr<Engine> m_engine{new Engine(m_integration.get())};
};

TEST_F(OnvifEngineCameraTest, CompatibleWhenTheDeviceOffersTheEventService)
{
    const auto info = description();
    EXPECT_TRUE(m_engine->isCompatible(info.get()));
    EXPECT_TRUE(m_log->contains("Compatible"));

    m_log->clear();
    // With the event service no longer offered, compatibility fails, and the last line gives the
    // reason at level 5, tagged with the camera and channel 2.
    m_camera.setEventServiceOffered(false);
    EXPECT_FALSE(m_engine->isCompatible(info.get()));
    const auto lines = m_log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "Not compatible: ONVIF Events not supported by device");
    EXPECT_EQ(lines.back().level, 5);
    EXPECT_EQ(lines.back().tag,
        QString("onvif_analytics_plugin[127.0.0.1:%1 channel 2]").arg(m_camera.port()));
}

TEST_F(OnvifEngineCameraTest, VendorCorrectionReachesTheCamerasDeviceService)
{
    const auto info = description();
    info->setVendor("AXIS");
    // With this vendor set, the request still goes to the standard device service path on the same
    // host, not to the given path, as the first recorded request's target shows.
    info->setUrl((m_camera.baseUrl() + "/some/other/path").toStdString());
    EXPECT_TRUE(m_engine->isCompatible(info.get()));
    const auto requests = m_camera.requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.first().target, "/onvif/device_service");
}

TEST_F(OnvifEngineCameraTest, AgentCreationMapsFailures)
{
    {
        SCOPED_TRACE("success");
        const AgentResult result = obtain(description().get());
        EXPECT_TRUE(result.hasAgent);
        EXPECT_EQ(result.code, ErrorCode::noError);
        EXPECT_EQ(result.message, "");
    }
    {
        SCOPED_TRACE("the camera refuses the credentials");
        // Digest authentication with a wrong password: the result maps to unauthorized and carries
        // the client's own error text.
        m_camera.setAuthMode(SimulatedCamera::AuthMode::HttpDigest);
        const auto info = description("wrong");
        const std::string expectedText = clientError(info.get());
        const AgentResult result = obtain(info.get());
        EXPECT_FALSE(result.hasAgent);
        EXPECT_EQ(result.code, ErrorCode::unauthorized);
        EXPECT_EQ(result.message, expectedText);
        // Authentication is switched off again so the later blocks of this test reach the camera.
        m_camera.setAuthMode(SimulatedCamera::AuthMode::None);
    }
    {
        SCOPED_TRACE("a fault");
        // A SOAP fault to GetEventProperties maps to otherError.
        m_camera.setReply(Operation::GetEventProperties,
            Reply::soapFault("env:Receiver", "", "Scripted fault"));
        const AgentResult result = obtain(description().get());
        EXPECT_FALSE(result.hasAgent);
        EXPECT_EQ(result.code, ErrorCode::otherError);
        // Removing the scripted reply restores the default answer for the later blocks.
        m_camera.setReply(Operation::GetEventProperties, std::nullopt);
    }
    {
        SCOPED_TRACE("a topic set that does not parse");
        CameraDescription description;
        CameraTopic topic = CameraTopic::leaf("Leaf", description);
        // 110 levels of nesting around one leaf give a topic set the agent does not parse; the
        // failure message must start with a fixed prefix.
        for (int level = 0; level < 110; ++level)
            topic = CameraTopic::branch(QString("Level%1").arg(level), {topic});
        topic.name = "tns1:Deep";
        m_camera.setTopics({topic});
        const AgentResult result = obtain(this->description().get());
        EXPECT_FALSE(result.hasAgent);
        EXPECT_EQ(result.code, ErrorCode::otherError);
        // rfind at position 0 checks that the message starts with the prefix.
        EXPECT_EQ(result.message.rfind("Failed to parse topic set: ", 0), 0U) << result.message;
    }
}

/// Uses up every file descriptor the process may open, while it lives.
class DescriptorExhaustion
{
public:
    DescriptorExhaustion()
    {
        // The current limits are saved so the destructor can restore them.
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        // The soft limit is capped at 4096, so the loop below opens a bounded number of
        // descriptors.
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &lowered);
        // Opens /dev/null until open fails, which leaves no descriptor free for a socket or a
        // file.
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        {
            m_descriptors.push_back(fd);
        }
    }

    ~DescriptorExhaustion()
    {
        for (const int fd: m_descriptors)
            ::close(fd);
        // Every descriptor is closed before the saved limit is restored, so the restored limit
        // never finds more open than it allows.
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    // A copy would close the same descriptors a second time.
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

private:
    rlimit m_saved{};
    std::vector<int> m_descriptors;
};

TEST_F(OnvifEngineCameraTest, EntriesAnswerWhenDescriptorsRunOut)
{
#if defined(LUMO_SANITIZE) || defined(LUMO_TSAN)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own for its checks";
#endif
    // The agent is made before the exhaustion, while it can still reach the camera.
    makeAgent();
    const auto info = description();
    std::string manifestError;
    {
        // Scoped, so the descriptors are freed at the end of this block, before the log is read
        // and the camera is tried again.
        DescriptorExhaustion exhaustion;

        // No exception reaches the server: answers, error results and lines instead.
        bool compatible = true;
        EXPECT_NO_THROW(compatible = m_engine->isCompatible(info.get()));
        EXPECT_FALSE(compatible);

        AgentResult agent;
        EXPECT_NO_THROW(agent = obtain(info.get()));
        EXPECT_FALSE(agent.hasAgent);
        EXPECT_NE(agent.code, ErrorCode::noError);
        // The system's error text for exhausted descriptors reaches the agent creation's message.
        EXPECT_NE(agent.message.find("Too many open files"), std::string::npos) << agent.message;

        lumo::sdk::Result<void> result;
        // Setting needed types and releasing the agent must not throw either, even though no
        // socket can be opened.
        EXPECT_NO_THROW(m_agent->doSetNeededMetadataTypes(
            &result, FakeMetadataTypes::events({kMotion.toStdString()}).get()));
        EXPECT_NO_THROW(m_agent.reset());
    }
    const auto lines = m_log->lines();
    // The compatibility failure is logged at level 3 with the system's error text.
    const auto line = std::find_if(lines.begin(), lines.end(),
        [](const auto& line) { return line.message.startsWith("Compatibility test failed: "); });
    ASSERT_NE(line, lines.end()) << m_log->messages().join("\n").toStdString();
    EXPECT_EQ(line->level, 3);
    EXPECT_TRUE(line->message.contains("Too many open files")) << line->message.toStdString();

    // Once descriptors are there again, so is the camera.
    EXPECT_TRUE(m_engine->isCompatible(info.get()));
}

// ------------------------------------------------------------------------------------------------
// The metadata fetching loop.

TEST_F(DeviceAgentCameraTest, NeededTypesStartASubscriptionAndPulls)
{
    makeAgent();
    // The requests made by construction are cleared, so the sequence starts with the loop's own.
    m_camera.clearRecords();
    startPulling();

    EXPECT_EQ(toString(loopRequests()), "CreatePullPointSubscription PullMessages ");
    const auto create = m_camera.requests(Operation::CreatePullPointSubscription);
    ASSERT_EQ(create.size(), 1);
    // As long as each Renew asks: a subscription the agent loses ends on the camera soon.
    EXPECT_EQ(create[0].initialTerminationTime, "PT130S");
    const auto pull = m_camera.requests(Operation::PullMessages);
    ASSERT_EQ(pull.size(), 1);
    // The pull asks for up to 1024 messages with a one-minute hold, which the camera may give in
    // either duration form.
    EXPECT_EQ(pull[0].messageLimit, "1024");
    EXPECT_TRUE(pull[0].timeout == "PT60S" || pull[0].timeout == "PT1M") << pull[0].timeout.toStdString();
    EXPECT_TRUE(m_log->contains("Needed type: " + kMotion));
}

TEST_F(DeviceAgentCameraTest, PulledNotificationsArriveAsPackets)
{
    makeAgent();
    startPulling();

    const QString t1 = "2024-05-01T10:00:00.000Z";
    const QString t2 = "2024-05-01T10:00:01.000Z";
    // One notification per type: motion is needed, line crossing is not.
    m_camera.queueNotifications({motion(t1, true), lineCrossing(t2)});
    ASSERT_TRUE(m_handler->waitForPackets(2, kWait));

    // A renew, then the next pull.
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 2, kWait));
    const auto renew = m_camera.requests(Operation::Renew);
    ASSERT_EQ(renew.size(), 1);
    // Outlasts the longest pull (twice its 60 s timeout) and the Renew exchange.
    EXPECT_EQ(renew[0].terminationTime, "PT130S");

    // The same activation in the next pull: first its inactive copy, a millisecond earlier.
    const QString t3 = "2024-05-01T10:00:02.000Z";
    m_camera.queueNotifications({motion(t3, true)});
    ASSERT_TRUE(m_handler->waitForPackets(4, kWait));

    const auto packets = m_handler->packets();
    ASSERT_EQ(packets.size(), 4U);
    EXPECT_EQ(packets[0].timestampUs, microseconds(t1));
    ASSERT_EQ(packets[0].events.size(), 1U);
    EXPECT_EQ(packets[0].events[0].typeId, kMotion.toStdString());
    EXPECT_EQ(packets[0].events[0].caption, nameOf(kMotion).toStdString());
    EXPECT_TRUE(packets[0].events[0].isActive);

    EXPECT_EQ(packets[1].timestampUs, microseconds(t2));
    EXPECT_TRUE(packets[1].events.empty()) << "a type not needed gives an empty packet";

    // 1000 microseconds is the millisecond by which the inactive copy comes before the real
    // change.
    EXPECT_EQ(packets[2].timestampUs, microseconds(t3) - 1000);
    ASSERT_EQ(packets[2].events.size(), 1U);
    EXPECT_FALSE(packets[2].events[0].isActive);
    EXPECT_EQ(packets[3].timestampUs, microseconds(t3));
    ASSERT_EQ(packets[3].events.size(), 1U);
    EXPECT_TRUE(packets[3].events[0].isActive);

    // Every packet, empty or not, is an event packet, delivered on a thread other than the test's.
    for (const auto& packet: packets)
    {
        EXPECT_TRUE(packet.isEventPacket);
        EXPECT_NE(packet.thread, std::this_thread::get_id()) << "delivered on the agent's thread";
    }
}

TEST_F(DeviceAgentCameraTest, EmptyPullIsRenewedWithoutPackets)
{
    makeAgent();
    startPulling();
    // An empty answer to the held pull is followed by one Renew and the next pull, with nothing
    // sent to the handler.
    m_camera.answerHeldPulls();
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 2, kWait));
    EXPECT_EQ(m_camera.requestCount(Operation::Renew), 1U);
    EXPECT_EQ(m_handler->packetCount(), 0U);
}

TEST_F(DeviceAgentCameraTest, FailedPullOrRenewResubscribesAtOnce)
{
    // Each case fails one operation once. It gives the loop's request sequence up to the next held
    // pull and whether a new subscription took the first one's place.
    struct Case
    {
        const char* what;
        Operation failing;
        Reply reply;
        std::string sequence;
        bool resubscribes;
    };
    const std::vector<Case> cases = {
        {"pull fault", Operation::PullMessages, Reply::soapFault("env:Receiver", "", "Scripted fault"),
            "CreatePullPointSubscription PullMessages Unsubscribe CreatePullPointSubscription "
            "PullMessages ", true},
        // Decided by the next pull: answered, the subscription lives on, its Renew refused.
        {"renew without answer", Operation::Renew, Reply::reset(),
            "CreatePullPointSubscription PullMessages Renew PullMessages ", false},
        // The subscription lives on until its termination time (130 s), far beyond the next pull.
        {"renew refused", Operation::Renew, Reply::soapFault("env:Receiver", "", "Scripted fault"),
            "CreatePullPointSubscription PullMessages Renew PullMessages ", false},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        makeAgent();
        m_camera.clearRecords();
        const int earlier = m_camera.subscriptions().size();
        // Queued for the next request of that operation only; later requests get the default
        // answers.
        m_camera.pushReply(testCase.failing, testCase.reply);
        // A queued notification lets the first held pull return, so the Renew that follows it is
        // sent.
        if (testCase.failing == Operation::Renew)
            m_camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
        setNeeded({kMotion.toStdString()});

        // A replacement shows as a second creation, a kept subscription as a second pull.
        if (testCase.resubscribes)
            ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 2, kWait));
        else
            ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 2, kWait));
        ASSERT_TRUE(m_camera.waitForHeldPulls(1, kWait));
        EXPECT_EQ(toString(loopRequests()), testCase.sequence);

        // Subscriptions from earlier cases are skipped by index.
        const auto subscriptions = m_camera.subscriptions().mid(earlier);
        ASSERT_EQ(subscriptions.size(), testCase.resubscribes ? 2 : 1);
        EXPECT_EQ(subscriptions[0].active, !testCase.resubscribes)
            << "a failed subscription is unsubscribed, a refused Renew keeps it";
        EXPECT_TRUE(subscriptions.last().active);
        m_agent.reset();
        // Leftover scripted answers are cleared before the next case's agent is made.
        m_camera.clearReplies();
    }
}

TEST_F(DeviceAgentCameraTest, RefusedSubscriptionWaitsForTheRetry)
{
    makeAgent();
    m_camera.setReply(Operation::CreatePullPointSubscription,
        Reply::soapFault("env:Receiver", "", "No more subscriptions"));
    m_camera.clearRecords();
    setNeeded({kMotion.toStdString()});

    // A refused creation logs a 30-second retry wait; this fixture keeps the production durations.
    ASSERT_TRUE(m_log->waitFor("Retry after 30s", kWait)) << m_log->messages().join("\n").toStdString();
    // The quiet window is far shorter than the 30 s wait, so no second creation can come within
    // it.
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(toString(loopRequests()), "CreatePullPointSubscription ");
    EXPECT_EQ(m_camera.requestCount(), 1U) << "nothing else is sent while the retry waits";
    EXPECT_EQ(m_log->count("Retry after 30s"), 1);
    for (const auto& line: m_log->lines())
    {
        if (line.message.startsWith("Retry after"))
        {
            EXPECT_EQ(line.level, 5);
        }
    }

    // A stop while the retry waits sends nothing; the timer never fires.
    m_agent.reset();
    EXPECT_EQ(m_camera.requestCount(), 1U);
    EXPECT_TRUE(m_log->contains("Stop fetching metadata"));
    EXPECT_TRUE(m_log->contains("DeviceAgent destroyed"));
}

TEST_F(DeviceAgentCameraTest, StopWhilePullingSendsOneUnsubscribe)
{
    makeAgent();
    startPulling();
    const std::size_t before = m_camera.requestCount();
    // An answer that takes a while: the stop must wait for it.
    m_camera.pushReply(Operation::Unsubscribe, Reply::delayed(300ms));

    // Object types only: the loop stops and stays stopped.
    const auto objectsOnly = lumo::sdk::makePtr<FakeMetadataTypes>(
        std::vector<std::optional<std::string>>{},
        std::vector<std::optional<std::string>>{std::string("object.type")});
    // The stop runs synchronously, so the delayed Unsubscribe is answered by the time this
    // returns.
    setNeeded(objectsOnly.get());

    // The stop returned after the camera answered the Unsubscribe.
    const auto unsubscribes = m_camera.requests(Operation::Unsubscribe);
    ASSERT_EQ(unsubscribes.size(), 1);
    EXPECT_EQ(unsubscribes[0].httpStatus, 200);
    // The camera numbers subscriptions from 1, so this is the one the agent created.
    EXPECT_EQ(unsubscribes[0].subscriptionNumber, 1);
    // Exactly one request beyond those before the stop: the Unsubscribe, with no Renew or pull.
    EXPECT_EQ(m_camera.requestCount(), before + 1);
    EXPECT_FALSE(m_camera.subscriptions().at(0).active);

    // The abandoned pull's handler never runs: no renew, no new subscription.
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(m_camera.requestCount(), before + 1);

    // A second stop, and the destruction, send nothing.
    setNeeded(objectsOnly.get());
    m_agent.reset();
    EXPECT_EQ(m_camera.requestCount(), before + 1);
    EXPECT_EQ(m_log->count("Stop fetching metadata"), 4) << "the start, two stops, the destruction";
}

TEST_F(DeviceAgentCameraTest, DestroyingThePullingAgentUnsubscribes)
{
    makeAgent();
    startPulling();
    m_agent.reset();
    EXPECT_EQ(m_camera.requestCount(Operation::Unsubscribe), 1U);
    EXPECT_EQ(m_camera.requestCount(Operation::Renew), 0U);
    const auto lines = m_log->messages();
    // The stop is logged before the destruction line, so the Unsubscribe went out from within the
    // release.
    EXPECT_LT(lines.lastIndexOf("Stop fetching metadata"), lines.lastIndexOf("DeviceAgent destroyed"));
}

TEST_F(DeviceAgentCameraTest, DestroyingAnIdleAgentSendsNothing)
{
    makeAgent();
    // An agent that never needed a type holds no subscription, so its release sends nothing.
    const std::size_t before = m_camera.requestCount();
    m_agent.reset();
    EXPECT_EQ(m_camera.requestCount(), before);
    EXPECT_TRUE(m_log->contains("DeviceAgent destroyed"));
}

TEST_F(DeviceAgentCameraTest, NullNeededTypesChangeNothing)
{
    makeAgent();
    startPulling();
    const std::size_t before = m_camera.requestCount();
    m_log->clear();

    // A null types pointer is ignored: the loop, its held pull and its subscription stay as they
    // were.
    setNeeded(static_cast<const lumo::sdk::analytics::IMetadataTypes*>(nullptr));
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(m_camera.requestCount(), before);
    EXPECT_EQ(m_camera.heldPullCount(), 1U);
    EXPECT_FALSE(m_log->contains("Stop fetching metadata"));

    // The loop still runs: a queued message is delivered.
    m_camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
    EXPECT_TRUE(m_handler->waitForPackets(1, kWait));
}

TEST_F(DeviceAgentCameraTest, SameIdsAgainResubscribe)
{
    makeAgent();
    startPulling();
    m_camera.clearRecords();

    // The same set again is not a no-op: the old subscription is unsubscribed before a new one is
    // created.
    setNeeded({kMotion.toStdString()});
    ASSERT_TRUE(m_camera.waitForHeldPulls(1, kWait));
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 1, kWait));
    EXPECT_EQ(toString(loopRequests()), "Unsubscribe CreatePullPointSubscription PullMessages ");
    const auto subscriptions = m_camera.subscriptions();
    ASSERT_EQ(subscriptions.size(), 2);
    EXPECT_FALSE(subscriptions[0].active);
    EXPECT_TRUE(subscriptions[1].active);
}

TEST_F(DeviceAgentCameraTest, NoEventTypeIdsLeaveTheLoopStopped)
{
    makeAgent();
    const std::size_t before = m_camera.requestCount();
    // An empty id list and a types object with no event ids both leave the loop unstarted, so
    // nothing follows the construction's requests.
    setNeeded(std::vector<std::string>{});
    setNeeded(lumo::sdk::makePtr<FakeMetadataTypes>(std::nullopt).get());
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(m_camera.requestCount(), before);
}

// ------------------------------------------------------------------------------------------------
// Stops that really stop, subscriptions that stay alive, no retry storms; with the loop's
// durations scaled down.

/// The server's handler that calls back into the agent from within a delivery, on the agent's
/// I/O thread, as a server may do.
class CallingBackHandler final:
    public lumo::sdk::RefCountable<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    explicit CallingBackHandler(std::function<void()> callBack): m_callBack(std::move(callBack)) {}

    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* /*packet*/) override
    {
        // Only the first delivery runs the call back, and it does so with the mutex released, so
        // other deliveries and the waiting test can still take the lock while the call back runs.
        std::unique_lock lock(m_mutex);
        // Counted under the lock for every delivery, the first one included.
        ++m_packets;
        if (m_called)
            return;
        m_called = true;
        lock.unlock();
        m_callBack();
        lock.lock();
        // Set only after the call back has returned, so a waiter learns the stop did not block
        // within the delivery.
        m_returned = true;
        m_changed.notify_all();
    }
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent*) override {}
    void onManifest(const lumo::sdk::IString*) override {}

    bool waitUntilReturned(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers a notification sent before the wait began.
        return m_changed.wait_for(lock, timeout, [this]() { return m_returned; });
    }

    int packetCount()
    {
        const std::lock_guard lock(m_mutex);
        return m_packets;
    }

private:
    std::function<void()> m_callBack;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_called = false;
    bool m_returned = false;
    int m_packets = 0;
};

class DeviceAgentLoopTest: public DeviceAgentCameraTest
{
protected:
    // The same scaled durations drive the agent and the tests' own waits, so the two stay
    // consistent.
    static DeviceAgent::Durations scaledDurations() { return test::scaledLoopDurations(); }

    void SetUp() override
    {
        // Durations are process-wide and set before the base SetUp, so they are in place before
        // any agent is made.
        DeviceAgent::setDurations(scaledDurations());
        DeviceAgentCameraTest::SetUp();
    }

    void TearDown() override
    {
        DeviceAgentCameraTest::TearDown();
        // Restored after the base TearDown has released the agent, so later fixtures get the
        // production durations.
        DeviceAgent::setDurations(DeviceAgent::Durations());
    }

    int activeSubscriptions() const
    {
        int count = 0;
        for (const auto& subscription: m_camera.subscriptions())
            count += subscription.active ? 1 : 0;
        return count;
    }

    /// After a stop: the camera holds nothing of the agent and hears nothing more from it, also
    /// once a retry would have come.
    void expectStoppedForGood(const std::string& what)
    {
        SCOPED_TRACE(what);
        EXPECT_EQ(activeSubscriptions(), 0) << "the camera still holds a subscription";
        const std::size_t count = m_camera.requestCount();
        // Sleeping one full retry delay plus a margin gives any pending retry or timer time to
        // fire; the request count must not move.
        std::this_thread::sleep_for(scaledDurations().retryDelay + 200ms);
        EXPECT_EQ(m_camera.requestCount(), count) << "a request came after the stop returned: "
            << toString(loopRequests());
    }

    const lumo::sdk::Ptr<FakeMetadataTypes> m_objectsOnly = lumo::sdk::makePtr<FakeMetadataTypes>(
        std::vector<std::optional<std::string>>{},
        std::vector<std::optional<std::string>>{std::string("object.type")});
};

TEST_F(DeviceAgentLoopTest, StopsBetweenAlternatingSetsAreFinalWhenSubscriptionsAreRefused)
{
    struct Case
    {
        const char* what;
        Reply refusal;
    };
    const std::vector<Case> cases = {
        {"fault", Reply::soapFault("env:Receiver", "", "No more subscriptions")},
        // The refusal comes while the stop already runs.
        {"connection closed after 20 ms", Reply::stall(20ms)},
    };
    for (const Case& testCase: cases)
    {
        for (const bool destroy: {false, true})
        {
            SCOPED_TRACE(testing::Message() << testCase.what << ", "
                << (destroy ? "destroyed" : "no event type needed"));
            // Unlike a queued reply, this answer holds for every creation, so each start in the
            // burst is refused.
            m_camera.setReply(Operation::CreatePullPointSubscription, testCase.refusal);
            makeAgent();
            // Twenty quick switches between two types, 1 to 4 ms apart, reach the loop while
            // creations are being refused or retried.
            for (int i = 0; i < 20; ++i)
            {
                setNeeded({(i % 2 ? kMotion : kLineCrossing).toStdString()});
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 4));
            }
            // The last stop is either the release or a set without event types; both must leave no
            // subscription and no request after them.
            if (destroy)
                m_agent.reset();
            else
                setNeeded(m_objectsOnly.get());
            expectStoppedForGood("after the last stop");
            // Releases the agent after the case that did not destroy it; after the other case the
            // pointer is already empty.
            m_agent.reset();
        }
    }
}

TEST_F(DeviceAgentLoopTest, StopDuringCreationUnsubscribesWhatTheCameraCreated)
{
    struct Case
    {
        std::optional<Reply> answer; //< The camera's answer to CreatePullPointSubscription.
        std::chrono::milliseconds stopAfter;
    };
    // The camera's answer is the default one, delayed, stalled and then closed, or refused. Paired
    // with the delay before the stop, each case makes the stop land before, during or after the
    // creation's answer.
    const std::vector<Case> cases = {
        {std::nullopt, 0ms},
        {std::nullopt, 1ms},
        {Reply::delayed(50ms), 0ms},
        {Reply::delayed(50ms), 20ms},
        {Reply::delayed(200ms), 50ms},
        // Refused while the stop waits for the answer: no retry may follow.
        {Reply::stall(50ms), 10ms},
        {Reply::soapFault("env:Receiver", "", "No more subscriptions"), 0ms},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& testCase = cases[i];
        for (const bool destroy: {false, true})
        {
            SCOPED_TRACE(testing::Message() << "case " << i << ", "
                << (destroy ? "destroyed" : "no event type needed"));
            if (testCase.answer)
                m_camera.setReply(Operation::CreatePullPointSubscription, *testCase.answer);
            makeAgent();
            setNeeded({kMotion.toStdString()});
            std::this_thread::sleep_for(testCase.stopAfter);
            if (destroy)
                m_agent.reset();
            else
                setNeeded(m_objectsOnly.get());
            expectStoppedForGood("after the stop");
            m_agent.reset();
            // Scripted replies are cleared so the next case starts from the camera's default
            // answers.
            m_camera.clearReplies();
        }
    }
}

TEST_F(DeviceAgentLoopTest, StopWaitsNoLongerForACameraThatDoesNotAnswerInTime)
{
    struct Case
    {
        const char* what;
        Operation silent;
        bool destroy;
    };
    const std::vector<Case> cases = {
        {"Unsubscribe never answered, destroyed", Operation::Unsubscribe, true},
        {"Unsubscribe never answered, no event type needed", Operation::Unsubscribe, false},
        {"creation never answered, destroyed", Operation::CreatePullPointSubscription, true},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        // The chosen operation is never answered.
        m_camera.setReply(testCase.silent, Reply::stall());
        makeAgent();
        setNeeded({kMotion.toStdString()});
        // For a silent Unsubscribe, the loop must be pulling first, so the stop has a subscription
        // to end; for a silent creation, a short sleep puts the stop inside it.
        if (testCase.silent == Operation::Unsubscribe)
            ASSERT_TRUE(m_camera.waitForHeldPulls(1, kWait));
        else
            std::this_thread::sleep_for(50ms);

        const auto start = std::chrono::steady_clock::now();
        if (testCase.destroy)
            m_agent.reset();
        else
            setNeeded(m_objectsOnly.get());
        const auto took = std::chrono::steady_clock::now() - start;
        // The stop waits at most its scaled timeout, plus a second's margin, then logs that it
        // goes on in the background.
        EXPECT_LT(took, scaledDurations().stopTimeout + 1s) << "the stop waited too long";
        EXPECT_TRUE(m_log->contains("Stop goes on in the background"));

        // Nothing more: the request left pending ends on its own, and nothing follows it.
        const std::size_t count = m_camera.requestCount();
        std::this_thread::sleep_for(scaledDurations().retryDelay + 200ms);
        EXPECT_EQ(m_camera.requestCount(), count);
        m_agent.reset();
        m_camera.clearReplies();
    }
}

TEST_F(DeviceAgentLoopTest, IdleSubscriptionOutlivesThePullsBetweenRenews)
{
    // The camera ends a subscription at its termination time exactly, and holds each pull for the
    // whole timeout: quiet cycles of one pull timeout each.
    makeAgent();
    startPulling();
    // Each quiet cycle is one full pull hold followed by a Renew; four of them must come within 10
    // s.
    ASSERT_TRUE(m_camera.waitForRequests(Operation::Renew, 4, 10s));

    const auto renews = m_camera.requests(Operation::Renew);
    for (const auto& renew: renews)
    {
        EXPECT_EQ(renew.httpStatus, 200) << renew.faultSubcode.toStdString();
        EXPECT_EQ(renew.terminationTime, "PT12S") << "twice the pull timeout and a margin";
    }
    for (const auto& pull: m_camera.requests(Operation::PullMessages))
    {
        // A ResourceUnknown fault on a pull would mean the subscription had ended before it was
        // renewed.
        EXPECT_NE(pull.faultSubcode, "wsrf-rw:ResourceUnknownFault");
    }
    EXPECT_EQ(m_camera.requestCount(Operation::Unsubscribe), 0U);
    EXPECT_EQ(m_camera.requestCount(Operation::CreatePullPointSubscription), 1U);
    ASSERT_EQ(m_camera.subscriptions().size(), 1);
    EXPECT_TRUE(m_camera.subscriptions().at(0).active);
}

TEST_F(DeviceAgentLoopTest, StopFromWithinThePacketHandlerDoesNotWaitThere)
{
    struct Case
    {
        const char* what;
        bool restart; //< The handler needs another type instead of none.
    };
    for (const Case testCase: {Case{"no event type needed", false}, Case{"another type", true}})
    {
        SCOPED_TRACE(testCase.what);
        makeAgent();
        const auto otherTypes = FakeMetadataTypes::events({kLineCrossing.toStdString()});
        // Points to objects that outlive the call back: otherTypes in this iteration, or the
        // fixture's object types.
        const lumo::sdk::analytics::IMetadataTypes* const next =
            testCase.restart ? otherTypes.get() : m_objectsOnly.get();
        // The call back runs on the agent's delivery thread and changes the needed types from
        // there.
        auto handler = lumo::sdk::makePtr<CallingBackHandler>(
            [this, next]()
            {
                lumo::sdk::Result<void> result;
                m_agent->doSetNeededMetadataTypes(&result, next);
            });
        m_agent->setHandler(handler.get());
        const std::size_t before = m_camera.subscriptions().size();
        startPulling();

        // Two notifications in one pull: the change made within the first delivery must drop the
        // second.
        m_camera.queueNotifications(
            {motion("2024-05-01T10:00:00Z", true), motion("2024-05-01T10:00:01Z", false)});
        ASSERT_TRUE(handler->waitUntilReturned(kWait)) << "the stop waited on its own thread";
        EXPECT_EQ(handler->packetCount(), 1) << "the rest of the pull is not delivered";

        // The old subscription goes; with another type needed, a new one comes.
        ASSERT_TRUE(m_camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
        if (testCase.restart)
        {
            ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 2, kWait));
            const auto subscriptions = m_camera.subscriptions().mid(before);
            ASSERT_EQ(subscriptions.size(), 2);
            EXPECT_FALSE(subscriptions[0].active);
            EXPECT_TRUE(subscriptions[1].active);
            EXPECT_EQ(m_camera.requestCount(Operation::Renew), 0U) << "the old pull ends there";
        }
        else
        {
            expectStoppedForGood("no event type needed");
            EXPECT_EQ(m_camera.requestCount(Operation::Renew), 0U);
        }

        m_agent.reset();
        EXPECT_EQ(activeSubscriptions(), 0);
        m_camera.clearRecords();
    }
}

/// A fault the camera answers after holding the request for `hold`.
Reply heldFault(std::chrono::milliseconds hold)
{
    Reply reply = Reply::soapFault("env:Receiver", "", "Scripted fault");
    // The delay makes the camera hold the request for that long before answering with the fault.
    reply.delay = hold;
    return reply;
}

TEST_F(DeviceAgentLoopTest, FailingSubscriptionsAreRetriedWithGrowingWaits)
{
    struct Case
    {
        const char* what;
        Operation failing;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {"pull fault", Operation::PullMessages,
            Reply::soapFault("env:Receiver", "", "Scripted fault")},
        {"pull HTTP 500", Operation::PullMessages, Reply::httpError(500)},
        {"pull reset", Operation::PullMessages, Reply::reset()},
        // Each subscription lives longer than the wait, yet never delivers.
        {"pull held, then a fault", Operation::PullMessages,
            heldFault(scaledDurations().retryDelay + 50ms)},
        {"creation refused", Operation::CreatePullPointSubscription,
            Reply::soapFault("env:Receiver", "", "No more subscriptions")},
    };
    // Seven creations give enough retries for the waits to reach the full retry delay by the last
    // gap.
    constexpr std::size_t kAttempts = 7;
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_camera.setReply(testCase.failing, testCase.reply);
        makeAgent();
        m_camera.clearRecords();
        setNeeded({kMotion.toStdString()});
        ASSERT_TRUE(m_camera.waitForRequests(
            Operation::CreatePullPointSubscription, kAttempts, 10s)) << "the loop goes on retrying";

        // Without the waits: thousands of requests by now. With them, one create, pull (and
        // renew) and unsubscribe per attempt, and the waits grow up to the retry delay.
        const auto creates = m_camera.requests(Operation::CreatePullPointSubscription);
        // At most four requests per attempt (creation, pull, Renew, Unsubscribe), plus four to
        // spare.
        EXPECT_LE(m_camera.requestCount(), 4 * kAttempts + 4) << toString(loopRequests());
        // The gap between the sixth and seventh creations must be about one full retry delay.
        const auto lastGap = creates.at(kAttempts - 1).received - creates.at(kAttempts - 2).received;
        EXPECT_GE(lastGap, scaledDurations().retryDelay - 50ms);
        EXPECT_LT(lastGap, scaledDurations().retryDelay + 1s);

        // One warning with the camera's answer, whatever the number of retries.
        EXPECT_EQ(m_log->count("Events stopped"), 1) << m_log->messages().join("\n").toStdString();
        for (const auto& line: m_log->lines())
        {
            if (line.message.startsWith("Events stopped"))
            {
                EXPECT_EQ(line.level, 3);
                EXPECT_TRUE(line.message.contains(SimulatedCamera::toString(testCase.failing)))
                    << line.message.toStdString();
            }
        }
        EXPECT_FALSE(m_log->contains("Events flow again"));

        // Once the camera works again, one line says so.
        m_camera.setPullMode(SimulatedCamera::PullMode::Hold);
        m_camera.clearReplies();
        ASSERT_TRUE(m_log->waitFor("Events flow again", kWait));
        for (const auto& line: m_log->lines())
        {
            if (line.message == "Events flow again")
            {
                EXPECT_EQ(line.level, 4);
            }
        }
        m_camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
        EXPECT_TRUE(m_handler->waitForPackets(1, kWait));
        EXPECT_EQ(m_log->count("Events stopped"), 1);
        EXPECT_EQ(m_log->count("Events flow again"), 1);
        m_agent.reset();
        // A fresh handler, so the next case's packet count starts at zero.
        m_handler = lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
    }
}

TEST_F(DeviceAgentLoopTest, HealthySubscriptionIsReplacedAtOnceAfterEarlierFailures)
{
    // Two subscriptions fail before they pull: the second one is retried after a wait. The third
    // delivers its first pull at once, is renewed and lives a while, until its third pull fails:
    // a new one at once. The first wait is long against the second subscription's short life,
    // also on a slow machine, so that a wait is left after it.
    DeviceAgent::Durations durations = scaledDurations();
    // The first wait after a failure; 300 ms is long enough that some of it is left after the
    // second subscription's quick failure.
    durations.shortRetryDelay = 300ms;
    DeviceAgent::setDurations(durations);
    // Each new subscription starts with a motion notification, so its first answered pull
    // delivers.
    m_camera.setInitialNotifications({motion("2024-05-01T10:00:00Z", true)});
    const Reply fault = Reply::soapFault("env:Receiver", "", "Scripted fault");
    // Pull answers in order: two faults, two immediate answers, then one fault; later pulls get
    // the default held answer.
    m_camera.pushReply(Operation::PullMessages, fault, 2);
    m_camera.pushReply(Operation::PullMessages, Reply::delayed(0ms), 2);
    m_camera.pushReply(Operation::PullMessages, fault);
    makeAgent();
    setNeeded({kMotion.toStdString()});
    ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 4, kWait));
    ASSERT_TRUE(m_camera.waitForRequests(Operation::Renew, 2, kWait));
    // Only the second failure waits; the first subscription is replaced at once.
    EXPECT_EQ(m_log->count("Retry after"), 1) << m_log->messages().join("\n").toStdString();
    // The first wait, less the time the failed subscription lived.
    for (const auto& line: m_log->lines())
    {
        if (!line.message.startsWith("Retry after "))
            continue;
        // Strips the 12-character "Retry after " prefix and the trailing "s" to read the wait in
        // seconds, which must be positive and at most the 300 ms first wait.
        QString wait = line.message.mid(12);
        EXPECT_TRUE(wait.endsWith("s")) << line.message.toStdString();
        wait.chop(1);
        EXPECT_GT(wait.toDouble(), 0) << line.message.toStdString();
        EXPECT_LE(wait.toDouble(), 0.3) << line.message.toStdString();
    }

    // The fourth lives on (its pulls held for the whole timeout, renewed), then fails: a new one
    // at once.
    ASSERT_TRUE(m_camera.waitForRequests(Operation::Renew, 3, kWait));
    m_log->clear();
    // A failure after the subscription has lived long enough is replaced at once, with no wait and
    // no stopped warning.
    m_camera.pushReply(Operation::PullMessages, Reply::httpError(500));
    ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 5, kWait));
    EXPECT_FALSE(m_log->contains("Retry after")) << m_log->messages().join("\n").toStdString();
    EXPECT_FALSE(m_log->contains("Events stopped"));
}

TEST_F(DeviceAgentLoopTest, EmptyPullsAnsweredAtOnceArePacedButPullsWithMessagesAreNot)
{
    // A camera that ignores the pull timeout and answers every pull at once with nothing.
    m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    makeAgent();
    m_camera.clearRecords();
    setNeeded({kMotion.toStdString()});
    constexpr auto kWindow = 1s;
    std::this_thread::sleep_for(kWindow);

    // Without the pause: thousands of requests. With it, one pull and one Renew per pause.
    const std::vector<Operation> operations = loopRequests();
    // The number of pauses that fit in the window; each allows one pull and one Renew, with slack
    // for the creation and timing.
    const std::size_t cycles = kWindow / scaledDurations().emptyPullPause;
    EXPECT_LE(operations.size(), 2 * cycles + 6) << toString(operations);
    EXPECT_GE(m_camera.requestCount(Operation::PullMessages), 3U) << "the loop goes on pulling";
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations[0], Operation::CreatePullPointSubscription);
    for (std::size_t i = 1; i < operations.size(); ++i)
    {
        // After the creation at index 0, odd positions are pulls and even ones are Renews.
        EXPECT_EQ(operations[i], i % 2 ? Operation::PullMessages : Operation::Renew)
            << "every pull is followed by a Renew: " << toString(operations);
    }
    m_agent.reset();

    // A pull that gave messages is followed at once, and a stop during a pause is final.
    DeviceAgent::Durations durations = scaledDurations();
    // A pause far longer than the wait below: three packets within half of it show that pulls with
    // messages are not paused.
    durations.emptyPullPause = 1500ms;
    DeviceAgent::setDurations(durations);
    for (const bool destroy: {false, true})
    {
        SCOPED_TRACE(destroy ? "destroyed" : "no event type needed");
        m_handler = lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
        makeAgent();
        m_camera.clearRecords();
        // Three separate queues, one notification each: the first three pulls each deliver one,
        // back to back.
        m_camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
        m_camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
        m_camera.queueNotifications({motion("2024-05-01T10:00:02Z", true)});
        setNeeded({kMotion.toStdString()});
        EXPECT_TRUE(m_handler->waitForPackets(3, durations.emptyPullPause / 2))
            << "a pull with messages waited: " << toString(loopRequests());

        // The fourth pull comes back empty: its Renew, then the pause, which the stop finds.
        ASSERT_TRUE(m_camera.waitForRequests(Operation::Renew, 4, kWait));
        // A short sleep puts the stop inside the pause that follows the fourth Renew.
        std::this_thread::sleep_for(100ms);
        if (destroy)
            m_agent.reset();
        else
            setNeeded(m_objectsOnly.get());
        EXPECT_EQ(activeSubscriptions(), 0) << "the camera still holds a subscription";
        EXPECT_EQ(m_camera.requestCount(Operation::Unsubscribe), 1U);
        const std::size_t count = m_camera.requestCount();
        std::this_thread::sleep_for(durations.emptyPullPause + 200ms);
        EXPECT_EQ(m_camera.requestCount(), count) << "the paused pull came after the stop: "
            << toString(loopRequests());
        m_agent.reset();
    }
}

TEST_F(DeviceAgentLoopTest, StopsAtRandomMomentsOfABusyLoopAreFinal)
{
    // Pulls answered at once and the odd failure or slow answer keep the loop in every state.
    m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    // A fixed seed gives the same sequence of faults and timings on every run.
    std::mt19937 random(20240501);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // At most 24 rounds, fewer if 20 s run out first.
    for (int round = 0; round < 24 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        m_camera.clearReplies();
        // One of four scripts per round: failing pulls, slow creations, refused Renews, or none.
        switch (random() % 4)
        {
            case 0:
                m_camera.pushReply(Operation::PullMessages, Reply::httpError(500), 3);
                break;
            case 1:
                m_camera.setReply(Operation::CreatePullPointSubscription, Reply::delayed(20ms));
                break;
            case 2:
                m_camera.pushReply(Operation::Renew, Reply::soapFault("env:Receiver", "", "No"), 2);
                break;
            default:
                break;
        }
        makeAgent();
        setNeeded({kMotion.toStdString()});
        // Zero to two switches to other types before the stop, at random moments.
        for (int restart = static_cast<int>(random() % 3); restart > 0; --restart)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
            setNeeded({(restart % 2 ? kLineCrossing : kMotion).toStdString()});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        if (random() % 2)
            m_agent.reset();
        else
            setNeeded(m_objectsOnly.get());

        EXPECT_EQ(activeSubscriptions(), 0) << "the camera still holds a subscription";
        const std::size_t count = m_camera.requestCount();
        // The count must stay put for a short while after the stop returns.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(m_camera.requestCount(), count) << "a request came after the stop returned";
        m_agent.reset();
    }
}

// ------------------------------------------------------------------------------------------------
// Cameras that refuse Renew or lose creation answers: no storm, nothing kept on the camera.

using test::ScopedResponseTimeout;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // Polls every 10 ms and returns false once the deadline has passed with the condition still
    // false.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// The n-th change of a series, each at a time of its own.
SimulatedCamera::Notification change(int n)
{
    // Change n comes n seconds after a fixed base time, so each change has its own timestamp and
    // counts once in the delivered set.
    return lineCrossing(SimulatedCamera::Notification::utcTimeText(
        QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate).addSecs(n)));
}

TEST_F(DeviceAgentLoopTest, CameraRefusingEveryRenewStillDeliversWithoutAStorm)
{
    // Production durations scaled down twenty times: pulls held 3 s (60 s), subscriptions asked
    // for 7 s (130 s), 500 ms for each step of a request (10 s), healthy after 3 s (a minute),
    // retries up to 1.5 s (30 s). The camera answers every pull soon (after 150 ms at most: the
    // pull rate's cap is not scaled), keeps events per subscription and starts each with its
    // Initialized state, as cameras do. Changes come further apart than a replacement takes (an
    // Unsubscribe and a creation): each replacement may lose the one change queued meanwhile.
    constexpr int kScale = 20;
    // One scaled minute: 60 s / 20 = 3 s.
    constexpr auto kMinute = std::chrono::milliseconds(60s) / kScale;
    DeviceAgent::Durations durations = scaledDurations();
    durations.pullTimeout = 3s;
    durations.renewMargin = 1s;
    durations.healthyLifetime = kMinute;
    durations.shortRetryDelay = 50ms;
    // 30 s / 20 = 1.5 s.
    durations.retryDelay = std::chrono::milliseconds(30s) / kScale;
    durations.emptyPullPause = 50ms;
    DeviceAgent::setDurations(durations);
    // Each step of a request may take 10 s / 20 = 500 ms.
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    SimulatedCamera::Notification initialized = motion("2024-05-01T09:00:00Z", false);
    initialized.propertyOperation = "Initialized";
    // Each subscription has its own queue, so a change queued while one is being replaced may go
    // with it; each new one first delivers its Initialized state.
    m_camera.setQueuePerSubscription(true);
    m_camera.setInitialNotifications({initialized});
    constexpr auto kInterval = 300ms; //< Between two changes.
    m_camera.setMaxPullHold(150ms);
    m_camera.setReply(Operation::Renew,
        Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Renew is not supported"));
    makeAgent();
    setNeeded({kLineCrossing.toStdString()});
    ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 1, kWait));

    // A change every 300 ms for two minutes: each subscription lives about 5.5 s (7 s granted,
    // replaced when less than a pull without hold may take is left), so one is replaced on the way.
    constexpr auto kRun = kMinute * 2;
    // kRun is 6 s, so 6 s / 300 ms = 20 changes.
    constexpr int kChanges = kRun / kInterval;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i)
    {
        // Sleeping until a fixed offset from the start keeps the changes on a 300 ms grid without
        // drift.
        std::this_thread::sleep_until(start + i * kInterval);
        m_camera.queueNotifications({change(i)});
    }
    const auto end = std::chrono::steady_clock::now();
    const auto delivered = [this]()
    {
        // Counted by distinct timestamps, so a change delivered by two subscriptions counts once.
        std::set<int64_t> times;
        for (const auto& packet: m_handler->packets())
        {
            for (const auto& event: packet.events)
            {
                if (event.typeId == kLineCrossing.toStdString())
                    times.insert(packet.timestampUs);
            }
        }
        return static_cast<int>(times.size());
    };
    // Gives the last changes up to 500 ms to arrive; the count is checked below, not here.
    waitUntil([&]() { return delivered() >= kChanges; }, 500ms);

    // Before: a new subscription after every pull, its first pull Initialized only, so hardly any
    // change delivered. Now each lives until its termination time comes near.
    int creations = 0;
    for (const auto& request: m_camera.requests(Operation::CreatePullPointSubscription))
        creations += request.received >= start && request.received < end ? 1 : 0;
    // At most three creations per scaled minute, plus one: 3 * 6000 / 3000 + 1 = 7.
    EXPECT_LE(creations, 3 * kRun / kMinute + 1) << toString(loopRequests());
    // At least 90 %: 18 of the 20 changes, allowing for one lost per replacement.
    EXPECT_GE(delivered(), kChanges * 9 / 10) << "of " << kChanges << " changes";
    EXPECT_FALSE(m_log->contains("Retry after")) << "no pause in the events";
    EXPECT_FALSE(m_log->contains("Events stopped"));

    // Logged once at level 3, with the fault's subcode, however many Renews are refused.
    EXPECT_EQ(m_log->count("Renew refused by the camera"), 1)
        << m_log->messages().join("\n").toStdString();
    for (const auto& line: m_log->lines())
    {
        if (line.message.startsWith("Renew refused by the camera"))
        {
            EXPECT_EQ(line.level, 3);
            EXPECT_TRUE(line.message.contains("ActionNotSupported")) << line.message.toStdString();
        }
    }
    // Each subscription is replaced while still on the camera: no pull found it gone.
    for (const auto& pull: m_camera.requests(Operation::PullMessages))
    {
        EXPECT_NE(pull.faultSubcode, "wsrf-rw:ResourceUnknownFault");
    }
}

TEST_F(DeviceAgentLoopTest, SubscriptionNotRenewedIsPulledWithShorterHoldsUntilItsEnd)
{
    // Scaled as above: a full pull's exchange may take 4.5 s (3 s held, 500 ms for each of three
    // steps), one without hold 1.5 s. The camera refuses Renew and grants 4 s, less than a full
    // pull may take, and holds each pull 150 ms.
    DeviceAgent::Durations durations = scaledDurations();
    durations.pullTimeout = 3s;
    durations.renewMargin = 1s;
    durations.healthyLifetime = 3s;
    durations.emptyPullPause = 50ms;
    DeviceAgent::setDurations(durations);
    const ScopedResponseTimeout responseTimeout(500ms);
    // The camera grants each subscription at most 4 s, whatever the agent asks for.
    m_camera.setMaxSubscriptionTime(4s);
    m_camera.setMaxPullHold(150ms);
    m_camera.setReply(Operation::Renew,
        Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Renew is not supported"));
    makeAgent();
    setNeeded({kLineCrossing.toStdString()});
    ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 1, kWait));
    // After 3.2 s of pulling, the camera's subscriptions are taken before the release ends them.
    std::this_thread::sleep_for(3200ms);
    const auto subscriptions = m_camera.subscriptions();
    m_agent.reset();

    // Before: replaced after its first pull, as a full one would outlast it. Now pulled with holds
    // shortened to its time left, in whole seconds, and replaced once less than a second's hold
    // is left (about 1.5 s after its creation).
    ASSERT_GE(subscriptions.size(), 2) << "replaced before its end: " << toString(loopRequests());
    EXPECT_LE(subscriptions.size(), 4) << toString(loopRequests());
    // Each subscription but the last, which the release cut short, must have had at least four
    // pulls.
    for (int i = 0; i + 1 < subscriptions.size(); ++i)
    {
        EXPECT_GE(subscriptions[i].pulls, 4) << "subscription " << subscriptions[i].number << ": "
            << toString(loopRequests());
    }
    bool shortened = false;
    for (const auto& pull: m_camera.requests(Operation::PullMessages))
    {
        // Any hold other than the full 3 s shows that holds were shortened.
        shortened = shortened || pull.timeout != "PT3S";
        EXPECT_FALSE(pull.timeout.contains('.')) << "a hold in a fraction of seconds: "
            << pull.timeout.toStdString();
        EXPECT_NE(pull.faultSubcode, "wsrf-rw:ResourceUnknownFault") << "pulled after its end";
    }
    EXPECT_TRUE(shortened);
}

TEST_F(DeviceAgentLoopTest, SubscriptionLostRightAfterAnAcceptedRenewIsNotHealthy)
{
    // Every subscription's first pull and its Renew succeed, its next pull finds it gone: an
    // accepted Renew is no proof of health until a pull after it delivers.
    DeviceAgent::Durations durations = scaledDurations();
    durations.healthyLifetime = 10s;
    durations.shortRetryDelay = 200ms;
    durations.retryDelay = 1600ms;
    durations.emptyPullPause = 5ms;
    DeviceAgent::setDurations(durations);
    m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    // A hundred subscriptions' worth of answers, alternating: a first pull answered at once, then
    // one that finds the subscription gone.
    for (int i = 0; i < 100; ++i)
    {
        m_camera.pushReply(Operation::PullMessages, Reply::delayed(0ms));
        m_camera.pushReply(Operation::PullMessages, Reply::soapFault(
            "env:Sender", "wsrf-rw:ResourceUnknownFault", "No such subscription", 400));
    }
    makeAgent();
    setNeeded({kMotion.toStdString()});
    ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 1, kWait));
    constexpr auto kWatched = 2500ms;
    std::this_thread::sleep_for(kWatched);

    // Before: a new subscription as soon as the last one was unsubscribed, 15 and more in that
    // time. Now the second comes at once, each later one after the growing waits (200 ms doubled
    // up to 1.6 s) at the soonest: at most 5, one more for good measure.
    const auto creates = m_camera.requests(Operation::CreatePullPointSubscription);
    // Three, plus one for each wait that ends within the watched 2.5 s, starting at 200 ms and
    // doubling up to 1.6 s: the waits end at 0.2, 0.6 and 1.4 s, and the next at 3.0 s is past the
    // window, so the bound is 6.
    std::size_t bound = 3;
    auto wait = durations.shortRetryDelay;
    for (auto waited = wait; waited <= kWatched; wait = std::min(2 * wait, durations.retryDelay),
        waited += wait)
    {
        ++bound;
    }
    std::size_t inWindow = 0;
    for (const auto& create: creates)
        inWindow += create.received - creates.at(0).received <= kWatched ? 1 : 0;
    EXPECT_LE(inWindow, bound) << toString(loopRequests());
    EXPECT_GE(m_camera.requestCount(Operation::Renew), 2U) << "each Renew was accepted";
    EXPECT_TRUE(m_log->contains("Events stopped")) << m_log->messages().join("\n").toStdString();
    m_agent.reset();
    m_camera.clearReplies();
}

TEST_F(DeviceAgentLoopTest, RenewRefusedAsUnknownIsDecidedByTheNextPull)
{
    const Reply unknown = Reply::soapFault(
        "env:Sender", "wsrf-rw:ResourceUnknownFault", "No such subscription", 400);
    const Reply pullFound = Reply::delayed(0ms);
    struct Case
    {
        const char* what;
        Reply renewReply;
        Reply nextPull; //< The answer to the pull after the Renew.
        bool replaced; //< The subscription is given up after that pull.
    };
    const std::vector<Case> cases = {
        {"unknown, the next pull answered", unknown, pullFound, false},
        {"unknown as the camera's own fault, the next pull answered", Reply::soapFault("env:Receiver",
            "wsrf-rw:ResourceUnknownFault", "No such subscription"), pullFound, false},
        {"unknown, the next pull finds it gone", unknown, unknown, true},
        {"unknown, the next pull failed", unknown, Reply::httpError(500), true},
        {"Renew not supported", Reply::soapFault("env:Receiver", "ter:ActionNotSupported",
            "Renew is not supported"), pullFound, false},
    };
    // A pull's whole exchange takes far less than the subscription's time.
    const ScopedResponseTimeout responseTimeout(500ms);
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_camera.clearRecords();
        // Immediate pulls make the first pull, the Renew and the next pull happen at once;
        // switching back to Hold below parks the pull after them.
        m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
        m_camera.pushReply(Operation::Renew, testCase.renewReply);
        // The first pull is answered at once; the pull after the Renew gets the case's answer.
        m_camera.pushReply(Operation::PullMessages, pullFound);
        m_camera.pushReply(Operation::PullMessages, testCase.nextPull);
        makeAgent();
        setNeeded({kMotion.toStdString()});
        ASSERT_TRUE(m_camera.waitForRequests(Operation::PullMessages, 3, kWait));
        m_camera.setPullMode(SimulatedCamera::PullMode::Hold);
        const auto pulls = m_camera.requests(Operation::PullMessages);
        if (testCase.replaced)
        {
            // Unsubscribed (it may still be there), then a new one pulled.
            const std::string expected = "CreatePullPointSubscription PullMessages Renew "
                "PullMessages Unsubscribe CreatePullPointSubscription PullMessages ";
            // rfind at 0 checks that the sequence starts with the expected prefix; later requests
            // may follow.
            EXPECT_EQ(toString(loopRequests()).rfind(expected, 0), 0U) << toString(loopRequests());
            EXPECT_FALSE(m_log->contains("Renew refused by the camera"));
        }
        else
        {
            // Pulled on without Renews: the camera cannot renew what it still serves.
            const std::string expected = "CreatePullPointSubscription PullMessages Renew "
                "PullMessages PullMessages ";
            EXPECT_EQ(toString(loopRequests()).rfind(expected, 0), 0U) << toString(loopRequests());
            // The third pull went to the same subscription as the first.
            EXPECT_EQ(pulls.at(2).subscriptionNumber, pulls.at(0).subscriptionNumber);
            EXPECT_EQ(m_camera.requestCount(Operation::Renew), 1U);
            EXPECT_EQ(m_camera.requestCount(Operation::Unsubscribe), 0U);
            EXPECT_EQ(m_log->count("Renew refused by the camera"), 1)
                << m_log->messages().join("\n").toStdString();
        }
        m_agent.reset();
        m_camera.clearReplies();
    }
}

TEST_F(DeviceAgentLoopTest, SubscriptionsWhoseCreationAnswerIsLostEndOnTheCameraSoon)
{
    // Subscriptions asked for 2 s; the client gives up an answer after 300 ms. The camera takes
    // at most 2 subscriptions: two lost ones keep every later creation refused until they end.
    DeviceAgent::Durations durations = scaledDurations();
    // With no margin, the creation asks for 2 s, as the check on initialTerminationTime below
    // expects.
    durations.renewMargin = 0s;
    DeviceAgent::setDurations(durations);
    constexpr auto kTermination = 2s;
    const ScopedResponseTimeout responseTimeout(300ms);
    // Ends on the camera at kTermination; a creation refused just before waits one retry delay,
    // and the one after that another; a second for a loaded machine. Without the short
    // termination time, ten minutes.
    const auto bound = kTermination + 2 * durations.retryDelay + 1s;

    struct Case
    {
        const char* what;
        std::optional<Reply> answer; //< For the first two creations.
        bool unusableAddress = false; //< The first two name "urn:uuid:<n>" and an id.
    };
    const std::vector<Case> cases = {
        {"answered after the client's limit", Reply::delayed(1s)},
        {"answer cut mid-way", Reply::closeMidResponse()},
        {"address the agent cannot use", std::nullopt, true},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_camera.stop(); //< Afresh: no subscription of an earlier case counts.
        // Two lost subscriptions fill the camera, so every later creation is refused until one of
        // them ends.
        m_camera.setMaxSubscriptions(2);
        if (testCase.answer)
            m_camera.pushReply(Operation::CreatePullPointSubscription, *testCase.answer, 2);
        if (testCase.unusableAddress)
        {
            m_camera.setSubscriptionReference(SimulatedCamera::SubscriptionReference::custom(
                "urn:uuid:{n}", SimulatedCamera::SubscriptionReference::Id::Generated));
        }
        m_camera.start();
        makeAgent();
        setNeeded({kMotion.toStdString()});
        if (testCase.unusableAddress)
        {
            ASSERT_TRUE(m_camera.waitForRequests(Operation::CreatePullPointSubscription, 2, kWait));
            // Later creations get usable addresses again.
            m_camera.setSubscriptionReference({});
        }

        // A held pull means a creation finally succeeded; it must come within the bound after the
        // first creation.
        ASSERT_TRUE(m_camera.waitForHeldPulls(1, bound + 1s)) << toString(loopRequests());
        const auto creates = m_camera.requests(Operation::CreatePullPointSubscription);
        // At least the two lost creations and the one that succeeded.
        ASSERT_GE(creates.size(), 3);
        EXPECT_EQ(creates[0].initialTerminationTime, "PT2S") << "as long as a Renew asks";
        const auto pull = m_camera.requests(Operation::PullMessages).at(0);
        EXPECT_LT(pull.received - creates[0].received, bound)
            << "the agent pulled again only " << std::chrono::duration_cast<std::chrono::milliseconds>(
                pull.received - creates[0].received).count() << " ms after the first creation";
        if (testCase.unusableAddress)
        {
            // Ended at once through the device URL by their ids, not left to their time.
            const auto unsubscribes = m_camera.requests(Operation::Unsubscribe);
            ASSERT_EQ(unsubscribes.size(), 2);
            for (const auto& unsubscribe: unsubscribes)
            {
                EXPECT_EQ(unsubscribe.httpStatus, 200);
            }
            // Only the working subscription is left once the two have been ended by their ids.
            EXPECT_EQ(m_camera.activeSubscriptionCount(), 1U);
        }
        m_agent.reset();
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
        m_camera.clearReplies();
        m_camera.setSubscriptionReference({});
    }
}

TEST_F(DeviceAgentLoopTest, UnansweredUnsubscribeIsSentOnceMore)
{
    // How the subscription ends: a stop through needed types, a release of the agent, or a failed
    // pull that replaces it.
    enum class End { stop, release, replace };
    struct Case
    {
        const char* what;
        End end;
        Reply firstAnswer; //< To the first Unsubscribe.
    };
    const std::vector<Case> cases = {
        {"stop, reset", End::stop, Reply::reset()},
        {"release, reset", End::release, Reply::reset()},
        // The stop's wait runs out first: the second one goes in the background.
        {"release, closed unanswered after the stop's wait", End::release,
            Reply::stall(scaledDurations().stopTimeout + 200ms)},
        {"failed pull, reset", End::replace, Reply::reset()},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_camera.clearRecords();
        const int earlier = m_camera.subscriptions().size();
        // Only the first Unsubscribe gets the scripted answer; the one sent once more is answered
        // normally.
        m_camera.pushReply(Operation::Unsubscribe, testCase.firstAnswer);
        if (testCase.end == End::replace)
            m_camera.pushReply(Operation::PullMessages, Reply::httpError(500));
        makeAgent();
        startPulling();
        if (testCase.end == End::stop)
            setNeeded(m_objectsOnly.get());
        else if (testCase.end == End::release)
            m_agent.reset();

        // After a replacement, the new subscription stays active; otherwise none does.
        const int left = testCase.end == End::replace ? 1 : 0;
        EXPECT_TRUE(waitUntil([&]() { return activeSubscriptions() == left; }, kWait))
            << "the subscription stayed on the camera: " << toString(loopRequests());
        EXPECT_FALSE(m_camera.subscriptions().at(earlier).active);
        const auto unsubscribes = m_camera.requests(Operation::Unsubscribe);
        ASSERT_EQ(unsubscribes.size(), 2);
        EXPECT_EQ(unsubscribes[1].httpStatus, 200);
        // The camera numbers subscriptions from 1, so the one made in this case is earlier + 1.
        EXPECT_EQ(unsubscribes[1].subscriptionNumber, earlier + 1);
        EXPECT_TRUE(m_log->contains("Unsubscribe sent once more"));
        m_agent.reset();
        m_camera.clearReplies();
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
