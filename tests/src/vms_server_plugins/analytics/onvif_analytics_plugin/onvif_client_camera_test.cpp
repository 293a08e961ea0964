/*
 * Drives a real OnvifClient against a SimulatedCamera over HTTP. The tests check the requests the
 * camera records (actions, addressing headers, subscription ids, targets), the values the client's
 * handlers deliver, and the client's log. The fixture's run helper posts an operation to the
 * client's thread and waits, with a bound, on a promise its handler fulfils, so a handler that
 * never comes shows as an empty optional instead of a hang. Camera behaviour is scripted through
 * pushReply, setReply and the subscription reference. Tests that change the reference stop and
 * start the camera and build a fresh client for each case; TearDown stops the client synchronously
 * before it stops the camera.
 */
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/aio_thread.h>
#include <platform/onvif/services.h>
#include <platform/utils/uuid.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_key_builder.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>

#include "scoped_response_timeout.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using Operation = SimulatedCamera::Operation;
using Reply = SimulatedCamera::Reply;
using AuthMode = SimulatedCamera::AuthMode;
using Messages = std::vector<NotificationMessageHolder>;

constexpr auto kWait = 5s; //< Upper bound of every wait for a handler; answers come in milliseconds.
const QString kTag = QStringLiteral("onvif_client_test");

// Action URIs are formed from the events WSDL namespace for the ONVIF operations and from the
// WS-BaseNotification namespace for Renew and Unsubscribe; each request's wsa:Action must equal
// one of them exactly.
const QString kEventWsdl = QStringLiteral("http://www.onvif.org/ver10/events/wsdl");
const QString kBaseNotification = QStringLiteral("http://docs.oasis-open.org/wsn/bw-2");
const QString kCreateAction = kEventWsdl + "/EventPortType/CreatePullPointSubscriptionRequest";
const QString kPullAction = kEventWsdl + "/PullPointSubscription/PullMessagesRequest";
const QString kRenewAction = kBaseNotification + "/SubscriptionManager/RenewRequest";
const QString kUnsubscribeAction = kBaseNotification + "/SubscriptionManager/UnsubscribeRequest";
// The WS-Addressing anonymous address, asking for the reply on the same HTTP connection; every
// request's ReplyTo must carry it.
const QString kAnonymous = QStringLiteral("http://www.w3.org/2005/08/addressing/anonymous");

/// WS-Addressing 1.0 wants a MessageID with every ReplyTo; the client writes one form everywhere.
bool isMessageId(const SimulatedCamera::RecordedRequest& request)
{
    // "urn:uuid:" is nine characters long, so mid(9) leaves the UUID text. A null result means the
    // rest did not parse as a UUID.
    return request.hasMessageId && request.messageId.startsWith("urn:uuid:")
        && !lumo::Uuid::fromString(request.messageId.mid(9)).isNull();
}

using test::ScopedResponseTimeout;

/// What a handler delivered, with where it ran.
template<typename Value>
struct Delivery
{
    Value value;
    // Set from isInSelfAioThread at the moment the handler runs, so it shows which thread
    // delivered the value.
    bool onClientThread = false;
};

class OnvifClientCameraTest: public ::testing::Test
{
protected:
    // Immediate mode answers each pull at once instead of holding it, so pulls without queued
    // notifications return empty right away; the timeout test switches to Hold later.
    void SetUp() override
    {
        m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
        m_camera.start();
    }

    // The client is stopped synchronously while the camera still answers, so no request or handler
    // of it is left running when the camera goes away.
    void TearDown() override
    {
        if (m_client)
        {
            m_client->pleaseStopSync();
            m_client.reset();
        }
        m_camera.stop();
    }

    // The URL defaults to the camera's device service URL. An empty password is passed on as an
    // empty string, which is how the no-credentials case is built.
    OnvifClient& makeClient(const QString& user = "admin", const QString& password = "admin",
        std::optional<QString> url = std::nullopt)
    {
        const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setUrl(url.value_or(m_camera.deviceServiceUrl()).toStdString());
        info->setLogin(user.toStdString());
        info->setPassword(password.toStdString());
        // The client is not bound to m_agentThread here; only the test of handler threads binds
        // it, and every other test runs on the client's own thread.
        m_client = std::make_unique<OnvifClient>(*info, lumo::log::Tag(kTag));
        return *m_client;
    }

    /// Starts an operation on the client's thread (as the device agent's loop does) and waits for
    /// its handler; empty when no handler came within kWait.
    template<typename Value, typename Start>
    std::optional<Delivery<Value>> run(Start start, std::chrono::milliseconds wait = kWait)
    {
        // Shared, so that the posted start and its handler keep the promise alive even after run
        // has given up waiting and returned.
        auto promise = std::make_shared<std::promise<Delivery<Value>>>();
        auto future = promise->get_future();
        OnvifClient* const client = m_client.get();
        // Posted to the client's own thread, so start runs there, as in the device agent's loop,
        // and never on the test thread.
        client->post(
            [client, start = std::move(start), promise]() mutable
            {
                start(*client,
                    [client, promise](Value value)
                    {
                        // The promise can be fulfilled only once; a handler called twice would
                        // make set_value throw std::future_error.
                        promise->set_value({std::move(value), client->isInSelfAioThread()});
                    });
            });
        // A handler that does not arrive within wait yields an empty optional instead of blocking
        // the test.
        if (future.wait_for(wait) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // The default 600 s is sent as "PT600S" in the creation request.
    std::optional<PullPoint> subscribe(std::chrono::seconds terminationTime = 600s)
    {
        const auto delivery = run<std::optional<PullPoint>>(
            [terminationTime](OnvifClient& client, auto handler)
            {
                client.createPullPointSubscriptionAsync(terminationTime, std::move(handler));
            });
        // Collapses two outcomes: no handler, and a handler given no pull point, both become
        // empty. Tests that must tell them apart call run directly.
        return delivery ? delivery->value : std::nullopt;
    }

    std::optional<Messages> pull(
        const PullPoint& pullPoint, std::chrono::seconds timeout = 60s, int limit = 1024)
    {
        const auto delivery = run<std::optional<Messages>>(
            [pullPoint, timeout, limit](OnvifClient& client, auto handler)
            {
                client.pullMessagesAsync(pullPoint, timeout, limit, std::move(handler));
            });
        return delivery ? delivery->value : std::nullopt;
    }

    /// Empty when no handler came.
    std::optional<bool> renew(const PullPoint& pullPoint, std::chrono::seconds time = 60s)
    {
        const auto delivery = run<bool>(
            [pullPoint, time](OnvifClient& client, auto handler)
            {
                client.renewSubscriptionAsync(pullPoint, time, std::move(handler));
            });
        // Keeps "no handler" (empty) apart from "handler said false", so a comparison with true or
        // false fails in both cases.
        return delivery ? std::optional(delivery->value) : std::nullopt;
    }

    std::optional<bool> unsubscribe(const PullPoint& pullPoint)
    {
        const auto delivery = run<bool>(
            [pullPoint](OnvifClient& client, auto handler)
            {
                client.unsubscribeAsync(pullPoint, std::move(handler));
            });
        return delivery ? std::optional(delivery->value) : std::nullopt;
    }

    // With nothing recorded it returns a default record, so the field checks that follow fail
    // instead of reading past an empty list.
    SimulatedCamera::RecordedRequest lastRequest(Operation operation) const
    {
        const auto requests = m_camera.requests(operation);
        return requests.isEmpty() ? SimulatedCamera::RecordedRequest() : requests.last();
    }

    void expectNoViolations() const
    {
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
    }

    lumo::test::ScopedRecordingLogger m_log{5};
    lumo::network::aio::AioThread m_agentThread; //< Outlives the client, as the agent's timer does.
    SimulatedCamera m_camera;
    std::unique_ptr<OnvifClient> m_client;
};

// Empty when the error carries no message, so it can be streamed into failure output
// unconditionally.
std::string errorText(const lumo::sdk::Error& error)
{
    return error.errorMessage() ? error.errorMessage()->str() : std::string();
}

/// Releases the message reference that the receiver of an error owns.
void release(const lumo::sdk::Error& error)
{
    if (error.errorMessage())
        error.errorMessage()->releaseRef();
}

/// A subscription reference for the camera to answer with.
SimulatedCamera::SubscriptionReference reference(SimulatedCamera::SubscriptionReference::Address address,
    QString customAddress = {},
    SimulatedCamera::SubscriptionReference::Id id = SimulatedCamera::SubscriptionReference::Id::None,
    QString fixedId = {})
{
    SimulatedCamera::SubscriptionReference result;
    result.address = address;
    result.customAddress = std::move(customAddress);
    result.id = id;
    result.fixedId = std::move(fixedId);
    return result;
}

// Every motion notification has the same UtcTime; tests that need two distinguishable messages
// change utcTime, as the parse test does for its second message.
SimulatedCamera::Notification motion(const QString& isMotion)
{
    SimulatedCamera::Notification notification;
    notification.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    notification.utcTime = "2024-05-01T10:00:00Z";
    notification.propertyOperation = "Changed";
    notification.data = {{"IsMotion", isMotion}};
    return notification;
}

// ------------------------------------------------------------------------------------------------
// Requests as the camera receives them.

TEST_F(OnvifClientCameraTest, CreatePullPointSubscriptionRequestAndPullPoint)
{
    makeClient();
    const auto delivery = run<std::optional<PullPoint>>(
        [](OnvifClient& client, auto handler)
        {
            client.createPullPointSubscriptionAsync(600s, std::move(handler));
        });
    ASSERT_TRUE(delivery);
    // Even a handler reached through the network path is delivered on the client's own thread.
    EXPECT_TRUE(delivery->onClientThread);
    const std::optional<PullPoint>& pullPoint = delivery->value;
    ASSERT_TRUE(pullPoint);

    const auto subscriptions = m_camera.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1);
    // The default reference gives a reachable address, so the raw address and the endpoint the
    // client uses are the same URL.
    EXPECT_EQ(pullPoint->address.toString(), subscriptions[0].address);
    EXPECT_EQ(pullPoint->endpointUrl.toString(), subscriptions[0].address);
    // The default reference carries no SubscriptionId, so none is invented.
    EXPECT_TRUE(pullPoint->subscriptionId.isEmpty());

    const auto request = lastRequest(Operation::CreatePullPointSubscription);
    EXPECT_EQ(request.action, kCreateAction);
    // The device URL, not the event service's address the request is sent to.
    EXPECT_EQ(request.to, m_camera.deviceServiceUrl());
    // The request itself goes to the event service's path, while wsa:To above still names the
    // device URL.
    EXPECT_EQ(QString::fromUtf8(request.target), QStringLiteral("/onvif/event_service"));
    EXPECT_TRUE(request.hasReplyTo);
    EXPECT_EQ(request.replyToAddress, kAnonymous);
    EXPECT_TRUE(isMessageId(request)) << request.messageId.toStdString();
    EXPECT_FALSE(request.hasSubscriptionId);
    // The 600 s termination time, written as an xsd:duration.
    EXPECT_EQ(request.initialTerminationTime, "PT600S");
    expectNoViolations();
    // The log line records the requested termination time in seconds.
    EXPECT_TRUE(m_log->contains("CreatePullPointSubscription: 600s"));
}

TEST_F(OnvifClientCameraTest, PullMessagesRequestCarriesTimeoutLimitAndNewMessageId)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // Three pulls in a row on the same subscription, each empty because nothing is queued.
    for (int i = 0; i < 3; ++i)
    {
        const auto messages = pull(*pullPoint, 60s, 1024);
        ASSERT_TRUE(messages) << "pull " << i;
        EXPECT_TRUE(messages->empty()) << "an empty pull is a success, not a failure";
    }

