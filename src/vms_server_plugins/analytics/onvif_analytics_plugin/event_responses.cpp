#include "event_responses.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>

#include <platform/onvif/soap/soapH.h>
#include <platform/utils/formatter.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>
#include <vms_server_plugins/utils/log_utils.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {

namespace {

// Qt's invalid default zone: a message time without an offset is then read as UTC.
const QTimeZone kUtcTimeZone;

/// The subscription's address resolved against the event service's URL (a camera may name it
/// relative to that); nothing when the result is no absolute http(s) URL with a host.
std::optional<lumo::Url> resolveAddress(const QString& address, const lumo::Url& eventServiceUrl)
{
    // Read as every other URL text of the session is.
    const QUrl reference = lumo::Url(address.trimmed()).toQUrl();
    if (!reference.isValid())
        return std::nullopt;
    const QUrl resolved = reference.isRelative() && eventServiceUrl.isValid()
        ? eventServiceUrl.toQUrl().resolved(reference)
        : reference;
    const QString scheme = resolved.scheme().toLower();
    if (!resolved.isValid() || (scheme != "http" && scheme != "https") || resolved.host().isEmpty())
        return std::nullopt;
    lumo::Url url(resolved);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

/// The parameter a request echoes for one reference parameter the camera sent; nothing when its
/// namespace cannot be known (a prefix declared outside the parameter's own XML). An id whose
/// namespace is declared further out is taken to be in the vendor namespace, as it always was.
std::optional<ReferenceParameter> echoedParameter(
    const std::optional<SubscriptionIdXmlParser::Element>& element)
{
    if (!element)
        return std::nullopt;
    ReferenceParameter parameter;
    parameter.localName = element->name.localName;
    parameter.text = element->text;
    if (element->name.namespaceUri)
        parameter.namespaceUri = *element->name.namespaceUri;
    else if (parameter.localName == QLatin1String("SubscriptionId"))
        parameter.namespaceUri = QString::fromUtf8(SubscriptionTagHandler::kNamespace);
    else if (element->name.prefixed)
        return std::nullopt;
    return parameter;
}

/// Longest date and time text read; a camera's longer one is no date and time.
constexpr std::size_t kMaxTimeTextLength = 64;
constexpr std::chrono::milliseconds kMaxTimeLeft = std::chrono::hours(24);

/// An xs:dateTime text in UTC (one without a zone is read as UTC); invalid when unreadable.
QDateTime parseDateTime(const char* text)
{
    if (!text)
        return {};
    const std::size_t length = ::strnlen(text, kMaxTimeTextLength + 1);
    if (length > kMaxTimeTextLength)
        return {};
    QDateTime time = QDateTime::fromString(
        QString::fromUtf8(text, static_cast<qsizetype>(length)).trimmed(), Qt::ISODateWithMs);
    if (!time.isValid())
        return {};
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toUTC();
}

/// The path and query of a URL, as a request names them ("/onvif/events", "/a?b=1").
QString requestTarget(const lumo::Url& url)
{
    const QUrl& qurl = url.toQUrl();
    QString path = qurl.path(QUrl::FullyEncoded);
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path.isEmpty())
        path = QStringLiteral("/");
    return qurl.hasQuery() ? path + u'?' + qurl.query(QUrl::FullyEncoded) : path;
}

/// Whether the address is the subscription's own rather than a service's: cameras that serve
/// every subscription at the event service's (or device service's) URL tell them apart by their
/// reference parameters only.
bool isOwnAddress(const lumo::Url& address, const lumo::Url& eventServiceUrl,
    const lumo::Url& deviceUrl)
{
    const QString target = requestTarget(address);
    return target != requestTarget(eventServiceUrl) && target != requestTarget(deviceUrl);
}

/// The subscription reached at its address, or by its id through the device URL without one.
std::optional<PullPoint> makePullPoint(const std::optional<lumo::Url>& address,
    const std::optional<QString>& subscriptionId,
    std::vector<ReferenceParameter> referenceParameters, const lumo::Url& deviceUrl)
{
    if (!address && !subscriptionId)
        return std::nullopt;
    PullPoint pullPoint;
    pullPoint.subscriptionId = subscriptionId.value_or(QString());
    pullPoint.referenceParameters = std::move(referenceParameters);
    if (address)
    {
        pullPoint.address = *address;
        // Cameras often name an address they cannot be reached at (another interface, a NAT's
        // inside): the subscription is reached through the host and port the device was found at.
        pullPoint.endpointUrl = *address;
        pullPoint.endpointUrl.setHost(deviceUrl.host());
        pullPoint.endpointUrl.setPort(deviceUrl.port(-1));
    }
    else
    {
        pullPoint.endpointUrl = deviceUrl;
    }
    return pullPoint;
}

/**
 * A subscription whose reference parameters are unusable, to be ended at its address without
 * them: only when that address is its own. At a service's URL an Unsubscribe without its id could
 * end another client's subscription; it is left to its termination time.
 */
std::optional<PullPoint> rejectedAtAddress(const std::optional<lumo::Url>& address,
    const lumo::Url& eventServiceUrl, const lumo::Url& deviceUrl)
{
    if (!address || !isOwnAddress(*address, eventServiceUrl, deviceUrl))
        return std::nullopt;
    return makePullPoint(address, std::nullopt, {}, deviceUrl);
}

} // namespace

