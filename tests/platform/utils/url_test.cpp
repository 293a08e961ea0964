#include <sstream>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <QtCore/QDebug>

#include <platform/utils/formatter.h>
#include <platform/utils/url.h>

namespace lumo {
namespace {

TEST(Url, PasswordNeverInTextForms)
{
    const char* const urls[] = {
        "http://admin:s3cret@10.0.0.1:8080/onvif/device_service",
        "https://user:s3cret@camera.local/x?y=1",
        "http://:s3cret@host/",
        "http://a%20b:s3cret%21@host/", //< Encoded password.
    };
    for (const char* text: urls)
    {
        const Url url(text);
        ASSERT_TRUE(url.isValid()) << text;
        EXPECT_FALSE(toString(url).contains("s3cret")) << toString(url).toStdString();
        EXPECT_FALSE(url.toDisplayString().contains("s3cret"));
        EXPECT_FALSE(Formatter("%1").args(url).toQString().contains("s3cret"));
        EXPECT_FALSE(Formatter("%1 %2").args(url, QString("x")).toQString().contains("s3cret"));
        EXPECT_FALSE(Formatter("%1").args(url.toQUrl()).toQString().contains("s3cret"));

        QString debugText;
        QDebug(&debugText) << url;
        EXPECT_FALSE(debugText.contains("s3cret"));

        std::ostringstream printed;
        PrintTo(url, &printed);
        EXPECT_EQ(printed.str().find("s3cret"), std::string::npos);

        // The data form keeps everything: it is what is handed on, never logged.
        EXPECT_TRUE(url.toString().contains("s3cret"));
    }

    // A text that is no valid URL but holds a password shows none of it.
    const Url invalid("http://user:s3cret@[bad");
    EXPECT_FALSE(invalid.isValid());
    EXPECT_FALSE(toString(invalid).contains("s3cret"));
}

TEST(Url, TextWithoutPassword)
{
    const struct { const char* text; const char* expected; } cases[] = {
        {"http://u:p@h:1/x", "http://u@h:1/x"},
        {"http://u:p@ss/w:rd@h:99999/x", "http://u@h:99999/x"}, // '@' and '/' inside the password
        {"http://u@h/x", "http://u@h/x"}, // no password
        {"http://h:8080/x", "http://h:8080/x"}, // a port is no password
        {"no scheme u:p@h", "no scheme u:p@h"},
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
