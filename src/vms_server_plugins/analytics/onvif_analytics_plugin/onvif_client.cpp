#include "onvif_client.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QTimeZone>
#include <QtNetwork/QAuthenticator>

#include <platform/onvif/services.h>
#include <platform/onvif/session_execute.h>
#include <platform/onvif/soap/soapH.h>
#include <platform/utils/assert.h>
#include <platform/utils/formatter.h>
#include <platform/utils/scoped_garbage_collector.h>
#include <platform/utils/uuid.h>
#include <sdk/helpers/error.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

using namespace std::chrono_literals;
using lumo::onvif::ExecuteParams;
using lumo::onvif::SecurityHeaderPolicy;
using lumo::onvif::Timeouts;
namespace services = lumo::onvif::services;

namespace {

// Qt's invalid default zone: a message time without an offset is then read as UTC.
const QTimeZone kUtcTimeZone;

constexpr Timeouts kDefaultTimeouts{10s, 10s, 10s, 1s};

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
    return collector.create<std::string>(text)->data();
}

std::string toOnvifTime(std::chrono::seconds duration)
{
    return "PT" + std::to_string(duration.count()) + "S";
}

SOAP_ENV__Header* createRequestHeader(lumo::utils::ScopedGarbageCollector& collector,
    const PullPoint& pullPoint, const lumo::Url& serviceUrl, std::string_view action)
{
    auto* header = collector.create<SOAP_ENV__Header>();

    if (!pullPoint.address.isEmpty())
        header->wsa5__To = copyText(collector, pullPoint.address.toStdString());
    else if (LUMO_ASSERT(!serviceUrl.isEmpty()))
        header->wsa5__To = copyText(collector, serviceUrl.toStdString());

    if (!pullPoint.subscriptionId.isEmpty())
    {
        header->SubscriptionId = copyText(collector,
            SubscriptionTagHandler::surroundWithExtraSpace(pullPoint.subscriptionId));
    }

    auto* replyTo = collector.create<wsa5__EndpointReferenceType>();
    replyTo->Address = copyText(collector, lumo::onvif::kAnonymousAddress);
    header->wsa5__ReplyTo = replyTo;

    header->wsa5__Action = copyText(collector, action);
    return header;
}

int sendTrampoline(struct soap* engine, const char* data, std::size_t length)
{
    return static_cast<OnvifClient*>(engine->user)->sendImpl(data, length);
}

} // namespace

OnvifClient::OnvifClient(const lumo::sdk::IDeviceInfo& deviceInfo, lumo::log::Tag logTag):
    lumo::network::aio::BasicPollable(/*aioThread*/ nullptr),
    m_logTag(std::move(logTag)),
    m_context(makeContextParams(deviceInfo)),
    // On the client's thread from the start, so the client and its session never disagree.
    m_session(&m_context, getAioThread()),
    m_savedSend(m_session.engine()->fsend),
    m_deviceUrl(fromSdkText(deviceInfo.url()))
{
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
    m_session.clearAllocatedMemory();

    // The engine outlives this body by a few members; it must not call back into a dead client.
    engine()->fsend = m_savedSend;
    engine()->user = nullptr;
}

struct soap* OnvifClient::engine()
{
    return m_session.engine();
}

bool OnvifClient::isServiceSupported()
{
    return m_session.isServiceSupported("Event", lumo::onvif::kEventServiceNamespace);
}

lumo::sdk::Result<GetEventPropertiesResponse> OnvifClient::getEventProperties()
{
    using lumo::sdk::ErrorCode;

    auto* request = m_session.createRequest<services::Event::GetEventProperties>();
    const auto* response = m_session.execute(request);
    if (!response)
    {
        const ErrorCode code = lumo::onvif::wasNotAuthenticated(engine())
            ? ErrorCode::unauthorized
            : ErrorCode::otherError;
        return lumo::sdk::error(code, lumo::onvif::describeFault(engine()).toStdString());
    }

    GetEventPropertiesResponse result;
    result.fixedTopicSet = response->wsnt__FixedTopicSet;
    if (response->wstop__TopicSet)
    {
        auto topics = Topic::parse(*response->wstop__TopicSet);
        if (!topics)
        {
            return lumo::sdk::error(ErrorCode::otherError,
                lumo::format("Failed to parse topic set: %1", topics.error()).toStdString());
        }
        result.topics = std::move(topics).value();
    }
    return result;
}

