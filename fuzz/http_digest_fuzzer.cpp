// A camera's WWW-Authenticate header value: the digest challenge parser, and for a challenge it
// accepts, the answer built from it and its insertion into a request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <platform/onvif/http_digest.h>

#include "fuzz_support.h"

using lumo::onvif::HttpDigest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    const auto challenge = HttpDigest::parseChallenge(value);
    if (!challenge)
        return 0;
    FuzzEnvironment::check(!challenge->nonce.empty(), "an accepted challenge has a nonce");

    const std::string password = "s3cr3t-pw";
    auto digest = HttpDigest::create(*challenge, "admin", password);
    if (!digest)
        return 0;
    const std::string authorization =
        digest->authorization("POST", "/onvif/event_service", "<body/>", "0a4f113b");
    // The answer repeats the challenge's fields (unescaped, so a camera can spell the password as
    // "s3cr3t-\\pw"), so only a password that no field of the camera's own carried must be missing.
    const auto sentByCamera = [&](const std::string& field)
        { return field.find(password) != std::string::npos; };
    const bool cameraSentIt = value.find(password) != std::string_view::npos
        || sentByCamera(challenge->realm) || sentByCamera(challenge->nonce)
        || sentByCamera(challenge->opaque) || sentByCamera(challenge->algorithm)
        || sentByCamera(challenge->qop);
    FuzzEnvironment::check(authorization.find(password) == std::string::npos || cameraSentIt,
        "the answer does not show the password");

    std::string request = "POST /onvif/event_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 7\r\n\r\n<body/>";
    FuzzEnvironment::check(digest->authorize(&request), "a whole request can be authorised");
    FuzzEnvironment::check(request.find("\r\n\r\n<body/>") != std::string::npos,
        "authorising keeps the body");
    return 0;
}
