#include <gtest/gtest.h>

#include <host/printable_url.h>
#include <support/url_password_cases.h>

namespace lumo::host {
namespace {

// Every password holds "cret"; no host or path does.
TEST(PrintableUrl, NeverShowsThePassword)
{
    const struct
    {
        const char* url;
        const char* printed;
    } cases[] = {
        {"http://admin:s3cret@10.0.0.1:8080/onvif/device_service",
            "http://admin:***@10.0.0.1:8080/onvif/device_service"},
        {"admin:s3cret@127.0.0.1:8080/onvif/device_service", //< No scheme.
            "admin:***@127.0.0.1:8080/onvif/device_service"},
        {"http://admin:s3@cret@10.0.0.1/onvif/device_service", //< '@' in the password.
            "http://admin:***@10.0.0.1/onvif/device_service"},
        {"http://admin:s3/cret@10.0.0.1/onvif/device_service", //< '/' in the password.
            "http://admin:***@10.0.0.1/onvif/device_service"},
        {"http://admin:se://cret@10.0.0.1/x", "http://admin:***@10.0.0.1/x"},
        {"http://admin:s3%40cret@10.0.0.1/x", "http://admin:***@10.0.0.1/x"}, //< Percent-encoded.
        {"http://admin:s3cret@[fe80::1]:80/x", "http://admin:***@[fe80::1]:80/x"}, //< IPv6.
        {"[::1]:80/onvif/device_service", "[::1]:80/onvif/device_service"},
        {"http://admin@10.0.0.1/x", "http://admin@10.0.0.1/x"}, //< No password.
        {"http://10.0.0.1:8080/x", "http://10.0.0.1:8080/x"},
        {"http://admin:s3?cret@10.0.0.1/x", "http://admin:***@10.0.0.1/x"}, //< '?' in the password.
        {"//admin:s3cret@10.0.0.1/x", "//admin:***@10.0.0.1/x"}, //< No scheme, an authority.
        // An '@' after the authority ends no user information.
        {"http://127.0.0.1:8080/onvif/sub@1", "http://127.0.0.1:8080/onvif/sub@1"},
        {"http://127.0.0.1/onvif/sub@1", "http://127.0.0.1/onvif/sub@1"},
        {"http://10.0.0.1:8080/x?tag=a@b", "http://10.0.0.1:8080/x?tag=a@b"},
        {"http://10.0.0.1/x#a@b", "http://10.0.0.1/x#a@b"},
        {"http://[::1]:8080/sub@1", "http://[::1]:8080/sub@1"},
        {"http://admin:s3cret@10.0.0.1:8080/a:b@c?d@e#f@g",
            "http://admin:***@10.0.0.1:8080/a:b@c?d@e#f@g"},
        {"", ""},
    };
    for (const auto& c: cases)
    {
        const std::string printed = printableUrl(c.url);
        EXPECT_EQ(printed, c.printed) << c.url;
        EXPECT_EQ(printed.find("cret"), std::string::npos) << c.url;
    }
}

// An '@' of the password followed by what cannot be a host and port hides the password up to the
// text's last '@'; an '@' after a real host ends it there, as above.
TEST(PrintableUrl, PasswordBeforeWhatCannotBeAHostHiddenWhole)
{
    using namespace lumo::test::url_password_cases;
    for (const Case& c: kHiddenWhole)
    {
        const std::string printed = printableUrl(c.text);
        EXPECT_EQ(printed, c.printable) << c.text;
        EXPECT_FALSE(showsHiddenPassword(printed)) << c.text;
    }
    for (const Case& c: kKeptWhole)
        EXPECT_EQ(printableUrl(c.text), c.printable) << c.text;
}

} // namespace
} // namespace lumo::host
