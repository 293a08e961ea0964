/*
 * Runs the ONVIF event calls for one camera over a single SOAP session built from the device's URL
 * and credentials. The event-service checks and GetEventProperties block the calling thread, while
 * CreatePullPointSubscription, PullMessages, Renew and Unsubscribe run asynchronously on the
 * session. Each make…Request function builds its request in the session's collector and installs a
 * WS-Addressing header on the shared engine. It also stores the subscription's
 * reference-parameters XML in the client, so the engine's send hook (sendTrampoline into sendImpl)
 * can rewrite the header's SubscriptionId placeholder into that XML as the bytes go out. Answers
 * go through the process… functions, which record the rejected subscription, the subscription end
 * and the camera's clock offset for the accessors to read in the handler. Because the header and
 * the stored XML belong to the one engine, a request has to be made and sent before the next one
 * is made.
 */
#include "onvif_client.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>
#include <QtNetwork/QAuthenticator>

#include <platform/onvif/services.h>
#include <platform/onvif/session_execute.h>
#include <platform/onvif/soap_fault.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/utils/assert.h>
#include <platform/utils/formatter.h>
#include <platform/utils/scoped_garbage_collector.h>
#include <platform/utils/to_string.h>
#include <platform/utils/uuid.h>
#include <sdk/helpers/error.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;
using lumo::onvif::ExecuteParams;
using lumo::onvif::SecurityHeaderPolicy;
using lumo::onvif::Timeouts;
namespace services = lumo::onvif::services;

