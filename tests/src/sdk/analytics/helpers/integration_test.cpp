/*
 * Tests the Integration base class through small subclasses. HookedIntegration routes
 * doObtainEngine and manifestString to a std::function and a string that a test can change,
 * BareIntegration overrides neither, and MinimalEngine is the smallest Engine a factory can
 * return. Each test runs under IntegrationTest, which checks through the shared registry that no
 * SDK object outlives it and captures the debug output so reports and error lines can be matched.
 * The cases cover where the manifest comes from, how doCreateEngine chooses between the deprecated
 * factory and the hook, how errors are printed and passed on, the utility provider's reference,
 * and the created and destroyed lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>
#include <sdk/analytics/helpers/engine.h>
#include <sdk/analytics/helpers/integration.h>
#include <sdk/helpers/error.h>
#include <sdk/helpers/lib_context.h>

#include "sdk_test_doubles.h"

namespace lumo::sdk::analytics {
namespace {

using test::KitOutput;
using test::takeErrorMessage;

// The deprecated constructor is part of what is tested here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

const std::string kPrefix = kit::debug::detail::printPrefix("sdk/analytics/helpers/integration");

// Builds the full line printed for an error: the source's debug prefix, then ERROR, the library
// context's name and the message.
std::string errorLine(const std::string& message)
{
    return kPrefix + "ERROR: " + libContext().name() + ": " + message;
}

// An engine with no device agents and an empty JSON manifest, enough for a factory to return.
class MinimalEngine final: public Engine
{
public:
    MinimalEngine(): Engine(/*verboseOutput*/ false, /*integrationInstanceId*/ "") {}

    void doObtainDeviceAgent(Result<IDeviceAgent*>*, const IDeviceInfo*) override {}

protected:
    std::string manifestString() const override { return "{}"; }
};

/// Overrides the hooks with whatever a test gives it.
class HookedIntegration final: public Integration
{
public:
    HookedIntegration() = default;
    HookedIntegration(std::string manifest, std::function<IEngine*(Integration*)> createEngine):
        Integration(std::move(manifest), std::move(createEngine))
    {
    }

    // Read anew on each manifest request, so a test can change it between calls.
    std::string manifest = "{\"hook\": true}";
    // Called by doObtainEngine; a test must set it before any call that reaches the hook, since
    // calling an empty std::function throws.
    std::function<Result<IEngine*>()> obtainEngine;

protected:
    Result<IEngine*> doObtainEngine() override { return obtainEngine(); }
    std::string manifestString() const override { return manifest; }
};

/// Neither hook overridden: the base class's defaults answer.
class BareIntegration final: public Integration
{
};

class UtilityProvider final: public RefCountable<IUtilityProvider>
{
};

class IntegrationTest: public test::LeakCheckedTest
{
protected:
    // Requests the manifest and checks that the result is a success whose string has only the
    // caller's reference. It then releases that reference so the leak check passes, and returns
    // the text, or "<null>" when no string came back.
    static std::string manifestOf(const Integration& integration)
    {
        Result<const IString*> result;
        integration.getManifest(&result);
        EXPECT_TRUE(result.isOk());
        EXPECT_NE(result.value(), nullptr);
        if (!result.value())
            return "<null>";
        EXPECT_EQ(result.value()->refCountThreadUnsafe(), 1) << "the caller's reference only";
        std::string text = result.value()->str();
        result.value()->releaseRef();
        return text;
    }

    KitOutput output;
};

TEST_F(IntegrationTest, ManifestComesFromTheDeprecatedTextOrElseTheHook)
{
    {
        // A non-empty text given to the constructor is returned instead of manifestString().
        const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>("{\"given\": 1}", nullptr);
        EXPECT_EQ(manifestOf(*integration), "{\"given\": 1}");
    }
    {
        // An empty deprecated text does not count: the hook answers.
        const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>("", nullptr);
        EXPECT_EQ(manifestOf(*integration), "{\"hook\": true}");
    }
    {
        const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>();
        integration->manifest = "first";
        EXPECT_EQ(manifestOf(*integration), "first");
        integration->manifest = "second";
        EXPECT_EQ(manifestOf(*integration), "second") << "asked anew on every call";
    }
}

