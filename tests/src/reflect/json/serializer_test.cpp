/*
 * Checks that json::serialize turns manifest records and their parts into exact compact JSON text.
 * Each record has a fixed key order, and optional members appear only when set. Enumerations are
 * written as item names or as quoted decimals, Qt JSON values are copied with sorted keys and
 * exact numbers, non-finite doubles become quoted strings, and texts are escaped. Small builders
 * set a few members on a record. The table test compares whole outputs with golden texts passed
 * through compact, while the other tests search the output for one key's fragment.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <platform/utils/assert.h>
#include <reflect/json/serializer.h>
#include <vms/api/analytics/device_agent_manifest.h>

#include "manifest_samples.h"

namespace lumo::reflect::test {
namespace {

using namespace lumo::vms::api;
using namespace lumo::vms::api::analytics;

// Splices kEmptyTypeLibraryJson into a golden text at its first "LIBRARY" marker, then compacts
// the whole result, spliced part included. The text must contain the marker: otherwise find
// returns npos and std::string::replace throws std::out_of_range.
std::string withEmptyLibrary(std::string_view text)
{
    std::string result(text);
    const std::string_view placeholder = "LIBRARY";
    result.replace(result.find(placeholder), placeholder.size(), kEmptyTypeLibraryJson);
    return compact(result);
}

// "base" is set only when withBase is true. The two golden rows built from this show the key is
// absent when unset and sits between "icon" and "omittedBaseAttributes" when set.
AnalyticsEventType eventType(bool withBase)
{
    AnalyticsEventType type;
    type.id = "lumo.onvif.VideoSource.MotionAlarm";
    type.name = "Motion alarm";
    if (withBase)
        type.base = "lumo.base";
    // For event types the golden text puts "flags" before "groupId" and "provider"; object types
    // below order "provider" before "flags".
    type.flags = EventTypeFlag::stateDependent;
    type.provider = "ONVIF.tns1";
    return type;
}

// Its golden text {"name":"Only"} shows that unset optional members of an attribute are left out
// entirely rather than written as null.
AttributeDescription attributeWithOnlyName()
{
    AttributeDescription attribute;
    attribute.name = "Only";
    return attribute;
}

ObjectType objectType()
{
    ObjectType type;
    type.id = "o";
    type.provider = "p";
    type.flags = ObjectTypeFlag::liveOnly;
    return type;
}

// Mixes both alternatives of the items variant, so the golden text can show strings as bare JSON
// strings and item objects as objects, in list order. A default ItemObject writes an empty "value"
// and an empty "dependentAttributes" list.
AttributeDescription attributeWithMixedItems()
{
    DependentAttributeDescription dependent;
    dependent.name = "d";
    // Assigning an empty vector makes the optional set, so "items": [] is written; left unset, the
    // key would vanish, as with attributeWithOnlyName.
    dependent.items = std::vector<QString>{};
    AttributeDescription attribute;
    attribute.name = "mixed";
    attribute.items = std::vector<std::variant<ItemObject, QString>>{
        QString("text"), ItemObject{}, ItemObject{"v", {dependent}}, QString("")};
    return attribute;
}

// Adds each id both to the type library and to supportedTypes. The golden text shows this fills
// "supportedTypes" but leaves "supportedEventTypeIds" empty.
DeviceAgentManifest agentManifestWithTwoTypes()
{
    DeviceAgentManifest manifest;
    for (const char* id: {"lumo.onvif.A", "lumo.onvif.B"})
    {
        AnalyticsEventType type;
        type.id = id;
        type.name = id;
        manifest.typeLibrary.eventTypes.push_back(type);
        manifest.supportedTypes.push_back(TypeSupportInfo{id, {}, {}});
    }
    return manifest;
}

// One row per record. The row label is streamed into each failure because a failure inside the
// loop would not otherwise say which record it came from.
TEST(JsonSerializer, WritesRecordsAsTheirGoldenText)
{
    // The two default manifests differ in "deviceAgentSettingsModel": the engine manifest writes
    // {} and the device agent manifest writes null.
    const struct { std::string actual; std::string expected; const char* row; } cases[] = {
        {json::serialize(PluginEngineManifest()), withEmptyLibrary(R"({
            "capabilities": "noCapabilities", "streamTypeFilter": "", "preferredStream": "",
            "eventTypes": [], "objectTypes": [], "objectActions": [], "deviceAgentSettingsModel": {},
            "groups": [], "typeLibrary": LIBRARY, "disabledTypes": []})"),
            "default engine manifest: every key, in key order"},
        {json::serialize(DeviceAgentManifest()), withEmptyLibrary(R"({
            "capabilities": "noCapabilities", "supportedEventTypeIds": [], "supportedObjectTypeIds": [],
            "eventTypes": [], "objectTypes": [], "groups": [], "deviceAgentSettingsModel": null,
            "supportedTypes": [], "typeLibrary": LIBRARY})"),
            "default device agent manifest"},
        {json::serialize(agentManifestWithTwoTypes()), compact(R"({
            "capabilities": "noCapabilities", "supportedEventTypeIds": [], "supportedObjectTypeIds": [],
            "eventTypes": [], "objectTypes": [], "groups": [], "deviceAgentSettingsModel": null,
            "supportedTypes": [
                {"eventTypeId": "lumo.onvif.A", "objectTypeId": "", "attributes": []},
                {"eventTypeId": "lumo.onvif.B", "objectTypeId": "", "attributes": []}],
            "typeLibrary": {"eventTypes": [
                {"id": "lumo.onvif.A", "name": "lumo.onvif.A", "icon": "", "omittedBaseAttributes": [],
                    "attributes": [], "flags": "", "groupId": "", "provider": ""},
                {"id": "lumo.onvif.B", "name": "lumo.onvif.B", "icon": "", "omittedBaseAttributes": [],
                    "attributes": [], "flags": "", "groupId": "", "provider": ""}],
                "objectTypes": [], "enumTypes": [], "colorTypes": [], "groups": [],
                "extendedObjectTypes": [], "extendedEventTypes": [], "attributeLists": []}})"),
            "device agent manifest of two offered types"},
        {json::serialize(eventType(/*withBase*/ false)), compact(R"({
            "id": "lumo.onvif.VideoSource.MotionAlarm", "name": "Motion alarm", "icon": "",
            "omittedBaseAttributes": [], "attributes": [], "flags": "stateDependent", "groupId": "",
            "provider": "ONVIF.tns1"})"),
            "event type without base"},
        {json::serialize(eventType(/*withBase*/ true)), compact(R"({
            "id": "lumo.onvif.VideoSource.MotionAlarm", "name": "Motion alarm", "icon": "",
            "base": "lumo.base", "omittedBaseAttributes": [], "attributes": [], "flags": "stateDependent",
            "groupId": "", "provider": "ONVIF.tns1"})"),
            "event type with base"},
        {json::serialize(attributeWithOnlyName()), R"({"name":"Only"})", "attribute with only a name"},
        {json::serialize(objectType()), compact(R"({"id": "o", "name": "", "icon": "",
            "omittedBaseAttributes": [], "attributes": [], "provider": "p", "flags": "liveOnly"})"),
            "object type: provider before flags"},
        {json::serialize(attributeWithMixedItems()), compact(R"({"name": "mixed", "items": [
            "text", {"value": "", "dependentAttributes": []},
            {"value": "v", "dependentAttributes": [{"name": "d", "items": []}]}, ""]})"),
            "mixed items: strings and item objects in list order"},
        {json::serialize(Group{{"g1", "G"}}), R"({"id":"g1","name":"G"})", "group"},
        {json::serialize(TypeSupportInfo{"e", {}, {}}), R"({"eventTypeId":"e","objectTypeId":"","attributes":[]})",
            "type support entry"},
        {json::serialize(ObjectAction{"a", {}, {}, {}, {}}), compact(R"({"id": "a", "name": "",
            "supportedObjectTypeIds": [], "parametersModel": {}, "requirements": {
            "capabilities": "noCapabilities", "bestShotVideoFramePixelFormat": "undefined"}})"),
            "object action with only an id"},
        {json::serialize(everythingManifest()), everythingJson(), "every member set"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.actual, c.expected) << c.row;
}

