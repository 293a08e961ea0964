/*
 * Builds a filled-in plugin engine manifest and the exact compact JSON text the writer is expected
 * to produce for it, for the reader and writer tests. everythingManifest() and everythingJson()
 * must be kept in step member by member: the record sets values other than the defaults, and the
 * text lists them in the writer's key order. compact() strips the layout from the readable literal
 * so that results can be compared byte for byte. everythingJson() first splices the repeated
 * attribute descriptions into its literal, then compacts it.
 */
#pragma once

#include <string>
#include <string_view>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <vms/api/analytics/device_agent_manifest.h>
#include <vms/api/analytics/engine_manifest.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

/// Manifest records and texts shared by the reader and writer tests.
namespace lumo::reflect::test {

using PluginEngineManifest = lumo::vms_server_plugins::analytics::onvif_analytics_plugin::EngineManifest;

/// The text without the blanks outside strings, so expected texts can be written readably.
inline std::string compact(std::string_view text)
{
    // The result is built byte by byte: blanks outside quoted strings are dropped and everything
    // else is copied unchanged.
    std::string result;
    // inString says whether the scan is inside a quoted string. escaped says the previous byte in
    // the string was a backslash, so an escaped quote like \" does not end the string.
    bool inString = false;
    bool escaped = false;
    // Example: { "a b": 1 } becomes {"a b":1}. The spaces outside the quotes are dropped and the
    // one inside is kept.
    for (const char c: text)
    {
        if (inString)
        {
            result += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        // Only these four blank bytes are removed, and only outside strings.
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
            continue;
        // The opening quote is copied and switches the scan to string mode.
        if (c == '"')
            inString = true;
        result += c;
    }
    return result;
}

// Each list key of a type library appears with an empty array. The literal keeps its blanks and
// line break.
inline constexpr std::string_view kEmptyTypeLibraryJson = R"({
    "eventTypes": [], "objectTypes": [], "enumTypes": [], "colorTypes": [], "groups": [],
    "extendedObjectTypes": [], "extendedEventTypes": [], "attributeLists": []})";

