/*
 * Tests for the analytics Engine helper. TestEngine makes protected Engine members public and
 * records what reaches its overridable hooks, while small RefCountable fakes supply engine info,
 * actions and a handler that captures deliveries. Tests drive the engine through its do-methods,
 * setters and push methods, then check the returned Results, reference counts and the lines
 * captured by the fixture's KitOutput. printedPrefix reads the current log prefix by provoking the
 * missing-setting error line and cutting off its fixed tail. The last test uses a second thread to
 * show that setHandler waits for a delivery already in progress.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/kit/utils.h>
#include <sdk/analytics/helpers/engine.h>
#include <sdk/helpers/error.h>
#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>
#include <sdk/helpers/uuid_helper.h>

#include "sdk_test_doubles.h"

namespace lumo::sdk::analytics {
namespace {

using test::KitOutput;
using test::StringMap;
using test::takeErrorMessage;
using Settings = std::map<std::string, std::string>;

// Engine subclass whose using-declarations make the protected helpers callable from tests, and
// whose hook overrides count or record their calls so tests can tell whether the engine reached
// them.
class TestEngine final: public Engine
{
public:
    explicit TestEngine(bool verboseOutput = false, const std::string& instanceId = ""):
        Engine(verboseOutput, instanceId)
    {
    }

    // Left empty because no test obtains a device agent; the out-parameter is never touched.
    void doObtainDeviceAgent(Result<IDeviceAgent*>*, const IDeviceInfo*) override {}

    using Engine::currentSettings;
    using Engine::pushIntegrationDiagnosticEvent;
    using Engine::pushManifest;
    using Engine::settingValue;

    // Copy of the arguments executeAction received. objectTrackInfo is kept as a raw pointer from
    // Ptr::get(), so it serves only for identity comparison and holds no reference.
    struct ActionCall
    {
        std::string actionId;
        Uuid objectTrackId;
        Uuid deviceId;
        int64_t timestampUs = 0;
        IObjectTrackInfo* objectTrackInfo = nullptr;
        Settings params;
    };

    // Stays unchanged when settings are refused, which is how
    // InvalidSettingsAreRefusedAndKeepTheOldOnes shows the hook was skipped.
    int settingsReceivedCalls = 0;
    // Returned unchanged by settingsReceived. SettingsMerge expects success without setting it, so
    // a default-constructed Result counts as ok.
    Result<const ISettingsResponse*> settingsResult;
    std::vector<ActionCall> actionCalls;
    // When true, executeAction records the call and then falls through to Engine's own
    // implementation; when false it returns actionResult instead.
    bool useDefaultExecuteAction = true;
    Result<IAction::Result> actionResult;

protected:
    std::string manifestString() const override { return "{\"engine\": 1}"; }

    // The value returned here becomes the result of doSetSettings, as
    // SettingsReceivedResultIsTheAnswer checks.
    Result<const ISettingsResponse*> settingsReceived() override
    {
        ++settingsReceivedCalls;
        return settingsResult;
    }

    Result<IAction::Result> executeAction(
        const std::string& actionId,
        Uuid objectTrackId,
        Uuid deviceId,
        int64_t timestampUs,
        Ptr<IObjectTrackInfo> objectTrackInfo,
        const std::map<std::string, std::string>& params) override
    {
        // Recorded before any delegation, so actionCalls stays empty exactly when the engine
        // rejected the action before calling this hook.
        actionCalls.push_back(
            {actionId, objectTrackId, deviceId, timestampUs, objectTrackInfo.get(), params});
        if (useDefaultExecuteAction)
        {
            return Engine::executeAction(
                actionId, objectTrackId, deviceId, timestampUs, objectTrackInfo, params);
        }
        return actionResult;
    }
};

// Keeps the caller's pointer rather than a copy, so the string must outlive the object; a null id
// is allowed and tested.
class EngineInfo final: public RefCountable<IEngineInfo>
{
public:
    explicit EngineInfo(const char* id): m_id(id) {}
    const char* engineInfoId() const override { return m_id; }

private:
    const char* m_id;
};

// Carries no data; tests use it only for pointer identity and reference counts.
class ObjectTrackInfo final: public RefCountable<IObjectTrackInfo>
{
};

// Fields are public so a test can override one input before executing the action.
// objectTrackInfo() and params() hand out a new reference through shareToPtr(...).releasePtr(), so
// the engine must release each one; tests check the counts return to 1.
class Action final: public RefCountable<IAction>
{
public:
    const char* id = "lumo.action.test";
    Uuid trackId = UuidHelper::fromStdString("{01234567-89ab-cdef-0123-456789abcdef}");
    Uuid device = UuidHelper::fromStdString("{fedcba98-7654-3210-fedc-ba9876543210}");
    int64_t timestamp = 1'700'000'000'000'000;
    Ptr<ObjectTrackInfo> trackInfo = makePtr<ObjectTrackInfo>();
    Ptr<const IStringMap> parameters = makePtr<StringMap>(std::vector<StringMap::Item>{});

    const char* actionId() const override { return id; }
    void objectTrackId(Uuid* outValue) const override { *outValue = trackId; }
    void deviceId(Uuid* outValue) const override { *outValue = device; }
    IObjectTrackInfo* objectTrackInfo() const override { return shareToPtr(trackInfo).releasePtr(); }
    int64_t timestampUs() const override { return timestamp; }
    const IStringMap* params() const override { return shareToPtr(parameters).releasePtr(); }
};

// Stores every delivered event and manifest by value. onDelivery runs inside the delivery, which
// lets a test stall it.
class EngineHandler final: public RefCountable<IEngine0::IHandler>
{
public:
    struct Event
    {
        IIntegrationDiagnosticEvent::Level level;
        std::string caption;
        std::string description;
    };

    std::vector<Event> events;
    std::vector<std::string> manifests;
    std::function<void()> onDelivery;

    void onDiagnosticEvent(const IIntegrationDiagnosticEvent* event) override
    {
        events.push_back({event->level(), event->caption(), event->description()});
        // The event must still be alive, holding at least one reference, while the handler reads
        // it.
        EXPECT_GE(event->refCountThreadUnsafe(), 1);
        if (onDelivery)
            onDelivery();
    }

    void onManifest(const IString* manifest) override
    {
        manifests.push_back(manifest->str());
        if (onDelivery)
            onDelivery();
    }
};

// Builds the expected log prefix; for example middle "_abc" gives "[" + name + "_abc_engine] ".
std::string enginePrefix(const std::string& middle = "")
{
    return "[" + libContext().name() + middle + "_engine] ";
}

/// The prefix as the engine prints it now, read from the line of a missing setting.
std::string printedPrefix(TestEngine& engine, KitOutput& output)
{
    // Cleared first so that the only captured line is the one this lookup produces.
    output.clear();
    engine.settingValue("absent");
    const std::vector<std::string> lines = output.lines();
    // Returns a readable marker instead of failing here, so the caller's EXPECT_EQ shows what went
    // wrong.
    if (lines.size() != 1)
        return "<" + std::to_string(lines.size()) + " lines>";
    const std::string tail = "ERROR: Requested setting \"absent\" is missing; implying empty string.";
    // The length check comes before substr, since substr would throw when the line is shorter than
    // the tail.
    if (lines[0].size() < tail.size() || lines[0].substr(lines[0].size() - tail.size()) != tail)
        return "<unexpected line " + lines[0] + ">";
    return lines[0].substr(0, lines[0].size() - tail.size());
}

class EngineTest: public test::LeakCheckedTest
{
protected:
    KitOutput output;
};

// The creation line formats the address with kit::utils::toString, while the destruction line uses
// ostream formatting, so both forms are captured.
TEST_F(EngineTest, PrintsItsLifeCycle)
{
    std::string address;
    std::string streamAddress;
    {
        // The inner scope destroys the engine before the output is checked, so the "Destroyed"
        // line is already present.
        const auto engine = makePtr<TestEngine>();
        address = kit::utils::toString(static_cast<const void*>(engine.get()));
        std::ostringstream text;
        text << static_cast<const void*>(engine.get());
        streamAddress = text.str();
    }
    EXPECT_EQ(output.lines(), (std::vector<std::string>{
        enginePrefix() + "Created IEngine @" + address + " of " + libContext().name(),
        enginePrefix() + "Destroyed " + streamAddress}));
}

// The instance id goes before "_engine" ("_abc" → "...abc_engine"), while an engine info id goes
// after it ("_engine_E1"). Passing null engine info restores the plain prefix.
TEST_F(EngineTest, PrefixFollowsInstanceIdAndEngineInfo)
{
    const auto withInstance = makePtr<TestEngine>(false, "abc");
    EXPECT_EQ(printedPrefix(*withInstance, output), enginePrefix("_abc"));

    const auto engine = makePtr<TestEngine>();
    EXPECT_EQ(printedPrefix(*engine, output), enginePrefix());

    const auto info = makePtr<EngineInfo>("E1");
    engine->setEngineInfo(info.get());
    EXPECT_EQ(printedPrefix(*engine, output), "[" + libContext().name() + "_engine_E1] ");

    engine->setEngineInfo(nullptr);
    EXPECT_EQ(printedPrefix(*engine, output), enginePrefix());

    // A null id from the server must not crash; it reads as the empty text.
    const auto nullId = makePtr<EngineInfo>(nullptr);
    engine->setEngineInfo(nullId.get());
    EXPECT_EQ(printedPrefix(*engine, output), "[" + libContext().name() + "_engine_] ");
}

// Each doSetSettings merges into the settings already held rather than replacing them. Tracing the
// steps: a=1; then a=1,b=2; a is overwritten to 3; an empty map changes nothing; the duplicate
// keys c=4,c=5 leave c=5.
TEST_F(EngineTest, SettingsMerge)
{
    const auto engine = makePtr<TestEngine>();
    struct Step
    {
        std::vector<StringMap::Item> items;
        Settings expected;
    };
    const std::vector<Step> steps = {
        {{{"a", "1"}}, {{"a", "1"}}},
        {{{"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
        {{{"a", "3"}}, {{"a", "3"}, {"b", "2"}}},
        {{}, {{"a", "3"}, {"b", "2"}}},
        {{{"c", "4"}, {"c", "5"}}, {{"a", "3"}, {"b", "2"}, {"c", "5"}}}, //< The last duplicate wins.
    };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const auto map = makePtr<StringMap>(steps[i].items);
        Result<const ISettingsResponse*> result;
        engine->doSetSettings(&result, map.get());
        EXPECT_TRUE(result.isOk()) << "step " << i;
        EXPECT_EQ(engine->currentSettings(), steps[i].expected) << "step " << i;
        // Accepted settings call the hook exactly once per doSetSettings, so after step i the
        // count is i + 1.
        EXPECT_EQ(engine->settingsReceivedCalls, static_cast<int>(i) + 1) << "step " << i;
    }
    EXPECT_EQ(engine->settingValue("a"), "3");
}

TEST_F(EngineTest, InvalidSettingsAreRefusedAndKeepTheOldOnes)
{
    const auto engine = makePtr<TestEngine>();
    const auto good = makePtr<StringMap>(std::vector<StringMap::Item>{{"a", "1"}});
    Result<const ISettingsResponse*> result;
    engine->doSetSettings(&result, good.get());

    // The second constructor argument makes the map report the given count, here -1, which the
    // engine refuses as shown by its log line.
    const auto negative = makePtr<StringMap>(std::vector<StringMap::Item>{{"a", "2"}}, -1);
    struct Case
    {
        const char* name;
        const IStringMap* map;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"null map", nullptr, enginePrefix() + "ERROR: stringMap is null"},
        {"negative count", negative.get(), enginePrefix() + "ERROR: Received settings: count is -1"},
    };
    for (const Case& c: cases)
    {
        output.clear();
        Result<const ISettingsResponse*> refused;
        engine->doSetSettings(&refused, c.map);
        // Both refusals return the same code and message; only the log line tells them apart.
        EXPECT_EQ(refused.error().errorCode(), ErrorCode::invalidParams) << c.name;
        EXPECT_EQ(takeErrorMessage(refused.error()), "Unable to convert the input string map") << c.name;
        EXPECT_EQ(output.lines(), std::vector<std::string>{c.line}) << c.name;
    }
    EXPECT_EQ(engine->settingsReceivedCalls, 1) << "not called for refused settings";
    EXPECT_EQ(engine->currentSettings(), (Settings{{"a", "1"}}));
}

TEST_F(EngineTest, SettingsReceivedResultIsTheAnswer)
{
    const auto engine = makePtr<TestEngine>();
    // Makes the hook fail so the test can check that this error is returned unchanged.
    engine->settingsResult = error(ErrorCode::otherError, "bad setting");
    const auto map = makePtr<StringMap>(std::vector<StringMap::Item>{{"k", "v"}});
    Result<const ISettingsResponse*> result;
    engine->doSetSettings(&result, map.get());
    EXPECT_EQ(result.error().errorCode(), ErrorCode::otherError);
    EXPECT_EQ(takeErrorMessage(result.error()), "bad setting");
    // The new settings are already stored even though the hook reported an error.
    EXPECT_EQ(engine->currentSettings(), (Settings{{"k", "v"}})) << "merged before the hook runs";
}

TEST_F(EngineTest, MissingSettingIsEmptyWithAnErrorLine)
{
    const auto engine = makePtr<TestEngine>();
    output.clear();
    // The name appears in the log in the form kit::utils::toString gives it; printedPrefix shows
    // that form puts "absent" in double quotes.
    EXPECT_EQ(engine->settingValue("the \"name\""), "");
    EXPECT_EQ(output.lines(), std::vector<std::string>{enginePrefix()
        + "ERROR: Requested setting " + kit::utils::toString("the \"name\"")
        + " is missing; implying empty string."});
}

// Each getManifest builds a fresh IString with one reference owned by the caller. That is why the
// two pointers differ and both are released at the end.
TEST_F(EngineTest, ManifestIsANewStringEachTime)
{
    const auto engine = makePtr<TestEngine>();
    Result<const IString*> first;
    Result<const IString*> second;
    engine->getManifest(&first);
    engine->getManifest(&second);
    ASSERT_TRUE(first.isOk() && first.value() && second.value());
    EXPECT_NE(first.value(), second.value());
    EXPECT_STREQ(first.value()->str(), "{\"engine\": 1}");
    EXPECT_EQ(first.value()->refCountThreadUnsafe(), 1);
    first.value()->releaseRef();
    second.value()->releaseRef();
}

// Checks that every action field reaches executeAction unchanged and that the engine releases the
// references it took through objectTrackInfo() and params().
TEST_F(EngineTest, ActionValuesReachTheHook)
{
    const auto engine = makePtr<TestEngine>();
    const auto action = makePtr<Action>();
    action->parameters = makePtr<StringMap>(std::vector<StringMap::Item>{{"p", "1"}, {"q", "2"}});
    output.clear();

    Result<IAction::Result> result;
    engine->doExecuteAction(&result, action.get());

    EXPECT_TRUE(result.isOk());
    // Engine's default executeAction succeeds with both result strings null.
    EXPECT_EQ(result.value().actionUrl, nullptr);
    EXPECT_EQ(result.value().messageToUser, nullptr);
    ASSERT_EQ(engine->actionCalls.size(), 1u);
    const TestEngine::ActionCall& call = engine->actionCalls[0];
    EXPECT_EQ(call.actionId, "lumo.action.test");
    EXPECT_EQ(call.objectTrackId, action->trackId);
    EXPECT_EQ(call.deviceId, action->device);
    EXPECT_EQ(call.timestampUs, action->timestamp);
    EXPECT_EQ(call.objectTrackInfo, action->trackInfo.get());
    EXPECT_EQ(call.params, (Settings{{"p", "1"}, {"q", "2"}}));
    EXPECT_TRUE(output.lines().empty()) << "a successful action prints nothing without verbose output";
    EXPECT_EQ(action->trackInfo->refCountThreadUnsafe(), 1) << "the action's references are released";
    EXPECT_EQ(action->parameters->refCountThreadUnsafe(), 1);
}

// Each case is rejected before the hook runs, and the case's error message and log line identify
// which check failed.
TEST_F(EngineTest, ActionFailures)
{
    const auto engine = makePtr<TestEngine>();
    const auto nullParams = makePtr<Action>();
    nullParams->parameters = nullptr;
    const auto negativeParams = makePtr<Action>();
    negativeParams->parameters = makePtr<StringMap>(std::vector<StringMap::Item>{}, -2);

    struct Case
    {
        const char* name;
        const IAction* action;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"null action", nullptr, "Action is null",
            enginePrefix() + "doExecuteAction(): INTERNAL ERROR: action is null"},
        {"null params", nullParams.get(), "Invalid action parameters",
            enginePrefix() + "ERROR: stringMap is null"},
        {"negative count", negativeParams.get(), "Invalid action parameters",
            enginePrefix() + "ERROR: params: count is -2"},
    };
    for (const Case& c: cases)
    {
        // Whatever the out-parameter held is released and zeroed.
        Result<IAction::Result> result(IAction::Result{new String("url"), new String("message")});
        output.clear();
        engine->doExecuteAction(&result, c.action);
        EXPECT_EQ(result.error().errorCode(), ErrorCode::invalidParams) << c.name;
        EXPECT_EQ(takeErrorMessage(result.error()), c.message) << c.name;
        EXPECT_EQ(result.value().actionUrl, nullptr) << c.name;
        EXPECT_EQ(result.value().messageToUser, nullptr) << c.name;
        EXPECT_EQ(output.lines(), std::vector<std::string>{c.line}) << c.name;
    }
    // None of the rejected actions reached the hook.
    EXPECT_TRUE(engine->actionCalls.empty());
    // The track info reference taken before params were found invalid is still released.
    EXPECT_EQ(nullParams->trackInfo->refCountThreadUnsafe(), 1) << "released on the error path too";
}

// The hook's result replaces the out-parameter's old contents: the earlier "old url" is dropped,
// leaving a null actionUrl and the hook's message.
TEST_F(EngineTest, ActionResultReplacesWhatTheOutParameterHeld)
{
    const auto engine = makePtr<TestEngine>();
    engine->useDefaultExecuteAction = false;
    engine->actionResult = Result<IAction::Result>(IAction::Result{nullptr, new String("done")});
    const auto action = makePtr<Action>();
    // A null action id reaches the hook as an empty string.
    action->id = nullptr; //< Must not crash; reads as the empty text.

    Result<IAction::Result> result(IAction::Result{new String("old url"), nullptr});
    engine->doExecuteAction(&result, action.get());
    ASSERT_EQ(engine->actionCalls.size(), 1u);
    EXPECT_EQ(engine->actionCalls[0].actionId, "");
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(result.value().actionUrl, nullptr);
    ASSERT_NE(result.value().messageToUser, nullptr);
    EXPECT_STREQ(result.value().messageToUser->str(), "done");
    // The test owns the returned message reference and releases it so the leak check passes.
    result.value().messageToUser->releaseRef();
}

// Verbose mode lists the action as an indented block. The UUIDs come out upper-case in braces, and
// params form a nested block of quoted pairs.
TEST_F(EngineTest, VerboseActionListing)
{
    const auto engine = makePtr<TestEngine>(/*verboseOutput*/ true);
    const auto action = makePtr<Action>();
    action->parameters = makePtr<StringMap>(std::vector<StringMap::Item>{{"p", "1"}});
    output.clear();

    Result<IAction::Result> result;
    engine->doExecuteAction(&result, action.get());
    const std::string p = enginePrefix();
    EXPECT_EQ(output.lines(), (std::vector<std::string>{
        p + "doExecuteAction():",
        p + "{",
        p + "    actionId: \"lumo.action.test\"",
        p + "    objectTrackId: {01234567-89AB-CDEF-0123-456789ABCDEF}",
        p + "    deviceId: {FEDCBA98-7654-3210-FEDC-BA9876543210}",
        p + "    timestampUs: 1700000000000000",
        p + "    params:",
        p + "    {",
        p + "        \"p\": \"1\"",
        p + "    }",
        p + "}",
    }));
}

