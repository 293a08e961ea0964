// The subscription loop against cameras whose subscriptions die young, that answer Renew as if
// the subscription were unknown while they still serve it (or not at all, or refuse it), that
// grant less time than asked or refuse the time asked, and that hold pulls longer than asked; the
// loop's durations scaled down.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <sdk/helpers/device_info.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

#include "line_crossing_notification.h"
#include "scaled_loop_durations.h"
#include "scoped_response_timeout.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::test::FakeMetadataTypes;
using lumo::test::RecordingDeviceAgentHandler;
using test::ScopedResponseTimeout;
using Operation = SimulatedCamera::Operation;
using Reply = SimulatedCamera::Reply;
using PullFailure = SimulatedCamera::PullFailure;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s; //< Bound of every wait for the camera; answers come in milliseconds.
const QString kLineCrossing = "lumo.onvif.Analytics.LineCrossing";

/// Production durations divided by `scale` (whole seconds where the loop needs them), with the
/// client's answer limit to be divided alike.
DeviceAgent::Durations scaledBy(int scale)
{
    DeviceAgent::Durations durations = test::scaledLoopDurations();
    durations.pullTimeout = std::chrono::seconds(60 / scale);
    durations.renewMargin = std::chrono::seconds(std::max(1, 10 / scale));
    durations.healthyLifetime = std::chrono::milliseconds(60s) / scale;
    durations.retryDelay = std::chrono::milliseconds(30s) / scale;
    durations.shortRetryDelay = std::chrono::milliseconds(1s) / scale;
    durations.emptyPullPause = std::chrono::milliseconds(1s) / scale;
    return durations;
}

/// One camera with its agent and the server's handler.
struct Rig
{
    SimulatedCamera camera;
    lumo::sdk::Ptr<RecordingDeviceAgentHandler> handler =
        lumo::sdk::makePtr<RecordingDeviceAgentHandler>();
    lumo::sdk::Ptr<DeviceAgent> agent;

    Rig() { camera.start(); }

    ~Rig()
    {
        agent.reset(); //< Stops the loop while the camera still answers.
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
        camera.stop();
    }

    /// The agent, needing the line-crossing type: the loop starts.
    void startAgent()
    {
        makeAgent();
        need();
    }

    /// The agent (it reads the camera's event properties), its loop stopped.
    void makeAgent()
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera-1");
        info->setVendor("Simulated");
        info->setUrl(camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword("admin");
        info->setChannelNumber(2);
        agent = lumo::sdk::Ptr<DeviceAgent>(
            new DeviceAgent(info.get(), EngineManifest(), "", /*verboseOutput*/ false));
        agent->setHandler(handler.get());
    }

    void need()
    {
        lumo::sdk::Result<void> result;
        agent->doSetNeededMetadataTypes(
            &result, FakeMetadataTypes::events({kLineCrossing.toStdString()}).get());
        EXPECT_TRUE(result.isOk());
    }

    /// The agent's lines that start with `text`.
    std::vector<lumo::test::LogLine> lines(
        const lumo::test::RecordingLogger& log, const QString& text) const
    {
        const QString tag = QString("127.0.0.1:%1 ").arg(camera.port());
        std::vector<lumo::test::LogLine> found;
        for (const auto& line: log.lines())
        {
            if (line.tag.contains(tag) && line.message.startsWith(text))
                found.push_back(line);
        }
        return found;
    }

    /// Line crossings delivered, each counted once.
    int delivered() const
    {
        std::set<int64_t> times;
        for (const auto& packet: handler->packets())
        {
            for (const auto& event: packet.events)
            {
                if (event.typeId == kLineCrossing.toStdString())
                    times.insert(packet.timestampUs);
            }
        }
        return static_cast<int>(times.size());
    }

    /// Requests the camera answered as if their subscription were gone on its own (not scripted):
    /// they came after the subscription's end, Unsubscribes included (past the known end the loop
    /// sends none).
    std::string requestsAfterTheEnd(bool withUnsubscribe = true) const
    {
        std::string text;
        for (const auto& request: camera.requests())
        {
            if (!withUnsubscribe && request.operation == Operation::Unsubscribe)
                continue;
            if (!request.scripted && request.faultSubcode.endsWith("ResourceUnknownFault"))
                text += SimulatedCamera::toString(request.operation).toStdString() + " ";
        }
        return text;
    }

    std::string requestsText() const
    {
        std::string text;
        for (const auto& request: camera.requests())
        {
            if (request.operation != Operation::Unknown)
            {
                text += SimulatedCamera::toString(request.operation).toStdString() + "("
                    + std::to_string(request.httpStatus) + ") ";
            }
        }
        return text;
    }
};

