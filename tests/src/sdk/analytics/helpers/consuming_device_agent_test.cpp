/*
 * Tests the ConsumingDeviceAgent helper through TestAgent, which exposes its protected helpers and
 * replaces its hooks with ones that record calls and return chosen results. AgentHandler records
 * what reaches the handler. doPushDataPacket checks the packet, sends it to the hook for its kind,
 * then pulls metadata packets and delivers them to the handler. Each test captures the printed
 * lines through KitOutput and compares the exact text, which starts with a prefix built from the
 * library name and the device id. The LeakCheckedTest base is the fixture.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/analytics/helpers/consuming_device_agent.h>
#include <sdk/analytics/helpers/event_metadata.h>
#include <sdk/analytics/helpers/event_metadata_packet.h>
#include <sdk/analytics/i_object_metadata_packet.h>
#include <sdk/analytics/i_object_track_best_shot_packet.h>
#include <sdk/analytics/i_object_track_title_packet.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/to_string.h>

#include "sdk_test_doubles.h"

namespace lumo::sdk::analytics {
namespace {

using test::KitOutput;
using test::StringMap;
using test::takeErrorMessage;
using Settings = std::map<std::string, std::string>;

// Public fields steer the hooks and count calls. The using declarations make the helper's
// protected members callable from the tests.
class TestAgent final: public ConsumingDeviceAgent
{
public:
    explicit TestAgent(
        const IDeviceInfo* deviceInfo, bool verboseOutput = false, const std::string& instanceId = ""):
        ConsumingDeviceAgent(deviceInfo, verboseOutput, instanceId)
    {
    }

    using ConsumingDeviceAgent::currentSettings;
    using ConsumingDeviceAgent::pushIntegrationDiagnosticEvent;
    using ConsumingDeviceAgent::pushManifest;
    using ConsumingDeviceAgent::pushMetadataPacket;
    using ConsumingDeviceAgent::settingValue;

    bool hookResult = true;
    bool pullResult = true;
    std::vector<Ptr<IMetadataPacket>> packetsToPull;
    std::vector<std::string> hookCalls;
    int pullCalls = 0;
    int settingsReceivedCalls = 0;

protected:
    // getManifest returns this text, as DiagnosticEventsAndManifests checks.
    std::string manifestString() const override { return "{\"agent\": 1}"; }

    bool pushCompressedVideoFrame(Ptr<const ICompressedVideoPacket> frame) override
    {
        EXPECT_TRUE(frame);
        hookCalls.push_back("pushCompressedVideoFrame");
        return hookResult;
    }

    bool pushUncompressedVideoFrame(Ptr<const IUncompressedVideoFrame> frame) override
    {
        EXPECT_TRUE(frame);
        hookCalls.push_back("pushUncompressedVideoFrame");
        return hookResult;
    }

    bool pushCustomMetadataPacket(Ptr<const ICustomMetadataPacket> packet) override
    {
        EXPECT_TRUE(packet);
        hookCalls.push_back("pushCustomMetadataPacket");
        return hookResult;
    }

    // The out-vector must arrive empty. packetsToPull is copied, not moved, so the test keeps its
    // own references and can compare pointers after delivery.
    bool pullMetadataPackets(std::vector<Ptr<IMetadataPacket>>* metadataPackets) override
    {
        EXPECT_TRUE(metadataPackets && metadataPackets->empty());
        ++pullCalls;
        *metadataPackets = packetsToPull;
        return pullResult;
    }

    Result<const ISettingsResponse*> settingsReceived() override
    {
        ++settingsReceivedCalls;
        return ConsumingDeviceAgent::settingsReceived();
    }
};

// Stores raw packet pointers without taking references, so they stay valid only while the test
// holds the packets. onPacket lets a test act in the middle of a delivery.
class AgentHandler final: public RefCountable<IDeviceAgent::IHandler>
{
public:
    std::vector<IMetadataPacket*> packets;
    std::vector<std::string> events;
    std::vector<std::string> manifests;
    std::function<void(IMetadataPacket*)> onPacket;

    void onMetadataPacket(IMetadataPacket* packet) override
    {
        packets.push_back(packet);
        if (onPacket)
            onPacket(packet);
    }

    void onDiagnosticEvent(const IIntegrationDiagnosticEvent* event) override
    {
        // Caption and description are joined with "/", as in "c/d".
        events.push_back(std::string(event->caption()) + "/" + event->description());
    }

    void onManifest(const IString* manifest) override { manifests.push_back(manifest->str()); }
};

/// A device description whose id the server left null.
class NullIdDeviceInfo final: public RefCountable<IDeviceInfo>
{
public:
    const char* id() const override { return nullptr; }
    const char* vendor() const override { return ""; }
    const char* model() const override { return ""; }
    const char* firmware() const override { return ""; }
    const char* name() const override { return ""; }
    const char* url() const override { return ""; }
    const char* login() const override { return ""; }
    const char* password() const override { return ""; }
    const char* sharedId() const override { return ""; }
    const char* logicalId() const override { return ""; }
    int channelNumber() const override { return 0; }
};

/// A metadata packet of the interface I, recognised by the packet log only by its ids.
template<class I>
class PlainMetadataPacket final: public RefCountable<I>
{
public:
    explicit PlainMetadataPacket(int64_t timestampUs): m_timestampUs(timestampUs) {}
    int64_t timestampUs() const override { return m_timestampUs; }
    int64_t durationUs() const override { return 0; }

private:
    int64_t m_timestampUs;
};

/// An item whose type id the producer left null.
class NullTypeMetadata final: public RefCountable<IMetadata>
{
public:
    const char* typeId() const override { return nullptr; }
    float confidence() const override { return 1.0F; }
    const IAttribute* getAttribute(int) const override { return nullptr; }
    int attributeCount() const override { return 0; }
};

/// An object metadata packet of `count` items: null ones, or ones with a null type id.
class ObjectMetadataPacket final: public RefCountable<IObjectMetadataPacket>
{
public:
    ObjectMetadataPacket(int count, bool nullItems): m_count(count), m_nullItems(nullItems) {}
    int64_t timestampUs() const override { return 10; }
    int64_t durationUs() const override { return 0; }
    int count() const override { return m_count; }
    // Each call returns either null or a new item whose type id is null, depending on how the
    // packet was built.
    const IMetadata* getAt(int) const override
    {
        return m_nullItems ? nullptr : new NullTypeMetadata();
    }

private:
    int m_count;
    bool m_nullItems;
};

// Each type id becomes one event item. With no ids the packet is empty, which the log reports with
// a warning.
Ptr<EventMetadataPacket> eventPacket(int64_t timestampUs, std::vector<const char*> typeIds = {})
{
    const auto packet = makePtr<EventMetadataPacket>();
    packet->setTimestampUs(timestampUs);
    for (const char* typeId: typeIds)
    {
        const auto event = makePtr<EventMetadata>();
        event->setTypeId(typeId);
        packet->addItem(event);
    }
    return packet;
}

Ptr<DeviceInfo> deviceInfo(const std::string& id)
{
    const auto info = makePtr<DeviceInfo>();
    info->setId(id);
    return info;
}

class ConsumingDeviceAgentTest: public test::LeakCheckedTest
{
protected:
    // Prefix of an agent for device "cam1" with no instance id, matching the first row of
    // PrefixAndLifeCycle.
    const std::string p = "[" + libContext().name() + "_device_cam1] ";
    const Ptr<DeviceInfo> camera = deviceInfo("cam1");
    KitOutput output;
};

// The rows fix the order of the checks. A null packet fails first; a negative timestamp fails
// before the kind is looked at; an unknown kind fails before the handler is checked. The hook runs
// before the missing handler is noticed, a failed hook stops before any pull, and a failed pull is
// reported after pulling. Each failure prints one line with its code and message. Verbose output
// adds a BEGIN line, and an END line on success or "END " before the error.
TEST_F(ConsumingDeviceAgentTest, PushDataPacketOutcomes)
{
    enum class Kind { null, compressed, uncompressed, custom, unknown };
    struct Case
    {
        const char* name;
        Kind kind;
        int64_t timestampUs;
        bool hookResult;
        bool handler;
        bool pullResult;
        ErrorCode code;
        std::string message; //< Empty for success.
        const char* hook; //< The hook that must have run, or null.
        bool pulled;
    };
    // For example, the "negative timestamp" row pushes a custom packet at -5. It expects
    // invalidParams with -5 in the message, and neither a hook call nor a pull.
    const std::vector<Case> cases = {
        {"null packet", Kind::null, 0, true, true, true,
            ErrorCode::invalidParams, "dataPacket is null; discarding it.", nullptr, false},
        {"negative timestamp", Kind::custom, -5, true, true, true, ErrorCode::invalidParams,
            "dataPacket has invalid timestamp -5; discarding the packet.", nullptr, false},
        {"unknown kind", Kind::unknown, 1, true, true, true,
            ErrorCode::invalidParams, "Unsupported frame supplied; ignored.", nullptr, false},
        {"unknown kind, no handler", Kind::unknown, 1, true, false, true,
            ErrorCode::invalidParams, "Unsupported frame supplied; ignored.", nullptr, false},
        {"compressed", Kind::compressed, 1, true, true, true,
            ErrorCode::noError, "", "pushCompressedVideoFrame", true},
        {"uncompressed", Kind::uncompressed, 1, true, true, true,
            ErrorCode::noError, "", "pushUncompressedVideoFrame", true},
        {"custom", Kind::custom, 1, true, true, true,
            ErrorCode::noError, "", "pushCustomMetadataPacket", true},
        {"custom at timestamp 0", Kind::custom, 0, true, true, true,
            ErrorCode::noError, "", "pushCustomMetadataPacket", true},
        {"compressed hook fails", Kind::compressed, 1, false, true, true, ErrorCode::otherError,
            "pushCompressedVideoFrame() failed.", "pushCompressedVideoFrame", false},
        {"uncompressed hook fails", Kind::uncompressed, 1, false, true, true, ErrorCode::otherError,
            "pushUncompressedVideoFrame() failed.", "pushUncompressedVideoFrame", false},
        {"custom hook fails", Kind::custom, 1, false, true, true, ErrorCode::otherError,
            "pushCustomMetadataPacket() failed.", "pushCustomMetadataPacket", false},
        {"hook fails, no handler", Kind::compressed, 1, false, false, true, ErrorCode::otherError,
            "pushCompressedVideoFrame() failed.", "pushCompressedVideoFrame", false},
        // The packet has already gone to its hook when the missing handler is noticed.
        {"no handler", Kind::custom, 1, true, false, true, ErrorCode::internalError,
            "setHandler() was not called.", "pushCustomMetadataPacket", false},
        {"pull fails", Kind::uncompressed, 1, true, true, false, ErrorCode::otherError,
            "pullMetadataPackets() failed.", "pushUncompressedVideoFrame", true},
    };

    for (const bool verbose: {false, true})
    {
        for (const Case& c: cases)
        {
            const std::string name = std::string(c.name) + (verbose ? ", verbose" : "");
            const auto agent = makePtr<TestAgent>(camera.get(), verbose);
            const auto handler = makePtr<AgentHandler>();
            if (c.handler)
                agent->setHandler(handler.get());
            agent->hookResult = c.hookResult;
            agent->pullResult = c.pullResult;
            // A failing pull's packets are released undelivered.
            if (!c.pullResult)
                agent->packetsToPull = {eventPacket(5)};

            // Kind::null leaves the pointer empty, so nullptr is pushed.
            Ptr<IDataPacket> packet;
            switch (c.kind)
            {
                case Kind::null: break;
                case Kind::compressed: packet = makePtr<test::CompressedVideoPacket>(c.timestampUs); break;
                case Kind::uncompressed: packet = makePtr<test::UncompressedVideoFrame>(c.timestampUs); break;
                case Kind::custom: packet = makePtr<test::CustomMetadataPacket>(c.timestampUs); break;
                case Kind::unknown: packet = makePtr<test::UnknownDataPacket>(c.timestampUs); break;
            }

            output.clear();
            Result<void> result;
            agent->doPushDataPacket(&result, packet.get());

            std::vector<std::string> expectedLines;
            if (verbose)
                expectedLines.push_back(p + "doPushDataPacket() BEGIN");
            if (c.message.empty())
            {
                EXPECT_TRUE(result.isOk()) << name;
                if (verbose)
                    expectedLines.push_back(p + "doPushDataPacket() END");
            }
            else
            {
                EXPECT_EQ(result.error().errorCode(), c.code) << name;
                EXPECT_EQ(takeErrorMessage(result.error()), c.message) << name;
                // Non-verbose failure lines read "doPushDataPacket() -> <code>: <message>";
                // verbose ones read "doPushDataPacket() END -> <code>: <message>".
                expectedLines.push_back(p + "doPushDataPacket() " + (verbose ? "END " : "") + "-> "
                    + toString(c.code) + ": " + c.message);
            }
            EXPECT_EQ(output.lines(), expectedLines) << name;
            EXPECT_EQ(agent->hookCalls,
                c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{}) << name;
            EXPECT_EQ(agent->pullCalls, c.pulled ? 1 : 0) << name;
            // packetsToPull is empty except in the failing-pull row, whose packet is dropped, so
            // the handler never receives anything here.
            EXPECT_TRUE(handler->packets.empty()) << name;
            if (packet)
            {
                // A count of 1 means the hook's Ptr copies were all released by the time the push
                // returned.
                EXPECT_EQ(packet->refCountThreadUnsafe(), 1)
                    << name << ": the hook's reference was kept";
            }
        }
    }
}

// All pulled packets are delivered under one lock. A push made by another thread during that
// delivery must wait and arrive after the whole list.
TEST_F(ConsumingDeviceAgentTest, PulledPacketsReachTheHandlerInOrderUnderOneLock)
{
    const auto agent = makePtr<TestAgent>(camera.get(), /*verboseOutput*/ true);
    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());
    agent->packetsToPull = {eventPacket(100, {"t.a"}), eventPacket(200, {"t.b", "t.c"}), eventPacket(300)};
    const auto lonePacket = eventPacket(400, {"t.d"});

    // While the first pulled packet is delivered, another thread pushes one of its own; it must
    // wait until the whole pulled list has been delivered.
    std::thread pusher;
    std::atomic<bool> pusherStarted{false};
    // Acts only on the first pulled packet: it starts the pushing thread and spins until that
    // thread runs, then sleeps so that the thread can reach the lock.
    handler->onPacket =
        [&](IMetadataPacket* packet)
        {
            if (packet != agent->packetsToPull[0].get())
                return;
            pusher = std::thread(
                [&]()
                {
                    pusherStarted = true;
                    agent->pushMetadataPacket(lonePacket);
                });
            while (!pusherStarted)
                std::this_thread::yield();
            // Time for the pusher to reach the mutex (a wrong lock would let it in now).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };

    output.clear();
    Result<void> result;
    const auto frame = makePtr<test::CustomMetadataPacket>(1);
    agent->doPushDataPacket(&result, frame.get());
    // Joined only after doPushDataPacket returns, since the thread is started from inside the
    // handler.
    pusher.join();

    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(handler->packets, (std::vector<IMetadataPacket*>{agent->packetsToPull[0].get(),
        agent->packetsToPull[1].get(), agent->packetsToPull[2].get(), lonePacket.get()}));

    // The pusher's line follows the pulled packets' lines; the END line of this thread may come
    // before or after it.
    const std::string log = p + "logMetadataPacketIfNeeded(): ";
    const std::string pushedLine = log + "Event metadata packet contains 1 item of type t.d.";
    std::vector<std::string> lines = output.lines();
    const auto pushed = std::find(lines.begin(), lines.end(), pushedLine);
    ASSERT_NE(pushed, lines.end());
    // The BEGIN line, the "Producing" line and the three pulled-packet lines take indices 0 to 4,
    // so the pushed packet's line must come at index 5 or later.
    EXPECT_GE(pushed - lines.begin(), 5);
    // Removing the pushed line leaves a fixed order that can be compared exactly, whichever side
    // of END it fell on.
    lines.erase(pushed);
    // Inside a pulled list each packet line carries "#n". A single item names its type, more items
    // read "N item(s)", and an empty packet gets a warning.
    EXPECT_EQ(lines, (std::vector<std::string>{
        p + "doPushDataPacket() BEGIN",
        p + "processMetadataPackets(): Producing 3 metadata packet(s).",
        log + "Event metadata packet #0 contains 1 item of type t.a.",
        log + "Event metadata packet #1 contains 2 item(s).",
        log + "WARNING: Event metadata packet #2 is empty.",
        p + "doPushDataPacket() END",
    }));
}

