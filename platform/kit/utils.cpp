/*
 * Turns texts, pointers and integers into printable strings and formats printf-style text into a
 * std::string. Every text goes through one routine that quotes it and spells control bytes as C
 * escapes. Formatting measures the length with vsnprintf on a copied argument list, then formats
 * again into a buffer of that size.
 */
#include "utils.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace lumo::kit::utils {

namespace {

std::string quoted(const char* text, size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string result;
    // Two extra bytes are for the quotes; escapes may still grow the string beyond this.
    result.reserve(size + 2);
    result += '"';
    for (size_t i = 0; i < size; ++i)
    {
        // Unsigned, so bytes of 0x80 and above are not seen as negative and do not fall into the
        // control-byte check.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                {
                    result += "\\x";
                    result += kHex[c >> 4];
                    result += kHex[c & 0x0F];
                }
                else
                {
                    result += static_cast<char>(c); //< UTF-8 bytes pass unchanged.
                }
        }
    }
    result += '"';
    return result;
}

} // namespace

std::string toString(const char* text)
{
    if (!text)
        return "null";
    return quoted(text, std::char_traits<char>::length(text));
}

std::string toString(const std::string& text)
{
    return quoted(text.data(), text.size());
}

std::string toString(const void* address)
{
    if (!address)
        return "null";
    std::ostringstream stream;
    stream << "0x" << std::hex << reinterpret_cast<uintptr_t>(address);
    return stream.str();
}

std::string toString(int value)
{
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

std::string toString(long value)
{
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

namespace detail {

std::string vformat(const char* formatText, ...)
{
    if (!formatText)
        return std::string();

    va_list args;
    va_start(args, formatText);
    va_list measureArgs;
    // The measuring call consumes its list, so it gets a copy and args stays usable for the real
    // call.
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, formatText, measureArgs);
    va_end(measureArgs);
    if (length < 0)
    {
        va_end(args);
        return formatText;
    }
    // One byte more for the terminator that vsnprintf writes; resize then drops it, so "%d" with
    // 42 measures 2, allocates 3 and returns "42".
    std::string result(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(result.data(), result.size(), formatText, args);
    va_end(args);
    result.resize(static_cast<size_t>(length));
    return result;
}

} // namespace detail

} // namespace lumo::kit::utils