// Enumeration values given by cast are expected as their decimal number in quotes. For example,
// StreamIndex -5 becomes "preferredStream":"-5", including inside a nested record such as an
// object action's requirements.
TEST(JsonSerializer, WritesEnumerationValuesWithoutItemInDecimal)
{
    ObjectAction action;
    action.requirements.bestShotVideoFramePixelFormat = static_cast<PixelFormat>(3);
    PluginEngineManifest manifest;
    manifest.preferredStream = static_cast<StreamIndex>(-5);
    manifest.objectActions = {action};

    const std::string text = json::serialize(manifest);
    EXPECT_NE(text.find(R"("preferredStream":"-5")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("bestShotVideoFramePixelFormat":"3")"), std::string::npos) << text;
}

// Integers are written without a decimal point, and qint64 values are exact even past 2^53.
// Doubles use their short form, as in 1e300, and NaN and the infinities become quoted strings so
// the text stays valid JSON.
TEST(JsonSerializer, WritesQtNumbersExactly)
{
    DeviceAgentManifest manifest;
    const struct { QJsonValue value; std::string expected; } cases[] = {
        {QJsonValue(3), "3"},
        {QJsonValue(3.5), "3.5"},
        {QJsonValue(-0.25), "-0.25"},
        {QJsonValue(qint64{9007199254740993}), "9007199254740993"}, //< 2^53 + 1, beyond a double
        {QJsonValue(std::numeric_limits<qint64>::max()), "9223372036854775807"},
        {QJsonValue(std::numeric_limits<qint64>::min()), "-9223372036854775808"},
        {QJsonValue(1e300), "1e300"},
        {QJsonValue(std::nan("")), R"("NaN")"},
        {QJsonValue(std::numeric_limits<double>::infinity()), R"("Infinity")"},
        {QJsonValue(-std::numeric_limits<double>::infinity()), R"("-Infinity")"},
    };
    for (const auto& c: cases)
    {
        // One manifest is reused, and each round overwrites only the settings model.
        manifest.deviceAgentSettingsModel = c.value;
        const std::string text = json::serialize(manifest);
        // The trailing comma anchors the match to the whole value, so, for example, an expected
        // "3" cannot match the start of "3.5,".
        const std::string expected = "\"deviceAgentSettingsModel\":" + c.expected + ",";
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// Keys are inserted as zeta, alpha, mid and nested y before x, but are expected in sorted order,
// which is the order QJsonObject iterates in. Nested arrays and objects are compacted too.
TEST(JsonSerializer, WritesQtObjectsInTheirSortedKeyOrder)
{
    DeviceAgentManifest manifest;
    QJsonObject settings;
    settings.insert("zeta", "z");
    settings.insert("alpha", QJsonObject{{"y", false}, {"x", QJsonValue::Null}});
    settings.insert("mid", QJsonArray{QJsonArray{1, "two"}, QJsonObject{}});
    manifest.deviceAgentSettingsModel = settings;

    const std::string text = json::serialize(manifest);
    const std::string expected = compact(R"("deviceAgentSettingsModel": {
        "alpha": {"x": null, "y": false}, "mid": [[1, "two"], {}], "zeta": "z"},)");
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(JsonSerializer, UndefinedQtValueIsReportedAndWrittenAsNull)
{
    DeviceAgentManifest manifest;
    manifest.deviceAgentSettingsModel = QJsonValue(QJsonValue::Undefined);
    // Taking a snapshot of the counter makes the check count only this call's failure, whatever
    // earlier tests reported.
    const int assertionsBefore = assertFailureCount();

    const std::string text = json::serialize(manifest);

    EXPECT_EQ(assertFailureCount(), assertionsBefore + 1);
    EXPECT_NE(text.find(R"("deviceAgentSettingsModel":null,)"), std::string::npos) << text;
}

// Non-finite bounds are written as the strings "NaN" and "Infinity", and minValue comes before
// maxValue after the name.
TEST(JsonSerializer, NonFiniteAttributeBoundsStayValidJson)
{
    AttributeDescription attribute;
    attribute.name = "n";
    attribute.minValue = std::nan("");
    attribute.maxValue = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::serialize(attribute), R"({"name":"n","minValue":"NaN","maxValue":"Infinity"})");
}

TEST(JsonSerializer, EscapesTexts)
{
    Group group;
    group.id = QString::fromUtf8("quote\" backslash\\ newline\n tab\t nul") + QChar(0) + "end";
    group.name = QString::fromUtf8("\xE2\x82\xAC \xF0\x9F\x98\x80"); //< BMP and astral characters as UTF-8
    EXPECT_EQ(json::serialize(group),
        "{\"id\":\"quote\\\" backslash\\\\ newline\\n tab\\t nul\\u0000end\","
        "\"name\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}");
}

// Two calls on the same record must give equal text, so serialize carries no state from one call
// to the next.
TEST(JsonSerializer, WritingTwiceGivesTheSameText)
{
    const PluginEngineManifest manifest = everythingManifest();
    EXPECT_EQ(json::serialize(manifest), json::serialize(manifest));
}

} // namespace
} // namespace lumo::reflect::test
