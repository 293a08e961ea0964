/*
 * Checks that EventKeyBuilder::buildKey derives a text key from a message's Source and Key items
 * only, never its Data items. A table of cases is run through a fresh message each time. The
 * expected texts show each list with duplicates removed, sorted by its whole "name=value" text and
 * joined by commas after "Source:" and "Key:". When both lists are empty the key is empty. A
 * second test shows that input order does not change the key.
 */
#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_key_builder.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using lumo::onvif::events::EventNotificationMessage;
using lumo::onvif::events::SimpleItem;

TEST(EventKeyBuilder, BuildsKeyFromSourceAndKeyItems)
{
    // One message's three item lists and the exact key it must yield; comment is printed when the
    // check fails.
    struct Case
    {
        const char* comment;
        std::vector<SimpleItem> source;
        std::vector<SimpleItem> key;
        std::vector<SimpleItem> data;
        const char* expected;
    };
    const Case cases[] = {
        {"both lists",
            {{"VideoSourceConfigurationToken", "vsc1"}, {"VideoAnalyticsConfigurationToken", "vac1"}},
            {{"Rule", "MyMotion"}}, {},
            "Source:VideoAnalyticsConfigurationToken=vac1,VideoSourceConfigurationToken=vsc1,"
            "Key:Rule=MyMotion"},
        {"no Key items",
            {{"VideoSourceConfigurationToken", "vsc1"}, {"VideoAnalyticsConfigurationToken", "vac1"}},
            {}, {},
            "Source:VideoAnalyticsConfigurationToken=vac1,VideoSourceConfigurationToken=vsc1,Key:"},
        {"no Source items", {}, {{"Rule", "MyMotion"}}, {}, "Source:,Key:Rule=MyMotion"},
        {"neither list, Data items only", {}, {}, {{"IsMotion", "true"}}, ""},
        {"nothing at all", {}, {}, {}, ""},
        {"Data items never take part", {{"Token", "a"}}, {}, {{"State", "true"}}, "Source:Token=a,Key:"},
        {"duplicates count once", {{"Token", "a"}, {"Token", "a"}}, {}, {}, "Source:Token=a,Key:"},
        {"equal names, different values: ordered by whole text",
            {{"Token", "b"}, {"Token", "a"}}, {}, {}, "Source:Token=a,Token=b,Key:"},
        {"upper case sorts before lower case; case makes texts differ",
            {{"name", "a"}, {"Name", "a"}}, {}, {}, "Source:Name=a,name=a,Key:"},
        {"each list sorted on its own", {{"b", "1"}}, {{"z", "1"}, {"a", "1"}}, {},
            "Source:b=1,Key:a=1,z=1"},
        {"UTF-8 texts", {{"Name", "Kamera \xC3\xBC"}}, {}, {}, "Source:Name=Kamera \xC3\xBC,Key:"},
        {"placeholder-like values are not substituted", {{"A", "%1"}}, {{"B", "%2"}}, {},
            "Source:A=%1,Key:B=%2"},
    };

    // Each case gets its own message, so no items carry over from the case before.
    for (const Case& c: cases)
    {
        EventNotificationMessage message;
        message.source = c.source;
        message.key = c.key;
        message.data = c.data;
        // The expected text is decoded from UTF-8, so the non-ASCII case compares the same
        // characters that buildKey produces.
        EXPECT_EQ(EventKeyBuilder::buildKey(message), QString::fromUtf8(c.expected)) << c.comment;
    }
}

// Both lists are permuted. Equal results plus the fixed text show that sorting, not arrival order,
// fixes the key.
TEST(EventKeyBuilder, ItemOrderDoesNotChangeTheKey)
{
    EventNotificationMessage first;
    first.source = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
    first.key = {{"X", "1"}, {"Y", "2"}};
    EventNotificationMessage second;
    second.source = {{"C", "3"}, {"A", "1"}, {"B", "2"}};
    second.key = {{"Y", "2"}, {"X", "1"}};

    EXPECT_EQ(EventKeyBuilder::buildKey(first), EventKeyBuilder::buildKey(second));
    EXPECT_EQ(EventKeyBuilder::buildKey(first), "Source:A=1,B=2,C=3,Key:X=1,Y=2");
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
