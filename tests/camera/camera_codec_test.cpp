// The camera's own readers and digests, without a network: they must be right on their own,
// or the camera would agree with a client that is wrong in the same way.

#include <gtest/gtest.h>

#include <camera/http_digest.h>
#include <camera/soap_request.h>
#include <camera/ws_security.h>

#include "camera_test_client.h"

namespace lumo::camera::test {
namespace {

// Checks the camera's codecs on their own, with no network. It tests the WS-Security password
// digest and the HTTP Digest response against fixed vectors, and HTTP Digest verification against
// a table of good and bad Authorization headers. It also runs the SOAP request parser on a built
// envelope, on addressing headers in a foreign namespace and on truncated input. The envelopes
// come from the test client's Envelope builder, which computes its own WS-Security digest, so the
// verify checks at the end tie builder and verifier together.
TEST(WsSecurity, PasswordDigestMatchesKnownVector)
{
    // Base64(SHA1(nonce + created + password)) for nonce bytes 0..15, computed independently.
    QByteArray nonce;
    // The loop appends the raw byte values 0 through 15, not the digit characters, so the nonce is
    // 16 bytes long.
    for (char c = 0; c < 16; ++c)
        nonce.append(c);
    EXPECT_EQ(WsSecurity::passwordDigest(nonce, "2024-05-01T10:00:00Z", "secret"),
        QByteArray("QiW52XlSlJCeArBaP8cDuudDatk="));
}

TEST(HttpDigest, ResponseMatchesRfc2617Example)
{
    EXPECT_EQ(HttpDigest::response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                  "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b",
                  "auth"),
        QByteArray("6629fae49393a05397450978507c4ef1"));
}

TEST(HttpDigest, AcceptsOnlyIssuedNoncesAndCorrectResponses)
{
    // The realm given here must match the realm every header below claims, because the response
    // hash covers it.
    HttpDigest digest("cam");
    const QByteArray challenge = digest.challenge();
    // 7 is the length of the text nonce=" so the slice starts at the first character of the value
    // and stops at the next quote.
    const auto nonceStart = challenge.indexOf("nonce=\"") + 7;
    const QByteArray nonce = challenge.mid(nonceStart, challenge.indexOf('"', nonceStart) - nonceStart);
    // Every header built here has the same user, realm, nc and cnonce, and only the nonce,
    // password, qop or uri varies, so each failing case differs from the valid one in one field.
    const auto header = [&](const QByteArray& n, const QByteArray& password, const QByteArray& qop,
                            const QByteArray& uri) {
        const QByteArray response =
            HttpDigest::response("admin", "cam", password, "POST", uri, n, "00000001", "c0ffee", qop);
        return "Digest username=\"admin\", realm=\"cam\", nonce=\"" + n + "\", uri=\"" + uri
            + "\", qop=" + qop + ", nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\"";
    };
    struct
    {
        const char* what;
        QByteArray authorization;
        bool valid;
    } cases[] = {
        {"right password", header(nonce, "pw", "auth", "/onvif/device_service"), true},
        {"wrong password", header(nonce, "nope", "auth", "/onvif/device_service"), false},
        {"nonce not issued", header("00ff", "pw", "auth", "/onvif/device_service"), false},
        {"qop other than auth", header(nonce, "pw", "auth-int", "/onvif/device_service"), false},
        {"uri of another target", header(nonce, "pw", "auth", "/other"), false},
        {"basic instead of digest", "Basic YWRtaW46cHc=", false},
    };
    for (const auto& c: cases)
    {
        // Every case is checked against the same expected method, uri and credentials, so a header
        // hashed over /other or with another password fails even though its own response is
        // consistent with its own fields.
        const auto verdict = digest.verify(
            c.authorization, "POST", "/onvif/device_service", QStringLiteral("admin"), QStringLiteral("pw"));
        // The verifier's reason is printed so a wrong verdict shows which check decided it.
        EXPECT_EQ(verdict.valid, c.valid) << c.what << ": " << verdict.reason.toStdString();
    }
}

TEST(SoapRequest, ReadsHeadersAndBodyFields)
{
    Envelope e;
    e.action.emplace(QStringLiteral("act"));
    e.to.emplace(QStringLiteral("http://127.0.0.1:1/x"));
    e.messageId = QStringLiteral("urn:uuid:1");
    // The spaces around the id let the test see whether the parser trims it.
    e.subscriptionId = QStringLiteral("  42 ");
    e.token = Envelope::Token{QStringLiteral("admin"), QStringLiteral("pw")};
    // pullBody gives Timeout PT1M and MessageLimit 7, which must come back as body fields with the
    // number as text.
    e.body = pullBody(QStringLiteral("PT1M"), 7);
    const auto r = SoapRequest::parse(e.text());

    EXPECT_TRUE(r.wellFormed) << r.error.toStdString();
    EXPECT_EQ(r.envelopeNamespace, QStringLiteral("http://www.w3.org/2003/05/soap-envelope"));
    EXPECT_EQ(r.bodyElementName, QStringLiteral("PullMessages"));
    EXPECT_EQ(r.bodyElementNamespace, QLatin1String(kEventNs));
    EXPECT_EQ(r.action, QStringLiteral("act"));
    EXPECT_EQ(r.to, QStringLiteral("http://127.0.0.1:1/x"));
    EXPECT_EQ(r.messageId, QStringLiteral("urn:uuid:1"));
    // Envelope sends an anonymous ReplyTo by default, so the parser must report one.
    EXPECT_TRUE(r.hasReplyTo);
    EXPECT_EQ(r.replyToAddress, QStringLiteral("http://www.w3.org/2005/08/addressing/anonymous"));
    EXPECT_EQ(r.subscriptionId, QStringLiteral("  42 ")) << "kept exactly as sent";
    EXPECT_EQ(r.subscriptionIdNamespace, QStringLiteral("http://www.axis.com/2009/event"));
    EXPECT_TRUE(r.hasSecurity);
    EXPECT_EQ(r.username, QStringLiteral("admin"));
    // Tokens default to digest mode, so the parsed password type names PasswordDigest.
    EXPECT_TRUE(r.passwordType.endsWith(QLatin1String("#PasswordDigest")));
    EXPECT_EQ(r.bodyFields.value(QStringLiteral("Timeout")), QStringLiteral("PT1M"));
    EXPECT_EQ(r.bodyFields.value(QStringLiteral("MessageLimit")), QStringLiteral("7"));
    // The builder hashed with password pw, so verification with pw succeeds and with pw2 fails;
    // verify works on the parsed request, not on raw text.
    EXPECT_TRUE(WsSecurity::verify(r, QStringLiteral("admin"), QStringLiteral("pw")).valid);
    EXPECT_FALSE(WsSecurity::verify(r, QStringLiteral("admin"), QStringLiteral("pw2")).valid);
}

TEST(SoapRequest, AddressingHeadersInAnotherNamespaceAreNotTaken)
{
    // These Action and To elements use an older addressing namespace, so a parser that matched
    // local names alone would wrongly take them.
    const QByteArray text =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:old=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header>"
        "<old:Action>x</old:Action><old:To>y</old:To></s:Header><s:Body/></s:Envelope>";
    const auto r = SoapRequest::parse(text);
    EXPECT_TRUE(r.wellFormed);
    EXPECT_TRUE(r.hasBody);
    EXPECT_FALSE(r.hasAction);
    EXPECT_FALSE(r.hasTo);
    // An empty Body element has no child, so no body element name is reported.
    EXPECT_TRUE(r.bodyElementName.isEmpty());
}

TEST(SoapRequest, TruncatedBodyIsAPrematureEnd)
{
    Envelope e;
    e.body = pullBody(QStringLiteral("PT1S"), 1);
    const QByteArray text = e.text();
    // Cuts at 0 (empty input), 10 (inside the XML declaration), half, and one byte short (the last
    // '>' of the closing Envelope tag missing). Each must be reported as a premature end, not as
    // some other parse error.
    for (const qsizetype cut: {qsizetype(0), qsizetype(10), text.size() / 2, text.size() - 1})
    {
        const auto r = SoapRequest::parse(text.left(cut));
        EXPECT_FALSE(r.wellFormed) << "cut at " << cut;
        EXPECT_TRUE(r.prematureEnd) << "cut at " << cut;
    }
}

} // namespace
} // namespace lumo::camera::test
