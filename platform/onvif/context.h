#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QString>
#include <QtNetwork/QAuthenticator>

#include <platform/onvif/security_header_policy.h>
#include <platform/onvif/timeouts.h>
#include <platform/utils/url.h>

namespace lumo::onvif {

/// User credentials of a device. Never part of a text form or log line.
struct Credentials
{
    QString user;
    QString password;
};

/**
 * What a session needs to know about one device: its device-service URL, the credentials, the
 * transport time limits, the security-header policy learned so far, and the service URLs found.
 * Thread safety: every operation may be called from any thread.
 */
class Context
{
public:
    enum Flag: unsigned
    {
        noFlags = 0,
    };

    struct Params
    {
        std::optional<lumo::Url> url;
        std::optional<QAuthenticator> authenticator;
        Timeouts timeouts;
        SecurityHeaderPolicy securityHeaderPolicy;
        unsigned flags = noFlags;
    };

    /**
     * Without a user name in the authenticator, the user name and password of the URL's user
     * information are the credentials (used as every credential is: HTTP digest and WS-Security,
     * never HTTP Basic). The URL is kept without its user information.
     */
    explicit Context(Params params);

    /// The device-service URL without user information; empty when none was given.
    lumo::Url url() const;

    Timeouts timeouts() const;
    /// Replaces the time limits for every later wait of the transport.
    void setTimeouts(const Timeouts& timeouts);

    /// A value when a user name is set (the password may be empty).
    std::optional<Credentials> getCredentials() const;

    SecurityHeaderPolicy getHeaderPolicy() const;
    void setHeaderPolicyValue(SecurityHeaderPolicy::Value value, std::string_view operation);

    /// How far the device's clock is ahead of ours (negative: behind), as last learned; zero until
    /// a refused WS-Security token made the session ask. Tokens are dated in the device's time.
    std::chrono::seconds clockOffset() const;
    void setClockOffset(std::chrono::seconds offset);

    /// How far the device's clock was ahead of ours when the session last read it, to the second,
    /// also within the tolerance that leaves clockOffset() at zero; nothing until a time answer
    /// was read. What the device's other times are read with when they come without its own.
    std::optional<std::chrono::seconds> measuredClockOffset() const;
    void setMeasuredClockOffset(std::chrono::seconds offset);

    /// The URL found for a service namespace, when it was looked up before.
    std::optional<lumo::Url> serviceUrl(std::string_view serviceNamespace) const;
    void setServiceUrl(std::string_view serviceNamespace, const lumo::Url& url);

    unsigned flags() const { return m_flags; }

private:
    mutable std::mutex m_mutex; //< Guards everything below.
    lumo::Url m_url;
    std::optional<Credentials> m_credentials;
    Timeouts m_timeouts;
    SecurityHeaderPolicy m_headerPolicy;
    std::map<std::string, lumo::Url, std::less<>> m_serviceUrls;
    std::chrono::seconds m_clockOffset{0};
    std::optional<std::chrono::seconds> m_measuredClockOffset;
    const unsigned m_flags;
};

} // namespace lumo::onvif