/// Queues a line crossing on every camera every `interval` while it lives: a busy scene.
class EventFeed
{
public:
    EventFeed(std::vector<SimulatedCamera*> cameras, std::chrono::milliseconds interval):
        m_thread(
            [this, cameras = std::move(cameras), interval]()
            {
                const auto start = Clock::now();
                for (int i = 0; !m_stop.load(); ++i)
                {
                    std::this_thread::sleep_until(start + i * interval);
                    for (SimulatedCamera* camera: cameras)
                        camera->queueNotifications({test::lineCrossing(i)});
                    m_count.store(i + 1);
                }
            })
    {
    }

    ~EventFeed() { stop(); }

    /// Stops the feed; the number of events queued on each camera.
    int stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_count.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

class SubscriptionLifeCameraTest: public ::testing::Test
{
protected:
    void TearDown() override { DeviceAgent::setDurations(DeviceAgent::Durations()); }

    lumo::test::ScopedRecordingLogger m_log{6};
};

TEST_F(SubscriptionLifeCameraTest, SubscriptionsThatDieYoungWaitAsFailures)
{
    // Production durations twenty times shorter: pulls held 3 s, healthy after 3 s, waits from
    // 50 ms doubling up to 1.5 s; the client's answer limit 500 ms. An event every 5 ms (every
    // 0.1 s): every pull is answered at once, each subscription lives a few milliseconds.
    constexpr int kScale = 20;
    const DeviceAgent::Durations durations = scaledBy(kScale);
    DeviceAgent::setDurations(durations);
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);
    const auto halfMinute = durations.retryDelay;
    const auto watched = std::chrono::milliseconds(150s) / kScale;

    struct Case
    {
        const char* what;
        std::optional<int> lostAtRenew;
        std::optional<int> failingPull;
        PullFailure failure = PullFailure::Fault;
    };
    const std::vector<Case> cases = {
        {"the 2nd Renew finds it gone", 2, std::nullopt},
        {"the 3rd pull: a fault", std::nullopt, 3, PullFailure::Fault},
        {"the 3rd pull: ResourceUnknownFault", std::nullopt, 3, PullFailure::ResourceUnknown},
        {"the 3rd pull: a reset", std::nullopt, 3, PullFailure::Reset},
        {"each fails after its first answered pull", std::nullopt, 2, PullFailure::Fault},
    };
    // Side by side: each camera has an agent (and a loop) of its own.
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<SimulatedCamera*> cameras;
    for (const Case& testCase: cases)
    {
        auto rig = std::make_unique<Rig>();
        rig->camera.setSubscriptionLostAtRenew(testCase.lostAtRenew);
        rig->camera.setFailingPull(testCase.failingPull, testCase.failure);
        cameras.push_back(&rig->camera);
        rigs.push_back(std::move(rig));
    }
    EventFeed feed(cameras, 100ms / kScale);
    for (const auto& rig: rigs)
        rig->startAgent();
    std::this_thread::sleep_for(watched);
    feed.stop();

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const Rig& rig = *rigs[i];
        const auto creates = rig.camera.requests(Operation::CreatePullPointSubscription);
        ASSERT_GE(creates.size(), 3) << rig.requestsText();

        // Before: a new subscription as soon as the last was unsubscribed, held back only by the
        // pull cap, hundreds in that time. Now the waits of failures: at most 8 in the first half
        // minute, then none sooner than the retry delay after the last.
        const auto first = creates.first().received;
        const auto inFirstHalfMinute = std::count_if(creates.begin(), creates.end(),
            [&](const auto& create) { return create.received - first <= halfMinute; });
        EXPECT_LE(inFirstHalfMinute, 8) << rig.requestsText();
        for (int n = 7; n < creates.size(); ++n)
        {
            EXPECT_GE(creates[n].received - creates[n - 1].received, halfMinute - 10ms)
                << "creation " << n + 1 << " came too soon: " << rig.requestsText();
        }
        EXPECT_LE(creates.size(), 8 + (watched - halfMinute) / halfMinute + 1);

        // One warning for the episode, and never a line that events flow.
        const auto stopped = rig.lines(*m_log, "Events stopped");
        ASSERT_EQ(stopped.size(), 1U) << m_log->messages().join("\n").toStdString();
        EXPECT_EQ(stopped[0].level, 3);
        EXPECT_TRUE(stopped[0].message.startsWith("Events stopped, subscriptions keep failing"))
            << stopped[0].message.toStdString();
        EXPECT_TRUE(rig.lines(*m_log, "Events flow again").empty());

        // Waits of 50 ms and more: all in seconds, never "1450ms" beside "1s".
        const std::regex inSeconds("Retry after [0-9]+(\\.[0-9]+)?s");
        for (const auto& line: rig.lines(*m_log, "Retry after"))
        {
            EXPECT_TRUE(std::regex_match(line.message.toStdString(), inSeconds))
                << line.message.toStdString();
        }
    }
}

