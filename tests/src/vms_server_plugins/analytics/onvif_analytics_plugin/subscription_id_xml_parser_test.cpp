/*
 * Tests SubscriptionIdXmlParser. parse reads a SubscriptionId element's text from a QIODevice.
 * checkBounds rejects input before an XML reader nests into it: more than 16384 bytes, more than
 * 32 open levels, or a document type declaration. parseReferenceParameter returns an optional of
 * an optional Element. The outer optional is empty when the bounds fail. The inner one is empty
 * when the input holds no element to echo; otherwise the element keeps the namespace the fragment
 * itself declares.
 */
#include <optional>

#include <QtCore/QBuffer>
#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

// The bytes are copied because QBuffer takes a non-const QByteArray pointer; the buffer is opened
// read-only, as parse only reads.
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
    // The element is matched by its local name alone, even under an undeclared prefix. Its text
    // pieces from entity and character references and CDATA are joined, and a nested child's text
    // is dropped ("ab<Nested>inner</Nested>cd" gives "abcd"). Empty text, an unclosed element and
    // non-XML all give nullopt.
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


// nested(3) is "<a><a><a>x</a></a></a>", three elements open at once around the text.
QByteArray nested(int levels, const QByteArray& inner = "x")
{
    return QByteArray("<a>").repeated(levels) + inner + QByteArray("</a>").repeated(levels);
}

TEST(SubscriptionIdXmlParser, BoundsAreCheckedBeforeTheReaderNests)
{
    struct Case
    {
        const char* what;
        QByteArray xml;
        std::optional<std::string> error;
    };
    // "<a>" and "</a>" take 7 bytes, so 16*1024-7 x's make exactly 16384 bytes and one more x
    // makes 16385. Depth counts elements open at the same time: two 20-deep runs in a row pass,
    // self-closed elements add nothing, and "<b>" inside quotes, comments, CDATA or instructions
    // is not a tag. The last two cases pass the bounds because checkBounds leaves malformed input
    // to the reader.
    const Case cases[] = {
        {"32 levels", nested(32), std::nullopt},
        {"33 levels", nested(33), "XML nested deeper than 32 levels"},
        {"deep, then closed and deep again", nested(20) + nested(20), std::nullopt},
        {"empty elements do not nest", QByteArray("<a/>").repeated(100), std::nullopt},
        {"no tags in comments, character data, instructions, quotes",
            "<a t='<b>' u=\"<c>\"><!--" + QByteArray("<b>").repeated(40) + "--><![CDATA["
                + QByteArray("<b>").repeated(40) + "]]><?pi " + QByteArray("<b>").repeated(40)
                + "?></a>", std::nullopt},
        {"16 KiB", "<a>" + QByteArray(16 * 1024 - 7, 'x') + "</a>", std::nullopt},
        {"one byte more", "<a>" + QByteArray(16 * 1024 - 6, 'x') + "</a>",
            "16385 bytes of XML, more than 16384"},
        {"document type", "<!DOCTYPE a [<!ENTITY e \"ee\">]><a>&e;</a>",
            "a document type declaration"},
        // Left to the reader, which stops where it is malformed.
        {"unmatched end tag", "</a>" + nested(40), std::nullopt},
        {"unterminated tag", "<a x=\">" + nested(40), std::nullopt},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(SubscriptionIdXmlParser::checkBounds(c.xml.toStdString()), c.error) << c.what;
        // Input that fails the bounds must fail both entry points, and parseReferenceParameter
        // must report it with an empty outer optional.
        if (c.error)
        {
            EXPECT_EQ(parse(c.xml), std::nullopt) << c.what;
            EXPECT_FALSE(SubscriptionIdXmlParser::parseReferenceParameter(c.xml.toStdString()))
                << c.what;
        }
    }

    // Malformed input past the bounds fails without the reader overflowing its stack.
    EXPECT_EQ(parse("</a>" + nested(100000)), std::nullopt);
    // The depth bound also holds inside the id element, so 5000 levels within SubscriptionId give
    // nullopt rather than text.
    EXPECT_EQ(parse("<SubscriptionId>" + nested(5000) + "</SubscriptionId>"), std::nullopt);
}

TEST(SubscriptionIdXmlParser, ReferenceParameterKeepsTheNamespaceTheFragmentDeclares)
{
    using Element = SubscriptionIdXmlParser::Element;
    struct Case
    {
        const char* xml;
        std::optional<QString> namespaceUri;
        bool prefixed;
        QString localName;
        QString text;
    };
    // namespaceUri is nullopt when the prefix, or the default namespace, is not declared within
    // the fragment. prefixed records whether the name was written with a prefix, and an inner
    // declaration of a prefix hides an outer one.
    const Case cases[] = {
        {R"(<v:SubscriptionId xmlns:v="urn:v">42</v:SubscriptionId>)", "urn:v", true,
            "SubscriptionId", "42"},
        {R"(<SubscriptionId xmlns="urn:d">42</SubscriptionId>)", "urn:d", false, "SubscriptionId", "42"},
        {"<tev:SubscriptionId>42</tev:SubscriptionId>", std::nullopt, true, "SubscriptionId", "42"},
        {"<SubscriptionId>42</SubscriptionId>", std::nullopt, false, "SubscriptionId", "42"},
        // The id nested in another element, with its prefix declared further out in the fragment.
        {R"(<w:Wrap xmlns:w="urn:w" xmlns:i="urn:i"><i:SubscriptionId>7</i:SubscriptionId></w:Wrap>)",
            "urn:i", true, "SubscriptionId", "7"},
        // An inner declaration hides an outer one of the same prefix.
        {R"(<w:Wrap xmlns:w="urn:w"><w:SubscriptionId xmlns:w="urn:inner">7</w:SubscriptionId></w:Wrap>)",
            "urn:inner", true, "SubscriptionId", "7"},
        {R"(<c:Channel xmlns:c="urn:c">a&amp;b</c:Channel>)", "urn:c", true, "Channel", "a&b"},
    };
    for (const Case& c: cases)
    {
        // The outer check shows the bounds held, and the inner check shows an element was found.
        const auto element = SubscriptionIdXmlParser::parseReferenceParameter(c.xml);
        ASSERT_TRUE(element) << c.xml;
        ASSERT_TRUE(element->has_value()) << c.xml;
        const Element& e = **element;
        EXPECT_EQ(e.name.namespaceUri, c.namespaceUri) << c.xml;
        EXPECT_EQ(e.name.prefixed, c.prefixed) << c.xml;
        EXPECT_EQ(e.name.localName, c.localName) << c.xml;
        EXPECT_EQ(e.text, c.text) << c.xml;
    }

    // Nothing to echo: not well formed, or an element with child elements and no id.
    for (const char* xml: {"<a>1", "<a><b>1</b></a>", ""})
    {
        // The outer optional is set for these inputs, since none breaks a bound; only the inner
        // optional is empty.
        const auto element = SubscriptionIdXmlParser::parseReferenceParameter(xml);
        ASSERT_TRUE(element) << xml;
        EXPECT_FALSE(element->has_value()) << xml;
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
