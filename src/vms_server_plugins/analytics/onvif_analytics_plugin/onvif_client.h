#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>

#include <platform/log/tag.h>
#include <platform/network/aio/basic_pollable.h>
#include <platform/onvif/context.h>
#include <platform/onvif/session.h>
#include <platform/onvif/timeouts.h>
#include <platform/utils/move_only_func.h>
#include <platform/utils/url.h>
#include <sdk/i_device_info.h>
#include <sdk/result.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

// Generated SOAP types stay out of this header; the private makers and processors use them by
// pointer only.
struct soap;
class _onvifEvents__CreatePullPointSubscriptionResponse;
class _onvifEvents__PullMessagesResponse;
class _wsnt__RenewResponse;
class _wsnt__UnsubscribeResponse;

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

/**
 * The ONVIF event client of one camera: event-service test, GetEventProperties, and the PullPoint
 * subscription calls (CreatePullPointSubscription, PullMessages, Renew, Unsubscribe) with their
 * WS-Addressing headers and the camera's subscription id.
 *
 * Every SOAP object (requests, headers, responses) belongs to the session's collector and lives
 * until clearAllocatedMemory() or the client's destruction; the records handed out are copies.
 *
 * Asynchronous calls: each request is made on the calling thread and runs on a fiber of the
 * session. The handler is called at most once, never inside the call, on the client's aio thread,
 * with the result (empty optional or false on any failure). It is not called when the client is
 * stopped first, or when a newer request is started before it completed (the session abandons the
 * older one). Each request has limits of its own: responseTimeout() for connecting, for sending
 * and for each wait for the answer (plus the hold for a pull's answer), their sum for the whole
 * exchange. The synchronous calls keep the session's limits (10 s each; connecting
 * responseTimeout()).
 *
 * @par Thread Safety
 * Distinct objects: safe. Shared objects: unsafe. The client holds no lock: its owner issues one
 * request at a time and calls clearAllocatedMemory() only between requests.
 */
class OnvifClient final: public lumo::network::aio::BasicPollable
{
public:
    using PullPointHandler = lumo::MoveOnlyFunc<void(std::optional<PullPoint>)>;
    using MessagesHandler =
        lumo::MoveOnlyFunc<void(std::optional<std::vector<NotificationMessageHolder>>)>;
    using BoolHandler = lumo::MoveOnlyFunc<void(bool)>;

    /// How long a camera may take for each step of an asynchronous request (connecting, sending,
    /// each wait for the answer) beyond the time the request asks it to wait (a pull's hold). A
    /// camera server that holds a 60 s pull answers within 61 s; a Renew is answered at once.
    /// Also the connect limit (name lookup included) of the synchronous calls.
    static constexpr std::chrono::milliseconds kDefaultResponseTimeout{10000};

    /// Replaces the response timeout for clients built from now on (tests scale it down, the
    /// synchronous calls' connect limit with it, so that a camera out of reach fails in a fraction
    /// of the 10 s; production code never calls this). Any thread.
    static void setResponseTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds responseTimeout();

    /**
     * Sets up the session for the device's ONVIF URL with its login and password (texts read as
     * UTF-8, null as empty). Sends nothing. Bound to no particular aio thread until
     * bindToAioThread().
     * @throws std::invalid_argument "Invalid URL: <url>" when the device's url is not a valid URL.
     */
    OnvifClient(const lumo::sdk::IDeviceInfo& deviceInfo, lumo::log::Tag logTag);

    /** Sends nothing. Precondition: stopped (pleaseStopSync()) or never used asynchronously. */
    ~OnvifClient() override;

    OnvifClient(const OnvifClient&) = delete;
    OnvifClient& operator=(const OnvifClient&) = delete;

    /** Whether the device offers the ONVIF event service. Blocks the calling thread. */
    bool isServiceSupported();
    /**
     * The same, telling a camera that could not be reached (with the transport's error) from one
     * whose answers say it has no event service. Blocks the calling thread; a camera out of reach
     * costs the limits of one request (GetServices), with no GetCapabilities after it.
     */
    lumo::onvif::Session::ServiceSupport serviceSupport();

    /**
     * The camera's event properties, on the calling thread (blocking). Failure: "unauthorized"
     * when the camera refused the credentials, else "otherError", with the fault's description;
     * "otherError" "Failed to parse topic set: <why>" for a topic tree that does not parse.
     */
    lumo::sdk::Result<GetEventPropertiesResponse> getEventProperties();

    /**
     * Creates a PullPoint subscription with the initial termination time (none: the request names
     * none, and the camera grants its own default). The handler gets the pull point, or nothing
     * when the call failed or the camera named neither a valid address nor a subscription id.
     * Precondition: clearAllocatedMemory() is the owner's to call beforehand.
     */
    void createPullPointSubscriptionAsync(
        std::optional<std::chrono::seconds> initialTerminationTime, PullPointHandler handler);

    /**
     * Pulls at most `messageLimit` messages, waiting up to `timeout` on the camera (whole seconds
     * for cameras; a fraction is written as one): the answer is waited for `receiveLimit`, by
     * default `timeout` plus the response timeout. The handler gets the messages that parse
     * (possibly none), or nothing when the call failed.
     */
    void pullMessagesAsync(const PullPoint& pullPoint, std::chrono::milliseconds timeout,
        int messageLimit, MessagesHandler handler,
        std::optional<std::chrono::milliseconds> receiveLimit = std::nullopt);

    /** Renews the subscription for `terminationTime`; the handler gets false on failure. */
    void renewSubscriptionAsync(
        const PullPoint& pullPoint, std::chrono::seconds terminationTime, BoolHandler handler);

