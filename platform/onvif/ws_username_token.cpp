/*
 * Builds the texts of a WS-Security UsernameToken. The two shorter overloads only fill in what the
 * caller left out (the current UTC time, and 16 bytes from secureRandomBytes for the nonce) and
 * pass them on to the three-argument one, which does all the encoding and hashing.
 */
#include "ws_username_token.h"

#include <array>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>

#include <platform/onvif/secure_random.h>

namespace lumo::onvif {

WsUsernameToken WsUsernameToken::make(std::string_view password)
{
    return make(password, QDateTime::currentDateTimeUtc());
}

WsUsernameToken WsUsernameToken::make(std::string_view password, const QDateTime& created)
{
    std::array<unsigned char, 16> nonce{};
    secureRandomBytes(nonce.data(), nonce.size());
    return make(password,
        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), created);
}

WsUsernameToken WsUsernameToken::make(
    std::string_view password, std::string_view rawNonce, const QDateTime& created)
{
    WsUsernameToken token;
    // The digest is taken over the raw nonce bytes, not over their Base64 text.
    const QByteArray nonce(rawNonce.data(), static_cast<qsizetype>(rawNonce.size()));
    token.nonce = nonce.toBase64().toStdString();
    // toUTC() first, so a local time is rewritten to UTC before the literal 'Z' is added;
    // milliseconds are dropped.
    token.created = created.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toStdString();
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    // The hash order nonce, created, password is fixed; the device must use the same order to
    // recompute the same digest.
    sha1.addData(nonce);
    sha1.addData(QByteArray::fromStdString(token.created));
    sha1.addData(QByteArray(password.data(), static_cast<qsizetype>(password.size())));
    token.passwordDigest = sha1.result().toBase64().toStdString();
    return token;
}

} // namespace lumo::onvif
