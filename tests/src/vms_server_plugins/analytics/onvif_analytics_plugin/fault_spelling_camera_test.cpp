// Faults as firmware spells them: ResourceUnknownFault to a Renew or a pull and NotAuthorized to
// GetEventProperties are read by their subcode under every envelope prefix, fault code and HTTP
// status (SOAP-ENV:Receiver is the spelling of gSOAP-based cameras).

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/aio_thread.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>
#include "client_call.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using Operation = SimulatedCamera::Operation;
using Spelling = SimulatedCamera::FaultSpelling;
using Messages = std::vector<NotificationMessageHolder>;

constexpr auto kWait = 5s; //< Upper bound of every wait for a handler; answers come in milliseconds.

std::vector<Spelling> spellings()
{
    std::vector<Spelling> result;
    for (const QString prefix: {"SOAP-ENV", "env", "s", "soap", "x12", ""})
    {
        for (const auto code: {Spelling::Code::Sender, Spelling::Code::Receiver})
        {
            for (const int status: {400, 500})
                result.push_back({prefix, code, status});
        }
    }
    return result;
}

std::string describe(const Spelling& spelling)
{
    const QString code = spelling.code == Spelling::Code::Sender ? "Sender" : "Receiver";
    return (spelling.prefix.isEmpty() ? code : spelling.prefix + ":" + code).toStdString()
        + ", HTTP " + std::to_string(*spelling.httpStatus);
}

/// The error's code and text; the message reference its receiver owns is released.
std::pair<lumo::sdk::ErrorCode, std::string> take(const lumo::sdk::Error& error)
{
    std::string text;
    if (const auto* message = error.errorMessage())
    {
        text = message->str();
        message->releaseRef();
    }
    return {error.errorCode(), text};
}

/// What a failed request's handler read of the client.
struct Failure
{
    bool failed = false;
    bool resourceUnknown = false;
    bool unanswered = false;
};

class FaultSpellingTest: public ::testing::Test
{
protected:
    /// A strict camera that checks tokens and refuses those more than 60 s from its clock.
    void SetUp() override
    {
        m_camera.setAuthMode(SimulatedCamera::AuthMode::WsUsernameToken);
        m_camera.setTokenFreshness(60s);
        m_camera.setPullMode(SimulatedCamera::PullMode::Immediate);
        m_camera.start();
    }

    void TearDown() override
    {
        dropClient();
        m_camera.stop();
    }