TEST_F(SubscriptionLifeCameraTest, EventsFlowAgainOnceASubscriptionHasLivedAfterTheCameraWasDown)
{
    // Pulls held 6 s, healthy after 2 s: the line comes when the subscription has lived, not at
    // the next pull's answer.
    DeviceAgent::Durations durations = test::scaledLoopDurations();
    durations.pullTimeout = 6s;
    durations.renewMargin = 1s;
    durations.healthyLifetime = 2s;
    durations.retryDelay = 1s;
    DeviceAgent::setDurations(durations);
    const ScopedResponseTimeout responseTimeout(500ms);

    Rig rig;
    rig.camera.setInitialNotifications({test::lineCrossing(1)});
    rig.makeAgent();
    rig.camera.setRefuseConnections(true);
    rig.need();
    ASSERT_TRUE(m_log->waitFor("Events stopped, no subscription can be created", kWait))
        << m_log->messages().join("\n").toStdString();

    rig.camera.setRefuseConnections(false);
    ASSERT_TRUE(rig.camera.waitForRequests(Operation::PullMessages, 1, kWait));
    ASSERT_TRUE(rig.handler->waitForPackets(1, kWait)) << "the first pull was answered at once";
    const auto create = rig.camera.requests(Operation::CreatePullPointSubscription).last();
    const auto pull = rig.camera.requests(Operation::PullMessages).first();
    ASSERT_EQ(pull.httpStatus, 200);

    // Not for the first answered pull: only once the subscription has lived.
    std::this_thread::sleep_until(create.received + durations.healthyLifetime - 200ms);
    EXPECT_FALSE(m_log->contains("Events flow again")) << "said before the subscription lived";
    ASSERT_TRUE(m_log->waitFor("Events flow again", kWait));
    EXPECT_LT(Clock::now() - pull.received, durations.healthyLifetime + 1s)
        << "said only at a later pull's answer";
    EXPECT_LT(rig.camera.requestCount(Operation::PullMessages), 3U) << rig.requestsText();
    EXPECT_EQ(rig.lines(*m_log, "Events flow again").size(), 1U);
    EXPECT_EQ(rig.lines(*m_log, "Events flow again").at(0).level, 4);
}

TEST_F(SubscriptionLifeCameraTest, RenewAnsweredUnknownWhileThePullsWorkIsARefusal)
{
    // Scaled twenty times: 7 s asked (130 s), pulled on for 3.5 s (70 s), an event every 150 ms
    // (fewer than the ten pulls a second that take one each). The camera keeps events per
    // subscription: each replacement loses what came meanwhile.
    constexpr int kScale = 20;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    Rig rig;
    rig.camera.setQueuePerSubscription(true);
    rig.camera.setReply(Operation::Renew, Reply::soapFault("env:Sender",
        "wsrf-rw:ResourceUnknownFault", "No such subscription", 400));
    rig.startAgent();
    ASSERT_TRUE(rig.camera.waitForHeldPulls(1, kWait));

    EventFeed feed({&rig.camera}, 150ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(70s) / kScale);
    const int events = feed.stop();
    const auto delivered = [&]() { return rig.delivered(); };
    const auto deadline = Clock::now() + 1s;
    while (delivered() < events && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    // Before: the subscription ended at the first such Renew, the next after a wait: most events
    // lost. Now pulled on without Renews until its end (about 4.5 s), then replaced.
    EXPECT_GE(delivered(), events * 9 / 10) << "of " << events << ": " << rig.requestsText();
    const auto creations = rig.camera.requestCount(Operation::CreatePullPointSubscription);
    EXPECT_LE(creations, 2U) << rig.requestsText();
    EXPECT_EQ(rig.camera.requestCount(Operation::Renew), creations)
        << "one Renew per subscription: " << rig.requestsText();
    const auto renewed = rig.camera.requests(Operation::Renew).at(0).received;
    const auto pulls = rig.camera.requests(Operation::PullMessages);
    EXPECT_GE(std::count_if(pulls.begin(), pulls.end(),
        [&](const auto& pull) { return pull.subscriptionNumber == 1 && pull.received > renewed; }),
        3) << "pulled on after the Renew: " << rig.requestsText();
    EXPECT_LE(rig.lines(*m_log, "Events flow again").size(), 1U);
    EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty())
        << m_log->messages().join("\n").toStdString();
    const auto refused = rig.lines(*m_log, "Renew refused by the camera");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_TRUE(refused[0].message.contains("ResourceUnknownFault")) << refused[0].message.toStdString();
}

