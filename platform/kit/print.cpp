#include "print.h"

#include <mutex>

namespace lumo::kit::debug::detail {

namespace {

// One lock for every stream: a test may redirect the kit to a string stream, which unlike stderr
// does not tolerate concurrent writers.
std::mutex& outputMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

Print::Print(std::ostream& stream, std::string suffix):
    m_stream(stream),
    m_suffix(std::move(suffix))
{
}

Print::~Print()
{
    m_text << m_suffix;
    writeWhole(m_stream, m_text.str());
}

void writeWhole(std::ostream& stream, const std::string& text)
{
    const std::lock_guard<std::mutex> lock(outputMutex());
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
}

} // namespace lumo::kit::debug::detail
