#include <gtest/gtest.h>

#include <platform/onvif/events/event_notification_message.h>
#include <platform/onvif/events/parsing_utils.h>
#include <support/soap_document.h>

namespace lumo::onvif::events {
namespace {

TEST(ParseEventTopic, LevelsWithoutPrefixes)
{
    struct Case
    {
        const char* expression;
        const char* path;
    };
    const Case cases[] = {
        {"tns1:RuleEngine/CellMotionDetector/Motion", "RuleEngine/CellMotionDetector/Motion"},
        {"tns1:RuleEngine/tns1:CellMotionDetector/tns1:Motion", "RuleEngine/CellMotionDetector/Motion"},
        {"  tns1:VideoSource/MotionAlarm\n", "VideoSource/MotionAlarm"},
        {"tnsvendor:Analytics//LineCrossing/", "Analytics/LineCrossing"},
        {"Device", "Device"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c: cases)
        EXPECT_EQ(parseEventTopic(c.expression), QString(c.path)) << (c.expression ? c.expression : "null");

    // The names match what the topic tree parser keeps of each level.
    EXPECT_EQ(removePrefixNamespace("tns1:RuleEngine"), "RuleEngine");
    EXPECT_EQ(removePrefixNamespace("RuleEngine"), "RuleEngine");
}

TEST(IsActiveState, Values)
{
    struct Case
    {
        const char* value;
        bool active;
    };
    const Case cases[] = {{"true", true}, {"TRUE", true}, {" 1 ", true}, {"Active", true},
        {"on", true}, {"false", false}, {"0", false}, {"", false}, {"inactive", false}};
    for (const Case& c: cases)
        EXPECT_EQ(isActiveState({"State", c.value}), c.active) << c.value;
}

class MessageParse: public ::testing::Test
{
protected:
    Expected<EventNotificationMessage> parse(const std::string& attributes,
        const std::string& content = "", const QTimeZone& zone = QTimeZone())
    {
        const soap_dom_element* element = m_document.readElement(
            R"(<tt:Message xmlns:tt="http://www.onvif.org/ver10/schema" )" + attributes + ">"
            + content + "</tt:Message>");
        if (!element)
            return Unexpected{"unreadable: " + m_document.error()};
        return EventNotificationMessage::parse(*element, zone);
    }

    lumo::test::SoapDocument m_document;
};

TEST_F(MessageParse, UtcTimeForms)
{
    const QDateTime tenOClock(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    struct Case
    {
        const char* utcTime;
        QDateTime expected;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", tenOClock},
        {"2024-05-01T10:00:00.250Z", tenOClock.addMSecs(250)},
        {"2024-05-01T12:00:00+02:00", tenOClock},
        {"2024-05-01T07:30:00-02:30", tenOClock},
        // No zone: UTC.
        {"2024-05-01T10:00:00", tenOClock},
        {"2024-05-01T10:00:00.5", tenOClock.addMSecs(500)},
        {"garbage", QDateTime()},
        {"", QDateTime()},
    };
    for (const Case& c: cases)
    {
        const auto message = parse(std::string("UtcTime=\"") + c.utcTime + "\"");
        ASSERT_TRUE(message.ok()) << c.utcTime << ": " << message.error();
        EXPECT_EQ(message->time.isValid(), c.expected.isValid()) << c.utcTime;
        if (c.expected.isValid())
        {
            EXPECT_EQ(message->time.toMSecsSinceEpoch(), c.expected.toMSecsSinceEpoch()) << c.utcTime;
        }
    }

    EXPECT_FALSE(parse("")->time.isValid());

    // A valid zone applies to a time without zone only.
    const QTimeZone plusOne(3600);
    EXPECT_EQ(parse(R"(UtcTime="2024-05-01T11:00:00")", "", plusOne)->time.toMSecsSinceEpoch(),
        tenOClock.toMSecsSinceEpoch());
    EXPECT_EQ(parse(R"(UtcTime="2024-05-01T10:00:00Z")", "", plusOne)->time.toMSecsSinceEpoch(),
        tenOClock.toMSecsSinceEpoch());
}

TEST_F(MessageParse, ItemTextsThatAreNoUtf8AreReadAsLatin1)
{
    struct Case
    {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"}, //< Valid UTF-8 stays as it is.
        {"caf\xE9", "caf\xC3\xA9"},
        {"caf\xE8", "caf\xC3\xA8"},
        {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
        {"\xC3", "\xC3\x83"}, //< A sequence cut short.
    };
    for (const Case& c: cases)
    {
        const auto message = parse(R"(UtcTime="2024-05-01T10:00:00Z")",
            "<tt:Source><tt:SimpleItem Name=\"Zone\xE9\" Value=\"" + c.value + "\"/></tt:Source>");
        ASSERT_TRUE(message.ok()) << message.error();
        ASSERT_EQ(message->source.size(), 1u);
        EXPECT_EQ(message->source[0].name, "Zone\xC3\xA9");
        EXPECT_EQ(message->source[0].value, c.expected);
    }
}

TEST_F(MessageParse, PropertyOperationAndItemsInOrder)
{
    const auto message = parse(R"(UtcTime="2024-05-01T10:00:00Z" PropertyOperation="Deleted")",
        R"(<tt:Source><tt:SimpleItem Name="B" Value="2"/><tt:SimpleItem Name="A" Value="1"/></tt:Source>
           <tt:Key><tt:SimpleItem Name="Rule" Value="r&amp;1"/></tt:Key>
           <tt:Data><tt:ElementItem Name="Shape"><x/></tt:ElementItem>
                    <tt:SimpleItem Name="State" Value="true"/><tt:SimpleItem Name="Empty"/></tt:Data>)");
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(message->propertyOperation, PropertyOperation::deleted);
    EXPECT_EQ(message->source, (std::vector<SimpleItem>{{"B", "2"}, {"A", "1"}}));
    EXPECT_EQ(message->key, (std::vector<SimpleItem>{{"Rule", "r&1"}}));
    EXPECT_EQ(message->data, (std::vector<SimpleItem>{{"State", "true"}, {"Empty", ""}}));

    struct Case
    {
        const char* attribute;
        std::optional<PropertyOperation> expected;
    };
    const Case cases[] = {
        {R"(PropertyOperation="Initialized")", PropertyOperation::initialized},
        {R"(PropertyOperation="Changed")", PropertyOperation::changed},
        {R"(PropertyOperation="changed")", PropertyOperation::changed},
        {R"(PropertyOperation="Other")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c: cases)
        EXPECT_EQ(parse(c.attribute)->propertyOperation, c.expected) << c.attribute;
}

} // namespace
} // namespace lumo::onvif::events
