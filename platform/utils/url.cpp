#include "url.h"

#include <ostream>

namespace lumo {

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

QString Url::toString() const { return m_url.toString(QUrl::FullyEncoded); }
std::string Url::toStdString() const { return toString().toStdString(); }

QString Url::toDisplayString() const
{
    // An invalid URL may still hold a password that QUrl could not place: show none of it then.
    if (!m_url.isValid())
        return m_url.isEmpty() ? QString() : QStringLiteral("<invalid URL>");
    return m_url.toDisplayString(QUrl::RemovePassword);
}

QString toString(const Url& url)
{
    return url.toDisplayString();
}

QString urlTextWithoutPassword(const QString& urlText)
{
    const qsizetype authority = urlText.indexOf(QStringLiteral("://"));
    if (authority < 0)
        return urlText;
    const qsizetype userInfo = authority + 3;
    const qsizetype at = urlText.lastIndexOf(QLatin1Char('@'));
    if (at < userInfo)
        return urlText;
    const qsizetype colon = urlText.indexOf(QLatin1Char(':'), userInfo);
    if (colon < 0 || colon > at)
        return urlText;
    return urlText.left(colon) + urlText.mid(at);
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
