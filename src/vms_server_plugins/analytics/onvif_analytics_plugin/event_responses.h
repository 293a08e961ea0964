#pragma once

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
