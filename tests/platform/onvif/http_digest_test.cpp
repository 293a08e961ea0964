/*
 * Tests HttpDigest: parsing a Digest challenge header, refusing challenges it cannot answer,
 * building Authorization headers that match known response values for MD5 and SHA-256, and signing
 * a raw HTTP request in place with qop auth-int. The md5 helper, built on OpenSSL EVP, recomputes
 * the auth-int response independently, so the last test checks the hash inputs rather than a
 * stored constant.
 */
#include <string>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <platform/onvif/http_digest.h>

namespace lumo::onvif {
namespace {

// Returns the lower-case hex MD5 of the text. Each digest byte gives two hex digits, and the
// three-byte buffer leaves room for the NUL that snprintf writes.
std::string md5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i)
    {
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

TEST(HttpDigest, ParsesChallenges)
{
    const auto challenge = HttpDigest::parseChallenge(
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41", stale=TRUE)");
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->realm, "testrealm@host.com");
    EXPECT_EQ(challenge->qop, "auth,auth-int");
    EXPECT_EQ(challenge->nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(challenge->opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_TRUE(challenge->stale);

    // Only the Digest scheme is parsed, and a challenge without a nonce is refused.
    EXPECT_FALSE(HttpDigest::parseChallenge(R"(Basic realm="x")"));
    EXPECT_FALSE(HttpDigest::parseChallenge(R"(Digest realm="x")")); //< no nonce
    // create returns nothing for an algorithm or qop value it does not handle.
    EXPECT_FALSE(HttpDigest::create({"r", "n", "", "SHA-512-256", "", false}, "u", "p"));
    EXPECT_FALSE(HttpDigest::create({"r", "n", "", "", "auth-conf", false}, "u", "p"));
}

TEST(HttpDigest, Rfc2617Example)
{
    const auto challenge = HttpDigest::parseChallenge(
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
    ASSERT_TRUE(challenge);
    auto digest = HttpDigest::create(*challenge, "Mufasa", "Circle Of Life");
    ASSERT_TRUE(digest);
    // The client nonce is passed in as a fixed value, so the response hash is reproducible.
    const std::string header = digest->authorization("GET", "/dir/index.html", "", "0a4f113b");
    EXPECT_NE(header.find(R"(response="6629fae49393a05397450978507c4ef1")"), std::string::npos) << header;
    // When qop offers both auth and auth-int, auth is chosen, and this request carries nonce count
    // 00000001.
    EXPECT_NE(header.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << header;
    // The opaque value from the challenge is sent back unchanged.
    EXPECT_NE(header.find(R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"), std::string::npos);
}

// The examples of RFC 7616 (section 3.9.1), one per algorithm.
TEST(HttpDigest, Rfc7616Examples)
{
    const struct
    {
        const char* algorithm;
        const char* response;
    } cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    // Challenge, credentials and client nonce are the same for every case, so choosing the wrong
    // hash shows up as a different response.
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.algorithm);
        auto digest = HttpDigest::create({"http-auth@example.org",
            "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS",
            c.algorithm, "auth, auth-int", false}, "Mufasa", "Circle of Life");
        ASSERT_TRUE(digest);
        const std::string header = digest->authorization(
            "GET", "/dir/index.html", "", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
        EXPECT_NE(header.find(std::string("response=\"") + c.response + "\""), std::string::npos)
            << header;
    }
}

// auth-int hashes the body as it leaves the socket, so a body rewritten after serialisation (the
// subscription-id tags) is what the digest covers.
TEST(HttpDigest, AuthIntHashesTheBodyThatIsSent)
{
    auto digest = HttpDigest::create({"cam", "n1", "", "MD5", "auth-int", false}, "admin", "pw");
    ASSERT_TRUE(digest);
    const std::string body = "<dom0:SubscriptionId xmlns:dom0=\"urn:x\">7</dom0:SubscriptionId>";
    std::string message =
        "POST /onvif/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    // authorize inserts an Authorization line into the request held in the string; the last check
    // shows it fails on text that is not an HTTP request.
    ASSERT_TRUE(digest->authorize(&message));

    const std::size_t start = message.find("Authorization: Digest ");
    ASSERT_NE(start, std::string::npos);
    const std::string line = message.substr(start, message.find("\r\n", start) - start);
    // Reads one field of the header line, quoted or not, up to its closing quote or the next
    // comma. It assumes the field is present.
    const auto field = [&line](const std::string& name)
    {
        const std::size_t at = line.find(name + "=");
        std::size_t begin = at + name.size() + 1;
        if (line[begin] == '"')
            ++begin;
        return line.substr(begin, line.find_first_of("\",", begin) - begin);
    };
    // HA1 hashes user, realm and password. For auth-int, HA2 covers the method, the path and the
    // MD5 of the body, and the response chains HA1, nonce, nc, cnonce, qop and HA2. nc and cnonce
    // are therefore read back from the header rather than fixed.
    const std::string ha1 = md5("admin:cam:pw");
    const std::string ha2 = md5("POST:/onvif/events:" + md5(body));
    EXPECT_EQ(field("response"),
        md5(ha1 + ":n1:" + field("nc") + ":" + field("cnonce") + ":auth-int:" + ha2));
    EXPECT_EQ(field("qop"), "auth-int");
    // The header goes among the others; the body is untouched.
    EXPECT_EQ(message.substr(message.size() - body.size()), body);
    // The blank line still comes directly before the body, so the header went into the header
    // block.
    EXPECT_NE(message.find("\r\n\r\n" + body), std::string::npos);

    std::string notHttp = "garbage";
    EXPECT_FALSE(digest->authorize(&notHttp));
}

} // namespace
} // namespace lumo::onvif