TEST_F(SubscriptionLifeCameraTest, PullsKeepInsideTheTimeTheCameraGrants)
{
    // Scaled five times: pulls held up to 12 s (60 s), the hold ending 2 s (10 s) before the
    // subscription's end, idle for 18 s (90 s). Each camera grants its time at the creation and
    // at every Renew.
    constexpr int kScale = 5;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    struct Case
    {
        const char* what;
        std::chrono::seconds granted;
    };
    const std::vector<Case> cases = {
        {"grants 20 s", std::chrono::seconds(20 / kScale)},
        {"grants 60 s", std::chrono::seconds(60 / kScale)},
    };
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Case& testCase: cases)
    {
        rigs.push_back(std::make_unique<Rig>());
        rigs.back()->camera.setMaxSubscriptionTime(testCase.granted);
        rigs.back()->startAgent();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(90s) / kScale);

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const Rig& rig = *rigs[i];
        // Before: the first pull, held 12 s, outlived each subscription.
        EXPECT_EQ(rig.camera.requestCount(Operation::CreatePullPointSubscription), 1U)
            << rig.requestsText();
        EXPECT_EQ(rig.camera.requestCount(Operation::Unsubscribe), 0U);
        ASSERT_EQ(rig.camera.subscriptions().size(), 1);
        EXPECT_TRUE(rig.camera.subscriptions().at(0).active);
        EXPECT_GE(rig.camera.requestCount(Operation::Renew), 1U) << rig.requestsText();
        for (const auto& pull: rig.camera.requests(Operation::PullMessages))
        {
            EXPECT_LT(pull.timeout.mid(2).chopped(1).toInt(), cases[i].granted.count())
                << pull.timeout.toStdString();
        }
        for (const auto& request: rig.camera.requests())
        {
            EXPECT_NE(request.faultSubcode, "wsrf-rw:ResourceUnknownFault")
                << SimulatedCamera::toString(request.operation).toStdString();
        }
        EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty());
    }
}

TEST_F(SubscriptionLifeCameraTest, CreationRefusingTheTimeAskedIsAskedOnceMoreWithout)
{
    // Production durations: a retry would wait 30 s.
    struct Case
    {
        const char* what;
        std::optional<std::chrono::seconds> maxInitialTime; //< The camera's own refusal.
        std::optional<Reply> refusal; //< Or a scripted one, once.
        bool askedAgain;
    };
    const std::vector<Case> cases = {
        {"UnacceptableInitialTerminationTimeFault", 60s, std::nullopt, true},
        {"that subcode under a prefix of the camera's own", std::nullopt,
            Reply::soapFault("env:Receiver", "wsntw:UnacceptableInitialTerminationTimeFault",
                "Not granted for that long"), true},
        {"a fault that names the termination time", std::nullopt,
            Reply::soapFault("env:Receiver", "ter:InvalidArgVal",
                "InitialTerminationTime exceeds the maximum"), true},
        {"any other fault", std::nullopt,
            Reply::soapFault("env:Receiver", "", "No more subscriptions"), false},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        Rig rig;
        rig.camera.addNamespace("wsntw", "http://docs.oasis-open.org/wsn/bw-2");
        rig.camera.setMaxInitialTerminationTime(testCase.maxInitialTime);
        if (testCase.refusal)
            rig.camera.pushReply(Operation::CreatePullPointSubscription, *testCase.refusal);
        const auto start = Clock::now();
        rig.startAgent();
        if (!testCase.askedAgain)
        {
            ASSERT_TRUE(m_log->waitFor("Retry after 30s", kWait));
            std::this_thread::sleep_for(400ms);
            EXPECT_EQ(rig.camera.requestCount(Operation::CreatePullPointSubscription), 1U);
            continue;
        }

        // Before: 130 s asked again every 30 s, forever.
        ASSERT_TRUE(rig.camera.waitForHeldPulls(1, 10s)) << rig.requestsText();
        EXPECT_LT(Clock::now() - start, 10s);
        const auto creates = rig.camera.requests(Operation::CreatePullPointSubscription);
        ASSERT_EQ(creates.size(), 2) << rig.requestsText();
        EXPECT_EQ(creates[0].initialTerminationTime, "PT130S");
        EXPECT_NE(creates[0].httpStatus, 200);
        EXPECT_TRUE(creates[1].initialTerminationTime.isEmpty())
            << creates[1].initialTerminationTime.toStdString();
        EXPECT_EQ(creates[1].httpStatus, 200);
        // The camera's default of 60 s: the first pull's hold ends 10 s before it (whole seconds
        // of the time left).
        const QString hold = rig.camera.requests(Operation::PullMessages).at(0).timeout;
        EXPECT_TRUE(hold == "PT50S" || hold == "PT49S") << hold.toStdString();
        EXPECT_FALSE(m_log->contains("Retry after"));
        EXPECT_FALSE(m_log->contains("Events stopped"));
    }
}

