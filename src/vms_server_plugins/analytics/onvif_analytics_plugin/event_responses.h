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

/// The clock an answer's termination time was read against.
enum class CameraClock
{
    currentTime, //< The answer's own CurrentTime.
    lastCurrentTime, //< The camera's clock by the last answer that carried a CurrentTime.
    session, //< The session's reading of the camera's clock (GetSystemDateAndTime).
    httpDate, //< The answer's HTTP Date.
    ours, //< None of these: our own clock.
};

/// What an answer to a creation or a Renew carried of the camera's clock, and what is known of it
/// besides.
struct TerminationTimes
{
    const char* currentTime = nullptr; //< The answer's CurrentTime text; null when absent.
    const char* terminationTime = nullptr; //< The answer's TerminationTime text; null when absent.
    /// How far the camera's clock was ahead of ours by the last answer with a readable CurrentTime.
    std::optional<std::chrono::milliseconds> lastOffset;
    /// How far it was ahead when the session read it (Context::measuredClockOffset()).
    std::optional<std::chrono::seconds> sessionOffset;
    /// The time the answer's HTTP Date names (Session::answerDate()).
    std::optional<std::chrono::sys_seconds> httpDate;
};

/// What an answer tells of its subscription's end.
struct TerminationReading
{
    /// When the subscription ends on our steady clock; nothing without a readable TerminationTime.
    std::optional<std::chrono::steady_clock::time_point> end;
    /// What later answers without a CurrentTime are read with: this answer's offset when it
    /// carried a readable CurrentTime, else the last one.
    std::optional<std::chrono::milliseconds> lastOffset;
    CameraClock clock = CameraClock::ours; //< What the termination time was read against.
};

/**
 * Reads an answer's TerminationTime (an xs:dateTime in the camera's clock) against the camera's
 * clock as the answer tells it (its CurrentTime), else as the last answer that carried one told
 * it, else as the session read it, else as the answer's HTTP Date says; only without any of these
 * against our own clock. `steadyNow` and `systemNow` are our clocks when the answer came. The time
 * left is never negative (an end passed is `steadyNow`; read against our own clock, it is none: a
 * camera clock behind ours looks so) and at most a day (a camera's far future is not trusted
 * further). Whole
 * seconds of the camera's texts make an end read by an earlier answer's offset up to a second
 * early or late; one read by its own CurrentTime or Date is exact when the camera wrote both at
 * once.
 */
TerminationReading readTermination(const TerminationTimes& times,
    std::chrono::steady_clock::time_point steadyNow,
    std::chrono::system_clock::time_point systemNow);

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
