/*
 * Declares the device agent manifest: its capability flags with their reflected names, and the
 * struct of type ids, types, groups and settings model that it lists, made visible to reflection
 * field by field.
 */
#pragma once

#include <cstdint>

#include <QtCore/QFlags>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

#include <reflect/enum_string_conversion.h>
#include <reflect/instrument.h>
#include <vms/api/analytics/manifest_items.h>
#include <vms/api/analytics/type_library.h>

namespace lumo::vms::api::analytics {

enum class DeviceAgentCapability: int32_t
{
    noCapabilities = 0,
    disableStreamSelection = 1 << 0,
    /// Bit 31: the flag-set writer names bits 0 to 30 only and reports this one as invalid.
    doNotSaveSettingsValuesToProperty = static_cast<int32_t>(1u << 31),
};
// DeviceAgentCapabilities is the QFlags set that the flag-set text functions take.
Q_DECLARE_FLAGS(DeviceAgentCapabilities, DeviceAgentCapability)
Q_DECLARE_OPERATORS_FOR_FLAGS(DeviceAgentCapabilities)

constexpr auto lumoReflectEnumItems(DeviceAgentCapability*)
{
    using enum DeviceAgentCapability;
    // These names are the text of each capability in the flag-set form; noCapabilities is the item
    // for the empty set.
    return reflect::makeEnumItemTable<DeviceAgentCapability>({
        {"noCapabilities", noCapabilities},
        {"disableStreamSelection", disableStreamSelection},
        {"doNotSaveSettingsValuesToProperty", doNotSaveSettingsValuesToProperty},
    });
}

/// What a device agent offers for its camera; only ever written, never read from JSON.
struct DeviceAgentManifest
{
    DeviceAgentCapabilities capabilities;
    QList<QString> supportedEventTypeIds;
    QList<QString> supportedObjectTypeIds;
    QList<AnalyticsEventType> eventTypes;
    QList<ObjectType> objectTypes;
    QList<Group> groups;
    /// Unlike the engine manifest's, any JSON value; null by default.
    QJsonValue deviceAgentSettingsModel;
    QList<TypeSupportInfo> supportedTypes;
    TypeLibrary typeLibrary;

    // Compares every member, the settings model and the type library included.
    bool operator==(const DeviceAgentManifest&) const = default;
};

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(DeviceAgentManifest*, Visitor&& visitor)
{
    using T = DeviceAgentManifest;
    // Every member must be listed here; one left out is invisible to anything that walks the
    // fields through this visitor.
    return visitor(
        LUMO_REFLECT_FIELD(T, capabilities),
        LUMO_REFLECT_FIELD(T, supportedEventTypeIds),
        LUMO_REFLECT_FIELD(T, supportedObjectTypeIds),
        LUMO_REFLECT_FIELD(T, eventTypes),
        LUMO_REFLECT_FIELD(T, objectTypes),
        LUMO_REFLECT_FIELD(T, groups),
        LUMO_REFLECT_FIELD(T, deviceAgentSettingsModel),
        LUMO_REFLECT_FIELD(T, supportedTypes),
        LUMO_REFLECT_FIELD(T, typeLibrary));
}

} // namespace lumo::vms::api::analytics
