#pragma once

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <QtCore/QFlags>
#include <QtCore/QList>

/// The kinds of member the reflection-driven reader and writer tell apart.
namespace lumo::reflect::traits {

template<typename T> struct IsOptional: std::false_type {};
template<typename T> struct IsOptional<std::optional<T>>: std::true_type {};

template<typename T> struct IsList: std::false_type {};
template<typename T> struct IsList<QList<T>>: std::true_type {};
template<typename T, typename A> struct IsList<std::vector<T, A>>: std::true_type {};

template<typename T> struct IsFlags: std::false_type {};
template<typename E> struct IsFlags<QFlags<E>>: std::true_type {};

template<typename T> struct IsVariant: std::false_type {};
template<typename... Ts> struct IsVariant<std::variant<Ts...>>: std::true_type {};

/// For a static_assert in the branch that no supported type reaches.
template<typename T> inline constexpr bool kAlwaysFalse = false;

} // namespace lumo::reflect::traits
