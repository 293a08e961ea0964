#pragma once

#include <string>

/// Text conversions of the debug kit, for printing names, keys, values and addresses.
namespace lumo::kit::utils {

/// The text as a C-style quoted literal: enclosed in double quotes, with '"' and '\\' escaped,
/// control characters as "\n", "\t", "\r" or "\xNN". A null pointer gives the unquoted "null".
std::string toString(const char* text);
std::string toString(const std::string& text);

/// "0x" and the lower-case hexadecimal address; "null" for a null pointer.
std::string toString(const void* address);

/// Decimal text, as a string stream writes it.
std::string toString(int value);
std::string toString(long value);

namespace detail {

/// The compiled core of format(): C variadic, so the arguments go to vsnprintf as given.
std::string vformat(const char* formatText, ...) __attribute__((format(printf, 1, 2)));

} // namespace detail

/// printf-style formatting into a std::string: the length is measured first, then the text is
/// formatted into a buffer of that size. A format that cannot be formatted (the measuring call
/// reports an error) gives the format text itself.
template<typename... Args>
std::string format(const char* formatText, Args... args)
{
#if defined(__GNUC__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wformat-nonliteral"
    #pragma GCC diagnostic ignored "-Wformat-security"
#endif
    return detail::vformat(formatText, args...);
#if defined(__GNUC__)
    #pragma GCC diagnostic pop
#endif
}

} // namespace lumo::kit::utils
