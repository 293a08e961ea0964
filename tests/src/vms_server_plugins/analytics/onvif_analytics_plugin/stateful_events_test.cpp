/*
 * Tests StatefulEvents::findSupportedDataKey, which chooses the Data item of a topic's message
 * description that holds the event's state. The cases show which names qualify: a name beginning
 * with "is" in any case; a name containing "state" or "active" in any case; or a name equal to the
 * topic name ignoring case. Items are scanned in their own order, and the first item that meets
 * any rule wins.
 */
#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/stateful_events.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

// Every item is typed xs:boolean and the topic is a property, so only the item names differ
// between cases.
Topic makeTopic(const std::string& name, const std::vector<std::string>& dataItemNames)
{
    Topic topic;
    topic.name = name;
    MessageDescription description;
    description.isProperty = true;
    for (const std::string& itemName: dataItemNames)
        description.data.push_back({itemName, "xs:boolean"});
    topic.messageDescription = description;
    return topic;
}

TEST(StatefulEvents, FindsTheStateItemByTheRulesInOrder)
{
    struct Case
    {
        const char* comment;
        std::string topicName;
        std::vector<std::string> dataItems;
        std::string expected;
    };
    // Example: {"Value", "Level", "IsMotion"} gives "IsMotion", because the first two items meet
    // no rule. "MotionLevel" contains the topic name but does not equal it, so it gives "".
    const Case cases[] = {
        {"begins with is", "Motion", {"IsMotion"}, "IsMotion"},
        {"exactly the two letters is", "Motion", {"is"}, "is"},
        {"the single letter i does not qualify", "Motion", {"i"}, ""},
        {"is in upper case", "Motion", {"ISTAMPERED"}, "ISTAMPERED"},
        {"contains state", "DigitalInput", {"LogicalState"}, "LogicalState"},
        {"contains active", "Relay", {"Inactive"}, "Inactive"},
        {"contains active, any case", "Relay", {"RelayACTIVE"}, "RelayACTIVE"},
        {"equals the topic name ignoring case; returned as written", "Motion", {"MOTION"}, "MOTION"},
        {"no rule holds", "Level", {"Value", "Amount"}, ""},
        {"an earlier item wins over a later item of an earlier rule", "Motion",
            {"State", "IsMotion"}, "State"},
        {"earlier item by the last rule beats later item by the first", "Motion",
            {"motion", "IsMotion"}, "motion"},
        {"items not qualifying are passed over", "Motion", {"Value", "Level", "IsMotion"}, "IsMotion"},
        {"the topic name only matches whole", "Motion", {"MotionLevel"}, ""},
        {"no Data items", "Motion", {}, ""},
        {"empty item name", "Motion", {""}, ""},
    };

    for (const Case& c: cases)
    {
        const Topic topic = makeTopic(c.topicName, c.dataItems);
        // The streamed comment names the failing case in gtest's output.
        EXPECT_EQ(StatefulEvents::findSupportedDataKey(topic), c.expected) << c.comment;
    }
}

TEST(StatefulEvents, TopicWithoutMessageDescriptionHasNoStateItem)
{
    Topic topic;
    topic.name = "IsMotion";
    // The child carries a qualifying item, yet the result is "": only the given topic's own
    // description is read, and without one nothing qualifies.
    topic.children.push_back(makeTopic("Motion", {"IsMotion"}));
    EXPECT_EQ(StatefulEvents::findSupportedDataKey(topic), "");
}

TEST(StatefulEvents, ReturnsTheItemNameOfTheGivenTopic)
{
    const Topic topic = makeTopic("Motion", {"Value", "IsMotion"});
    const std::string& dataKey = StatefulEvents::findSupportedDataKey(topic);
    // Comparing addresses shows the returned reference points at the topic's own second item name,
    // so it stays valid only while the topic does.
    EXPECT_EQ(&dataKey, &topic.messageDescription->data[1].name);
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