namespace {

// The synchronous calls' (the compatibility test, GetEventProperties), and what the
// asynchronous ones start from.
constexpr Timeouts kDefaultTimeouts{10s, 10s, 10s, 1s};

// Process-wide and atomic so any thread may set it; only clients and context parameters built
// after a change see the new value, because the constructor copies it into m_responseTimeout.
std::atomic<std::chrono::milliseconds::rep> responseTimeoutMs{
    OnvifClient::kDefaultResponseTimeout.count()};

// The WS-Addressing Action URIs that go into each request's header, each composed from a namespace
// constant at static initialization.
const std::string kCreatePullPointSubscriptionAction = std::string(
    lumo::onvif::kEventServiceNamespace) + "/EventPortType/CreatePullPointSubscriptionRequest";
const std::string kPullMessagesAction = std::string(lumo::onvif::kEventServiceNamespace)
    + "/PullPointSubscription/PullMessagesRequest";
const std::string kRenewAction = std::string(lumo::onvif::kBaseNotificationNamespace)
    + "/SubscriptionManager/RenewRequest";
const std::string kUnsubscribeAction = std::string(lumo::onvif::kBaseNotificationNamespace)
    + "/SubscriptionManager/UnsubscribeRequest";

/// The SDK hands texts as UTF-8 C strings, null meaning none.
QString fromSdkText(const char* text)
{
    // An absent login or password becomes a null QString, which the authenticator reads as empty.
    return text ? QString::fromUtf8(text) : QString();
}

lumo::onvif::Context::Params makeContextParams(const lumo::sdk::IDeviceInfo& deviceInfo)
{
    QAuthenticator authenticator;
    authenticator.setUser(fromSdkText(deviceInfo.login()));
    authenticator.setPassword(fromSdkText(deviceInfo.password()));

    lumo::onvif::Context::Params params;
    params.url = lumo::Url(fromSdkText(deviceInfo.url()));
    params.authenticator = std::move(authenticator);
    params.timeouts = kDefaultTimeouts;
    // Overrides only the connect limit, so a response timeout scaled down in tests also shortens
    // how long the synchronous calls wait for a camera that cannot be reached.
    params.timeouts.connect = OnvifClient::responseTimeout();
    // Whether a security header is sent is left undetermined, for the session to settle, both in
    // general and for GetSystemDateAndTime.
    params.securityHeaderPolicy.leading = SecurityHeaderPolicy::undetermined;
    // The event operations are left out on purpose: the session learns each one by trial.
    params.securityHeaderPolicy.operations.emplace(
        "GetSystemDateAndTime", SecurityHeaderPolicy::undetermined);
    params.flags = lumo::onvif::Context::noFlags;
    return params;
}

/// A copy of the text that lives as long as the collector's other SOAP objects.
char* copyText(lumo::utils::ScopedGarbageCollector& collector, std::string_view text)
{
    // The std::string is owned by the collector, so the returned pointer, which the generated SOAP
    // structs hold, stays valid until the collector is cleared.
    return collector.create<std::string>(text)->data();
}

std::string toOnvifTime(std::chrono::seconds duration)
{
    // A relative ISO 8601 duration in whole seconds: 60 s becomes "PT60S".
    return "PT" + std::to_string(duration.count()) + "S";
}

/// `referenceParametersXml`: what the send hook writes in place of the header's plain
/// SubscriptionId element (see SubscriptionTagHandler); empty for none.
SOAP_ENV__Header* createRequestHeader(lumo::utils::ScopedGarbageCollector& collector,
    const PullPoint& pullPoint, const lumo::Url& serviceUrl, std::string_view action,
    std::string_view referenceParametersXml)
{
    // The header is allocated in the collector like the request, so it lives exactly as long as
    // the request's other SOAP objects.
    auto* header = collector.create<SOAP_ENV__Header>();

    // A URL's user information (a password) never goes on the wire.
    if (!pullPoint.address.isEmpty())
        header->wsa5__To = copyText(collector, pullPoint.address.withoutUserInfo().toStdString());
    else if (LUMO_ASSERT(!serviceUrl.isEmpty()))
        header->wsa5__To = copyText(collector, serviceUrl.withoutUserInfo().toStdString());

    // The placeholder goes in only when the subscription has reference parameters. sendImpl later
    // swaps it for the XML, keeping the same byte count, so the message length the engine has
    // counted still holds.
    if (!referenceParametersXml.empty())
    {
        header->SubscriptionId =
            copyText(collector, SubscriptionTagHandler::placeholderFor(referenceParametersXml));
    }

    // A reply is expected, so WS-Addressing requires a MessageID with the ReplyTo.
    auto* replyTo = collector.create<wsa5__EndpointReferenceType>();
    replyTo->Address = copyText(collector, lumo::onvif::kAnonymousAddress);
    header->wsa5__ReplyTo = replyTo;
    // A fresh MessageID for every request, so no two requests share one.
    header->wsa5__MessageID = copyText(collector, lumo::onvif::newMessageId());

    header->wsa5__Action = copyText(collector, action);
    return header;
}

/// What the requests of the subscription echo; a pull point that names only its id (not made from
/// a camera's answer) echoes it in the vendor namespace.
std::string referenceParametersXml(const PullPoint& pullPoint)
{
    // A pull point that carries only an id gets one synthesized SubscriptionId element in the
    // vendor namespace; otherwise the camera's own reference parameters are echoed.
    if (pullPoint.referenceParameters.empty() && !pullPoint.subscriptionId.isEmpty())
    {
        return SubscriptionTagHandler::referenceParametersXml({{QString::fromUtf8(
            SubscriptionTagHandler::kNamespace), "SubscriptionId", pullPoint.subscriptionId}});
    }
    return SubscriptionTagHandler::referenceParametersXml(pullPoint.referenceParameters);
}

int sendTrampoline(struct soap* engine, const char* data, std::size_t length)
{
    // The constructor stores the client in engine->user, which is how this plain C callback finds
    // the client whose request is being written.
    return static_cast<OnvifClient*>(engine->user)->sendImpl(data, length);
}

} // namespace

void OnvifClient::setResponseTimeout(std::chrono::milliseconds timeout)
{
    responseTimeoutMs = timeout.count();
}

std::chrono::milliseconds OnvifClient::responseTimeout()
{
    return std::chrono::milliseconds(responseTimeoutMs.load());
}

