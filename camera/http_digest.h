#pragma once

#include <cstddef>
#include <deque>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumo::camera {

/// Server side of HTTP digest authentication (RFC 7616 with MD5 and qop="auth"): issues challenges
/// and checks Authorization headers against the nonces it issued. Not thread-safe.
class HttpDigest final
{
public:
    explicit HttpDigest(QByteArray realm = "lumo-camera");

    /// The value of a WWW-Authenticate header with a fresh nonce.
    QByteArray challenge();

    struct Verdict
    {
        bool present = false; ///< The header is a Digest authorization at all.
        bool valid = false;
        QString user;
        QString reason; ///< Why it was refused, empty when valid.
    };

    /// Checks `authorization` (the header's value) of a request with `method` and `target`.
    Verdict verify(const QByteArray& authorization, const QByteArray& method,
        const QByteArray& target, const QString& user, const QString& password) const;

    /// Digest response as a client computes it, for tests: MD5(HA1:nonce:nc:cnonce:qop:HA2).
    static QByteArray response(const QByteArray& user, const QByteArray& realm,
        const QByteArray& password, const QByteArray& method, const QByteArray& uri,
        const QByteArray& nonce, const QByteArray& nc, const QByteArray& cnonce,
        const QByteArray& qop);

private:
    static constexpr std::size_t kMaxNonces = 256; ///< Oldest nonces are forgotten first.

    QByteArray m_realm;
    std::deque<QByteArray> m_nonces;
};

} // namespace lumo::camera
