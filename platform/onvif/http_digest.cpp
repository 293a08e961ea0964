/*
 * Builds HTTP Digest Authorization headers: parseChallenge reads a challenge header value, create
 * picks the hash and qop from it and keeps the credentials, and authorization or authorize compute
 * a response per request. The object's nonce count rises with each authorization call, so one
 * object serves successive requests on one challenge. authorize splices the header into a raw HTTP
 * request that already has its blank line.
 */
#include "http_digest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>

#include <platform/onvif/secure_random.h>

namespace lumo::onvif {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Compares byte by byte through std::tolower, so case matching follows the current C locale.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
            [](char x, char y) { return std::tolower((unsigned char) x) == std::tolower((unsigned char) y); });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace((unsigned char) text.front()))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace((unsigned char) text.back()))
        text.remove_suffix(1);
    return text;
}

std::string hexDigest(QCryptographicHash::Algorithm algorithm, std::string_view text)
{
    return QCryptographicHash::hash(
        QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), algorithm)
        .toHex()
        .toStdString();
}

std::string randomHex(std::size_t bytes)
{
    // The buffer holds 32 bytes; the one caller here asks for 16, giving 32 hex digits.
    std::array<unsigned char, 32> data{};
    secureRandomBytes(data.data(), bytes);
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(bytes))
        .toHex()
        .toStdString();
}

/// Splits "a=1, b=\"x, y\"" into name/value pairs.
template<typename Visitor>
void forEachParameter(std::string_view text, Visitor visit)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        // Skips commas and white space before each name, so empty entries such as ",," yield
        // nothing.
        while (i < text.size() && (text[i] == ',' || std::isspace((unsigned char) text[i])))
            ++i;
        const std::size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',')
            ++i;
        const std::string_view name = trim(text.substr(nameStart, i - nameStart));
        std::string value;
        if (i < text.size() && text[i] == '=')
        {
            ++i;
            while (i < text.size() && std::isspace((unsigned char) text[i]))
                ++i;
            if (i < text.size() && text[i] == '"')
            {
                ++i;
                while (i < text.size() && text[i] != '"')
                {
                    if (text[i] == '\\' && i + 1 < text.size())
                        ++i;
                    value += text[i++];
                }
                ++i;
            }
            else
            {
                const std::size_t valueStart = i;
                while (i < text.size() && text[i] != ',')
                    ++i;
                value = std::string(trim(text.substr(valueStart, i - valueStart)));
            }
        }
        // A parameter without '=' is passed with an empty value; a nameless one is dropped.
        if (!name.empty())
            visit(name, std::move(value));
    }
}

bool listContains(std::string_view list, std::string_view item)
{
    bool found = false;
    std::size_t start = 0;
    // Every comma-separated entry is compared, trimmed and ignoring case; the inclusive bound
    // reaches the entry after the final comma.
    while (start <= list.size())
    {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (equalsIgnoringCase(trim(list.substr(start, end - start)), item))
            found = true;
        start = end + 1;
    }
    return found;
}