    const auto requests = m_camera.requests(Operation::PullMessages);
    ASSERT_EQ(requests.size(), 3);
    // Collects the MessageIDs; a set size of three shows that none was reused.
    std::set<QString> messageIds;
    for (const auto& request: requests)
    {
        EXPECT_EQ(request.action, kPullAction);
        EXPECT_EQ(request.to, pullPoint->address.toString());
        EXPECT_TRUE(request.hasReplyTo);
        EXPECT_EQ(request.replyToAddress, kAnonymous);
        EXPECT_TRUE(isMessageId(request)) << request.messageId.toStdString();
        messageIds.insert(request.messageId);
        // 60000 ms, written as an xsd:duration.
        EXPECT_EQ(request.timeout, "PT60S");
        // The message limit is written as a plain decimal number.
        EXPECT_EQ(request.messageLimit, "1024");
        // This subscription has no id, so pulls must not carry a SubscriptionId header.
        EXPECT_FALSE(request.hasSubscriptionId);
    }
    EXPECT_EQ(messageIds.size(), 3u) << "every PullMessages has a MessageID of its own";
    expectNoViolations();
    EXPECT_TRUE(m_log->contains(
        "PullMessages: timeout 60s, limit 1024, " + pullPoint->address.toString()));
}

TEST_F(OnvifClientCameraTest, RenewAndUnsubscribeRequests)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // Compared with true, so both a failure and a missing handler fail the check.
    EXPECT_EQ(renew(*pullPoint, 60s), true);
    const auto renewRequest = lastRequest(Operation::Renew);
    EXPECT_EQ(renewRequest.action, kRenewAction);
    EXPECT_EQ(renewRequest.to, pullPoint->address.toString());
    // The Renew asks for 60 s, written as "PT60S".
    EXPECT_EQ(renewRequest.terminationTime, "PT60S");
    EXPECT_EQ(renewRequest.replyToAddress, kAnonymous);
    EXPECT_TRUE(isMessageId(renewRequest)) << renewRequest.messageId.toStdString();

    EXPECT_EQ(unsubscribe(*pullPoint), true);
    const auto unsubscribeRequest = lastRequest(Operation::Unsubscribe);
    EXPECT_EQ(unsubscribeRequest.action, kUnsubscribeAction);
    EXPECT_EQ(unsubscribeRequest.to, pullPoint->address.toString());
    EXPECT_EQ(unsubscribeRequest.replyToAddress, kAnonymous);
    EXPECT_TRUE(isMessageId(unsubscribeRequest)) << unsubscribeRequest.messageId.toStdString();
    // Renew and Unsubscribe each get a MessageID of their own.
    EXPECT_NE(unsubscribeRequest.messageId, renewRequest.messageId);

    const auto subscriptions = m_camera.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1);
    // The camera counted exactly one renewal, and the Unsubscribe ended the subscription.
    EXPECT_EQ(subscriptions[0].renewals, 1);
    EXPECT_FALSE(subscriptions[0].active);
    expectNoViolations();
    EXPECT_TRUE(m_log->contains("Renew: interval 60s, " + pullPoint->address.toString()));
    EXPECT_TRUE(m_log->contains("Unsubscribe: " + pullPoint->address.toString()));
}

TEST_F(OnvifClientCameraTest, EmptyRenewAndUnsubscribeResponsesAreSuccess)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // Bodies that are empty but otherwise well formed; both operations must report success for
    // them.
    m_camera.pushReply(Operation::Renew, Reply::rawBody(""));
    m_camera.pushReply(Operation::Unsubscribe, Reply::rawBody(""));
    EXPECT_EQ(renew(*pullPoint), true);
    EXPECT_EQ(unsubscribe(*pullPoint), true);
}

