/*
 * Unit tests for the ONVIF event parsing helpers. Topic expressions are reduced to slash-joined
 * level names. A UTF-8 check is compared, sequence by sequence, with Qt's decoder, and state
 * values are sorted into active or not. A fixture wraps attribute and content text in a tt:Message
 * element, reads it through a SOAP document and hands it to EventNotificationMessage::parse, and
 * the tests then check the message's time, item lists and property operation. Several tests build
 * the expected value from a second path, such as the QString form of a topic or Qt's ISO date
 * reading, so they hold for every input listed.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <QtCore/QByteArrayView>
#include <QtCore/QStringDecoder>

#include <platform/onvif/events/event_notification_message.h>
#include <platform/onvif/events/parsing_utils.h>
#include <support/soap_document.h>

namespace lumo::onvif::events {
namespace {

// Each expression loses its surrounding white space, the namespace prefix on every level and any
// empty level. For example, "tnsvendor:Analytics//LineCrossing/" gives "Analytics/LineCrossing". A
// null expression is accepted and gives an empty path.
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
    // The failure message puts "null" in place of a null pointer, because streaming a null char
    // pointer is undefined.
    for (const Case& c: cases)
        EXPECT_EQ(parseEventTopic(c.expression), QString(c.path)) << (c.expression ? c.expression : "null");

    // The names match what the topic tree parser keeps of each level.
    EXPECT_EQ(removePrefixNamespace("tns1:RuleEngine"), "RuleEngine");
    // A name without a prefix comes back unchanged.
    EXPECT_EQ(removePrefixNamespace("RuleEngine"), "RuleEngine");
}

// The UTF-8 form without the QString detour is exactly the QString form's, for ASCII and other text.
TEST(ParseEventTopic, Utf8FormIsTheTextForm)
{
    // The list includes runs of slashes, colons with no name, control bytes and bytes that are not
    // UTF-8, so the two forms must also agree on what they drop and how they treat bad bytes.
    const char* const expressions[] = {
        "tns1:RuleEngine/CellMotionDetector/Motion",
        "tns1:RuleEngine/tns1:CellMotionDetector/tns1:Motion",
        "  tns1:VideoSource/MotionAlarm\n",
        "tnsvendor:Analytics//LineCrossing/",
        " / tns1: Spaced /\t\r\v\f/a:b:c/:/x:/ ",
        "Device", "", "/", "//", " ", ":", "a:", "\x01/\x7F",
        "tns1:Caf\xC3\xA9/\xC2\xA0Motion\xC2\xA0", //< Non-ASCII white space is trimmed too.
        "tns1:Caf\xE9/Motion", //< Not UTF-8.
    };
    for (const char* expression: expressions)
    {
        // The expected side goes through QString and back to UTF-8 bytes, so any byte conversion
        // done on the QString path is also required of the direct form.
        EXPECT_EQ(parseEventTopicUtf8(expression), parseEventTopic(expression).toUtf8().toStdString())
            << expression;
    }
    // Null is checked outside the loop, where it would otherwise be streamed into the failure
    // message.
    EXPECT_EQ(parseEventTopicUtf8(nullptr), "");
}

// Serves as the reference for isValidUtf8: it decodes the bytes with Qt's UTF-8 decoder and
// reports whether the decoder flagged an error. The decoded text itself is not used.
bool decodesWithoutError(std::string_view bytes)
{
    // Stateless makes a sequence cut short at the end count as an error instead of being kept for
    // a later chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
}

// The check agrees with Qt's decoder on every sequence of one to three bytes and on the four-byte
// ones around each boundary (overlong forms, surrogates, U+10FFFF), alone and amid ASCII.
TEST(IsValidUtf8, AgreesWithTheDecoder)
{
    // Every mismatch is counted, but only the first ten are reported, so a systematic mismatch
    // does not flood the output.
    int disagreements = 0;
    const auto check = [&](const std::string& bytes)
        {
            // Each sequence is checked alone and between ASCII runs of eight and nine bytes, so
            // the check is also exercised away from the start of the text.
            for (const std::string& text: {bytes, "abcdefgh" + bytes + "ijklmnopq"})
            {
                if (isValidUtf8(text) != decodesWithoutError(text) && ++disagreements <= 10)
                {
                    ADD_FAILURE() << "bytes " << QByteArray::fromStdString(bytes).toHex(' ').toStdString()
                        << ": " << isValidUtf8(text);
                }
            }
        };
    // All one- and two-byte sequences without a zero byte: 255 + 255 * 255 = 65,280 sequences.
    for (int a = 1; a < 256; ++a)
    {
        check(std::string(1, char(a)));
        for (int b = 1; b < 256; ++b)
            check({char(a), char(b)});
    }
    // Three-byte sequences with lead bytes 0xC0 to 0xEF. Their second and third bytes run from
    // 0x70 to 0xCF, so each one crosses both ends of the continuation range 0x80 to 0xBF.
    for (int a = 0xC0; a < 0xF0; ++a)
    {
        for (int b = 0x70; b < 0xD0; ++b)
        {
            for (int c = 0x70; c < 0xD0; ++c)
                check({char(a), char(b), char(c)});
        }
    }
    // These values sit on both sides of the continuation range and of its sub-range edges. The
    // zero entry is skipped by the c && d test below.
    const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    // Lead bytes 0xF0 to 0xFF, second bytes 0x7F to 0xC0 and the last two bytes from edges give 16
    // * 66 * 9 * 9 = 85,536 sequences.
    for (int a = 0xF0; a < 0x100; ++a)
    {
        for (int b = 0x7F; b < 0xC1; ++b)
        {
            for (int c: edges)
            {
                for (int d: edges)
                {
                    if (c && d)
                        check({char(a), char(b), char(c), char(d)});
                }
            }
        }
    }
    // An empty string counts as valid.
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF"));
    EXPECT_EQ(disagreements, 0);
}

// Matching ignores case and surrounding white space. Of the listed values, "true", "1", "active"
// and "on" count as active; the rest, the empty value included, do not.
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

// m_document is a member, so the element it returns stays readable while
// EventNotificationMessage::parse works on it.
class MessageParse: public ::testing::Test
{
protected:
    // When the XML cannot be read, returns the document's error prefixed with "unreadable: ";
    // otherwise returns the parser's own result. The zone defaults to an invalid QTimeZone, which
    // the cases below show is read as UTC.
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
    // Offsets are applied: 12:00+02:00 and 07:30-02:30 are both 10:00 UTC. Unreadable text still
    // gives a message, but with an invalid time.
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

    // Without a UtcTime attribute the message still parses, and its time is invalid.
    EXPECT_FALSE(parse("")->time.isValid());

    // A valid zone applies to a time without zone only.
    const QTimeZone plusOne(3600);
    // 11:00 read in a zone 3600 s ahead of UTC is 10:00 UTC. In the next check, the explicit Z
    // wins over the given zone.
    EXPECT_EQ(parse(R"(UtcTime="2024-05-01T11:00:00")", "", plusOne)->time.toMSecsSinceEpoch(),
        tenOClock.toMSecsSinceEpoch());
    EXPECT_EQ(parse(R"(UtcTime="2024-05-01T10:00:00Z")", "", plusOne)->time.toMSecsSinceEpoch(),
        tenOClock.toMSecsSinceEpoch());
}

// Whatever form a time takes, the message holds what Qt's ISO 8601 reading gives (a time without
// zone read as UTC), to the millisecond and with the same time spec.
TEST_F(MessageParse, UtcTimeAsQtReadsIt)
{
    // Covers fraction lengths, a comma decimal, lower-case designators, impossible dates and
    // times, year edges and a non-ASCII leading space. Which of these are valid is left to Qt.
    const char* const times[] = {
        "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.2Z",
        "2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.2504Z", "2024-05-01T10:00:00.999Z",
        "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00,250Z", " 2024-05-01T10:00:00Z\n",
        "2024-05-01T10:00:00z", "2024-05-01t10:00:00Z", "2024-05-01 10:00:00Z",
        "2024-05-01T10:00Z", "2024-02-29T23:59:59Z", "2023-02-29T10:00:00Z",
        "2024-13-01T10:00:00Z", "2024-00-01T10:00:00Z", "2024-04-31T10:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T23:60:00Z", "2024-05-01T23:59:60Z",
        "0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z",
        "+2024-05-01T10:00:00Z", "2024-5-01T10:00:00Z", "2024-05-01T10:00:00+00:00",
        "2024-05-01T10:00:00-02:30", "2024-05-01T10:00:00", "20240501T100000Z",
        "2024-05-01T1a:00:00Z", "2024-05-01T10:00:00.2a5Z", "\xC2\xA0" "2024-05-01T10:00:00Z",
    };
    for (const char* time: times)
    {
        SCOPED_TRACE(time);
        // The expectation is trimmed as QString::trimmed does, non-ASCII white space included,
        // then read with Qt::ISODateWithMs.
        QDateTime expected =
            QDateTime::fromString(QString::fromUtf8(time).trimmed(), Qt::ISODateWithMs);
        // Qt reads a time without zone as local time, while the message reads it as UTC. The
        // expectation is therefore moved to UTC, keeping the same date and time fields.
        if (expected.isValid() && expected.timeSpec() == Qt::LocalTime)
            expected.setTimeSpec(Qt::UTC);
        const auto message = parse(std::string("UtcTime=\"") + time + "\"");
        ASSERT_TRUE(message.ok()) << message.error();
        ASSERT_EQ(message->time.isValid(), expected.isValid());
        if (expected.isValid())
        {
            // QDateTime equality compares instants only; the spec and offset checks below also
            // require the same form.
            EXPECT_EQ(message->time, expected);
            EXPECT_EQ(message->time.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            EXPECT_EQ(message->time.timeSpec(), expected.timeSpec());
            EXPECT_EQ(message->time.offsetFromUtc(), expected.offsetFromUtc());
        }
    }
}

// Names and values that are not valid UTF-8 have each byte taken as a Latin-1 character and stored
// in UTF-8, so a single non-ASCII byte grows to two. Valid UTF-8 is kept as is, and a lone lead
// byte counts as invalid.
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
    // Document order is kept: B stays before A.
    EXPECT_EQ(message->source, (std::vector<SimpleItem>{{"B", "2"}, {"A", "1"}}));
    // The XML reader resolves the entity.
    EXPECT_EQ(message->key, (std::vector<SimpleItem>{{"Rule", "r&1"}}));
    // The ElementItem is left out, and a SimpleItem without Value gets an empty value.
    EXPECT_EQ(message->data, (std::vector<SimpleItem>{{"State", "true"}, {"Empty", ""}}));

    struct Case
    {
        const char* attribute;
        std::optional<PropertyOperation> expected;
    };
    // The operation must match a whole word, ignoring case and surrounding white space, non-ASCII
    // white space included. A prefix, an extension, an unknown word or a missing attribute gives
    // no operation.
    const Case cases[] = {
        {R"(PropertyOperation="Initialized")", PropertyOperation::initialized},
        {R"(PropertyOperation="Changed")", PropertyOperation::changed},
        {R"(PropertyOperation="changed")", PropertyOperation::changed},
        {R"(PropertyOperation="Other")", std::nullopt},
        {R"(PropertyOperation=" DELETED	")", PropertyOperation::deleted},
        {R"(PropertyOperation="Change")", std::nullopt},
        {R"(PropertyOperation="Changedd")", std::nullopt},
        {"PropertyOperation=\"\xC2\xA0" "Changed\"", PropertyOperation::changed}, //< Unicode space.
        {"PropertyOperation=\"Chang\xC3\xA9" "d\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c: cases)
        EXPECT_EQ(parse(c.attribute)->propertyOperation, c.expected) << c.attribute;
}

} // namespace
} // namespace lumo::onvif::events
