#pragma once

#include <string>

#include <QtCore/QDebug>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace lumo {

/**
 * A URL (over QUrl, parsed tolerantly).
 * toString() and toStdString() are the URL's data form, user information included: for handing the
 * URL on, never for log lines or error texts. For those use lumo::toString(const Url&) (what
 * lumo::Formatter uses), which never shows a password.
 * Thread safety: a value type; distinct objects are safe, shared objects are safe for const use.
 */
class Url
{
public:
    Url() = default;
    Url(const char* text);
    Url(const std::string& text);
    Url(const QString& text);
    explicit Url(const QUrl& url);

    bool isValid() const;
    bool isEmpty() const;

    QString scheme() const;
    /** Fully decoded. */
    QString host() const;
    /** Fully decoded. */
    QString path() const;
    /** The port, or defaultPort when the URL has none. */
    int port(int defaultPort = -1) const;
    /** Fully decoded. */
    QString userName() const;
    /** Fully decoded. */
    QString password() const;

    void setScheme(const QString& scheme);
    void setHost(const QString& host);
    /** The path in decoded form. */
    void setPath(const QString& path);
    void setPort(int port);
    void setUserName(const QString& userName);
    void setPassword(const QString& password);

    /** Data form (fully encoded, as sent on the wire), with the password when there is one. */
    QString toString() const;
    /** Data form as UTF-8, with the password when there is one. */
    std::string toStdString() const;
    /** Text for log lines and error texts: the password left out. */
    QString toDisplayString() const;

    const QUrl& toQUrl() const { return m_url; }

    bool operator==(const Url& other) const = default;

private:
    QUrl m_url;
};

/** Text of a URL for log lines and error texts: never shows a password. */
QString toString(const Url& url);

/**
 * A URL text that may not parse, for log lines and error texts: drops what could be a password
 * in the user information, everything from the first ':' after "://" up to the last '@'. A
 * password may hold any character, so this rather removes too much than too little.
 */
QString urlTextWithoutPassword(const QString& urlText);

/** Debug stream output, without the password. */
QDebug operator<<(QDebug stream, const Url& url);

/** GoogleTest printer, without the password. */
void PrintTo(const Url& url, std::ostream* os);

} // namespace lumo
