#pragma once

#include <string_view>

/**
 * URL texts typed with a password, shared by the tests of every form a URL is shown in (the
 * plugin's URL, its log lines, the host's output). Header only: the host's tests link nothing of
 * the plugin.
 */
namespace lumo::test::url_password_cases {

struct Case
{
    const char* text;
    /// The text less its password, as the plugin shows a URL text that may not parse.
    const char* withoutPassword;
    /// The text as the host prints it: the password replaced by "***".
    const char* printable;
};

/**
 * Unencoded passwords in which an '@' is followed by something that cannot be a host and port,
 * then by a '/', '?' or '#': the password runs to the text's last '@' and no piece of it may
 * show. Every password begins with "Zq9", holds "rk" and ends with "Xp"; no host or path does.
 */
inline constexpr Case kHiddenWhole[] = {
    // A port that is not digits.
    {"http://admin:Zq9@m:rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m:rk?er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m:rk#er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m:1:rk/Xp@127.0.0.1:9/onvif/device_service", //< Two colons.
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    // An empty host (these QUrl reads as valid, with no host and the rest for the path).
    {"http://admin:Zq9@/m:rk%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@:80/rk%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    // Characters no host name has.
    {"http://admin:Zq9@m rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m!rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m=rk$/Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m%rk/er%Xp@127.0.0.1:9/onvif/device_service", //< '%' not of an escape.
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    // Brackets that hold no address.
    {"http://admin:Zq9@[m:rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@[::1]rk/Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@[m rk]/Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    // More '@' after the first '/', another address form, no scheme, no scheme but "//".
    {"http://admin:Zq9@m:rk/e@r%Xp@127.0.0.1:9/onvif/device_service",
        "http://admin@127.0.0.1:9/onvif/device_service",
        "http://admin:***@127.0.0.1:9/onvif/device_service"},
    {"http://admin:Zq9@m:rk/er%Xp@[::1]:9/onvif/device_service",
        "http://admin@[::1]:9/onvif/device_service",
        "http://admin:***@[::1]:9/onvif/device_service"},
    {"admin:Zq9@m:rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "admin@127.0.0.1:9/onvif/device_service",
        "admin:***@127.0.0.1:9/onvif/device_service"},
    {"//admin:Zq9@m:rk/er%Xp@127.0.0.1:9/onvif/device_service",
        "//admin@127.0.0.1:9/onvif/device_service",
        "//admin:***@127.0.0.1:9/onvif/device_service"},
    // The text's last '@' ends the password even where it stands in the path.
    {"http://admin:Zq9@m:rk/er%Xp@127.0.0.1:9/onvif/sub@1", "http://admin@1", "http://admin:***@1"},
};

/** Whether a text shows a piece of a kHiddenWhole password. */
inline bool showsHiddenPassword(std::string_view text)
{
    return text.find("Zq9") != std::string_view::npos || text.find("rk") != std::string_view::npos
        || text.find("Xp") != std::string_view::npos;
}

/**
 * Neighbours that are fine URLs with an '@' after the authority: whatever follows their user
 * information's '@' can be a host and port, so they keep their host and path. Every password is
 * "pw"; no host or path holds it.
 */
inline constexpr Case kKeptWhole[] = {
    {"http://127.0.0.1:8080/onvif/sub@1", "http://127.0.0.1:8080/onvif/sub@1",
        "http://127.0.0.1:8080/onvif/sub@1"},
    {"http://admin:pw@127.0.0.1:8080/onvif/sub@1", "http://admin@127.0.0.1:8080/onvif/sub@1",
        "http://admin:***@127.0.0.1:8080/onvif/sub@1"},
    {"http://admin:pw@cam_1.example-site.local:8080/a:b@c",
        "http://admin@cam_1.example-site.local:8080/a:b@c",
        "http://admin:***@cam_1.example-site.local:8080/a:b@c"},
    {"http://admin:pw@[fe80::1%25eth0]:80/a@b", "http://admin@[fe80::1%25eth0]:80/a@b",
        "http://admin:***@[fe80::1%25eth0]:80/a@b"},
    {"http://admin:pw@m%41rk/a@b", "http://admin@m%41rk/a@b", "http://admin:***@m%41rk/a@b"},
    {"http://admin:pw@kamera-\xC3\xA4.local/a@b", "http://admin@kamera-\xC3\xA4.local/a@b",
        "http://admin:***@kamera-\xC3\xA4.local/a@b"}, //< An international name.
    {"http://admin:pw@cam:/a@b", "http://admin@cam:/a@b", "http://admin:***@cam:/a@b"}, //< Empty port.
    {"http://admin:pw@cam:8080?a@b", "http://admin@cam:8080?a@b", "http://admin:***@cam:8080?a@b"},
    {"http://admin:pw@cam#a@b", "http://admin@cam#a@b", "http://admin:***@cam#a@b"},
    {"http://cam:8080/x:y@z", "http://cam:8080/x:y@z", "http://cam:8080/x:y@z"},
    {"file:///a:b@c", "file:///a:b@c", "file:///a:b@c"}, //< No authority.
};

} // namespace lumo::test::url_password_cases