auto OnvifClient::makeCreatePullPointSubscriptionRequest(
    std::chrono::seconds initialTerminationTime)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::Event::CreatePullPointSubscription>();
    request->InitialTerminationTime = copyText(collector, toOnvifTime(initialTerminationTime));

    // Not the event service's address: cameras route this call by the device URL.
    engine()->header = createRequestHeader(
        collector, PullPoint(), m_deviceUrl, kCreatePullPointSubscriptionAction);

    LUMO_LOG(5, m_logTag, "CreatePullPointSubscription: %1", initialTerminationTime);
    return request;
}

auto OnvifClient::makePullMessagesRequest(
    const PullPoint& pullPoint, std::chrono::seconds timeout, int messageLimit)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::PullPointSubscription::PullMessages>();
    request->Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    request->MessageLimit = messageLimit;

    auto* header = createRequestHeader(collector, pullPoint, m_deviceUrl, kPullMessagesAction);
    header->wsa5__MessageID = copyText(collector, lumo::Uuid::createUuid().toSimpleStdString());
    engine()->header = header;

    // The camera may hold the pull for the whole timeout before it answers.
    m_context.setTimeouts(Timeouts(10s, 2 * timeout, 10s, 1s));

    LUMO_LOG(5, m_logTag, "PullMessages: timeout %1, limit %2, %3",
        timeout, messageLimit, pullPoint.address);
    return request;
}

auto OnvifClient::makeRenewRequest(const PullPoint& pullPoint, std::chrono::seconds terminationTime)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::SubscriptionManager::Renew>();
    request->TerminationTime = copyText(collector, toOnvifTime(terminationTime));

    engine()->header = createRequestHeader(collector, pullPoint, m_deviceUrl, kRenewAction);

    LUMO_LOG(5, m_logTag, "Renew: interval %1, %2", terminationTime, pullPoint.address);
    return request;
}

auto OnvifClient::makeUnsubscribeRequest(const PullPoint& pullPoint)
{
    auto& collector = m_session.garbageCollector();
    auto* request = m_session.createRequest<services::SubscriptionManager::Unsubscribe>();

    engine()->header = createRequestHeader(collector, pullPoint, m_deviceUrl, kUnsubscribeAction);

    LUMO_LOG(5, m_logTag, "Unsubscribe: %1", pullPoint.address);
    return request;
}

void OnvifClient::createPullPointSubscriptionAsync(
    std::chrono::seconds initialTerminationTime, PullPointHandler handler)
{
    auto* request = makeCreatePullPointSubscriptionRequest(initialTerminationTime);
    m_session.executeAsync(request,
        [this, handler = std::move(handler)](
            const _onvifEvents__CreatePullPointSubscriptionResponse* response)
        {
            handler(processCreatePullPointSubscriptionResponse(response));
        });
}

void OnvifClient::pullMessagesAsync(const PullPoint& pullPoint, std::chrono::seconds timeout,
    int messageLimit, MessagesHandler handler)
{
    auto* request = makePullMessagesRequest(pullPoint, timeout, messageLimit);
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString()},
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
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString()},
        [this, handler = std::move(handler)](const _wsnt__RenewResponse* response)
        {
            handler(processRenewResponse(response));
        });
}

void OnvifClient::unsubscribeAsync(const PullPoint& pullPoint, BoolHandler handler)
{
    auto* request = makeUnsubscribeRequest(pullPoint);
    m_session.executeAsync(request,
        ExecuteParams{/*acceptFault*/ false, pullPoint.endpointUrl.toStdString()},
        [this, handler = std::move(handler)](const _wsnt__UnsubscribeResponse* response)
        {
            handler(processUnsubscribeResponse(response));
        });
}

