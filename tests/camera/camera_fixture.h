#pragma once

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>

#include "camera_test_client.h"

namespace lumo::camera::test {

using namespace std::chrono_literals;
using Operation = SimulatedCamera::Operation;

/// One camera on an ephemeral loopback port per test, with pulls held briefly.
class CameraTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera.setMaxPullHold(2s);
        camera.start();
        port = camera.port();
    }

    void TearDown() override { camera.stop(); }

    HttpResult post(const QByteArray& path, const Envelope& envelope,
        const QList<QPair<QByteArray, QByteArray>>& headers = {},
        std::chrono::milliseconds timeout = 3s)
    {
        return exchange(port, postRequest(port, path, envelope.text(), headers), timeout);
    }

    Envelope createPullPoint() const
    {
        Envelope e;
        e.action = kCreatePullPointAction;
        e.to = camera.deviceServiceUrl();
        e.body = createPullPointBody();
        e.messageId = nextMessageId();
        return e;
    }

    /// A fresh MessageID: every request with a ReplyTo needs one.
    QString nextMessageId() const { return QStringLiteral("urn:uuid:test-%1").arg(++m_messageCounter); }

    /// A request to a subscription at `address` (as the camera returned it) with a fresh MessageID.
    Envelope toSubscription(const QString& address, const QString& action, const QString& body,
        std::optional<QString> id = std::nullopt)
    {
        Envelope e;
        e.action = action;
        e.to = address;
        e.subscriptionId = std::move(id);
        e.body = body;
        e.messageId = nextMessageId();
        return e;
    }

    Envelope pull(const QString& address, const QString& timeout = QStringLiteral("PT1S"),
        int limit = 100, std::optional<QString> id = std::nullopt)
    {
        return toSubscription(address, kPullAction, pullBody(timeout, limit), std::move(id));
    }

    /// Path part of an http URL.
    static QByteArray pathOf(const QString& url)
    {
        const auto start = url.indexOf(QLatin1Char('/'), url.indexOf(QLatin1String("//")) + 2);
        return start < 0 ? QByteArray("/") : url.mid(start).toUtf8();
    }

    /// Subscribes and returns the subscription address the camera answered with.
    QString subscribe()
    {
        const auto r = post("/onvif/device_service", createPullPoint());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return firstText(r.body, QStringLiteral("Address")).value_or(QString());
    }

    void expectNoViolations() const
    {
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    }

    SimulatedCamera camera;
    std::uint16_t port = 0;

private:
    mutable int m_messageCounter = 0;
};

} // namespace lumo::camera::test