    /** Ends the subscription; the handler gets false on failure. */
    void unsubscribeAsync(const PullPoint& pullPoint, BoolHandler handler);

    /**
     * What went wrong in the last exchange, without credentials; empty when it succeeded. Read in
     * the handler of a failed request (the next request replaces it).
     */
    QString lastFault() const;

    /**
     * Whether the last exchange failed without an answer from the camera: no connection, a reset
     * or a close before the whole answer, no answer in time. False for an answer that refused the
     * request (a SOAP fault, an HTTP error, an answer that is not the operation's). Read in the
     * handler of a failed request.
     */
    bool lastFailureWasUnanswered() const;

    /**
     * Whether the last exchange was refused with a fault whose subcode is ResourceUnknownFault
     * (of any namespace): the camera no longer knows the subscription. Read in the handler of a
     * failed request.
     */
    bool lastFaultIsResourceUnknown() const;

    /**
     * Whether the last exchange was refused with a fault about the termination time asked for: its
     * subcode is UnacceptableInitialTerminationTimeFault or UnacceptableTerminationTimeFault (of
     * any namespace), or its reason names the termination time. Read in the handler of a failed
     * request.
     */
    bool lastFaultIsUnacceptableTerminationTime() const;

    /**
     * The subscription the last CreatePullPointSubscription answer named although it gave no pull
     * point (an address that cannot be used, with an id that reaches the subscription through the
     * device URL; or reference parameters that cannot be used, with a usable address that is the
     * subscription's own, not a service's URL shared by every subscription): the camera
     * holds it, so it is to be unsubscribed, never pulled. Read in the creation's handler.
     */
    std::optional<PullPoint> rejectedSubscription() const;

    /**
     * When the subscription ends, on the steady clock, by the last answer to a creation or a Renew
     * that named its termination time, read in the camera's clock: by the answer's CurrentTime,
     * else by that of the last answer that had one, else by the session's reading of the camera's
     * clock, else by the answer's HTTP Date, only else by ours (see readTermination()). Nothing
     * when that answer named none, or the request failed. Read in the handler.
     */
    std::optional<std::chrono::steady_clock::time_point> subscriptionEnd() const;

    /**
     * The longest one attempt of an asynchronous request may take (connecting, sending, the
     * answer) when the camera may hold it for `hold`.
     */
    std::chrono::milliseconds exchangeLimit(std::chrono::milliseconds hold = {}) const;

    /// The response timeout this client was built with (see responseTimeout()).
    std::chrono::milliseconds ownResponseTimeout() const { return m_responseTimeout; }

    /**
     * Frees every SOAP object of earlier requests. Precondition: no request in flight and no
     * response in use.
     */
    void clearAllocatedMemory();

    /** Binds the client and its session to the thread. Precondition: nothing pending. */
    void bindToAioThread(lumo::network::aio::AbstractAioThread* aioThread) override;

    /**
     * The SOAP engine's send hook: passes each outgoing chunk to the engine's own send function,
     * with the plain SubscriptionId placeholder of the request's header rewritten in place into
     * the subscription's reference parameters (same byte count). Returns what the engine's send
     * function returns.
     */
    int sendImpl(const char* data, std::size_t length);

protected:
    /** Stops the pollable base, then the session synchronously. */
    void stopWhileInAioThread() override;

private:
    using SendFunction = int (*)(struct soap*, const char*, std::size_t);

    struct soap* engine();

    /// The limits of an asynchronous request whose answer the camera may hold for `hold`.
    lumo::onvif::Timeouts requestTimeouts(std::chrono::milliseconds hold = {},
        std::optional<std::chrono::milliseconds> receiveLimit = std::nullopt) const;

    auto makeCreatePullPointSubscriptionRequest(
        std::optional<std::chrono::seconds> initialTerminationTime);
    auto makePullMessagesRequest(
        const PullPoint& pullPoint, std::chrono::milliseconds timeout, int messageLimit);
    auto makeRenewRequest(const PullPoint& pullPoint, std::chrono::seconds terminationTime);
    auto makeUnsubscribeRequest(const PullPoint& pullPoint);

    std::optional<PullPoint> processCreatePullPointSubscriptionResponse(
        const _onvifEvents__CreatePullPointSubscriptionResponse* response);
    std::optional<std::vector<NotificationMessageHolder>> processPullMessagesResponse(
        const _onvifEvents__PullMessagesResponse* response) const;
    bool processRenewResponse(const _wsnt__RenewResponse* response);
    /// subscriptionEnd() by an answer's texts (null when absent), and the camera's clock by its
    /// CurrentTime.
    void noteTermination(const char* currentTime, const char* terminationTime);
    bool processUnsubscribeResponse(const _wsnt__UnsubscribeResponse* response) const;

private:
    lumo::log::Tag m_logTag;
    lumo::onvif::Context m_context;
    lumo::onvif::Session m_session; //< Built on m_context; owns the engine and every SOAP object.
    SendFunction m_savedSend = nullptr; //< The engine's send function before the hook went in.
    lumo::Url m_deviceUrl;
    const std::chrono::milliseconds m_responseTimeout; //< responseTimeout() when built.
    /// What the send hook writes for the request being sent: its reference parameters' XML.
    std::string m_referenceParametersXml;
    // What the last answer told beyond its result; see the accessors.
    std::optional<PullPoint> m_rejectedSubscription;
    std::optional<std::chrono::steady_clock::time_point> m_subscriptionEnd;
    /// How far the camera's clock is ahead of ours by the last answer that carried its
    /// CurrentTime; what answers without one are read with.
    std::optional<std::chrono::milliseconds> m_cameraClockOffset;
};

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
