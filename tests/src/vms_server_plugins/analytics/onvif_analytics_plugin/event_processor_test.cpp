/*
 * Tests EventProcessor, which turns batches of ONVIF notification messages into event metadata
 * packets handed to a callback. The fixture gives the processor a fixed set of offered types and
 * needed ids. It turns compact Message descriptions into NotificationMessageHolder values and
 * reads each emitted packet back through the SDK interfaces into plain Event and Packet values.
 * Timelines run several pulls against one processor, because the state kept between pulls decides
 * whether a repeated activation is preceded by an inactive copy. That state is which keys of which
 * stateful types are active, and clear() resets it. Other tests cover time zones, out-of-range
 * times, log lines and their levels, reference counts of handed-over packets, and needed ids taken
 * from the server's metadata types.
 */
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <platform/log/log.h>
#include <support/recording_logger.h>
#include <platform/utils/assert.h>
#include <platform/utils/ini.h>
#include <sdk/analytics/i_event_metadata_packet.h>
#include <sdk/helpers/ref_countable.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_processor.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using lumo::onvif::events::PropertyOperation;
using lumo::onvif::events::SimpleItem;
using lumo::vms::api::analytics::EventTypeFlag;

// ---------------------------------------------------------------------------------------------
// What the server's handler sees, read back through the SDK interfaces only.

struct Event
{
    // Fields copied out of one SDK event, so expected events can be written as plain values.
    std::string typeId;
    std::string caption;
    bool isActive = false;
    std::string key;

    // The defaulted comparison lets EXPECT_EQ compare whole packet vectors field by field.
    bool operator==(const Event&) const = default;
};

struct Packet
{
    // Microseconds since the epoch, as the packet reports it; compared against us() values.
    std::int64_t timestampUs = 0;
    std::vector<Event> events;

    bool operator==(const Packet&) const = default;
};

// gtest finds these PrintTo overloads, so a failed comparison prints readable events and packets
// instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os)
{
    *os << "{" << e.typeId << " '" << e.caption << "' " << (e.isActive ? "active" : "inactive")
        << " key='" << e.key << "'}";
}

void PrintTo(const Packet& p, std::ostream* os)
{
    *os << "\n  @" << p.timestampUs << " [";
    for (const Event& e: p.events)
    {
        *os << " ";
        PrintTo(e, os);
    }
    *os << " ]";
}