std::optional<PullPoint> processCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response, const lumo::log::Tag& logTag,
    const lumo::Url& eventServiceUrl, const lumo::Url& deviceUrl)
{
    return readCreatePullPointSubscriptionResponse(response, logTag, eventServiceUrl, deviceUrl)
        .pullPoint;
}

TerminationReading readTermination(const TerminationTimes& times,
    std::chrono::steady_clock::time_point steadyNow,
    std::chrono::system_clock::time_point systemNow)
{
    using std::chrono::milliseconds;

    // In milliseconds since the epoch throughout: a camera's year 9999 fits, as it would not in
    // our clocks' own units.
    const qint64 ourNow =
        std::chrono::duration_cast<milliseconds>(systemNow.time_since_epoch()).count();
    TerminationReading reading;
    reading.lastOffset = times.lastOffset;
    qint64 cameraNow = ourNow;
    if (const QDateTime current = parseDateTime(times.currentTime); current.isValid())
    {
        cameraNow = current.toMSecsSinceEpoch();
        reading.lastOffset = milliseconds(cameraNow - ourNow);
        reading.clock = CameraClock::currentTime;
    }
    else if (times.lastOffset)
    {
        cameraNow = ourNow + times.lastOffset->count();
        reading.clock = CameraClock::lastCurrentTime;
    }
    else if (times.sessionOffset)
    {
        cameraNow = ourNow + milliseconds(*times.sessionOffset).count();
        reading.clock = CameraClock::session;
    }
    else if (times.httpDate)
    {
        cameraNow = milliseconds(times.httpDate->time_since_epoch()).count();
        reading.clock = CameraClock::httpDate;
    }

    const QDateTime termination = parseDateTime(times.terminationTime);
    if (!termination.isValid())
        return reading;
    const milliseconds left(termination.toMSecsSinceEpoch() - cameraNow);
    // Against our own clock an end already passed may be a camera clock behind ours: it tells
    // nothing. In the camera's clock it is an end: a grant about over, or rounded down.
    if (left < milliseconds(0) && reading.clock == CameraClock::ours)
        return reading;
    reading.end = steadyNow + std::clamp(left, milliseconds(0), kMaxTimeLeft);
    return reading;
}

