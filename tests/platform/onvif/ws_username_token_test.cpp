#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include <platform/network/aio/aio_thread_pool.h>
#include <platform/onvif/http_digest.h>
#include <platform/onvif/ws_username_token.h>

namespace lumo::onvif {
namespace {

TEST(WsUsernameToken, PasswordDigestOfKnownValues)
{
    // The example of the ONVIF application programmer's guide.
    const QByteArray nonce = QByteArray::fromBase64("LKqI6G/AikKCQrN0zqZFlg==");
    const auto token = WsUsernameToken::make("userpassword",
        std::string_view(nonce.constData(), nonce.size()),
        QDateTime(QDate(2010, 9, 16), QTime(7, 50, 45), Qt::UTC));
    EXPECT_EQ(token.created, "2010-09-16T07:50:45Z");
    EXPECT_EQ(token.nonce, "LKqI6G/AikKCQrN0zqZFlg==");
    EXPECT_EQ(token.passwordDigest, "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(WsUsernameToken, FreshNonceAndUtcTimeEachTime)
{
    const auto first = WsUsernameToken::make("pw:");
    const auto second = WsUsernameToken::make("pw:");
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(first.nonce)).size(), 16);
    EXPECT_EQ(first.created.back(), 'Z');
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(first.created), Qt::ISODate).isValid());
    EXPECT_EQ(first.passwordDigest.find("pw:"), std::string::npos);
}

// Sessions make their nonces and digests on the process's aio threads, which end only after the
// exit-time clean-up of a crypto library has run: whatever per-thread state such a library kept
// for them would never be freed (the sanitizer build's leak check fails the test at exit).
TEST(WsUsernameToken, NoncesAndDigestsOnPoolThreadsLeaveNoThreadState)
{
    std::promise<std::string> result;
    lumo::network::aio::AioThreadPool::instance().getNextThread()->post(
        [&result]
        {
            const auto token = WsUsernameToken::make("pw");
            auto digest = HttpDigest::create({"cam", "n1", "", "", "auth", false}, "admin", "pw");
            result.set_value(token.nonce + (digest ? digest->authorization("POST", "/", "") : ""));
        });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get().find("cnonce="), std::string::npos);
}

} // namespace
} // namespace lumo::onvif
