#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

TEST(OnvifClient, RejectsAnInvalidDeviceUrl)
{
    for (const std::string url: {"", "http://[::1", "http://exa mple.com:80/onvif"})
    {
        SCOPED_TRACE(url);
        const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setUrl(url);
        try
        {
            OnvifClient client(*info, lumo::log::Tag("test"));
            ADD_FAILURE() << "no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), "Invalid URL: " + url);
        }
    }
}

TEST(OnvifClient, InvalidUrlErrorHidesThePassword)
{
    const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
    info->setUrl("http://admin:s3cret@127.0.0.1:99999/onvif/device_service");
    try
    {
        OnvifClient client(*info, lumo::log::Tag("test"));
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_EQ(std::string(e.what()), "Invalid URL: http://admin@127.0.0.1:99999/onvif/device_service");
    }
}

TEST(OnvifClient, IsBuiltWithoutNetworkTraffic)
{
    // Construction and destruction only set the session up; the port is never connected to.
    const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
    info->setUrl("http://127.0.0.1:9/onvif/device_service");
    info->setLogin("admin");
    info->setPassword("secret");
    OnvifClient client(*info, lumo::log::Tag("test"));
    client.clearAllocatedMemory();
    client.pleaseStopSync();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
