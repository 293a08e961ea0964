#pragma once

#include <chrono>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test {

/// The client's answer limit for the clients (and agents' clients) a test builds; the previous
/// limit comes back when the scope ends.
class ScopedResponseTimeout
{
public:
    explicit ScopedResponseTimeout(std::chrono::milliseconds timeout):
        m_previous(OnvifClient::responseTimeout())
    {
        OnvifClient::setResponseTimeout(timeout);
    }
    ~ScopedResponseTimeout() { OnvifClient::setResponseTimeout(m_previous); }

    ScopedResponseTimeout(const ScopedResponseTimeout&) = delete;
    ScopedResponseTimeout& operator=(const ScopedResponseTimeout&) = delete;

private:
    const std::chrono::milliseconds m_previous;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test
