#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::reflect {

/// Reflection descriptor of one record member: its JSON key and where it lies in the record.
///
/// A record lists its descriptors once, in the free function
/// `lumoReflectVisitAllFields(Record*, Visitor&&)` of the record's namespace, which calls
/// `visitor(descriptors...)` in key order and returns what the visitor returns. The pointer only
/// selects the list; callers pass a null pointer. The reader and the writer walk the same list, so
/// their keys agree by construction. Members of a base are reached through the base part.
template<typename Class, typename Member>
struct WrappedMemberVariableField
{
    using ClassType = Class;
    using MemberType = Member;

    const char* name; //< NUL-terminated, equal to the member's declared name
    std::size_t nameLength;
    Member Class::*member;

    constexpr WrappedMemberVariableField(const char* name, Member Class::*member):
        name(name), nameLength(std::char_traits<char>::length(name)), member(member)
    {
    }

    constexpr std::string_view key() const { return {name, nameLength}; }

    template<typename Record>
    constexpr Member& of(Record& record) const { return record.*member; }

    template<typename Record>
    constexpr const Member& of(const Record& record) const { return record.*member; }
};

namespace detail {

/// Answers whatever the fields are; used only to detect that a type has a field list.
struct FieldListProbe
{
    template<typename... Fields>
    constexpr int operator()(const Fields&...) const { return 0; }
};

} // namespace detail

/// A record that lists its members for reflection.
template<typename T>
concept ReflectedType = requires(T* record) {
    lumoReflectVisitAllFields(record, detail::FieldListProbe{});
};

} // namespace lumo::reflect

/// Descriptor of `Record::member`, keyed by the member's own name.
#define LUMO_REFLECT_FIELD(Record, member) \
    ::lumo::reflect::WrappedMemberVariableField(#member, &Record::member)
