#pragma once

#include <string>

#include <sdk/error_code.h>
#include <sdk/result.h>

namespace lumo::sdk {

/// A failure whose message is a new lumo::sdk::String (count 1) holding `errorMessage`; that
/// reference belongs to whoever finally receives the error. A noError code or an empty message
/// only report a failed assertion: the error is built all the same.
Error error(ErrorCode errorCode, std::string errorMessage);

} // namespace lumo::sdk
