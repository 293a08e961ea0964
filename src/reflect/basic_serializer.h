/*
 * Writes C++ values as JSON through the context's composer. BasicSerializer::serialize picks one
 * branch per type at compile time and recurses into optionals, list elements and variant
 * alternatives. A reflected record gets a Visitor: its constructor opens the object,
 * writeAttribute writes and counts each key with its value, and finish closes the object with that
 * count.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <QtCore/QFlags>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

#include <reflect/enum_string_conversion.h>
#include <reflect/generic_visitor.h>
#include <reflect/instrument.h>
#include <reflect/type_traits.h>
#include <reflect/json/serialization_context.h>
#include <utils/json/flags.h>
#include <utils/json/qjson.h>

namespace lumo::reflect {

namespace serializer_detail {

using traits::IsFlags;
using traits::IsList;
using traits::IsOptional;
using traits::IsVariant;
using traits::kAlwaysFalse;

/// The QString's UTF-8 bytes, through the context's scratch buffer.
void writeString(json::detail::SerializationContext* context, const QString& text);

} // namespace serializer_detail

/// Writes records and values through the context's composer.
struct BasicSerializer
{
    // Defined below Visitor, because its record branch builds a Visitor whose writeAttribute calls
    // back into serialize.
    template<typename T>
    static void serialize(json::detail::SerializationContext* context, const T& value);
};

/// Writes the members of one record as one JSON object, counting the keys it writes.
template<typename Record>
class Visitor
{
public:
    Visitor(json::detail::SerializationContext* context, const Record& record):
        m_context(context), m_record(record)
    {
        m_context->composer.startObject();
    }

    template<typename Class, typename Member>
    void visitField(const WrappedMemberVariableField<Class, Member>& field)
    {
        writeAttribute(field.key(), field.of(m_record));
    }

    /// An unset optional is skipped entirely: no key, no count.
    template<typename Member>
    void writeAttribute(std::string_view key, const Member& member)
    {
        // This is checked before the key is written: serialize writes nothing for an empty
        // optional, so writing the key first would leave it without a value.
        if constexpr (serializer_detail::IsOptional<Member>::value)
        {
            if (!member.has_value())
                return;
        }
        m_context->composer.writeAttributeName(key);
        BasicSerializer::serialize(m_context, member);
        // The count is taken after the value, so endObject's count covers only keys actually
        // written: a record with one set and one empty optional gives 1.
        ++m_memberCount;
    }

    void finish() { m_context->composer.endObject(m_memberCount); }

private:
    json::detail::SerializationContext* m_context;
    const Record& m_record;
    int32_t m_memberCount = 0;
};

template<typename T>
void BasicSerializer::serialize(json::detail::SerializationContext* context, const T& value)
{
    using namespace serializer_detail;
    auto& composer = context->composer;

    // Every branch is if constexpr, so only T's branch is compiled, and a type that no branch
    // takes reaches the static_assert.
    if constexpr (std::is_same_v<T, QString>)
    {
        writeString(context, value);
    }
    else if constexpr (std::is_same_v<T, double>)
    {
        composer.writeFloat(value);
    }
    else if constexpr (std::is_same_v<T, QJsonObject> || std::is_same_v<T, QJsonValue>)
    {
        utils::json::serialize(context, value);
    }
    else if constexpr (IsFlags<T>::value)
    {
        // Flags become a single JSON string, built in a local buffer.
        std::string text;
        detail::toString(value, &text);
        composer.writeString(text);
    }
    else if constexpr (ReflectedEnum<T>)
    {
        // Writes the item's name, or for a value that no item has, its signed decimal text such as
        // "7", still as a JSON string.
        composer.writeString(toString(value));
    }
    else if constexpr (IsOptional<T>::value)
    {
        if (value.has_value())
            serialize(context, *value);
    }
    else if constexpr (IsList<T>::value)
    {
        composer.startArray();
        for (const auto& element: value)
            serialize(context, element);
        // endArray takes the element count, which is the list's size.
        composer.endArray(static_cast<int32_t>(value.size()));
    }
    else if constexpr (IsVariant<T>::value)
    {
        // A variant left empty by a throwing assignment has no alternative to visit, so it is
        // written as null.
        if (value.valueless_by_exception())
            composer.writeNull();
        else
            std::visit([context](const auto& alternative) { serialize(context, alternative); }, value);
    }
    else if constexpr (ReflectedType<T>)
    {
        Visitor<T> visitor(context, value);
        visitAllFields<T>(&visitor);
    }
    else
    {
        // If you get an error here, the type is neither a supported value nor a record that lists
        // its fields with lumoReflectVisitAllFields.
        static_assert(kAlwaysFalse<T>, "type cannot be written as JSON");
    }
}

} // namespace lumo::reflect