// Without a handler, a diagnostic event produces an error line, while a manifest is dropped with
// no output at all.
TEST_F(EngineTest, DeliveriesNeedAHandler)
{
    const auto engine = makePtr<TestEngine>();
    output.clear();
    engine->pushIntegrationDiagnosticEvent(IIntegrationDiagnosticEvent::Level::error, "c", "d");
    engine->pushManifest("{}");
    EXPECT_EQ(output.lines(), std::vector<std::string>{enginePrefix()
        + "pushIntegrationDiagnosticEvent(): INTERNAL ERROR: "
          "setHandler() was not called; ignoring the Integration Diagnostic Event."})
        << "a manifest without a handler is dropped silently";

    const auto handler = makePtr<EngineHandler>();
    engine->setHandler(handler.get());
    output.clear();
    // Once a handler is set, both deliveries reach it and nothing is printed, since verbose output
    // is off.
    engine->pushIntegrationDiagnosticEvent(IIntegrationDiagnosticEvent::Level::warning, "cap", "desc");
    engine->pushManifest("{\"new\": 1}");
    ASSERT_EQ(handler->events.size(), 1u);
    EXPECT_EQ(handler->events[0].level, IIntegrationDiagnosticEvent::Level::warning);
    EXPECT_EQ(handler->events[0].caption, "cap");
    EXPECT_EQ(handler->events[0].description, "desc");
    EXPECT_EQ(handler->manifests, std::vector<std::string>{"{\"new\": 1}"});
    EXPECT_TRUE(output.lines().empty());
}

