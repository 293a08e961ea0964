#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <QtCore/QFlags>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <rapidjson/document.h>

#include <platform/reflect/rapidjson_utils.h>
#include <platform/reflect/serialization_utils.h>
#include <reflect/enum_string_conversion.h>
#include <reflect/generic_visitor.h>
#include <reflect/instrument.h>
#include <reflect/type_traits.h>

namespace lumo::reflect::json {

enum class DeserializationFlag: int32_t
{
    none = 0,
    /// A member whose value fails keeps its value and reading goes on; a container element that
    /// fails is left out. The record's result stays successful.
    skipInvalidValues = 1 << 0,
    /// Every member read (also one given as JSON null) is recorded in the result's nestedFields.
    recordFields = 1 << 1,
};
Q_DECLARE_FLAGS(DeserializationFlags, DeserializationFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(DeserializationFlags)

} // namespace lumo::reflect::json

namespace lumo::reflect::json_detail {

/// The value being read (a reference into the parsed document) and the reading flags.
struct DeserializationContext
{
    const rapidjson::Value& value;
    json::DeserializationFlags flags;

    DeserializationContext withValue(const rapidjson::Value& other) const { return {other, flags}; }
};

} // namespace lumo::reflect::json_detail

namespace lumo::reflect::json {

/// Parses `text` and reads the document's root object into `target`, in place: members the text
/// does not set keep their values (optional members become unset).
///
/// The text is UTF-8; a leading byte-order mark is skipped; objects and arrays may nest 1024
/// levels deep. A parse error leaves `target` untouched and reports the whole input text as
/// `badFragment`. A failed member (without `skipInvalidValues`) leaves the members read before
/// it assigned. A number given as a string that does not convert ends the whole read, whatever
/// the flags, with "Exception during json deserialization: stod".
template<typename T>
DeserializationResult deserialize(std::string_view text, T* target, DeserializationFlags flags = {});

/// As above, into a default-constructed T returned with the result. The record holds whatever had
/// been read also when the result failed: use it only when the result succeeded.
template<typename T>
std::tuple<T, DeserializationResult> deserialize(std::string_view text, DeserializationFlags flags = {});

/// Reads an already parsed value; a std::exception thrown while reading becomes the result
/// "Exception during json deserialization: " followed by its what() text.
template<typename T>
DeserializationResult deserialize(const json_detail::DeserializationContext& context, T* target);

} // namespace lumo::reflect::json

//-------------------------------------------------------------------------------------------------
// Implementation.
//
// Every reader takes the result it reports into: it arrives successful and empty, a reader that
// fails fills in the failure and returns false, and a record reader that succeeds leaves its
// recorded fields there. Passing the result down instead of returning one per value keeps the
// common successful path free of result objects.

namespace lumo::reflect::json_detail {

/// Parses as the entry functions describe; the error code and offset on failure.
rapidjson::ParseResult parseDocument(std::string_view text, rapidjson::Document* document);

/// The object member with exactly this key (length and bytes); the first of duplicates.
///
/// Members before `*firstCandidate` must hold keys other than `key`; when the match is the member
/// at `*firstCandidate`, it is advanced past it. A record passes the count of leading members that
/// its earlier fields (whose keys all differ) have matched, so a text in key order finds every
/// member at once instead of scanning.
const rapidjson::Value* findMember(const rapidjson::Value& object, std::string_view key, size_t* firstCandidate);

/// Fills in a failure with the value's JSON text; returns false.
bool fail(DeserializationResult* result, const char* errorText, const rapidjson::Value& value);

// Value readers: every one starts by resetting its target.
bool deserializeValue(const DeserializationContext& context, QString* target, DeserializationResult* result);
bool deserializeValue(const DeserializationContext& context, double* target, DeserializationResult* result);
bool deserializeValue(const DeserializationContext& context, QJsonObject* target, DeserializationResult* result);
bool deserializeEnumValue(
    const DeserializationContext& context, EnumItemTableView table, int32_t* target, DeserializationResult* result);
bool deserializeFlagsValue(
    const DeserializationContext& context,
    EnumItemTableView table,
    const std::type_info& enumType,
    int32_t* target,
    DeserializationResult* result);

template<ReflectedEnum E>
bool deserializeValue(const DeserializationContext& context, E* target, DeserializationResult* result)
{
    int32_t value = 0;
    const bool ok = deserializeEnumValue(context, enumItemTable<E>(), &value, result);
    *target = static_cast<E>(value);
    return ok;
}

template<ReflectedEnum E>
bool deserializeValue(const DeserializationContext& context, QFlags<E>* target, DeserializationResult* result)
{
    int32_t value = 0;
    const bool ok = deserializeFlagsValue(context, enumItemTable<E>(), typeid(E), &value, result);
    *target = QFlags<E>::fromInt(value);
    return ok;
}

using traits::IsFlags;
using traits::IsList;
using traits::IsVariant;
using traits::kAlwaysFalse;

template<typename T>
bool deserializeValue(const DeserializationContext& context, T* target, DeserializationResult* result);

/// Reads the members of one record, in key order, into the target; `result` is the record's
/// running result.
template<typename T>
class Deserializer
{
public:
    Deserializer(const DeserializationContext& context, T* target, DeserializationResult* result):
        m_context(context),
        m_target(target),
        m_result(result),
        m_skipInvalid(context.flags.testFlag(json::DeserializationFlag::skipInvalidValues)),
        m_recording(context.flags.testFlag(json::DeserializationFlag::recordFields))
    {
    }

