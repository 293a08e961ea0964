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
 * lumo::Formatter uses), which never shows a password. What goes on the wire (an endpoint, a
 * WS-Addressing header) is withoutUserInfo(): a password in a URL must never reach a camera.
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

    /// The same URL with user name and password removed: the form for endpoints and headers.
    /// Empty when this URL is not valid.
    Url withoutUserInfo() const;
    /// Whether the URL carries a user name or a password.
    bool hasUserInfo() const;

    /** Data form (fully encoded, as sent on the wire), with the password when there is one. */
    QString toString() const;
    /** Data form as UTF-8, with the password when there is one. */
    std::string toStdString() const;
    /**
     * Text for log lines and error texts: the password left out, also where QUrl does not see one
     * (a text without scheme such as "admin:secret@host/x" parses with the scheme "admin").
     */
    QString toDisplayString() const;

    const QUrl& toQUrl() const { return m_url; }

    bool operator==(const Url& other) const = default;

private:
    QUrl m_url;
};

/** Text of a URL for log lines and error texts: never shows a password. */
QString toString(const Url& url);

/**
 * A URL text that may not parse, for log lines and error texts: drops the password of its user
 * information, everything from the first ':' of the authority (after "scheme://" or "//", or from
 * the start of a text without one) up to the last '@' before the authority ends at the first '/',
 * '?' or '#'; an '@' after that (in a path, query or fragment) is no end of user information.
 * Where what the authority so cut leaves for host and port cannot be one ("http://u:pa/ss@h/x",
 * "http://u:p@ss:wo/rd@h/x": an unencoded '/' in the password; a port not all digits, an empty
 * host, a character no host name has) and a later '@' follows, everything up to the last '@' of
 * the text is dropped instead.
 */
QString urlTextWithoutPassword(const QString& urlText);

/** Debug stream output, without the password. */
QDebug operator<<(QDebug stream, const Url& url);

/** GoogleTest printer, without the password. */
void PrintTo(const Url& url, std::ostream* os);

} // namespace lumo