// output.text() is compared whole, so the prefix appears once and the multi-line event block
// follows it as a single write.
TEST_F(EngineTest, VerboseDiagnosticEventIsOneWrite)
{
    const auto engine = makePtr<TestEngine>(/*verboseOutput*/ true);
    const auto handler = makePtr<EngineHandler>();
    engine->setHandler(handler.get());
    output.clear();
    engine->pushIntegrationDiagnosticEvent(IIntegrationDiagnosticEvent::Level::info, "c", "d");
    EXPECT_EQ(output.text(), enginePrefix() + "Producing Integration Diagnostic Event:\n"
        "{\n    \"level\": \"info\",\n    \"caption\": \"c\",\n    \"description\": \"d\"\n}\n");
}

// The engine holds one reference to the current handler. Setting the same handler again leaves the
// count at 2 (the test's plus the engine's), replacing it releases the old one, and null releases
// the last.
TEST_F(EngineTest, HandlerReferences)
{
    const auto engine = makePtr<TestEngine>();
    const auto first = makePtr<EngineHandler>();
    const auto second = makePtr<EngineHandler>();
    engine->setHandler(first.get());
    engine->setHandler(first.get());
    EXPECT_EQ(first->refCountThreadUnsafe(), 2);
    engine->setHandler(second.get());
    EXPECT_EQ(first->refCountThreadUnsafe(), 1);
    EXPECT_EQ(second->refCountThreadUnsafe(), 2);
    engine->setHandler(nullptr);
    EXPECT_EQ(second->refCountThreadUnsafe(), 1);
}

// A second thread pushes a manifest whose delivery sleeps 50 ms. setHandler(nullptr) is called
// during that delivery and must not return until the delivery has finished.
TEST_F(EngineTest, HandlerCannotBeReplacedWhileItDelivers)
{
    const auto engine = makePtr<TestEngine>();
    const auto handler = makePtr<EngineHandler>();
    engine->setHandler(handler.get());

    std::atomic<bool> delivering{false};
    std::atomic<bool> delivered{false};
    handler->onDelivery =
        [&]()
        {
            delivering = true;
            // Long enough for setHandler() below to overtake the delivery if it did not wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            delivered = true;
        };

    std::thread pusher([&]() { engine->pushManifest("{}"); });
    // Spins until the delivery has begun, so setHandler is certain to be called while the handler
    // is still running.
    while (!delivering)
        std::this_thread::yield();
    engine->setHandler(nullptr);
    EXPECT_TRUE(delivered) << "setHandler() returned while the handler was delivering";
    // Joined after the check so that the lambdas' captured locals outlive the thread.
    pusher.join();
}

} // namespace
} // namespace lumo::sdk::analytics
