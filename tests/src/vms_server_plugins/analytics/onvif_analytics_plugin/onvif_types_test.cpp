#include <string>

#include <gtest/gtest.h>

#include <support/soap_document.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

constexpr const char* kTopicSetOpen =
    R"(<wstop:TopicSet xmlns:wstop="http://docs.oasis-open.org/wsn/t-1")"
    R"( xmlns:tns1="http://www.onvif.org/ver10/topics" xmlns:tt="http://www.onvif.org/ver10/schema">)";
constexpr const char* kTopicSetClose = "</wstop:TopicSet>";

class TopicSetFixture: public ::testing::Test
{
protected:
    Expected<std::vector<Topic>> parse(const std::string& content)
    {
        const auto* topicSet =
            m_document.read<wstop__TopicSetType>(kTopicSetOpen + content + kTopicSetClose);
        if (!topicSet)
            return Unexpected{"unreadable: " + m_document.error()};
        return Topic::parse(*topicSet);
    }

    lumo::test::SoapDocument m_document;
};

std::string chain(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<L" + std::to_string(i) + ">";
    for (int i = levels - 1; i >= 0; --i)
        text += "</L" + std::to_string(i) + ">";
    return text;
}

std::string repeated(const std::string& text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i)
        result += text;
    return result;
}

using TopicParse = TopicSetFixture;

TEST_F(TopicParse, EmptySetIsAnEmptyList)
{
    const auto topics = parse("");
    ASSERT_TRUE(topics.ok()) << topics.error();
    EXPECT_TRUE(topics->empty());
}

TEST_F(TopicParse, TreeWithPrefixesDescriptionsAndBareNodes)
{
    const auto topics = parse(R"(
        <tns1:RuleEngine wstop:topic="true">
          <CellMotionDetector>
            <Motion wstop:topic="true">
              <tt:MessageDescription IsProperty="true">
                <tt:Source>
                  <tt:SimpleItemDescription Name="VideoSourceConfigurationToken" Type="tt:ReferenceToken"/>
                  <tt:SimpleItemDescription Name="Rule" Type="xs:string"/>
                </tt:Source>
                <tt:Data>
                  <tt:SimpleItemDescription Name="IsMotion" Type="xs:boolean"/>
                  <tt:ElementItemDescription Name="Region"/>
                </tt:Data>
              </tt:MessageDescription>
              <Ignored><Child/></Ignored>
            </Motion>
          </CellMotionDetector>
          <Empty/>
        </tns1:RuleEngine>
        <tns1:Device/>)");
    ASSERT_TRUE(topics.ok()) << topics.error();
    ASSERT_EQ(topics->size(), 2u);

    const Topic& ruleEngine = topics->at(0);
    EXPECT_EQ(ruleEngine.name, "RuleEngine");
    EXPECT_FALSE(ruleEngine.messageDescription);
    ASSERT_EQ(ruleEngine.children.size(), 2u);

    const Topic& detector = ruleEngine.children[0];
    EXPECT_EQ(detector.name, "CellMotionDetector");
    ASSERT_EQ(detector.children.size(), 1u);

    // A topic with a description is a leaf even when other elements sit beside the description.
    const Topic& motion = detector.children[0];
    EXPECT_EQ(motion.name, "Motion");
    EXPECT_TRUE(motion.children.empty());
    ASSERT_TRUE(motion.messageDescription);
    EXPECT_TRUE(motion.messageDescription->isProperty);
    EXPECT_EQ(motion.messageDescription->source,
        (std::vector<SimpleItemDescription>{
            {"VideoSourceConfigurationToken", "tt:ReferenceToken"}, {"Rule", "xs:string"}}));
    EXPECT_TRUE(motion.messageDescription->key.empty());
    EXPECT_EQ(motion.messageDescription->data,
        (std::vector<SimpleItemDescription>{{"IsMotion", "xs:boolean"}, {"Region", ""}}));

    const Topic& empty = ruleEngine.children[1];
    EXPECT_EQ(empty.name, "Empty");
    EXPECT_TRUE(empty.children.empty());
    EXPECT_FALSE(empty.messageDescription);

    EXPECT_EQ(topics->at(1).name, "Device");
}

TEST_F(TopicParse, DepthLimit)
{
    // Depths 0 to 99 parse.
    const auto deepest = parse(chain(100));
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    const Topic* topic = &deepest->at(0);
    for (int depth = 0; depth < 99; ++depth)
    {
        ASSERT_EQ(topic->children.size(), 1u) << "depth " << depth;
        topic = &topic->children[0];
    }
    EXPECT_EQ(topic->name, "L99");
    EXPECT_TRUE(topic->children.empty());

    // Depth 100 fails even for a well-formed leaf; every enclosing level adds its prefix.
    const auto tooDeep = parse(chain(101));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_EQ(tooDeep.error(), repeated("Failed to parse topic: ", 100) + "Max topic level reached");

    std::string withLeaf = chain(100);
    withLeaf.insert(withLeaf.find("</L99>"), "<L100><tt:MessageDescription/></L100>");
    const auto leafTooDeep = parse(withLeaf);
    ASSERT_FALSE(leafTooDeep.ok());
    EXPECT_EQ(leafTooDeep.error(),
        repeated("Failed to parse topic: ", 100) + "Max topic level reached");
}

TEST_F(TopicParse, FirstErrorEndsTheParse)
{
    const auto topics = parse("<A/>" + chain(101) + "<B/>");
    ASSERT_FALSE(topics.ok());
    EXPECT_EQ(topics.error(), repeated("Failed to parse topic: ", 100) + "Max topic level reached");
}

