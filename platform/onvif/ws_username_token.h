#pragma once

#include <string>
#include <string_view>

#include <QtCore/QDateTime>

namespace lumo::onvif {

/// The texts of a WS-Security UsernameToken with PasswordDigest: the password itself is never
/// sent, only Base64(SHA-1(nonce + created + password)).
struct WsUsernameToken
{
    static constexpr std::string_view kPasswordDigestType =
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
    static constexpr std::string_view kBase64EncodingType =
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

    std::string nonce; ///< Base64 of the raw nonce.
    std::string created; ///< UTC, "yyyy-MM-ddTHH:mm:ssZ".
    std::string passwordDigest; ///< Base64.

    /// A token with a fresh random 16-byte nonce and the current time.
    static WsUsernameToken make(std::string_view password);
    /// A token with a fresh random 16-byte nonce, dated `created` (the device's clock).
    static WsUsernameToken make(std::string_view password, const QDateTime& created);
    /// A token of the given raw nonce and time (for checks against known values).
    static WsUsernameToken make(
        std::string_view password, std::string_view rawNonce, const QDateTime& created);
};

} // namespace lumo::onvif