// Without a handler the packet is refused with an error line and its reference is returned. After
// setHandler the same packet is delivered, and non-verbose output prints nothing.
TEST_F(ConsumingDeviceAgentTest, PushedPacketBeforeSetHandlerIsDropped)
{
    const auto agent = makePtr<TestAgent>(camera.get());
    const auto packet = eventPacket(1, {"t"});
    output.clear();
    agent->pushMetadataPacket(packet);
    EXPECT_EQ(output.lines(), std::vector<std::string>{p + "processMetadataPacket(): "
        "INTERNAL ERROR: setHandler() was not called; ignoring the packet"});
    EXPECT_EQ(packet->refCountThreadUnsafe(), 1);

    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());
    output.clear();
    agent->pushMetadataPacket(packet);
    EXPECT_EQ(handler->packets, std::vector<IMetadataPacket*>{packet.get()});
    EXPECT_TRUE(output.lines().empty());
    EXPECT_EQ(packet->refCountThreadUnsafe(), 1) << "the agent keeps no reference after delivery";
}

// A null pushed packet is skipped quietly, warning only when verbose. Inside a pulled list the
// warning also gives the packet's index.
TEST_F(ConsumingDeviceAgentTest, NullPacketIsDiscarded)
{
    for (const bool verbose: {false, true})
    {
        const auto agent = makePtr<TestAgent>(camera.get(), verbose);
        const auto handler = makePtr<AgentHandler>();
        agent->setHandler(handler.get());
        output.clear();
        agent->pushMetadataPacket(nullptr);
        EXPECT_TRUE(handler->packets.empty());
        EXPECT_EQ(output.lines(), verbose
            ? std::vector<std::string>{p + "processMetadataPacket(): WARNING: Null metadata packet found; discarded."}
            : std::vector<std::string>{});
    }

    // In a pulled list the warning names the index.
    const auto agent = makePtr<TestAgent>(camera.get(), /*verboseOutput*/ true);
    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());
    agent->packetsToPull = {eventPacket(1, {"t"}), nullptr};
    const auto frame = makePtr<test::CustomMetadataPacket>(1);
    output.clear();
    Result<void> result;
    agent->doPushDataPacket(&result, frame.get());
    EXPECT_EQ(handler->packets.size(), 1u);
    const std::vector<std::string> lines = output.lines();
    // The five lines are BEGIN, Producing, the line for packet #0, the warning for #1, and END, so
    // the warning is at index 3.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], p + "processMetadataPacket(): WARNING: Null metadata packet #1 found; discarded.");
}

