#pragma once

#include <string>

#include <sdk/error_code.h>
#include <sdk/i_device_info.h>
#include <sdk/i_string.h>
#include <sdk/i_string_map.h>

/// Text forms of SDK values for the debug output. Quoted texts are the debug kit's quoted literals;
/// a null text inside a map or a device info is shown as the empty text. A negative indent counts
/// as 0.
namespace lumo::sdk {

/// "noError", "unauthorized", ... as the code's name; "<unsupported Error>" for other values.
std::string toString(ErrorCode errorCode);

/// A copy of the text; the empty text for null.
std::string toString(const IString* string);

/// `overallIndent` blanks followed by four blanks per level.
std::string indent(int overallIndent, int level);

/// One line per item: indent, "[", quoted key, "]: ", quoted value, "\n". Empty for a null map or
/// a count of 0 or less.
std::string toString(const IStringMap* map, int overallIndent = 0);

/// "[\n", one `{ "name": key, "value": value }` line per item, then "]" without a newline, each
/// line indented. A null map reports a failed assertion and gives "[]\n".
std::string toJsonString(const IStringMap* map, int overallIndent = 0);

/// The device description as a JSON object, without a newline after the closing brace. The
/// password is never shown: its line is the fixed "_password": "_hidden_", and user information
/// inside the URL is masked the same way. A null device info gives "null".
std::string toJsonString(const IDeviceInfo* deviceInfo, int overallIndent = 0);

} // namespace lumo::sdk