TEST_F(OnvifClientCameraTest, SubscriptionIdIsEchoedExactlyInTheVendorNamespace)
{
    // A generated id is the camera's counter, "1" for the first subscription. The last case puts
    // XML special characters through the full round trip and expects them back unchanged.
    const struct
    {
        SimulatedCamera::SubscriptionReference::Id id;
        QString fixedId;
        QString expected;
    } cases[] = {
        {SimulatedCamera::SubscriptionReference::Id::Generated, {}, "1"},
        {SimulatedCamera::SubscriptionReference::Id::Fixed, "abc-123", "abc-123"},
        // Escaped by the camera, unescaped by the client, escaped again by the bindings.
        {SimulatedCamera::SubscriptionReference::Id::Fixed, "a&b<c>\"d'e", "a&b<c>\"d'e"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.expected.toStdString());
        // The reference can only change while the camera is stopped, so each case restarts it and
        // then makes a client of its own.
        m_camera.stop();
        m_camera.setSubscriptionReference(reference(
            SimulatedCamera::SubscriptionReference::Address::Generated, {}, c.id, c.fixedId));
        m_camera.start();
        makeClient();

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        EXPECT_EQ(pullPoint->subscriptionId, c.expected);

        // The pull must succeed before the headers are checked; on failure the camera's violations
        // say which check it failed.
        ASSERT_TRUE(pull(*pullPoint)) << m_camera.violationsText().toStdString();
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);

        for (const Operation operation:
            {Operation::PullMessages, Operation::Renew, Operation::Unsubscribe})
        {
            const auto request = lastRequest(operation);
            SCOPED_TRACE(SimulatedCamera::toString(operation).toStdString());
            EXPECT_TRUE(request.hasSubscriptionId);
            // The id must come back in the camera's default namespace, in every later request of
            // the subscription.
            EXPECT_EQ(request.subscriptionIdNamespace, SimulatedCamera::defaultSubscriptionIdNamespace());
            EXPECT_EQ(request.subscriptionId, c.expected);
        }
        // The creation request carries no id, since no subscription exists yet.
        EXPECT_FALSE(lastRequest(Operation::CreatePullPointSubscription).hasSubscriptionId);
        expectNoViolations();
        // Each case stops and drops its client, so the next case starts with no leftover requests.
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

TEST_F(OnvifClientCameraTest, HandlersRunOnTheThreadTheClientIsBoundTo)
{
    makeClient();
    // Binding moves the client onto m_agentThread; getAioThread confirms the binding took effect.
    m_client->bindToAioThread(&m_agentThread);
    ASSERT_EQ(m_client->getAioThread(), &m_agentThread);

    std::promise<bool> ranThere;
    // The operation starts from the agent thread directly, not through run, so the check concerns
    // the bound thread and not the one the client had before.
    m_agentThread.post(
        [&]()
        {
            m_client->createPullPointSubscriptionAsync(600s,
                [&](std::optional<PullPoint> pullPoint)
                {
                    // True only when a pull point arrived and the handler ran on the agent thread.
                    ranThere.set_value(pullPoint && m_agentThread.isInSelfThread());
                });
        });
    auto future = ranThere.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

// ------------------------------------------------------------------------------------------------
// Which URL a subscription's requests go to.

TEST_F(OnvifClientCameraTest, EndpointUsesTheDeviceHostAndPortWithTheAddressPath)
{
    // The camera names an interface it cannot be reached at; the path still routes the request.
    m_camera.setSubscriptionReference(reference(SimulatedCamera::SubscriptionReference::Address::Custom,
        "http://127.0.0.2:8080/onvif/subscription/{n}?x=1"));
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    // The raw address keeps the host the camera named, with the camera's {n} filled in as 1.
    EXPECT_EQ(pullPoint->address.toString(), "http://127.0.0.2:8080/onvif/subscription/1?x=1");
    EXPECT_EQ(pullPoint->endpointUrl.toString(),
        m_camera.baseUrl() + "/onvif/subscription/1?x=1");

    ASSERT_TRUE(pull(*pullPoint));
    EXPECT_EQ(renew(*pullPoint), true);
    for (const Operation operation: {Operation::PullMessages, Operation::Renew})
    {
        const auto request = lastRequest(operation);
        // wsa:To still carries the address exactly as the camera gave it; only the TCP destination
        // changes.
        EXPECT_EQ(request.to, "http://127.0.0.2:8080/onvif/subscription/1?x=1");
        EXPECT_EQ(request.target, "/onvif/subscription/1?x=1");
        // The camera resolved the request to subscription 1, so the path alone routed it
        // correctly.
        EXPECT_EQ(request.subscriptionNumber, 1);
    }
    expectNoViolations();
}

TEST_F(OnvifClientCameraTest, SubscriptionAddressWithAtSignsIsKeptWhole)
{
    // An '@' after the authority is part of the path or query, never the end of user information.
    const struct
    {
        QString address;
        QString target; //< Path and query of every request of the subscription.
    } cases[] = {
        {"http://127.0.0.1:{port}/onvif/sub@{n}", "/onvif/sub@1"},
        {"http://127.0.0.1/onvif/sub@{n}", "/onvif/sub@1"}, //< Reached at the device's port.
        {"http://127.0.0.1:{port}/onvif/subscription/{n}?tag=a@b", "/onvif/subscription/1?tag=a@b"},
        {"http://127.0.0.1:{port}/a@b/sub@{n}?x=@", "/a@b/sub@1?x=@"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.address.toStdString());
        m_camera.stop();
        m_camera.clearRecords();
        m_camera.setSubscriptionReference(
            reference(SimulatedCamera::SubscriptionReference::Address::Custom, c.address));
        m_camera.start();
        makeClient();

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        // The camera fills in {port} and {n} when it writes the address; value(0) returns an empty
        // record if no subscription exists.
        const QString address = m_camera.subscriptions().value(0).address;
        EXPECT_EQ(pullPoint->address.toString(), address);
        EXPECT_EQ(pullPoint->address.host(), "127.0.0.1");
        EXPECT_EQ(pullPoint->endpointUrl.toString(), m_camera.baseUrl() + c.target);

        ASSERT_TRUE(pull(*pullPoint)) << m_client->lastFault().toStdString();
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);
        for (const Operation operation:
            {Operation::PullMessages, Operation::Renew, Operation::Unsubscribe})
        {
            const auto request = lastRequest(operation);
            SCOPED_TRACE(SimulatedCamera::toString(operation).toStdString());
            EXPECT_EQ(request.to, address);
            EXPECT_EQ(QString::fromUtf8(request.target), c.target);
            EXPECT_EQ(request.subscriptionNumber, 1);
        }
        expectNoViolations();
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

TEST_F(OnvifClientCameraTest, SubscriptionWithoutValidAddressIsReachedThroughTheDeviceUrl)
{
    using Address = SimulatedCamera::SubscriptionReference::Address;
    const struct
    {
        const char* name;
        Address address;
        QString customAddress;
    } cases[] = {
        {"no address", Address::Omitted, {}},
        {"empty address", Address::Custom, " "},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.stop();
        m_camera.clearRecords();
        m_camera.setSubscriptionReference(reference(c.address, c.customAddress,
            SimulatedCamera::SubscriptionReference::Id::Fixed, "sub-7"));
        m_camera.start();
        makeClient();

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        // An address that is blank is treated like a missing one and left empty.
        EXPECT_TRUE(pullPoint->address.isEmpty());
        EXPECT_EQ(pullPoint->subscriptionId, "sub-7");
        // With no address, the subscription is reached through the device URL and told apart by
        // its id alone.
        EXPECT_EQ(pullPoint->endpointUrl.toString(), m_camera.deviceServiceUrl());

        ASSERT_TRUE(pull(*pullPoint));
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);
        for (const Operation operation:
            {Operation::PullMessages, Operation::Renew, Operation::Unsubscribe})
        {
            const auto request = lastRequest(operation);
            SCOPED_TRACE(SimulatedCamera::toString(operation).toStdString());
            EXPECT_EQ(request.to, m_camera.deviceServiceUrl());
            // Every request goes to the device service's path and carries "sub-7", which is how
            // the camera finds subscription 1.
            EXPECT_EQ(request.target, "/onvif/device_service");
            EXPECT_EQ(request.subscriptionId, "sub-7");
            EXPECT_EQ(request.subscriptionNumber, 1);
        }
        expectNoViolations();
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

TEST_F(OnvifClientCameraTest, SubscriptionWithNeitherAddressNorIdGivesNothing)
{
    using Address = SimulatedCamera::SubscriptionReference::Address;
    for (const auto& [address, custom]:
        {std::pair{Address::Omitted, QString()}, std::pair{Address::Custom, QString("http://[bad")}})
    {
        m_camera.setSubscriptionReference(reference(address, custom));
        makeClient();
        // Cleared after the client is made, so only this creation's log lines are checked.
        m_log->clear();
        const auto delivery = run<std::optional<PullPoint>>(
            [](OnvifClient& client, auto handler)
            {
                client.createPullPointSubscriptionAsync(600s, std::move(handler));
            });
        ASSERT_TRUE(delivery) << "the handler is called with nothing";
        EXPECT_FALSE(delivery->value);
        // A reference that names no reachable subscription is not logged as a failed request; the
        // empty delivery alone reports it.
        EXPECT_FALSE(m_log->contains("CreatePullPointSubscription: Failed"));
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

// ------------------------------------------------------------------------------------------------
// Pulled messages.

TEST_F(OnvifClientCameraTest, MessagesThatDoNotParseAreLoggedAndSkipped)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // The topic is left out entirely, which the client reports as "Topic is empty".
    SimulatedCamera::Notification noTopic = motion("true");
    noTopic.omitTopic = true;
    // The topic is present, but there is no Message element, which fails the message parse.
    SimulatedCamera::Notification noMessage;
    noMessage.rawXml = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/"
        "tev/topicExpression/ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>"
        "</wsnt:NotificationMessage>";
    SimulatedCamera::Notification second = motion("false");
    second.utcTime = "2024-05-01T10:00:01Z";
    // The order is good, bad, bad, good. The two readable messages must arrive in order, and each
    // unreadable one is skipped on its own.
    m_camera.queueNotifications({motion("true"), noTopic, noMessage, second});

    const auto messages = pull(*pullPoint);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].topic, "RuleEngine/CellMotionDetector/Motion");
    ASSERT_EQ((*messages)[0].message.data.size(), 1u);
    EXPECT_EQ((*messages)[0].message.data[0].value, "true");
    EXPECT_EQ((*messages)[1].message.data[0].value, "false");
    EXPECT_EQ((*messages)[1].message.time,
        QDateTime::fromString("2024-05-01T10:00:01Z", Qt::ISODate));

    // One log line for each skipped message, each with its own reason.
    EXPECT_EQ(m_log->count("Failed to parse notification message: "), 2);
    EXPECT_TRUE(m_log->contains("Failed to parse notification message: Topic is empty"));
    EXPECT_TRUE(m_log->contains("Failed to parse notification message: Failed to parse message: "));
}

TEST_F(OnvifClientCameraTest, PulledRecordsOutliveClearAllocatedMemory)
{
    makeClient();
    // A second round shows that subscribing and pulling still work after memory has been cleared.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        // Called before the subscription and again after the pull. The delivered records must stay
        // readable afterwards, so they cannot point into memory this call frees.
        m_client->clearAllocatedMemory();
        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        m_camera.queueNotifications({motion("true")});
        const auto messages = pull(*pullPoint);
        ASSERT_TRUE(messages);
        m_client->clearAllocatedMemory();
        ASSERT_EQ(messages->size(), 1u);
        EXPECT_EQ(messages->front().topic, "RuleEngine/CellMotionDetector/Motion");
        EXPECT_EQ(messages->front().message.data.at(0).name, "IsMotion");
    }
}

// ------------------------------------------------------------------------------------------------
// Failures.

TEST_F(OnvifClientCameraTest, FailedOperationsDeliverNothingAndLog)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    m_log->clear();

    // One scripted failure for each operation, each of a different kind: a SOAP fault for creation
    // and Renew, HTTP 500 for the pull, and a connection closed before any answer for Unsubscribe.
    m_camera.pushReply(Operation::CreatePullPointSubscription,
        Reply::soapFault("env:Receiver", "", "Scripted fault"));
    m_camera.pushReply(Operation::PullMessages, Reply::httpError(500));
    m_camera.pushReply(Operation::Renew, Reply::soapFault("env:Receiver", "", "Scripted fault"));
    m_camera.pushReply(Operation::Unsubscribe, Reply::closeBeforeResponse());

    const auto created = run<std::optional<PullPoint>>(
        [](OnvifClient& client, auto handler)
        {
            client.createPullPointSubscriptionAsync(600s, std::move(handler));
        });
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->value);
    // Failures are also delivered on the client's thread.
    EXPECT_TRUE(created->onClientThread);
    EXPECT_TRUE(m_log->contains("CreatePullPointSubscription: Failed"));

    const auto pulled = run<std::optional<Messages>>(
        [&](OnvifClient& client, auto handler)
        {
            client.pullMessagesAsync(*pullPoint, 60s, 1024, std::move(handler));
        });
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(pulled->value);

    // A failed Renew or Unsubscribe must still call its handler, with false.
    EXPECT_EQ(renew(*pullPoint), false);
    EXPECT_TRUE(m_log->contains("Renew: Failed"));
    EXPECT_EQ(unsubscribe(*pullPoint), false);
    EXPECT_TRUE(m_log->contains("Unsubscribe: Failed"));
}

