/*
 * Describes, as plain values, what an analytics engine declares: capability bits, the kinds of
 * stream and the stream it wants, its event types, object types, groups and object actions, a JSON
 * model for device agent settings, and a TypeLibrary of further types. Each enum comes with a text
 * table. Each struct comes with a field list that hands every member to a visitor in JSON key
 * order. Structs compare member by member through defaulted operators.
 */
#pragma once

#include <cstdint>

#include <QtCore/QFlags>
#include <QtCore/QJsonObject>
#include <QtCore/QList>

#include <reflect/enum_string_conversion.h>
#include <reflect/instrument.h>
#include <vms/api/analytics/manifest_items.h>
#include <vms/api/analytics/object_action.h>
#include <vms/api/analytics/type_library.h>
#include <vms/api/stream_index.h>

namespace lumo::vms::api::analytics {

enum class EngineCapability: int32_t
{
    noCapabilities = 0,
    // The seven needUncompressedVideoFrames bits, 1 << 0 to 1 << 6, have the same values as
    // PixelFormat yuv420 through bgr (1 to 64).
    needUncompressedVideoFrames_yuv420 = 1 << 0,
    needUncompressedVideoFrames_argb = 1 << 1,
    needUncompressedVideoFrames_abgr = 1 << 2,
    needUncompressedVideoFrames_rgba = 1 << 3,
    needUncompressedVideoFrames_bgra = 1 << 4,
    needUncompressedVideoFrames_rgb = 1 << 5,
    needUncompressedVideoFrames_bgr = 1 << 6,
    deviceDependent = 1 << 7,
    keepObjectBoundingBoxRotation = 1 << 8,
    noAutoBestShots = 1 << 9,
    updateMotionSensitivity = 1 << 10,
};
// EngineCapabilities holds any combination of the bits; for example,
// needUncompressedVideoFrames_yuv420 | deviceDependent is 1 | 128 = 129.
Q_DECLARE_FLAGS(EngineCapabilities, EngineCapability)
Q_DECLARE_OPERATORS_FOR_FLAGS(EngineCapabilities)

constexpr auto lumoReflectEnumItems(EngineCapability*)
{
    using enum EngineCapability;
    // Every bit has its own text, and unlike StreamType, zero also has a named text,
    // "noCapabilities".
    return reflect::makeEnumItemTable<EngineCapability>({
        {"noCapabilities", noCapabilities},
        {"needUncompressedVideoFrames_yuv420", needUncompressedVideoFrames_yuv420},
        {"needUncompressedVideoFrames_argb", needUncompressedVideoFrames_argb},
        {"needUncompressedVideoFrames_abgr", needUncompressedVideoFrames_abgr},
        {"needUncompressedVideoFrames_rgba", needUncompressedVideoFrames_rgba},
        {"needUncompressedVideoFrames_bgra", needUncompressedVideoFrames_bgra},
        {"needUncompressedVideoFrames_rgb", needUncompressedVideoFrames_rgb},
        {"needUncompressedVideoFrames_bgr", needUncompressedVideoFrames_bgr},
        {"deviceDependent", deviceDependent},
        {"keepObjectBoundingBoxRotation", keepObjectBoundingBoxRotation},
        {"noAutoBestShots", noAutoBestShots},
        {"updateMotionSensitivity", updateMotionSensitivity},
    });
}

/// Kinds of stream an engine wants; no flags is written as the empty text.
enum class StreamType: int32_t
{
    none = 0,
    compressedVideo = 1 << 0,
    uncompressedVideo = 1 << 1,
    metadata = 1 << 2,
    motion = 1 << 3,
};
Q_DECLARE_FLAGS(StreamTypes, StreamType)
Q_DECLARE_OPERATORS_FOR_FLAGS(StreamTypes)

constexpr auto lumoReflectEnumItems(StreamType*)
{
    using enum StreamType;
    return reflect::makeEnumItemTable<StreamType>({
        {"", none},
        {"compressedVideo", compressedVideo},
        {"uncompressedVideo", uncompressedVideo},
        {"metadata", metadata},
        {"motion", motion},
    });
}

/// What an analytics engine needs and offers. Only carried: the system interprets none of these
/// members, it reads them from the manifest text and writes them back for the server.
struct EngineManifest
{
    // Starts empty: a default-constructed QFlags holds 0, which is noCapabilities.
    EngineCapabilities capabilities;
    StreamTypes streamTypeFilter;
    // Defaults to undefined (-1), which prefers neither primary (0) nor secondary (1).
    StreamIndex preferredStream = StreamIndex::undefined;
    QList<AnalyticsEventType> eventTypes;
    QList<ObjectType> objectTypes;
    QList<Group> groups;
    QList<ObjectAction> objectActions;
    QJsonObject deviceAgentSettingsModel;
    TypeLibrary typeLibrary;

    // Defaulted: two manifests are equal only when every member is, with lists compared element by
    // element and in order.
    bool operator==(const EngineManifest&) const = default;
};

/// Key order differs from declaration order: `groups` comes after `deviceAgentSettingsModel`.
template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(EngineManifest*, Visitor&& visitor)
{
    using T = EngineManifest;
    return visitor(
        LUMO_REFLECT_FIELD(T, capabilities),
        LUMO_REFLECT_FIELD(T, streamTypeFilter),
        LUMO_REFLECT_FIELD(T, preferredStream),
        LUMO_REFLECT_FIELD(T, eventTypes),
        LUMO_REFLECT_FIELD(T, objectTypes),
        LUMO_REFLECT_FIELD(T, objectActions),
        LUMO_REFLECT_FIELD(T, deviceAgentSettingsModel),
        LUMO_REFLECT_FIELD(T, groups),
        LUMO_REFLECT_FIELD(T, typeLibrary));
}

} // namespace lumo::vms::api::analytics