// The agent is not verbose, yet the assertion line is still printed. The packet is delivered
// anyway.
TEST_F(ConsumingDeviceAgentTest, NegativeTimestampIsReportedAndStillDelivered)
{
    const auto agent = makePtr<TestAgent>(camera.get());
    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());
    const auto packet = eventPacket(-5, {"t"});
    output.clear();
    agent->pushMetadataPacket(packet);
    EXPECT_EQ(handler->packets, std::vector<IMetadataPacket*>{packet.get()});
    const std::vector<std::string> lines = output.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(p + "ASSERTION FAILED: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(metadataPacket->timestampUs() >= 0)"), std::string::npos) << lines[0];
}

// An empty packet gets only the emptiness warning, even at timestamp 0; the timestamp warning
// appears only with items. A null object item, or a null type id, reads as an empty type.
// Best-shot and title packets print nothing, and any other kind is reported as unknown.
TEST_F(ConsumingDeviceAgentTest, PacketLogLines)
{
    const std::string log = p + "logMetadataPacketIfNeeded(): ";
    struct Case
    {
        const char* name;
        Ptr<IMetadataPacket> packet;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one event", eventPacket(7, {"lumo.onvif.Motion"}),
            {log + "Event metadata packet contains 1 item of type lumo.onvif.Motion."}},
        {"empty events", eventPacket(7), {log + "WARNING: Event metadata packet is empty."}},
        {"two events at timestamp 0", eventPacket(0, {"a", "b"}),
            {log + "Event metadata packet contains 2 item(s).",
                log + "WARNING: Event metadata packet has timestamp 0."}},
        {"empty at timestamp 0", eventPacket(0), {log + "WARNING: Event metadata packet is empty."}},
        // A null item (or a null type id) must not crash; it reads as the empty type.
        {"object with a null item", makePtr<ObjectMetadataPacket>(1, /*nullItems*/ true),
            {log + "Object metadata packet contains 1 item of type ."}},
        {"object with a null type id", makePtr<ObjectMetadataPacket>(1, /*nullItems*/ false),
            {log + "Object metadata packet contains 1 item of type ."}},
        {"best shot", makePtr<PlainMetadataPacket<IObjectTrackBestShotPacket>>(3), {}},
        {"title", makePtr<PlainMetadataPacket<IObjectTrackTitlePacket>>(3), {}},
        {"unknown", makePtr<PlainMetadataPacket<IMetadataPacket>>(3),
            {log + "WARNING: Metadata packet has unknown type."}},
    };
    for (const Case& c: cases)
    {
        const auto agent = makePtr<TestAgent>(camera.get(), /*verboseOutput*/ true);
        const auto handler = makePtr<AgentHandler>();
        agent->setHandler(handler.get());
        output.clear();
        agent->pushMetadataPacket(c.packet);
        EXPECT_EQ(output.lines(), c.lines) << c.name;
        EXPECT_EQ(handler->packets.size(), 1u) << c.name;

        // Without verbose output the log prints nothing at all.
        const auto quiet = makePtr<TestAgent>(camera.get());
        quiet->setHandler(handler.get());
        output.clear();
        quiet->pushMetadataPacket(c.packet);
        EXPECT_TRUE(output.lines().empty()) << c.name;
    }
}