TEST_F(OnvifClientCameraTest, ConnectionRefusedFailsAtOnceAndNeverInline)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    m_camera.setRefuseConnections(true);

    // Both flags are touched only on the client's thread. returned is set once pullMessagesAsync
    // has come back; a handler called inside that call would see it still false.
    bool returned = false;
    bool calledInline = false;
    const auto delivery = run<std::optional<Messages>>(
        [&](OnvifClient& client, auto handler)
        {
            client.pullMessagesAsync(*pullPoint, 60s, 1024,
                [&, handler = std::move(handler)](std::optional<Messages> messages)
                {
                    calledInline = !returned;
                    handler(std::move(messages));
                });
            returned = true;
        });
    ASSERT_TRUE(delivery);
    EXPECT_FALSE(delivery->value);
    EXPECT_FALSE(calledInline);

    EXPECT_EQ(renew(*pullPoint), false);
    EXPECT_EQ(unsubscribe(*pullPoint), false);
    // Creation also fails at once against refused connections, and the failure is logged.
    EXPECT_FALSE(subscribe());
    EXPECT_TRUE(m_log->contains("CreatePullPointSubscription: Failed"));
}

TEST_F(OnvifClientCameraTest, EachRequestWaitsForItsOwnLimitOnly)
{
    // Scaled: 250 ms in place of 10 s for each step of a request, a pull held for 1 s.
    constexpr auto kResponse = 250ms;
    constexpr std::chrono::seconds kHold = 1s;
    // Each gap's upper bound is its limit and this: below what twice the hold gave a pull, far
    // below the 60 s the long pull first would have given every later request.
    constexpr auto kSlack = 600ms;
    // Lowers each step's response limit to 250 ms for the length of this test and restores it
    // afterwards.
    const ScopedResponseTimeout scaled(kResponse);

    enum class Request { create, pull, renew, unsubscribe };
    struct Case
    {
        const char* what;
        Request request;
        std::optional<Reply> reply; //< None: the camera answers as it does.
        // The minimum expected time from request to handler; plus kSlack, it is also the longest
        // time run waits.
        std::chrono::milliseconds limit; //< The gap from the request to its handler.
        bool succeeds = false;
        const char* fault = nullptr; //< In lastFault() when set.
    };
    // Worked limits: a stalled creation, Renew or Unsubscribe ends after 250 ms. A stalled pull
    // ends after the 1 s hold plus 250 ms, that is 1250 ms, and run waits up to 1850 ms for it. A
    // dribbled Renew stays within each step's limit but exceeds the exchange's limit of 3 × 250 =
    // 750 ms, the figure in its fault text.
    const std::vector<Case> cases = {
        {"creation never answered", Request::create, Reply::stall(), kResponse, false, nullptr},
        // The exchange's limit holds the hold too: a pull answered when its timeout is up is fine.
        {"pull held for its whole timeout", Request::pull, std::nullopt, kHold, true, nullptr},
        {"pull never answered", Request::pull, Reply::stall(), kHold + kResponse, false, nullptr},
        {"Renew never answered", Request::renew, Reply::stall(), kResponse, false, nullptr},
        // Each byte in time, the whole answer not: the exchange's limit is the request's too.
        {"Renew dribbled", Request::renew, Reply::trickle(50ms), 3 * kResponse, false,
            "the exchange took longer than its limit of 750ms"},
        {"Unsubscribe never answered", Request::unsubscribe, Reply::stall(), kResponse, false,
            nullptr},
    };

    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    // A long pull first, answered at once: a limit raised for it must not stay for the others.
    m_camera.queueNotifications({motion("true")});
    // A notification is queued so that this 30 s pull is answered at once; any limit raised for it
    // must not carry over to the cases that follow.
    ASSERT_TRUE(pull(*pullPoint, 30s));
    // From here on the camera holds each pull until its timeout, as a real camera does when
    // nothing happens.
    m_camera.setPullMode(SimulatedCamera::PullMode::Hold);

    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        // Removes scripts left over from the previous case, so only this case's reply applies.
        m_camera.clearReplies();
        if (testCase.reply)
        {
            // Maps the case's request to the camera operation whose reply is being scripted.
            const Operation operation = testCase.request == Request::create
                ? Operation::CreatePullPointSubscription
                : testCase.request == Request::pull ? Operation::PullMessages
                : testCase.request == Request::renew ? Operation::Renew
                : Operation::Unsubscribe;
            m_camera.pushReply(operation, *testCase.reply);
        }

        struct Outcome
        {
            bool success = false;
            std::chrono::steady_clock::duration gap{};
            QString fault;
        };
        // Written on the client's thread just before the request and read in its handler; shared,
        // so it stays alive if run stops waiting.
        auto started = std::make_shared<std::chrono::steady_clock::time_point>();
        const auto delivery = run<Outcome>(
            [&testCase, &pullPoint, hold = kHold, started](OnvifClient& client, auto handler)
            {
                auto finish =
                    [&client, started, handler = std::move(handler)](bool success) mutable
                    {
                        handler(Outcome{success, std::chrono::steady_clock::now() - *started,
                            success ? QString() : client.lastFault()});
                    };
                *started = std::chrono::steady_clock::now();
                switch (testCase.request)
                {
                    case Request::create:
                        client.createPullPointSubscriptionAsync(600s,
                            [finish = std::move(finish)](std::optional<PullPoint> created) mutable
                            { finish(created.has_value()); });
                        break;
                    case Request::pull:
                        // The pull asks for the hold as its timeout, so a held pull is answered
                        // just as its own timeout runs out.
                        client.pullMessagesAsync(*pullPoint, hold, 10,
                            [finish = std::move(finish)](std::optional<Messages> pulled) mutable
                            { finish(pulled.has_value()); });
                        break;
                    case Request::renew:
                        client.renewSubscriptionAsync(*pullPoint, 60s, std::move(finish));
                        break;
                    case Request::unsubscribe:
                        client.unsubscribeAsync(*pullPoint, std::move(finish));
                        break;
                }
            },
            testCase.limit + kSlack);
        ASSERT_TRUE(delivery) << "no answer within " << (testCase.limit + kSlack).count() << " ms";
        const Outcome& outcome = delivery->value;
        EXPECT_EQ(outcome.success, testCase.succeeds) << outcome.fault.toStdString();
        // The handler may come at most 50 ms before the limit; an earlier one means the client
        // gave up too soon.
        EXPECT_GE(outcome.gap, testCase.limit - 50ms) << "given up before its limit";
        if (testCase.fault)
        {
            EXPECT_TRUE(outcome.fault.contains(testCase.fault)) << outcome.fault.toStdString();
        }
    }

    // Nothing of the unanswered Unsubscribe is left in the way of the next subscription.
    m_camera.clearReplies();
    EXPECT_TRUE(subscribe());
    expectNoViolations();
}

TEST_F(OnvifClientCameraTest, StopDropsThePendingHandlerAndAllowsTheUnsubscribeOfAStop)
{
    // Held pulls stay open at the camera, so the pull started below is still pending when the
    // client stops.
    m_camera.setPullMode(SimulatedCamera::PullMode::Hold);
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    auto called = std::make_shared<std::atomic<bool>>(false);
    m_client->post(
        [client = m_client.get(), pullPoint = *pullPoint, called]()
        {
            client->pullMessagesAsync(pullPoint, 60s, 1024,
                [called](std::optional<Messages>) { *called = true; });
        });
    // Waits until the camera actually holds the pull, so the stop is certain to hit a request in
    // flight.
    ASSERT_TRUE(m_camera.waitForHeldPulls(1, kWait));

    // Stops the client synchronously; the pending pull's handler must never run after this.
    m_client->pleaseStopSync();

    // As the device agent stops: the Unsubscribe goes out from the caller's thread, which waits.
    std::promise<bool> unsubscribed;
    // Called straight from the test thread after the stop, not through run, and it must still
    // reach the camera and succeed.
    m_client->unsubscribeAsync(*pullPoint, [&](bool ok) { unsubscribed.set_value(ok); });
    auto future = unsubscribed.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_FALSE(*called);
    // The camera recorded the Unsubscribe, so the subscription is no longer active.
    EXPECT_FALSE(m_camera.subscriptions().at(0).active);
}

