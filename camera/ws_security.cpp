/*
 * Checks a WS-Security UsernameToken from a parsed SOAP request against one configured user and
 * password, and returns a Verdict holding the normalised password type, whether the token is valid
 * and why it was refused. verify normalises the Type first, then checks in a fixed order: header,
 * password, user name, then the type's own comparison. The first failed check fills in the reason
 * and returns with valid still false. passwordDigest builds the digest text that verify compares
 * against.
 */
#include "ws_security.h"

#include <QtCore/QCryptographicHash>

#include "soap_request.h"

namespace lumo::camera {

WsSecurity::Verdict WsSecurity::verify(
    const SoapRequest& request, const QString& user, const QString& password)
{
    Verdict verdict;
    // The Type is normalised before any check so that a refused verdict still reports it. The
    // suffix match accepts any namespace ending in "#PasswordDigest", and an empty Type counts as
    // plain text.
    const QString& type = request.passwordType;
    if (type.endsWith(QLatin1String("#PasswordDigest")))
        verdict.passwordType = QStringLiteral("PasswordDigest");
    else if (type.isEmpty() || type.endsWith(QLatin1String("#PasswordText")))
        verdict.passwordType = QStringLiteral("PasswordText");
    else
        verdict.passwordType = type;

    if (!request.hasSecurity)
    {
        verdict.reason = QStringLiteral("no WS-Security header");
        return verdict;
    }
    if (!request.hasPassword)
    {
        verdict.reason = QStringLiteral("no UsernameToken password");
        return verdict;
    }
    // User names are compared exactly, so case matters.
    if (request.username != user)
    {
        verdict.reason = QStringLiteral("unknown user \"%1\"").arg(request.username);
        return verdict;
    }
    if (verdict.passwordType == QLatin1String("PasswordDigest"))
    {
        if (!request.hasNonce || !request.hasCreated)
        {
            verdict.reason = QStringLiteral("digest token without Nonce or Created");
            return verdict;
        }
        // The Nonce arrives Base64-encoded and is hashed as raw bytes, while Created is hashed as
        // its UTF-8 text.
        const QByteArray rawNonce = QByteArray::fromBase64(request.nonce.toLatin1());
        const QByteArray expected =
            passwordDigest(rawNonce, request.created.toUtf8(), password.toUtf8());
        // Only the sent digest is trimmed, so whitespace around it in the XML still matches; the
        // comparison is between Base64 texts.
        if (request.password.trimmed().toLatin1() != expected)
        {
            verdict.reason = QStringLiteral("wrong password digest");
            return verdict;
        }
    }
    else if (verdict.passwordType == QLatin1String("PasswordText"))
    {
        // Plain text is compared exactly, with no trimming.
        if (request.password != password)
        {
            verdict.reason = QStringLiteral("wrong password");
            return verdict;
        }
    }
    else
    {
        verdict.reason = QStringLiteral("unknown password type \"%1\"").arg(type);
        return verdict;
    }
    // valid becomes true only after every check above has passed.
    verdict.valid = true;
    return verdict;
}

QByteArray WsSecurity::passwordDigest(
    const QByteArray& rawNonce, const QByteArray& created, const QByteArray& password)
{
    // The hash input is nonce bytes, then Created, then password, in that order; SHA-1 gives 20
    // bytes, which Base64 writes as 28 characters.
    return QCryptographicHash::hash(rawNonce + created + password, QCryptographicHash::Sha1)
        .toBase64();
}

} // namespace lumo::camera
