/*
 * Exercises json::deserialize on manifest structs. It covers document-level parse failures, how
 * each kind of member treats absent, null and invalid values in strict and skipping modes,
 * whole-list replacement, failures named by the innermost key, number texts converted with stod,
 * and the record of fields read. Most tests list rows in a local array and run each against a
 * fresh or preset target, checking the DeserializationResult through expectResult and then the
 * target's members. Presetting members before the read lets a row tell a kept value from a reset
 * or an overwrite. One test swaps the process's numeric locale through CommaDecimalLocale, which
 * restores it when destroyed.
 */
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>

#include <QtCore/QTemporaryDir>

#include <reflect/json/deserializer.h>
#include <vms/api/analytics/manifest_items.h>

#include "manifest_samples.h"

namespace lumo::reflect::test {
namespace {

using namespace lumo::vms::api;
using namespace lumo::vms::api::analytics;
using json::DeserializationFlag;
using json::DeserializationFlags;

// No flags: the first invalid member fails the whole read.
constexpr DeserializationFlags kStrict{};
// Invalid values are dropped and the read goes on; a stod failure still ends it, as
// NumberTextThatDoesNotConvertEndsTheWholeRead shows.
constexpr DeserializationFlags kSkip{DeserializationFlag::skipInvalidValues};
// Asks for the names of the members read, in nestedFields. It is strict unless combined with
// skipInvalidValues.
constexpr DeserializationFlags kRecord{DeserializationFlag::recordFields};

/// What a failed read must report; an unset member of the row is not checked.
struct Expected
{
    // The defaults describe success: an empty row {} expects success, an empty errorText and no
    // failed field.
    bool succeeded = true;
    std::string errorText;
    // Always compared, so nullopt means the result must have no failed field, not that the field
    // goes unchecked.
    std::optional<std::string> failedField;
    // The only member that goes unchecked when unset.
    std::optional<std::string> badFragment;
};

// Always compares succeeded, errorText and failedField, and compares badFragment only when the row
// sets it. row labels every failure message, and the full result text is printed when success
// differs.
void expectResult(const DeserializationResult& result, const Expected& expected, const std::string& row)
{
    EXPECT_EQ(result.succeeded, expected.succeeded) << row << "\n" << result.toString();
    EXPECT_EQ(result.errorText, expected.errorText) << row;
    EXPECT_EQ(result.failedField, expected.failedField) << row;
    if (expected.badFragment)
    {
        EXPECT_EQ(result.badFragment, *expected.badFragment) << row;
    }
}

//-------------------------------------------------------------------------------------------------
// Documents.

std::string nestedObjects(int levels)
{
    // levels counts the objects, the innermost empty one included: levels 3 gives {"a":{"a":{}}}
    // and levels 1 gives {}.
    std::string text;
    for (int i = 1; i < levels; ++i)
        text += R"({"a":)";
    text += "{}";
    text += std::string(static_cast<size_t>(levels - 1), '}');
    return text;
}

/// An object holding arrays nested to `levels` levels in all, under a key that names no member.
std::string nestedArrays(int levels)
{
    // The outer object counts as one level, so levels 3 gives {"comment":[[]]} with two arrays.
    // Since the key names no member the value is passed over, which leaves only the parser's depth
    // limit under test.
    return R"({"comment":)" + std::string(static_cast<size_t>(levels - 1), '[')
        + std::string(static_cast<size_t>(levels - 1), ']') + "}";
}

// Each failing row must report the whole input as badFragment, no failed field, and an error text
// that mentions the offset, and must leave the preset capabilities alone. The rows put the nesting
// limit at 1024 levels for objects and arrays alike, let a leading byte-order mark through (and
// its first byte alone), and end the text at an embedded NUL.
TEST(JsonDeserializer, DocumentLevelFailuresLeaveTheTargetUntouched)
{
    // Three bytes, which the offsets in the next test count.
    const std::string kBom = "\xEF\xBB\xBF";
    const struct { std::string text; bool parses; const char* row; } cases[] = {
        {"", false, "empty"},
        {" \n\t ", false, "white space only"},
        {"{} x", false, "trailing text"},
        {"{}{}", false, "two roots"},
        {R"({"a":1,})", false, "trailing comma"},
        {"{/*c*/}", false, "comment"},
        {R"({"a":NaN})", false, "NaN"},
        {kBom + "{}", true, "byte-order mark"},
        {"\xEF{}", true, "each byte of the mark is skipped on its own"},
        {kBom + "{", false, "byte-order mark and a parse error"},
        {std::string("{}\0trailing", 11), true, "NUL ends the text"},
        {std::string("{\"capabilities\":\0}", 18), false, "NUL inside the object"},
        {nestedObjects(1024), true, "objects nested 1024 deep"},
        {nestedObjects(1025), false, "objects nested 1025 deep"},
        {nestedArrays(1024), true, "arrays nested 1024 deep in all"},
        {nestedArrays(1025), false, "arrays nested 1025 deep in all"},
        {nestedObjects(100'000), false, "far too deep"},
    };
    for (const auto& c: cases)
    {
        PluginEngineManifest manifest;
        // Preset so that any write by a failed read would show in the last check.
        manifest.capabilities = EngineCapability::deviceDependent;
        const DeserializationResult result = json::deserialize(c.text, &manifest);
        if (c.parses)
        {
            EXPECT_TRUE(result.succeeded) << c.row << ": " << result.toString();
            continue;
        }
        // Everything below applies only to rows expected to fail.
        EXPECT_FALSE(result.succeeded) << c.row;
        EXPECT_EQ(result.badFragment, c.text) << c.row; //< the whole input, byte-order mark included
        EXPECT_FALSE(result.failedField) << c.row;
        EXPECT_NE(result.errorText.find("offset"), std::string::npos) << c.row << ": " << result.errorText;
        EXPECT_EQ(manifest.capabilities, EngineCapability::deviceDependent) << c.row;
    }
}

// Parsing stops with kParseErrorTermination at the bracket that would open level 1025. For
// objects, each of the 1024 levels before it is the 5-char {"a":, giving offset 5 * 1024 = 5120.
// For arrays the object is level 1, and the k-th bracket opens level k + 1 at offset 10 + k, so
// level 1025 is k = 1024 at 11 + 1023 = 1034. A leading mark adds 3.
TEST(JsonDeserializer, NestingBeyondTheLimitStopsAtTheOpeningBracket)
{
    const struct { std::string text; size_t offset; } cases[] = {
        {nestedObjects(1025), 5 * 1024}, //< each level before the last is `{"a":`
        {nestedArrays(1025), std::string_view(R"({"comment":)").size() + 1023},
        {"\xEF\xBB\xBF" + nestedObjects(1025), 3 + 5 * 1024}, //< offsets count the mark
    };
    for (const auto& c: cases)
    {
        rapidjson::Document document;
        const rapidjson::ParseResult result = json_detail::parseDocument(c.text, &document);
        EXPECT_EQ(result.Code(), rapidjson::kParseErrorTermination);
        EXPECT_EQ(result.Offset(), c.offset);
        // The offset must land on the opening bracket itself, not after it.
        EXPECT_TRUE(c.text[c.offset] == '{' || c.text[c.offset] == '[');

        PluginEngineManifest manifest;
        const DeserializationResult read = json::deserialize(c.text, &manifest);
        EXPECT_NE(read.errorText.find("offset " + std::to_string(c.offset)), std::string::npos) << read.errorText;
        // 16 is the numeric value of kParseErrorTermination in rapidjson's ParseErrorCode, which
        // the error text carries.
        EXPECT_NE(read.errorText.find("code 16"), std::string::npos) << read.errorText;
    }
}

// Any root that parses but is not an object fails with "Object value expected", no failed field,
// and what compact gives for the input as the fragment.
TEST(JsonDeserializer, TopLevelMustBeAnObject)
{
    for (const std::string_view text: {"[]", "5", "null", "true", R"("text")", R"([{"a": 1}])"})
    {
        PluginEngineManifest manifest;
        expectResult(json::deserialize(text, &manifest),
            {false, "Object value expected", std::nullopt, compact(text)}, std::string(text));
    }
}

// An empty object leaves the plain name as it was but clears the optional unit and items: a
// missing optional member counts as a reset.
TEST(JsonDeserializer, EmptyObjectKeepsPlainMembersAndResetsOptionalOnes)
{
    AttributeDescription attribute;
    attribute.name = "kept";
    attribute.unit = "reset";
    attribute.items = std::vector<std::variant<ItemObject, QString>>{QString("reset")};

    EXPECT_TRUE(json::deserialize("{}", &attribute).succeeded);
    EXPECT_EQ(attribute.name, "kept");
    EXPECT_FALSE(attribute.unit);
    EXPECT_FALSE(attribute.items);
}

// Keys match case-sensitively, so "ID" and "groupid" are passed over and groupId stays empty. The
// first of two duplicate keys wins, and an unknown key with a nested value is passed over without
// failing.
TEST(JsonDeserializer, KeysAreExactAndTheFirstOfDuplicatesCounts)
{
    AnalyticsEventType type;
    const DeserializationResult result = json::deserialize(
        R"({"ID": "upper", "id": "first", "id": "second", "groupid": "x", "unknown": {"deep": [1]},
            "n\u0061me": "escaped key"})",
        &type);
    EXPECT_TRUE(result.succeeded) << result.toString();
    EXPECT_EQ(type.id, "first");
    EXPECT_EQ(type.groupId, "");
    EXPECT_EQ(type.name, "escaped key"); //< keys compare after unescaping
}

// Each member is read into its place whatever order the text lists it in.
TEST(JsonDeserializer, KeyOrderInTheTextDoesNotMatter)
{
    PluginEngineManifest manifest;
    const DeserializationResult result = json::deserialize(
        R"({"disabledTypes": [{"eventTypeId": "d"}], "groups": [{"id": "g"}],
            "objectActions": [{"id": "a"}], "capabilities": "deviceDependent"})",
        &manifest);
    EXPECT_TRUE(result.succeeded) << result.toString();
    EXPECT_EQ(manifest.groups.size(), 1);
    EXPECT_EQ(manifest.objectActions.size(), 1);
    EXPECT_EQ(manifest.disabledTypes.size(), 1);
    EXPECT_EQ(manifest.capabilities, EngineCapability::deviceDependent);
}

