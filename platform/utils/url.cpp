#include "url.h"

#include <optional>
#include <ostream>

namespace lumo {

namespace {

/// Where the authority begins: after "scheme://" or a leading "//", else at the start (a text
/// without scheme, or one whose "scheme:" is really a user name).
qsizetype authorityStart(const QString& text)
{
    if (text.startsWith(u"//"))
        return 2;
    qsizetype i = 0;
    const auto isAlpha = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (text.isEmpty() || !isAlpha(text[0]))
        return 0;
    while (i < text.size()
        && (isAlpha(text[i]) || (text[i] >= u'0' && text[i] <= u'9') || text[i] == u'+'
            || text[i] == u'-' || text[i] == u'.'))
    {
        ++i;
    }
    return QStringView(text).mid(i).startsWith(u"://") ? i + 3 : 0;
}

bool isAsciiAlphaNumeric(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

/// A host name as URLs name hosts: letters, digits, '-', '.', '_', percent-encoded bytes, and
/// characters beyond ASCII (international names). The other characters RFC 3986 allows in a
/// name (sub-delimiters such as '!', '$', '*', '=') name no host anyone reaches, and QUrl refuses
/// them; they are common in passwords, though.
bool canBeHostName(QStringView host)
{
    if (host.isEmpty())
        return false;
    for (qsizetype i = 0; i < host.size(); ++i)
    {
        const QChar c = host[i];
        if (c == u'%')
        {
            if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2]))
                return false;
            i += 2;
        }
        else if (!isAsciiAlphaNumeric(c) && c != u'-' && c != u'.' && c != u'_' && c.unicode() < 0x80)
        {
            return false;
        }
    }
    return true;
}

/// What stands between '[' and ']': an IPv6 address, with a zone id, or a future address form.
bool canBeAddressLiteral(QStringView address)
{
    if (address.isEmpty())
        return false;
    for (const QChar c: address)
    {
        if (!isAsciiAlphaNumeric(c) && c != u':' && c != u'.' && c != u'%' && c != u'-'
            && c != u'_' && c != u'~')
        {
            return false;
        }
    }
    return true;
}

/// Whether a text (an authority without user information) can be a host with an optional port:
/// a host name or a bracketed address, then nothing or ':' and digits (none is an empty port).
bool canBeHostAndPort(QStringView authority)
{
    qsizetype hostEnd = 0;
    if (authority.startsWith(u'['))
    {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0 || !canBeAddressLiteral(authority.mid(1, close - 1)))
            return false;
        hostEnd = close + 1;
    }
    else
    {
        hostEnd = authority.indexOf(u':');
        if (hostEnd < 0)
            hostEnd = authority.size();
        if (!canBeHostName(authority.left(hostEnd)))
            return false;
    }
    if (hostEnd == authority.size())
        return true;
    if (authority[hostEnd] != u':')
        return false;
    for (const QChar c: authority.mid(hostEnd + 1))
    {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

/// Where a URL text's user information lies: [start, '@'). It is what stands between the start of
/// the authority and the last '@' before the first '/', '?' or '#'; nothing after the authority
/// is user information. Only where what the authority so cut leaves for host and port cannot be
/// one (a '/', '?' or '#' of an unencoded password ended it: "http://u:pa/ss@host/x",
/// "http://u:p@ss:wo/rd@host/x") and a later '@' follows, it runs to the last '@' of the whole
/// text, so that a password is not shown in part.
struct UserInfo
{
    qsizetype start = 0;
    qsizetype at = -1;
};

std::optional<UserInfo> findUserInfo(const QString& text)
{
    const qsizetype start = authorityStart(text);
    qsizetype end = start;
    while (end < text.size() && text[end] != u'/' && text[end] != u'?' && text[end] != u'#')
        ++end;
    const QStringView authority = QStringView(text).mid(start, end - start);
    const qsizetype lastAt = text.lastIndexOf(u'@');
    const bool isAtAfterAuthority = lastAt > end;
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
    {
        if (isAtAfterAuthority && !canBeHostAndPort(authority.mid(at + 1)))
            return UserInfo{start, lastAt};
        return UserInfo{start, start + at};
    }
    // No authority at all ("file:///a:b@c", a bare path) holds no user information.
    if (authority.isEmpty() || canBeHostAndPort(authority) || !isAtAfterAuthority)
        return std::nullopt;
    return UserInfo{start, lastAt};
}

/// The first ':' of the user information, where its password begins; -1 when it has none.
qsizetype passwordColon(const QString& text, const UserInfo& userInfo)
{
    const qsizetype colon = text.indexOf(u':', userInfo.start);
    return colon >= 0 && colon < userInfo.at ? colon : -1;
}

} // namespace

