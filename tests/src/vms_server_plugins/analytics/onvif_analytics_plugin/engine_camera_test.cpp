#include <string>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/device_info_registry.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using lumo::camera::SimulatedCamera;

// The engine's copies of device descriptions against a camera that answers: the compatibility
// test and the device agent talk to it, and neither leaves a copy with the engine.
class OnvifEngineCopiesCameraTest: public ::testing::Test
{
protected:
    void SetUp() override { m_camera.start(); }
    void TearDown() override { m_camera.stop(); }

    lumo::sdk::Ptr<lumo::sdk::DeviceInfo> description() const
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera-1");
        info->setVendor("Vendor");
        info->setUrl(m_camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword("admin");
        return info;
    }

    /// The agent the engine creates for the description, or null.
    lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> obtain(const lumo::sdk::IDeviceInfo* info)
    {
        lumo::sdk::Result<lumo::sdk::analytics::IDeviceAgent*> result;
        static_cast<lumo::sdk::analytics::IEngine&>(*m_engine).doObtainDeviceAgent(&result, info);
        if (result.error().errorMessage())
            result.error().errorMessage()->releaseRef();
        return lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent>(result.value());
    }

    lumo::test::DeviceInfoRegistry& m_registry = lumo::test::DeviceInfoRegistry::installed();
    lumo::test::ScopedRecordingLogger m_log{5};
    SimulatedCamera m_camera;
    lumo::sdk::Ptr<Integration> m_integration = lumo::sdk::makePtr<Integration>();
    lumo::sdk::Ptr<Engine> m_engine{new Engine(m_integration.get())};
};

TEST_F(OnvifEngineCopiesCameraTest, NoCopyOutlivesTheCallThatMadeIt)
{
    constexpr int kRounds = 20;
    const auto info = description();
    const int before = m_registry.liveDeviceInfos();

    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(m_engine->isCompatible(info.get())) << "round " << i;
    EXPECT_EQ(m_registry.liveDeviceInfos(), before) << "after compatible cameras";

    m_camera.setRefuseConnections(true);
    for (int i = 0; i < kRounds; ++i)
        ASSERT_FALSE(m_engine->isCompatible(info.get())) << "round " << i;
    EXPECT_EQ(m_registry.liveDeviceInfos(), before) << "after refused connections";
    m_camera.setRefuseConnections(false);

    {
        // The agent took what it needs while it was built.
        const auto agent = obtain(info.get());
        ASSERT_TRUE(agent);
        EXPECT_EQ(m_registry.liveDeviceInfos(), before) << "while the agent lives";
    }
    EXPECT_EQ(m_registry.liveDeviceInfos(), before);
    EXPECT_TRUE(m_camera.violations().isEmpty()) << m_camera.violationsText().toStdString();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
