/*
 * Checks the camera's strict request checks. Each kind of malformed request must be refused with
 * HTTP 400 and a given fault subcode and be recorded as a violation of a given Check. Well-formed
 * requests must pass, a lenient camera must only record, and the request record must keep the
 * request as it was sent. SetUp subscribes once with the fixed id "42" and then clears the
 * records, so each test starts with a known subscription address and empty request and violation
 * lists. Cases use send for built envelopes, or call exchange with hand-made HTTP when headers or
 * bodies must be broken.
 */
#include <functional>

#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace lumo::camera::test {
namespace {

using Check = SimulatedCamera::Check;
using Reference = SimulatedCamera::SubscriptionReference;

class CameraStrictChecks: public CameraTest
{
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        // The short body timeout makes a Content-Length longer than the body end after 200ms
        // instead of a long wait.
        camera.setBodyTimeout(200ms);
        // A fixed id lets the cases write the expected SubscriptionId without reading it from the
        // reply.
        camera.setSubscriptionReference(
            Reference::generated(Reference::Id::Fixed, QStringLiteral("42")));
        address = subscribe();
        // Drops the subscribe request, so the records hold only the test's own requests.
        camera.clearRecords();
    }

    // Posts the envelope's text to any path, which may disagree with the envelope's To, and
    // returns the raw answer.
    HttpResult send(const Envelope& e, const QByteArray& path)
    {
        return exchange(port, postRequest(port, path, e.text()));
    }

    // The subscription address from SetUp; its path is where subscription requests are sent.
    QString address;
};

