/*
 * Checks against a simulated camera that a subscription id survives the round trip. The camera
 * hands out a fixed id with no subscription address, and the test parses that id back out of the
 * CreatePullPoint response. It then sends a PullMessages whose header holds a placeholder element
 * of the same length. A send hook on the session's gSOAP engine swaps the placeholder for the
 * namespaced reference-parameter XML as the bytes go out, and the camera's request records show
 * what arrived.
 */
#include <QtCore/QBuffer>

#include <platform/onvif/session_test_fixture.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_id_xml_parser.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/subscription_tag_handler.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace lumo::onvif::test;

/// The client's send hook (OnvifClient::sendImpl) in miniature, installed the same way.
struct SendHook
{
    int (*savedSend)(::soap*, const char*, std::size_t) = nullptr;
    std::string referenceParametersXml;
    int rewrittenChunks = 0;

    // Runs for each chunk the engine writes and finds its state through the engine's user pointer,
    // so install() must have set both user and fsend before any request.
    static int send(::soap* engine, const char* data, std::size_t length)
    {
        auto* hook = static_cast<SendHook*>(engine->user);
        std::string copy(data, length);
        // The copy is needed because data is const. A chunk without a whole placeholder element
        // goes out byte for byte through the saved sender.
        if (!SubscriptionTagHandler::replaceElement(&copy, hook->referenceParametersXml))
            return hook->savedSend(engine, data, length);
        ++hook->rewrittenChunks;
        return hook->savedSend(engine, copy.data(), copy.size());
    }
};

class SubscriptionIdOnTheWire: public SessionTest
{
protected:
    void install()
    {
        // Keeps the engine's own sender so the hook can forward to it; it has to be read before
        // fsend is replaced below.
        m_hook.savedSend = session->engine()->fsend;
        session->engine()->user = &m_hook;
        session->engine()->fsend = &SendHook::send;
    }

    SendHook m_hook;
};

TEST_F(SubscriptionIdOnTheWire, CameraGetsTheNamespacedIdWithTheRightLength)
{
    camera.setAuthMode(Camera::AuthMode::HttpDigest);
    install();
    for (const QString& id: {QString("42"), QString("a&b<c"), QString(200, QChar('x'))})
    {
        Camera::SubscriptionReference reference;
        reference.address = Camera::SubscriptionReference::Address::Omitted;
        reference.id = Camera::SubscriptionReference::Id::Fixed;
        reference.fixedId = id;
        camera.setSubscriptionReference(reference);
        // Clearing the records each round leaves the PullMessages lookup below with only this id's
        // request.
        camera.clearRecords();

        const auto* created = run(makeCreatePullPoint());
        ASSERT_TRUE(created) << id.toStdString();
        const auto* parameters = created->SubscriptionReference.ReferenceParameters;
        ASSERT_TRUE(parameters && parameters->__size > 0) << id.toStdString();
        QByteArray xml(parameters->__any[0]);
        QBuffer buffer(&xml);
        buffer.open(QIODevice::ReadOnly);
        const std::optional<QString> parsed = SubscriptionIdXmlParser::parse(&buffer);
        ASSERT_EQ(parsed, std::optional<QString>(id)) << xml.toStdString();

        // Without an address, requests of the subscription go to the device URL.
        const std::string deviceUrl = camera.deviceServiceUrl().toStdString();
        const int rewrittenBefore = m_hook.rewrittenChunks;
        // Same parameter as the camera issued, in the vendor namespace, so the rewritten bytes
        // should be what the camera expects back.
        m_hook.referenceParametersXml = SubscriptionTagHandler::referenceParametersXml(
            {{QString::fromUtf8(SubscriptionTagHandler::kNamespace), "SubscriptionId", *parsed}});
        const auto* pulled = run(
            makePull(deviceUrl, SubscriptionTagHandler::placeholderFor(m_hook.referenceParametersXml)),
            to(deviceUrl));
        EXPECT_TRUE(pulled) << lumo::onvif::describeFault(session->engine()).toStdString();
        // Exactly one chunk changed, so the placeholder sat whole in one chunk.
        EXPECT_EQ(m_hook.rewrittenChunks, rewrittenBefore + 1);

        const auto pulls = requests(Operation::PullMessages);
        ASSERT_EQ(pulls.size(), 1);
        EXPECT_EQ(pulls[0].subscriptionId, id);
        EXPECT_EQ(pulls[0].subscriptionIdNamespace, QString(SubscriptionTagHandler::kNamespace.data()));
        EXPECT_TRUE(pulls[0].subscriptionIdIsReferenceParameter);
        EXPECT_TRUE(pulls[0].auth.httpValid);
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
