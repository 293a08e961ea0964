/*
 * Defines an object action as plain values: its id and name, the object type ids it applies to, a
 * JSON parameters model, and ObjectActionRequirements. The requirements pair capability bits with
 * the pixel format of a best-shot video frame. Text tables name every enumerator, and the field
 * lists hand the members to a visitor in declaration order.
 */
#pragma once

#include <cstdint>

#include <QtCore/QFlags>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <reflect/enum_string_conversion.h>
#include <reflect/instrument.h>

namespace lumo::vms::api::analytics {

enum class ObjectActionCapability: int32_t
{
    noCapabilities = 0,
    needBestShotVideoFrame = 1 << 0,
    needBestShotObjectMetadata = 1 << 1,
    needFullTrack = 1 << 2,
    needBestShotImage = 1 << 3,
};
// Holds any mix of the bits; for example, needFullTrack | needBestShotImage is 4 | 8 = 12.
Q_DECLARE_FLAGS(ObjectActionCapabilities, ObjectActionCapability)
Q_DECLARE_OPERATORS_FOR_FLAGS(ObjectActionCapabilities)

constexpr auto lumoReflectEnumItems(ObjectActionCapability*)
{
    using enum ObjectActionCapability;
    return reflect::makeEnumItemTable<ObjectActionCapability>({
        {"noCapabilities", noCapabilities},
        {"needBestShotVideoFrame", needBestShotVideoFrame},
        {"needBestShotObjectMetadata", needBestShotObjectMetadata},
        {"needFullTrack", needFullTrack},
        {"needBestShotImage", needBestShotImage},
    });
}

/// One pixel format, never a combination, although the values are single bits.
enum class PixelFormat: int32_t
{
    // Each value equals the matching needUncompressedVideoFrames bit of EngineCapability; for
    // example, rgba is 8 = 1 << 3.
    undefined = 0,
    yuv420 = 1,
    argb = 2,
    abgr = 4,
    rgba = 8,
    bgra = 16,
    rgb = 32,
    bgr = 64,
};

constexpr auto lumoReflectEnumItems(PixelFormat*)
{
    using enum PixelFormat;
    return reflect::makeEnumItemTable<PixelFormat>({
        {"undefined", undefined},
        {"yuv420", yuv420},
        {"argb", argb},
        {"abgr", abgr},
        {"rgba", rgba},
        {"bgra", bgra},
        {"rgb", rgb},
        {"bgr", bgr},
    });
}

/// What an object action needs to receive.
struct ObjectActionRequirements
{
    ObjectActionCapabilities capabilities;
    // Starts at undefined, the zero value, which the table names "undefined" rather than the empty
    // text.
    PixelFormat bestShotVideoFramePixelFormat = PixelFormat::undefined;

    bool operator==(const ObjectActionRequirements&) const = default;
};

/// An action that the server may offer for objects of the given types.
struct ObjectAction
{
    QString id;
    QString name;
    // Plain ids; nothing here checks them against any object type.
    QList<QString> supportedObjectTypeIds;
    QJsonObject parametersModel;
    ObjectActionRequirements requirements;

    // Defaulted: also compares the JSON parameters model and the requirements member by member.
    bool operator==(const ObjectAction&) const = default;
};

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ObjectActionRequirements*, Visitor&& visitor)
{
    using T = ObjectActionRequirements;
    return visitor(
        LUMO_REFLECT_FIELD(T, capabilities),
        LUMO_REFLECT_FIELD(T, bestShotVideoFramePixelFormat));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ObjectAction*, Visitor&& visitor)
{
    using T = ObjectAction;
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, supportedObjectTypeIds),
        LUMO_REFLECT_FIELD(T, parametersModel),
        LUMO_REFLECT_FIELD(T, requirements));
}

} // namespace lumo::vms::api::analytics