// ------------------------------------------------------------------------------------------------
// GetEventProperties and the event service test.

TEST_F(OnvifClientCameraTest, GetEventPropertiesReadsTheTopicTree)
{
    makeClient();
    // getEventProperties blocks and returns its result directly, so it is called from the test
    // thread without run.
    const auto result = m_client->getEventProperties();
    ASSERT_TRUE(result.isOk()) << errorText(result.error());
    EXPECT_TRUE(result.value().fixedTopicSet);
    std::vector<std::string> roots;
    for (const Topic& topic: result.value().topics)
        roots.push_back(topic.name);
    // The roots are listed in the order the camera's topic set gives them.
    EXPECT_EQ(roots, (std::vector<std::string>{"RuleEngine", "VideoSource", "Device", "Analytics"}));
}

TEST_F(OnvifClientCameraTest, GetEventPropertiesWithoutTopicSetHasNoTopics)
{
    // FixedTopicSet is false and there is no TopicSet element at all, which must give an empty
    // topic list rather than an error.
    m_camera.pushReply(Operation::GetEventProperties,
        Reply::rawBody("<tev:GetEventPropertiesResponse>"
            "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
            "</tev:TopicNamespaceLocation>"
            "<wsnt:FixedTopicSet>false</wsnt:FixedTopicSet>"
            "</tev:GetEventPropertiesResponse>"));
    makeClient();
    const auto result = m_client->getEventProperties();
    ASSERT_TRUE(result.isOk()) << errorText(result.error());
    EXPECT_FALSE(result.value().fixedTopicSet);
    EXPECT_TRUE(result.value().topics.empty());
}

TEST_F(OnvifClientCameraTest, GetEventPropertiesFailures)
{
    using lumo::sdk::ErrorCode;
    const struct
    {
        const char* name;
        AuthMode mode;
        QString password;
        std::optional<Reply> reply;
        ErrorCode code;
    } cases[] = {
        {"SOAP fault", AuthMode::None, "admin",
            Reply::soapFault("env:Receiver", "", "Scripted fault"), ErrorCode::otherError},
        {"HTTP 401 for a wrong password", AuthMode::HttpDigest, "wrong", {},
            ErrorCode::unauthorized},
        {"WS-Security token refused for a wrong password", AuthMode::WsUsernameToken, "wrong", {},
            ErrorCode::unauthorized},
        {"no answer", AuthMode::None, "admin", Reply::closeBeforeResponse(), ErrorCode::otherError},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.clearReplies();
        m_camera.setAuthMode(c.mode);
        if (c.reply)
            m_camera.setReply(Operation::GetEventProperties, *c.reply);
        makeClient("admin", c.password);

        const auto result = m_client->getEventProperties();
        EXPECT_FALSE(result.isOk());
        EXPECT_EQ(result.error().errorCode(), c.code);
        EXPECT_FALSE(errorText(result.error()).empty());
        // The topic list is empty even on failure, and every error carries a message, which is
        // released afterwards.
        EXPECT_TRUE(result.value().topics.empty());
        release(result.error());
        m_client.reset();
    }
    // Restores a camera without authentication and without scripts for the check on the fault
    // description.
    m_camera.clearReplies();
    m_camera.setAuthMode(AuthMode::None);

    // The fault's description reaches the caller.
    m_camera.pushReply(Operation::GetEventProperties,
        Reply::soapFault("env:Receiver", "", "Camera is busy"));
    makeClient();
    const auto result = m_client->getEventProperties();
    // The text from the fault's Reason reaches the error message that the caller sees.
    EXPECT_NE(errorText(result.error()).find("Camera is busy"), std::string::npos)
        << errorText(result.error());
    release(result.error());
}

