#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using Operation = SimulatedCamera::Operation;
using Reference = SimulatedCamera::SubscriptionReference;

constexpr auto kWait = 5s;
const std::string kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";

/// The whole loop against a camera that is strict about what a subscription's requests carry: the
/// id back in the camera's own namespace, marked as a reference parameter, at a relative address,
/// and a MessageID with every ReplyTo. A client that got any of it wrong would see every Renew
/// refused and cycle through new subscriptions without an event.
TEST(SubscriptionReferenceCameraTest, LoopKeepsOneSubscriptionOfAStrictCamera)
{
    lumo::test::ScopedRecordingLogger log{5};
    SimulatedCamera camera;
    camera.setSubscriptionIdNamespace("urn:example:camera-events");
    camera.setSubscriptionReference(Reference::custom("/onvif/subscription/{n}", Reference::Id::Generated));
    camera.start();

    auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
    info->setId("camera-1");
    info->setUrl(camera.deviceServiceUrl().toStdString());
    info->setLogin("admin");
    info->setPassword("admin");
    const auto handler = lumo::sdk::makePtr<lumo::test::RecordingDeviceAgentHandler>();
    auto agent = lumo::sdk::Ptr<DeviceAgent>(new DeviceAgent(info.get(), {}, "", false));
    agent->setHandler(handler.get());

    lumo::sdk::Result<void> result;
    agent->doSetNeededMetadataTypes(&result, lumo::test::FakeMetadataTypes::events({kMotion}).get());
    ASSERT_TRUE(result.isOk());
    ASSERT_TRUE(camera.waitForHeldPulls(1, kWait));

    for (const char* time: {"2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"})
    {
        SimulatedCamera::Notification motion;
        motion.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
        motion.utcTime = time;
        motion.propertyOperation = "Changed";
        motion.data = {{"IsMotion", "true"}};
        camera.queueNotifications({motion});
        ASSERT_TRUE(camera.waitForRequests(Operation::Renew, camera.requestCount(Operation::Renew) + 1, kWait));
    }
    EXPECT_GE(handler->packetCount(), 2u);

    agent.reset(); //< Unsubscribes while the camera still answers.
    EXPECT_EQ(camera.requestCount(Operation::CreatePullPointSubscription), 1u);
    EXPECT_EQ(camera.requestCount(Operation::Unsubscribe), 1u);
    for (const auto& request: camera.requests())
    {
        if (request.hasReplyTo)
        {
            EXPECT_TRUE(request.messageId.startsWith("urn:uuid:")) << request.index;
        }
    }
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    EXPECT_FALSE(camera.subscriptions().at(0).active);
    camera.stop();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
