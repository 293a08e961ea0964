#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <platform/log/tag.h>
#include <platform/utils/url.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

// Generated SOAP types stay out of this header: the answers are taken by pointer or reference.
class _onvifEvents__CreatePullPointSubscriptionResponse;
class _onvifEvents__PullMessagesResponse;
class _onvifEvents__GetEventPropertiesResponse;

// What the event client makes of the camera's answers once the bindings have read them, free of
// the client so that the fuzz programs run the very same path. Log lines go under `logTag`.

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The pull point a CreatePullPointSubscription answer names; null (a failed call) gives nothing
 * and the line "CreatePullPointSubscription: Failed". Nothing either when the reference
 * parameters are unusable (more than SubscriptionIdXmlParser::kMaxSize bytes in all, or not
 * readable), when an address is given but does not resolve against `eventServiceUrl` to an
 * http(s) URL with a host, or when the answer names neither an address nor a subscription id.
 * The pull point's endpoint is its address with the host and port of `deviceUrl`, or `deviceUrl`
 * itself when there is no address.
 */
std::optional<PullPoint> processCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response, const lumo::log::Tag& logTag,
    const lumo::Url& eventServiceUrl, const lumo::Url& deviceUrl);

/// What a CreatePullPointSubscription answer names.
struct CreationAnswer
{
    /// The subscription, as processCreatePullPointSubscriptionResponse() gives it.
    std::optional<PullPoint> pullPoint;
    /**
     * Set when the answer is not used yet still names a subscription the camera can be asked to
     * end: by its subscription id through `deviceUrl` (an unusable address), or at its address
     * without reference parameters (unusable ones) when that address is the subscription's own
     * (its path and query are neither `eventServiceUrl`'s nor `deviceUrl`'s). Only to be
     * unsubscribed: the camera made it.
     */
    std::optional<PullPoint> rejected;
};

/**
 * processCreatePullPointSubscriptionResponse(), and what an answer it rejects still names of the
 * subscription.
 */
CreationAnswer readCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response, const lumo::log::Tag& logTag,
    const lumo::Url& eventServiceUrl, const lumo::Url& deviceUrl);

/**
 * How long a subscription has left by an answer's TerminationTime and CurrentTime (xs:dateTime
 * texts, null when absent), both in the camera's clock; without a readable CurrentTime, against
 * our clock shifted by `cameraClockOffset`. Nothing without a readable TerminationTime. Never
 * negative, and at most a day (a camera's far future is not trusted further).
 */
std::optional<std::chrono::milliseconds> subscriptionTimeLeft(const char* currentTime,
    const char* terminationTime, std::chrono::seconds cameraClockOffset);

/**
 * The messages of a PullMessages answer that parse, in order (possibly none); null (a failed
 * call) gives nothing. Each message that does not parse is logged and skipped.
 */
std::optional<std::vector<NotificationMessageHolder>> processPullMessagesResponse(
    const _onvifEvents__PullMessagesResponse* response, const lumo::log::Tag& logTag);

/** A GetEventProperties answer's records; "Failed to parse topic set: <why>" when its tree fails. */
Expected<GetEventPropertiesResponse> processGetEventPropertiesResponse(
    const _onvifEvents__GetEventPropertiesResponse& response);

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