/// Every record and every member with a value other than its default.
inline PluginEngineManifest everythingManifest()
{
    using namespace lumo::vms::api;
    using namespace lumo::vms::api::analytics;

    // dependent sits under the second item of full, so the writer has to emit an attribute nested
    // inside an item object (see the items entry of kFull).
    DependentAttributeDescription dependent;
    dependent.name = "Shade";
    dependent.type = AttributeType::string;
    dependent.subtype = "s";
    dependent.unit = "u";
    dependent.minValue = 0.5;
    dependent.maxValue = 2.0;
    dependent.attributeList = "l";
    dependent.condition = "c";
    dependent.items = std::vector<QString>{"light", "dark"};

    // full is used twice: as motion's attribute and as attribute list list1 in the type library.
    // That is why kFull is spliced in at both FULL markers.
    AttributeDescription full;
    full.name = "Color";
    full.type = AttributeType::enumeration;
    full.subtype = "sub";
    full.unit = "m/s";
    full.minValue = -1.5;
    full.maxValue = 100.25;
    full.attributeList = "list1";
    full.condition = "x > 1";
    // The items mix a plain string and an ItemObject, giving ["red", {"value": "blue", ...}] in
    // the text.
    full.items = std::vector<std::variant<ItemObject, QString>>{
        QString("red"), ItemObject{"blue", {dependent}}};

    // simple sets only name and type. kSimple has just those two keys, so unset optional members
    // of an attribute are not written.
    AttributeDescription simple;
    simple.name = "Speed";
    simple.type = AttributeType::number;

    AnalyticsEventType motion;
    motion.id = "lumo.evt.motion";
    // The name holds quote characters, which the writer must emit as \" inside the string. The
    // text spells the other bytes with the same escapes.
    motion.name = QString::fromUtf8("Motion \xC3\xA4 \"quoted\"");
    motion.icon = "icon1";
    motion.base = "lumo.evt.base";
    motion.omittedBaseAttributes = {"Speed"};
    motion.attributes = {full};
    motion.flags = EventTypeFlag::stateDependent | EventTypeFlag::hidden;
    motion.groupId = "g1";
    motion.provider = "ONVIF.";

    AnalyticsEventType plain;
    plain.id = "lumo.evt.plain";
    plain.name = "Plain";
    plain.base = ""; //< present and empty
    plain.flags = EventTypeFlag::regionDependent | EventTypeFlag::useTrackBestShotAsPreview;

    ObjectType car;
    car.id = "lumo.obj.car";
    car.name = "Car";
    car.icon = "car";
    car.base = "lumo.obj.vehicle";
    car.omittedBaseAttributes = {"Wheels"};
    car.attributes = {simple};
    car.provider = "prov";
    car.flags = ObjectTypeFlag::nonIndexable | ObjectTypeFlag::liveOnly;

    // truck sets only id and flags. The text still writes its name, icon, provider and empty
    // lists, but has no base key, unlike plain, whose base is assigned an empty string.
    ObjectType truck;
    truck.id = "lumo.obj.truck";
    truck.flags = ObjectTypeFlag::hiddenDerivedType;

    ObjectAction action;
    action.id = "act1";
    action.name = "Action";
    action.supportedObjectTypeIds = {"lumo.obj.car"};
    // This is built with type before items. The text lists items first because Qt object keys are
    // written sorted.
    action.parametersModel = QJsonObject{{"type", "Settings"}, {"items", QJsonArray()}};
    action.requirements.capabilities =
        ObjectActionCapability::needBestShotVideoFrame | ObjectActionCapability::needFullTrack;
    action.requirements.bestShotVideoFramePixelFormat = PixelFormat::rgba;

    PluginEngineManifest manifest;
    manifest.capabilities =
        EngineCapability::needUncompressedVideoFrames_yuv420 | EngineCapability::deviceDependent;
    manifest.streamTypeFilter = StreamType::compressedVideo | StreamType::metadata;
    manifest.preferredStream = StreamIndex::secondary;
    manifest.eventTypes = {motion};
    manifest.objectTypes = {car};
    manifest.groups = {Group{{"g1", "Group 1"}}};
    manifest.objectActions = {action};
    // The keys given as b, a, c come out as a, b, c. The nested c object holds the qint64
    // extremes, which the text spells as exact integers.
    manifest.deviceAgentSettingsModel = QJsonObject{
        {"b", QJsonArray{true, QJsonValue(), "x", 2.5}},
        {"a", 1},
        {"c", QJsonObject{
            {"big", QJsonValue(qint64{9007199254740993})},
            {"min", QJsonValue(std::numeric_limits<qint64>::min())},
            {"max", QJsonValue(std::numeric_limits<qint64>::max())}}},
    };

    TypeLibrary& library = manifest.typeLibrary;
    library.eventTypes = {plain};
    library.objectTypes = {truck};
    library.groups = {Group{{"g2", "G2"}}};
    // The aggregate order is id and name, then base, base items and items. This matches the key
    // order in the text.
    library.enumTypes = {EnumType{{"e1", "Colors"}, "e0", {"black"}, {"red", "blue"}}};
    library.colorTypes = {ColorType{{"c1", "Palette"}, "c0", {"white"}, {ColorItem{"red", "#ff0000"}}}};
    library.extendedObjectTypes = {HiddenExtendedType{"x.obj", {simple}}};
    library.extendedEventTypes = {HiddenExtendedType{"x.evt", {simple}}};
    library.attributeLists = {AttributesWithId{"list1", {full}}};

    // These fields appear in the text as eventTypeId, objectTypeId and attributes.
    manifest.disabledTypes = {TypeSupportInfo{"lumo.onvif.Media.ProfileChanged", "obj", {"a1", "a2"}}};
    return manifest;
}