TEST_F(IntegrationTest, EachManifestCallGivesANewString)
{
    const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>();
    Result<const IString*> first;
    Result<const IString*> second;
    integration->getManifest(&first);
    integration->getManifest(&second);
    ASSERT_TRUE(first.value() && second.value());
    // Two calls give two distinct string objects, each holding only the caller's reference, which
    // the test releases.
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(first.value()->refCountThreadUnsafe(), 1);
    EXPECT_EQ(second.value()->refCountThreadUnsafe(), 1);
    first.value()->releaseRef();
    second.value()->releaseRef();
}

TEST_F(IntegrationTest, DefaultHooksReportAndFail)
{
    const Ptr<BareIntegration> integration = makePtr<BareIntegration>();
    // Drops the creation line so that only the reports of the calls below are seen.
    output.clear();

    // With no override and no constructor text, the manifest is empty and one assertion report is
    // printed.
    EXPECT_EQ(manifestOf(*integration), "");
    std::vector<std::string> lines = output.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(kPrefix + "ASSERTION FAILED: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(false) Either manifestString() should be overridden, or the "
        "constructor with the integrationManifest argument (deprecated) should be called."),
        std::string::npos) << lines[0];
    output.clear();

    static const std::string kMessage =
        "Either doObtainEngine() should be overridden, or the constructor with createEngine "
        "argument (deprecated) should be called.";
    Result<IEngine*> result;
    // With no factory and no hook, the result carries internalError and the message, and the
    // output gets the assertion report followed by the error line.
    integration->doCreateEngine(&result);
    EXPECT_EQ(result.error().errorCode(), ErrorCode::internalError);
    EXPECT_EQ(result.value(), nullptr);
    // takeErrorMessage also releases the message, which the leak check needs.
    EXPECT_EQ(takeErrorMessage(result.error()), kMessage);
    lines = output.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(kPrefix + "ASSERTION FAILED: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(false) " + kMessage), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], errorLine(kMessage));
}