TEST_F(SubscriptionLifeCameraTest, ShortenedPullHeldPastTheEndOfAnUnrenewableSubscriptionEndsIt)
{
    // Scaled twenty times: 7 s asked, 5 s granted, pulls held up to 3 s, the client's answer
    // limit 500 ms. The camera refuses Renew and holds every empty pull 3 s whatever it is asked:
    // after the first pull, 2 s are left, the pull shortened to 1 s waits for its answer until
    // the subscription's end, and times out there.
    constexpr int kScale = 20;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    Rig rig;
    rig.camera.setMaxSubscriptionTime(5s);
    rig.camera.setFixedPullHold(3s);
    rig.camera.setReply(Operation::Renew,
        Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Renew is not supported"));
    rig.startAgent();
    ASSERT_TRUE(rig.camera.waitForRequests(Operation::CreatePullPointSubscription, 2, 12s))
        << rig.requestsText();
    ASSERT_TRUE(rig.camera.waitForHeldPulls(1, kWait));

    // Before: "Events stopped" at every such pull, every ~110 s.
    EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty())
        << m_log->messages().join("\n").toStdString();
    EXPECT_FALSE(m_log->contains("Retry after")) << "replaced at once: it lived";
    EXPECT_EQ(rig.lines(*m_log, "Subscription replaced at its termination time").size(), 1U);
    // Before: the stall, noticed at the end, was followed by an Unsubscribe after it.
    EXPECT_EQ(rig.requestsAfterTheEnd(), "") << rig.requestsText();
    bool shortened = false;
    for (const auto& pull: rig.camera.requests(Operation::PullMessages))
        shortened = shortened || pull.timeout != "PT3S";
    EXPECT_TRUE(shortened) << rig.requestsText();
}

TEST_F(SubscriptionLifeCameraTest, StopPastTheKnownEndSendsNoUnsubscribe)
{
    // Scaled twenty times, the client's answer limit 2 s: 3 s granted (a little less by the
    // answer's whole seconds), the first pull held 1 s and waited for until the end; the camera
    // holds it 2.5 s, then leaves the Renew unanswered. The stop comes a second after that Renew,
    // past the end, while its answer is still waited for.
    constexpr int kScale = 20;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(2s);

    Rig rig;
    rig.camera.setMaxSubscriptionTime(3s);
    rig.camera.setFixedPullHold(2500ms);
    rig.camera.setReply(Operation::Renew, Reply::stall());
    rig.startAgent();
    ASSERT_TRUE(rig.camera.waitForRequests(Operation::Renew, 1, kWait)) << rig.requestsText();
    std::this_thread::sleep_for(1s);

    const auto stopped = Clock::now();
    rig.agent.reset();
    // The stop ends at once, nothing left pending, rather than at its limit.
    EXPECT_LT(Clock::now() - stopped, test::scaledLoopDurations().stopTimeout);
    std::this_thread::sleep_for(100ms);
    // Before: an Unsubscribe after the end.
    EXPECT_EQ(rig.camera.requestCount(Operation::Unsubscribe), 0U) << rig.requestsText();
    EXPECT_EQ(rig.requestsAfterTheEnd(), "") << rig.requestsText();
}