/// The writer's text of everythingManifest(): keys in key order, Qt object keys sorted.
inline std::string everythingJson()
{
    // kFull and kSimple are written once here and replace the FULL and SIMPLE markers below, so
    // the attribute text is not repeated in the literal.
    constexpr std::string_view kFull = R"({"name": "Color", "type": "Enum", "subtype": "sub", "unit": "m/s",
        "minValue": -1.5, "maxValue": 100.25, "attributeList": "list1", "condition": "x > 1",
        "items": ["red", {"value": "blue", "dependentAttributes": [
            {"name": "Shade", "type": "String", "subtype": "s", "unit": "u", "minValue": 0.5,
                "maxValue": 2.0, "attributeList": "l", "condition": "c", "items": ["light", "dark"]}]}]})";
    constexpr std::string_view kSimple = R"({"name": "Speed", "type": "Number"})";

    // The raw literal is split around the escaped bytes; the adjacent literals join into one. For
    // plain, the text also has icon, groupId and provider with empty values, because the writer
    // emits them even when empty.
    std::string text = R"({
        "capabilities": "needUncompressedVideoFrames_yuv420|deviceDependent",
        "streamTypeFilter": "compressedVideo|metadata",
        "preferredStream": "secondary",
        "eventTypes": [{"id": "lumo.evt.motion", "name": "Motion )" "\xC3\xA4" R"( \"quoted\"", "icon": "icon1",
            "base": "lumo.evt.base", "omittedBaseAttributes": ["Speed"], "attributes": [FULL],
            "flags": "stateDependent|hidden", "groupId": "g1", "provider": "ONVIF."}],
        "objectTypes": [{"id": "lumo.obj.car", "name": "Car", "icon": "car", "base": "lumo.obj.vehicle",
            "omittedBaseAttributes": ["Wheels"], "attributes": [SIMPLE], "provider": "prov",
            "flags": "nonIndexable|liveOnly"}],
        "objectActions": [{"id": "act1", "name": "Action", "supportedObjectTypeIds": ["lumo.obj.car"],
            "parametersModel": {"items": [], "type": "Settings"},
            "requirements": {"capabilities": "needBestShotVideoFrame|needFullTrack",
                "bestShotVideoFramePixelFormat": "rgba"}}],
        "deviceAgentSettingsModel": {"a": 1, "b": [true, null, "x", 2.5],
            "c": {"big": 9007199254740993, "max": 9223372036854775807, "min": -9223372036854775808}},
        "groups": [{"id": "g1", "name": "Group 1"}],
        "typeLibrary": {
            "eventTypes": [{"id": "lumo.evt.plain", "name": "Plain", "icon": "", "base": "",
                "omittedBaseAttributes": [], "attributes": [],
                "flags": "regionDependent|useTrackBestShotAsPreview", "groupId": "", "provider": ""}],
            "objectTypes": [{"id": "lumo.obj.truck", "name": "", "icon": "", "omittedBaseAttributes": [],
                "attributes": [], "provider": "", "flags": "hiddenDerivedType"}],
            "enumTypes": [{"id": "e1", "name": "Colors", "base": "e0", "baseItems": ["black"],
                "items": ["red", "blue"]}],
            "colorTypes": [{"id": "c1", "name": "Palette", "base": "c0", "baseItems": ["white"],
                "items": [{"name": "red", "rgb": "#ff0000"}]}],
            "groups": [{"id": "g2", "name": "G2"}],
            "extendedObjectTypes": [{"id": "x.obj", "attributes": [SIMPLE]}],
            "extendedEventTypes": [{"id": "x.evt", "attributes": [SIMPLE]}],
            "attributeLists": [{"id": "list1", "attributes": [FULL]}]},
        "disabledTypes": [{"eventTypeId": "lumo.onvif.Media.ProfileChanged", "objectTypeId": "obj",
            "attributes": ["a1", "a2"]}]
    })";
    // FULL is replaced before SIMPLE. No replacement may contain a marker, because each search
    // resumes at the start of the text just inserted.
    for (const auto& [placeholder, replacement]:
        {std::pair{std::string_view("FULL"), kFull}, std::pair{std::string_view("SIMPLE"), kSimple}})
    {
        // FULL occurs twice and SIMPLE three times, so each marker is searched for until find
        // returns npos.
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
            text.replace(at, placeholder.size(), replacement);
    }
    // Compacting last removes the layout of both the literal and the spliced pieces, so the result
    // can equal serialize() exactly.
    return compact(text);
}

} // namespace lumo::reflect::test