CreationAnswer readCreatePullPointSubscriptionResponse(
    const _onvifEvents__CreatePullPointSubscriptionResponse* response, const lumo::log::Tag& logTag,
    const lumo::Url& eventServiceUrl, const lumo::Url& deviceUrl)
{
    if (!response)
    {
        LUMO_LOG(5, logTag, "CreatePullPointSubscription: Failed");
        return {};
    }

    // The address is read first: an answer whose reference parameters are unusable may still
    // name where its subscription can be ended.
    const wsa5__EndpointReferenceType& reference = response->SubscriptionReference;
    std::optional<lumo::Url> address;
    bool addressUnusable = false;
    QString addressText;
    if (reference.Address && !QString::fromUtf8(reference.Address).trimmed().isEmpty())
    {
        addressText = QString::fromUtf8(reference.Address);
        address = resolveAddress(addressText, eventServiceUrl);
        addressUnusable = !address;
    }

    std::optional<QString> subscriptionId;
    std::vector<ReferenceParameter> referenceParameters;
    if (const auto* parameters = reference.ReferenceParameters; parameters && parameters->__any)
    {
        // Every parameter is echoed in every request of the subscription: their sum is bounded
        // as one parameter is.
        std::size_t size = 0;
        for (int i = 0; i < parameters->__size; ++i)
        {
            const char* xml = parameters->__any[i];
            if (!xml)
                continue;
            size += std::strlen(xml);
            if (size > SubscriptionIdXmlParser::kMaxSize)
            {
                LUMO_LOG(5, logTag,
                    "CreatePullPointSubscription: Unusable reference parameters: more than %1 bytes",
                    SubscriptionIdXmlParser::kMaxSize);
                return {std::nullopt,
                    rejectedAtAddress(address, eventServiceUrl, deviceUrl)};
            }
            auto element = SubscriptionIdXmlParser::parseReferenceParameter(xml);
            if (!element)
            {
                LUMO_LOG(5, logTag,
                    "CreatePullPointSubscription: Unusable reference parameters: %1",
                    element.error());
                return {std::nullopt,
                    rejectedAtAddress(address, eventServiceUrl, deviceUrl)};
            }
            if (auto parameter = echoedParameter(*element))
            {
                if (!subscriptionId && parameter->localName == QLatin1String("SubscriptionId"))
                    subscriptionId = parameter->text;
                referenceParameters.push_back(std::move(*parameter));
            }
        }
    }

    // No address is usable: the subscription is reached through the device URL by its id. An
    // address that cannot be reached, though, names no subscription to pull from; the camera made
    // one all the same, which its id may still end.
    if (addressUnusable)
    {
        LUMO_LOG(5, logTag,
            "CreatePullPointSubscription: Unusable subscription address \"%1\"",
            lumo::urlTextWithoutPassword(addressText));
        return {std::nullopt,
            makePullPoint(std::nullopt, subscriptionId, std::move(referenceParameters), deviceUrl)};
    }

    return {makePullPoint(address, subscriptionId, std::move(referenceParameters), deviceUrl),
        std::nullopt};
}

std::optional<std::vector<NotificationMessageHolder>> processPullMessagesResponse(
    const _onvifEvents__PullMessagesResponse* response, const lumo::log::Tag& logTag)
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
            LUMO_LOG(5, logTag, "Failed to parse notification message: %1", message.error());
            continue;
        }
        messages.push_back(std::move(message).value());
    }
    return messages;
}

Expected<GetEventPropertiesResponse> processGetEventPropertiesResponse(
    const _onvifEvents__GetEventPropertiesResponse& response)
{
    GetEventPropertiesResponse result;
    result.fixedTopicSet = response.wsnt__FixedTopicSet;
    if (response.wstop__TopicSet)
    {
        auto topics = Topic::parse(*response.wstop__TopicSet);
        if (!topics)
        {
            return Unexpected{
                lumo::format("Failed to parse topic set: %1", topics.error()).toStdString()};
        }
        result.topics = std::move(topics).value();
    }
    return result;
}

} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