// The initializers rely on the header's member order: m_context is built before m_session, which
// keeps a pointer to it, and m_savedSend captures the engine's own send function before the hook
// replaces it.
OnvifClient::OnvifClient(const lumo::sdk::IDeviceInfo& deviceInfo, lumo::log::Tag logTag):
    lumo::network::aio::BasicPollable(/*aioThread*/ nullptr),
    m_logTag(std::move(logTag)),
    m_context(makeContextParams(deviceInfo)),
    // On the client's thread from the start, so the client and its session never disagree.
    m_session(&m_context, getAioThread()),
    m_savedSend(m_session.engine()->fsend),
    m_deviceUrl(fromSdkText(deviceInfo.url())),
    m_responseTimeout(responseTimeout())
{
    // This check runs after the session exists but before the hook goes in, so a throw leaves an
    // engine that never calls back into the unfinished client.
    if (!m_deviceUrl.isValid())
    {
        throw std::invalid_argument(
            lumo::format("Invalid URL: %1",
                lumo::urlTextWithoutPassword(fromSdkText(deviceInfo.url()))).toStdString());
    }

    engine()->user = this;
    engine()->fsend = &sendTrampoline;
}

OnvifClient::~OnvifClient()
{
    // The SOAP objects of the last request go with the client; the session is stopped first so
    // that no suspended request fiber still refers to them. Nothing is sent.
    m_session.pleaseStopSync();
    // Freeing happens after the stop, so no suspended fiber can touch a freed request or header.
    m_session.clearAllocatedMemory();

    // The engine outlives this body by a few members; it must not call back into a dead client.
    engine()->fsend = m_savedSend;
    // The saved send function and a null user are put back because the session and its engine are
    // destroyed after this body runs.
    engine()->user = nullptr;
}

struct soap* OnvifClient::engine()
{
    return m_session.engine();
}

// Example: with a 10 s response timeout and a 60 s hold, the answer may take 70 s, connecting and
// sending get 10 s each, and exchangeLimit sums them to 90 s. An explicit receiveLimit replaces
// only the 70 s.
Timeouts OnvifClient::requestTimeouts(
    std::chrono::milliseconds hold, std::optional<std::chrono::milliseconds> receiveLimit) const
{
    // Each request its own: a limit raised for a held pull must not leave a Renew or the
    // Unsubscribe of a failed subscription silent for as long.
    return Timeouts(m_responseTimeout, receiveLimit.value_or(hold + m_responseTimeout),
        m_responseTimeout, kDefaultTimeouts.accept);
}

bool OnvifClient::isServiceSupported()
{
    // Blocks and uses the session's default limits, not requestTimeouts().
    return m_session.isServiceSupported("Event", lumo::onvif::kEventServiceNamespace);
}

lumo::onvif::Session::ServiceSupport OnvifClient::serviceSupport()
{
    return m_session.serviceSupport("Event", lumo::onvif::kEventServiceNamespace);
}

lumo::sdk::Result<GetEventPropertiesResponse> OnvifClient::getEventProperties()
{
    using lumo::sdk::ErrorCode;

    auto* request = m_session.createRequest<services::Event::GetEventProperties>();
    // The synchronous execute keeps the context's limits: kDefaultTimeouts with the connect limit
    // taken from responseTimeout().
    const auto* response = m_session.execute(request);
    if (!response)
    {
        // The engine's state after the failed exchange tells a refused login apart from every
        // other failure. The description comes from the same engine.
        const ErrorCode code = lumo::onvif::wasNotAuthenticated(engine())
            ? ErrorCode::unauthorized
            : ErrorCode::otherError;
        return lumo::sdk::error(code, lumo::onvif::describeFault(engine()).toStdString());
    }

    // A topic set that fails to parse is reported with the parser's own message as otherError.
    auto result = processGetEventPropertiesResponse(*response);
    if (!result)
        return lumo::sdk::error(ErrorCode::otherError, result.error());
    return std::move(result).value();
}

