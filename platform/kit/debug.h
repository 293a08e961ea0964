#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <platform/kit/print.h>

/// The server's debug kit, as far as the SDK layer uses it: an output stream for whole lines,
/// prefixes for lines of a source file, and assertion reports that print and return.
namespace lumo::kit::debug {

/// The kit's current output stream: stderr unless a test has redirected it.
std::ostream& stream();

/// Redirects the kit's output (null restores stderr) and returns the previous stream, or null when
/// it was stderr. The stream must outlive its use; tests restore the previous one when done.
std::ostream* setStream(std::ostream* stream);

/// Writes one line (the suffix "\n" is added) to the kit's stream, in one write.
#define LUMO_KIT_PRINT() ::lumo::kit::debug::detail::Print(::lumo::kit::debug::stream(), "\n")

namespace detail {

/// A function that writes one report text as a line of its caller's output.
using PrintFunc = std::function<void(const char* text)>;

/// "[" + the file's base name without its directory and extension + "] ", for example
/// "[integration] " for "sdk/analytics/helpers/integration.cpp". A null file gives "[] ".
std::string printPrefix(const char* file);

/// Builds the report "ASSERTION FAILED: " + file + ":" + line + " (" + condition + ")" and, when
/// the message is not empty, " " + message, and hands it to print. Returns; nothing is stopped.
/// Null texts are printed as empty.
void assertionFailed(
    const PrintFunc& print,
    const char* condition,
    const std::string& message,
    const char* file,
    int line);

} // namespace detail

} // namespace lumo::kit::debug