TEST_F(SubscriptionLifeCameraTest, EventsFlowAgainComesAfterTheReplacementItFollowsFrom)
{
    // Scaled twenty times, healthy only by ending as granted: after a refused creation ("Events
    // stopped"), a subscription that cannot be renewed lives until its time is up, which makes it
    // healthy. Replaced with no pull fitting (3 s granted), or at a stall at its end (5 s granted,
    // every pull held 3 s whatever is asked).
    constexpr int kScale = 20;
    DeviceAgent::Durations durations = scaledBy(kScale);
    durations.healthyLifetime = 60s;
    DeviceAgent::setDurations(durations);
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    struct Case
    {
        const char* what;
        std::chrono::seconds granted;
        std::optional<std::chrono::milliseconds> fixedHold;
        const char* replaced;
    };
    const std::vector<Case> cases = {
        {"no pull fits", 3s, std::nullopt, "Subscription replaced before its termination time"},
        {"held past its end", 5s, 3s, "Subscription replaced at its termination time"},
    };
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Case& testCase: cases)
    {
        auto rig = std::make_unique<Rig>();
        rig->camera.setMaxSubscriptionTime(testCase.granted);
        rig->camera.setFixedPullHold(testCase.fixedHold);
        rig->camera.setReply(Operation::Renew,
            Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Renew is not supported"));
        rig->camera.pushReply(Operation::CreatePullPointSubscription,
            Reply::soapFault("env:Receiver", "", "No more subscriptions"));
        rig->startAgent();
        rigs.push_back(std::move(rig));
    }
    const auto deadline = Clock::now() + 12s;
    for (const auto& rig: rigs)
    {
        while (rig->lines(*m_log, "Events flow again").empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const auto lines = (*rigs[i]).lines(*m_log, "");
        const auto find = [&](const char* text)
        {
            return std::find_if(lines.begin(), lines.end(),
                [&](const auto& line) { return line.message.startsWith(text); });
        };
        const auto stopped = find("Events stopped");
        const auto replaced = find(cases[i].replaced);
        const auto flow = find("Events flow again");
        ASSERT_NE(flow, lines.end()) << m_log->messages().join("\n").toStdString();
        // Before: "Events flow again" came before the replacement it follows from.
        EXPECT_LT(stopped, replaced) << m_log->messages().join("\n").toStdString();
        EXPECT_LT(replaced, flow) << m_log->messages().join("\n").toStdString();
    }
}

TEST_F(SubscriptionLifeCameraTest, SubscriptionsThatCannotBeRenewedArePulledForAllTheirTime)
{
    // Scaled five times: pulls held up to 12 s, 26 s asked, holds in fifths of a second, the
    // client's answer limit 2 s; grants of 20, 30 and 60 s are 4, 6 and 12 s; an event every
    // 200 ms (a second) for 12 s (a minute). The camera keeps events per subscription: each
    // replacement loses what came meanwhile.
    constexpr int kScale = 5;
    DeviceAgent::Durations durations = scaledBy(kScale);
    durations.holdUnit = std::chrono::milliseconds(1s) / kScale;
    DeviceAgent::setDurations(durations);
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);
    const auto watched = std::chrono::milliseconds(60s) / kScale;

    const Reply refused =
        Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Renew is not supported");
    const Reply unknown = Reply::soapFault(
        "env:Sender", "wsrf-rw:ResourceUnknownFault", "No such subscription", 400);
    struct Case
    {
        const char* what;
        std::chrono::seconds granted;
        Reply renew;
        const char* refusal; //< What the line "Renew refused by the camera: ..." says.
        bool pullTells = false; //< The next pull tells whether the subscription is gone.
    };
    const char* const refusedText = "ActionNotSupported";
    const char* const unknownText = "ResourceUnknownFault";
    // A reset refused nothing.
    const char* const unansweredText = "Renew refused by the camera: no answer: ";
    const std::vector<Case> cases = {
        {"20 s, Renew refused", 4s, refused, refusedText},
        {"20 s, Renew answered ResourceUnknownFault", 4s, unknown, unknownText, true},
        {"30 s, Renew refused", 6s, refused, refusedText},
        {"30 s, Renew answered ResourceUnknownFault", 6s, unknown, unknownText, true},
        {"30 s, every Renew reset", 6s, Reply::reset(), unansweredText, true},
        {"60 s, Renew refused", 12s, refused, refusedText},
        {"60 s, Renew answered ResourceUnknownFault", 12s, unknown, unknownText, true},
        {"60 s, every Renew reset", 12s, Reply::reset(), unansweredText, true},
    };
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<SimulatedCamera*> cameras;
    for (const Case& testCase: cases)
    {
        auto rig = std::make_unique<Rig>();
        rig->camera.setQueuePerSubscription(true);
        rig->camera.setMaxSubscriptionTime(testCase.granted);
        rig->camera.setReply(Operation::Renew, testCase.renew);
        cameras.push_back(&rig->camera);
        rigs.push_back(std::move(rig));
    }
    for (const auto& rig: rigs)
        rig->startAgent();
    for (const auto& rig: rigs)
        ASSERT_TRUE(rig->camera.waitForRequests(Operation::PullMessages, 1, kWait));
    EventFeed feed(cameras, std::chrono::milliseconds(1s) / kScale);
    std::this_thread::sleep_for(watched);
    const int events = feed.stop();
    const auto deadline = Clock::now() + 1s;
    for (const auto& rig: rigs)
    {
        while (rig->delivered() < events && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& testCase = cases[i];
        SCOPED_TRACE(testCase.what);
        const Rig& rig = *rigs[i];
        // Before: replaced a second after its creation (20 s, 30 s) or half-way (60 s), each
        // counted as failing young: growing waits, most events lost, "Events stopped".
        EXPECT_GE(rig.delivered(), events * 9 / 10) << "of " << events << ": " << rig.requestsText();
        const auto creations = rig.camera.requests(Operation::CreatePullPointSubscription);
        const auto lifetime = std::chrono::milliseconds(testCase.granted) - durations.holdUnit;
        const auto lived = Clock::now() - creations.first().received;
        EXPECT_LE(creations.size(), lived / lifetime + 1) << rig.requestsText();
        EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty())
            << m_log->messages().join("\n").toStdString();
        EXPECT_FALSE(rig.lines(*m_log, "Retry after").size() > 0) << "replaced at once";
        const auto refusals = rig.lines(*m_log, "Renew refused by the camera");
        ASSERT_EQ(refusals.size(), 1U);
        EXPECT_TRUE(refusals[0].message.contains(testCase.refusal))
            << refusals[0].message.toStdString();
        EXPECT_EQ(refusals[0].message.contains("no answer"), testCase.refusal == unansweredText)
            << refusals[0].message.toStdString();
        // The replacement's Unsubscribe leaves 1.1 hold units before the end, here 220 ms: one of
        // eight cameras' under a sanitizer may arrive after it. No pull or Renew may.
        EXPECT_EQ(rig.requestsAfterTheEnd(/*withUnsubscribe*/ false), "") << rig.requestsText();

        if (!testCase.pullTells)
            continue;
        // Each "the next pull tells" is followed by that pull, not by a replacement.
        const auto lines = rig.lines(*m_log, "");
        int told = 0;
        for (std::size_t n = 0; n < lines.size(); ++n)
        {
            if (!lines[n].message.contains("the next pull tells whether it is gone"))
                continue;
            ++told;
            std::size_t next = n + 1;
            while (next < lines.size() && !lines[next].message.startsWith("PullMessages:")
                && !lines[next].message.startsWith("Subscription replaced"))
            {
                ++next;
            }
            ASSERT_LT(next, lines.size());
            EXPECT_TRUE(lines[next].message.startsWith("PullMessages:"))
                << lines[next].message.toStdString();
        }
        EXPECT_GE(told, 1);
    }
}

