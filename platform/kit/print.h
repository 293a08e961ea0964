#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace lumo::kit::debug::detail {

/// A line under construction. Text is collected with operator<< and written to the target stream,
/// followed by the suffix, in one write when the object is destroyed, so a line reaches the stream
/// whole and nothing of it appears before it is complete.
///
/// @par Thread Safety
/// Distinct objects: Safe. Shared objects: Unsafe. Writes of different objects to the same stream
/// are serialised by the kit, so lines of different threads interleave only as whole lines.
class Print final
{
public:
    Print(std::ostream& stream, std::string suffix);
    ~Print();

    Print(const Print&) = delete;
    Print& operator=(const Print&) = delete;

    template<typename T>
    Print& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }

    /// Stream manipulators such as std::hex.
    Print& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        m_text << manipulator;
        return *this;
    }

private:
    std::ostringstream m_text;
    std::ostream& m_stream;
    std::string m_suffix;
};

/// Writes the text to the stream in one call, under the kit's output lock, and flushes it.
void writeWhole(std::ostream& stream, const std::string& text);

} // namespace lumo::kit::debug::detail
