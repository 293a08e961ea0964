#include <sstream>

#include <gtest/gtest.h>

#include <support/qt_printers.h>
#include <support/url_password_cases.h>

#include <QtCore/QDebug>

#include <platform/utils/formatter.h>
#include <platform/utils/url.h>

namespace lumo {
namespace {

// Every password below holds "cret" (also where it is split or percent-encoded); no host or
// path does.
bool showsPassword(const QString& text)
{
    return text.contains("cret") || text.contains("s3%40") || text.contains("s3@");
}

TEST(Url, PasswordNeverInTextForms)
{
    const struct
    {
        const char* text;
        bool valid;
        bool parsedPassword; //< QUrl itself finds the password (the data form keeps it).
    } urls[] = {
        {"http://admin:s3cret@10.0.0.1:8080/onvif/device_service", true, true},
        {"https://user:s3cret@camera.local/x?y=1", true, true},
        {"http://:s3cret@host/", true, true},
        {"http://a%20b:s3cret%21@host/", true, true}, //< Encoded user and password.
        {"http://admin:s3%40cret@10.0.0.1/onvif/device_service", true, true}, //< Encoded '@'.
        {"http://admin:s3%2Fcret@10.0.0.1/onvif/device_service", true, true}, //< Encoded '/'.
        {"http://admin:s3cret@[::1]:8080/onvif/device_service", true, true}, //< IPv6.
        {"http://admin:s3cret@[fe80::1%25eth0]/onvif/device_service", true, true}, //< Zone id.
        // Without scheme: QUrl reads "admin" as the scheme and the rest as the path.
        {"admin:s3cret@127.0.0.1:8080/onvif/device_service", true, false},
        {"admin:s3cret@[::1]:8080/onvif/device_service", true, false},
        // A '/', '?' or '#' in the password ends the authority early, where no port can stand.
        {"http://admin:pw/s3cret@10.0.0.1/onvif/device_service", false, false},
        {"http://admin:pw?s3cret@10.0.0.1/onvif/device_service", false, false},
        {"http://admin:pw#s3cret@10.0.0.1/onvif/device_service", false, false},
        {"admin:pw/s3cret@10.0.0.1/onvif/device_service", true, false},
        // An '@' after the authority as well.
        {"http://admin:s3cret@10.0.0.1:8080/onvif/sub@1", true, true},
        {"http://admin:s3cret@10.0.0.1/x?tag=a@b#c@d", true, true},
        {"admin:s3cret@127.0.0.1:8080/onvif/sub@1", true, false},
        {"http://admin:s3@cret@10.0.0.1/onvif/sub@1", false, false},
        // A '@' in the password, unencoded.
        {"http://admin:s3@cret@10.0.0.1/onvif/device_service", false, false},
        {"http://admin:se://cret@10.0.0.1/onvif/device_service", false, false},
        {"http://user:s3cret@[bad", false, false},
    };
    for (const auto& c: urls)
    {
        SCOPED_TRACE(c.text);
        const Url url(c.text);
        EXPECT_EQ(url.isValid(), c.valid);
        EXPECT_FALSE(showsPassword(toString(url))) << toString(url).toStdString();
        EXPECT_FALSE(showsPassword(url.toDisplayString()));
        EXPECT_FALSE(showsPassword(Formatter("%1").args(url).toQString()));
        EXPECT_FALSE(showsPassword(Formatter("%1 %2").args(url, QString("x")).toQString()));
        EXPECT_FALSE(showsPassword(Formatter("%1").args(url.toQUrl()).toQString()));
        EXPECT_FALSE(showsPassword(urlTextWithoutPassword(c.text)))
            << urlTextWithoutPassword(c.text).toStdString();
        EXPECT_FALSE(showsPassword(url.withoutUserInfo().toString()))
            << url.withoutUserInfo().toStdString();
        EXPECT_FALSE(showsPassword(toString(url.withoutUserInfo())));

        QString debugText;
        QDebug(&debugText) << url;
        EXPECT_FALSE(showsPassword(debugText));

        std::ostringstream printed;
        PrintTo(url, &printed);
        EXPECT_EQ(printed.str().find("cret"), std::string::npos);

        // The data form keeps everything: it is what is handed on, never logged.
        if (c.parsedPassword)
        {
            EXPECT_TRUE(url.toString().contains("cret"));
            EXPECT_TRUE(url.hasUserInfo());
            EXPECT_FALSE(url.withoutUserInfo().hasUserInfo());
        }
    }
}

TEST(Url, WithoutUserInfoKeepsTheRest)
{
    const struct { const char* text; const char* expected; } cases[] = {
        {"http://admin:s3cret@10.0.0.1:8080/onvif/device_service",
            "http://10.0.0.1:8080/onvif/device_service"},
        {"http://admin@h/x?y=1", "http://h/x?y=1"},
        {"http://u:s3%40cret@[fe80::1]:80/x", "http://[fe80::1]:80/x"},
        {"http://admin:s3cret@10.0.0.1/sub@1?a=b@c#d@e", "http://10.0.0.1/sub@1?a=b@c#d@e"},
        {"admin:pw/s3cret@10.0.0.1/onvif/device_service", "10.0.0.1/onvif/device_service"},
        {"http://[::1]:8080/onvif/device_service", "http://[::1]:8080/onvif/device_service"},
        {"http://h/subscription@1", "http://h/subscription@1"}, //< No ':' before the '@'.
        {"http://h/a%20b", "http://h/a%20b"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(Url(c.text).withoutUserInfo().toString(), QString(c.expected)) << c.text;
}

TEST(Url, DisplayKeepsTheUserName)
{
    const struct { const char* text; const char* expected; } cases[] = {
        {"http://admin:s3cret@10.0.0.1:8080/onvif/device_service",
            "http://admin@10.0.0.1:8080/onvif/device_service"},
        {"admin:s3cret@127.0.0.1:8080/onvif/device_service",
            "admin@127.0.0.1:8080/onvif/device_service"},
        {"http://admin:s3cret@10.0.0.1/onvif/sub@1", "http://admin@10.0.0.1/onvif/sub@1"},
        {"http://[::1]:8080/a%20b", "http://[::1]:8080/a b"},
        {"", ""},
    };
    for (const auto& c: cases)
        EXPECT_EQ(toString(Url(c.text)), QString(c.expected)) << c.text;
}

TEST(Url, TextWithoutPassword)
{
    const struct { const char* text; const char* expected; } cases[] = {
        {"http://u:p@h:1/x", "http://u@h:1/x"},
        {"http://u:p/ss@w:rd@h:99999/x", "http://u@h:99999/x"}, // '/' and '@' inside the password
        {"http://u:p?ss@h/x", "http://u@h/x"}, // '?' inside the password
        {"//u:p@h/x", "//u@h/x"}, // no scheme, but an authority
        {"http://h:8080/x@y", "http://h:8080/x@y"}, // '@' in the path
        {"http://u:p@h/x:y@z", "http://u@h/x:y@z"},
        {"http://u@h/x", "http://u@h/x"}, // no password
        {"http://h:8080/x", "http://h:8080/x"}, // a port is no password
        {"u:p@h:1/x", "u@h:1/x"}, // no scheme: "u" is the user, not a scheme
        {"u:se://cret@h/x", "u@h/x"}, // "://" inside the password
        {"no scheme u:p@h", "no scheme u@h"},
        {"", ""},
    };
    for (const auto& c: cases)
        EXPECT_EQ(urlTextWithoutPassword(c.text), QString(c.expected)) << "text: " << c.text;
}

// An '@' in a path, query or fragment ends no user information: the address stays whole in every
// form, with or without port and user information.
TEST(Url, AtSignAfterTheAuthority)
{
    const struct
    {
        const char* text;
        const char* withoutUserInfo; //< Also the text without password, where there is none.
        const char* display; //< Also the text without password, where there is a user.
    } cases[] = {
        {"http://127.0.0.1:8080/onvif/sub@1", "http://127.0.0.1:8080/onvif/sub@1",
            "http://127.0.0.1:8080/onvif/sub@1"},
        {"http://127.0.0.1/onvif/sub@1", "http://127.0.0.1/onvif/sub@1",
            "http://127.0.0.1/onvif/sub@1"},
        {"http://10.0.0.1:8080/onvif/Subscription?tag=a@b",
            "http://10.0.0.1:8080/onvif/Subscription?tag=a@b",
            "http://10.0.0.1:8080/onvif/Subscription?tag=a@b"},
        {"http://10.0.0.1/onvif/Subscription?tag=a@b", "http://10.0.0.1/onvif/Subscription?tag=a@b",
            "http://10.0.0.1/onvif/Subscription?tag=a@b"},
        {"http://10.0.0.1:8080/x#a@b", "http://10.0.0.1:8080/x#a@b", "http://10.0.0.1:8080/x#a@b"},
        {"http://10.0.0.1/x#a@b", "http://10.0.0.1/x#a@b", "http://10.0.0.1/x#a@b"},
        {"http://[::1]:8080/sub@1", "http://[::1]:8080/sub@1", "http://[::1]:8080/sub@1"},
        {"http://u:s3cret@10.0.0.1:8080/a@b?c@d#e@f", "http://10.0.0.1:8080/a@b?c@d#e@f",
            "http://u@10.0.0.1:8080/a@b?c@d#e@f"},
        {"http://u@10.0.0.1/onvif/sub@1", "http://10.0.0.1/onvif/sub@1",
            "http://u@10.0.0.1/onvif/sub@1"},
        // A password whose part before an unencoded '/' is a port is not told from one: the text
        // names host "admin", port 12, and is shown as that.
        {"http://admin:12/s3cret@10.0.0.1/x", "http://admin:12/s3cret@10.0.0.1/x",
            "http://admin:12/s3cret@10.0.0.1/x"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.text);
        const Url url(c.text);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.withoutUserInfo().toString(), QString(c.withoutUserInfo));
        EXPECT_EQ(toString(url), QString(c.display));
        EXPECT_EQ(Formatter("%1").args(url).toQString(), QString(c.display));
        EXPECT_EQ(urlTextWithoutPassword(c.text),
            url.password().isEmpty() ? QString(c.text) : QString(c.display));
        EXPECT_EQ(url.withoutUserInfo().host(), Url(c.withoutUserInfo).host());
    }
}

/// Every text form of a URL meant for lines and errors.
QStringList displayForms(const Url& url)
{
    QString debugText;
    QDebug(&debugText).nospace().noquote() << url;
    std::ostringstream printed;
    PrintTo(url, &printed);
    return {toString(url), url.toDisplayString(), Formatter("%1").args(url).toQString(),
        Formatter("%1").args(url.toQUrl()).toQString(), debugText,
        QString::fromStdString(printed.str())};
}

// An '@' of the password followed by what cannot be a host and port, then by a '/', '?' or '#':
// the password runs to the text's last '@' and shows in no form.
TEST(Url, PasswordBeforeWhatCannotBeAHostHiddenWhole)
{
    using namespace lumo::test::url_password_cases;
    for (const Case& c: kHiddenWhole)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlTextWithoutPassword(c.text), QString::fromUtf8(c.withoutPassword));
        const Url url(c.text);
        // Where QUrl reads the text at all (an empty host, "admin" for a scheme), the URL is shown
        // as the text less its password.
        EXPECT_EQ(url.toDisplayString(),
            url.isValid() ? QString(c.withoutPassword) : QString("<invalid URL>"));
        for (const QString& form: displayForms(url))
            EXPECT_FALSE(showsHiddenPassword(form.toStdString())) << form.toStdString();
    }
}

// Their neighbours with an '@' after a real host keep host and path in every form.
TEST(Url, AtSignAfterAHostKeepsHostAndPath)
{
    using namespace lumo::test::url_password_cases;
    for (const Case& c: kKeptWhole)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlTextWithoutPassword(QString::fromUtf8(c.text)),
            QString::fromUtf8(c.withoutPassword));
        const Url url(QString::fromUtf8(c.text));
        ASSERT_TRUE(url.isValid());
        for (const QString& form: displayForms(url))
        {
            SCOPED_TRACE(form.toStdString());
            EXPECT_FALSE(form.contains("pw"));
            const Url shown(form);
            EXPECT_EQ(shown.host(), url.host());
            EXPECT_EQ(shown.path(), url.path());
            EXPECT_EQ(shown.userName(), url.userName());
        }
    }
}

TEST(Url, Parts)
{
    Url url(std::string("http://user:pw@10.0.0.5:8080/a%20b/c"));
    EXPECT_TRUE(url.isValid());
    EXPECT_FALSE(url.isEmpty());
    EXPECT_EQ(url.scheme(), "http");
    EXPECT_EQ(url.host(), "10.0.0.5");
    EXPECT_EQ(url.port(), 8080);
    EXPECT_EQ(url.path(), "/a b/c");
    EXPECT_EQ(url.userName(), "user");
    EXPECT_EQ(url.password(), "pw");

    url.setPath("/onvif/device service");
    EXPECT_EQ(url.path(), "/onvif/device service");
    EXPECT_EQ(url.toString(), "http://user:pw@10.0.0.5:8080/onvif/device%20service");
    url.setHost("camera");
    url.setPort(-1);
    EXPECT_EQ(url.port(), -1);
    EXPECT_EQ(url.port(80), 80);
    EXPECT_EQ(url.toStdString(), "http://user:pw@camera/onvif/device%20service");

    EXPECT_TRUE(Url().isEmpty());
    EXPECT_FALSE(Url().isValid());
    EXPECT_FALSE(Url("http://[::1").isValid());
}

} // namespace
} // namespace lumo