auto OnvifClient::makeCreatePullPointSubscriptionRequest(
    std::optional<std::chrono::seconds> initialTerminationTime)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::Event::CreatePullPointSubscription>();
    if (initialTerminationTime)
        request->InitialTerminationTime = copyText(collector, toOnvifTime(*initialTerminationTime));

    // Not the event service's address: cameras route this call by the device URL.
    m_referenceParametersXml.clear();
    // An empty PullPoint makes the header's To the device URL. The cleared XML means the send hook
    // passes this request's bytes through unchanged.
    engine()->header = createRequestHeader(
        collector, PullPoint(), m_deviceUrl, kCreatePullPointSubscriptionAction, {});

    if (initialTerminationTime)
        LUMO_LOG(5, m_logTag, "CreatePullPointSubscription: %1", *initialTerminationTime);
    else
        LUMO_LOG(5, m_logTag, "CreatePullPointSubscription: no initial termination time");
    return request;
}

auto OnvifClient::makePullMessagesRequest(
    const PullPoint& pullPoint, std::chrono::milliseconds timeout, int messageLimit)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::PullPointSubscription::PullMessages>();
    // The generated field takes the hold as a count of milliseconds.
    request->Timeout = timeout.count();
    request->MessageLimit = messageLimit;

    // Stored on the client so sendImpl can find it while the engine writes this request; the next
    // make… call replaces it.
    m_referenceParametersXml = referenceParametersXml(pullPoint);
    engine()->header = createRequestHeader(
        collector, pullPoint, m_deviceUrl, kPullMessagesAction, m_referenceParametersXml);

    LUMO_LOG(5, m_logTag, "PullMessages: timeout %1, limit %2, %3",
        lumo::detail::secondsToString(timeout), messageLimit, pullPoint.address);
    return request;
}

auto OnvifClient::makeRenewRequest(const PullPoint& pullPoint, std::chrono::seconds terminationTime)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::SubscriptionManager::Renew>();
    // A relative termination time, for example "PT60S", measured from when the camera handles the
    // Renew.
    request->TerminationTime = copyText(collector, toOnvifTime(terminationTime));

    m_referenceParametersXml = referenceParametersXml(pullPoint);
    engine()->header = createRequestHeader(
        collector, pullPoint, m_deviceUrl, kRenewAction, m_referenceParametersXml);

    LUMO_LOG(5, m_logTag, "Renew: interval %1, %2", terminationTime, pullPoint.address);
    return request;
}

auto OnvifClient::makeUnsubscribeRequest(const PullPoint& pullPoint)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::SubscriptionManager::Unsubscribe>();

    m_referenceParametersXml = referenceParametersXml(pullPoint);
    engine()->header = createRequestHeader(
        collector, pullPoint, m_deviceUrl, kUnsubscribeAction, m_referenceParametersXml);

    LUMO_LOG(5, m_logTag, "Unsubscribe: %1", pullPoint.address);
    return request;
}

void OnvifClient::createPullPointSubscriptionAsync(
    std::optional<std::chrono::seconds> initialTerminationTime, PullPointHandler handler)
{
    auto* request = makeCreatePullPointSubscriptionRequest(initialTerminationTime);
    // No endpoint is passed here, unlike the other asynchronous calls, which send to the pull
    // point's endpoint URL. The limits carry no hold: connect, send and receive each get the
    // response timeout.
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, /*endpoint*/ std::nullopt, requestTimeouts()},
        [this, handler = std::move(handler)](
            const _onvifEvents__CreatePullPointSubscriptionResponse* response)
        {
            handler(processCreatePullPointSubscriptionResponse(response));
        });
}