std::optional<PullPoint> OnvifClient::processCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response) const
{
    if (!response)
    {
        LUMO_LOG(5, m_logTag, "CreatePullPointSubscription: Failed");
        return std::nullopt;
    }

    const wsa5__EndpointReferenceType& reference = response->SubscriptionReference;

    std::optional<QString> subscriptionId;
    if (const auto* parameters = reference.ReferenceParameters;
        parameters && parameters->__size > 0 && parameters->__any && parameters->__any[0])
    {
        QByteArray xml(parameters->__any[0]);
        QBuffer buffer(&xml);
        buffer.open(QIODevice::ReadOnly);
        subscriptionId = SubscriptionIdXmlParser::parse(&buffer);
    }

    std::optional<lumo::Url> address;
    if (reference.Address)
    {
        lumo::Url url(reference.Address);
        if (url.isValid())
            address = std::move(url);
    }

    if (!address && !subscriptionId)
        return std::nullopt;

    PullPoint pullPoint;
    pullPoint.subscriptionId = subscriptionId.value_or(QString());
    if (address)
    {
        pullPoint.address = *address;
        // Cameras often name an address they cannot be reached at (another interface, a NAT's
        // inside): the subscription is reached through the host and port the device was found at.
        pullPoint.endpointUrl = *address;
        pullPoint.endpointUrl.setHost(m_deviceUrl.host());
        pullPoint.endpointUrl.setPort(m_deviceUrl.port(-1));
    }
    else
    {
        pullPoint.endpointUrl = m_deviceUrl;
    }
    return pullPoint;
}

std::optional<std::vector<NotificationMessageHolder>> OnvifClient::processPullMessagesResponse(
    const _onvifEvents__PullMessagesResponse* response) const
{
    if (!response)
        return std::nullopt;

    std::vector<NotificationMessageHolder> messages;
    messages.reserve(response->wsnt__NotificationMessage.size());
    for (const wsnt__NotificationMessageHolderType* holder: response->wsnt__NotificationMessage)
    {
        if (!holder)
            continue;

        auto message = NotificationMessageHolder::parse(*holder, kUtcTimeZone);
        if (!message)
        {
            LUMO_LOG(5, m_logTag, "Failed to parse notification message: %1", message.error());
            continue;
        }
        messages.push_back(std::move(message).value());
    }
    return messages;
}

bool OnvifClient::processRenewResponse(const _wsnt__RenewResponse* response) const
{
    if (!response)
    {
        LUMO_LOG(5, m_logTag, "Renew: Failed");
        return false;
    }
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

void OnvifClient::clearAllocatedMemory()
{
    m_session.clearAllocatedMemory();
}

void OnvifClient::bindToAioThread(lumo::network::aio::AbstractAioThread* aioThread)
{
    BasicPollable::bindToAioThread(aioThread);
    m_session.bindToAioThread(aioThread);
}

void OnvifClient::stopWhileInAioThread()
{
    BasicPollable::stopWhileInAioThread();
    m_session.pleaseStopSync();
}

int OnvifClient::sendImpl(const char* data, std::size_t length)
{
    const std::string_view chunk(data, length);

    const std::size_t openingTag = SubscriptionTagHandler::findOpeningTagPosition(chunk);
    if (openingTag == SubscriptionTagHandler::kNotFound)
        return m_savedSend(engine(), data, length);

    const std::size_t closingTag = SubscriptionTagHandler::findClosingTagPosition(chunk);
    if (closingTag == SubscriptionTagHandler::kNotFound)
        return m_savedSend(engine(), data, length);

    std::string rewritten(chunk);
    SubscriptionTagHandler::replaceOpeningTag(&rewritten, openingTag);
    SubscriptionTagHandler::replaceClosingTag(&rewritten, closingTag);
    return m_savedSend(engine(), rewritten.data(), rewritten.size());
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
