#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumo::onvif {

/**
 * HTTP digest authentication (RFC 7616: MD5 and SHA-256, their -sess forms, qop "auth" and
 * "auth-int", and the qop-less RFC 2069 form). Basic authentication is never offered.
 *
 * The Authorization header is added to a complete outgoing message, just before it goes to the
 * socket, so that an "auth-int" digest covers the body bytes that are actually sent.
 * Thread safety: none; owned by one session.
 */
class HttpDigest
{
public:
    struct Challenge
    {
        std::string realm;
        std::string nonce;
        std::string opaque;
        std::string algorithm; ///< As sent; empty means MD5.
        std::string qop; ///< The list as sent, e.g. "auth,auth-int"; empty for none.
        bool stale = false;
    };

    /// The challenge of a WWW-Authenticate header value, when it is a digest one with a nonce.
    static std::optional<Challenge> parseChallenge(std::string_view headerValue);

    /// Null when the challenge's algorithm or qop is not supported.
    static std::optional<HttpDigest> create(
        const Challenge& challenge, std::string user, std::string password);

    /// The Authorization header value for one request; `cnonce` empty: a random one.
    std::string authorization(std::string_view method, std::string_view uri, std::string_view body,
        std::string cnonce = {});

    /// Inserts the Authorization header into a complete HTTP request (request line, headers,
    /// blank line, body); false when the text is no such request.
    bool authorize(std::string* message);

    const Challenge& challenge() const { return m_challenge; }

private:
    HttpDigest() = default;
    std::string hash(std::string_view text) const;

    Challenge m_challenge;
    std::string m_user;
    std::string m_password;
    bool m_sha256 = false;
    bool m_session = false;
    std::string m_qop; ///< "auth", "auth-int" or empty.
    unsigned int m_nonceCount = 0;
};

} // namespace lumo::onvif
