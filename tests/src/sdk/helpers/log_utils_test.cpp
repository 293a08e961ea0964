#include <map>
#include <string>

#include <gtest/gtest.h>

#include <sdk/helpers/log_utils.h>
#include <sdk/ptr.h>

#include "kit_capture.h"
#include "test_string_map.h"

namespace lumo::sdk {
namespace {

using test::KitCapture;
using test::TestStringMap;
using Map = std::map<std::string, std::string>;

Ptr<TestStringMap> twoItems()
{
    return makePtr<TestStringMap>(std::vector<TestStringMap::Item>{{"b", "2"}, {"a", "1"}});
}

TEST(LogUtils, ListsTheMapWhenVerboseInTheMapsOrder)
{
    const struct
    {
        bool verbose;
        std::string caption;
        int indent;
        std::string expected;
    } cases[] = {
        {true, "Received settings", 0,
            "[p] Received settings:\n[p] {\n[p]     \"b\": \"2\",\n[p]     \"a\": \"1\"\n[p] }\n"},
        {true, "", 0, "[p] {\n[p]     \"b\": \"2\",\n[p]     \"a\": \"1\"\n[p] }\n"},
        {true, "params", 4,
            "[p]     params:\n[p]     {\n[p]         \"b\": \"2\",\n[p]         \"a\": \"1\"\n"
            "[p]     }\n"},
        {true, "c", -4, "[p] c:\n[p] {\n[p]     \"b\": \"2\",\n[p]     \"a\": \"1\"\n[p] }\n"},
        {false, "Received settings", 0, ""},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.expected);
        const LogUtils logUtils(c.verbose, "[p] ");
        Map map{{"a", "old"}, {"z", "kept"}};
        KitCapture capture;
        EXPECT_TRUE(logUtils.convertAndOutputStringMap(&map, twoItems().get(), c.caption, c.indent));
        EXPECT_EQ(capture.text(), c.expected);
        EXPECT_EQ(map, (Map{{"a", "1"}, {"b", "2"}, {"z", "kept"}})) << "set over, not cleared";
    }
}

TEST(LogUtils, EmptyMapPrintsOnlyTheFrame)
{
    const LogUtils logUtils(true, "[p] ");
    Map map;
    KitCapture capture;
    EXPECT_TRUE(logUtils.convertAndOutputStringMap(&map, makePtr<TestStringMap>().get(), "c", 0));
    EXPECT_EQ(capture.text(), "[p] c:\n[p] {\n[p] }\n");
    EXPECT_TRUE(map.empty());
}

TEST(LogUtils, InvalidMapsAreRefusedWithAnAlwaysPrintedError)
{
    for (const bool verbose: {false, true})
    {
        const LogUtils logUtils(verbose, "[p] ");
        Map map{{"a", "old"}};
        KitCapture capture;
        EXPECT_FALSE(logUtils.convertAndOutputStringMap(&map, nullptr, "c", 0));
        EXPECT_FALSE(logUtils.convertAndOutputStringMap(
            &map, makePtr<TestStringMap>(std::vector<TestStringMap::Item>{{"a", "1"}}, -1).get(),
            "Received settings", 0));
        EXPECT_EQ(capture.text(),
            "[p] ERROR: stringMap is null\n[p] ERROR: Received settings: count is -1\n");
        EXPECT_EQ(map, (Map{{"a", "old"}}));
    }
}

TEST(LogUtils, DuplicateKeysEndWithTheLastValueAndNullTextsAreEmpty)
{
    const LogUtils logUtils(true, "[p] ");
    const auto map = makePtr<TestStringMap>(
        std::vector<TestStringMap::Item>{{"k", "1"}, {"k", "2"}, {nullptr, "x"}, {"n", nullptr}});
    Map converted;
    KitCapture capture;
    EXPECT_TRUE(logUtils.convertAndOutputStringMap(&converted, map.get(), "", 0));
    EXPECT_EQ(converted, (Map{{"k", "2"}, {"", "x"}, {"n", ""}}));
    EXPECT_NE(capture.text().find("[p]     \"\": \"x\",\n"), std::string::npos) << capture.text();

    KitCapture nullTarget;
    EXPECT_FALSE(logUtils.convertAndOutputStringMap(nullptr, map.get(), "", 0));
    EXPECT_NE(nullTarget.text().find("[p] ASSERTION FAILED: "), std::string::npos);
}

TEST(LogUtils, PrefixCanBeReplaced)
{
    LogUtils logUtils(false, "[lib_engine] ");
    logUtils.setPrintPrefix("[lib_engine_e1] ");
    EXPECT_EQ(logUtils.printPrefix, "[lib_engine_e1] ");
    KitCapture capture;
    Map map;
    logUtils.convertAndOutputStringMap(&map, nullptr, "", 0);
    EXPECT_EQ(capture.text(), "[lib_engine_e1] ERROR: stringMap is null\n");
}

} // namespace
} // namespace lumo::sdk