// setHandler must wait for a delivery that is in progress. The handler sleeps 50 ms, so if
// setHandler returned early, "delivered" would still be false.
TEST_F(ConsumingDeviceAgentTest, HandlerCannotBeReplacedWhileItDelivers)
{
    const auto agent = makePtr<TestAgent>(camera.get());
    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());

    std::atomic<bool> delivering{false};
    std::atomic<bool> delivered{false};
    handler->onPacket =
        [&](IMetadataPacket*)
        {
            delivering = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            delivered = true;
        };

    const auto packet = eventPacket(1, {"t"});
    std::thread pusher([&]() { agent->pushMetadataPacket(packet); });
    // setHandler is called only once the handler is already running.
    while (!delivering)
        std::this_thread::yield();
    agent->setHandler(nullptr);
    EXPECT_TRUE(delivered) << "setHandler() returned while the handler was delivering";
    pusher.join();
}

// Prefixes read "[<lib>_device_<id>] ", with "<instance>_" inserted after the library name when an
// instance id is given. Creation and destruction each print a line with the agent's address.
TEST_F(ConsumingDeviceAgentTest, PrefixAndLifeCycle)
{
    const std::string name = libContext().name();
    const auto nullId = makePtr<NullIdDeviceInfo>();
    struct Case
    {
        const char* caseName;
        const IDeviceInfo* info;
        std::string instanceId;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"device id", camera.get(), "", "[" + name + "_device_cam1] "},
        {"instance id", camera.get(), "inst", "[" + name + "_inst_device_cam1] "},
        // Must not crash: a null id reads as the empty text.
        {"null device id", nullId.get(), "", "[" + name + "_device_] "},
    };
    for (const Case& c: cases)
    {
        output.clear();
        std::ostringstream address;
        {
            const auto agent = makePtr<TestAgent>(c.info, false, c.instanceId);
            address << static_cast<const void*>(agent.get());
        }
        EXPECT_EQ(output.lines(), (std::vector<std::string>{
            c.prefix + "Created " + address.str(), c.prefix + "Destroyed " + address.str()}))
            << c.caseName;
    }

    output.clear();
    // A null deviceInfo prints an assertion line and then "Created" under the prefix
    // "[<lib>_device] ", which has no trailing underscore.
    const auto agent = makePtr<TestAgent>(nullptr);
    const std::vector<std::string> lines = output.lines();
    const std::string prefix = "[" + name + "_device] ";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(prefix + "ASSERTION FAILED: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(deviceInfo)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix + "Created ", 0), 0u) << lines[1];
}