    /// Reads one member unless the record has already failed. Without `skipInvalidValues` a
    /// member's failure becomes the record's result and ends the reading of the record.
    template<typename Class, typename Member>
    void visitField(const WrappedMemberVariableField<Class, Member>& field)
    {
        if (!m_result->succeeded)
            return;
        // Strict and not recording: a failure goes straight into the record's result.
        if (!m_skipInvalid && !m_recording)
        {
            deserializeField(field.key(), &field.of(*m_target), m_result);
            return;
        }
        if (deserializeField(field.key(), &field.of(*m_target), &m_scratch))
            return;
        if (!m_skipInvalid)
            *m_result = std::move(m_scratch); //< drops the fields recorded before it
        m_scratch = DeserializationResult(true);
    }

    void finish() {}

    /// Plain member: an absent key or JSON null leaves it unchanged.
    template<typename Member>
    bool deserializeField(std::string_view key, Member* member, DeserializationResult* result)
    {
        const rapidjson::Value* value = findMember(m_context.value, key, &m_matchedPrefix);
        if (!value)
            return true;
        if (m_recording && m_result->hasField(key))
            return true;
        // No value reader takes null, and for a plain member null means "keep".
        if (value->IsNull())
        {
            if (m_recording)
                m_result->addField(std::string(key));
            return true;
        }

        Member fresh{};
        if (!deserializeValue(m_context.withValue(*value), &fresh, result))
            return withFailedField(result, key);
        *member = std::move(fresh);
        recordField(key, result);
        return true;
    }

    /// Optional member: an absent key resets it; JSON null goes to the value reader and fails.
    template<typename Value>
    bool deserializeField(std::string_view key, std::optional<Value>* member, DeserializationResult* result)
    {
        const rapidjson::Value* value = findMember(m_context.value, key, &m_matchedPrefix);
        if (!value)
        {
            member->reset();
            return true;
        }
        if (m_recording && m_result->hasField(key))
            return true;

        std::optional<Value> fresh(std::in_place);
        if (!deserializeValue(m_context.withValue(*value), &*fresh, result))
            return withFailedField(result, key);
        *member = std::move(fresh);
        recordField(key, result);
        return true;
    }

private:
    /// The innermost failing key wins: an inner record has already named its own.
    static bool withFailedField(DeserializationResult* result, std::string_view key)
    {
        if (!result->failedField)
            result->failedField = std::string(key);
        return false;
    }

