#pragma once

#include <QtCore/QList>

#include <reflect/instrument.h>
#include <vms/api/analytics/manifest_items.h>

namespace lumo::vms::api::analytics {

/// The types a manifest declares. Lists are implicitly shared, so copying a manifest copies no
/// element.
struct TypeLibrary
{
    // Declaration order governs construction; the JSON key order is that of the field list
    // below, where `groups` comes fifth.
    QList<AnalyticsEventType> eventTypes;
    QList<ObjectType> objectTypes;
    QList<Group> groups;
    QList<EnumType> enumTypes;
    QList<ColorType> colorTypes;
    QList<HiddenExtendedType> extendedObjectTypes;
    QList<HiddenExtendedType> extendedEventTypes;
    QList<AttributesWithId> attributeLists;

    bool operator==(const TypeLibrary&) const = default;
};

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(TypeLibrary*, Visitor&& visitor)
{
    using T = TypeLibrary;
    return visitor(
        LUMO_REFLECT_FIELD(T, eventTypes),
        LUMO_REFLECT_FIELD(T, objectTypes),
        LUMO_REFLECT_FIELD(T, enumTypes),
        LUMO_REFLECT_FIELD(T, colorTypes),
        LUMO_REFLECT_FIELD(T, groups),
        LUMO_REFLECT_FIELD(T, extendedObjectTypes),
        LUMO_REFLECT_FIELD(T, extendedEventTypes),
        LUMO_REFLECT_FIELD(T, attributeLists));
}

} // namespace lumo::vms::api::analytics
