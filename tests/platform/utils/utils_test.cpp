#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <platform/utils/contexted_exception.h>
#include <platform/utils/flags_detail.h>
#include <platform/utils/ini.h>
#include <platform/utils/monotonic_time.h>
#include <platform/utils/scope_of_function.h>
#include <platform/utils/scoped_garbage_collector.h>
#include <platform/utils/stricmp.h>
#include <platform/utils/system_error.h>
#include <platform/utils/to_string.h>
#include <platform/utils/url.h>
#include <platform/utils/uuid.h>

#include <support/fake_monotonic_clock.h>
#include <support/recording_logger.h>

namespace lumo::test_scope {

std::string scopeOfLocalMarker()
{
    struct Marker {};
    return lumo::scopeOfFunction(typeid(Marker), "scopeOfLocalMarker");
}

struct NamespaceMarker {};

enum class Colour { red = 1 };

} // namespace lumo::test_scope

namespace lumo {
namespace {

TEST(Stricmp, IgnoresAsciiCase)
{
    struct Case
    {
        const char* left;
        const char* right;
        int sign;
    } const cases[] = {
        {"http", "HTTP", 0}, {"", "", 0}, {"abc", "abd", -1}, {"b", "A", 1},
        {"ab", "abc", -1}, {"abc", "AB", 1}, {"\xc3\xa4", "\xc3\x84", 1}, //< Non-ASCII compares bytes.
    };
    for (const auto& c: cases)
    {
        const int r = utils::stricmp(c.left, c.right);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.left << " vs " << c.right;
    }
}

TEST(ScopeOfFunction, NamespaceAndFunctionName)
{
    EXPECT_EQ(test_scope::scopeOfLocalMarker(), "lumo::test_scope::scopeOfLocalMarker");
    EXPECT_EQ(scopeOfFunction(typeid(test_scope::NamespaceMarker), "f"), "lumo::test_scope::f");
    EXPECT_EQ(scopeOfFunction(typeid(int), "g"), "g");
}

TEST(ToString, TypeNamesAndDurations)
{
    EXPECT_EQ(detail::toString(typeid(Url)), "lumo::Url");
    EXPECT_EQ(detail::toString(typeid(test_scope::Colour)), "lumo::test_scope::Colour");
    EXPECT_EQ(detail::toString(std::chrono::seconds(30)), "30s");
    EXPECT_EQ(detail::toString(std::chrono::seconds(-1)), "-1s");
    EXPECT_EQ(detail::toString(std::chrono::minutes(2)), "2min");
    EXPECT_EQ(detail::toString(std::chrono::duration<int, std::ratio<1, 3>>(2)), "2*1/3s");
    EXPECT_EQ(detail::toString('x'), "x");
    EXPECT_EQ(detail::toString(static_cast<const char*>(nullptr)), "");
}

TEST(Ini, Assignments)
{
    utils::Ini ini;
    struct Case
    {
        const char* key;
        const char* value;
        bool accepted;
    } const cases[] = {
        {"logLevel", "6", true}, {"logLevel", "-1", false}, {"logLevel", "x", false},
        {"floodMessageLimit", "3", true}, {"floodWindowS", " 10 ", true},
        {"heavyAssertions", "on", true}, {"heavyAssertions", "maybe", false},
        {"aioThreadCount", "2", true}, {"logTagLevels", "onvif=6", true}, {"unknown", "1", false},
    };
    for (const auto& c: cases)
        EXPECT_EQ(ini.set(c.key, c.value), c.accepted) << c.key << "=" << c.value;
    EXPECT_EQ(ini.logLevel, 6);
    EXPECT_EQ(ini.floodMessageLimit, 3);
    EXPECT_EQ(ini.floodWindowS, 10);
    EXPECT_TRUE(ini.heavyAssertions);
    EXPECT_EQ(ini.aioThreadCount, 2);
    EXPECT_EQ(ini.logTagLevels, "onvif=6");
}

TEST(ScopedGarbageCollector, DestroysAllNewestFirst)
{
    std::vector<int> destroyed;
    struct Probe
    {
        std::vector<int>* log = nullptr;
        int id = 0;
        ~Probe() { if (log) log->push_back(id); }
    };

    utils::ScopedGarbageCollector collector;
    {
        utils::ScopedGarbageCollector scoped;
        scoped.create<Probe>(&destroyed, 9);
    }
    EXPECT_EQ(destroyed, std::vector<int>({9}));
    destroyed.clear();

    int* number = collector.create<int>();
    EXPECT_EQ(*number, 0); //< Value-initialized.
    for (int i = 1; i <= 3; ++i)
        collector.create<Probe>(&destroyed, i);
    EXPECT_EQ(collector.size(), 4u);
    collector.destroyAll();
    EXPECT_EQ(destroyed, std::vector<int>({3, 2, 1}));
    EXPECT_EQ(collector.size(), 0u);
    collector.destroyAll(); //< Nothing twice.
    EXPECT_EQ(destroyed.size(), 3u);
}

TEST(ContextedException, MessageAndWhat)
{
    const utils::ContextedException fromText("plain \xc3\xa4");
    EXPECT_EQ(fromText.message(), QString::fromUtf8("plain \xc3\xa4"));
    EXPECT_STREQ(fromText.what(), "plain \xc3\xa4");

    const utils::ContextedException formatted("Bad %1 (%2)", "value", 7);
    EXPECT_STREQ(formatted.what(), "Bad value (7)");

    const utils::ContextedException copy = formatted;
    EXPECT_EQ(copy.message(), "Bad value (7)");
    try
    {
        throw utils::ContextedException(QString("thrown"));
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "thrown");
    }
}

TEST(Uuid, RandomAndSimpleText)
{
    const Uuid a = Uuid::createUuid();
    const Uuid b = Uuid::createUuid();
    EXPECT_FALSE(a.isNull());
    EXPECT_NE(a, b);
    const std::string text = a.toSimpleStdString();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_of("{}ABCDEF"), std::string::npos);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::fromString(QString::fromStdString(text)), a);
    EXPECT_TRUE(Uuid::fromString("not a uuid").isNull());
}

