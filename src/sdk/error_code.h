#pragma once

#include <cstdint>

namespace lumo::sdk {

/// Error codes shared with the server; the text form is lumo::sdk::toString(ErrorCode).
enum class ErrorCode: int32_t
{
    noError = 0,
    unauthorized = -1,
    notImplemented = -21,
    networkError = -22,
    otherError = -100,
    needMoreData = -102,
    inProgress = -103,
    internalError = -1000,
    invalidParams = -1001,
};

} // namespace lumo::sdk