TEST_F(SubscriptionLifeCameraTest, CameraLimitOnTheTimeIsLearnedForTheAgent)
{
    // Scaled twenty times: 7 s asked; the camera grants at most 3 s (60 s), refuses a creation
    // asking more and a Renew asking more. An event every 100 ms: a Renew after each pull.
    constexpr int kScale = 20;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);

    Rig rig;
    rig.camera.addNamespace("wsntw", "http://docs.oasis-open.org/wsn/bw-2");
    rig.camera.setMaxInitialTerminationTime(3s);
    rig.camera.setMaxSubscriptionTime(3s);
    rig.camera.setMaxRenewTerminationTime(3s);
    EventFeed feed({&rig.camera}, 100ms);
    rig.startAgent();
    // Restarts of the loop within the agent: each a new subscription.
    for (std::size_t renews: {3U, 6U, 9U})
    {
        ASSERT_TRUE(rig.camera.waitForRequests(Operation::Renew, renews, kWait)) << rig.requestsText();
        rig.need();
    }
    ASSERT_TRUE(rig.camera.waitForRequests(Operation::Renew, 12, kWait)) << rig.requestsText();
    feed.stop();

    // Before: every creation asked 7 s and was refused, and every Renew asked 7 s again.
    const auto creations = rig.camera.requests(Operation::CreatePullPointSubscription);
    ASSERT_GE(creations.size(), 5) << rig.requestsText();
    EXPECT_EQ(creations[0].initialTerminationTime, "PT7S");
    EXPECT_NE(creations[0].httpStatus, 200);
    for (int n = 1; n < creations.size(); ++n)
    {
        EXPECT_TRUE(creations[n].initialTerminationTime.isEmpty()) << n;
        EXPECT_EQ(creations[n].httpStatus, 200) << n;
    }
    const auto renews = rig.camera.requests(Operation::Renew);
    ASSERT_GE(renews.size(), 12);
    EXPECT_EQ(renews[0].terminationTime, "PT7S");
    EXPECT_EQ(renews[0].faultSubcode, "wsnt:UnacceptableTerminationTimeFault");
    for (int n = 1; n < renews.size(); ++n)
    {
        EXPECT_EQ(renews[n].terminationTime, "PT3S") << n;
        EXPECT_EQ(renews[n].httpStatus, 200) << n;
    }
    EXPECT_TRUE(rig.lines(*m_log, "Renew refused").empty());
    EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty());
}

