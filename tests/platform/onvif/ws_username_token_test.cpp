#include <gtest/gtest.h>

#include <QtCore/QByteArray>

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
    const auto first = WsUsernameToken::make("pw");
    const auto second = WsUsernameToken::make("pw");
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(first.nonce)).size(), 16);
    EXPECT_EQ(first.created.back(), 'Z');
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(first.created), Qt::ISODate).isValid());
    EXPECT_EQ(first.passwordDigest.find("pw"), std::string::npos);
}

} // namespace
} // namespace lumo::onvif