TEST_F(CameraStrictChecks, EachViolationIsRecordedAndRefused)
{
    const QString id = QStringLiteral("42");
    struct Case
    {
        const char* what;
        std::function<HttpResult()> request;
        Check check;
        QString subcode;
    };
    // Each case makes its request, names the Check expected as the last violation, and gives the
    // subcode expected in the fault. The empty subcode in the SOAP 1.1 case means that no subcode
    // is written.
    const Case cases[] = {
        {"pull with the Renew action",
            [&]() {
                auto e = pull(address, QStringLiteral("PT0S"), 1, id);
                // A pull body under the Renew action must fail the Action check with
                // ActionNotSupported.
                e.action = kRenewAction;
                return send(e, pathOf(address));
            },
            Check::Action, QStringLiteral("wsa5:ActionNotSupported")},
        {"subscription without Action",
            [&]() {
                auto e = createPullPoint();
                // A missing Action fails the same check but with MessageAddressingHeaderRequired.
                e.action.reset();
                return send(e, "/onvif/device_service");
            },
            Check::Action, QStringLiteral("wsa5:MessageAddressingHeaderRequired")},
        {"Content-Type action disagrees with the header",
            [&]() {
                // An action parameter in Content-Type that differs from the Action header also
                // fails the Action check.
                return exchange(port, postRequest(port, "/onvif/device_service",
                    createPullPoint().text(), {}, std::nullopt,
                    "application/soap+xml; charset=utf-8; action=\"urn:other\""));
            },
            Check::Action, QStringLiteral("wsa5:ActionNotSupported")},
        {"pull without To",
            [&]() {
                auto e = pull(address, QStringLiteral("PT0S"), 1, id);
                e.to.reset();
                return send(e, pathOf(address));
            },
            Check::To, QStringLiteral("wsa5:MessageAddressingHeaderRequired")},
        {"subscribe To another path",
            [&]() {
                auto e = createPullPoint();
                // A To pointing at another path on the same host is invalid, not missing.
                e.to = camera.baseUrl() + QStringLiteral("/elsewhere");
                return send(e, "/onvif/device_service");
            },
            Check::To, QStringLiteral("wsa5:InvalidAddressingHeader")},
        {"pull To the device instead of the subscription address",
            [&]() {
                // The request goes to the subscription path while To names the device service, and
                // that mismatch is refused.
                return send(pull(camera.deviceServiceUrl(), QStringLiteral("PT0S"), 1, id),
                    pathOf(address));
            },
            Check::To, QStringLiteral("wsa5:InvalidAddressingHeader")},
        {"pull without MessageID",
            [&]() {
                auto e = pull(address, QStringLiteral("PT0S"), 1, id);
                e.messageId.reset();
                return send(e, pathOf(address));
            },
            Check::MessageIdMissing, QStringLiteral("wsa5:MessageAddressingHeaderRequired")},
        {"MessageID used twice",
            [&]() {
                // The first send is answered normally and its result is dropped. The second, with
                // the same MessageID, is refused.
                auto e = pull(address, QStringLiteral("PT0S"), 1, id);
                e.messageId = QStringLiteral("urn:uuid:same");
                send(e, pathOf(address));
                return send(e, pathOf(address));
            },
            Check::MessageIdDuplicate, QStringLiteral("wsa5:InvalidAddressingHeader")},
        {"SubscriptionId still padded",
            [&]() {
                // The padded id contains "42" but must not match it: 49 zeros before it and 5
                // after.
                return send(pull(address, QStringLiteral("PT0S"), 1,
                                  QString(49, QLatin1Char('0')) + id + QString(5, QLatin1Char('0'))),
                    pathOf(address));
            },
            Check::SubscriptionId, QStringLiteral("wsrf-rw:ResourceUnknownFault")},
        {"SubscriptionId without the vendor namespace",
            [&]() {
                QByteArray text = pull(address, QStringLiteral("PT0S"), 1, id).text();
                // Rewrites the pull's text to drop the v prefix and its namespace from
                // SubscriptionId. The replacements depend on the exact form pull writes.
                text.replace(QByteArray("<v:SubscriptionId xmlns:v=\"")
                        + SimulatedCamera::defaultSubscriptionIdNamespace().toUtf8() + "\"",
                    "<SubscriptionId");
                text.replace("</v:SubscriptionId>", "</SubscriptionId>");
                return exchange(port, postRequest(port, pathOf(address), text));
            },
            Check::SubscriptionId, QStringLiteral("wsrf-rw:ResourceUnknownFault")},
        {"SubscriptionId not marked as a reference parameter",
            [&]() {
                QByteArray text = pull(address, QStringLiteral("PT0S"), 1, id).text();
                // Removes the attribute that marks SubscriptionId as a reference parameter,
                // leaving the element itself.
                text.replace(" a:IsReferenceParameter=\"true\"", "");
                return exchange(port, postRequest(port, pathOf(address), text));
            },
            Check::SubscriptionId, QStringLiteral("wsrf-rw:ResourceUnknownFault")},
        {"renew with ReplyTo but without MessageID",
            [&]() {
                auto e = toSubscription(address, kRenewAction, QStringLiteral(
                    "<Renew xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><TerminationTime>PT60S"
                    "</TerminationTime></Renew>"), id);
                // Without a MessageID, the renew fails the MessageIdMissing check with
                // MessageAddressingHeaderRequired.
                e.messageId.reset();
                return send(e, pathOf(address));
            },
            Check::MessageIdMissing, QStringLiteral("wsa5:MessageAddressingHeaderRequired")},
        {"SubscriptionId missing",
            [&]() {
                // No id argument, so the pull carries no SubscriptionId at all.
                return send(pull(address, QStringLiteral("PT0S"), 1), pathOf(address));
            },
            Check::SubscriptionId, QStringLiteral("wsrf-rw:ResourceUnknownFault")},
        {"SOAP 1.1 envelope",
            [&]() {
                auto e = createPullPoint();
                // The SOAP 1.1 namespace fails the Envelope check, and faultSubcode finds no
                // subcode.
                e.soapNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
                return send(e, "/onvif/device_service");
            },
            Check::Envelope, QString()},
        {"Content-Type text/xml",
            [&]() {
                return exchange(port, postRequest(port, "/onvif/device_service",
                    createPullPoint().text(), {}, std::nullopt, "text/xml; charset=utf-8"));
            },
            Check::ContentType, QStringLiteral("ter:InvalidArgs")},
        {"Content-Length shorter than the body",
            [&]() {
                // 20 bytes short, the camera reads a truncated body that is not well-formed XML.
                const QByteArray body = createPullPoint().text();
                return exchange(port,
                    postRequest(port, "/onvif/device_service", body, {}, body.size() - 20));
            },
            Check::ContentLength, QStringLiteral("ter:WellFormed")},
        {"Content-Length longer than the body",
            [&]() {
                const QByteArray body = createPullPoint().text();
                // 20 bytes long, the body never completes, and the 200ms body timeout set in SetUp
                // ends the wait.
                return exchange(port,
                    postRequest(port, "/onvif/device_service", body, {}, body.size() + 20));
            },
            Check::ContentLength, QStringLiteral("ter:WellFormed")},
    };

    for (const auto& c: cases)
    {
        // Clearing before each case makes violations.back() belong to this case's requests,
        // including both sends of the duplicate-MessageID case.
        camera.clearRecords();
        const auto r = c.request();
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body.toStdString();
        EXPECT_EQ(faultSubcode(r.body), c.subcode) << c.what;
        const auto violations = camera.violations();
        ASSERT_FALSE(violations.isEmpty()) << c.what;
        // Only the last violation is compared, so a case that also trips earlier checks passes if
        // its own check is recorded last.
        EXPECT_EQ(violations.back().check, c.check)
            << c.what << ": " << camera.violationsText().toStdString();
    }
}