TEST_F(SubscriptionLifeCameraTest, NoRequestAfterTheKnownEnd)
{
    // Production durations (a pull after an empty one waits a second), the stop's wait scaled.
    // Grants of 1 s and 2 s, renewed; cameras that hold pulls, and cameras that answer them at
    // once with nothing.
    DeviceAgent::Durations durations;
    durations.stopTimeout = 500ms;
    DeviceAgent::setDurations(durations);

    struct Case
    {
        const char* what;
        std::chrono::seconds granted;
        SimulatedCamera::PullMode mode;
    };
    const std::vector<Case> cases = {
        {"1 s, pulls held", 1s, SimulatedCamera::PullMode::Hold},
        {"1 s, pulls answered at once", 1s, SimulatedCamera::PullMode::Immediate},
        {"2 s, pulls held", 2s, SimulatedCamera::PullMode::Hold},
        {"2 s, pulls answered at once", 2s, SimulatedCamera::PullMode::Immediate},
    };
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Case& testCase: cases)
    {
        rigs.push_back(std::make_unique<Rig>());
        rigs.back()->camera.setMaxSubscriptionTime(testCase.granted);
        rigs.back()->camera.setPullMode(testCase.mode);
        rigs.back()->startAgent();
    }
    std::this_thread::sleep_for(5s);

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const Rig& rig = *rigs[i];
        // Before: the pause after an empty pull outlasted the subscription.
        EXPECT_EQ(rig.requestsAfterTheEnd(), "") << rig.requestsText();
        EXPECT_EQ(rig.camera.requestCount(Operation::CreatePullPointSubscription), 1U)
            << rig.requestsText();
        EXPECT_GE(rig.camera.requestCount(Operation::Renew), 3U) << rig.requestsText();
        EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty());
    }
}

TEST_F(SubscriptionLifeCameraTest, RenewAnswersWithoutTheCamerasTimeKeepInsideItsGrant)
{
    // Scaled five times: pulls held up to 12 s (60 s), the hold ending 2 s (10 s) before the
    // subscription's end, idle for 18 s (90 s). Each camera grants 4 s (20 s) or 12 s (60 s) at
    // the creation and at every Renew, and tells its time only in the creation's answer; no token
    // is checked, so only that answer tells the loop the camera's clock. Before: Renew answers
    // were read against our clock, so each camera seemed to grant far more (10 min or 2 h ahead)
    // or nothing (129 s behind): pulls held past the end, Renews after it, a new subscription.
    constexpr int kScale = 5;
    DeviceAgent::setDurations(scaledBy(kScale));
    const ScopedResponseTimeout responseTimeout(std::chrono::milliseconds(10s) / kScale);
    const auto watched = std::chrono::milliseconds(90s) / kScale;

    struct Case
    {
        std::chrono::seconds offset;
        std::chrono::seconds granted;
    };
    std::vector<Case> cases;
    for (const auto offset: {std::chrono::seconds(10min), -129s, std::chrono::seconds(2h)})
    {
        for (const auto granted: {20s, 60s})
            cases.push_back({offset, granted / kScale});
    }
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Case& testCase: cases)
    {
        rigs.push_back(std::make_unique<Rig>());
        SimulatedCamera& camera = rigs.back()->camera;
        camera.setClockOffset(testCase.offset);
        camera.setMaxSubscriptionTime(testCase.granted);
        camera.setCurrentTimeOmitted(Operation::Renew);
        rigs.back()->startAgent();
    }
    std::this_thread::sleep_for(watched);

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& testCase = cases[i];
        SCOPED_TRACE(std::to_string(testCase.offset.count()) + " s off, "
            + std::to_string(testCase.granted.count()) + " s granted");
        const Rig& rig = *rigs[i];
        // One subscription, renewed in time for all of the test: every pull and Renew reached it
        // before its end by the camera's clock (after it, the camera knows it no more).
        EXPECT_EQ(rig.camera.requestCount(Operation::CreatePullPointSubscription), 1U)
            << rig.requestsText();
        EXPECT_TRUE(rig.camera.subscriptions().last().active);
        EXPECT_EQ(rig.camera.requestCount(Operation::Unsubscribe), 0U);
        EXPECT_GE(rig.camera.requestCount(Operation::Renew), 1U) << rig.requestsText();
        EXPECT_EQ(rig.requestsAfterTheEnd(), "") << rig.requestsText();
        for (const auto& pull: rig.camera.requests(Operation::PullMessages))
        {
            EXPECT_LT(pull.timeout.mid(2).chopped(1).toInt(), testCase.granted.count())
                << pull.timeout.toStdString();
        }
        EXPECT_TRUE(rig.lines(*m_log, "Events stopped").empty());

        // An idle camera that grants 60 s is asked a pull and a Renew about every 50 s: at most
        // 0.05 requests a second, five times as many here, counted from the first pull to the
        // last (whole rounds).
        if (testCase.granted == 60s / kScale)
        {
            std::vector<Clock::time_point> asked;
            for (const auto& request: rig.camera.requests())
            {
                if (request.operation == Operation::PullMessages
                    || request.operation == Operation::Renew)
                {
                    asked.push_back(request.received);
                }
            }
            EXPECT_GE(asked.size(), 3U) << rig.requestsText();
            if (asked.size() < 2)
                continue;
            const double perSecond = double(asked.size() - 1)
                / std::chrono::duration<double>(asked.back() - asked.front()).count();
            EXPECT_LE(perSecond, 0.05 * kScale) << rig.requestsText();
        }
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
