#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/qt_printers.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_client.h>
#include "client_call.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using AuthMode = SimulatedCamera::AuthMode;
using Reference = SimulatedCamera::SubscriptionReference;

/// Everything the camera read of a request: request line target, headers and body.
QByteArray rawBytes(const SimulatedCamera::RecordedRequest& request)
{
    QByteArray bytes = request.method + ' ' + request.target + "\r\n";
    for (const auto& [name, value]: request.httpHeaders)
        bytes += name + ": " + value + "\r\n";
    return bytes + "\r\n" + request.body;
}

/// Runs an operation on the client's thread and waits (bounded) for its handler.
template<typename Value, typename Start>
std::optional<Value> run(OnvifClient& client, Start start)
{
    return test::runOnClientThread<Value>(client, std::move(start));
}

// The server gives no login; the device URL's user information is the login. Through every
// authentication mode the camera receives neither the password nor Basic credentials, in any
// request of the client, also for a subscription address of its own that has user information.
TEST(OnvifClientWire, PasswordOfTheDeviceUrlNeverGoesOnTheWire)
{
    const QString marker = QString::fromUtf8("~Mk7:p@ss/wörd");
    const QList<QByteArray> markerForms = {marker.toUtf8(), QUrl::toPercentEncoding(marker),
        QByteArray("~Mk7"), QByteArray("admin:").toBase64()};
    SimulatedCamera camera;
    camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    camera.setCredentials("admin", marker);
    camera.start();

    const struct
    {
        AuthMode mode;
        Reference reference;
    } cases[] = {
        {AuthMode::None, Reference::generated()},
        {AuthMode::WsUsernameToken, Reference::generated(Reference::Id::Generated)},
        {AuthMode::TokenRefused, Reference::generated()},
        {AuthMode::HttpDigest, Reference::generated()},
        {AuthMode::HttpDigestAndWsUsernameToken, Reference::generated()},
        {AuthMode::HttpDigestAndWsUsernameToken,
            Reference::custom("http://intruder:~Mk7-2@127.0.0.1:{port}/onvif/subscription/{n}")},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(static_cast<int>(c.mode));
        camera.setAuthMode(c.mode);
        camera.setSubscriptionReference(c.reference);
        camera.clearRecords();

        lumo::Url url(camera.deviceServiceUrl());
        url.setUserName("admin");
        url.setPassword(marker);
        const auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setUrl(url.toStdString());
        OnvifClient client(*info, lumo::log::Tag(QStringLiteral("onvif_client_wire_test")));

        EXPECT_TRUE(client.isServiceSupported());
        EXPECT_TRUE(client.getEventProperties().isOk());
        const auto pullPoint = run<std::optional<PullPoint>>(client,
            [](OnvifClient& c, auto handler) { c.createPullPointSubscriptionAsync(600s, std::move(handler)); });
        ASSERT_TRUE(pullPoint && *pullPoint);
        const PullPoint point = **pullPoint;
        const auto pulled = run<std::optional<std::vector<NotificationMessageHolder>>>(client,
            [point](OnvifClient& c, auto handler) { c.pullMessagesAsync(point, 1s, 10, std::move(handler)); });
        EXPECT_TRUE(pulled && *pulled);
        const auto renewed = run<bool>(client,
            [point](OnvifClient& c, auto handler) { c.renewSubscriptionAsync(point, 60s, std::move(handler)); });
        EXPECT_TRUE(renewed && *renewed);
        const auto unsubscribed = run<bool>(client,
            [point](OnvifClient& c, auto handler) { c.unsubscribeAsync(point, std::move(handler)); });
        EXPECT_TRUE(unsubscribed && *unsubscribed);
        client.pleaseStopSync();

        const auto requests = camera.requests();
        EXPECT_GE(requests.size(), 6);
        for (const auto& request: requests)
        {
            const QByteArray bytes = rawBytes(request);
            EXPECT_FALSE(bytes.contains("Basic")) << bytes.toStdString();
            for (const QByteArray& form: markerForms)
                EXPECT_FALSE(bytes.contains(form)) << form.toStdString() << " in " << bytes.toStdString();
        }
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    }
    camera.stop();
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