TEST_F(CameraStrictChecks, WellFormedRequestsPassEveryCheck)
{
    const QString id = QStringLiteral("42");
    // A pull, a renew and an unsubscribe, each with id 42 and proper headers, must all be answered
    // 200.
    EXPECT_EQ(send(pull(address, QStringLiteral("PT0S"), 1, id), pathOf(address)).status, 200);
    EXPECT_EQ(send(toSubscription(address, kRenewAction,
                       QStringLiteral("<Renew xmlns=\"%1\"><TerminationTime>PT60S</TerminationTime>"
                                      "</Renew>").arg(QLatin1String(kNotificationNs)), id),
                  pathOf(address)).status,
        200);
    EXPECT_EQ(send(toSubscription(address, kUnsubscribeAction,
                       QStringLiteral("<Unsubscribe xmlns=\"%1\"/>").arg(QLatin1String(kNotificationNs)),
                       id),
                  pathOf(address)).status,
        200);
    expectNoViolations();
    // Clearing in SetUp leaves exactly these three requests. Their parsed fields keep the timeout,
    // message limit and termination time as text, and the unsubscribe's To and anonymous ReplyTo
    // as sent.
    const auto recorded = camera.requests();
    ASSERT_EQ(recorded.size(), 3);
    EXPECT_EQ(recorded[0].subscriptionId, id);
    EXPECT_EQ(recorded[0].subscriptionIdNamespace, SimulatedCamera::defaultSubscriptionIdNamespace());
    EXPECT_EQ(recorded[0].timeout, QStringLiteral("PT0S"));
    EXPECT_EQ(recorded[0].messageLimit, QStringLiteral("1"));
    EXPECT_EQ(recorded[1].terminationTime, QStringLiteral("PT60S"));
    EXPECT_EQ(recorded[2].operation, Operation::Unsubscribe);
    EXPECT_EQ(recorded[2].to, address);
    EXPECT_EQ(recorded[2].replyToAddress, QStringLiteral("http://www.w3.org/2005/08/addressing/anonymous"));
}

TEST_F(CameraStrictChecks, LenientCameraOnlyRecords)
{
    // A lenient camera still detects the wrong Action and records it, but answers the pull
    // normally.
    camera.setStrict(false);
    auto e = pull(address, QStringLiteral("PT0S"), 1, QStringLiteral("42"));
    e.action = QStringLiteral("urn:wrong");
    const auto r = send(e, pathOf(address));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(camera.violations().size(), 1);
    EXPECT_EQ(camera.violations()[0].check, Check::Action);
    // requestIndex ties the violation to the request that caused it, here the first and only one.
    EXPECT_EQ(camera.violations()[0].requestIndex, camera.requests().at(0).index);
    EXPECT_TRUE(camera.violationsText().contains(QLatin1String("PullMessages Action")))
        << camera.violationsText().toStdString();
}

TEST_F(CameraStrictChecks, RecordsTheRequestAsSent)
{
    const auto e = createPullPoint();
    const QByteArray body = e.text();
    // Adds a query string and an extra header to the device service request.
    exchange(port, postRequest(port, "/onvif/device_service?x=1", body, {{"X-Probe", "yes"}}));
    const auto r = camera.requests().at(0);
    EXPECT_EQ(r.method, QByteArray("POST"));
    // The target keeps the query string as sent.
    EXPECT_EQ(r.target, QByteArray("/onvif/device_service?x=1"));
    EXPECT_EQ(r.body, body);
    // The header lookup ignores case, so "x-probe" finds "X-Probe".
    EXPECT_EQ(r.httpHeader("x-probe"), QByteArray("yes"));
    EXPECT_EQ(r.httpHeader("Content-Length"), QByteArray::number(body.size()));
    EXPECT_EQ(r.operation, Operation::CreatePullPointSubscription);
    // The body element is recorded as {namespace}local name.
    EXPECT_EQ(r.bodyElement,
        QStringLiteral("{http://www.onvif.org/ver10/events/wsdl}CreatePullPointSubscription"));
    EXPECT_EQ(r.initialTerminationTime, QStringLiteral("PT600S"));
    EXPECT_EQ(r.httpStatus, 200);
    // scripted is false because the answer did not come from a reply queued with pushReply.
    EXPECT_FALSE(r.scripted);
}

TEST_F(CameraStrictChecks, ChunkedBodyIsRead)
{
    const QByteArray body = createPullPoint().text();
    const qsizetype half = body.size() / 2;
    // Splits the body into two chunks whose sizes are written in hex, followed by the zero-size
    // chunk that ends the body.
    const QByteArray request = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(port)
        + "\r\nContent-Type: application/soap+xml\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n"
        + QByteArray::number(half, 16) + "\r\n" + body.left(half) + "\r\n"
        + QByteArray::number(body.size() - half, 16) + "\r\n" + body.mid(half) + "\r\n0\r\n\r\n";
    const auto r = exchange(port, request);
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    // The recorded body must be the reassembled original, byte for byte.
    EXPECT_EQ(camera.requests().at(0).body, body);
    expectNoViolations();
}

TEST_F(CameraStrictChecks, UnknownOperationIsAFault)
{
    Envelope e;
    // The envelope names no operation the camera serves: it has only a media-service body.
    e.body = QStringLiteral("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>");
    const auto r = send(e, "/onvif/device_service");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(faultSubcode(r.body), QStringLiteral("ter:ActionNotSupported"));
    // The request is still recorded, with Operation::Unknown.
    EXPECT_EQ(camera.requests().at(0).operation, Operation::Unknown);
}

} // namespace
} // namespace lumo::camera::test
