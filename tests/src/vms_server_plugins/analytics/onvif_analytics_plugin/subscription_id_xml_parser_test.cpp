#include <optional>

#include <QtCore/QBuffer>
#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

std::optional<QString> parse(const QByteArray& xml)
{
    QByteArray data = xml;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return SubscriptionIdXmlParser::parse(&buffer);
}

TEST(SubscriptionIdXmlParser, ReadsTheIdOfAnyPrefixOrNamespace)
{
    struct Case
    {
        const char* xml;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {R"(<dom0:SubscriptionId xmlns:dom0="http://www.axis.com/2009/event">42</dom0:SubscriptionId>)",
            QString("42")},
        {"<SubscriptionId>42</SubscriptionId>", QString("42")},
        {R"(<x:SubscriptionId xmlns:x="urn:other">7</x:SubscriptionId>)", QString("7")},
        // Prefix declared outside the fragment, as when it is cut out of a response.
        {"<dom0:SubscriptionId>42</dom0:SubscriptionId>", QString("42")},
        // Text in several pieces around references is one id.
        {"<SubscriptionId>a&amp;b&#x43;d</SubscriptionId>", QString("a&bCd")},
        {"<SubscriptionId><![CDATA[x<y]]>z</SubscriptionId>", QString("x<yz")},
        {"<SubscriptionId>ab<Nested>inner</Nested>cd</SubscriptionId>", QString("abcd")},
        {"<Other>42</Other>", std::nullopt},
        {"<Other><SubscriptionId>5</SubscriptionId>tail</Other>", QString("5")},
        {"<SubscriptionId></SubscriptionId>", std::nullopt},
        {"<SubscriptionId>42", std::nullopt},
        {"not xml", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c: cases)
        EXPECT_EQ(parse(c.xml), c.expected) << c.xml;
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