void OnvifClient::pullMessagesAsync(const PullPoint& pullPoint, std::chrono::milliseconds timeout,
    int messageLimit, MessagesHandler handler, std::optional<std::chrono::milliseconds> receiveLimit)
{
    auto* request = makePullMessagesRequest(pullPoint, timeout, messageLimit);
    // The camera may hold the pull for the whole timeout before it answers.
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString(),
            requestTimeouts(timeout, receiveLimit)},
        [this, handler = std::move(handler)](const _onvifEvents__PullMessagesResponse* response)
        {
            handler(processPullMessagesResponse(response));
        });
}

void OnvifClient::renewSubscriptionAsync(
    const PullPoint& pullPoint, std::chrono::seconds terminationTime, BoolHandler handler)
{
    auto* request = makeRenewRequest(pullPoint, terminationTime);
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString(),
            requestTimeouts()},
        [this, handler = std::move(handler)](const _wsnt__RenewResponse* response)
        {
            handler(processRenewResponse(response));
        });
}

void OnvifClient::unsubscribeAsync(const PullPoint& pullPoint, BoolHandler handler)
{
    auto* request = makeUnsubscribeRequest(pullPoint);
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString(),
            requestTimeouts()},
        [this, handler = std::move(handler)](const _wsnt__UnsubscribeResponse* response)
        {
            handler(processUnsubscribeResponse(response));
        });
}

std::optional<PullPoint> OnvifClient::processCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response)
{
    // The event service's URL is used when the session knows it, else the device URL.
    // readCreatePullPointSubscriptionResponse decides between a usable pull point, a rejected
    // subscription, or neither.
    CreationAnswer answer = readCreatePullPointSubscriptionResponse(response, m_logTag,
        m_context.serviceUrl(lumo::onvif::kEventServiceNamespace).value_or(m_deviceUrl),
        m_deviceUrl);
    m_rejectedSubscription = std::move(answer.rejected);
    // Cleared before reading, so a failed creation, or one that names no termination time, leaves
    // subscriptionEnd() empty instead of stale.
    m_subscriptionEnd.reset();
    if (answer.pullPoint) //< A rejected subscription is only unsubscribed.
        noteTermination(response->wsnt__CurrentTime, response->wsnt__TerminationTime);
    return std::move(answer.pullPoint);
}

