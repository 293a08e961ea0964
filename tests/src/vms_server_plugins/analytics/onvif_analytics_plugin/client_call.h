#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test {

/// Runs an operation on the client's thread, as the device agent does, and waits at most `wait`
/// for its handler; empty when the handler did not come in time.
template<typename Value, typename Start>
std::optional<Value> runOnClientThread(
    OnvifClient& client, Start start, std::chrono::milliseconds wait = std::chrono::seconds(5))
{
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    client.post(
        [&client, start = std::move(start), promise]() mutable
        {
            start(client, [promise](Value value) { promise->set_value(std::move(value)); });
        });
    if (future.wait_for(wait) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test
