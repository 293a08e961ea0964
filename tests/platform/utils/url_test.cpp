#include <sstream>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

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
        // A '/' in the password ends the authority early: host "admin", port 12.
        {"http://admin:12/s3cret@10.0.0.1/onvif/device_service", true, false},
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
        {"http://admin:12/s3cret@10.0.0.1/onvif/device_service", "http://10.0.0.1/onvif/device_service"},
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
        {"http://admin:12/s3cret@10.0.0.1/x", "http://admin@10.0.0.1/x"},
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
        {"http://u:p@ss/w:rd@h:99999/x", "http://u@h:99999/x"}, // '@' and '/' inside the password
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
