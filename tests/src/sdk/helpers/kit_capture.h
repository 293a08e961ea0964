/*
 * Swaps the debug kit's stream for a string stream on construction and puts the previous stream
 * back on destruction, so captures nest when they end in reverse order. Copying is deleted so the
 * swap and the restore each happen exactly once.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <platform/kit/debug.h>

namespace lumo::sdk::test {

/// Redirects the debug kit's output into a string for the lifetime of the object.
class KitCapture
{
public:
    KitCapture(): m_previous(kit::debug::setStream(&m_stream)) {}
    ~KitCapture() { kit::debug::setStream(m_previous); }

    KitCapture(const KitCapture&) = delete;
    KitCapture& operator=(const KitCapture&) = delete;

    std::string text() const { return m_stream.str(); }

    // Splits the text at newlines and drops the "\n"; a last line without a newline is still kept.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream stream(m_stream.str());
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

    // Empties the captured text but leaves the redirection in place.
    void clear() { m_stream.str(std::string()); }

private:
    std::ostringstream m_stream;
    std::ostream* m_previous;
};

} // namespace lumo::sdk::test
