// The client against cameras whose clock is off and that refuse tokens far from it: the client's
// own operations work as against a camera on time, and what one client learns is its camera's.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/aio_thread.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>
#include "client_call.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using Operation = SimulatedCamera::Operation;
using Messages = std::vector<NotificationMessageHolder>;

constexpr auto kWait = 5s;

/// A strict camera that checks tokens and refuses those more than 60 s from its clock.
struct ClockCamera
{
    explicit ClockCamera(std::chrono::seconds offset)
    {
        camera.setAuthMode(SimulatedCamera::AuthMode::WsUsernameToken);
        camera.setTokenFreshness(60s);
        camera.setClockOffset(offset);
        camera.setPullMode(SimulatedCamera::PullMode::Immediate);
        camera.start();
    }

    ~ClockCamera() { camera.stop(); }

    SimulatedCamera camera;
};

class Client
{
public:
    Client(const SimulatedCamera& camera, lumo::network::aio::AioThread* thread,
        const char* password = "admin")
    {
        const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setUrl(camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword(password);
        client = std::make_unique<OnvifClient>(*info, lumo::log::Tag(QStringLiteral("clock_test")));
        client->bindToAioThread(thread);
    }

    ~Client() { client->pleaseStopSync(); }

    /// Runs an operation on the client's thread, as the device agent does; empty without a handler.
    template<typename Value, typename Start>
    std::optional<Value> run(Start start)
    {
        return test::runOnClientThread<Value>(*client, std::move(start), kWait);
    }

    std::optional<PullPoint> subscribe()
    {
        return run<std::optional<PullPoint>>([](OnvifClient& c, auto handler)
            { c.createPullPointSubscriptionAsync(600s, std::move(handler)); }).value_or(std::nullopt);
    }

    std::optional<Messages> pull(const PullPoint& pullPoint)
    {
        return run<std::optional<Messages>>([pullPoint](OnvifClient& c, auto handler)
            { c.pullMessagesAsync(pullPoint, 1s, 1024, std::move(handler)); }).value_or(std::nullopt);
    }

    /// The time left of the subscription by the last creation's or Renew's answer, as the
    /// handler reads it; none when no end is known.
    static std::optional<std::chrono::milliseconds> timeLeft(const OnvifClient& client)
    {
        const auto end = client.subscriptionEnd();
        if (!end)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            *end - std::chrono::steady_clock::now());
    }

    using Created = std::pair<std::optional<PullPoint>, std::optional<std::chrono::milliseconds>>;

    /// A subscription asked for 600 s, and its time left by the answer.
    Created subscribeForTimeLeft()
    {
        return run<Created>([](OnvifClient& c, auto handler)
            {
                c.createPullPointSubscriptionAsync(600s,
                    [&c, handler = std::move(handler)](std::optional<PullPoint> pullPoint) mutable
                    { handler(Created{std::move(pullPoint), timeLeft(c)}); });
            }).value_or(Created{});
    }

    /// A Renew asking for 60 s: the time left by its answer (none when it failed).
    std::optional<std::chrono::milliseconds> renewForTimeLeft(const PullPoint& pullPoint)
    {
        return run<std::optional<std::chrono::milliseconds>>([pullPoint](OnvifClient& c, auto handler)
            {
                c.renewSubscriptionAsync(pullPoint, 60s,
                    [&c, handler = std::move(handler)](bool renewed) mutable
                    { handler(renewed ? timeLeft(c) : std::nullopt); });
            }).value_or(std::nullopt);
    }

    std::unique_ptr<OnvifClient> client;
};

/// A time left of about `granted`: the camera's texts have whole seconds, so a second less at most
/// (and a little for the exchange), never more.
void expectAbout(const std::optional<std::chrono::milliseconds>& left, std::chrono::seconds granted)
{
    ASSERT_TRUE(left);
    EXPECT_GT(*left, granted - 1500ms) << left->count() << " ms";
    EXPECT_LE(*left, granted + 1s) << left->count() << " ms";
}

SimulatedCamera::Notification motion()
{
    SimulatedCamera::Notification notification;
    notification.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    notification.utcTime = "2024-05-01T10:00:00Z";
    notification.propertyOperation = "Changed";
    notification.data = {{"IsMotion", "true"}};
    return notification;
}

TEST(OnvifClientClock, EventsArriveFromCamerasAheadAndBehindWhileACameraOnTimeIsNotAsked)
{
    lumo::network::aio::AioThread thread;
    ClockCamera onTime(0s);
    for (const auto offset: {3600s, -3600s})
    {
        SCOPED_TRACE(offset.count());
        ClockCamera off(offset);
        Client offClient(off.camera, &thread);
        Client onTimeClient(onTime.camera, &thread);

        for (auto* c: {&off, &onTime})
        {
            Client& client = c == &off ? offClient : onTimeClient;
            const auto properties = client.client->getEventProperties();
            ASSERT_TRUE(properties.isOk());
            EXPECT_FALSE(properties.value().topics.empty());
            const auto pullPoint = client.subscribe();
            ASSERT_TRUE(pullPoint);
            c->camera.queueNotifications({motion()});
            const auto messages = client.pull(*pullPoint);
            ASSERT_TRUE(messages);
            EXPECT_EQ(messages->size(), 1u);
            EXPECT_TRUE(c->camera.violations().isEmpty()) << c->camera.violationsText().toStdString();
        }
        EXPECT_EQ(off.camera.requestCount(Operation::GetSystemDateAndTime), 1u);
        // Learned for the camera that is off only, not for the process.
        EXPECT_EQ(onTime.camera.requestCount(Operation::GetSystemDateAndTime), 0u);
        for (const auto& request: onTime.camera.requests())
            EXPECT_FALSE(request.auth.wsStale) << SimulatedCamera::toString(request.operation).toStdString();
    }
}