// Each doSetSettings call merges into the current settings, with later values winning: "a" goes
// from 1 to 3 while "b" stays. settingsReceived runs once for each valid call.
TEST_F(ConsumingDeviceAgentTest, Settings)
{
    const auto agent = makePtr<TestAgent>(camera.get());
    Result<const ISettingsResponse*> result;
    agent->doSetSettings(&result, makePtr<StringMap>(std::vector<StringMap::Item>{{"a", "1"}}).get());
    agent->doSetSettings(&result, makePtr<StringMap>(std::vector<StringMap::Item>{{"b", "2"}}).get());
    agent->doSetSettings(&result, makePtr<StringMap>(std::vector<StringMap::Item>{{"a", "3"}}).get());
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(agent->currentSettings(), (Settings{{"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(agent->settingsReceivedCalls, 3);

    output.clear();
    // A null map fails with invalidParams and an error line, skips settingsReceived, and leaves
    // the settings unchanged.
    agent->doSetSettings(&result, nullptr);
    EXPECT_EQ(result.error().errorCode(), ErrorCode::invalidParams);
    EXPECT_EQ(takeErrorMessage(result.error()), "Settings are invalid");
    EXPECT_EQ(output.lines(), std::vector<std::string>{p + "ERROR: stringMap is null"});
    EXPECT_EQ(agent->settingsReceivedCalls, 3);
    EXPECT_EQ(agent->currentSettings(), (Settings{{"a", "3"}, {"b", "2"}}));

    output.clear();
    EXPECT_EQ(agent->settingValue("b"), "2");
    // A missing key yields an empty text and prints an error line naming the key.
    EXPECT_EQ(agent->settingValue("zz"), "");
    EXPECT_EQ(output.lines(), std::vector<std::string>{
        p + "ERROR: Requested setting \"zz\" is missing; implying empty string."});
}

// Before setHandler a diagnostic event is dropped with an error line, while the manifest push
// prints nothing. After setHandler both reach the handler.
TEST_F(ConsumingDeviceAgentTest, DiagnosticEventsAndManifests)
{
    const auto agent = makePtr<TestAgent>(camera.get());
    output.clear();
    agent->pushIntegrationDiagnosticEvent(IIntegrationDiagnosticEvent::Level::info, "c", "d");
    agent->pushManifest("{}");
    EXPECT_EQ(output.lines(), std::vector<std::string>{p + "pushIntegrationDiagnosticEvent(): "
        "INTERNAL ERROR: setHandler() was not called; ignoring Integration Diagnostic Event."});

    const auto handler = makePtr<AgentHandler>();
    agent->setHandler(handler.get());
    agent->pushIntegrationDiagnosticEvent(IIntegrationDiagnosticEvent::Level::error, "c", "d");
    agent->pushManifest("{\"m\": 2}");
    EXPECT_EQ(handler->events, std::vector<std::string>{"c/d"});
    EXPECT_EQ(handler->manifests, std::vector<std::string>{"{\"m\": 2}"});

    Result<const IString*> manifest;
    agent->getManifest(&manifest);
    ASSERT_TRUE(manifest.isOk() && manifest.value());
    EXPECT_STREQ(manifest.value()->str(), "{\"agent\": 1}");
    // getManifest gives the caller a reference to the returned string, so it is released here.
    manifest.value()->releaseRef();
}

// "finalize()" is printed only by a verbose agent.
TEST_F(ConsumingDeviceAgentTest, FinalizePrintsOnlyWhenVerbose)
{
    for (const bool verbose: {false, true})
    {
        const auto agent = makePtr<TestAgent>(camera.get(), verbose);
        output.clear();
        agent->finalize();
        EXPECT_EQ(output.lines(),
            verbose ? std::vector<std::string>{p + "finalize()"} : std::vector<std::string>{});
    }
}

} // namespace
} // namespace lumo::sdk::analytics
