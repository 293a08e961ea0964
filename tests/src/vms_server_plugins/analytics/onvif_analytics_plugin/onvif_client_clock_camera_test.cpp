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

    std::unique_ptr<OnvifClient> client;
};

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

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