TEST_F(IntegrationTest, DeprecatedFactoryMakesTheEngine)
{
    Integration* seenIntegration = nullptr;
    MinimalEngine* madeEngine = nullptr;
    // The factory records the integration it was given and the engine it made, so the test can
    // check both.
    const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>("{}",
        [&](Integration* self) -> IEngine*
        {
            seenIntegration = self;
            return madeEngine = new MinimalEngine();
        });
    // A hook that fails the test if reached; with a factory present, doCreateEngine must not call
    // it.
    integration->obtainEngine = []() -> Result<IEngine*> { ADD_FAILURE() << "hook called"; return {}; };
    output.clear();

    Result<IEngine*> result;
    integration->doCreateEngine(&result);
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(seenIntegration, integration.get());
    ASSERT_EQ(result.value(), madeEngine);
    // The engine is passed on with no reference added: its count is still 1.
    EXPECT_EQ(madeEngine->refCountThreadUnsafe(), 1) << "the engine's reference goes to the caller";
    result.value()->releaseRef();
    // No line may contain ERROR on the success path.
    for (const std::string& line: output.lines())
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST_F(IntegrationTest, DeprecatedFactoryReturningNullIsAnError)
{
    const Ptr<HookedIntegration> integration =
        makePtr<HookedIntegration>("{}", [](Integration*) -> IEngine* { return nullptr; });
    output.clear();

    Result<IEngine*> result;
    integration->doCreateEngine(&result);
    // A factory returning null yields otherError with "Unable to create Engine", which is also
    // printed once as an error line.
    EXPECT_EQ(result.error().errorCode(), ErrorCode::otherError);
    EXPECT_EQ(result.value(), nullptr);
    EXPECT_EQ(takeErrorMessage(result.error()), "Unable to create Engine");
    EXPECT_EQ(output.lines(), std::vector<std::string>{errorLine("Unable to create Engine")});
}

TEST_F(IntegrationTest, HookResultPassesThroughUnchanged)
{
    const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>();

    // An error: printed, and handed on with the same message object.
    const Error hookError = error(ErrorCode::otherError, "camera said no");
    // Capturing by reference makes the hook return the same Error, so the message pointer can be
    // compared below.
    integration->obtainEngine = [&]() { return Result<IEngine*>(hookError); };
    output.clear();
    Result<IEngine*> result;
    integration->doCreateEngine(&result);
    EXPECT_EQ(result.error().errorCode(), ErrorCode::otherError);
    // Same pointer: the message object is handed on, not copied.
    EXPECT_EQ(result.error().errorMessage(), hookError.errorMessage());
    EXPECT_EQ(output.lines(), std::vector<std::string>{errorLine("camera said no")});
    // Releases the message that result now holds.
    takeErrorMessage(result.error());

    // An error without a message still prints its (empty) line.
    integration->obtainEngine = []() { return Result<IEngine*>(Error(ErrorCode::networkError, nullptr)); };
    output.clear();
    // result is reused, and each call overwrites it.
    integration->doCreateEngine(&result);
    EXPECT_EQ(result.error().errorCode(), ErrorCode::networkError);
    EXPECT_EQ(output.lines(), std::vector<std::string>{errorLine("")});

    // A success: the engine, with its one reference, and no line.
    MinimalEngine* const engine = new MinimalEngine();
    integration->obtainEngine = [&]() { return Result<IEngine*>(engine); };
    output.clear();
    integration->doCreateEngine(&result);
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(result.value(), engine);
    EXPECT_EQ(engine->refCountThreadUnsafe(), 1);
    EXPECT_TRUE(output.lines().empty());
    // Releases the engine's only reference, which the leak check requires.
    engine->releaseRef();
}

TEST_F(IntegrationTest, KeepsOneReferenceToTheUtilityProvider)
{
    const Ptr<UtilityProvider> first = makePtr<UtilityProvider>();
    const Ptr<UtilityProvider> second = makePtr<UtilityProvider>();
    {
        const Ptr<HookedIntegration> integration = makePtr<HookedIntegration>();
        // While the integration holds a provider, that provider's count is 2, the test's Ptr plus
        // the integration's. Setting the same one again adds nothing, switching releases the old
        // one, and null releases the current one.
        integration->setUtilityProvider(first.get());
        EXPECT_EQ(first->refCountThreadUnsafe(), 2);
        integration->setUtilityProvider(first.get());
        EXPECT_EQ(first->refCountThreadUnsafe(), 2) << "the same provider again changes nothing";
        integration->setUtilityProvider(second.get());
        EXPECT_EQ(first->refCountThreadUnsafe(), 1);
        EXPECT_EQ(second->refCountThreadUnsafe(), 2);
        integration->setUtilityProvider(nullptr);
        EXPECT_EQ(second->refCountThreadUnsafe(), 1);
        // Left set so that destroying the integration has to release it.
        integration->setUtilityProvider(second.get());
    }
    EXPECT_EQ(second->refCountThreadUnsafe(), 1) << "released with the integration";
}

TEST_F(IntegrationTest, PrintsCreatedAndDestroyedForTheSameAddress)
{
    output.clear();
    std::string address;
    {
        const Ptr<BareIntegration> integration = makePtr<BareIntegration>();
        // Formats the address the way the integration prints it, for comparison after destruction.
        address = kit::utils::toString(static_cast<const void*>(integration.get()));
    }
    // Both lines name the interface, the same address and the context's name.
    const std::string tail = " IIntegration @" + address + " of " + libContext().name();
    EXPECT_EQ(output.lines(),
        (std::vector<std::string>{kPrefix + "Created" + tail, kPrefix + "Destroyed" + tail}));
}

} // namespace
} // namespace lumo::sdk::analytics
