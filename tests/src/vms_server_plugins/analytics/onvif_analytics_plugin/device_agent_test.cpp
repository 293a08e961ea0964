#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <support/url_password_cases.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

lumo::sdk::Ptr<lumo::sdk::DeviceInfo> makeDescription(const std::string& url, int channel = 0)
{
    auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
    info->setUrl(url);
    info->setLogin("admin");
    info->setPassword("secret");
    info->setChannelNumber(channel);
    return info;
}

TEST(DeviceAgentLogTag, NamesHostPortAndChannel)
{
    struct Case
    {
        std::string url;
        int channel;
        QString tag;
    };
    const std::vector<Case> cases = {
        {"http://192.0.2.1:8080/onvif/device_service", 2,
            "onvif_analytics_plugin[192.0.2.1:8080 channel 2]"},
        {"http://user:pw@camera.local/onvif/device_service", 0,
            "onvif_analytics_plugin[camera.local:-1 channel 0]"},
        {"http://[2001:db8::1]:80/onvif/device_service", -1,
            "onvif_analytics_plugin[2001:db8::1:80 channel -1]"},
        // Not a valid URL: no host, no port, whatever the text seems to name.
        {"http://192.0.2.1:99999/onvif/device_service", 4,
            "onvif_analytics_plugin[:-1 channel 4]"},
        {"http://[::1", 1, "onvif_analytics_plugin[:-1 channel 1]"},
    };
    for (const Case& testCase: cases)
    {
        EXPECT_EQ(DeviceAgent::makeLogTag(makeDescription(testCase.url, testCase.channel).get())
            .toString(), testCase.tag) << testCase.url;
    }
}

/// The steps that need no network: each failing one logs its line at level 5 under the
/// description's tag and answers false.
TEST(DeviceAgentCompatibility, FirstFailingStepLogsItsLine)
{
    struct Case
    {
        std::string url;
        QString line;
    };
    const std::vector<Case> cases = {
        {"http://192.0.2.1:99999/onvif/device_service",
            "Not compatible: http://192.0.2.1:99999/onvif/device_service is invalid URL"},
        {"", "Not compatible:  is invalid URL"},
        {"http://192.0.2.1/onvif/media_service",
            "Not compatible: expected URL path /onvif/device_service, got "
            "http://192.0.2.1/onvif/media_service"},
        {"http://192.0.2.1/ONVIF/DEVICE_SERVICE",
            "Not compatible: expected URL path /onvif/device_service, got "
            "http://192.0.2.1/ONVIF/DEVICE_SERVICE"},
        {"http://192.0.2.1/prefix/onvif/device_service",
            "Not compatible: expected URL path /onvif/device_service, got "
            "http://192.0.2.1/prefix/onvif/device_service"},
        // The path may continue after the device-service path: the scheme step is reached.
        {"ftp://192.0.2.1:21/onvif/device_service/extra?x=1",
            "Not compatible: unsupported URL scheme ftp://192.0.2.1:21/onvif/device_service/extra?x=1"},
        {"rtsp://192.0.2.1/onvif/device_service",
            "Not compatible: unsupported URL scheme rtsp://192.0.2.1/onvif/device_service"},
    };

    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.url);
        lumo::test::ScopedRecordingLogger log(6);
        const auto info = makeDescription(testCase.url, 5);
        EXPECT_FALSE(DeviceAgent::isCompatible(info.get()));

        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1U) << log->messages().join("\n").toStdString();
        EXPECT_EQ(lines[0].level, 5);
        EXPECT_EQ(lines[0].tag, DeviceAgent::makeLogTag(info.get()).toString());
        EXPECT_EQ(lines[0].message, testCase.line);
    }
}

TEST(DeviceAgentCompatibility, LinesNeverShowThePasswordOfTheUrl)
{
    struct Case
    {
        std::string url;
        QString line;
    };
    const std::vector<Case> cases = {
        {"http://admin:pw123@192.0.2.1/onvif/other",
            "Not compatible: expected URL path /onvif/device_service, got "
            "http://admin@192.0.2.1/onvif/other"},
        {"ftp://admin:pw123@192.0.2.1/onvif/device_service",
            "Not compatible: unsupported URL scheme ftp://admin@192.0.2.1/onvif/device_service"},
        // Invalid URLs: shown as written, less everything that may belong to the password.
        {"http://admin:pw123@192.0.2.1:99999/onvif/device_service",
            "Not compatible: http://admin@192.0.2.1:99999/onvif/device_service is invalid URL"},
        {"http://admin:pw@123@192.0.2.1:99999/onvif/device_service",
            "Not compatible: http://admin@192.0.2.1:99999/onvif/device_service is invalid URL"},
        {"http://admin:pw/123@192.0.2.1:99999/onvif/device_service",
            "Not compatible: http://admin@192.0.2.1:99999/onvif/device_service is invalid URL"},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.url);
        lumo::test::ScopedRecordingLogger log(6);
        EXPECT_FALSE(DeviceAgent::isCompatible(makeDescription(testCase.url).get()));
        const QStringList messages = log->messages();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0], testCase.line);
        EXPECT_FALSE(messages[0].contains("pw")) << messages[0].toStdString();
    }
}

// An '@' of the password followed by what cannot be a host and port: the line shows nothing of
// the password up to the text's last '@'.
TEST(DeviceAgentCompatibility, LinesHideAPasswordBeforeWhatCannotBeAHost)
{
    {
        lumo::test::ScopedRecordingLogger log(6);
        EXPECT_FALSE(DeviceAgent::isCompatible(makeDescription(
            "http://admin:Zq9@m:rk/er%Xp@127.0.0.1:9/onvif/device_service").get()));
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, 5);
        EXPECT_EQ(lines[0].message,
            "Not compatible: http://admin@127.0.0.1:9/onvif/device_service is invalid URL");
    }
    for (const auto& c: lumo::test::url_password_cases::kHiddenWhole)
    {
        SCOPED_TRACE(c.text);
        lumo::test::ScopedRecordingLogger log(6);
        EXPECT_FALSE(DeviceAgent::isCompatible(makeDescription(c.text).get()));
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1U) << log->messages().join("\n").toStdString();
        EXPECT_EQ(lines[0].level, 5);
        EXPECT_TRUE(lines[0].message.startsWith("Not compatible: ")) << lines[0].message.toStdString();
        EXPECT_FALSE(lumo::test::url_password_cases::showsHiddenPassword(
            (lines[0].tag + " " + lines[0].message).toStdString()))
            << lines[0].message.toStdString();
    }
}

TEST(DeviceAgentSyncCall, WaitsForTheHandlersValue)
{
    std::thread worker;
    const auto [value] = detail::makeSyncCall<bool>(
        [&worker](lumo::MoveOnlyFunc<void(bool)> handler)
        {
            worker = std::thread(
                [handler = std::move(handler)]() mutable
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    handler(true);
                });
        });
    EXPECT_TRUE(value);
    worker.join();
}

TEST(DeviceAgentSyncCall, HandlerDroppedUncalledEndsTheWait)
{
    std::thread worker;
    const auto [value] = detail::makeSyncCall<bool>(
        [&worker](lumo::MoveOnlyFunc<void(bool)> handler)
        {
            worker = std::thread([handler = std::move(handler)]() mutable { handler = nullptr; });
        });
    EXPECT_FALSE(value);
    worker.join();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
