#pragma once

#include <chrono>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test {

/// The loop's durations scaled down so that a camera test runs in seconds: a pull held 1 s (so
/// subscriptions asked for 12 s), healthy after 1 s, retries after 400 ms, stops that wait at most
/// 500 ms, an episode of pulls held to the rate over after 1 s without a hold.
inline DeviceAgent::Durations scaledLoopDurations()
{
    using namespace std::chrono_literals;
    DeviceAgent::Durations durations;
    durations.pullTimeout = 1s;
    durations.healthyLifetime = 1s;
    durations.retryDelay = 400ms;
    durations.shortRetryDelay = 50ms;
    durations.emptyPullPause = 100ms;
    durations.stopTimeout = 500ms;
    durations.pullCapQuiet = 1s;
    return durations;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin::test