Url::Url(const char* text): m_url(QString::fromUtf8(text), QUrl::TolerantMode) {}
Url::Url(const std::string& text): m_url(QString::fromStdString(text), QUrl::TolerantMode) {}
Url::Url(const QString& text): m_url(text, QUrl::TolerantMode) {}
Url::Url(const QUrl& url): m_url(url) {}

bool Url::isValid() const { return m_url.isValid(); }
bool Url::isEmpty() const { return m_url.isEmpty(); }

QString Url::scheme() const { return m_url.scheme(); }
QString Url::host() const { return m_url.host(QUrl::FullyDecoded); }
QString Url::path() const { return m_url.path(QUrl::FullyDecoded); }
int Url::port(int defaultPort) const { return m_url.port(defaultPort); }
QString Url::userName() const { return m_url.userName(QUrl::FullyDecoded); }
QString Url::password() const { return m_url.password(QUrl::FullyDecoded); }

void Url::setScheme(const QString& scheme) { m_url.setScheme(scheme); }
void Url::setHost(const QString& host) { m_url.setHost(host); }
void Url::setPath(const QString& path) { m_url.setPath(path, QUrl::DecodedMode); }
void Url::setPort(int port) { m_url.setPort(port); }
void Url::setUserName(const QString& userName) { m_url.setUserName(userName, QUrl::DecodedMode); }
void Url::setPassword(const QString& password) { m_url.setPassword(password, QUrl::DecodedMode); }

Url Url::withoutUserInfo() const
{
    // An invalid URL is nothing to send, and its text may hold a password QUrl could not place.
    if (!m_url.isValid())
        return Url();
    QUrl url = m_url;
    url.setUserInfo(QString());
    // What QUrl did not take for user information may still be some: "user:pw@host/x" parses as
    // the scheme "user", and a '/' in a password ends the authority early. A ':' in the user
    // information of the text marks it: everything up to its '@' goes.
    const QString text = url.toString(QUrl::FullyEncoded);
    if (const auto userInfo = findUserInfo(text); userInfo && passwordColon(text, *userInfo) >= 0)
        url = QUrl(text.left(userInfo->start) + text.mid(userInfo->at + 1), QUrl::TolerantMode);
    return Url(url);
}

bool Url::hasUserInfo() const
{
    return !m_url.userInfo().isEmpty();
}

QString Url::toString() const { return m_url.toString(QUrl::FullyEncoded); }
std::string Url::toStdString() const { return toString().toStdString(); }

QString Url::toDisplayString() const
{
    // An invalid URL may still hold a password that QUrl could not place: show none of it then.
    if (!m_url.isValid())
        return m_url.isEmpty() ? QString() : QStringLiteral("<invalid URL>");
    // QUrl removes only the password it parsed; a text that it read differently ("user:pw@host"
    // as scheme and path, a '/' in the password ending the authority early) is cut by text.
    const QString safe = urlTextWithoutPassword(m_url.toString(QUrl::FullyEncoded));
    const QUrl shown(safe, QUrl::StrictMode);
    return shown.isValid() ? shown.toDisplayString(QUrl::RemovePassword) : safe;
}

QString toString(const Url& url)
{
    return url.toDisplayString();
}

QString urlTextWithoutPassword(const QString& urlText)
{
    const auto userInfo = findUserInfo(urlText);
    if (!userInfo)
        return urlText;
    const qsizetype colon = passwordColon(urlText, *userInfo);
    if (colon < 0)
        return urlText;
    return urlText.left(colon) + urlText.mid(userInfo->at);
}

QDebug operator<<(QDebug stream, const Url& url)
{
    return stream << url.toDisplayString();
}

void PrintTo(const Url& url, std::ostream* os)
{
    *os << url.toDisplayString().toStdString();
}

} // namespace lumo
