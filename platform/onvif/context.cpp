/*
 * Holds one device's context behind one mutex. Each getter copies a member out under the lock, and
 * each setter replaces one under it, so a reader on another thread never sees a half-written
 * value. Credentials are settled once, in the constructor, and nothing later changes them.
 */
#include "context.h"

namespace lumo::onvif {

// A missing URL leaves an empty one; a given URL is stored without its user information.
Context::Context(Params params):
    m_url(params.url ? params.url->withoutUserInfo() : lumo::Url()),
    m_timeouts(params.timeouts),
    m_headerPolicy(std::move(params.securityHeaderPolicy)),
    m_flags(params.flags)
{
    // The authenticator wins when it names a user. Otherwise a valid URL with a user name supplies
    // both values. With neither, m_credentials stays empty.
    if (params.authenticator && !params.authenticator->user().isEmpty())
        m_credentials = Credentials{params.authenticator->user(), params.authenticator->password()};
    else if (params.url && params.url->isValid() && !params.url->userName().isEmpty())
        m_credentials = Credentials{params.url->userName(), params.url->password()};
}

lumo::Url Context::url() const
{
    std::lock_guard lock(m_mutex);
    return m_url;
}

Timeouts Context::timeouts() const
{
    std::lock_guard lock(m_mutex);
    return m_timeouts;
}

void Context::setTimeouts(const Timeouts& timeouts)
{
    std::lock_guard lock(m_mutex);
    m_timeouts = timeouts;
}

std::optional<Credentials> Context::getCredentials() const
{
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

SecurityHeaderPolicy Context::getHeaderPolicy() const
{
    std::lock_guard lock(m_mutex);
    return m_headerPolicy;
}

void Context::setHeaderPolicyValue(SecurityHeaderPolicy::Value value, std::string_view operation)
{
    std::lock_guard lock(m_mutex);
    // A repeated operation overwrites its earlier value rather than adding an entry.
    m_headerPolicy.operations.insert_or_assign(std::string(operation), value);
}

std::chrono::seconds Context::clockOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_clockOffset;
}

void Context::setClockOffset(std::chrono::seconds offset)
{
    std::lock_guard lock(m_mutex);
    m_clockOffset = offset;
}

std::optional<std::chrono::seconds> Context::measuredClockOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_measuredClockOffset;
}

void Context::setMeasuredClockOffset(std::chrono::seconds offset)
{
    std::lock_guard lock(m_mutex);
    m_measuredClockOffset = offset;
}

std::optional<lumo::Url> Context::serviceUrl(std::string_view serviceNamespace) const
{
    std::lock_guard lock(m_mutex);
    // The map's transparent comparator finds the string_view without building a std::string.
    const auto it = m_serviceUrls.find(serviceNamespace);
    if (it == m_serviceUrls.end())
        return std::nullopt;
    return it->second;
}

void Context::setServiceUrl(std::string_view serviceNamespace, const lumo::Url& url)
{
    std::lock_guard lock(m_mutex);
    m_serviceUrls.insert_or_assign(std::string(serviceNamespace), url);
}

} // namespace lumo::onvif