    OnvifClient& makeClient(const char* password = "admin")
    {
        dropClient();
        const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setUrl(m_camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword(password);
        m_client = std::make_unique<OnvifClient>(*info, lumo::log::Tag(QStringLiteral("fault_spelling_test")));
        m_client->bindToAioThread(&m_thread);
        return *m_client;
    }

    void dropClient()
    {
        if (m_client)
            m_client->pleaseStopSync();
        m_client.reset();
    }

    /// Runs an operation on the client's thread, as the device agent does; empty without a handler.
    template<typename Value, typename Start>
    std::optional<Value> run(Start start)
    {
        return test::runOnClientThread<Value>(*m_client, std::move(start), kWait);
    }

    std::optional<PullPoint> subscribe()
    {
        return run<std::optional<PullPoint>>([](OnvifClient& c, auto handler)
            { c.createPullPointSubscriptionAsync(600s, std::move(handler)); }).value_or(std::nullopt);
    }

    bool unsubscribe(const PullPoint& pullPoint)
    {
        return run<bool>([pullPoint](OnvifClient& c, auto handler)
            { c.unsubscribeAsync(pullPoint, std::move(handler)); }).value_or(false);
    }

    /// What the client reads of a Renew's failure, in its handler.
    std::optional<Failure> renew(const PullPoint& pullPoint)
    {
        return run<Failure>([pullPoint](OnvifClient& c, auto handler)
            {
                c.renewSubscriptionAsync(pullPoint, 60s,
                    [&c, handler = std::move(handler)](bool renewed) mutable
                    { handler({!renewed, c.lastFaultIsResourceUnknown(), c.lastFailureWasUnanswered()}); });
            });
    }

    /// What the client reads of a pull's failure, in its handler.
    std::optional<Failure> pull(const PullPoint& pullPoint)
    {
        return run<Failure>([pullPoint](OnvifClient& c, auto handler)
            {
                c.pullMessagesAsync(pullPoint, 1s, 100,
                    [&c, handler = std::move(handler)](std::optional<Messages> messages) mutable
                    {
                        handler({!messages, c.lastFaultIsResourceUnknown(), c.lastFailureWasUnanswered()});
                    });
            });
    }

    void expectNoViolations() const
    {
        EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
    }

    static void expectResourceUnknown(const std::optional<Failure>& failure)
    {
        ASSERT_TRUE(failure) << "no handler";
        EXPECT_TRUE(failure->failed);
        EXPECT_TRUE(failure->resourceUnknown);
        EXPECT_FALSE(failure->unanswered);
    }

    lumo::test::ScopedRecordingLogger m_log{5};
    SimulatedCamera m_camera;
    lumo::network::aio::AioThread m_thread; //< Outlives the client.
    std::unique_ptr<OnvifClient> m_client;
};

TEST_F(FaultSpellingTest, ResourceUnknownFaultToARenewOrAPullUnderEverySpelling)
{
    for (const auto& spelling: spellings())
    {
        SCOPED_TRACE(describe(spelling));
        m_camera.setFaultSpelling(spelling);
        m_camera.clearRecords();
        makeClient();

        // The camera's own answer for a subscription it no longer has.
        const auto gone = subscribe();
        ASSERT_TRUE(gone);
        ASSERT_TRUE(unsubscribe(*gone));
        expectResourceUnknown(renew(*gone));
        expectResourceUnknown(pull(*gone));
        for (const Operation operation: {Operation::Renew, Operation::PullMessages})
        {
            const auto answered = m_camera.requests(operation);
            ASSERT_EQ(answered.size(), 1);
            EXPECT_EQ(answered[0].httpStatus, *spelling.httpStatus);
            EXPECT_EQ(answered[0].faultSubcode, QStringLiteral("wsrf-rw:ResourceUnknownFault"));
        }

        // Another subcode, spelled alike, is a refusal of the request, not of the subscription.
        const auto live = subscribe();
        ASSERT_TRUE(live);
        const auto busy = SimulatedCamera::Reply::soapFault(
            QStringLiteral("env:Receiver"), QStringLiteral("ter:Busy"), QStringLiteral("Busy"));
        m_camera.pushReply(Operation::Renew, busy);
        m_camera.pushReply(Operation::PullMessages, busy);
        for (const auto& refused: {renew(*live), pull(*live)})
        {
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->failed);
            EXPECT_FALSE(refused->resourceUnknown);
        }
        expectNoViolations();
    }
}

TEST_F(FaultSpellingTest, NotAuthorizedToGetEventPropertiesUnderEverySpelling)
{
    for (const auto& spelling: spellings())
    {
        SCOPED_TRACE(describe(spelling));
        m_camera.setFaultSpelling(spelling);

        // A wrong password: unauthorized, after one question for the camera's time and one try
        // without the token.
        m_camera.setClockOffset(0s);
        m_camera.clearRecords();
        makeClient("wrong");
        const auto [refusal, refusalText] = take(m_client->getEventProperties().error());
        EXPECT_EQ(refusal, lumo::sdk::ErrorCode::unauthorized) << refusalText;
        EXPECT_EQ(m_camera.requestCount(Operation::GetSystemDateAndTime), 1u);
        EXPECT_EQ(m_camera.requestCount(Operation::GetEventProperties), 2u);
        for (const auto& request: m_camera.requests(Operation::GetEventProperties))
            EXPECT_EQ(request.httpStatus, *spelling.httpStatus);

        // A camera an hour ahead refuses the token for its date: the session asks its time and
        // sends the request once more, dated by the camera's clock.
        m_camera.setClockOffset(3600s);
        m_camera.clearRecords();
        makeClient();
        const auto [error, errorText] = take(m_client->getEventProperties().error());
        EXPECT_EQ(error, lumo::sdk::ErrorCode::noError) << errorText;
        EXPECT_EQ(m_camera.requestCount(Operation::GetSystemDateAndTime), 1u);
        const auto sent = m_camera.requests(Operation::GetEventProperties);
        EXPECT_EQ(sent.size(), 2);
        if (sent.size() == 2)
        {
            EXPECT_TRUE(sent[0].auth.wsStale);
            EXPECT_EQ(sent[0].httpStatus, *spelling.httpStatus);
            EXPECT_TRUE(sent[1].auth.wsValid && !sent[1].auth.wsStale);
            EXPECT_EQ(sent[1].httpStatus, 200);
        }
        expectNoViolations();
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
