/*
 * Unit checks for rewriting the SubscriptionId header element without changing the byte count. The
 * plain tag pair around an id padded with '0' bytes is exactly as long as the namespaced tag pair
 * around the bare id, so the tags can be overwritten in place; rewrite() replays that
 * find-then-replace order. Later tests cover the general form, where referenceParametersXml builds
 * the marked elements and replaceElement swaps them for a placeholder of the same length, and the
 * chunks that must go out untouched or raise an assertion.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/utils/assert.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using Handler = SubscriptionTagHandler;

const std::string kNamespacedOpen =
    R"(<dom0:SubscriptionId xmlns:dom0="http://www.axis.com/2009/event">)";

/// The hook's rewrite as OnvifClient::sendImpl does it, over one chunk.
std::string rewrite(const std::string& chunk)
{
    const std::size_t open = Handler::findOpeningTagPosition(chunk);
    if (open == Handler::kNotFound)
        return chunk;
    const std::size_t close = Handler::findClosingTagPosition(chunk);
    if (close == Handler::kNotFound)
        return chunk;
    std::string copy = chunk;
    // The 65-byte namespaced opening tag covers the 16-byte plain tag and 49 padding bytes. The
    // 22-byte closing tag covers 5 padding bytes and the 17-byte plain tag. So the id never moves,
    // and the closing position found before the first write stays valid.
    Handler::replaceOpeningTag(&copy, open);
    Handler::replaceClosingTag(&copy, close);
    return copy;
}

TEST(SubscriptionTagHandler, PaddingMatchesTheNamespacedTags)
{
    const std::string padded = Handler::surroundWithExtraSpace("abc");
    // 49 and 5 are the byte differences between the namespaced and plain tags: 65 against 16 for
    // the opening tag, and 22 against 17 for the closing one.
    EXPECT_EQ(padded, std::string(49, '0') + "abc" + std::string(5, '0'));
    EXPECT_EQ(padded.size(), 57u);
    EXPECT_EQ(Handler::kNamespacedOpeningTag, kNamespacedOpen);
    // Padding is counted in UTF-8 bytes, not characters: a two-byte character gives 56.
    EXPECT_EQ(Handler::surroundWithExtraSpace(QString::fromUtf8("\xc3\xa9")).size(), 49u + 2 + 5);
}

TEST(SubscriptionTagHandler, RewriteKeepsTheByteCount)
{
    struct Case
    {
        std::string id;
    };
    // With "abc" the element before the rewrite is 16 + 57 + 17 = 90 bytes, and after it 65 + 3 +
    // 22 = 90.
    const Case cases[] = {{"abc"}, {"42"}, {""}, {"a&amp;b"}, {std::string(300, 'x')}};
    for (const Case& c: cases)
    {
        const std::string before = "<SOAP-ENV:Header><wsa5:To>x</wsa5:To>";
        const std::string after = "</SOAP-ENV:Header><SOAP-ENV:Body>...</SOAP-ENV:Body>";
        const std::string chunk = before + "<SubscriptionId>"
            + Handler::surroundWithExtraSpace(QString::fromStdString(c.id)) + "</SubscriptionId>"
            + after;
        const std::string sent = rewrite(chunk);
        EXPECT_EQ(sent, before + kNamespacedOpen + c.id + "</dom0:SubscriptionId>" + after) << c.id;
        EXPECT_EQ(sent.size(), chunk.size()) << c.id;
    }
}

TEST(SubscriptionTagHandler, ChunksThatCannotBeRewrittenGoOutUnchanged)
{
    const std::string element =
        "<SubscriptionId>" + Handler::surroundWithExtraSpace("abc") + "</SubscriptionId>";
    // Assertions are counted from here on, so failures raised earlier do not affect the check.
    const int failuresBefore = lumo::assertFailureCount();

    struct Case
    {
        std::string chunk;
        int assertions;
    };
    const Case cases[] = {
        {"<Header>no element</Header>", 0},
        // Split across chunks: the first holds the opening tag only, the second the closing one.
        {"<Header>" + element.substr(0, 70), 0},
        {element.substr(70) + "</Header>", 0},
        // Opening tag closer than 66 bytes to the end of the chunk.
        {"<SubscriptionId>" + std::string(49, '0'), 1},
        // Closing tag within the first 5 bytes (the hook looks for it only after an opening tag).
        {"abc</SubscriptionId><SubscriptionId>" + std::string(80, '0'), 1},
    };
    int expectedAssertions = 0;
    for (const Case& c: cases)
    {
        EXPECT_EQ(rewrite(c.chunk), c.chunk) << c.chunk;
        expectedAssertions += c.assertions;
    }
    // Only the short tail and the early closing tag count; a chunk with no tag or half an element
    // is an expected case.
    EXPECT_EQ(lumo::assertFailureCount() - failuresBefore, expectedAssertions);
}

TEST(SubscriptionTagHandler, ReplaceStopsAtTheEndOfTheData)
{
    std::string data = "xx<SubscriptionId>00";
    // Only the 18 bytes after position 2 are overwritten; the string is never grown to fit the
    // whole tag.
    Handler::replaceOpeningTag(&data, 2);
    EXPECT_EQ(data, "xx" + kNamespacedOpen.substr(0, 18));

    std::string tail = "000</Sub";
    // Writing starts at the given position itself and is again cut to the 8 bytes present; a
    // position at the very end writes nothing.
    Handler::replaceClosingTag(&tail, 0);
    EXPECT_EQ(tail, "</dom0:S");

    std::string untouched = "abc";
    Handler::replaceClosingTag(&untouched, 3);
    EXPECT_EQ(untouched, "abc");
}


TEST(SubscriptionTagHandler, ReferenceParametersReplaceThePlaceholderInPlace)
{
    const QString vendor = QString::fromUtf8(Handler::kNamespace);
    struct Case
    {
        const char* what;
        std::vector<ReferenceParameter> parameters;
        std::string xml;
    };
    // Prefixes are numbered among namespaced parameters only (A gets dom0, C gets dom1), an empty
    // namespace becomes xmlns="", and a carriage return is escaped as &#13;.
    const Case cases[] = {
        {"id in the vendor namespace: as before, plus the marker", {{vendor, "SubscriptionId", "42"}},
            R"(<dom0:SubscriptionId xmlns:dom0="http://www.axis.com/2009/event" )"
            R"(wsa5:IsReferenceParameter="true">42</dom0:SubscriptionId>)"},
        {"text and namespace escaped", {{"urn:a&\"b", "Id", "a<b&c>\r"}},
            R"(<dom0:Id xmlns:dom0="urn:a&amp;&quot;b" wsa5:IsReferenceParameter="true">)"
            "a&lt;b&amp;c&gt;&#13;</dom0:Id>"},
        {"several, one in no namespace", {{"urn:a", "A", "1"}, {"", "B", ""}, {"urn:c", "C", "3"}},
            R"(<dom0:A xmlns:dom0="urn:a" wsa5:IsReferenceParameter="true">1</dom0:A>)"
            R"(<B xmlns="" wsa5:IsReferenceParameter="true"></B>)"
            R"(<dom1:C xmlns:dom1="urn:c" wsa5:IsReferenceParameter="true">3</dom1:C>)"},
    };
    for (const Case& c: cases)
    {
        const std::string xml = Handler::referenceParametersXml(c.parameters);
        EXPECT_EQ(xml, c.xml) << c.what;

        const std::string before = "<SOAP-ENV:Header><wsa5:To>x</wsa5:To>";
        const std::string after = "<wsa5:Action>y</wsa5:Action></SOAP-ENV:Header>";
        // The placeholder is sized so that the tags plus placeholder are exactly as long as xml,
        // which the size check below confirms.
        std::string chunk = before + std::string(Handler::kOpeningTag)
            + Handler::placeholderFor(xml) + std::string(Handler::kClosingTag) + after;
        const std::size_t length = chunk.size();
        ASSERT_TRUE(Handler::replaceElement(&chunk, xml)) << c.what;
        EXPECT_EQ(chunk, before + xml + after) << c.what;
        EXPECT_EQ(chunk.size(), length) << c.what;
    }
}

TEST(SubscriptionTagHandler, ReplaceElementLeavesOtherChunksAlone)
{
    const std::string xml = Handler::referenceParametersXml({{"urn:a", "Id", "1"}});
    const std::string element = std::string(Handler::kOpeningTag) + Handler::placeholderFor(xml)
        + std::string(Handler::kClosingTag);
    // For each, replaceElement returns false and leaves the bytes as they were, so the caller
    // sends the original.
    const std::string chunks[] = {
        "<Body/>", //< No element.
        element.substr(0, element.size() - 3), //< Split across chunks.
        "<SubscriptionId>0</SubscriptionId>", //< Another length (reported as an assertion).
    };
    for (const std::string& chunk: chunks)
    {
        std::string copy = chunk;
        EXPECT_FALSE(Handler::replaceElement(&copy, xml)) << chunk;
        EXPECT_EQ(copy, chunk);
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