//-------------------------------------------------------------------------------------------------
// Members: absent, null and invalid, strict and skipping.

AttributeDescription presetAttribute()
{
    // Sets every member the next tests look at, so a row can tell an untouched member from a reset
    // or a new value.
    AttributeDescription attribute;
    attribute.name = "old";
    attribute.type = AttributeType::number;
    attribute.unit = "oldUnit";
    attribute.minValue = 1.0;
    attribute.items = std::vector<std::variant<ItemObject, QString>>{QString("oldItem")};
    return attribute;
}

// Plain members ignore null; optional texts and enumerations refuse it, and absence resets them.
// Optional numbers refuse null, bool and objects, read numeric strings with stod, and refuse
// integers a double cannot hold exactly: 2^53 is kept, 2^53 + 1 fails as too big, 2^63 - 1 rounds
// up and fails, 2^64 - 1 fails, and 2^64, already a double in the text, is kept. Enumerations take
// names, item-valued integers and integral doubles, while 7, 5.5 and out-of-int32 numbers fail.
// Each strict failure keeps the preset.
TEST(JsonDeserializer, MemberKindsAbsentNullInvalid)
{
    using Check = std::function<void(const AttributeDescription&)>;
    // Each factory binds the wanted value and returns a check to run on the attribute after the
    // read; a null Check, as in the items rows, skips the member check.
    const auto nameIs = [](const char* n) -> Check { return [n](const auto& a) { EXPECT_EQ(a.name, n); }; };
    const auto unitIs = [](std::optional<QString> u) -> Check { return [u](const auto& a) { EXPECT_EQ(a.unit, u); }; };
    const auto typeIs =
        [](std::optional<AttributeType> t) -> Check { return [t](const auto& a) { EXPECT_EQ(a.type, t); }; };
    const auto minIs =
        [](std::optional<double> m) -> Check { return [m](const auto& a) { EXPECT_EQ(a.minValue, m); }; };

    const struct { const char* text; DeserializationFlags flags; Expected expected; Check check; } cases[] = {
        // Plain member.
        {R"({"name": null})", kStrict, {}, nameIs("old")},
        {R"({"name": 5})", kStrict, {false, "String value is expected", "name", "5"}, nameIs("old")},
        {R"({"name": 5})", kSkip, {}, nameIs("old")},
        {R"({"name": "new"})", kStrict, {}, nameIs("new")},
        // Optional text.
        {R"({"name": "n"})", kStrict, {}, unitIs(std::nullopt)}, //< absent resets
        {R"({"unit": null})", kStrict, {false, "String value is expected", "unit", "null"}, unitIs("oldUnit")},
        {R"({"unit": null})", kSkip, {}, unitIs("oldUnit")},
        {R"({"unit": [1]})", kStrict, {false, "String value is expected", "unit", "[1]"}, unitIs("oldUnit")},
        {R"({"unit": ""})", kStrict, {}, unitIs("")}, //< set and empty is not unset
        // Optional enumeration.
        {R"({"type": null})", kStrict,
            {false, "Either a number or a string is expected for an enum value", "type", "null"},
            typeIs(AttributeType::number)},
        {R"({"type": "bogus"})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)},
        {R"({"type": "bogus"})", kSkip, {}, typeIs(AttributeType::number)},
        {R"({"type": "enum"})", kStrict, {}, typeIs(AttributeType::enumeration)},
        {R"({"type": ""})", kStrict, {}, typeIs(AttributeType::undefined)},
        {R"({"type": "7"})", kStrict, {}, typeIs(static_cast<AttributeType>(7))},
        {R"({"type": 5})", kStrict, {}, typeIs(AttributeType::enumeration)},
        {R"({"type": 5.0})", kStrict, {}, typeIs(AttributeType::enumeration)},
        {R"({"type": 7})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)},
        {R"({"type": 5.5})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)},
        {R"({"type": 4294967301})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)}, //< 2^32 + 5
        {R"({"type": -4294967291})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)},
        {R"({"type": 1e300})", kStrict, {false, "", "type", ""}, typeIs(AttributeType::number)},
        {R"({"type": true})", kStrict,
            {false, "Either a number or a string is expected for an enum value", "type", "true"},
            typeIs(AttributeType::number)},
        // Optional floating-point number.
        {R"({"minValue": null})", kStrict, {false, "", "minValue", ""}, minIs(1.0)},
        {R"({"minValue": true})", kStrict, {false, "", "minValue", ""}, minIs(1.0)},
        {R"({"minValue": {}})", kStrict, {false, "", "minValue", ""}, minIs(1.0)},
        {R"({"minValue": 1.25})", kStrict, {}, minIs(1.25)},
        {R"({"minValue": 3})", kStrict, {}, minIs(3.0)},
        {R"({"minValue": -7})", kStrict, {}, minIs(-7.0)},
        {R"({"minValue": "2.5"})", kStrict, {}, minIs(2.5)},
        {R"({"minValue": " 1.5e3xyz"})", kStrict, {}, minIs(1500.0)}, //< leading part, as stod
        {R"({"minValue": "0x10"})", kStrict, {}, minIs(16.0)},
        {R"({"minValue": 9007199254740992})", kStrict, {}, minIs(9007199254740992.0)}, //< 2^53
        {R"({"minValue": 9007199254740993})", kStrict,
            {false, "Too big integer", "minValue", "9007199254740993"}, minIs(1.0)},
        {R"({"minValue": -9007199254740993})", kStrict,
            {false, "Too big integer", "minValue", "-9007199254740993"}, minIs(1.0)},
        {R"({"minValue": 9223372036854775807})", kStrict,
            {false, "Too big integer", "minValue", "9223372036854775807"}, minIs(1.0)}, //< rounds to 2^63
        {R"({"minValue": -9223372036854775808})", kStrict, {}, minIs(-9223372036854775808.0)},
        {R"({"minValue": 18446744073709551615})", kStrict, {false, "", "minValue", ""}, minIs(1.0)},
        {R"({"minValue": 18446744073709551616})", kStrict, {}, minIs(18446744073709551616.0)}, //< a double
        // Optional list.
        {R"({"items": null})", kStrict, {false, "Array is expected", "items", "null"}, nullptr},
        {R"({"items": "x"})", kSkip, {}, nullptr},
    };
    // Each row starts from its own preset, so no row sees another's writes.
    for (const auto& c: cases)
    {
        AttributeDescription attribute = presetAttribute();
        expectResult(json::deserialize(c.text, &attribute, c.flags), c.expected, c.text);
        if (c.check)
            c.check(attribute);
    }
}

// A strict read stops at the first bad member and leaves later ones unread. Skipping keeps the old
// value for the bad member and reads the rest. Members read before a strict failure keep their new
// values, so id stays "kept" while provider stays empty.
TEST(JsonDeserializer, FirstFailureEndsTheRecordUnlessSkipping)
{
    const char* text = R"({"name": 5, "unit": "u", "condition": "c"})";

    AttributeDescription strict = presetAttribute();
    expectResult(json::deserialize(text, &strict), {false, "String value is expected", "name", "5"}, "strict");
    EXPECT_EQ(strict.unit, "oldUnit"); //< not visited

    AttributeDescription skipping = presetAttribute();
    expectResult(json::deserialize(text, &skipping, kSkip), {}, "skip");
    EXPECT_EQ(skipping.name, "old");
    EXPECT_EQ(skipping.unit, "u");
    EXPECT_EQ(skipping.condition, "c");

    AnalyticsEventType type;
    expectResult(json::deserialize(R"({"id": "kept", "icon": 1, "provider": "p"})", &type),
        {false, "String value is expected", "icon", "1"}, "members before the failure stay assigned");
    EXPECT_EQ(type.id, "kept");
    EXPECT_EQ(type.provider, "");
}

// An escaped NUL ends the text it sits in. Other escapes come through as their characters,
// compared here by their UTF-8 bytes.
TEST(JsonDeserializer, TextsAreCutAtAnEscapedNul)
{
    AnalyticsEventType type;
    EXPECT_TRUE(json::deserialize(R"({"id": "before\u0000after", "name": "\u00e4\u20ac"})", &type).succeeded);
    EXPECT_EQ(type.id, "before");
    EXPECT_EQ(type.name, QString::fromUtf8("\xC3\xA4\xE2\x82\xAC"));
}

// Flag sets are read only from a string of names joined by '|'. A number is refused, null keeps
// the old set, and an empty string clears it to 0. One bad name fails the whole set, so skipping
// keeps the preset 2, not the valid deviceDependent part. In the NUL row the text is cut at the
// escape, and what remains names the preset flag alone, giving 2 again.
TEST(JsonDeserializer, FlagSets)
{
    const struct { const char* text; DeserializationFlags flags; Expected expected; int32_t capabilities; } cases[] = {
        {R"({"capabilities": "deviceDependent"})", kStrict, {}, 128},
        {R"({"capabilities": "deviceDependent|noAutoBestShots"})", kStrict, {}, 128 | 512},
        {R"({"capabilities": 128})", kStrict, {false, "String value is expected", "capabilities", "128"}, 2},
        {R"({"capabilities": ["deviceDependent"]})", kSkip, {}, 2},
        {R"({"capabilities": "deviceDependent|bogus"})", kStrict,
            {false, "Can't parse the string (custom parser failed)", "capabilities",
                R"("deviceDependent|bogus")"}, 2},
        // The previous value, not the valid part.
        {R"({"capabilities": "deviceDependent|bogus"})", kSkip, {}, 2},
        {R"({"capabilities": null})", kStrict, {}, 2},
        {R"({"capabilities": "needUncompressedVideoFrames_argb\u0000|deviceDependent"})", kStrict, {}, 2},
        {R"({"capabilities": ""})", kStrict, {}, 0},
    };
    for (const auto& c: cases)
    {
        lumo::vms::api::analytics::EngineManifest manifest;
        // This flag reads back as 2, the value every row that keeps the old set expects.
        manifest.capabilities = EngineCapability::needUncompressedVideoFrames_argb;
        expectResult(json::deserialize(c.text, &manifest, c.flags), c.expected, c.text);
        EXPECT_EQ(manifest.capabilities.toInt(), c.capabilities) << c.text;
    }
}

// A plain enumeration accepts an integer with an item, or a name with case folded, where the empty
// name gives undefined. It fails on an integer without an item, an unknown name, or a name
// followed by an escaped NUL, which is not cut off as it is for texts and flag sets.
TEST(JsonDeserializer, PlainEnumerations)
{
    const struct { const char* text; Expected expected; StreamIndex preferred; } cases[] = {
        {R"({"preferredStream": 1})", {}, StreamIndex::secondary},
        {R"({"preferredStream": "PRIMARY"})", {}, StreamIndex::primary},
        {R"({"preferredStream": ""})", {}, StreamIndex::undefined},
        {R"({"preferredStream": 7})", {false, "", "preferredStream", ""}, StreamIndex::primary},
        {R"({"preferredStream": "nothing"})", {false, "", "preferredStream", ""}, StreamIndex::primary},
        {R"({"preferredStream": "primary\u0000"})", {false, "", "preferredStream", ""}, StreamIndex::primary},
        {R"({"preferredStream": true})",
            {false, "Either a number or a string is expected for an enum value", "preferredStream", "true"},
            StreamIndex::primary},
        {R"({"preferredStream": {}})",
            {false, "Either a number or a string is expected for an enum value", "preferredStream", "{}"},
            StreamIndex::primary},
    };
    for (const auto& c: cases)
    {
        lumo::vms::api::analytics::EngineManifest manifest;
        manifest.preferredStream = StreamIndex::primary;
        expectResult(json::deserialize(c.text, &manifest), c.expected, c.text);
        EXPECT_EQ(manifest.preferredStream, c.preferred) << c.text;
    }
}

// A QJsonObject member takes any JSON object as it is, nested arrays and nulls included. It keeps
// 2^53 + 1 exactly through toInteger, though the double member in MemberKindsAbsentNullInvalid
// refuses that value. Any value other than an object fails with "Can't parse a QJson object" and
// leaves the old object.
TEST(JsonDeserializer, QtJsonObjects)
{
    lumo::vms::api::analytics::EngineManifest manifest;
    expectResult(json::deserialize(
        R"({"deviceAgentSettingsModel": {"n": {"deep": [1, 2.5, "x", null]}, "big": 9007199254740993}})",
        &manifest), {}, "object");
    EXPECT_EQ(manifest.deviceAgentSettingsModel.value("n").toObject().value("deep").toArray().size(), 4);
    EXPECT_EQ(manifest.deviceAgentSettingsModel.value("big").toInteger(), 9007199254740993);

    for (const char* value: {"[1]", R"("text")", "3"})
    {
        lumo::vms::api::analytics::EngineManifest other;
        other.deviceAgentSettingsModel = QJsonObject{{"kept", true}};
        const std::string text = std::string(R"({"deviceAgentSettingsModel": )") + value + "}";
        expectResult(json::deserialize(text, &other),
            {false, "Can't parse a QJson object", "deviceAgentSettingsModel", value}, text);
        EXPECT_TRUE(other.deviceAgentSettingsModel.value("kept").toBool()) << text;
    }
}

//-------------------------------------------------------------------------------------------------
// Containers and the item variant.

TEST(JsonDeserializer, ListsAreReplacedWholesale)
{
    // Lists are replaced whole: an array gives exactly its elements, and null keeps the old list.
    // A strict failure inside the array also keeps the old list, with no part of the new one.
    // Skipping drops the bad elements and keeps the good ones in order, and a value that is not an
    // array keeps the old list.
    const struct { const char* text; DeserializationFlags flags; Expected expected; std::vector<QString> items; } cases[] = {
        {R"({"omittedBaseAttributes": []})", kStrict, {}, {}},
        {R"({"omittedBaseAttributes": ["a", "b"]})", kStrict, {}, {"a", "b"}},
        {R"({"omittedBaseAttributes": null})", kStrict, {}, {"old"}},
        {R"({"omittedBaseAttributes": {"a": 1}})", kStrict,
            {false, "Array is expected", "omittedBaseAttributes", R"({"a":1})"}, {"old"}},
        {R"({"omittedBaseAttributes": "a"})", kSkip, {}, {"old"}},
        {R"({"omittedBaseAttributes": ["a", 1, "b"]})", kStrict,
            {false, "String value is expected", "omittedBaseAttributes", "1"}, {"old"}},
        {R"({"omittedBaseAttributes": ["a", 1, null, "b"]})", kSkip, {}, {"a", "b"}},
    };
    for (const auto& c: cases)
    {
        AnalyticsEventType type;
        type.omittedBaseAttributes = {"old"};
        expectResult(json::deserialize(c.text, &type, c.flags), c.expected, c.text);
        EXPECT_EQ(type.omittedBaseAttributes, c.items) << c.text;
    }
}

// In strict mode the failure names the list key and the bad element, and the list keeps its old
// content. Skipping drops the 5 and keeps both records in order.
TEST(JsonDeserializer, InvalidListElements)
{
    // The invalid element sits between two valid ones, so both the order kept after skipping and
    // the strict stop show.
    const char* text = R"({"disabledTypes": [{"eventTypeId": "a"}, 5, {"eventTypeId": "b"}]})";

    PluginEngineManifest skipping;
    expectResult(json::deserialize(text, &skipping, kSkip), {}, "skip");
    ASSERT_EQ(skipping.disabledTypes.size(), 2);
    EXPECT_EQ(skipping.disabledTypes[0].eventTypeId, "a");
    EXPECT_EQ(skipping.disabledTypes[1].eventTypeId, "b");

    PluginEngineManifest strict;
    strict.disabledTypes = {TypeSupportInfo{"old", {}, {}}};
    expectResult(json::deserialize(text, &strict),
        {false, "Object value expected", "disabledTypes", "5"}, "strict");
    ASSERT_EQ(strict.disabledTypes.size(), 1);
    EXPECT_EQ(strict.disabledTypes[0].eventTypeId, "old");
}

// A long array of elements that are all skipped must not leave room for them in the list: the
// engine keeps the manifest for its lifetime, and for a list of large records the room alone can
// exhaust memory.
TEST(JsonDeserializer, SkippedElementsTakeNoRoom)
{
    // Enough invalid elements that room kept for them would clearly exceed the capacity bound
    // checked below.
    constexpr int kElements = 200'000;
    std::string invalid = "1";
    for (int i = 1; i < kElements; ++i)
        invalid += ",1";
    // Gives "[kept,1,1,...]", or "[1,1,...]" when nothing is kept, with 200000 invalid ones after
    // any valid elements.
    const auto array = [&invalid](const std::string& kept) {
        return "[" + (kept.empty() ? std::string() : kept + ",") + invalid + "]";
    };

    // Valid elements go first: each row gives those of the event type list and of the attributes.
    const struct { std::string name; std::string eventTypes; std::string attributes; int kept; } cases[] = {
        {"nothing kept", "", "", 0},
        {"two kept", R"({"id": "a"},{"id": "b"})", R"({"name": "a"},{"name": "b"})", 2},
    };
    for (const auto& c: cases)
    {
        PluginEngineManifest types;
        expectResult(json::deserialize(R"({"eventTypes": )" + array(c.eventTypes) + "}", &types, kSkip),
            {}, c.name);
        EXPECT_EQ(types.eventTypes.size(), c.kept) << c.name;
        // 16 leaves spare room for the two kept records but catches room sized to the 200000
        // skipped elements.
        EXPECT_LE(types.eventTypes.capacity(), 16) << c.name;

        PluginEngineManifest attributes;
        // The same check one level deeper, for the attribute list inside an event type record.
        expectResult(json::deserialize(
            R"({"eventTypes": [{"id": "t", "attributes": )" + array(c.attributes) + "}]}",
            &attributes, kSkip), {}, c.name);
        ASSERT_EQ(attributes.eventTypes.size(), 1) << c.name;
        EXPECT_EQ(attributes.eventTypes[0].attributes.size(), std::size_t(c.kept)) << c.name;
        EXPECT_LE(attributes.eventTypes[0].attributes.capacity(), 16u) << c.name;
    }
}

// failedField names the key closest to the bad value at any depth, and badFragment is that value.
// The check on eventTypes shows that even elements read before the failure are not kept.
TEST(JsonDeserializer, FailureInsideAListElementNamesTheInnermostKey)
{
    const struct { const char* text; Expected expected; } cases[] = {
        {R"({"eventTypes": [{"id": "a"}, {"id": "b", "attributes": [{"name": 1}]}]})",
            {false, "String value is expected", "name", "1"}},
        {R"({"typeLibrary": {"colorTypes": [{"items": [{"rgb": 255}]}]}})",
            {false, "String value is expected", "rgb", "255"}},
        {R"({"typeLibrary": {"enumTypes": [{"items": [{}]}]}})",
            {false, "String value is expected", "items", "{}"}},
        {R"({"typeLibrary": {"colorTypes": [{"items": ["red"]}]}})",
            {false, "Object value expected", "items", R"("red")"}},
        {R"({"typeLibrary": []})", {false, "Object value expected", "typeLibrary", "[]"}},
        {R"({"objectActions": [{"requirements": "x"}]})",
            {false, "Object value expected", "requirements", R"("x")"}},
        {R"({"objectActions": [{"requirements": {"bestShotVideoFramePixelFormat": 3}}]})",
            {false, "", "bestShotVideoFramePixelFormat", ""}},
    };
    for (const auto& c: cases)
    {
        PluginEngineManifest manifest;
        expectResult(json::deserialize(c.text, &manifest), c.expected, c.text);
        EXPECT_TRUE(manifest.eventTypes.isEmpty()) << c.text;
    }
}

// Items mix bare texts and objects. An item object is read strictly whatever the flags: an unknown
// key or a wrong value type fails it. With skipping, that whole item is dropped, so items can end
// up set but empty. With strict reading, a failing item fails the list and items stays unset.
TEST(JsonDeserializer, AttributeItems)
{
    using Items = std::vector<std::variant<ItemObject, QString>>;
    const struct { const char* text; DeserializationFlags flags; Expected expected; std::optional<Items> items; } cases[] = {
        {R"({"items": ["red", {"value": "blue"}]})", kStrict, {}, Items{QString("red"), ItemObject{"blue", {}}}},
        {R"({"items": [{"value": "v", "dependentAttributes": [{"name": "d", "items": ["x"]}]}]})", kStrict, {},
            Items{ItemObject{"v", {DependentAttributeDescription{{"d"}, std::vector<QString>{"x"}}}}}},
        {R"({"items": [{}]})", kStrict, {}, Items{ItemObject{}}},
        {R"({"items": [{"value": "v", "extra": 1}]})", kStrict,
            {false, "String value is expected", "items", R"({"value":"v","extra":1})"}, std::nullopt},
        {R"({"items": [{"value": "v", "extra": 1}, "kept"]})", kSkip, {}, Items{QString("kept")}},
        {R"({"items": [{"Value": "v"}]})", kSkip, {}, Items{}}, //< set and empty
        // Nothing is skipped inside an item object, whatever the flags.
        {R"({"items": [{"value": 5}]})", kSkip, {}, Items{}},
        {R"({"items": [{"value": "v", "dependentAttributes": [{"name": 5}]}]})", kSkip, {}, Items{}},
        {R"({"items": [{"value": "v", "dependentAttributes": [{"items": "x"}]}]})", kStrict,
            {false, "String value is expected", "items", std::nullopt}, std::nullopt},
        {R"({"items": [5, null, true]})", kSkip, {}, Items{}},
        {R"({"items": [null]})", kStrict, {false, "String value is expected", "items", "null"}, std::nullopt},
    };
    for (const auto& c: cases)
    {
        AttributeDescription attribute;
        expectResult(json::deserialize(c.text, &attribute, c.flags), c.expected, c.text);
        EXPECT_EQ(attribute.items, c.items) << c.text;
    }
}

//-------------------------------------------------------------------------------------------------
// Exceptions and numbers given as strings.

TEST(JsonDeserializer, NumberTextThatDoesNotConvertEndsTheWholeRead)
{
    // The compacted text is both the input and the fragment the result must report.
    const std::string text = compact(R"({"eventTypes": [{"id": "read before"}],
        "typeLibrary": {"attributeLists": [{"id": "l", "attributes": [{"name": "n", "minValue": "abc"}]}]},
        "disabledTypes": [{"eventTypeId": "not read"}]})");
    // Texts that stod rejects or reports out of range, the underflowing 1e-400 included.
    for (const std::string_view minValue: {"abc", "", "1e400", "1e-400", "  "})
    {
        std::string variant = text;
        // abc occurs once in the text, so this replaces exactly the minValue placeholder.
        variant.replace(variant.find("abc"), 3, minValue);
        for (const DeserializationFlags flags: {kStrict, kSkip})
        {
            // This overload builds its own manifest and returns it together with the result.
            auto [manifest, result] = json::deserialize<PluginEngineManifest>(variant, flags);
            // The thrown error ends the read even when skipping, reports no failed field, and
            // gives the whole input as fragment. eventTypes, read before the error, stays; the
            // members after it are never read.
            expectResult(result,
                {false, "Exception during json deserialization: stod", std::nullopt, variant}, variant);
            ASSERT_EQ(manifest.eventTypes.size(), 1) << variant;
            EXPECT_TRUE(manifest.typeLibrary.attributeLists.isEmpty());
            EXPECT_TRUE(manifest.disabledTypes.isEmpty());
        }
    }
}

// Number texts go through stod, which accepts spellings of NaN and infinity, so these give
// non-finite values instead of failing.
TEST(JsonDeserializer, NonFiniteNumberTextsAreNumbers)
{
    AttributeDescription attribute;
    EXPECT_TRUE(json::deserialize(R"({"minValue": "nan", "maxValue": "-Infinity"})", &attribute).succeeded);
    ASSERT_TRUE(attribute.minValue && attribute.maxValue);
    EXPECT_TRUE(std::isnan(*attribute.minValue));
    EXPECT_EQ(*attribute.maxValue, -std::numeric_limits<double>::infinity());
}

/// Switches LC_NUMERIC to a locale whose decimal point is a comma, built for the test with
/// localedef because the machine may have none installed.
class CommaDecimalLocale
{
public:
    // Writes a locale definition with a comma decimal point, compiles it with localedef into the
    // temporary directory, points LOCPATH there and switches LC_NUMERIC. Any failing step leaves
    // m_active false.
    CommaDecimalLocale()
    {
        // Without a directory nothing is switched, and the test skips itself.
        if (!m_directory.isValid())
            return;
        const std::string directory = m_directory.path().toStdString();
        std::ofstream(directory + "/comma.def")
            << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
            << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
            << "END LC_NUMERIC\n";
        // ANSI_X3.4-1968 is the standard charmap name for plain ASCII. -c makes localedef write
        // its output despite warnings.
        const std::string command = "localedef -c -i '" + directory + "/comma.def' -f ANSI_X3.4-1968 '"
            + directory + "/xx_XX' >/dev/null 2>&1";
        (void) std::system(command.c_str()); //< warns about the categories left out; the result decides
        // LOCPATH must be set before setlocale so that xx_XX is looked up in the temporary
        // directory.
        setenv("LOCPATH", directory.c_str(), /*overwrite*/ 1);
        // Copied into a string because the text setlocale returns may be overwritten by the next
        // setlocale call.
        m_previous = setlocale(LC_NUMERIC, nullptr);
        m_active = setlocale(LC_NUMERIC, "xx_XX") != nullptr;
    }

    // Restores the saved LC_NUMERIC name and drops LOCPATH, whether or not the switch took effect.
    ~CommaDecimalLocale()
    {
        setlocale(LC_NUMERIC, m_previous.c_str());
        unsetenv("LOCPATH");
    }

    bool isActive() const { return m_active; }

private:
    QTemporaryDir m_directory;
    // "C" is what gets restored if the constructor returned before saving the current name.
    std::string m_previous = "C";
    bool m_active = false;
};

TEST(JsonDeserializer, NumberTextsDoNotDependOnTheProcessLocale)
{
    CommaDecimalLocale locale;
    if (!locale.isActive())
        GTEST_SKIP() << "no comma-decimal locale could be made";
    // With the comma locale, strtod stops at the dot and reads 1.5 as 1.0; any other result means
    // the switch did not happen.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0) << "the locale did not take effect";

    AttributeDescription attribute;
    // minValue reads as 1.5 although the process locale would give 1.0, so number texts are read
    // with the C locale's dot; "2,5" stops at the comma.
    EXPECT_TRUE(json::deserialize(R"({"minValue": "1.5", "maxValue": "2,5"})", &attribute).succeeded);
    EXPECT_EQ(attribute.minValue, 1.5);
    EXPECT_EQ(attribute.maxValue, 2.0); //< the comma ends the number, as in the C locale
}

//-------------------------------------------------------------------------------------------------
// Recorded fields.

using Field = DeserializationResult::Field;

// With recordFields, the result lists each member read, nested as in the document, leaving out
// unknown keys such as comment. The order does not follow the text: the second row names
// typeLibrary first, but the expected list has it last. A null flag set is recorded and a skipped
// invalid member is not. A failure empties the list, and without the flag nothing is recorded.
TEST(JsonDeserializer, RecordedFieldsMirrorTheNesting)
{
    const struct { const char* text; DeserializationFlags flags; bool succeeded; std::vector<Field> fields; } cases[] = {
        {R"({"capabilities": null})", kRecord, true, {{"capabilities", {}}}},
        {R"({"typeLibrary": {"groups": [], "eventTypes": [{"id": "e"}]}, "comment": 1,
            "groups": [{"id": "g"}], "capabilities": "deviceDependent"})", kRecord, true,
            {{"capabilities", {}}, {"groups", {}}, {"typeLibrary", {{"eventTypes", {}}, {"groups", {}}}}}},
        {R"({"objectActions": [{"id": "a"}], "typeLibrary": {}})", kRecord, true,
            {{"objectActions", {}}, {"typeLibrary", {}}}},
        // A failed member is not recorded.
        {R"({"capabilities": 1, "preferredStream": "primary"})",
            kRecord | DeserializationFlag::skipInvalidValues, true, {{"preferredStream", {}}}},
        {R"({"typeLibrary": {"groups": 5, "enumTypes": []}})",
            kRecord | DeserializationFlag::skipInvalidValues, true, {{"typeLibrary", {{"enumTypes", {}}}}}},
        // A failure replaces what was recorded before it.
        {R"({"capabilities": "deviceDependent", "preferredStream": true})", kRecord, false, {}},
        {R"({"capabilities": "deviceDependent"})", kStrict, true, {}},
    };
    for (const auto& c: cases)
    {
        PluginEngineManifest manifest;
        const DeserializationResult result = json::deserialize(c.text, &manifest, c.flags);
        EXPECT_EQ(result.succeeded, c.succeeded) << c.text << "\n" << result.toString();
        EXPECT_EQ(result.nestedFields, c.fields) << c.text << "\n" << result.toString();
    }
}

// Members read inside an item object are not recorded: items appears with no children. The
// expected list puts items after unit, though the text has it before.
TEST(JsonDeserializer, RecordedFieldsOfAnItemObjectAreNotKept)
{
    AttributeDescription attribute;
    const DeserializationResult result =
        json::deserialize(R"({"name": "a", "items": [{"value": "v"}], "unit": "u"})", &attribute, kRecord);
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.nestedFields, (std::vector<Field>{{"name", {}}, {"unit", {}}, {"items", {}}}));
}

} // namespace
} // namespace lumo::reflect::test
