/*
 * Tests how the simulated camera authenticates requests: WS-Security UsernameToken checking, the
 * HTTP digest challenge and answer, both together, discovery and time calls left open, and token
 * freshness judged by the camera's own clock. The fixture sets the camera's credentials in SetUp.
 * getEventProperties builds an envelope with an optional token, and digestAuthorization computes
 * an Authorization header from a challenge. Each test picks an auth mode, posts envelopes, and
 * checks the status, the SOAP fault subcode and the camera's recorded requests, clearing the
 * records between table cases.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include <camera/http_digest.h>

#include "camera_fixture.h"

namespace lumo::camera::test {
namespace {

using AuthMode = SimulatedCamera::AuthMode;

class CameraAuthentication: public CameraTest
{
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        // Every token and digest below is built against these credentials, so a changed user or
        // password changes every expected status.
        camera.setCredentials(QStringLiteral("operator"), QStringLiteral("s3cret"));
    }

    Envelope getEventProperties(std::optional<Envelope::Token> token) const
    {
        Envelope e;
        e.action = kGetEventPropertiesAction;
        e.replyTo = false;
        e.token = std::move(token);
        e.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
        return e;
    }

    /// The Authorization header a client builds from `challenge` with `password`.
    static QByteArray digestAuthorization(const QByteArray& challenge, const QByteArray& password,
        const QByteArray& uri = "/onvif/device_service")
    {
        // Reads the quoted value after name=", so `realm="cam"` yields cam.
        const auto param = [&challenge](const QByteArray& name) {
            const auto start = challenge.indexOf(name + "=\"") + name.size() + 2;
            return challenge.mid(start, challenge.indexOf('"', start) - start);
        };
        const QByteArray realm = param("realm");
        const QByteArray nonce = param("nonce");
        // User, method, nonce count, client nonce and qop are fixed, so only the password decides
        // whether the response matches.
        const QByteArray response = HttpDigest::response(
            "operator", realm, password, "POST", uri, nonce, "00000001", "abcdef01", "auth");
        // Realm, nonce and opaque are echoed from the challenge, as the camera needs to verify
        // them.
        return "Digest username=\"operator\", realm=\"" + realm + "\", nonce=\"" + nonce
            + "\", uri=\"" + uri + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"abcdef01\", "
            + "response=\"" + response + "\", opaque=\"" + param("opaque") + "\"";
    }
};

TEST_F(CameraAuthentication, UsernameTokenIsCheckedForReal)
{
    camera.setAuthMode(AuthMode::WsUsernameToken);
    struct
    {
        const char* what;
        std::optional<Envelope::Token> token;
        int status;
        QString subcode;
    } cases[] = {
        {"digest of the right password",
            Envelope::Token{QStringLiteral("operator"), QStringLiteral("s3cret")}, 200, {}},
        {"digest of a wrong password",
            Envelope::Token{QStringLiteral("operator"), QStringLiteral("wrong")}, 400,
            QStringLiteral("ter:NotAuthorized")},
        {"right password of another user",
            Envelope::Token{QStringLiteral("admin"), QStringLiteral("s3cret")}, 400,
            QStringLiteral("ter:NotAuthorized")},
        {"password text", Envelope::Token{QStringLiteral("operator"), QStringLiteral("s3cret"), false},
            200, {}},
        {"no token", std::nullopt, 400, QStringLiteral("ter:NotAuthorized")},
    };
    for (const auto& c: cases)
    {
        // Clearing before each case makes the record checks see only that case's request.
        camera.clearRecords();
        const auto r = post("/onvif/device_service", getEventProperties(c.token));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(faultSubcode(r.body), c.subcode) << c.what;
        const auto recorded = camera.requests(Operation::GetEventProperties);
        ASSERT_EQ(recorded.size(), 1) << c.what;
        // wsSecurity records only that a token was present, even one that was refused.
        EXPECT_EQ(recorded[0].auth.wsSecurity, c.token.has_value()) << c.what;
        // wsValid holds only for an accepted request that carried a token.
        EXPECT_EQ(recorded[0].auth.wsValid, c.status == 200 && c.token) << c.what;
    }
    // Only the last case's request survives its clearRecords, proving each case sent exactly one.
    EXPECT_EQ(camera.requests().size(), 1);
}

TEST_F(CameraAuthentication, RecordsWhichPasswordFormWasUsed)
{
    camera.setAuthMode(AuthMode::WsUsernameToken);
    post("/onvif/device_service",
        getEventProperties(Envelope::Token{QStringLiteral("operator"), QStringLiteral("s3cret")}));
    const auto auth = camera.requests().at(0).auth;
    EXPECT_EQ(auth.wsUser, QStringLiteral("operator"));
    // A token built with just user and password is sent in digest form, with nonce and Created,
    // and carries no HTTP digest.
    EXPECT_EQ(auth.wsPasswordType, QStringLiteral("PasswordDigest"));
    EXPECT_TRUE(auth.wsNonce);
    EXPECT_TRUE(auth.wsCreated);
    EXPECT_FALSE(auth.httpDigest);
}

TEST_F(CameraAuthentication, TokenRefusedModeRefusesOnlyRequestsThatCarryOne)
{
    camera.setAuthMode(AuthMode::TokenRefused);
    const auto withToken = post("/onvif/device_service",
        getEventProperties(Envelope::Token{QStringLiteral("operator"), QStringLiteral("s3cret")}));
    // In this mode a token is refused even with the right password, while a request without one
    // passes.
    EXPECT_EQ(withToken.status, 400);
    EXPECT_EQ(faultSubcode(withToken.body), QStringLiteral("ter:NotAuthorized"));

    const auto without = post("/onvif/device_service", getEventProperties(std::nullopt));
    EXPECT_EQ(without.status, 200);
}

TEST_F(CameraAuthentication, HttpDigestExchange)
{
    camera.setAuthMode(AuthMode::HttpDigest);
    const auto challenged = post("/onvif/device_service", getEventProperties(std::nullopt));
    // With no Authorization header the camera answers 401 and a challenge.
    ASSERT_EQ(challenged.status, 401);
    const QByteArray challenge = challenged.header("WWW-Authenticate");
    EXPECT_TRUE(challenge.startsWith("Digest ")) << challenge.toStdString();
    EXPECT_TRUE(challenge.contains("qop=\"auth\"")) << challenge.toStdString();

    const auto right = post("/onvif/device_service", getEventProperties(std::nullopt),
        {{"Authorization", digestAuthorization(challenge, "s3cret")}});
    EXPECT_EQ(right.status, 200);
    // The accepted request gets the full event properties, with four message descriptions.
    EXPECT_EQ(countElements(right.body, QStringLiteral("MessageDescription")), 4);

    const auto wrong = post("/onvif/device_service", getEventProperties(std::nullopt),
        {{"Authorization", digestAuthorization(challenge, "guess")}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_FALSE(wrong.header("WWW-Authenticate").isEmpty()) << "a refusal challenges again";

    const auto records = camera.requests();
    // Three requests are recorded: the unauthenticated one, the right digest and the wrong digest,
    // each with its own digest and validity flags.
    ASSERT_EQ(records.size(), 3);
    EXPECT_FALSE(records[0].auth.httpDigest);
    EXPECT_TRUE(records[1].auth.httpDigest && records[1].auth.httpValid);
    EXPECT_EQ(records[1].auth.httpUser, QStringLiteral("operator"));
    EXPECT_TRUE(records[2].auth.httpDigest && !records[2].auth.httpValid);
}

TEST_F(CameraAuthentication, BothModesNeedDigestAndToken)
{
    camera.setAuthMode(AuthMode::HttpDigestAndWsUsernameToken);
    const auto challenged = post("/onvif/device_service", getEventProperties(std::nullopt));
    ASSERT_EQ(challenged.status, 401);
    const QByteArray authorization =
        digestAuthorization(challenged.header("WWW-Authenticate"), "s3cret");

    // The digest passes the HTTP layer, but the missing token still brings a SOAP NotAuthorized
    // fault with 400.
    const auto digestOnly = post("/onvif/device_service", getEventProperties(std::nullopt),
        {{"Authorization", authorization}});
    EXPECT_EQ(digestOnly.status, 400);
    EXPECT_EQ(faultSubcode(digestOnly.body), QStringLiteral("ter:NotAuthorized"));

    // The same Authorization header, with the same nonce and nonce count, is accepted a second
    // time together with a token.
    const auto both = post("/onvif/device_service",
        getEventProperties(Envelope::Token{QStringLiteral("operator"), QStringLiteral("s3cret")}),
        {{"Authorization", authorization}});
    EXPECT_EQ(both.status, 200);
}

TEST_F(CameraAuthentication, DeviceDiscoveryCallsStayOpenUnlessOverridden)
{
    camera.setAuthMode(AuthMode::WsUsernameToken);
    Envelope services;
    services.replyTo = false;
    services.body = QStringLiteral("<GetServices xmlns=\"%1\"><IncludeCapability>false"
                                   "</IncludeCapability></GetServices>").arg(QLatin1String(kDeviceNs));
    // GetServices is answered without credentials although the mode requires a token.
    const auto open = post("/onvif/device_service", services);
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(firstText(open.body, QStringLiteral("XAddr")), camera.deviceServiceUrl());
    // Two services are listed while the event service is offered.
    EXPECT_EQ(countElements(open.body, QStringLiteral("Service")), 2) << "device and events";

    // A per-operation mode overrides the open default for that operation alone.
    camera.setAuthMode(Operation::GetServices, AuthMode::WsUsernameToken);
    EXPECT_EQ(post("/onvif/device_service", services).status, 400);

    camera.setAuthMode(Operation::GetServices, AuthMode::None);
    camera.setEventServiceOffered(false);
    // With the event service withdrawn, only the device service is listed and the event namespace
    // is absent.
    const auto withoutEvents = post("/onvif/device_service", services);
    EXPECT_EQ(countElements(withoutEvents.body, QStringLiteral("Service")), 1);
    EXPECT_FALSE(withoutEvents.body.contains(QByteArray("Namespace>") + kEventNs));
}

/// The camera's UTC date and time as its GetSystemDateAndTime answer gives it.
QDateTime answeredTime(const QByteArray& body)
{
    const auto number = [&body](const char* name) {
        // A missing element reads as 0.
        return firstText(body, QString::fromLatin1(name)).value_or(QString()).toInt();
    };
    return QDateTime(QDate(number("Year"), number("Month"), number("Day")),
        QTime(number("Hour"), number("Minute"), number("Second")), Qt::UTC);
}

TEST_F(CameraAuthentication, TimeIsTheCameraClockAndAnsweredWithoutAuthentication)
{
    // The strictest mode and a freshness limit are set to show the time call still needs no
    // credentials.
    camera.setAuthMode(AuthMode::HttpDigestAndWsUsernameToken);
    camera.setTokenFreshness(std::chrono::seconds(60));
    Envelope time;
    time.replyTo = false;
    time.body = QStringLiteral("<GetSystemDateAndTime xmlns=\"%1\"/>").arg(QLatin1String(kDeviceNs));
    for (const int offset: {0, 3600, -3600, -86400 * 365})
    {
        camera.setClockOffset(std::chrono::seconds(offset));
        // Expected time is taken just before the post; the two-second tolerance absorbs a clock
        // tick in between.
        const QDateTime expected = QDateTime::currentDateTimeUtc().addSecs(offset);
        const auto r = post("/onvif/device_service", time);
        ASSERT_EQ(r.status, 200) << offset;
        EXPECT_LE(std::abs(answeredTime(r.body).secsTo(expected)), 2) << offset << " " << r.body.toStdString();
        EXPECT_LE(std::abs(camera.currentTime().secsTo(expected)), 2) << offset;
    }
    // Records are not cleared in this test, so each of the four offsets adds one request.
    EXPECT_EQ(camera.requestCount(Operation::GetSystemDateAndTime), 4u);
}

TEST_F(CameraAuthentication, StrictCameraRefusesTokensFarFromItsClock)
{
    camera.setAuthMode(AuthMode::WsUsernameToken);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto at = [](const QDateTime& time) {
        // Formats UTC to whole seconds, the form most cases send as Created.
        return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    };
    struct
    {
        const char* what;
        int clockOffsetS;
        std::optional<int> freshnessS;
        bool strict;
        QString created;
        int status;
        bool stale;
    } cases[] = {
        {"not judged by default", 3600, std::nullopt, true, at(now), 200, false},
        {"our time, camera on time", 0, 60, true, at(now), 200, false},
        {"our time, camera an hour ahead", 3600, 60, true, at(now), 400, true},
        {"our time, camera an hour behind", -3600, 60, true, at(now), 400, true},
        {"camera's time, an hour ahead", 3600, 60, true, at(now.addSecs(3600)), 200, false},
        {"camera's time, an hour behind", -3600, 60, true, at(now.addSecs(-3600)), 200, false},
        {"just inside the limit", 0, 60, true, at(now.addSecs(-50)), 200, false},
        {"with milliseconds", 0, 60, true,
            now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")), 200, false},
        {"unreadable Created", 0, 60, true, QStringLiteral("yesterday"), 400, true},
        {"lenient camera only records it", 3600, 60, false, at(now), 200, true},
    };
    for (const auto& c: cases)
    {
        camera.clearRecords();
        camera.setClockOffset(std::chrono::seconds(c.clockOffsetS));
        camera.setTokenFreshness(c.freshnessS
            ? std::optional(std::chrono::seconds(*c.freshnessS)) : std::nullopt);
        camera.setStrict(c.strict);
        Envelope::Token token{QStringLiteral("operator"), QStringLiteral("s3cret")};
        // Sets Created explicitly so each case controls how far it is from the camera's clock.
        token.created = c.created;
        const auto r = post("/onvif/device_service", getEventProperties(token));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.toStdString();
        if (c.status != 200)
        {
            EXPECT_EQ(faultSubcode(r.body), QStringLiteral("ter:NotAuthorized")) << c.what;
        }
        const auto recorded = camera.requests(Operation::GetEventProperties);
        ASSERT_EQ(recorded.size(), 1) << c.what;
        // The digest is right in every case, so staleness is recorded apart from validity.
        EXPECT_TRUE(recorded[0].auth.wsValid) << c.what << ": the digest itself is right";
        EXPECT_EQ(recorded[0].auth.wsStale, c.stale) << c.what;
        // A stale token is not recorded as a protocol violation.
        EXPECT_TRUE(recorded[0].violations.isEmpty()) << c.what << ": a stale token is no violation";
    }
}

} // namespace
} // namespace lumo::camera::test