    /// After a successful read into the scratch result: its recorded fields go under the key.
    void recordField(std::string_view key, DeserializationResult* memberResult)
    {
        if (!m_recording)
            return;
        m_result->addField(std::string(key), std::move(memberResult->nestedFields));
        memberResult->nestedFields.clear();
    }

private:
    const DeserializationContext& m_context;
    T* m_target;
    DeserializationResult* m_result;
    DeserializationResult m_scratch{true}; //< successful and empty between members
    const bool m_skipInvalid;
    const bool m_recording;
    size_t m_matchedPrefix = 0; //< leading object members matched by fields already visited
};

template<ReflectedType T>
bool isFieldKey(std::string_view name)
{
    return lumoReflectVisitAllFields(static_cast<T*>(nullptr),
        [name](const auto&... fields) { return ((fields.key() == name) || ...); });
}

template<ReflectedType T>
bool hasOnlyFieldKeys(const rapidjson::Value& object)
{
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
    {
        if (!isFieldKey<T>(std::string_view(it->name.GetString(), it->name.GetStringLength())))
            return false;
    }
    return true;
}

template<typename List>
bool deserializeList(const DeserializationContext& context, List* target, DeserializationResult* result)
{
    target->clear();
    if (!context.value.IsArray())
        return fail(result, "Array is expected", context.value);

    // No reserve for the array's length: elements that fail may be skipped, and a huge array of
    // them must cost nothing. The list grows with what it keeps.
    const auto array = context.value.GetArray();
    const bool skipInvalid = context.flags.testFlag(json::DeserializationFlag::skipInvalidValues);
    DeserializationResult element{true};
    for (const rapidjson::Value& item: array)
    {
        typename List::value_type fresh{};
        if (deserializeValue(context.withValue(item), &fresh, &element))
        {
            target->push_back(std::move(fresh));
            // Fields recorded inside elements are not kept: a list member is recorded by its key.
            element.nestedFields.clear();
            continue;
        }
        if (!skipInvalid)
        {
            *result = std::move(element);
            return false;
        }
        element = DeserializationResult(true);
    }
    return true;
}

template<typename... Ts>
using LastOf = std::tuple_element_t<sizeof...(Ts) - 1, std::tuple<Ts...>>;

/// Tries the alternatives in order with exactly `recordFields`, so nothing is skipped inside an
/// alternative; a record alternative also must not hold a key that is not one of its members.
/// When every alternative fails, the last one's failure is the result.
template<typename... Alternatives>
bool deserializeVariant(
    const DeserializationContext& context, std::variant<Alternatives...>* target, DeserializationResult* result)
{
    const DeserializationContext strict{context.value, json::DeserializationFlag::recordFields};
    const auto tryAlternative =
        [&]<typename Alternative>(Alternative*)
        {
            constexpr bool kIsLast = std::is_same_v<Alternative, LastOf<Alternatives...>>;
            if constexpr (ReflectedType<Alternative> && !kIsLast)
            {
                // Not an object: this alternative fails, and only the last one's failure is
                // reported, so it is not worth composing.
                if (!context.value.IsObject())
                    return false;
            }
            DeserializationResult attempt{true};
            Alternative alternative{};
            bool ok = deserializeValue(strict, &alternative, &attempt);
            if constexpr (ReflectedType<Alternative>)
            {
                if (ok && !hasOnlyFieldKeys<Alternative>(context.value))
                {
                    ok = false;
                    attempt = DeserializationResult(false);
                }
            }
            if (ok)
                *target = std::move(alternative);
            else if (kIsLast)
                *result = std::move(attempt);
            return ok;
        };
    return (tryAlternative(static_cast<Alternatives*>(nullptr)) || ...);
}

/// The reader of T's kind: a record, a container or a variant (values have their own overloads).
template<typename T>
bool deserializeValue(const DeserializationContext& context, T* target, DeserializationResult* result)
{
    if constexpr (IsList<T>::value)
    {
        return deserializeList(context, target, result);
    }
    else if constexpr (IsVariant<T>::value)
    {
        return deserializeVariant(context, target, result);
    }
    else if constexpr (ReflectedType<T>)
    {
        if (!context.value.IsObject())
            return fail(result, "Object value expected", context.value);
        Deserializer<T> deserializer(context, target, result);
        visitAllFields<T>(&deserializer);
        return result->succeeded;
    }
    else
    {
        // If you get an error here, the type is neither a supported value nor a record that lists
        // its fields with lumoReflectVisitAllFields.
        static_assert(kAlwaysFalse<T>, "type cannot be read from JSON");
    }
}

/// The reader of T's kind, with its own result.
template<typename T>
DeserializationResult deserialize(const DeserializationContext& context, T* target)
{
    DeserializationResult result(true);
    deserializeValue(context, target, &result);
    return result;
}

} // namespace lumo::reflect::json_detail

namespace lumo::reflect::json {

namespace detail {

DeserializationResult exceptionResult(const json_detail::DeserializationContext& context, const char* what);

} // namespace detail

template<typename T>
DeserializationResult deserialize(const json_detail::DeserializationContext& context, T* target)
{
    try
    {
        return json_detail::deserialize(context, target);
    }
    catch (const std::exception& exception)
    {
        return detail::exceptionResult(context, exception.what());
    }
}

template<typename T>
DeserializationResult deserialize(std::string_view text, T* target, DeserializationFlags flags)
{
    rapidjson::Document document;
    const rapidjson::ParseResult parsed = json_detail::parseDocument(text, &document);
    if (parsed.IsError())
        return DeserializationResult(false, parseErrorToString(parsed), std::string(text));
    return json::deserialize(json_detail::DeserializationContext{document, flags}, target);
}

template<typename T>
std::tuple<T, DeserializationResult> deserialize(std::string_view text, DeserializationFlags flags)
{
    std::tuple<T, DeserializationResult> result;
    std::get<1>(result) = json::deserialize(text, &std::get<0>(result), flags);
    return result;
}

} // namespace lumo::reflect::json
