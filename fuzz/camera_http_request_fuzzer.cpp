// Bytes that reach the simulated camera's socket: the request head, and a chunked body after it.

#include <cstddef>
#include <cstdint>
#include <string>

#include <camera/http_request.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    const std::string buffer(reinterpret_cast<const char*>(data), size);

    // Inputs whose head does not end with a blank line within kMaxHeaderBytes are skipped before
    // any parsing.
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos || headEnd > lumo::camera::kMaxHeaderBytes)
        return 0;
    const auto request = lumo::camera::parseHead(buffer, headEnd);
    if (!request)
        return 0;
    // Sending parsed fields to the sink keeps parseHead's work from being optimised away.
    FuzzEnvironment::use(static_cast<std::size_t>(request->path().size() + request->keepAlive()));

    bool malformed = false;
    // The body starts just past the four bytes of "\r\n\r\n". Only a returned body is checked, and
    // its second member is an end offset that must stay within the buffer.
    if (const auto body = lumo::camera::parseChunked(buffer, headEnd + 4, &malformed))
    {
        FuzzEnvironment::check(!malformed, "a complete chunked body is not malformed");
        FuzzEnvironment::check(body->second <= buffer.size(), "a chunked body ends inside the data");
    }
    return 0;
}
