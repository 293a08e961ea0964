/*
 * Issues and checks HTTP digest challenges for the camera. challenge() fills a random nonce,
 * remembers it in m_nonces and returns a WWW-Authenticate value. verify() parses a later
 * Authorization header and checks its parameters in a fixed order against the realm, the
 * remembered nonces, the request and the given credentials. It then recomputes the expected digest
 * with the static response(). m_nonces is the only state the two share, so a header is accepted
 * only with a nonce from one of the latest kMaxNonces challenges.
 */
#include "http_digest.h"

#include <algorithm>

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>

namespace lumo::camera {

namespace {

// Gives the lowercase hex of the MD5 hash, the form digest compares, so the 16 hash bytes become
// 32 characters.
QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

/// Parameters of "Digest k=v, k="v", ..."; keys lower-cased; quoted values unescaped.
QHash<QByteArray, QByteArray> parseParameters(const QByteArray& text)
{
    QHash<QByteArray, QByteArray> result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n)
    {
        // Separators before a key are skipped, so ", nc=1" and "nc=1" parse alike.
        while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '\t'))
            ++i;
        const qsizetype keyStart = i;
        while (i < n && text[i] != '=' && text[i] != ',')
            ++i;
        const QByteArray key = text.mid(keyStart, i - keyStart).trimmed().toLower();
        // A key that runs into a comma or the end without '=' is kept with an empty value, as
        // "stale" in "stale, nc=1"; continue resumes at that comma.
        if (i >= n || text[i] != '=')
        {
            if (!key.isEmpty())
                result.insert(key, {});
            continue;
        }
        ++i;
        while (i < n && text[i] == ' ')
            ++i;
        QByteArray value;
        if (i < n && text[i] == '"')
        {
            ++i;
            while (i < n && text[i] != '"')
            {
                // A backslash takes the next byte literally, so "a\"b" yields a"b; a backslash as
                // the last byte is kept as is.
                if (text[i] == '\\' && i + 1 < n)
                    ++i;
                value.append(text[i]);
                ++i;
            }
            // Steps over the closing quote; the separator skip at the top of the loop then
            // consumes the following comma.
            ++i;
        }
        else
        {
            const qsizetype valueStart = i;
            while (i < n && text[i] != ',')
                ++i;
            // Unquoted values end at the next comma and are trimmed, so "nc = 00000001 ," gives
            // 00000001.
            value = text.mid(valueStart, i - valueStart).trimmed();
        }
        result.insert(key, value);
    }
    return result;
}

} // namespace

HttpDigest::HttpDigest(QByteArray realm): m_realm(std::move(realm))
{
}

QByteArray HttpDigest::challenge()
{
    // 16 random bytes are filled as four quint32 words, then hex-encoded into a 32-character
    // nonce.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(
        reinterpret_cast<quint32*>(nonce.data()), nonce.size() / sizeof(quint32));
    nonce = nonce.toHex();
    m_nonces.push_back(nonce);
    // Only the newest kMaxNonces are kept, so once 256 newer challenges have been issued, an older
    // nonce is refused as not issued by this camera.
    if (m_nonces.size() > kMaxNonces)
        m_nonces.pop_front();
    return "Digest realm=\"" + m_realm + "\", qop=\"auth\", nonce=\"" + nonce
        + "\", opaque=\"" + md5Hex(m_realm) + "\", algorithm=MD5";
}

HttpDigest::Verdict HttpDigest::verify(const QByteArray& authorization, const QByteArray& method,
    const QByteArray& target, const QString& user, const QString& password) const
{
    Verdict verdict;
    const QByteArray trimmed = authorization.trimmed();
    // The prefix test is case-insensitive, and mid(7) below skips the seven characters of "Digest
    // ".
    if (!trimmed.toLower().startsWith("digest "))
    {
        verdict.reason = trimmed.isEmpty()
            ? QStringLiteral("no Authorization header")
            : QStringLiteral("Authorization is not Digest");
        return verdict;
    }
    verdict.present = true;
    const auto p = parseParameters(trimmed.mid(7));
    verdict.user = QString::fromUtf8(p.value("username"));

    // Each refusal returns the verdict with present already true and user already filled in, so a
    // caller can report who was refused and why.
    const auto refuse = [&verdict](QString reason) {
        verdict.reason = std::move(reason);
        return verdict;
    };
    if (p.value("realm") != m_realm)
        return refuse(QStringLiteral("realm is not \"%1\"").arg(QString::fromUtf8(m_realm)));
    const QByteArray nonce = p.value("nonce");
    if (std::find(m_nonces.begin(), m_nonces.end(), nonce) == m_nonces.end())
        return refuse(QStringLiteral("nonce was not issued by this camera"));
    if (p.value("qop").toLower() != "auth")
        return refuse(QStringLiteral("qop is not auth"));
    if (p.contains("algorithm") && p.value("algorithm").toUpper() != "MD5")
        return refuse(QStringLiteral("algorithm is not MD5"));
    if (p.value("uri") != target)
        return refuse(QStringLiteral("uri \"%1\" is not the request target \"%2\"")
            .arg(QString::fromUtf8(p.value("uri")), QString::fromUtf8(target)));
    if (p.value("nc").isEmpty() || p.value("cnonce").isEmpty())
        return refuse(QStringLiteral("nc or cnonce missing"));
    if (verdict.user != user)
        return refuse(QStringLiteral("unknown user"));

    const QByteArray expected = response(user.toUtf8(), m_realm, password.toUtf8(), method,
        p.value("uri"), nonce, p.value("nc"), p.value("cnonce"), p.value("qop"));
    // The expected value is lowercase hex, so the client's response is lowered before the
    // comparison.
    if (p.value("response").toLower() != expected)
        return refuse(QStringLiteral("wrong digest response"));
    verdict.valid = true;
    return verdict;
}

QByteArray HttpDigest::response(const QByteArray& user, const QByteArray& realm,
    const QByteArray& password, const QByteArray& method, const QByteArray& uri,
    const QByteArray& nonce, const QByteArray& nc, const QByteArray& cnonce, const QByteArray& qop)
{
    // With the defaults this is MD5 of "admin:lumo-camera:admin"; HA2 hashes the method and the
    // uri exactly as the client sent them.
    const QByteArray ha1 = md5Hex(user + ':' + realm + ':' + password);
    const QByteArray ha2 = md5Hex(method + ':' + uri);
    return md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);
}

} // namespace lumo::camera
