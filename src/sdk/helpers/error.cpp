#include "error.h"

#include <platform/kit/debug.h>
#include <sdk/helpers/string.h>

namespace lumo::sdk {

namespace {

constexpr char kSourceFile[] = "sdk/helpers/error";

void printLine(const char* text)
{
    kit::debug::detail::Print(kit::debug::stream(), "\n") << "lumo::sdk::error(): " << text;
}

} // namespace

Error error(ErrorCode errorCode, std::string errorMessage)
{
    if (errorCode == ErrorCode::noError)
    {
        kit::debug::detail::assertionFailed(&printLine,
            "errorCode != ErrorCode::noError", "Error code must differ from `ErrorCode::noError`",
            kSourceFile, 16);
    }
    if (errorMessage.empty())
    {
        kit::debug::detail::assertionFailed(&printLine,
            "!errorMessage.empty()", "Error message must not be empty", kSourceFile, 17);
    }
    return Error(errorCode, new String(std::move(errorMessage)));
}

} // namespace lumo::sdk
