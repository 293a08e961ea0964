/*
 * Round-trip tests for the JSON reader and writer on the plugin engine manifest, using the shared
 * samples. They check that the canonical text reads into a record equal to everythingManifest()
 * and writes back unchanged. They check that writing then reading keeps both a default and a full
 * record, and that key order, case, blanks and unknown keys do not change the written text. They
 * also check that a truncated text fails without altering the target record.
 */
#include <string>

#include <gtest/gtest.h>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>

#include "manifest_samples.h"

namespace lumo::reflect::test {
namespace {

using json::DeserializationFlag;

TEST(JsonRoundTrip, EverythingReadsStrictlyAndWritesBackCanonically)
{
    const std::string canonical = everythingJson();
    // The canonical text holds no invalid values, so reading with and without skipInvalidValues
    // must give the same record and the same text.
    for (const auto flags: {json::DeserializationFlags(), json::DeserializationFlags(DeserializationFlag::skipInvalidValues)})
    {
        auto [manifest, result] = json::deserialize<PluginEngineManifest>(canonical, flags);
        ASSERT_TRUE(result.succeeded) << result.toString();
        EXPECT_TRUE(manifest == everythingManifest());
        EXPECT_EQ(json::serialize(manifest), canonical);
    }
}

TEST(JsonRoundTrip, ReadingTheWrittenTextGivesAnEqualRecord)
{
    // The default record checks that empty lists and unset optional members survive the round
    // trip, not only filled ones.
    const PluginEngineManifest records[] = {PluginEngineManifest(), everythingManifest()};
    for (const auto& record: records)
    {
        const std::string text = json::serialize(record);
        auto [manifest, result] = json::deserialize<PluginEngineManifest>(text);
        ASSERT_TRUE(result.succeeded) << result.toString();
        EXPECT_TRUE(manifest == record) << text;
    }
}

TEST(JsonRoundTrip, AnyKeyOrderAndUnknownKeysWriteBackCanonically)
{
    // Members in reverse key order, blanks, a byte-order mark and keys that name no member.
    const std::string text = "\xEF\xBB\xBF" R"({
        "comment": "dropped",
        "disabledTypes": [{"comment": "dropped", "eventTypeId": "lumo.onvif.Media.ProfileChanged"}],
        "typeLibrary": {"attributeLists": [], "groups": [{"name": "G", "id": "g", "extra": 1}]},
        "groups": [],
        "deviceAgentSettingsModel": {"z": 1, "a": {"y": [], "b": null}},
        "objectActions": [{"requirements": {"bestShotVideoFramePixelFormat": "RGBA", "capabilities": "NEEDFULLTRACK"}}],
        "preferredStream": "PRIMARY",
        "streamTypeFilter": "motion | metadata",
        "capabilities": "deviceDependent"
    })";
    // Enum and flag names are matched regardless of case, and blanks around | are accepted:
    // "RGBA", "NEEDFULLTRACK", "PRIMARY" and "motion | metadata" all read.
    auto [manifest, result] = json::deserialize<PluginEngineManifest>(text);
    ASSERT_TRUE(result.succeeded) << result.toString();
    // Absent members are written with their defaults (the action's empty id and parametersModel,
    // the disabled type's empty objectTypeId). Unknown keys vanish, and the flags come back as
    // metadata|motion rather than in input order.
    EXPECT_EQ(json::serialize(manifest), compact(R"({
        "capabilities": "deviceDependent", "streamTypeFilter": "metadata|motion", "preferredStream": "primary",
        "eventTypes": [], "objectTypes": [],
        "objectActions": [{"id": "", "name": "", "supportedObjectTypeIds": [], "parametersModel": {},
            "requirements": {"capabilities": "needFullTrack", "bestShotVideoFramePixelFormat": "rgba"}}],
        "deviceAgentSettingsModel": {"a": {"b": null, "y": []}, "z": 1},
        "groups": [],
        "typeLibrary": {"eventTypes": [], "objectTypes": [], "enumTypes": [], "colorTypes": [],
            "groups": [{"id": "g", "name": "G"}], "extendedObjectTypes": [], "extendedEventTypes": [],
            "attributeLists": []},
        "disabledTypes": [{"eventTypeId": "lumo.onvif.Media.ProfileChanged", "objectTypeId": "",
            "attributes": []}]})"));
}

TEST(JsonRoundTrip, EveryTruncationFailsAsAParseErrorAndTouchesNothing)
{
    // Every cut of the default manifest's text, and a cut every few bytes of the full one (every
    // cut of that would be quadratic in its length, too slow under the sanitizers).
    const struct { std::string text; size_t step; } cases[] = {
        {json::serialize(PluginEngineManifest()), 1},
        {everythingJson(), 7},
    };
    for (const auto& c: cases)
    {
        for (size_t length = 0; length < c.text.size(); length += c.step)
        {
            // length starts at 0, so the empty text is covered too. The complete text is never
            // tried, since length stays below its size.
            const std::string prefix = c.text.substr(0, length);
            PluginEngineManifest manifest;
            // noAutoBestShots is a value neither text sets. Finding it unchanged after a failed
            // read shows the reader left the target record alone.
            manifest.capabilities = lumo::vms::api::analytics::EngineCapability::noAutoBestShots;
            const DeserializationResult result = json::deserialize(prefix, &manifest);
            ASSERT_FALSE(result.succeeded) << "length " << length;
            // The reported bad fragment is the whole prefix, not the part at the cut.
            ASSERT_EQ(result.badFragment, prefix);
            ASSERT_EQ(manifest.capabilities, lumo::vms::api::analytics::EngineCapability::noAutoBestShots);
            // The lists are checked as well, so no partly read entries may be kept.
            ASSERT_TRUE(manifest.eventTypes.isEmpty() && manifest.disabledTypes.isEmpty()) << "length " << length;
        }
    }
}

} // namespace
} // namespace lumo::reflect::test
