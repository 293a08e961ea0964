/*
 * Holds the kit's output target as an atomic stream pointer and falls back to stderr whenever it
 * is null. Also builds line prefixes and assertion reports, which go either through a whole-line
 * Print write or through the caller's print function.
 */
#include "debug.h"

#include <atomic>
#include <iostream>
#include <string_view>

namespace lumo::kit::debug {

namespace {

std::atomic<std::ostream*> s_redirectedStream{nullptr};

} // namespace

std::ostream& stream()
{
    // Acquire pairs with the exchange in setStream, so a stream set on another thread is seen
    // fully constructed here.
    std::ostream* const redirected = s_redirectedStream.load(std::memory_order_acquire);
    return redirected ? *redirected : std::cerr;
}

std::ostream* setStream(std::ostream* stream)
{
    return s_redirectedStream.exchange(stream, std::memory_order_acq_rel);
}

namespace detail {

std::string printPrefix(const char* file)
{
    std::string_view name = file ? file : "";
    // Both separator kinds are searched, so Windows and POSIX paths both lose their directory
    // part.
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // The first dot ends the name, not the last: "dir/x.test.cpp" gives "[x] ".
    if (const auto dot = name.find('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    return "[" + std::string(name) + "] ";
}

void assertionFailed(
    const PrintFunc& print,
    const char* condition,
    const std::string& message,
    const char* file,
    int line)
{
    std::string text = "ASSERTION FAILED: ";
    text += file ? file : "";
    text += ":" + std::to_string(line) + " (";
    text += condition ? condition : "";
    text += ")";
    if (!message.empty())
        text += " " + message;

    if (print)
        print(text.c_str());
    else
        Print(stream(), "\n") << text;
}

} // namespace detail

} // namespace lumo::kit::debug
