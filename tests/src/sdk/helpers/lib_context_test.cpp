/*
 * Tests LibContext: how setName accepts, refuses and truncates names, and that the first registry
 * set is kept and deleted with the context. It also covers releaseAtExit, which keeps the name but
 * drops the registry, along with the process-wide context, its exports and the unit-test options.
 * A death test runs in a child process whose exit runs the static destructors. There, an object
 * destroyed after the context's teardown checks that it finds no registry and can still read the
 * name.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/helpers/lib_context.h>
#include <sdk/helpers/string.h>
#include <sdk/ptr.h>

#include "kit_capture.h"
#include "test_string_map.h"

namespace lumo::sdk {
namespace {

using test::KitCapture;
using test::TestStringMap;

// A registry that counts notifications and, when given a flag, sets it on deletion so a test can
// tell whether the context deleted it.
class CountingRegistry final: public IRefCountableRegistry
{
public:
    explicit CountingRegistry(bool* deleted = nullptr): m_deleted(deleted) {}
    ~CountingRegistry() override
    {
        if (m_deleted)
            *m_deleted = true;
    }

    void onRefCountableCreated(IRefCountable*, int) override { ++created; }
    void onRefCountableDestroyed(IRefCountable*, int) override { ++destroyed; }

    int created = 0;
    int destroyed = 0;

private:
    bool* m_deleted;
};

TEST(LibContext, NamingRules)
{
    constexpr const char* kNoName = "<null>";
    // Rules the cases pin down: a name can be set once, repeating it is accepted, and a different
    // one is refused. An empty or null name gives incorrectly_named_lib_context, after which any
    // other name is refused. Setting unnamed_lib_context leaves the name open to change.
    const struct
    {
        std::vector<const char*> names; //< kNoName stands for a null pointer.
        std::string expectedName;
        std::vector<std::string> expectedReports; //< One text each report line must contain.
    } cases[] = {
        {{}, "unnamed_lib_context", {}},
        {{"a", "a"}, "a", {}},
        {{"a", "a", "b"}, "a",
            {"(m_name == kDefaultName || m_name == std::string(name)) "
                "Attempt to change LibContext name from \"a\" to \"b\"."}},
        // A null name after a name was set is refused like any other; it must not crash.
        {{"a", kNoName}, "a", {"Attempt to change LibContext name from \"a\" to "}},
        {{""}, "incorrectly_named_lib_context", {"(name[0] != '\\0')"}},
        {{kNoName}, "incorrectly_named_lib_context", {"(name)"}},
        {{kNoName, "incorrectly_named_lib_context"}, "incorrectly_named_lib_context", {"(name)"}},
        {{kNoName, "x"}, "incorrectly_named_lib_context",
            {"(name)", "from \"incorrectly_named_lib_context\" to \"x\"."}},
        {{"unnamed_lib_context", "b"}, "b", {}}, //< Naming it the default keeps it open.
    };
    for (const auto& c: cases)
    {
        std::string trace;
        for (const char* name: c.names)
            trace += std::string(name == kNoName ? "null" : "\"" + std::string(name) + "\"") + " ";
        SCOPED_TRACE("names: " + trace);

        LibContext context;
        // The capture starts after construction, so only setName's reports are counted.
        KitCapture capture;
        for (const char* name: c.names)
            context.setName(name == kNoName ? nullptr : name);

        EXPECT_EQ(context.name(), c.expectedName);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), c.expectedReports.size()) << capture.text();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // Each report comes from LibContext and contains the case's expected text, in order.
            EXPECT_EQ(lines[i].rfind("[lumo::sdk::LibContext] ASSERTION FAILED: ", 0), 0u)
                << lines[i];
            EXPECT_NE(lines[i].find(c.expectedReports[i]), std::string::npos) << lines[i];
        }
    }
}

TEST(LibContext, KeepsTheFirstRegistryAndDeletesItWhenDestroyed)
{
    bool firstDeleted = false;
    bool secondDeleted = false;
    auto* const first = new CountingRegistry(&firstDeleted);
    auto* const second = new CountingRegistry(&secondDeleted);
    {
        LibContext context;
        context.setRefCountableRegistry(nullptr); //< Accepted: still no registry.
        EXPECT_EQ(context.refCountableRegistry(), nullptr);
        context.setRefCountableRegistry(first);

        KitCapture capture;
        // A second registry is refused with a report, and the first one stays.
        context.setRefCountableRegistry(second);
        EXPECT_EQ(context.refCountableRegistry(), first);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << capture.text();
        EXPECT_NE(lines[0].find("[lumo::sdk::LibContext] ASSERTION FAILED: "), std::string::npos);
        EXPECT_NE(lines[0].find("(!m_refCountableRegistry) "
            "LibContext refCountableRegistry has already been set."), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(firstDeleted);
    EXPECT_FALSE(secondDeleted) << "a refused registry is neither kept nor deleted";
    // The refused registry still belongs to the test, which deletes it.
    delete second;
}

TEST(LibContext, AfterReleaseAtExitItStillAnswersWithoutARegistry)
{
    bool deleted = false;
    LibContext context;
    // 300 characters, more than the 255 the name keeps.
    const std::string longName(300, 'n');
    context.setName(longName.c_str());
    context.setRefCountableRegistry(new CountingRegistry(&deleted));

    // Deletes the registry and clears it but keeps the name, cut to 255 characters, for objects
    // that are destroyed later.
    context.releaseAtExit();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(context.refCountableRegistry(), nullptr);
    EXPECT_EQ(context.name(), longName.substr(0, 255));
    context.releaseAtExit(); //< A second call changes nothing.
    EXPECT_EQ(context.name(), longName.substr(0, 255));
}

// Constructed before main, so before the process context exists: it is destroyed after the
// context's teardown at exit, like a static object of a server that outlives the library's.
struct LateObject
{
    Ptr<String> string;

    ~LateObject()
    {
        // Without a string, the test did not run in this process, so the destructor does nothing.
        if (!string)
            return;
        // The context has deleted its registry by now; the report must not reach it.
        if (libContext().refCountableRegistry() != nullptr || libContext().name() != "late")
            std::_Exit(3);
        string.reset();
        // Exit code 0 means the release after teardown met no registry and the name was intact; 3
        // means one of those checks failed.
        std::_Exit(0);
    }
} s_lateObject;

TEST(LibContextDeathTest, ObjectsDestroyedAfterTheTeardownAtExitFindNoDanglingRegistryOrName)
{
    // The block runs in a child process; std::exit runs the static destructors, and the late
    // object sets the exit code.
    EXPECT_EXIT(
        {
            libContext().setName("late");
            libContext().setRefCountableRegistry(new CountingRegistry());
            s_lateObject.string = makePtr<String>("outlives the context");
            std::exit(1); //< Runs the static destructors; the late object ends the process.
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibContext, ProcessContextAndExports)
{
    EXPECT_EQ(&libContext(), &libContext());
    // lumoLibContext exports the same process context through its interface.
    EXPECT_EQ(lumoLibContext(), static_cast<ILibContext*>(&libContext()));
    EXPECT_STREQ(lumoSdkVersion(), "6.1.2 R1");
    // The same pointer on each call, not just equal text.
    EXPECT_EQ(lumoSdkVersion(), sdkVersion());
    EXPECT_EQ(lumoSdkVersion(), lumoSdkVersion());
}

TEST(LibContext, UnitTestOptions)
{
    using Map = std::map<std::string, std::string>;

    const auto duplicates = makePtr<TestStringMap>(
        std::vector<TestStringMap::Item>{{"k", "1"}, {"k", "2"}, {"m", "3"}});
    // Of duplicate keys, the first one is kept.
    lumoSetUnitTestOptions(duplicates.get());
    EXPECT_EQ(unitTestOptions(), (Map{{"k", "1"}, {"m", "3"}})) << "the first of duplicate keys wins";

    // A null map leaves the previous options in place.
    lumoSetUnitTestOptions(nullptr);
    EXPECT_EQ(unitTestOptions(), (Map{{"k", "1"}, {"m", "3"}})) << "null changes nothing";

    const auto nulls = makePtr<TestStringMap>(
        std::vector<TestStringMap::Item>{{nullptr, "1"}, {"v", nullptr}});
    lumoSetUnitTestOptions(nulls.get());
    EXPECT_EQ(unitTestOptions(), (Map{{"", "1"}, {"v", ""}})) << "null texts are empty texts";

    // An empty map replaces the options with none.
    const auto empty = makePtr<TestStringMap>();
    lumoSetUnitTestOptions(empty.get());
    EXPECT_TRUE(unitTestOptions().empty());

    // A count of -1 gives no items, which clears the options.
    const auto invalid = makePtr<TestStringMap>(std::vector<TestStringMap::Item>{}, -1);
    lumoSetUnitTestOptions(invalid.get());
    EXPECT_TRUE(unitTestOptions().empty());
}

} // namespace
} // namespace lumo::sdk
