/*
 * Checks how the plugin's engine manifest type is read from JSON and written back to it through
 * the reflection serializer. A lenient read skips invalid values, and it runs against many
 * malformed inputs. Each input is paired with a check of which members fall back to their defaults
 * and which array elements are dropped. A strict read of the same shapes must fail and name the
 * reader's error text and field. Further tests pin the form in which texts are written back, and
 * check that copies do not share state with their source, including assignment into the API base
 * type.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <vms/api/analytics/engine_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

namespace lumo::vms::api::analytics::test {
namespace {

using Manifest = lumo::vms_server_plugins::analytics::onvif_analytics_plugin::EngineManifest;
using lumo::reflect::DeserializationResult;
using lumo::reflect::json::DeserializationFlag;
namespace json = lumo::reflect::json;

/// Reads as the engine does: skipping invalid members and elements.
Manifest readLeniently(std::string_view text)
{
    // The structured binding unpacks the parsed value and the result together. With
    // skipInvalidValues, a bad member or element is dropped instead of failing the whole read, so
    // the result is expected to succeed even for the malformed inputs below.
    auto [manifest, result] = json::deserialize<Manifest>(text, DeserializationFlag::skipInvalidValues);
    // On failure this reports the input and the reader's diagnostics, but it still returns
    // whatever was parsed, so each case's own checks run anyway.
    EXPECT_TRUE(result.succeeded) << text << "\n" << result.toString();
    return manifest;
}

TEST(EngineManifest, BuiltInFormReadsAndWritesBackWithoutUnknownKeys)
{
    const Manifest manifest = readLeniently(R"({
        "capabilities": "deviceDependent",
        "disabledTypes": [{"eventTypeId": "lumo.onvif.Media.ProfileChanged", "comment": "Never delivered."}]})");

    EXPECT_EQ(manifest.capabilities, EngineCapability::deviceDependent);
    ASSERT_EQ(manifest.disabledTypes.size(), 1);
    // The comment key is not a member of the type support record, so it is dropped on read: the
    // entry holds only its event type id, with an empty object type id and no attributes.
    EXPECT_TRUE(manifest.disabledTypes[0]
        == (TypeSupportInfo{"lumo.onvif.Media.ProfileChanged", "", {}}));

    const std::string written = json::serialize(manifest);
    // Every member is written back, empty ones included, in declaration order. The searched text
    // spans two raw literals that the compiler joins into one.
    EXPECT_NE(written.find(R"("disabledTypes":[{"eventTypeId":"lumo.onvif.Media.ProfileChanged",)"
        R"("objectTypeId":"","attributes":[]}])"), std::string::npos) << written;
    // A key unknown to the type does not survive a read and write round trip.
    EXPECT_EQ(written.find("comment"), std::string::npos) << written;
}

TEST(EngineManifest, LenientReadKeepsDefaultsForInvalidMembers)
{
    using Check = std::function<void(const Manifest&)>;
    // Each case pairs an input with a check run on the manifest read leniently from it; the
    // SCOPED_TRACE below names the input of a failing check.
    const struct { const char* text; Check check; } cases[] = {
        {R"({"capabilities": ["deviceDependent"], "preferredStream": "secondary"})",
            [](const Manifest& m)
            {
                // An array where a flag set is expected fails only that member; the sibling
                // preferredStream is still read.
                EXPECT_EQ(m.capabilities.toInt(), 0);
                EXPECT_EQ(m.preferredStream, StreamIndex::secondary);
            }},
        {R"({"capabilities": "deviceDependent|nothing", "streamTypeFilter": "motion"})",
            [](const Manifest& m)
            {
                EXPECT_EQ(m.capabilities.toInt(), 0); //< one bad name drops the whole set
                EXPECT_EQ(m.streamTypeFilter, StreamType::motion);
            }},
        {R"({"preferredStream": "nothing"})",
            [](const Manifest& m) { EXPECT_EQ(m.preferredStream, StreamIndex::undefined); }},
        {R"({"disabledTypes": [{"eventTypeId": "a"}, "text", 5, null, [], {"eventTypeId": "b"}]})",
            [](const Manifest& m)
            {
                // Of the six elements, only the two objects stay; the string, number, null and
                // array are each skipped as elements that are not objects.
                ASSERT_EQ(m.disabledTypes.size(), 2);
                EXPECT_EQ(m.disabledTypes[0].eventTypeId, "a");
                EXPECT_EQ(m.disabledTypes[1].eventTypeId, "b");
            }},
        {R"({"disabledTypes": [{"eventTypeId": "first", "eventTypeId": "second"}, {}, {"eventTypeId": 7}]})",
            [](const Manifest& m)
            {
                // An object element stays even when its members fail. The repeated key keeps its
                // first value here, while the empty object and the numeric id both leave the id at
                // its empty default.
                ASSERT_EQ(m.disabledTypes.size(), 3);
                EXPECT_EQ(m.disabledTypes[0].eventTypeId, "first");
                EXPECT_EQ(m.disabledTypes[1].eventTypeId, ""); //< disables no event type
                EXPECT_EQ(m.disabledTypes[2].eventTypeId, "");
            }},
        {R"({"eventTypes": [{"id": "e", "icon": 5, "base": null, "flags": 1, "provider": "p"}]})",
            [](const Manifest& m)
            {
                // An element that is an object stays, with its failed members at their defaults.
                ASSERT_EQ(m.eventTypes.size(), 1);
                // Only id and provider are read; icon, base and flags have the wrong JSON types
                // and keep their defaults.
                EXPECT_TRUE(m.eventTypes[0] == (AnalyticsEventType{{"e", ""}, {}, {}, "", "p"}));
            }},
        {R"({"typeLibrary": {"enumTypes": [{"id": "e", "base": null, "items": ["a", {}, "b"]}],
            "colorTypes": [{"items": ["red", {"name": "n", "rgb": 255}]}]}})",
            [](const Manifest& m)
            {
                ASSERT_EQ(m.typeLibrary.enumTypes.size(), 1);
                // The null base leaves the optional empty, and the object among the items is
                // skipped while the strings on both sides of it stay.
                EXPECT_TRUE(m.typeLibrary.enumTypes[0] == (EnumType{{"e", ""}, std::nullopt, {}, {"a", "b"}}));
                ASSERT_EQ(m.typeLibrary.colorTypes.size(), 1);
                // The bare string item is dropped. In the object item, the numeric rgb keeps its
                // default while name is read.
                EXPECT_TRUE((m.typeLibrary.colorTypes[0].items == std::vector<ColorItem>{{"n", ""}}));
            }},
        {R"({"objectActions": [{"id": "a", "parametersModel": [1],
            "requirements": {"capabilities": "needBestShotVideoFrame|needFullTrack",
                "bestShotVideoFramePixelFormat": 3}}]})",
            [](const Manifest& m)
            {
                ASSERT_EQ(m.objectActions.size(), 1);
                // A parameters model given as an array rather than an object is left empty. Its
                // sibling requirements are still read.
                EXPECT_TRUE(m.objectActions[0].parametersModel.isEmpty());
                EXPECT_EQ(m.objectActions[0].requirements.capabilities.toInt(), 5);
                EXPECT_EQ(m.objectActions[0].requirements.bestShotVideoFramePixelFormat, PixelFormat::undefined);
            }},
        {R"({"objectActions": [{"requirements": {"bestShotVideoFramePixelFormat": 8}},
            {"requirements": {"bestShotVideoFramePixelFormat": "3"}}, {"requirements": 5}]})",
            [](const Manifest& m)
            {
                ASSERT_EQ(m.objectActions.size(), 3);
                EXPECT_EQ(m.objectActions[0].requirements.bestShotVideoFramePixelFormat, PixelFormat::rgba);
                // A quoted number is kept as that raw enum value, whereas the unquoted 3 in the
                // previous case fell back to undefined.
                EXPECT_EQ(m.objectActions[1].requirements.bestShotVideoFramePixelFormat, static_cast<PixelFormat>(3));
                // Requirements given as a number fail as a whole member, and nothing else is set,
                // so the element equals a default-constructed action.
                EXPECT_TRUE(m.objectActions[2] == ObjectAction());
            }},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.text);
        // Each case reads a fresh manifest of its own, so no case's defaults depend on another's.
        c.check(readLeniently(c.text));
    }
}

TEST(EngineManifest, StrictReadFailsWhereTheLenientOneSkips)
{
    // Each input holds one value that the lenient read would skip. The strict read must fail on it
    // and report the reader's error text and the innermost field being read when it failed.
    const struct { const char* text; const char* errorText; const char* failedField; } cases[] = {
        {R"({"disabledTypes": [{"eventTypeId": "a"}, "text"]})", "Object value expected", "disabledTypes"},
        {R"({"typeLibrary": {"enumTypes": [{"id": "e", "base": null}]}})", "String value is expected", "base"},
        {R"({"eventTypes": [{"base": null}]})", "String value is expected", "base"},
        {R"({"objectActions": [{"parametersModel": "x"}]})", "Can't parse a QJson object", "parametersModel"},
    };
    for (const auto& c: cases)
    {
        Manifest manifest;
        // Without flags the reader stops at the first invalid value and reports it in the result.
        const DeserializationResult result = json::deserialize(c.text, &manifest);
        EXPECT_FALSE(result.succeeded) << c.text;
        EXPECT_EQ(result.errorText, c.errorText) << c.text;
        EXPECT_EQ(result.failedField, c.failedField) << c.text;
    }
}

TEST(EngineManifest, TextsWriteBackInTheirCanonicalForm)
{
    const Manifest manifest = readLeniently(R"({
        "objectActions": [{"id": "a", "parametersModel": {"z": 1, "a": [true]},
            "requirements": {"capabilities": "NEEDFULLTRACK|needBestShotVideoFrame",
                "bestShotVideoFramePixelFormat": "3"}}],
        "typeLibrary": {"enumTypes": [{"id": "e", "base": ""}]}})");
    // Written after a lenient read. The checks below expect the parameters model's keys sorted,
    // the capability names in canonical case and order, and the pixel format kept as the text it
    // was read from.
    const std::string written = json::serialize(manifest);
    for (const char* expected: {
        R"("parametersModel":{"a":[true],"z":1})",
        R"("requirements":{"capabilities":"needBestShotVideoFrame|needFullTrack","bestShotVideoFramePixelFormat":"3"})",
        R"("enumTypes":[{"id":"e","name":"","base":"","baseItems":[],"items":[]}])"})
    {
        // Each expected fragment is searched for in the whole output; on a miss, both the fragment
        // and the full text are printed.
        EXPECT_NE(written.find(expected), std::string::npos) << expected << "\n" << written;
    }
}

TEST(EngineManifest, CopiesAreMemberWise)
{
    Manifest manifest = readLeniently(R"({"eventTypes": [{"id": "e"}], "disabledTypes": [{"eventTypeId": "d"}]})");
    // Copy, then change the source's nested string and clear its vector: the copy must keep its
    // own values.
    const Manifest copy = manifest;
    manifest.eventTypes[0].id = "changed";
    manifest.disabledTypes.clear();
    EXPECT_EQ(copy.eventTypes[0].id, "e");
    EXPECT_EQ(copy.disabledTypes.size(), 1);

    // Assigning the derived plugin manifest to the API base type keeps the base members, such as
    // the event types.
    lumo::vms::api::analytics::EngineManifest base;
    base = copy; //< the engine takes the base part by copy-assignment
    EXPECT_EQ(base.eventTypes[0].id, "e");
}

} // namespace
} // namespace lumo::vms::api::analytics::test
