/*
 * Builds the parts of an analytics manifest out of small bases. NamedItem or
 * NamedItemWithOptionalName gives the id and name, and ExtendedTypeCommon adds the icon, base,
 * omitted base attributes and attributes. AnalyticsEventType and ObjectType combine the two and
 * add their own flags and provider. Attributes nest at most two levels: an AttributeDescription's
 * items may be ItemObject values, each holding DependentAttributeDescription entries whose items
 * are plain texts only. Enum types and color types share one shape that differs only in the item
 * type, and the text tables turn each enumerator into the word used in the manifest.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QString>

#include <reflect/enum_string_conversion.h>
#include <reflect/instrument.h>

/// Records that describe event, object, attribute, enumeration and color types and the type
/// support entries of the analytics manifests. Plain value types: no invariant is enforced, and
/// no reference between records (`base`, `groupId`, an extended type's `id`) is ever resolved.
/// Each record lists its members once in `lumoReflectVisitAllFields`, in JSON key order; an
/// optional member is written only when set and reset when its key is absent on reading.
namespace lumo::vms::api::analytics {

//-------------------------------------------------------------------------------------------------
// Enumerations.

enum class EventTypeFlag: int32_t
{
    // Zero; a combination of the bits below, such as stateDependent | hidden = 1 | 4 = 5, is held
    // in EventTypeFlags.
    noFlags = 0,
    /// Events of the type carry an active or inactive state.
    stateDependent = 1 << 0,
    regionDependent = 1 << 1,
    hidden = 1 << 2,
    useTrackBestShotAsPreview = 1 << 3,
};
Q_DECLARE_FLAGS(EventTypeFlags, EventTypeFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(EventTypeFlags)

constexpr auto lumoReflectEnumItems(EventTypeFlag*)
{
    using enum EventTypeFlag;
    // Two texts, the empty one and "noFlags", both stand for zero.
    return reflect::makeEnumItemTable<EventTypeFlag>({
        {"", noFlags},
        {"noFlags", noFlags},
        {"stateDependent", stateDependent},
        {"regionDependent", regionDependent},
        {"hidden", hidden},
        {"useTrackBestShotAsPreview", useTrackBestShotAsPreview},
    });
}

// Flags for object types, held combined in ObjectTypeFlags; for example, nonIndexable | liveOnly
// is 2 | 4 = 6.
enum class ObjectTypeFlag: int32_t
{
    noFlags = 0,
    hiddenDerivedType = 1 << 0,
    nonIndexable = 1 << 1,
    liveOnly = 1 << 2,
};
Q_DECLARE_FLAGS(ObjectTypeFlags, ObjectTypeFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(ObjectTypeFlags)

constexpr auto lumoReflectEnumItems(ObjectTypeFlag*)
{
    using enum ObjectTypeFlag;
    // As for event type flags, both "" and "noFlags" name zero.
    return reflect::makeEnumItemTable<ObjectTypeFlag>({
        {"", noFlags},
        {"noFlags", noFlags},
        {"hiddenDerivedType", hiddenDerivedType},
        {"nonIndexable", nonIndexable},
        {"liveOnly", liveOnly},
    });
}

/// Type of an attribute's values; 0 is written as the empty text.
enum class AttributeType: int32_t
{
    // Plain values, not bits: an attribute has one type, so no flags type is declared for it.
    undefined = 0,
    number = 1,
    boolean = 2,
    string = 3,
    color = 4,
    enumeration = 5,
    object = 6,
};

constexpr auto lumoReflectEnumItems(AttributeType*)
{
    using enum AttributeType;
    // The texts differ from the enumerator names; for example, number is "Number" and enumeration
    // is "Enum".
    return reflect::makeEnumItemTable<AttributeType>({
        {"", undefined},
        {"Number", number},
        {"Boolean", boolean},
        {"String", string},
        {"Color", color},
        {"Enum", enumeration},
        {"Object", object},
    });
}

//-------------------------------------------------------------------------------------------------
// Bases.

struct NamedItem
{
    QString id;
    QString name;

    bool operator==(const NamedItem&) const = default;
};

/// Read and written exactly like NamedItem; `name` is a plain text, absent means empty.
struct NamedItemWithOptionalName
{
    QString id;
    QString name;

    bool operator==(const NamedItemWithOptionalName&) const = default;
};

// Members shared by an attribute and a dependent attribute; both field lists repeat them in this
// order.
struct AttributeDescriptionCommon
{
    QString name;
    // An absent key leaves nullopt, which is distinct from a present empty text; the empty text
    // reads as undefined.
    std::optional<AttributeType> type;
    std::optional<QString> subtype;
    std::optional<QString> unit;
    // minValue and maxValue are independent optionals, so either may be set alone.
    std::optional<double> minValue;
    std::optional<double> maxValue;
    std::optional<QString> attributeList;
    std::optional<QString> condition;

    bool operator==(const AttributeDescriptionCommon&) const = default;
};

//-------------------------------------------------------------------------------------------------
// Attributes.

struct DependentAttributeDescription: AttributeDescriptionCommon
{
    // Plain texts only, unlike AttributeDescription::items, so dependent attributes cannot nest
    // further.
    std::optional<std::vector<QString>> items;

    bool operator==(const DependentAttributeDescription&) const = default;
};

// The object alternative of AttributeDescription::items' variant: a value with attributes of its
// own.
struct ItemObject
{
    QString value;
    // Attributes that belong to this item value; empty when it has none.
    std::vector<DependentAttributeDescription> dependentAttributes;

    bool operator==(const ItemObject&) const = default;
};

// Adds only items to the common part; the field list puts them after condition.
struct AttributeDescription: AttributeDescriptionCommon
{
    /// Each element is an item object or a plain text; a default element is an empty ItemObject.
    std::optional<std::vector<std::variant<ItemObject, QString>>> items;

    // Compares items element by element, including which variant alternative each element holds.
    bool operator==(const AttributeDescription&) const = default;
};

//-------------------------------------------------------------------------------------------------
// Event and object types.

struct ExtendedTypeCommon
{
    QString icon;
    // Absent means the type extends nothing; omittedBaseAttributes and attributes are lists that
    // default to empty.
    std::optional<QString> base;
    std::vector<QString> omittedBaseAttributes;
    std::vector<AttributeDescription> attributes;

    // Lists compare in order, so the same attributes listed in a different order make two types
    // unequal.
    bool operator==(const ExtendedTypeCommon&) const = default;
};

struct AnalyticsEventType: NamedItem, ExtendedTypeCommon
{
    // Starts at noFlags (0); DeviceAgent sets stateDependent on a property topic that has a usable
    // data key.
    EventTypeFlags flags;
    QString groupId;
    QString provider;

    // Defaulted == compares the NamedItem part, then the ExtendedTypeCommon part, then flags,
    // groupId and provider.
    bool operator==(const AnalyticsEventType&) const = default;
};

/// Unlike an event type: no `groupId`, and `provider` comes before `flags`.
struct ObjectType: NamedItemWithOptionalName, ExtendedTypeCommon
{
    QString provider;
    ObjectTypeFlags flags;

    // Compares the NamedItemWithOptionalName part, then ExtendedTypeCommon, then provider and
    // flags.
    bool operator==(const ObjectType&) const = default;
};

//-------------------------------------------------------------------------------------------------
// Type library entries.

struct Group: NamedItem
{
    // Group adds no member, so its equality and its JSON are those of id and name.
    bool operator==(const Group&) const = default;
};

struct EnumType: NamedItem
{
    // Same shape as ColorType, whose items are ColorItem records rather than texts.
    std::optional<QString> base;
    std::vector<QString> baseItems;
    std::vector<QString> items;

    bool operator==(const EnumType&) const = default;
};

// One named color of a ColorType.
struct ColorItem
{
    QString name;
    /// The color as text; never checked.
    QString rgb;

    bool operator==(const ColorItem&) const = default;
};

struct ColorType: NamedItem
{
    std::optional<QString> base;
    std::vector<QString> baseItems;
    // Each item pairs a color name with its rgb text.
    std::vector<ColorItem> items;

    bool operator==(const ColorType&) const = default;
};

// HiddenExtendedType and AttributesWithId have the same two members; being distinct types keeps
// TypeLibrary's extended type lists apart from its attribute lists.
struct HiddenExtendedType
{
    QString id;
    std::vector<AttributeDescription> attributes;

    bool operator==(const HiddenExtendedType&) const = default;
};

struct AttributesWithId
{
    QString id;
    std::vector<AttributeDescription> attributes;

    bool operator==(const AttributesWithId&) const = default;
};

/// Names one event type or one object type. Consumers that match ids compare `eventTypeId`
/// exactly (case-sensitively).
struct TypeSupportInfo
{
    // DeviceAgent fills only this id, with one entry per offered event type; objectTypeId and
    // attributes stay empty there.
    QString eventTypeId;
    QString objectTypeId;
    std::vector<QString> attributes;

    bool operator==(const TypeSupportInfo&) const = default;
};

//-------------------------------------------------------------------------------------------------
// Field lists, in JSON key order.

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(DependentAttributeDescription*, Visitor&& visitor)
{
    using T = DependentAttributeDescription;
    // Base members are listed as if declared here: the eight common ones come first and items
    // comes last.
    return visitor(
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, type),
        LUMO_REFLECT_FIELD(T, subtype),
        LUMO_REFLECT_FIELD(T, unit),
        LUMO_REFLECT_FIELD(T, minValue),
        LUMO_REFLECT_FIELD(T, maxValue),
        LUMO_REFLECT_FIELD(T, attributeList),
        LUMO_REFLECT_FIELD(T, condition),
        LUMO_REFLECT_FIELD(T, items));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ItemObject*, Visitor&& visitor)
{
    using T = ItemObject;
    return visitor(
        LUMO_REFLECT_FIELD(T, value),
        LUMO_REFLECT_FIELD(T, dependentAttributes));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(AttributeDescription*, Visitor&& visitor)
{
    using T = AttributeDescription;
    // Same keys in the same order as DependentAttributeDescription, though the items here may hold
    // objects.
    return visitor(
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, type),
        LUMO_REFLECT_FIELD(T, subtype),
        LUMO_REFLECT_FIELD(T, unit),
        LUMO_REFLECT_FIELD(T, minValue),
        LUMO_REFLECT_FIELD(T, maxValue),
        LUMO_REFLECT_FIELD(T, attributeList),
        LUMO_REFLECT_FIELD(T, condition),
        LUMO_REFLECT_FIELD(T, items));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(AnalyticsEventType*, Visitor&& visitor)
{
    using T = AnalyticsEventType;
    // id and name from NamedItem come first, then the ExtendedTypeCommon members, then the event
    // type's own; the ObjectType list below has no groupId.
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, icon),
        LUMO_REFLECT_FIELD(T, base),
        LUMO_REFLECT_FIELD(T, omittedBaseAttributes),
        LUMO_REFLECT_FIELD(T, attributes),
        LUMO_REFLECT_FIELD(T, flags),
        LUMO_REFLECT_FIELD(T, groupId),
        LUMO_REFLECT_FIELD(T, provider));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ObjectType*, Visitor&& visitor)
{
    using T = ObjectType;
    // Same as for event types up to attributes; then provider, then flags.
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, icon),
        LUMO_REFLECT_FIELD(T, base),
        LUMO_REFLECT_FIELD(T, omittedBaseAttributes),
        LUMO_REFLECT_FIELD(T, attributes),
        LUMO_REFLECT_FIELD(T, provider),
        LUMO_REFLECT_FIELD(T, flags));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(Group*, Visitor&& visitor)
{
    using T = Group;
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(EnumType*, Visitor&& visitor)
{
    using T = EnumType;
    // Same key order as ColorType: id, name, base, baseItems, items.
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, base),
        LUMO_REFLECT_FIELD(T, baseItems),
        LUMO_REFLECT_FIELD(T, items));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ColorItem*, Visitor&& visitor)
{
    using T = ColorItem;
    return visitor(
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, rgb));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(ColorType*, Visitor&& visitor)
{
    using T = ColorType;
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, name),
        LUMO_REFLECT_FIELD(T, base),
        LUMO_REFLECT_FIELD(T, baseItems),
        LUMO_REFLECT_FIELD(T, items));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(HiddenExtendedType*, Visitor&& visitor)
{
    using T = HiddenExtendedType;
    // Same keys as AttributesWithId, so both read the same JSON.
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, attributes));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(AttributesWithId*, Visitor&& visitor)
{
    using T = AttributesWithId;
    return visitor(
        LUMO_REFLECT_FIELD(T, id),
        LUMO_REFLECT_FIELD(T, attributes));
}

template<typename Visitor>
decltype(auto) lumoReflectVisitAllFields(TypeSupportInfo*, Visitor&& visitor)
{
    using T = TypeSupportInfo;
    return visitor(
        LUMO_REFLECT_FIELD(T, eventTypeId),
        LUMO_REFLECT_FIELD(T, objectTypeId),
        LUMO_REFLECT_FIELD(T, attributes));
}

} // namespace lumo::vms::api::analytics
