#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <platform/utils/to_string.h>

namespace lumo {

/**
 * A message template with numbered placeholders "%1", "%2", ..., or the finished message.
 * Every operation returns a new Formatter and leaves this one unchanged.
 * Thread safety: a value type; distinct objects are safe, shared objects are safe for const use.
 */
class Formatter
{
public:
    Formatter() = default;
    Formatter(const QString& text): m_text(text) {}
    Formatter(const char* text): m_text(detail::toString(text)) {}
    Formatter(const std::string& text): m_text(detail::toString(text)) {}

    /**
     * Substitutes the arguments' texts for the placeholders in one pass: one argument replaces every
     * occurrence of the lowest-numbered placeholder, several replace the lowest, next-lowest ... ones.
     * Placeholders beyond the arguments stay; surplus arguments are dropped.
     */
    template<typename... Args>
    Formatter args(const Args&... arguments) const;

    const QString& toQString() const { return m_text; }
    std::string toStdString() const { return m_text.toStdString(); }

    bool operator==(const Formatter& other) const = default;

private:
    QString m_text;
};

namespace detail {

/// Text of any value through Qt's debug stream, without spaces or quotes ("-1", "true", "1.5").
template<typename T>
QString toStringSfinae(const T& value)
    requires requires(QDebug d, const T& v) { d << v; }
{
    QString result;
    QDebug(&result).nospace().noquote() << value;
    return result;
}

namespace adl {

// Blocks ordinary lookup, so the call below finds toString only through the argument's namespace
// (lumo::toString(const Url&), lumo::log::toString, ...).
void toString() = delete;

template<typename T>
concept HasAdlToString = (std::is_class_v<T> || std::is_enum_v<T>) && requires(const T& v) {
    { toString(v) } -> std::convertible_to<QString>;
};

template<typename T>
concept HasAdlStdToString = (std::is_class_v<T> || std::is_enum_v<T>) && requires(const T& v) {
    { toString(v) } -> std::convertible_to<std::string>;
};

template<typename T>
QString adlToString(const T& value)
{
    if constexpr (HasAdlToString<T>)
        return toString(value);
    else
        return QString::fromStdString(toString(value));
}

} // namespace adl

template<typename T>
concept HasMemberToString = std::is_class_v<T> && requires(const T& v) {
    { v.toString() } -> std::convertible_to<QString>;
};

template<typename T>
concept HasStdMemberToString = std::is_class_v<T> && requires(const T& v) {
    { v.toString() } -> std::convertible_to<std::string>;
};

template<typename T>
struct IsDuration: std::false_type {};
template<typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>>: std::true_type {};

/**
 * The text that an argument of Formatter::args() stands for: texts as they are (C texts and byte arrays
 * as UTF-8), a char as that character, durations with their unit ("30s"), QUrl without its password,
 * type identities as type names; then a toString() found through the argument's namespace (so
 * lumo::toString(const Url&)), else the value's own toString(), else an enumeration's number, else the
 * Qt debug stream's text without spaces or quotes (numbers "-1", bools "true").
 */
template<typename T>
QString formatArgument(const T& value)
{
    using Type = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Type, QString>)
        return value;
    else if constexpr (std::is_same_v<Type, Formatter>)
        return value.toQString();
    else if constexpr (std::is_same_v<Type, QUrl>)
        return toString(value); //< Never the password.
    else if constexpr (std::is_same_v<Type, QByteArray>)
        return QString::fromUtf8(value);
    else if constexpr (std::is_same_v<Type, char>)
        return toString(value);
    else if constexpr (std::is_same_v<std::decay_t<Type>, const char*>
        || std::is_same_v<std::decay_t<Type>, char*>)
    {
        return toString(static_cast<const char*>(value));
    }
    else if constexpr (std::is_same_v<Type, std::string>)
        return toString(value);
    else if constexpr (std::is_same_v<Type, std::string_view>)
        return toString(value);
    else if constexpr (IsDuration<Type>::value)
        return toString(value);
    else if constexpr (std::is_same_v<Type, std::type_info>)
        return toString(value);
    else if constexpr (adl::HasAdlToString<Type> || adl::HasAdlStdToString<Type>)
        return adl::adlToString(value);
    else if constexpr (std::is_enum_v<Type>)
        return toStringSfinae(static_cast<std::underlying_type_t<Type>>(value));
    else if constexpr (HasMemberToString<Type>)
        return value.toString();
    else if constexpr (HasStdMemberToString<Type>)
        return QString::fromStdString(value.toString());
    else
        return toStringSfinae(value);
}

} // namespace detail

template<typename... Args>
Formatter Formatter::args(const Args&... arguments) const
{
    if constexpr (sizeof...(Args) == 0)
        return *this;
    else if constexpr (sizeof...(Args) == 1)
        return Formatter(m_text.arg(detail::formatArgument(arguments)...));
    else
        return Formatter(m_text.arg(detail::formatArgument(arguments)...));
}

/** A Formatter of the template filled with the arguments; without arguments, the template itself. */
template<typename Template, typename... Args>
Formatter format(const Template& templateText, const Args&... arguments)
{
    if constexpr (std::is_same_v<std::remove_cvref_t<Template>, Formatter>)
        return templateText.args(arguments...);
    else
        return Formatter(templateText).args(arguments...);
}

} // namespace lumo