TEST(SystemError, LastErrorCodeRoundTrip)
{
    SystemError::setLastErrorCode(ECONNREFUSED);
    EXPECT_EQ(SystemError::getLastOSErrorCode(), ECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
    SystemError::setLastErrorCode(0);
}

TEST(FlagsDetail, TrimAndReports)
{
    EXPECT_EQ(utils::flags_detail::trim("  hidden \t"), "hidden");
    EXPECT_EQ(utils::flags_detail::trim(" \r\n "), "");
    const std::string_view text = " a ";
    EXPECT_EQ(utils::flags_detail::trim(text).data(), text.data() + 1); //< A view into the text.

    test::ScopedRecordingLogger log;
    utils::flags_detail::logInvalidFlagRepresentation(typeid(test_scope::Colour), "blue");
    utils::flags_detail::assertInvalidFlagValue(typeid(test_scope::Colour), 17, 16);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].message.contains("blue"));
    EXPECT_TRUE(lines[0].message.contains("lumo::test_scope::Colour"));
    EXPECT_TRUE(lines[1].message.contains("17"));
    EXPECT_TRUE(lines[1].message.contains("0x10"));
}

TEST(MonotonicTime, InjectableClock)
{
    const auto real = utils::monotonicTime();
    {
        test::ScopedFakeMonotonicClock clock(std::chrono::seconds(5));
        EXPECT_EQ(utils::monotonicTime(), std::chrono::seconds(5));
        clock.advance(std::chrono::milliseconds(1500));
        EXPECT_EQ(utils::monotonicTime(), std::chrono::milliseconds(6500));
    }
    EXPECT_GE(utils::monotonicTime(), real);
}

} // namespace
} // namespace lumo