TEST(MessageDescriptionParse, IsPropertyVariants)
{
    struct Case
    {
        const char* attributes;
        bool expected;
    };
    const Case cases[] = {
        {R"(IsProperty="true")", true},
        {R"(IsProperty="TRUE")", true},
        {R"(tt:IsProperty="true")", true},
        {R"(isproperty="True")", true},
        {R"(Other="x" IsProperty="true")", true},
        {R"(IsProperty="false")", false},
        {R"(IsProperty="1")", false},
        {R"(IsProperty="")", false},
        {"", false},
    };
    for (const Case& c: cases)
    {
        lumo::test::SoapDocument document;
        const auto* element = document.readElement(
            std::string(R"(<tt:MessageDescription xmlns:tt="http://www.onvif.org/ver10/schema" )")
            + c.attributes + "/>");
        ASSERT_TRUE(element) << c.attributes << ": " << document.error();
        EXPECT_EQ(MessageDescription::parse(*element).isProperty, c.expected) << c.attributes;
    }
}

class NotificationParse: public ::testing::Test
{
protected:
    Expected<NotificationMessageHolder> parse(const std::string& content)
    {
        const auto* holder = m_document.read<wsnt__NotificationMessageHolderType>(
            R"(<wsnt:NotificationMessage xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2")"
            R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
            R"( xmlns:tns1="http://www.onvif.org/ver10/topics">)"
            + content + "</wsnt:NotificationMessage>");
        if (!holder)
            return Unexpected{"unreadable: " + m_document.error()};
        return NotificationMessageHolder::parse(*holder, QTimeZone());
    }

    static std::string topic(const std::string& text)
    {
        return R"(<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">)"
            + text + "</wsnt:Topic>";
    }

    static constexpr const char* kMessage = R"(<wsnt:Message>
        <tt:Message UtcTime="2024-05-01T10:00:00.250Z" PropertyOperation="Changed">
          <tt:Source><tt:SimpleItem Name="Token" Value="vsc1"/></tt:Source>
          <tt:Data><tt:SimpleItem Name="IsMotion" Value="true"/></tt:Data>
        </tt:Message></wsnt:Message>)";

    lumo::test::SoapDocument m_document;
};

TEST_F(NotificationParse, TopicAndMessage)
{
    const auto holder = parse(topic(" tns1:RuleEngine/CellMotionDetector/tns1:Motion ") + kMessage);
    ASSERT_TRUE(holder.ok()) << holder.error();
    EXPECT_EQ(holder->topic, "RuleEngine/CellMotionDetector/Motion");
    EXPECT_EQ(holder->message.time,
        QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 250), Qt::UTC));
    EXPECT_EQ(holder->message.propertyOperation,
        lumo::onvif::events::PropertyOperation::changed);
    EXPECT_EQ(holder->message.source,
        (std::vector<lumo::onvif::events::SimpleItem>{{"Token", "vsc1"}}));
    EXPECT_TRUE(holder->message.key.empty());
    EXPECT_EQ(holder->message.data,
        (std::vector<lumo::onvif::events::SimpleItem>{{"IsMotion", "true"}}));
}

TEST_F(NotificationParse, Errors)
{
    struct Case
    {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {kMessage, "Topic is empty"},
        {topic("") + kMessage, "Topic is empty"},
        {topic("  ") + kMessage, "Topic is empty"},
        // The message is looked at first: a missing topic does not hide its error.
        {"<wsnt:Message/>", "Failed to parse message: No Message element"},
        {"", "Failed to parse message: No Message element"},
        {topic("tns1:A") + "<wsnt:Message><tt:Other/></wsnt:Message>",
            "Failed to parse message: Unexpected element tt:Other"},
        {topic("tns1:A")
                + R"(<wsnt:Message><tt:Message><tt:Data><tt:SimpleItem Value="1"/></tt:Data>)"
                  "</tt:Message></wsnt:Message>",
            "Failed to parse message: Data: SimpleItem without Name"},
    };
    for (const Case& c: cases)
    {
        const auto holder = parse(c.content);
        ASSERT_FALSE(holder.ok()) << c.content;
        EXPECT_EQ(holder.error(), c.error) << c.content;
    }
}

TEST_F(NotificationParse, RecordsOutliveTheSoapObjects)
{
    Expected<NotificationMessageHolder> holder = Unexpected{"not parsed"};
    {
        lumo::test::SoapDocument document;
        const auto* soapHolder = document.read<wsnt__NotificationMessageHolderType>(
            R"(<wsnt:NotificationMessage xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2")"
            R"( xmlns:tt="http://www.onvif.org/ver10/schema">)"
            + topic("tns1:A/B") + kMessage + "</wsnt:NotificationMessage>");
        ASSERT_TRUE(soapHolder) << document.error();
        holder = NotificationMessageHolder::parse(*soapHolder, QTimeZone());
    }
    ASSERT_TRUE(holder.ok()) << holder.error();
    EXPECT_EQ(holder->topic, "A/B");
    EXPECT_EQ(holder->message.data.at(0).name, "IsMotion");
}

TEST(EndpointReference, TextForms)
{
    PullPoint pullPoint;
    pullPoint.address = lumo::Url("http://10.0.0.5/onvif/subscription/1");
    pullPoint.endpointUrl = lumo::Url("http://camera.local/onvif/subscription/1");
    EXPECT_EQ(pullPoint.toString(),
        "address: http://10.0.0.5/onvif/subscription/1, subscriptionId: <empty>");

    pullPoint.subscriptionId = "42";
    EXPECT_EQ(pullPoint.toString(), "address: http://10.0.0.5/onvif/subscription/1, subscriptionId: 42");
    EXPECT_EQ(static_cast<const EndpointReference&>(pullPoint).toString(), pullPoint.toString());
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
