#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumo::camera {

class SoapRequest;

/// Checks a WS-Security UsernameToken the way an ONVIF camera does.
class WsSecurity final
{
public:
    struct Verdict
    {
        bool valid = false;
        QString passwordType; ///< "PasswordDigest", "PasswordText" or the Type as sent.
        QString reason; ///< Why it was refused, empty when valid.
    };

    /// PasswordDigest: Base64(SHA1(Base64Decode(nonce) + created + password)) must equal the
    /// password text; PasswordText (also a token without Type): the password itself.
    static Verdict verify(const SoapRequest& request, const QString& user, const QString& password);

    /// What a client puts into Password for a digest token, for tests.
    static QByteArray passwordDigest(
        const QByteArray& rawNonce, const QByteArray& created, const QByteArray& password);
};

} // namespace lumo::camera
