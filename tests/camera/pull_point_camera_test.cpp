/*
 * Checks how the simulated camera serves pull-point subscriptions: held and immediate
 * PullMessages, message limits and batches, per-subscription queues, Renew and Unsubscribe, the
 * subscription cap, scripted reference parameters, and the topic tree in GetEventProperties.
 * Requests reach the camera over HTTP through fixture helpers such as subscribe, pull and post,
 * while each test scripts the camera directly and then reads back what it recorded. pullAsync runs
 * a pull on its own thread. Tests that use it first wait until the camera reports the pull as
 * held, so that queued notifications or answerHeldPulls come after the hold starts. Most tests end
 * with expectNoViolations, so the helpers' requests must pass the camera's strict checks.
 */
#include <future>
#include <thread>

#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace lumo::camera::test {
namespace {

using Notification = SimulatedCamera::Notification;
using Reference = SimulatedCamera::SubscriptionReference;

// Builds a Changed motion notification with a fixed topic and time. The flag becomes the IsMotion
// data value, "true" or "false". Tests edit copies of it for other forms.
Notification motion(bool active)
{
    Notification n;
    n.topic = QStringLiteral("tns1:RuleEngine/CellMotionDetector/Motion");
    n.utcTime = QStringLiteral("2024-05-01T10:00:00Z");
    n.propertyOperation = QStringLiteral("Changed");
    n.data = {{QStringLiteral("IsMotion"), active ? QStringLiteral("true") : QStringLiteral("false")}};
    return n;
}

class CameraPullPoint: public CameraTest
{
protected:
    /// Starts a pull on another thread; the camera answers it when it decides to.
    std::future<HttpResult> pullAsync(const QString& address, const QString& timeout)
    {
        // The request is built on the calling thread, so the lambda captures only the port and the
        // finished bytes and does not reach into the fixture.
        const QByteArray request = postRequest(port, pathOf(address), pull(address, timeout).text());
        // std::launch::async starts a new thread at once, so the pull is sent before get() is
        // called rather than deferred into it.
        return std::async(std::launch::async, [port = port, request]() {
            return exchange(port, request, 5s);
        });
    }
};

TEST_F(CameraPullPoint, HeldPullAnswersWhenMessagesAreQueued)
{
    const QString address = subscribe();
    auto pending = pullAsync(address, QStringLiteral("PT10S"));
    // Waiting for the hold makes sure the batch below answers this pull instead of waiting in the
    // queue for a later one.
    ASSERT_TRUE(camera.waitForHeldPulls(1, 2s));
    // Both notifications are queued as one batch, and both come back in the single answer.
    camera.queueNotifications({motion(true), motion(false)});

    const auto r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(countElements(r.body, QStringLiteral("NotificationMessage")), 2);
    EXPECT_EQ(firstText(r.body, QStringLiteral("Topic")),
        QStringLiteral("tns1:RuleEngine/CellMotionDetector/Motion"));
    // Once answered, the pull is no longer held and the queue is empty.
    EXPECT_EQ(camera.heldPullCount(), 0u);
    EXPECT_EQ(camera.queuedBatchCount(), 0u);
    expectNoViolations();
}

TEST_F(CameraPullPoint, HeldPullAnswersEmptyAtItsTimeout)
{
    const QString address = subscribe();
    // With nothing queued, the camera holds the pull for its full PT0.3S and then answers with an
    // empty PullMessagesResponse. The 250ms bound leaves 50ms for timer slack.
    const auto r = post(pathOf(address), pull(address, QStringLiteral("PT0.3S")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(countElements(r.body, QStringLiteral("PullMessagesResponse")), 1);
    EXPECT_EQ(countElements(r.body, QStringLiteral("NotificationMessage")), 0);
    EXPECT_GE(r.elapsed, 250ms) << "held until the requested timeout";
    // RelatesTo must echo the MessageID the camera recorded for this pull, the first PullMessages
    // it saw.
    EXPECT_EQ(firstText(r.body, QStringLiteral("RelatesTo")),
        camera.requests(Operation::PullMessages).at(0).messageId);
}

TEST_F(CameraPullPoint, HoldLimitAndImmediateModeShortenEmptyPulls)
{
    const QString address = subscribe();
    // A 100ms hold cap wins over a requested minute. 3s is far below PT1M but leaves room for a
    // slow machine.
    camera.setMaxPullHold(100ms);
    const auto capped = post(pathOf(address), pull(address, QStringLiteral("PT1M")));
    EXPECT_EQ(capped.status, 200);
    EXPECT_LT(capped.elapsed, 3s);

    // Immediate mode answers at once even under a 10s cap, so no pull stays held.
    camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    camera.setMaxPullHold(10s);
    const auto immediate = post(pathOf(address), pull(address, QStringLiteral("PT1M")));
    EXPECT_EQ(immediate.status, 200);
    EXPECT_EQ(countElements(immediate.body, QStringLiteral("NotificationMessage")), 0);
    EXPECT_EQ(camera.heldPullCount(), 0u);
}

TEST_F(CameraPullPoint, AnswerHeldPullsReleasesThemEmpty)
{
    const QString address = subscribe();
    auto pending = pullAsync(address, QStringLiteral("PT10S"));
    ASSERT_TRUE(camera.waitForHeldPulls(1, 2s));
    // The held pull is released with no messages, long before its PT10S.
    camera.answerHeldPulls();
    const auto r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(countElements(r.body, QStringLiteral("NotificationMessage")), 0);
}

TEST_F(CameraPullPoint, MessageLimitSplitsABatchAndInitialMessagesComeFirst)
{
    Notification initial = motion(false);
    initial.propertyOperation = QStringLiteral("Initialized");
    // The initial notification is set before subscribing, and three Changed ones are queued as one
    // batch.
    camera.setInitialNotifications({initial});
    camera.queueNotifications({motion(true), motion(false), motion(true)});
    const QString address = subscribe();

    struct
    {
        int limit;
        int messages;
        const char* firstOperation;
    } pulls[] = {{5, 1, "Initialized"}, {2, 2, "Changed"}, {2, 1, "Changed"}};
    for (const auto& p: pulls)
    {
        const auto r = post(pathOf(address), pull(address, QStringLiteral("PT0S"), p.limit));
        EXPECT_EQ(countElements(r.body, QStringLiteral("NotificationMessage")), p.messages)
            << "limit " << p.limit;
        EXPECT_TRUE(r.body.contains(QByteArray("PropertyOperation=\"") + p.firstOperation + '"'));
    }
}

TEST_F(CameraPullPoint, NotificationFormsAreWrittenAsScripted)
{
    const QString address = subscribe();
    Notification noTime = motion(true);
    noTime.utcTime.clear();
    // Clearing both fields means neither the UtcTime nor the PropertyOperation attribute may be
    // written.
    noTime.propertyOperation.clear();
    // The & in the key value must come back escaped as &amp;.
    noTime.key = {{QStringLiteral("InputToken"), QStringLiteral("A&B")}};
    Notification offset = motion(true);
    // An offset time must be written as given, not converted to UTC.
    offset.utcTime = QStringLiteral("2024-05-01T12:00:00.250+02:00");
    Notification noTopic = motion(true);
    // Without a topic, four messages yield only three Topic elements.
    noTopic.omitTopic = true;
    Notification raw;
    raw.topic = QStringLiteral("tns1:X");
    // Raw message XML is inserted verbatim, even with a time that is not valid.
    raw.rawMessageXml = QStringLiteral("<tt:Message UtcTime=\"garbage\"/>");
    camera.queueNotifications({noTime, offset, noTopic, raw});

    const auto r = post(pathOf(address), pull(address, QStringLiteral("PT0S"), 10));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(countElements(r.body, QStringLiteral("NotificationMessage")), 4);
    EXPECT_EQ(countElements(r.body, QStringLiteral("Topic")), 3);
    EXPECT_TRUE(r.body.contains("Value=\"A&amp;B\""));
    EXPECT_TRUE(r.body.contains("UtcTime=\"2024-05-01T12:00:00.250+02:00\""));
    EXPECT_TRUE(r.body.contains("<tt:Message UtcTime=\"garbage\"/>"));
    // With no attributes the Message start tag is bare and is directly followed by its first
    // child, Source or Key.
    EXPECT_TRUE(r.body.contains("<tt:Message><tt:Source>") || r.body.contains("<tt:Message><tt:Key>"))
        << "no UtcTime and no PropertyOperation attribute";
}

TEST_F(CameraPullPoint, ReferenceParametersComeBackAsScripted)
{
    // Whenever a SubscriptionId is written, this namespace must be declared under the ev prefix.
    const QString ns = SimulatedCamera::defaultSubscriptionIdNamespace();
    struct
    {
        const char* what;
        Reference reference;
        std::optional<QString> address; ///< Expected Address text; nullopt = no element.
        std::optional<QString> id; ///< Expected SubscriptionId text; nullopt = none.
    } cases[] = {
        {"generated address, no id", Reference{}, QStringLiteral("{base}/onvif/subscription/1"),
            std::nullopt},
        {"generated id", Reference::generated(Reference::Id::Generated),
            QStringLiteral("{base}/onvif/subscription/1"), QStringLiteral("1")},
        {"fixed id, address of another host",
            Reference::custom(QStringLiteral("http://192.0.2.7:8080/sub/{n}"), Reference::Id::Fixed,
                QStringLiteral("abc-42")),
            QStringLiteral("http://192.0.2.7:8080/sub/1"), QStringLiteral("abc-42")},
        {"id without address",
            Reference::omitted(Reference::Id::Fixed, QStringLiteral("7")),
            std::nullopt, QStringLiteral("7")},
        {"address that is no URL",
            Reference::custom(QStringLiteral("not a url"), Reference::Id::Generated),
            QStringLiteral("not a url"), QStringLiteral("1")},
    };
    for (const auto& c: cases)
    {
        // The camera is restarted around each reference setting. Every case expects subscription 1
        // and reads the first recorded pull, which holds only if the restart resets numbering and
        // records.
        camera.stop();
        camera.setSubscriptionReference(c.reference);
        camera.start(port);
        const auto r = post("/onvif/device_service", createPullPoint());
        ASSERT_EQ(r.status, 200) << c.what;
        auto expectedAddress = c.address;
        if (expectedAddress)
            expectedAddress->replace(QStringLiteral("{base}"), camera.baseUrl());
        // firstText gives nullopt when no Address element is written, matching the cases that omit
        // it.
        EXPECT_EQ(firstText(r.body, QStringLiteral("Address")), expectedAddress) << c.what;
        EXPECT_EQ(firstText(r.body, QStringLiteral("SubscriptionId")), c.id) << c.what;
        if (c.id)
        {
            EXPECT_TRUE(r.body.contains(("xmlns:ev=\"" + ns + "\"").toUtf8())) << c.what;
        }

        // Requests then reach the subscription as a client sends them: to the device's host and
        // port with the address's path (or the device URL without a usable address), the id echoed.
        const QUrl url(expectedAddress.value_or(QString()), QUrl::StrictMode);
        // An address counts as usable only when it parses in strict mode and has a host. "not a
        // url" and an omitted address fall back to the device service URL and path.
        const bool usable = url.isValid() && !url.host().isEmpty();
        // To keeps the written address even when it names another host. Only its path is used, and
        // the request still goes to the camera's own port.
        const QString to = usable ? *expectedAddress : camera.deviceServiceUrl();
        const QByteArray path = usable ? url.path().toUtf8() : QByteArray("/onvif/device_service");
        // The id, when there is one, is echoed as SubscriptionId. Without one, the camera has only
        // the path and To to match by.
        const auto pulled = post(path, pull(to, QStringLiteral("PT0S"), 1, c.id));
        EXPECT_EQ(pulled.status, 200) << c.what << ": " << pulled.body.toStdString();
        // The pull must land on subscription 1, which shows the camera mapped the address and id
        // back to the subscription it created.
        EXPECT_EQ(camera.requests(Operation::PullMessages).value(0).subscriptionNumber, 1) << c.what;
        expectNoViolations();
    }
}

TEST_F(CameraPullPoint, RenewExtendsAndUnsubscribeEnds)
{
    const QString address = subscribe();
    // Renew asks for PT1H. The check below wants more than 3000s left, under 3600s so that delays
    // do not matter.
    const auto renewed = post(pathOf(address),
        toSubscription(address, kRenewAction,
            QStringLiteral("<wsnt:Renew xmlns:wsnt=\"%1\"><wsnt:TerminationTime>PT1H"
                           "</wsnt:TerminationTime></wsnt:Renew>").arg(QLatin1String(kNotificationNs))));
    EXPECT_EQ(renewed.status, 200);
    const auto subscriptions = camera.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1);
    EXPECT_EQ(subscriptions[0].renewals, 1);
    EXPECT_GT(subscriptions[0].terminationTime, QDateTime::currentDateTimeUtc().addSecs(3000));

    const auto unsubscribed = post(pathOf(address),
        toSubscription(address, kUnsubscribeAction,
            QStringLiteral("<wsnt:Unsubscribe xmlns:wsnt=\"%1\"/>").arg(QLatin1String(kNotificationNs))));
    EXPECT_EQ(unsubscribed.status, 200);
    EXPECT_EQ(countElements(unsubscribed.body, QStringLiteral("UnsubscribeResponse")), 1);
    // An unsubscribed subscription stays listed but inactive.
    EXPECT_FALSE(camera.subscriptions().at(0).active);

    const auto afterwards = post(pathOf(address), pull(address, QStringLiteral("PT0S")));
    // Pulling from it afterwards is refused like pulling from an address that never existed.
    EXPECT_EQ(afterwards.status, 400);
    EXPECT_EQ(faultSubcode(afterwards.body), QStringLiteral("wsrf-rw:ResourceUnknownFault"));
    expectNoViolations();
}

TEST_F(CameraPullPoint, CappedCameraRefusesCreationsUntilASubscriptionEnds)
{
    camera.setMaxSubscriptions(2);
    // Creates a pull point with a chosen InitialTerminationTime, so one subscription can be made
    // to expire quickly.
    const auto create = [this](const QString& termination)
    {
        Envelope e = createPullPoint();
        e.body = createPullPointBody(termination);
        return post("/onvif/device_service", e);
    };
    const QString lasting = subscribe();
    // subscribe() and this PT1S subscription fill the cap of 2.
    ASSERT_EQ(create(QStringLiteral("PT1S")).status, 200);
    EXPECT_EQ(camera.activeSubscriptionCount(), 2u);

    // Full: refused, and nothing is created.
    const auto refused = create(QStringLiteral("PT60S"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(faultSubcode(refused.body), QStringLiteral("ter:MaxPullPoints"));
    // The refused creation adds nothing to the subscription list.
    EXPECT_EQ(camera.subscriptions().size(), 2);

    // A subscription that reaches its termination time frees its place.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(camera.activeSubscriptionCount(), 1u);
    ASSERT_EQ(create(QStringLiteral("PT60S")).status, 200);
    // The new subscription refills the cap, so the next creation is refused again.
    EXPECT_EQ(create(QStringLiteral("PT60S")).status, 500);

    // So does one that is unsubscribed.
    const auto unsubscribed = post(pathOf(lasting),
        toSubscription(lasting, kUnsubscribeAction,
            QStringLiteral("<wsnt:Unsubscribe xmlns:wsnt=\"%1\"/>").arg(QLatin1String(kNotificationNs))));
    ASSERT_EQ(unsubscribed.status, 200);
    // Unsubscribing the lasting subscription frees its place just as expiry did.
    EXPECT_EQ(create(QStringLiteral("PT60S")).status, 200);
    EXPECT_EQ(camera.activeSubscriptionCount(), 2u);
    expectNoViolations();
}

TEST_F(CameraPullPoint, QueuesPerSubscriptionKeepEventsOfTheirOwnTime)
{
    // With per-subscription queues, a batch goes only to the subscriptions that are active when it
    // is queued.
    camera.setQueuePerSubscription(true);
    Notification initial = motion(false);
    initial.propertyOperation = QStringLiteral("Initialized");
    camera.setInitialNotifications({initial});
    camera.queueNotifications({motion(true)}); //< Nobody subscribed: lost.
    const QString first = subscribe();
    camera.queueNotifications({motion(true)});
    const QString second = subscribe();
    // Traced: first gets its initial batch, the batch queued after it subscribed and the one
    // queued after second subscribed, one per pull. second gets its initial batch and the last
    // batch. The batch queued before any subscription reaches no one.
    camera.queueNotifications({motion(false)});

    const auto pulled = [&](const QString& address)
    {
        const auto r = post(pathOf(address), pull(address, QStringLiteral("PT0S"), 100));
        EXPECT_EQ(r.status, 200);
        return countElements(r.body, QStringLiteral("NotificationMessage"));
    };
    // The initial batch first, then each batch queued while the subscription was active.
    EXPECT_EQ(pulled(first), 1);
    EXPECT_EQ(pulled(first), 1);
    EXPECT_EQ(pulled(first), 1);
    EXPECT_EQ(pulled(first), 0);
    EXPECT_EQ(pulled(second), 1);
    EXPECT_EQ(pulled(second), 1);
    EXPECT_EQ(pulled(second), 0);
    expectNoViolations();
}

TEST_F(CameraPullPoint, TopicTreeIsServedAsScripted)
{
    SimulatedCamera::MessageDescription upper;
    // The text is written verbatim, so IsProperty="TRUE" must not be normalized.
    upper.isPropertyText = QStringLiteral("TRUE");
    upper.data = {{QStringLiteral("State"), QStringLiteral("xs:boolean")}};
    SimulatedCamera::MessageDescription plain;
    // The flag writes the key as an ElementItemDescription.
    plain.key = {{QStringLiteral("Id"), QStringLiteral("xs:int"), /*elementItem=*/true}};
    // The vnd prefix must be declared in the response so that the root topic name resolves.
    camera.addNamespace(QStringLiteral("vnd"), QStringLiteral("urn:vendor"));
    // Every node, the empty branch included, is written with wstop:topic="true". The empty branch
    // gets explicit start and end tags.
    camera.setTopics({SimulatedCamera::Topic::branch(QStringLiteral("vnd:Root"),
        {SimulatedCamera::Topic::leaf(QStringLiteral("Upper"), upper),
            SimulatedCamera::Topic::leaf(QStringLiteral("Plain"), plain),
            SimulatedCamera::Topic::branch(QStringLiteral("Empty"), {})})});
    camera.setFixedTopicSet(false);

    Envelope e;
    e.action = kGetEventPropertiesAction;
    e.messageId = nextMessageId();
    e.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
    // Sent to the device service path, yet answered as GetEventProperties.
    const auto r = post("/onvif/device_service", e);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(firstText(r.body, QStringLiteral("FixedTopicSet")), QStringLiteral("false"));
    EXPECT_TRUE(r.body.contains("xmlns:vnd=\"urn:vendor\""));
    EXPECT_TRUE(r.body.contains("<vnd:Root wstop:topic=\"true\"><Upper wstop:topic=\"true\">"
                                "<tt:MessageDescription IsProperty=\"TRUE\">"));
    EXPECT_TRUE(r.body.contains("<tt:MessageDescription><tt:Key><tt:ElementItemDescription "
                                "Name=\"Id\" Type=\"xs:int\"/></tt:Key>"));
    EXPECT_TRUE(r.body.contains("<Empty wstop:topic=\"true\"></Empty>"));
}

TEST_F(CameraPullPoint, ScriptingFromOtherThreadsWhilePulling)
{
    const QString address = subscribe();
    // 4 threads × 25 batches of one notification give 100 messages to collect.
    constexpr int kThreads = 4;
    constexpr int kBatches = 25;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
    {
        producers.emplace_back([this]() {
            for (int i = 0; i < kBatches; ++i)
            {
                // Each producer also reads requests and the held-pull count, so that reads and
                // writes from several threads overlap with the pulls being served.
                camera.queueNotifications({motion(i % 2 == 0)});
                (void) camera.requests();
                (void) camera.heldPullCount();
            }
        });
    }
    int received = 0;
    // Pulls until all 100 arrive or 200 attempts are used. If each pull answers one batch, as the
    // per-subscription test shows, 100 pulls are needed, well within the limit. A pull finding
    // nothing returns empty after PT0.2S.
    for (int attempt = 0; attempt < 200 && received < kThreads * kBatches; ++attempt)
    {
        const auto r = post(pathOf(address), pull(address, QStringLiteral("PT0.2S"), 1000));
        ASSERT_EQ(r.status, 200);
        received += countElements(r.body, QStringLiteral("NotificationMessage"));
    }
    // Producers are joined before the count is checked, and after pulling, so a slow producer's
    // last batches are still counted by later pulls.
    for (auto& p: producers)
        p.join();
    EXPECT_EQ(received, kThreads * kBatches);
    expectNoViolations();
}

} // namespace
} // namespace lumo::camera::test