std::string quoted(std::string_view text)
{
    std::string result = "\"";
    for (const char c: text)
    {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

} // namespace

std::optional<HttpDigest::Challenge> HttpDigest::parseChallenge(std::string_view headerValue)
{
    headerValue = trim(headerValue);
    constexpr std::string_view kScheme = "Digest";
    // The scheme must be followed by white space, so "Digest" alone or "DigestX" is rejected.
    if (headerValue.size() <= kScheme.size()
        || !equalsIgnoringCase(headerValue.substr(0, kScheme.size()), kScheme)
        || !std::isspace((unsigned char) headerValue[kScheme.size()]))
    {
        return std::nullopt;
    }
    Challenge challenge;
    forEachParameter(headerValue.substr(kScheme.size()),
        [&](std::string_view name, std::string value)
        {
            if (equalsIgnoringCase(name, "realm"))
                challenge.realm = std::move(value);
            else if (equalsIgnoringCase(name, "nonce"))
                challenge.nonce = std::move(value);
            else if (equalsIgnoringCase(name, "opaque"))
                challenge.opaque = std::move(value);
            else if (equalsIgnoringCase(name, "algorithm"))
                challenge.algorithm = std::move(value);
            else if (equalsIgnoringCase(name, "qop"))
                challenge.qop = std::move(value);
            else if (equalsIgnoringCase(name, "stale"))
                challenge.stale = equalsIgnoringCase(value, "true");
        });
    // Without a nonce no response can be computed; unknown parameters were ignored, and stale is
    // true only for "true" in any case.
    if (challenge.nonce.empty())
        return std::nullopt;
    return challenge;
}

std::optional<HttpDigest> HttpDigest::create(
    const Challenge& challenge, std::string user, std::string password)
{
    HttpDigest digest;
    const std::string_view algorithm = challenge.algorithm;
    // No algorithm means MD5; the -sess forms also fold nonce and cnonce into HA1; any other name
    // gives no digest.
    if (algorithm.empty() || equalsIgnoringCase(algorithm, "MD5"))
        ;
    else if (equalsIgnoringCase(algorithm, "MD5-sess"))
        digest.m_session = true;
    else if (equalsIgnoringCase(algorithm, "SHA-256"))
        digest.m_sha256 = true;
    else if (equalsIgnoringCase(algorithm, "SHA-256-sess"))
        digest.m_sha256 = digest.m_session = true;
    else
        return std::nullopt;

    if (!challenge.qop.empty())
    {
        // auth wins when both are offered, as in qop="auth-int,auth"; a list with neither gives no
        // digest, while no qop at all keeps the response form without nc and cnonce.
        if (listContains(challenge.qop, "auth"))
            digest.m_qop = "auth";
        else if (listContains(challenge.qop, "auth-int"))
            digest.m_qop = "auth-int";
        else
            return std::nullopt;
    }
    digest.m_challenge = challenge;
    digest.m_user = std::move(user);
    digest.m_password = std::move(password);
    return digest;
}

std::string HttpDigest::hash(std::string_view text) const
{
    return hexDigest(m_sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Md5, text);
}

std::string HttpDigest::authorization(
    std::string_view method, std::string_view uri, std::string_view body, std::string cnonce)
{
    // An empty cnonce gets 16 random bytes; a given one is used as is, so a caller can fix it.
    if (cnonce.empty())
        cnonce = randomHex(16);
    char nonceCount[16];
    // Pre-increment: the first header carries nc=00000001, the next 00000002, on the same nonce.
    std::snprintf(nonceCount, sizeof(nonceCount), "%08x", ++m_nonceCount);

    const std::string& realm = m_challenge.realm;
    const std::string& nonce = m_challenge.nonce;
    std::string ha1 = hash(m_user + ":" + realm + ":" + m_password);
    if (m_session)
        ha1 = hash(ha1 + ":" + nonce + ":" + cnonce);
    std::string a2 = std::string(method) + ":" + std::string(uri);
    if (m_qop == "auth-int")
        a2 += ":" + hash(body);
    const std::string ha2 = hash(a2);
    // With qop the response hashes HA1, nonce, nc, cnonce, qop and HA2; without it only HA1, nonce
    // and HA2.
    const std::string response = m_qop.empty()
        ? hash(ha1 + ":" + nonce + ":" + ha2)
        : hash(ha1 + ":" + nonce + ":" + nonceCount + ":" + cnonce + ":" + m_qop + ":" + ha2);

    std::string header = "Digest username=" + quoted(m_user) + ", realm=" + quoted(realm)
        + ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) + ", response=" + quoted(response);
    // The algorithm is sent back unquoted, spelt as the challenge gave it.
    if (!m_challenge.algorithm.empty())
        header += ", algorithm=" + m_challenge.algorithm;
    if (!m_challenge.opaque.empty())
        header += ", opaque=" + quoted(m_challenge.opaque);
    if (!m_qop.empty())
        header += ", qop=" + m_qop + ", nc=" + nonceCount + ", cnonce=" + quoted(cnonce);
    return header;
}

bool HttpDigest::authorize(std::string* message)
{
    // headerEnd marks the blank line; the body is everything after its four bytes, hashed only for
    // auth-int.
    const std::size_t headerEnd = message->find("\r\n\r\n");
    const std::size_t lineEnd = message->find("\r\n");
    if (headerEnd == std::string::npos)
        return false;
    const std::string_view requestLine = std::string_view(*message).substr(0, lineEnd);
    const std::size_t methodEnd = requestLine.find(' ');
    // The request line must read METHOD SP URI SP VERSION: "GET /x HTTP/1.1" gives method GET and
    // URI /x.
    const std::size_t uriEnd = requestLine.find(' ', methodEnd + 1);
    if (methodEnd == std::string_view::npos || uriEnd == std::string_view::npos)
        return false;
    const std::string value = authorization(requestLine.substr(0, methodEnd),
        requestLine.substr(methodEnd + 1, uriEnd - methodEnd - 1),
        std::string_view(*message).substr(headerEnd + 4));
    // Inserting at headerEnd + 2 puts the new line after the last header's CRLF and before the
    // blank line, keeping the header block well-formed.
    message->insert(headerEnd + 2, "Authorization: " + value + "\r\n");
    return true;
}

} // namespace lumo::onvif