TEST_F(OnvifClientCameraTest, GetEventPropertiesWithTopicSetThatDoesNotParse)
{
    SimulatedCamera::Topic topic = SimulatedCamera::Topic::leaf("Deepest", {});
    // Wraps the leaf in 101 branches, L0 to L100, so it ends up 102 levels deep, beyond what the
    // client's topic parser accepts.
    for (int level = 0; level < 101; ++level)
        topic = SimulatedCamera::Topic::branch(QString("L%1").arg(level), {topic});
    m_camera.setTopics({topic});
    makeClient();

    const auto result = m_client->getEventProperties();
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().errorCode(), lumo::sdk::ErrorCode::otherError);
    const std::string text = errorText(result.error());
    // rfind at position 0 tests for a prefix: the error names the topic set parse and then the
    // topic parse, and ends with the level limit.
    EXPECT_EQ(text.rfind("Failed to parse topic set: Failed to parse topic: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("Max topic level reached")) << text;
    release(result.error());
}

TEST_F(OnvifClientCameraTest, IsServiceSupported)
{
    for (const bool offered: {true, false})
    {
        SCOPED_TRACE(offered);
        // The same client call must report the event service as present or absent, following what
        // the camera offers.
        m_camera.setEventServiceOffered(offered);
        makeClient();
        EXPECT_EQ(m_client->isServiceSupported(), offered);
        m_client.reset();
    }
}

// ------------------------------------------------------------------------------------------------
// Authentication against every mode of the camera.

TEST_F(OnvifClientCameraTest, AuthenticatesInEveryModeOfTheCamera)
{
    const struct
    {
        const char* name;
        AuthMode mode;
        QString user;
    } cases[] = {
        {"none", AuthMode::None, "admin"},
        {"no credentials", AuthMode::None, ""},
        {"WS-Security digest", AuthMode::WsUsernameToken, "admin"},
        {"HTTP digest", AuthMode::HttpDigest, "admin"},
        {"HTTP digest and WS-Security", AuthMode::HttpDigestAndWsUsernameToken, "admin"},
        {"token refused", AuthMode::TokenRefused, "admin"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.stop();
        m_camera.clearRecords();
        m_camera.setAuthMode(c.mode);
        m_camera.start();
        // An empty user gets an empty password, so the no-credentials case sends none at all.
        makeClient(c.user, c.user.isEmpty() ? QString() : QString("admin"));

        const auto properties = m_client->getEventProperties();
        EXPECT_TRUE(properties.isOk()) << errorText(properties.error());
        // Released even on success, since release ignores an error without a message.
        release(properties.error());

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        m_camera.queueNotifications({motion("true")});
        const auto first = pull(*pullPoint);
        ASSERT_TRUE(first) << m_camera.violationsText().toStdString();
        EXPECT_EQ(first->size(), 1u);
        // The second pull shows that whatever the first pull settled, authentication keeps
        // working.
        EXPECT_TRUE(pull(*pullPoint));
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);
        expectNoViolations();

        const auto pulls = m_camera.requests(Operation::PullMessages);
        ASSERT_FALSE(pulls.isEmpty());
        const auto& lastPull = pulls.last();
        switch (c.mode)
        {
            case AuthMode::None:
                // With no authentication required, a WS-Security header is sent only when a user
                // is given.
                EXPECT_EQ(lastPull.auth.wsSecurity, !c.user.isEmpty());
                break;
            case AuthMode::WsUsernameToken:
            case AuthMode::HttpDigestAndWsUsernameToken:
                EXPECT_TRUE(lastPull.auth.wsValid);
                break;
            case AuthMode::HttpDigest:
                EXPECT_TRUE(lastPull.auth.httpValid);
                break;
            case AuthMode::TokenRefused:
                // Learned on the first pull: with the header, refused, then without it; the
                // second pull goes without it at once.
                ASSERT_EQ(pulls.size(), 3);
                EXPECT_TRUE(pulls[0].auth.wsSecurity);
                EXPECT_FALSE(pulls[1].auth.wsSecurity);
                EXPECT_FALSE(pulls[2].auth.wsSecurity);
                break;
        }
        m_client->pleaseStopSync();
        m_client.reset();
    }
}


// ------------------------------------------------------------------------------------------------
// Hostile and odd answers.

/// `count` nested elements around `inner`, as a camera might put them into any XML it sends.
QString nested(const QString& name, int count, const QString& inner = {})
{
    // Opens count elements, then inner, then closes them; nested("a", 2, "x") is
    // "<a><a>x</a></a>".
    return QString("<%1>").arg(name).repeated(count) + inner + QString("</%1>").arg(name).repeated(count);
}

TEST_F(OnvifClientCameraTest, ReferenceParametersBeyondTheBoundsCreateNoSubscription)
{
    // A SubscriptionId element in the camera's id namespace, with %1 as its content.
    const QString idElement = "<ev:SubscriptionId xmlns:ev=\"" + SimulatedCamera::defaultSubscriptionIdNamespace()
        + "\">%1</ev:SubscriptionId>";
    const struct
    {
        const char* name;
        QString referenceParameters;
        const char* why; //< Empty: within the bounds, the subscription works.
    } cases[] = {
        // 140 KB; a reader that recursed per level would overflow the stack it runs on.
        {"20000 levels", idElement.arg(nested("a", 20000, "x")), "more than 16384 bytes"},
        {"33 levels", idElement.arg(nested("a", 32)), "XML nested deeper than 32 levels"},
        {"1000 levels", idElement.arg(nested("b", 1000)), "XML nested deeper than 32 levels"},
        {"32 levels", idElement.arg(nested("a", 31) + "id"), ""},
        {"17 KB", idElement.arg(QString(17 * 1024, 'x')), "more than 16384 bytes"},
        {"many parameters", idElement.arg("id") + QString("<a>1</a>").repeated(3000),
            "more than 16384 bytes"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.stop();
        m_camera.clearRecords();
        auto ref = reference(SimulatedCamera::SubscriptionReference::Address::Generated, {},
            SimulatedCamera::SubscriptionReference::Id::Fixed, "id");
        ref.rawReferenceParameters = c.referenceParameters;
        m_camera.setSubscriptionReference(ref);
        m_camera.start();
        makeClient();
        m_log->clear();

        const auto pullPoint = subscribe();
        // An empty reason marks a case within the bounds, whose subscription must work.
        if (std::string_view(c.why).empty())
        {
            ASSERT_TRUE(pullPoint);
            EXPECT_EQ(pullPoint->subscriptionId, "id");
            EXPECT_TRUE(pull(*pullPoint));
            expectNoViolations();
        }
        else
        {
            EXPECT_FALSE(pullPoint);
            // The log names the exact bound that was crossed.
            EXPECT_TRUE(m_log->contains(
                QString("CreatePullPointSubscription: Unusable reference parameters: ") + c.why))
                << m_log->messages().join("\n").toStdString()
                << m_log->messages().join("\n").toStdString();
        }

        // The client goes on: the next subscription of a sane camera works.
        m_camera.setSubscriptionReference(reference(SimulatedCamera::SubscriptionReference::Address::Generated));
        // A refused reference must not leave the client unable to create the next subscription.
        const auto next = subscribe();
        ASSERT_TRUE(next);
        EXPECT_TRUE(pull(*next));
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

TEST_F(OnvifClientCameraTest, DeepMessageContentFailsThatPullOnly)
{
    // The SOAP DOM is read on the request's fiber; the engine's nesting cap bounds it.
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // 140 levels of message content must still parse, while 20000 must fail that pull only; the
    // threshold of 150 in the check separates the two cases.
    for (const int depth: {140, 20000})
    {
        SCOPED_TRACE(depth);
        SimulatedCamera::Notification deep = motion("true");
        deep.rawMessageXml = "<tt:Message UtcTime=\"2024-05-01T10:00:00Z\"><tt:Data>"
            + nested("a", depth) + "</tt:Data></tt:Message>";
        m_camera.queueNotifications({deep});
        const auto messages = pull(*pullPoint);
        if (depth < 150)
        {
            ASSERT_TRUE(messages);
            EXPECT_EQ(messages->size(), 1u);
        }
        else
        {
            EXPECT_FALSE(messages);
        }
    }
    // A later pull on the same subscription works, so a failed pull leaves the subscription
    // usable.
    m_camera.queueNotifications({motion("true")});
    const auto messages = pull(*pullPoint);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->size(), 1u);
}

TEST_F(OnvifClientCameraTest, DeepTopicSetFailsGetEventPropertiesOnly)
{
    // Past the engine's nesting cap, which keeps the DOM reader from nesting that deep.
    m_camera.pushReply(Operation::GetEventProperties,
        Reply::rawBody("<tev:GetEventPropertiesResponse><tev:TopicNamespaceLocation>"
            "http://www.onvif.org/onvif/ver10/topics/topicns.xml</tev:TopicNamespaceLocation>"
            "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet><wstop:TopicSet>"
            + nested("tns1:L", 20000).toUtf8() + "</wstop:TopicSet></tev:GetEventPropertiesResponse>"));
    makeClient();
    const auto result = m_client->getEventProperties();
    EXPECT_FALSE(result.isOk());
    release(result.error());

    // The scripted reply served only the first call, so this call gets the camera's normal topic
    // set and must succeed; the earlier failure left nothing behind.
    const auto again = m_client->getEventProperties();
    EXPECT_TRUE(again.isOk()) << errorText(again.error());
    release(again.error());
}

TEST_F(OnvifClientCameraTest, RelativeSubscriptionAddressIsResolvedAgainstTheEventService)
{
    using Id = SimulatedCamera::SubscriptionReference::Id;
    const struct
    {
        QString address;
        Id id;
        QString expectedPath;
    } cases[] = {
        {"/onvif/subscription/{n}", Id::None, "/onvif/subscription/1"},
        {"subscription/{n}?x=1", Id::Generated, "/onvif/subscription/1?x=1"},
        // A relative path like any other (RFC 3986): it names a path of the event service's host.
        {"not-a-url", Id::Generated, "/onvif/not-a-url"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.address.toStdString());
        m_camera.stop();
        m_camera.clearRecords();
        m_camera.setSubscriptionReference(reference(SimulatedCamera::SubscriptionReference::Address::Custom,
            c.address, c.id));
        m_camera.start();
        makeClient();

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        // Both the stored address and the endpoint are the resolved absolute URL.
        EXPECT_EQ(pullPoint->address.toString(), m_camera.baseUrl() + c.expectedPath);
        EXPECT_EQ(pullPoint->endpointUrl.toString(), m_camera.baseUrl() + c.expectedPath);

        ASSERT_TRUE(pull(*pullPoint));
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);
        for (const Operation operation:
            {Operation::PullMessages, Operation::Renew, Operation::Unsubscribe})
        {
            const auto request = lastRequest(operation);
            SCOPED_TRACE(SimulatedCamera::toString(operation).toStdString());
            EXPECT_EQ(request.to, m_camera.baseUrl() + c.expectedPath);
            EXPECT_EQ(QString::fromUtf8(request.target), c.expectedPath);
            EXPECT_EQ(request.subscriptionNumber, 1);
        }
        expectNoViolations();
        m_client->pleaseStopSync();
        m_client.reset();
    }
}

TEST_F(OnvifClientCameraTest, UnusableSubscriptionAddressCreatesNoSubscription)
{
    // Each address is unusable in its own way: an unparsable URL, schemes that are not HTTP, an
    // address with no host, and one with an empty host before its port.
    for (const QString& address: {QString("http://[not a url/{n}"), QString("mailto:camera"),
        QString("ftp://127.0.0.1:{port}/onvif/subscription/{n}"), QString("urn:uuid:1234"),
        QString("http:///onvif/subscription/{n}"), QString("//:{port}/x")})
    {
        SCOPED_TRACE(address.toStdString());
        m_camera.setSubscriptionReference(reference(SimulatedCamera::SubscriptionReference::Address::Custom,
            address, SimulatedCamera::SubscriptionReference::Id::Generated));
        makeClient();
        m_log->clear();
        const auto delivery = run<std::optional<PullPoint>>(
            [](OnvifClient& client, auto handler)
            {
                client.createPullPointSubscriptionAsync(600s, std::move(handler));
            });
        ASSERT_TRUE(delivery);
        EXPECT_FALSE(delivery->value);
        EXPECT_TRUE(m_log->contains("CreatePullPointSubscription: Unusable subscription address"))
            << m_log->messages().join("\n").toStdString();
        m_client->pleaseStopSync();
        m_client.reset();
    }
    // None of these subscriptions was ever pulled.
    EXPECT_EQ(m_camera.requestCount(Operation::PullMessages), 0u);
}

// The verdict comes from the bytes of the body, whatever their framing: every case gets the same
// one with Content-Length and chunked.
TEST_F(OnvifClientCameraTest, RenewAndUnsubscribeAcceptOnlyTheirAnswerOrNoContent)
{
    // A SOAP 1.2 envelope with %1 where its content goes.
    const QByteArray envelope = "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
        "%1</env:Envelope>";
    // Builds a complete raw HTTP 200 response with the given content type and a Content-Length
    // that matches the body.
    const auto http =
        [](const QByteArray& contentType, const QByteArray& body)
        {
            return Reply::rawHttp("HTTP/1.1 200 OK\r\nContent-Type: " + contentType
                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
    // Cut inside the body where its last bytes look like the end of a chunked one; chunked, cut
    // inside a chunk the same way. Neither form can come from the other.
    const QByteArray cutBody = QByteArray(envelope).replace("%1", "<env:Body>") + "\r\n0\r\n\r\n";
    // Declares 40 more bytes than are sent, so the body is cut short even though its last bytes,
    // "\r\n0\r\n\r\n", look like the end of a chunked body.
    const Reply cutInsideLength = Reply::rawHttp("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml"
        "\r\nContent-Length: " + QByteArray::number(cutBody.size() + 40) + "\r\n\r\n" + cutBody);
    // The chunk size is written in hex, 40 more than the bytes sent; a 100-byte body would declare
    // "8c", that is 140. The chunk is cut off and no terminating chunk follows.
    const Reply cutInsideChunk = Reply::rawHttp("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml"
        "\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(cutBody.size() + 40, 16) + "\r\n"
        + cutBody);
    const struct
    {
        const char* name;
        Reply renewReply;
        Reply unsubscribeReply;
        bool accepted;
        std::optional<Reply> chunkedReply; //< For both, where the camera cannot chunk the others.
    } cases[] = {
        {"own answer", Reply::rawBody("<wsnt:RenewResponse><wsnt:TerminationTime>"
            "2030-01-01T00:00:00Z</wsnt:TerminationTime></wsnt:RenewResponse>"),
            Reply::rawBody("<wsnt:UnsubscribeResponse/>"), true},
        {"empty Body", Reply::rawBody(""), Reply::rawBody(""), true},
        {"200 without content", Reply::httpError(200), Reply::httpError(200), true},
        {"202 without content", Reply::httpError(202), Reply::httpError(202), true},
        {"another element", Reply::rawBody("<tev:PullMessagesResponse/>"),
            Reply::rawBody("<wsnt:RenewResponse/>"), false},
        {"not XML", http("text/plain", "OK"), http("text/plain", "OK"), false},
        {"HTML", http("text/html", "<html><body>OK</body></html>"),
            http("text/html", "<html><body>OK</body></html>"), false},
        {"envelope without Body", http("application/soap+xml", QByteArray(envelope).replace("%1", "")),
            http("application/soap+xml", QByteArray(envelope).replace("%1", "")), false},
        {"white space", http("application/soap+xml", "\r\n"), http("application/soap+xml", "\r\n"), false},
        {"cut short", Reply::closeMidResponse(), Reply::closeMidResponse(), false},
        {"cut where the end of a chunked body seems to be", cutInsideLength, cutInsideLength, false,
            cutInsideChunk},
    };
    makeClient();
    for (const auto& c: cases)
    {
        for (const bool chunked: {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", with Content-Length"));
            // With chunked framing, the case's own chunked reply is used where it has one;
            // otherwise the same reply is re-framed in chunks of 16 bytes.
            const auto framed = [&](const Reply& reply)
            { return !chunked ? reply : c.chunkedReply ? *c.chunkedReply : reply.inChunks(16); };
            // Each pass subscribes afresh, since the Unsubscribe of the previous pass has been
            // sent.
            const auto pullPoint = subscribe();
            ASSERT_TRUE(pullPoint);
            m_camera.pushReply(Operation::Renew, framed(c.renewReply));
            m_camera.pushReply(Operation::Unsubscribe, framed(c.unsubscribeReply));
            // Renew and Unsubscribe must reach the same verdict for each body and each framing.
            EXPECT_EQ(renew(*pullPoint), c.accepted);
            EXPECT_EQ(unsubscribe(*pullPoint), c.accepted);
        }
    }
    expectNoViolations();
}

TEST_F(OnvifClientCameraTest, ItemValuesThatAreNoUtf8StayDistinct)
{
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);

    // Latin-1 bytes in a message declared UTF-8, as some cameras send them.
    QByteArray body = "<tev:PullMessagesResponse><tev:CurrentTime>2024-05-01T10:00:00Z</tev:CurrentTime>"
        "<tev:TerminationTime>2024-05-01T11:00:00Z</tev:TerminationTime>";
    // Two single Latin-1 bytes that are not valid UTF-8, and one valid two-byte UTF-8 sequence;
    // each becomes a Zone item of its own message.
    for (const QByteArray& zone: {QByteArray("caf\xE9"), QByteArray("caf\xE8"), QByteArray("caf\xC3\xA9")})
    {
        body += "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/"
            "topicExpression/ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>"
            "<wsnt:Message><tt:Message UtcTime=\"2024-05-01T10:00:00Z\"><tt:Source>"
            "<tt:SimpleItem Name=\"Zone\" Value=\"" + zone + "\"/></tt:Source><tt:Data>"
            "<tt:SimpleItem Name=\"IsMotion\" Value=\"true\"/></tt:Data></tt:Message></wsnt:Message>"
            "</wsnt:NotificationMessage>";
    }
    body += "</tev:PullMessagesResponse>";
    // Written as bytes: the camera's scripted Body is text.
    const QByteArray envelope = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope"
        " xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
        " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
        " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><env:Body>" + body
        + "</env:Body></env:Envelope>";
    // Sent as raw HTTP that declares charset=utf-8 even though the body contains bytes that are
    // not UTF-8.
    m_camera.pushReply(Operation::PullMessages, Reply::rawHttp("HTTP/1.1 200 OK\r\n"
        "Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: "
        + QByteArray::number(envelope.size()) + "\r\n\r\n" + envelope));

    const auto messages = pull(*pullPoint);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 3u);
    std::vector<std::string> values;
    for (const auto& message: *messages)
    {
        ASSERT_EQ(message.message.source.size(), 1u);
        values.push_back(message.message.source[0].value);
    }
    // Valid UTF-8 as it came; other bytes read as Latin-1, so every value is distinct UTF-8.
    EXPECT_EQ(values, (std::vector<std::string>{"caf\xC3\xA9", "caf\xC3\xA8", "caf\xC3\xA9"}));
    // The first two values differ in their bytes, so their event keys must differ too, instead of
    // both turning into the same replacement text.
    EXPECT_NE(EventKeyBuilder::buildKey((*messages)[0].message),
        EventKeyBuilder::buildKey((*messages)[1].message));
}

TEST_F(OnvifClientCameraTest, ReferenceParametersAreEchoedAsTheyCame)
{
    const QString vendor = SimulatedCamera::defaultSubscriptionIdNamespace();
    const struct
    {
        const char* name;
        QString idNamespace; //< The camera's; it checks the id comes back in it.
        std::optional<QString> raw; //< Reference parameters as the camera writes them.
        QString echoed; //< As the camera gets them back in the header.
    } cases[] = {
        {"vendor namespace", vendor, std::nullopt,
            "<dom0:SubscriptionId xmlns:dom0=\"" + vendor
                + "\" wsa5:IsReferenceParameter=\"true\">1</dom0:SubscriptionId>"},
        {"camera's own namespace", "urn:example:camera-events", std::nullopt,
            "<dom0:SubscriptionId xmlns:dom0=\"urn:example:camera-events\" "
            "wsa5:IsReferenceParameter=\"true\">1</dom0:SubscriptionId>"},
        {"default namespace declared on the element", "urn:example:other",
            QString("<SubscriptionId xmlns=\"urn:example:other\">1</SubscriptionId>"),
            "<dom0:SubscriptionId xmlns:dom0=\"urn:example:other\" "
            "wsa5:IsReferenceParameter=\"true\">1</dom0:SubscriptionId>"},
        // A prefix the envelope declares is not in the parameter's text: the vendor's, as always.
        {"prefix declared further out", vendor,
            QString("<tev:SubscriptionId>1</tev:SubscriptionId>"),
            "<dom0:SubscriptionId xmlns:dom0=\"" + vendor
                + "\" wsa5:IsReferenceParameter=\"true\">1</dom0:SubscriptionId>"},
        {"two parameters, one in no namespace", "urn:example:camera-events",
            QString("<e:SubscriptionId xmlns:e=\"urn:example:camera-events\">1</e:SubscriptionId>"
                "<Channel>a&amp;b</Channel>"),
            "<dom0:SubscriptionId xmlns:dom0=\"urn:example:camera-events\" "
            "wsa5:IsReferenceParameter=\"true\">1</dom0:SubscriptionId>"
            "<Channel xmlns=\"\" wsa5:IsReferenceParameter=\"true\">a&amp;b</Channel>"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.stop();
        m_camera.clearRecords();
        m_camera.setSubscriptionIdNamespace(c.idNamespace);
        auto ref = reference(SimulatedCamera::SubscriptionReference::Address::Generated, {},
            SimulatedCamera::SubscriptionReference::Id::Generated);
        ref.rawReferenceParameters = c.raw;
        m_camera.setSubscriptionReference(ref);
        m_camera.start();
        makeClient();

        const auto pullPoint = subscribe();
        ASSERT_TRUE(pullPoint);
        EXPECT_EQ(pullPoint->subscriptionId, "1");
        ASSERT_TRUE(pull(*pullPoint)) << m_camera.violationsText().toStdString();
        EXPECT_EQ(renew(*pullPoint), true);
        EXPECT_EQ(unsubscribe(*pullPoint), true);
        for (const Operation operation:
            {Operation::PullMessages, Operation::Renew, Operation::Unsubscribe})
        {
            SCOPED_TRACE(SimulatedCamera::toString(operation).toStdString());
            const auto request = lastRequest(operation);
            EXPECT_EQ(request.subscriptionIdNamespace, c.idNamespace);
            EXPECT_EQ(request.subscriptionId, "1");
            EXPECT_TRUE(request.subscriptionIdIsReferenceParameter);
            EXPECT_TRUE(request.body.contains(c.echoed.toUtf8())) << request.body.toStdString();
            // The wsa5 prefix used by the IsReferenceParameter attribute must be declared in the
            // request.
            EXPECT_TRUE(request.body.contains("xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""));
        }
        expectNoViolations();
        m_client->pleaseStopSync();
        m_client.reset();
    }
    m_camera.setSubscriptionIdNamespace(vendor);
}


TEST_F(OnvifClientCameraTest, PullPointWithOnlyAnIdEchoesItInTheVendorNamespace)
{
    m_camera.setSubscriptionReference(reference(
        SimulatedCamera::SubscriptionReference::Address::Generated, {},
        SimulatedCamera::SubscriptionReference::Id::Fixed, "7"));
    makeClient();
    auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    // Dropping the stored parameters leaves only the id, which the client then writes in the
    // vendor namespace; the camera still finds subscription "7" by it.
    pullPoint->referenceParameters.clear();
    EXPECT_TRUE(pull(*pullPoint));
    EXPECT_EQ(lastRequest(Operation::PullMessages).subscriptionId, "7");
    expectNoViolations();
}

// ------------------------------------------------------------------------------------------------
// What a failed or odd answer still tells the loop.

TEST_F(OnvifClientCameraTest, RejectedCreationAnswerStillNamesTheSubscriptionToEnd)
{
    using Reference = SimulatedCamera::SubscriptionReference;
    // How a rejected answer leaves a subscription that the client can still end: not at all, by
    // its id through the device URL, or at its own address without parameters.
    enum class Named { no, byIdAtDevice, atOwnAddress };
    // Reference parameters beyond the bounds: the subscription cannot be told apart by them.
    const QString unusable = "<a>" + QString(17 * 1024, 'x') + "</a>";
    const auto withParameters = [](Reference reference, const QString& parameters)
    {
        reference.rawReferenceParameters = parameters;
        return reference;
    };
    const struct
    {
        const char* name;
        Reference reference;
        Named named; //< How the answer names a subscription the client can end.
    } cases[] = {
        {"unusable address with an id", Reference::custom("urn:uuid:{n}", Reference::Id::Generated),
            Named::byIdAtDevice},
        {"unusable address without an id", Reference::custom("urn:uuid:{n}"), Named::no},
        {"unusable parameters, address of its own", withParameters(Reference::generated(), unusable),
            Named::atOwnAddress},
        // Without its parameters, an Unsubscribe there could end another client's subscription.
        {"unusable parameters, the event service's address", withParameters(
            Reference::custom("http://127.0.0.1:{port}/onvif/event_service"), unusable), Named::no},
        {"unusable parameters, the device service's address", withParameters(
            Reference::custom("http://127.0.0.1:{port}/onvif/device_service/"), unusable),
            Named::no},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.stop();
        m_camera.setSubscriptionReference(c.reference);
        m_camera.start();
        makeClient();
        const auto delivery = run<std::optional<PullPoint>>(
            [](OnvifClient& client, auto handler)
            {
                client.createPullPointSubscriptionAsync(60s,
                    [&client, handler = std::move(handler)](std::optional<PullPoint> pullPoint) mutable
                    {
                        // Creation fails in every case, so the pull point is never delivered, and
                        // the handler reports what rejectedSubscription names instead.
                        EXPECT_FALSE(pullPoint) << "never pulled";
                        handler(client.rejectedSubscription());
                    });
            });
        ASSERT_TRUE(delivery);
        ASSERT_EQ(delivery->value.has_value(), c.named != Named::no);
        if (c.named == Named::byIdAtDevice)
        {
            // Reached by its id through the device URL, as a subscription without address is.
            EXPECT_TRUE(delivery->value->address.isEmpty());
            EXPECT_EQ(delivery->value->subscriptionId, "1");
            EXPECT_EQ(delivery->value->endpointUrl.toString(), m_camera.deviceServiceUrl());
        }
        if (c.named == Named::atOwnAddress)
        {
            EXPECT_EQ(delivery->value->endpointUrl.toString(),
                m_camera.subscriptions().at(0).address);
            // The unusable parameters are dropped; the subscription's own address identifies it.
            EXPECT_TRUE(delivery->value->referenceParameters.empty());
        }
        if (c.named != Named::no)
        {
            // Ending the named subscription leaves the camera with no active subscription.
            EXPECT_EQ(unsubscribe(*delivery->value), true);
            EXPECT_EQ(m_camera.activeSubscriptionCount(), 0u);
        }
        expectNoViolations();
        m_client->pleaseStopSync();
        m_client.reset();
    }

    // A usable answer names nothing of the kind.
    m_camera.setSubscriptionReference({});
    makeClient();
    const auto delivery = run<bool>(
        [](OnvifClient& client, auto handler)
        {
            client.createPullPointSubscriptionAsync(60s,
                [&client, handler = std::move(handler)](std::optional<PullPoint> pullPoint) mutable
                { handler(pullPoint && !client.rejectedSubscription()); });
        });
    ASSERT_TRUE(delivery);
    EXPECT_TRUE(delivery->value);
}

TEST_F(OnvifClientCameraTest, SubscriptionEndIsReadInTheCamerasClock)
{
    // The camera's clock an hour ahead: its termination times count from its own current time.
    m_camera.setClockOffset(3600s);
    makeClient();
    using Clock = std::chrono::steady_clock;
    // Converts a steady-clock end to the milliseconds left at the moment it is read.
    const auto timeLeft = [](const std::optional<Clock::time_point>& end)
    {
        return end ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(
                         *end - Clock::now()))
                   : std::nullopt;
    };

    using Created = std::pair<std::optional<PullPoint>, std::optional<std::chrono::milliseconds>>;
    const auto created = run<Created>(
        [&timeLeft](OnvifClient& client, auto handler)
        {
            // Asks for 130 s. With the camera an hour ahead, reading its termination time against
            // our clock would give about 3730 s, so a result between 128 s and 130 s shows it was
            // read against the camera's own clock.
            client.createPullPointSubscriptionAsync(130s,
                [&, handler = std::move(handler)](std::optional<PullPoint> pullPoint) mutable
                { handler(Created{std::move(pullPoint), timeLeft(client.subscriptionEnd())}); });
        });
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->value.first);
    ASSERT_TRUE(created->value.second);
    EXPECT_GT(*created->value.second, 128s);
    EXPECT_LE(*created->value.second, 130s);
    const PullPoint pullPoint = *created->value.first;

    struct Case
    {
        const char* what;
        std::optional<Reply> reply;
        std::chrono::seconds asked;
        std::optional<std::chrono::seconds> expected; //< About; none: no end known.
    };
    // A successful Renew sets a new end about 20 s away. A refused Renew, or an answer without its
    // times, leaves no end known rather than the previous one.
    const std::vector<Case> cases = {
        {"renewed", std::nullopt, 20s, 20s},
        {"refused", Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "No"), 20s,
            std::nullopt},
        {"answered without its times", Reply::rawBody(""), 20s, std::nullopt},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        if (testCase.reply)
            m_camera.pushReply(Operation::Renew, *testCase.reply);
        const auto renewed = run<std::optional<std::chrono::milliseconds>>(
            [&](OnvifClient& client, auto handler)
            {
                client.renewSubscriptionAsync(pullPoint, testCase.asked,
                    [&, handler = std::move(handler)](bool /*success*/) mutable
                    { handler(timeLeft(client.subscriptionEnd())); });
            });
        ASSERT_TRUE(renewed);
        ASSERT_EQ(renewed->value.has_value(), testCase.expected.has_value());
        if (testCase.expected)
        {
            // Up to 2 s may have passed between the answer and this reading.
            EXPECT_GT(*renewed->value, *testCase.expected - 2s);
            EXPECT_LE(*renewed->value, *testCase.expected);
        }
    }
    expectNoViolations();
}

TEST_F(OnvifClientCameraTest, FailuresWithoutAnAnswerAreToldFromRefusals)
{
    // A short response limit, so the stalled case ends quickly.
    const ScopedResponseTimeout scaled(200ms);
    const struct
    {
        const char* name;
        Reply reply;
        bool unanswered;
    } cases[] = {
        {"reset", Reply::reset(), true},
        {"closed before the answer", Reply::closeBeforeResponse(), true},
        {"cut mid-way", Reply::closeMidResponse(), true},
        {"no answer in time", Reply::stall(), true},
        {"SOAP fault", Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "No"), false},
        {"HTTP error", Reply::httpError(500), false},
        {"another answer", Reply::rawBody("<tev:PullMessagesResponse/>"), false},
    };
    makeClient();
    const auto pullPoint = subscribe();
    ASSERT_TRUE(pullPoint);
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera.pushReply(Operation::Unsubscribe, c.reply);
        const auto delivery = run<std::optional<bool>>(
            [&](OnvifClient& client, auto handler)
            {
                client.unsubscribeAsync(*pullPoint,
                    [&client, handler = std::move(handler)](bool success) mutable
                    {
                        // Empty on success, so the assertion below fails if a scripted failure was
                        // taken as success.
                        handler(success ? std::nullopt
                                        : std::optional(client.lastFailureWasUnanswered()));
                    });
            });
        ASSERT_TRUE(delivery);
        ASSERT_TRUE(delivery->value) << "the Unsubscribe failed";
        EXPECT_EQ(*delivery->value, c.unanswered);
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