// Reads one emitted packet. A packet that is not an event packet fails the test and yields an
// empty Packet. It also checks that every packet has zero duration and every event has confidence
// 1 and an empty description, so every test asserts these for every packet it receives.
Packet readPacket(const lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket>& metadataPacket)
{
    const auto packet = metadataPacket->queryInterface<lumo::sdk::analytics::IEventMetadataPacket>();
    EXPECT_TRUE(packet);
    if (!packet)
        return {};

    Packet result{packet->timestampUs(), {}};
    EXPECT_EQ(packet->durationUs(), 0);
    for (int i = 0; i < packet->count(); ++i)
    {
        // getAt hands out a reference that toPtr takes over; it is released when event goes out of
        // scope.
        const auto event = lumo::sdk::toPtr(packet->getAt(i));
        EXPECT_FLOAT_EQ(event->confidence(), 1.0F);
        EXPECT_STREQ(event->description(), "");
        result.events.push_back({event->typeId(), event->caption(), event->isActive(), event->key()});
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Log lines, for the lines that the processor must write.

using lumo::test::LogLine;

/// Level of the first line with exactly this text, or nullopt.
std::optional<int> levelOf(const lumo::test::RecordingLogger& logger, const QString& text)
{
    for (const LogLine& line: logger.lines())
    {
        // Whole-text equality: the expected lines below must match the processor's text character
        // for character.
        if (line.message == text)
            return line.level;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The types of the fixture's device agent.

const std::string kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";
// kMotion and kTamper are stateful properties. kSceneChange is instant. kRelay is a property
// without a state item.
const std::string kTamper = "lumo.onvif.VideoSource.Tamper";
const std::string kSceneChange = "lumo.onvif.VideoSource.GlobalSceneChange";
const std::string kRelay = "lumo.onvif.Device.Trigger.Relay";
// Offered as a type but left out of the needed ids, so its messages are skipped as not needed.
const std::string kUnneeded = "lumo.onvif.Device.Unneeded";
// Listed as needed but never offered and absent from kCaptions. This is what triggers the single
// assertion failure counted in LogsEverySkipAtItsLevel.
const std::string kNotOffered = "lumo.onvif.Not.Offered";

// Serves both as the name given to each offered type and as the caption expected on emitted
// events. at() throws for kNotOffered, so no expected event can be built for it.
const std::map<std::string, std::string> kCaptions = {
    {kMotion, "Rule Engine: Cell Motion Detector - Motion"},
    {kTamper, "Video Source: Tamper"},
    {kSceneChange, "Video Source: Global Scene Change"},
    {kRelay, "Device: Trigger - Relay"},
    {kUnneeded, "Device: Unneeded"},
};

// A non-empty dataKey names the Data item that holds the state and marks the type stateDependent.
// An empty one leaves the flags at their default.
AnalyticsEventTypeExt makeType(const std::string& id, bool isProperty, const std::string& dataKey)
{
    AnalyticsEventTypeExt type;
    type.id = QString::fromStdString(id);
    type.name = QString::fromStdString(kCaptions.at(id));
    type.provider = "ONVIF.Test";
    type.isProperty = isProperty;
    type.dataKey = dataKey;
    if (!dataKey.empty())
        type.flags |= EventTypeFlag::stateDependent;
    return type;
}

// The order matters: LogsNeededAndSupportedTypes expects kMotion first and kUnneeded last among
// the "Supported type" lines.
QList<AnalyticsEventTypeExt> supportedTypes()
{
    return {
        makeType(kMotion, /*isProperty*/ true, "IsMotion"),
        makeType(kTamper, /*isProperty*/ true, "State"),
        makeType(kSceneChange, /*isProperty*/ false, ""),
        makeType(kRelay, /*isProperty*/ true, ""), //< A property without a state item.
        makeType(kUnneeded, /*isProperty*/ false, ""),
    };
}

// Drops the "lumo.onvif." prefix by length only and turns dots into slashes, e.g. kSceneChange
// becomes "VideoSource/GlobalSceneChange", the topic text the log lines show.
std::string topicOf(const std::string& id)
{
    std::string topic = id.substr(std::string("lumo.onvif.").size());
    for (char& c: topic)
    {
        if (c == '.')
            c = '/';
    }
    return topic;
}

// ---------------------------------------------------------------------------------------------
// Messages and expected events.

constexpr std::int64_t kNoTime = -1; //< Stands for a message without a valid time.
// kSecondUs is one second in microseconds, the step between message seconds.
constexpr std::int64_t kSecondUs = 1'000'000;
constexpr std::int64_t kBaseMs = 1'700'000'000'000; //< A plain message time (ms since the epoch).

// Expected packet time; e.g. us(2) = 1'700'000'000'000'000 + 2'000'000 = 1'700'000'002'000'000.
std::int64_t us(std::int64_t secondsAfterBase) { return kBaseMs * 1000 + secondsAfterBase * kSecondUs; }

// Compact form of one notification. An empty operation means the message carries no
// PropertyOperation at all.
struct Message
{
    std::string typeId;
    std::int64_t secondsAfterBase = 0; //< Or kNoTime.
    std::optional<PropertyOperation> operation;
    std::vector<SimpleItem> data;
    std::vector<SimpleItem> source;
    std::vector<SimpleItem> key;
};

// Time is whole milliseconds in UTC. For kNoTime it stays a default QDateTime, which is invalid,
// so the processor drops the message.
NotificationMessageHolder toHolder(const Message& m)
{
    NotificationMessageHolder holder;
    holder.topic = topicOf(m.typeId);
    if (m.secondsAfterBase != kNoTime)
    {
        holder.message.time = QDateTime::fromMSecsSinceEpoch(
            kBaseMs + m.secondsAfterBase * 1000, QTimeZone::utc());
    }
    holder.message.propertyOperation = m.operation;
    holder.message.data = m.data;
    holder.message.source = m.source;
    holder.message.key = m.key;
    return holder;
}

// Two source tokens give two distinct keys, used to show that keys are tracked apart.
const std::vector<SimpleItem> kSource1 = {{"VideoSourceConfigurationToken", "vsc1"}};
const std::vector<SimpleItem> kSource2 = {{"VideoSourceConfigurationToken", "vsc2"}};
// The text buildKey yields for kSource1 with no Key items, in the format pinned by the key builder
// test.
const std::string kKey1 = "Source:VideoSourceConfigurationToken=vsc1,Key:";
const std::string kKey2 = "Source:VideoSourceConfigurationToken=vsc2,Key:";

// A changed-property message whose IsMotion item carries the state; the source defaults to
// kSource1, so its key is kKey1.
Message motion(std::int64_t s, bool isActive, const std::vector<SimpleItem>& source = kSource1)
{
    return {kMotion, s, PropertyOperation::changed, {{"IsMotion", isActive ? "true" : "false"}}, source, {}};
}

Message tamper(std::int64_t s, bool isActive)
{
    return {kTamper, s, PropertyOperation::changed, {{"State", isActive ? "true" : "false"}}, kSource1, {}};
}

// An instant type: no operation, no Data items, only a source.
Message sceneChange(std::int64_t s) { return {kSceneChange, s, std::nullopt, {}, kSource1, {}}; }

// Stateful events carry their key. Instant events are always inactive and carry an empty key.
Event active(const std::string& typeId, const std::string& key) { return {typeId, kCaptions.at(typeId), true, key}; }
Event inactive(const std::string& typeId, const std::string& key) { return {typeId, kCaptions.at(typeId), false, key}; }
Event instant(const std::string& typeId) { return {typeId, kCaptions.at(typeId), false, ""}; }

// ---------------------------------------------------------------------------------------------

class EventProcessorTest: public ::testing::Test
{
protected:
    // The needed ids include kNotOffered, which is not offered, and leave out kUnneeded, which is
    // offered.
    void SetUp() override
    {
        m_processor.setSupportedEventTypes(supportedTypes());
        m_processor.setNeededEventTypeIds({
            QString::fromStdString(kMotion), QString::fromStdString(kTamper),
            QString::fromStdString(kSceneChange), QString::fromStdString(kRelay),
            QString::fromStdString(kNotOffered)});
        m_processor.setEventMetadataPacketCallback(
            [this](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
            {
                // Packets are recorded in the order the processor emits them.
                m_packets.push_back(readPacket(packet));
            });
    }

    // Processes the messages as one batch and returns only the packets emitted by this call.
    // Processor state is not cleared here, so earlier pulls still count.
    std::vector<Packet> pull(const std::vector<Message>& messages)
    {
        std::vector<NotificationMessageHolder> holders;
        for (const Message& m: messages)
            holders.push_back(toHolder(m));
        m_packets.clear();
        m_processor.process(holders);
        return m_packets;
    }

protected:
    // Declared first, so it records from the processor's construction on and is destroyed after
    // it.
    lumo::test::ScopedRecordingLogger m_logger;
    // The tag text is checked on each skip line by LogsEverySkipAtItsLevel.
    EventProcessor m_processor{lumo::log::Tag(QString("onvif_analytics_plugin[camera:80 channel 0]"))};
    std::vector<Packet> m_packets;
};

// Each step is one pull (optionally preceded by clear()), with the packets it must emit.
struct Step
{
    // Messages for one process() call and every packet it must emit, in order.
    std::vector<Message> pull;
    std::vector<Packet> expected;
    // Clears the processor before this step's pull, to show that clear() forgets the active keys.
    bool clearBefore = false;
};

struct Timeline
{
    const char* name;
    std::vector<Step> steps;
};

TEST_F(EventProcessorTest, Timelines)
{
    // Rules shown by the cases: packets go out in ascending time, one per distinct valid time even
    // when empty, with events in message order. An activation of a type and key that is still
    // active is preceded by an inactive copy 1000 us earlier, e.g. us(2) - 1000. Inactive events
    // are emitted even for keys never active. Property messages marked initialized or lacking an
    // operation emit nothing, and instant events never carry a key.
    const Timeline timelines[] = {
        {"times out of order go out ascending",
            {{{sceneChange(5), sceneChange(3)},
                {{us(3), {instant(kSceneChange)}}, {us(5), {instant(kSceneChange)}}}}}},
        {"messages of one time share one packet, in message order",
            {{{sceneChange(1), motion(1, true), sceneChange(2)},
                {{us(1), {instant(kSceneChange), active(kMotion, kKey1)}},
                    {us(2), {instant(kSceneChange)}}}}}},
        {"an empty pull emits nothing", {{{}, {}}}},
        {"messages without a valid time are dropped", {{{sceneChange(kNoTime), motion(kNoTime, true)}, {}}}},
        {"repeated activation in a later pull: inactive copy 1 ms earlier, then the activation",
            {{{motion(1, true)}, {{us(1), {active(kMotion, kKey1)}}}},
                {{motion(2, true)},
                    {{us(2) - 1000, {inactive(kMotion, kKey1)}}, {us(2), {active(kMotion, kKey1)}}}}}},
        {"repeated activation within one time",
            {{{motion(1, true), motion(1, true)},
                {{us(1) - 1000, {inactive(kMotion, kKey1)}},
                    {us(1), {active(kMotion, kKey1), active(kMotion, kKey1)}}}}}},
        {"active, inactive, active across pulls: no copy",
            {{{motion(1, true)}, {{us(1), {active(kMotion, kKey1)}}}},
                {{motion(2, false)}, {{us(2), {inactive(kMotion, kKey1)}}}},
                {{motion(3, true)}, {{us(3), {active(kMotion, kKey1)}}}},
                // ... and the third activation is tracked again.
                {{motion(4, true)},
                    {{us(4) - 1000, {inactive(kMotion, kKey1)}}, {us(4), {active(kMotion, kKey1)}}}}}},
        {"inactive for a key never active is emitted and changes nothing",
            {{{motion(1, false)}, {{us(1), {inactive(kMotion, kKey1)}}}},
                {{motion(2, true)}, {{us(2), {active(kMotion, kKey1)}}}}}},
        {"keys are tracked apart",
            {{{motion(1, true, kSource1), motion(1, true, kSource2)},
                {{us(1), {active(kMotion, kKey1), active(kMotion, kKey2)}}}},
                {{motion(2, false, kSource1), motion(2, true, kSource2)},
                    {{us(2) - 1000, {inactive(kMotion, kKey2)}},
                        {us(2), {inactive(kMotion, kKey1), active(kMotion, kKey2)}}}}}},
        {"types sharing a key are tracked apart",
            {{{motion(1, true), tamper(1, true)},
                {{us(1), {active(kMotion, kKey1), active(kTamper, kKey1)}}}},
                {{motion(2, false)}, {{us(2), {inactive(kMotion, kKey1)}}}},
                {{tamper(3, true)},
                    {{us(3) - 1000, {inactive(kTamper, kKey1)}}, {us(3), {active(kTamper, kKey1)}}}}}},
        {"after clear() an activation is not a repetition",
            {{{motion(1, true)}, {{us(1), {active(kMotion, kKey1)}}}},
                {{motion(2, true)}, {{us(2), {active(kMotion, kKey1)}}}, /*clearBefore*/ true}}},
        {"an empty key is tracked like any other",
            {{{motion(1, true, {})}, {{us(1), {active(kMotion, "")}}}},
                {{motion(2, true, {})}, {{us(2) - 1000, {inactive(kMotion, "")}}, {us(2), {active(kMotion, "")}}}}}},
        {"property messages: initialized and missing operation skipped, changed and deleted kept",
            {{{{kMotion, 1, PropertyOperation::initialized, {{"IsMotion", "true"}}, kSource1, {}},
                  {kMotion, 2, std::nullopt, {{"IsMotion", "true"}}, kSource1, {}},
                  {kMotion, 3, PropertyOperation::deleted, {{"IsMotion", "false"}}, kSource1, {}},
                  {kRelay, 4, PropertyOperation::initialized, {{"LogicalState", "true"}}, kSource1, {}},
                  {kRelay, 5, PropertyOperation::changed, {{"LogicalState", "true"}}, kSource1, {}}},
                {{us(1), {}}, {us(2), {}}, {us(3), {inactive(kMotion, kKey1)}}, {us(4), {}},
                    {us(5), {instant(kRelay)}}}}}},
        {"unneeded, unoffered and unbuildable messages leave an empty packet per time",
            {{{{kUnneeded, 1, std::nullopt, {}, {}, {}}, {kNotOffered, 2, std::nullopt, {}, {}, {}},
                  {kMotion, 3, PropertyOperation::changed, {{"State", "true"}}, kSource1, {}},
                  {kUnneeded, 3, std::nullopt, {}, {}, {}}},
                {{us(1), {}}, {us(2), {}}, {us(3), {}}}}}},
        {"the state item is matched by exact name",
            {{{{kMotion, 1, PropertyOperation::changed, {{"ismotion", "true"}}, kSource1, {}},
                  {kMotion, 2, PropertyOperation::changed,
                      {{"Other", "false"}, {"IsMotion", "true"}, {"IsMotion", "false"}}, kSource1, {}}},
                {{us(1), {}}, {us(2), {active(kMotion, kKey1)}}}}}},
        {"an instant event carries no key, whatever its items",
            {{{{kSceneChange, 1, std::nullopt, {{"State", "true"}}, kSource1, {{"Rule", "r"}}}},
                {{us(1), {instant(kSceneChange)}}}}}},
    };

    for (const Timeline& timeline: timelines)
    {
        SCOPED_TRACE(timeline.name);
        // Each timeline starts from a cleared processor, so state flows only between steps of one
        // timeline.
        m_processor.clear();
        int stepIndex = 0;
        for (const Step& step: timeline.steps)
        {
            // The step number goes into the failure trace, since several steps of one timeline
            // look alike.
            SCOPED_TRACE(::testing::Message() << "pull " << ++stepIndex);
            if (step.clearBefore)
                m_processor.clear();
            EXPECT_EQ(pull(step.pull), step.expected);
        }
    }
}

// The +3 h copy is the same instant shown in another zone, so both events share one packet at
// us(0): packets are grouped by instant, not by local clock text.
TEST_F(EventProcessorTest, TimesFromOtherZonesAreTheSameInstant)
{
    NotificationMessageHolder utc = toHolder(sceneChange(0));
    NotificationMessageHolder offset = toHolder(sceneChange(0));
    offset.message.time = utc.message.time.toTimeZone(QTimeZone(3 * 3600));
    m_processor.process({utc, offset});
    ASSERT_EQ(m_packets.size(), 1U);
    EXPECT_EQ(m_packets[0], (Packet{us(0), {instant(kSceneChange), instant(kSceneChange)}}));
}

TEST_F(EventProcessorTest, TimeOutOfTheMicrosecondRangeIsDroppedAsInvalid)
{
    // Far beyond what microseconds since the epoch can hold in 64 bits.
    NotificationMessageHolder far = toHolder(sceneChange(0));
    // Year 300000 is a valid QDateTime, yet in microseconds since the epoch it exceeds the signed
    // 64-bit range, which ends near the year 292,000.
    far.message.time = QDateTime(QDate(300'000, 1, 1), QTime(0, 0), QTimeZone::utc());
    ASSERT_TRUE(far.message.time.isValid());
    NotificationMessageHolder plain = toHolder(sceneChange(1));
    m_processor.process({far, plain});
    // Only the plain message yields a packet; the far one leaves no empty packet behind.
    EXPECT_EQ(m_packets, (std::vector<Packet>{{us(1), {instant(kSceneChange)}}}));
    EXPECT_TRUE(m_logger->contains(": Invalid message time: "));
}

// One pull with six causes for skipping: not needed, not offered, initialized, missing operation,
// missing state item and missing time. Each log line is checked at the level the processor writes
// it with.
TEST_F(EventProcessorTest, LogsEverySkipAtItsLevel)
{
    const int assertionsBefore = lumo::assertFailureCount();
    pull({
        {kUnneeded, 1, std::nullopt, {}, {}, {}},
        {kNotOffered, 1, std::nullopt, {}, {}, {}},
        {kMotion, 1, PropertyOperation::initialized, {{"IsMotion", "true"}}, kSource1, {}},
        {kMotion, 1, std::nullopt, {{"IsMotion", "true"}}, kSource1, {}},
        {kMotion, 1, PropertyOperation::changed, {{"Other", "true"}}, kSource1, {}},
        {kSceneChange, kNoTime, std::nullopt, {}, {}, {}},
    });

    EXPECT_EQ(levelOf(*m_logger, 
        "Type not needed: lumo.onvif.Device.Unneeded, topic Device/Unneeded"), 6);
    EXPECT_EQ(levelOf(*m_logger, 
        "Unable to create event: lumo.onvif.RuleEngine.CellMotionDetector.Motion: "
        "ignore PropertyOperation::initialized"), 6);
    EXPECT_EQ(levelOf(*m_logger, 
        "Unable to create event: lumo.onvif.RuleEngine.CellMotionDetector.Motion: "
        "PropertyOperation is not set"), 6);
    EXPECT_EQ(levelOf(*m_logger, 
        "Unable to create event: lumo.onvif.RuleEngine.CellMotionDetector.Motion: "
        "Unable to find state item"), 6);
    // The invalid-time line starts with the topic rather than the type id, and is written at level
    // 5 rather than 6.
    EXPECT_EQ(levelOf(*m_logger, "VideoSource/GlobalSceneChange: Invalid message time: "), 5);

    // Exactly one assertion failure, from kNotOffered being needed while not offered.
    EXPECT_EQ(lumo::assertFailureCount(), assertionsBefore + 1);
    EXPECT_TRUE(m_logger->contains(
        "(m_supportedEventTypes.cend() != eventType) SDK guarantees that all needed event types are "
        "supported (from typeLibrary of manifest)"));
    EXPECT_TRUE(m_logger->contains("ASSERTION FAILED: "));

    // Every skip line carries the processor's tag.
    for (const LogLine& line: m_logger->lines())
    {
        if (line.message.startsWith("Type not needed") || line.message.startsWith("Unable to create"))
        {
            EXPECT_EQ(line.tag, "onvif_analytics_plugin[camera:80 channel 0]");
        }
    }
}

// The second pull repeats an active motion, so it logs the inactive copy with duplicate=true. The
// instant event logs isStateful=false and an empty key.
TEST_F(EventProcessorTest, LogsCreatedEvents)
{
    pull({motion(1, true), sceneChange(1)});
    pull({motion(2, true)});

    const QString key = QString::fromStdString(kKey1);
    EXPECT_EQ(levelOf(*m_logger, "Created: lumo.onvif.RuleEngine.CellMotionDetector.Motion "
        "(Rule Engine: Cell Motion Detector - Motion) isStateful=true isActive=true key='" + key
        + "' duplicate=false"), 5);
    EXPECT_EQ(levelOf(*m_logger, "Created: lumo.onvif.VideoSource.GlobalSceneChange "
        "(Video Source: Global Scene Change) isStateful=false isActive=false key='' duplicate=false"), 5);
    EXPECT_EQ(levelOf(*m_logger, "Created: lumo.onvif.RuleEngine.CellMotionDetector.Motion "
        "(Rule Engine: Cell Motion Detector - Motion) isStateful=true isActive=false key='" + key
        + "' duplicate=true"), 5);
}

TEST_F(EventProcessorTest, LogsNeededAndSupportedTypes)
{
    // Only the tail of the log is checked, since SetUp already logged its own needed and supported
    // types.
    m_processor.setNeededEventTypeIds({"b", "a"});
    m_processor.setSupportedEventTypes(supportedTypes());

    std::vector<QString> needed;
    std::vector<QString> supported;
    for (const LogLine& line: m_logger->lines())
    {
        if (line.level == 6 && line.message.startsWith("Needed type: "))
            needed.push_back(line.message);
        if (line.level == 6 && line.message.startsWith("Supported type: "))
            supported.push_back(line.message);
    }
    ASSERT_GE(needed.size(), 2U);
    // Ids given as b, a are logged as a, b.
    EXPECT_EQ(std::vector<QString>(needed.end() - 2, needed.end()),
        (std::vector<QString>{"Needed type: a", "Needed type: b"}));
    ASSERT_GE(supported.size(), 5U);
    EXPECT_EQ(supported.back(), "Supported type: " + QString::fromStdString(kUnneeded));
    EXPECT_EQ(*(supported.end() - 5), "Supported type: " + QString::fromStdString(kMotion));
}

// A copy of kSceneChange is prepended and one named "Second" is appended. Since the emitted
// caption is the one from kCaptions, the appended entry is not the one used.
TEST_F(EventProcessorTest, FirstOfTwoOfferedTypesWithOneIdIsUsed)
{
    QList<AnalyticsEventTypeExt> types = supportedTypes();
    AnalyticsEventTypeExt second = makeType(kSceneChange, false, "");
    second.name = "Second";
    types.prepend(makeType(kSceneChange, false, ""));
    types.append(second);
    m_processor.setSupportedEventTypes(types);

    EXPECT_EQ(pull({sceneChange(1)}), (std::vector<Packet>{{us(1), {instant(kSceneChange)}}}));
}

// clear() keeps all five needed ids and the offered types; only the active-key state goes, so the
// next activation is no repetition.
TEST_F(EventProcessorTest, NeededIdsAndTypesSurviveClear)
{
    pull({motion(1, true)});
    m_processor.clear();
    EXPECT_EQ(m_processor.neededEventTypeIds().size(), 5U);
    EXPECT_EQ(pull({motion(2, true)}), (std::vector<Packet>{{us(2), {active(kMotion, kKey1)}}}));
}

// Three packets: us(1) with the activation, then the inactive copy at us(2) - 1000 and the
// repeated activation at us(2).
TEST_F(EventProcessorTest, PacketsAreHandedOverWithoutExtraReferences)
{
    std::vector<lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket>> kept;
    m_processor.setEventMetadataPacketCallback(
        [&kept](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
        {
            kept.push_back(std::move(packet));
        });
    m_processor.process({toHolder(motion(1, true))});
    m_processor.process({toHolder(motion(2, true))});

    ASSERT_EQ(kept.size(), 3U);
    // A count of 1 means the callback's Ptr holds the only reference to each packet it receives.
    for (const auto& packet: kept)
        EXPECT_EQ(packet->refCountThreadUnsafe(), 1);

    // kept[1] is the packet with the inactive copy; getAt adds a reference for the caller.
    const auto events = kept[1]->queryInterface<lumo::sdk::analytics::IEventMetadataPacket>();
    ASSERT_TRUE(events);
    const auto copy = lumo::sdk::toPtr(events->getAt(0));
    EXPECT_EQ(copy->refCountThreadUnsafe(), 2); //< The packet's reference and ours.
}

// ---------------------------------------------------------------------------------------------
// Needed ids from the server's metadata types.

class StringList final: public lumo::sdk::RefCountable<lumo::sdk::IStringList>
{
public:
    // Stores raw pointers only, so the texts must outlive the list (literals here). at() uses
    // vector::at and throws on an index out of range.
    explicit StringList(std::vector<const char*> items): m_items(std::move(items)) {}
    int count() const override { return static_cast<int>(m_items.size()); }
    const char* at(int i) const override { return m_items.at(static_cast<std::size_t>(i)); }

private:
    std::vector<const char*> m_items;
};

class MetadataTypes final: public lumo::sdk::RefCountable<lumo::sdk::analytics::IMetadataTypes>
{
public:
    // Holds the lists without adding references. Each getter adds one reference per call, which
    // the caller must release, or returns null when no list was given.
    MetadataTypes(StringList* events, StringList* objects): m_events(events), m_objects(objects) {}

    const lumo::sdk::IStringList* eventTypeIds() const override
    {
        if (m_events)
            m_events->addRef();
        return m_events;
    }

    const lumo::sdk::IStringList* objectTypeIds() const override
    {
        if (m_objects)
            m_objects->addRef();
        return m_objects;
    }

private:
    StringList* m_events;
    StringList* m_objects;
};

TEST(EventProcessor, CalculatesNeededEventTypeIds)
{
    // The input holds a duplicate, a null entry, an empty string and UTF-8 bytes.
    const auto events = lumo::sdk::makePtr<StringList>(std::vector<const char*>{
        "lumo.onvif.b", nullptr, "lumo.onvif.a", "lumo.onvif.b", "lumo.onvif.Kamera\xC3\xBC", ""});
    const auto objects = lumo::sdk::makePtr<StringList>(std::vector<const char*>{"object.type"});
    const auto types = lumo::sdk::makePtr<MetadataTypes>(events.get(), objects.get());

    // Only the event list is read; the object type id never shows up.
    const EventProcessor::EventTypeIds ids = EventProcessor::calculateNeededEventTypeIds(types.get());
    // Each non-null entry appears once, the empty one included, with the UTF-8 bytes decoded.
    EXPECT_EQ(ids, (EventProcessor::EventTypeIds{
        "", "lumo.onvif.a", "lumo.onvif.b", QString::fromUtf8("lumo.onvif.Kamera\xC3\xBC")}));
    // A count back at 1 shows that the reference added by eventTypeIds() was released.
    EXPECT_EQ(events->refCountThreadUnsafe(), 1) << "the list's reference must be released";
}

TEST(EventProcessor, NoEventTypeListGivesNoNeededIds)
{
    const auto objects = lumo::sdk::makePtr<StringList>(std::vector<const char*>{"object.type"});
    // The event list getter returns null here, and the result is an empty set of ids.
    const auto types = lumo::sdk::makePtr<MetadataTypes>(nullptr, objects.get());
    EXPECT_TRUE(EventProcessor::calculateNeededEventTypeIds(types.get()).empty());
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