void OnvifClient::noteTermination(const char* currentTime, const char* terminationTime)
{
    // Every piece of evidence for the camera's clock is gathered here: this answer's CurrentTime,
    // the offset from an earlier answer, the session's measured offset and the HTTP Date.
    // readTermination picks among them in that order.
    TerminationTimes times;
    times.currentTime = currentTime;
    times.terminationTime = terminationTime;
    times.lastOffset = m_cameraClockOffset;
    times.sessionOffset = m_context.measuredClockOffset();
    times.httpDate = m_session.answerDate();
    // Both clocks are sampled at the same moment, so a termination time read in the camera's clock
    // can be mapped onto the steady clock.
    const TerminationReading reading = readTermination(
        times, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    // Kept for later answers that carry no CurrentTime.
    m_cameraClockOffset = reading.lastOffset;
    m_subscriptionEnd = reading.end;
}

std::optional<std::vector<NotificationMessageHolder>> OnvifClient::processPullMessagesResponse(
    const _onvifEvents__PullMessagesResponse* response) const
{
    return onvif_analytics_plugin::processPullMessagesResponse(response, m_logTag);
}

bool OnvifClient::processRenewResponse(const _wsnt__RenewResponse* response)
{
    // Reset first, so a failed Renew leaves no end time from the previous answer.
    m_subscriptionEnd.reset();
    if (!response)
    {
        LUMO_LOG(5, m_logTag, "Renew: Failed");
        return false;
    }
    noteTermination(response->CurrentTime, response->TerminationTime);
    return true;
}

bool OnvifClient::processUnsubscribeResponse(const _wsnt__UnsubscribeResponse* response) const
{
    if (!response)
    {
        LUMO_LOG(5, m_logTag, "Unsubscribe: Failed");
        return false;
    }
    return true;
}

QString OnvifClient::lastFault() const
{
    return lumo::onvif::describeFault(m_session.engine());
}

bool OnvifClient::lastFailureWasUnanswered() const
{
    // The transport reports every failure of the connection or of the answer's arrival by these;
    // an answer that came, however unusable, by its HTTP status or the engine's reading of it.
    const int error = m_session.engine()->error;
    return error == SOAP_TCP_ERROR || error == SOAP_EOF || error == SOAP_SSL_ERROR;
}

bool OnvifClient::lastFaultIsResourceUnknown() const
{
    // By the subcode's local name: the fault's code and envelope prefix vary by firmware.
    return lumo::onvif::faultSubcodeIs(m_session.engine(), "ResourceUnknownFault");
}

bool OnvifClient::lastFaultIsUnacceptableTerminationTime() const
{
    ::soap* const engine = m_session.engine();
    // Transport failures and failures before any answer count as false. Only a fault the camera
    // actually sent is examined.
    if (!lumo::onvif::isReceivedFault(engine))
        return false;
    if (lumo::onvif::faultSubcodeIs(engine, "UnacceptableInitialTerminationTimeFault")
        || lumo::onvif::faultSubcodeIs(engine, "UnacceptableTerminationTimeFault"))
    {
        return true;
    }
    // Cameras that have no such subcode say it in words ("InitialTerminationTime too long").
    const char* const reason = soap_fault_string(engine);
    if (!reason)
        return false;
    const QString text =
        QString::fromUtf8(reason, qsizetype(::strnlen(reason, 4096))).simplified();
    return text.contains(QStringLiteral("TerminationTime"), Qt::CaseInsensitive)
        || text.contains(QStringLiteral("termination time"), Qt::CaseInsensitive);
}

std::optional<PullPoint> OnvifClient::rejectedSubscription() const
{
    return m_rejectedSubscription;
}

std::optional<std::chrono::steady_clock::time_point> OnvifClient::subscriptionEnd() const
{
    return m_subscriptionEnd;
}

std::chrono::milliseconds OnvifClient::exchangeLimit(std::chrono::milliseconds hold) const
{
    const Timeouts timeouts = requestTimeouts(hold);
    // The three limits are summed because the exchange meets them one after another: connecting,
    // then sending, then waiting for the answer.
    return timeouts.connect + timeouts.send + timeouts.receive;
}

void OnvifClient::clearAllocatedMemory()
{
    m_session.clearAllocatedMemory();
}

void OnvifClient::bindToAioThread(lumo::network::aio::AbstractAioThread* aioThread)
{
    // The base is bound first, then the session, so the client and its session end up on the same
    // thread, as the constructor set up.
    BasicPollable::bindToAioThread(aioThread);
    m_session.bindToAioThread(aioThread);
}

void OnvifClient::stopWhileInAioThread()
{
    // The session is stopped synchronously, so once this returns no request fiber will run a
    // handler.
    BasicPollable::stopWhileInAioThread();
    m_session.pleaseStopSync();
}

int OnvifClient::sendImpl(const char* data, std::size_t length)
{
    const std::string_view chunk(data, length);
    // Fast path: a request with no reference parameters, or a chunk without the placeholder's
    // opening tag, is passed through untouched.
    if (m_referenceParametersXml.empty()
        || chunk.find(SubscriptionTagHandler::kOpeningTag) == std::string_view::npos)
    {
        return m_savedSend(engine(), data, length);
    }

    std::string rewritten(chunk);
    // When the element cannot be replaced, the original bytes go out unchanged rather than failing
    // the send.
    if (!SubscriptionTagHandler::replaceElement(&rewritten, m_referenceParametersXml))
        return m_savedSend(engine(), data, length);
    // The rewritten chunk keeps the original byte count, so the engine's bookkeeping of the
    // message length still holds. The saved send function's result is returned as is.
    return m_savedSend(engine(), rewritten.data(), rewritten.size());
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