TEST(OnvifClientClock, WrongPasswordOnACameraOnTimeIsUnauthorizedAfterOneQuestion)
{
    lumo::network::aio::AioThread thread;
    ClockCamera camera(0s);
    Client client(camera.camera, &thread, "wrong");
    const auto result = client.client->getEventProperties();
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().errorCode(), lumo::sdk::ErrorCode::unauthorized);
    if (result.error().errorMessage())
        result.error().errorMessage()->releaseRef();
    EXPECT_EQ(camera.camera.requestCount(Operation::GetSystemDateAndTime), 1u);
    EXPECT_EQ(camera.camera.requestCount(Operation::GetEventProperties), 2u);

    EXPECT_FALSE(client.subscribe());
    EXPECT_EQ(camera.camera.requestCount(Operation::GetSystemDateAndTime), 2u);
    EXPECT_EQ(camera.camera.requestCount(Operation::CreatePullPointSubscription), 2u);
}

TEST(OnvifClientClock, RenewAnswersWithoutTheCamerasTimeAreReadInItsClock)
{
    // Cameras that check no token, so the session never asks their time: only their answers tell
    // it. Before: a camera 10 min ahead seemed to grant 10 min 20 s at each Renew, one 129 s
    // behind nothing at all.
    lumo::network::aio::AioThread thread;
    for (const auto offset: {std::chrono::seconds(10min), -129s, std::chrono::seconds(2h)})
    {
        for (const auto granted: {20s, 60s})
        {
            SCOPED_TRACE(std::to_string(offset.count()) + " s off, " + std::to_string(granted.count())
                + " s granted");
            SimulatedCamera camera;
            camera.setClockOffset(offset);
            camera.setMaxSubscriptionTime(granted);
            camera.setCurrentTimeOmitted(Operation::Renew);
            camera.start();
            Client client(camera, &thread);

            const auto [pullPoint, created] = client.subscribeForTimeLeft();
            ASSERT_TRUE(pullPoint);
            expectAbout(created, granted);
            for (int i = 0; i < 2; ++i)
                expectAbout(client.renewForTimeLeft(*pullPoint), granted);
            const auto renews = camera.requests(Operation::Renew);
            ASSERT_EQ(renews.size(), 2);
            EXPECT_FALSE(renews.last().body.isEmpty());
            EXPECT_EQ(camera.requestCount(Operation::GetSystemDateAndTime), 0u);
            EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
            client.client->pleaseStopSync();
            camera.stop();
        }
    }
}

TEST(OnvifClientClock, AnswersThatNeverTellTheCamerasTimeAreReadBySessionElseByDate)
{
    // Neither the creation's answer nor a Renew's carries the camera's time: the session's reading
    // of its clock (asked when it refused a token) is used, else the answers' HTTP Date, and only
    // without either our own clock.
    lumo::network::aio::AioThread thread;
    struct Case
    {
        const char* what;
        std::chrono::seconds offset;
        bool checksTokens; //< So the session reads its clock.
        bool httpDate;
    };
    const Case cases[] = {
        {"the session's reading, 10 min ahead", 10min, true, false},
        {"the session's reading, 129 s behind", -129s, true, false},
        // Refused once for its token, which the session does not date anew for 4 s.
        {"the session's reading of a clock 4 s ahead", 4s, true, false},
        {"the Date, 2 h ahead", 2h, false, true},
        {"the Date, 129 s behind", -129s, false, true},
        {"our clock, for a camera on time", 0s, false, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        SimulatedCamera camera;
        camera.setClockOffset(c.offset);
        camera.setMaxSubscriptionTime(20s);
        camera.setCurrentTimeOmitted(Operation::CreatePullPointSubscription);
        camera.setCurrentTimeOmitted(Operation::Renew);
        camera.setHttpDate(c.httpDate);
        const bool nearlyOnTime = std::chrono::abs(c.offset) < 10s;
        if (c.checksTokens)
        {
            camera.setAuthMode(SimulatedCamera::AuthMode::WsUsernameToken);
            if (nearlyOnTime)
            {
                camera.pushReply(Operation::GetEventProperties, SimulatedCamera::Reply::soapFault(
                    "env:Sender", "ter:NotAuthorized", "Token too old", 400));
            }
            else
            {
                camera.setTokenFreshness(3s);
            }
        }
        camera.start();
        Client client(camera, &thread);
        if (c.checksTokens)
        {
            auto properties = client.client->getEventProperties();
            EXPECT_EQ(properties.isOk(), !nearlyOnTime);
            if (!properties.isOk() && properties.error().errorMessage())
                properties.error().errorMessage()->releaseRef();
        }

        const auto [pullPoint, created] = client.subscribeForTimeLeft();
        ASSERT_TRUE(pullPoint);
        expectAbout(created, 20s);
        expectAbout(client.renewForTimeLeft(*pullPoint), 20s);
        EXPECT_EQ(camera.requestCount(Operation::GetSystemDateAndTime), c.checksTokens ? 1u : 0u);
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
        client.client->pleaseStopSync();
        camera.stop();
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
