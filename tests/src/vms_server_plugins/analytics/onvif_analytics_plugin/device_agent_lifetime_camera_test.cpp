// The device agent released and re-configured from every kind of thread, against slow, flooding
// and now-and-then failing cameras: no freed memory, no waiting aio thread, nothing left on the
// camera, no flood.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QDateTime>
#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/network/aio/aio_thread_pool.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>

#include "scaled_loop_durations.h"
#include "scoped_response_timeout.h"
#include "line_crossing_notification.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::network::aio::AbstractAioThread;
using lumo::test::FakeMetadataTypes;
using Operation = SimulatedCamera::Operation;
using Reply = SimulatedCamera::Reply;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s; //< Bound of every wait for the camera; answers come in milliseconds.
constexpr auto kQuietWindow = 400ms; //< How long a test watches for requests that must not come.
/// What "returns at once" means for a call on an aio thread, far below any stop wait.
constexpr auto kAtOnce = 300ms;

const QString kMotion = "lumo.onvif.RuleEngine.CellMotionDetector.Motion";
const QString kLineCrossing = "lumo.onvif.Analytics.LineCrossing";

SimulatedCamera::Notification motion(const QString& utcTime, bool active)
{
    SimulatedCamera::Notification notification;
    notification.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    notification.utcTime = utcTime;
    notification.propertyOperation = "Changed";
    notification.data = {{"IsMotion", active ? "true" : "false"}};
    return notification;
}

using test::lineCrossing;

/// The server's handler: counts packets, tells on which aio thread they came, and can run a
/// function (once, on the first packet) from within the delivery.
class Handler final: public lumo::sdk::RefCountable<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* /*packet*/) override
    {
        std::function<void()> callBack;
        {
            const std::lock_guard lock(m_mutex);
            ++m_packets;
            m_thread = AbstractAioThread::current();
            callBack = std::move(m_callBack);
            m_callBack = nullptr;
        }
        m_changed.notify_all();
        if (callBack)
            callBack();
    }
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent*) override {}
    void onManifest(const lumo::sdk::IString*) override {}

    void callOnNextPacket(std::function<void()> callBack)
    {
        const std::lock_guard lock(m_mutex);
        m_callBack = std::move(callBack);
    }

    bool waitForPackets(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&]() { return m_packets >= count; });
    }

    int packetCount()
    {
        const std::lock_guard lock(m_mutex);
        return m_packets;
    }

    /// The agent's I/O thread, known from its first packet.
    AbstractAioThread* thread()
    {
        const std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_packets = 0;
    AbstractAioThread* m_thread = nullptr;
    std::function<void()> m_callBack;
};

/// Runs the function on the aio thread and waits, at most `timeout`, until it has returned.
bool runOn(AbstractAioThread* thread, std::function<void()> function, std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    thread->post(
        [function = std::move(function), done]()
        {
            function();
            done->set_value();
        });
    return finished.wait_for(timeout) == std::future_status::ready;
}

/// Two threads meet before either goes on (bounded); on one thread there is nobody to wait for.
class Rendezvous
{
public:
    explicit Rendezvous(bool twoThreads): m_twoThreads(twoThreads) {}

    void arrive()
    {
        if (!m_twoThreads)
            return;
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait_for(lock, kWait, [&]() { return m_arrived == 2; });
    }

private:
    const bool m_twoThreads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// One camera with one agent of its own.
struct Camera
{
    SimulatedCamera camera;
    lumo::sdk::Ptr<Handler> handler = lumo::sdk::makePtr<Handler>();
    lumo::sdk::Ptr<DeviceAgent> agent;

    int activeSubscriptions() const
    {
        int count = 0;
        for (const auto& subscription: camera.subscriptions())
            count += subscription.active ? 1 : 0;
        return count;
    }
};

class DeviceAgentLifetimeTest: public ::testing::Test
{
protected:
    static DeviceAgent::Durations scaledDurations() { return test::scaledLoopDurations(); }

    void SetUp() override
    {
        DeviceAgent::setDurations(scaledDurations());
        for (auto& camera: m_cameras)
            camera.camera.start();
    }

    void TearDown() override
    {
        for (auto& camera: m_cameras)
        {
            camera.agent.reset(); //< Stops the loop while the camera still answers.
            // Background stops end at the camera's answer: nothing is left there.
            EXPECT_TRUE(waitUntil([&]() { return camera.activeSubscriptions() == 0; }, kWait))
                << "a subscription stayed on the camera";
            EXPECT_TRUE(camera.camera.violations().isEmpty())
                << camera.camera.violationsText().toStdString();
            camera.camera.stop();
        }
        DeviceAgent::setDurations(DeviceAgent::Durations());
    }

    lumo::sdk::Ptr<DeviceAgent> makeAgent(Camera& camera)
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera");
        info->setVendor("Simulated");
        info->setUrl(camera.camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword("admin");
        camera.agent = lumo::sdk::Ptr<DeviceAgent>(
            new DeviceAgent(info.get(), EngineManifest(), "", /*verboseOutput*/ false));
        camera.agent->setHandler(camera.handler.get());
        return camera.agent;
    }

    static void setNeeded(DeviceAgent* agent, const lumo::sdk::analytics::IMetadataTypes* types)
    {
        lumo::sdk::Result<void> result;
        agent->doSetNeededMetadataTypes(&result, types);
        EXPECT_TRUE(result.isOk());
    }

    static void setNeeded(DeviceAgent* agent, const std::vector<std::string>& eventTypeIds)
    {
        setNeeded(agent, FakeMetadataTypes::events(eventTypeIds).get());
    }

    /// The agent pulling, with one packet delivered, so that its I/O thread is known.
    static void startPulling(Camera& camera)
    {
        setNeeded(camera.agent.get(), {kMotion.toStdString()});
        ASSERT_TRUE(camera.camera.waitForHeldPulls(1, kWait));
        camera.camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
        ASSERT_TRUE(camera.handler->waitForPackets(1, kWait));
        ASSERT_TRUE(camera.camera.waitForHeldPulls(1, kWait));
        ASSERT_NE(camera.handler->thread(), nullptr);
    }

    /// An aio thread of the pool other than `thread`, or null when the pool has only that one.
    static AbstractAioThread* otherAioThread(AbstractAioThread* thread)
    {
        auto& pool = lumo::network::aio::AioThreadPool::instance();
        for (std::size_t i = 0; i < pool.threadCount(); ++i)
        {
            if (pool.thread(i) != thread)
                return pool.thread(i);
        }
        return nullptr;
    }

    lumo::test::ScopedRecordingLogger m_log{6};
    Camera m_cameras[2];
    Camera& m_first = m_cameras[0];
    Camera& m_second = m_cameras[1];
    const lumo::sdk::Ptr<FakeMetadataTypes> m_objectsOnly = lumo::sdk::makePtr<FakeMetadataTypes>(
        std::vector<std::optional<std::string>>{},
        std::vector<std::optional<std::string>>{std::string("object.type")});
};

// ------------------------------------------------------------------------------------------------
// Released on any thread: nothing runs on a freed agent, no aio thread waits for another camera.

TEST_F(DeviceAgentLifetimeTest, ReleasedOnItsOwnThreadWhileAStopAndAStartAreQueuedThere)
{
    makeAgent(m_first);
    startPulling(m_first);
    AbstractAioThread* const own = m_first.handler->thread();
    AbstractAioThread* const other = otherAioThread(own);
    if (!other)
        GTEST_SKIP() << "the aio thread pool has one thread";

    // The agent's thread is held while another aio thread asks for a stop and a start, which are
    // then queued behind the release there.
    const auto objectsOnly = m_objectsOnly;
    lumo::sdk::Ptr<DeviceAgent> agent = std::move(m_first.agent);
    std::chrono::nanoseconds releaseTook{};
    const bool released = runOn(own,
        [&, objectsOnly]()
        {
            const bool queued = runOn(other,
                [&agent, objectsOnly]()
                {
                    setNeeded(agent.get(), objectsOnly.get());
                    setNeeded(agent.get(), {kLineCrossing.toStdString()});
                },
                kWait);
            EXPECT_TRUE(queued) << "a needed-types change on an aio thread waited";
            const auto start = Clock::now();
            agent.reset();
            releaseTook = Clock::now() - start;
        },
        kWait);
    ASSERT_TRUE(released);
    EXPECT_LT(releaseTook, kAtOnce) << "the release waited on the agent's own thread";

    // The release is final: the queued start starts nothing, the held subscription goes.
    const std::size_t creates = m_first.camera.requestCount(Operation::CreatePullPointSubscription);
    EXPECT_TRUE(m_first.camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
    EXPECT_TRUE(waitUntil([&]() { return m_first.activeSubscriptions() == 0; }, kWait));
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription), creates);
    EXPECT_TRUE(m_log->contains("DeviceAgent destroyed"));
}

TEST_F(DeviceAgentLifetimeTest, ReleasedInsideAnotherCamerasPacketHandlerReturnsAtOnce)
{
    // A stop wait far longer than "at once", and a camera slow to answer the Unsubscribe.
    DeviceAgent::Durations durations = scaledDurations();
    durations.stopTimeout = 3s;
    DeviceAgent::setDurations(durations);
    m_first.camera.setReply(Operation::Unsubscribe, Reply::delayed(500ms));

    makeAgent(m_first);
    makeAgent(m_second);
    startPulling(m_first);
    setNeeded(m_second.agent.get(), {kMotion.toStdString()});
    ASSERT_TRUE(m_second.camera.waitForHeldPulls(1, kWait));

    lumo::sdk::Ptr<DeviceAgent> first = std::move(m_first.agent);
    std::promise<std::chrono::nanoseconds> took;
    m_second.handler->callOnNextPacket(
        [&first, &took]()
        {
            const auto start = Clock::now();
            first.reset();
            took.set_value(Clock::now() - start);
        });
    m_second.camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
    auto future = took.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(future.get(), kAtOnce) << "another camera's I/O thread was held up";

    // The stop went on in the background and unsubscribed.
    ASSERT_TRUE(m_first.camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
    EXPECT_TRUE(waitUntil([&]() { return m_first.activeSubscriptions() == 0; }, kWait));
    EXPECT_EQ(m_first.camera.requests(Operation::Unsubscribe).at(0).httpStatus, 200);
}

TEST_F(DeviceAgentLifetimeTest, TwoAgentsReleasedEachOnTheOthersThreadAtTheSameMoment)
{
    makeAgent(m_first);
    makeAgent(m_second);
    startPulling(m_first);
    startPulling(m_second);
    AbstractAioThread* const firstThread = m_first.handler->thread();
    AbstractAioThread* const secondThread = m_second.handler->thread();

    // Both releases start once both threads are there (on one thread they simply follow).
    Rendezvous meeting(firstThread != secondThread);
    const auto meet = [&meeting]() { meeting.arrive(); };

    lumo::sdk::Ptr<DeviceAgent> first = std::move(m_first.agent);
    lumo::sdk::Ptr<DeviceAgent> second = std::move(m_second.agent);
    std::promise<void> firstReleased;
    std::promise<void> secondReleased;
    const auto start = Clock::now();
    secondThread->post([&]() { meet(); first.reset(); firstReleased.set_value(); });
    firstThread->post([&]() { meet(); second.reset(); secondReleased.set_value(); });
    ASSERT_EQ(firstReleased.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(secondReleased.get_future().wait_for(kWait), std::future_status::ready)
        << "the cross release is stuck";
    EXPECT_LT(Clock::now() - start, scaledDurations().stopTimeout);

    for (Camera* camera: {&m_first, &m_second})
    {
        EXPECT_TRUE(camera->camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
        EXPECT_TRUE(waitUntil([&]() { return camera->activeSubscriptions() == 0; }, kWait));
    }
}

TEST_F(DeviceAgentLifetimeTest, ReleasedInsideItsOwnPacketHandler)
{
    makeAgent(m_first);
    startPulling(m_first);

    // The server drops its last reference from within the delivery: the agent goes once the
    // delivery has ended, not under it (ASan tells a delivery that outlives its agent).
    lumo::sdk::Ptr<DeviceAgent> agent = std::move(m_first.agent);
    std::promise<void> released;
    m_first.handler->callOnNextPacket([&]() { agent.reset(); released.set_value(); });
    m_first.camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
    ASSERT_EQ(released.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(m_log->waitFor("DeviceAgent destroyed", kWait));
    EXPECT_TRUE(m_first.camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
}

TEST_F(DeviceAgentLifetimeTest, TwoAgentsReleasedEachInsideTheOthersPacketHandler)
{
    makeAgent(m_first);
    makeAgent(m_second);
    startPulling(m_first);
    startPulling(m_second);
    const bool distinct = m_first.handler->thread() != m_second.handler->thread();

    // Both handlers are inside a delivery before either releases the other agent.
    Rendezvous meeting(distinct);
    const auto meet = [&meeting]() { meeting.arrive(); };

    lumo::sdk::Ptr<DeviceAgent> first = std::move(m_first.agent);
    lumo::sdk::Ptr<DeviceAgent> second = std::move(m_second.agent);
    std::promise<void> firstReleased;
    std::promise<void> secondReleased;
    m_second.handler->callOnNextPacket([&]() { meet(); first.reset(); firstReleased.set_value(); });
    m_first.handler->callOnNextPacket([&]() { meet(); second.reset(); secondReleased.set_value(); });
    const auto start = Clock::now();
    m_first.camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
    m_second.camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
    ASSERT_EQ(firstReleased.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(secondReleased.get_future().wait_for(kWait), std::future_status::ready)
        << "the releases inside each other's deliveries are stuck";
    EXPECT_LT(Clock::now() - start, scaledDurations().stopTimeout);
    ASSERT_TRUE(waitUntil([&]() { return m_log->count("DeviceAgent destroyed") == 2; }, kWait));

    for (Camera* camera: {&m_first, &m_second})
    {
        EXPECT_TRUE(camera->camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
        EXPECT_TRUE(waitUntil([&]() { return camera->activeSubscriptions() == 0; }, kWait));
    }
}

TEST_F(DeviceAgentLifetimeTest, NeededTypesTakeEffectInTheOrderGiven)
{
    makeAgent(m_first);
    startPulling(m_first);
    AbstractAioThread* const own = m_first.handler->thread();
    AbstractAioThread* const other = otherAioThread(own);
    if (!other)
        GTEST_SKIP() << "the pool has one aio thread";

    // A set given from another aio thread waits behind this delivery; the one given after it,
    // inside the delivery, must not overtake it.
    DeviceAgent* const agent = m_first.agent.get();
    std::promise<void> done;
    m_first.handler->callOnNextPacket(
        [&]()
        {
            EXPECT_TRUE(runOn(other, [&]() { setNeeded(agent, {"lumo.onvif.NotOffered"}); }, kWait));
            setNeeded(agent, {kMotion.toStdString()});
            done.set_value();
        });
    m_first.camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);

    // The last set holds: a subscription, and it stays.
    EXPECT_TRUE(waitUntil([&]() { return m_first.activeSubscriptions() == 1; }, kWait));
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(m_first.activeSubscriptions(), 1) << "an earlier set overtook the last one";
}

// ------------------------------------------------------------------------------------------------
// Nothing left on the camera.

TEST_F(DeviceAgentLifetimeTest, SubscriptionCreatedAfterTheStopWaitIsUnsubscribedOnItsAnswer)
{
    enum class End { stop, release, restart };
    const auto answerAfter = scaledDurations().stopTimeout + 300ms;
    for (const End end: {End::stop, End::release, End::restart})
    {
        SCOPED_TRACE(end == End::stop ? "stop" : end == End::release ? "release" : "restart");
        m_log->clear();
        m_first.camera.clearRecords();
        const int earlier = m_first.camera.subscriptions().size();
        m_first.camera.setReply(Operation::CreatePullPointSubscription, Reply::delayed(answerAfter));
        makeAgent(m_first);
        setNeeded(m_first.agent.get(), {kMotion.toStdString()});
        std::this_thread::sleep_for(50ms);

        const auto start = Clock::now();
        if (end == End::release)
            m_first.agent.reset();
        else if (end == End::stop)
            setNeeded(m_first.agent.get(), m_objectsOnly.get());
        else
            setNeeded(m_first.agent.get(), {kLineCrossing.toStdString()});
        const auto took = Clock::now() - start;
        EXPECT_LT(took, scaledDurations().stopTimeout + 300ms) << "the stop waited too long";
        EXPECT_TRUE(m_log->contains("Stop goes on in the background"));

        // Once the camera has answered, its subscription goes at once, without a pull.
        ASSERT_TRUE(m_first.camera.waitForRequests(Operation::Unsubscribe, 1, kWait));
        const auto create = m_first.camera.requests(Operation::CreatePullPointSubscription).at(0);
        const auto unsubscribe = m_first.camera.requests(Operation::Unsubscribe).at(0);
        EXPECT_LT(unsubscribe.received - create.received, answerAfter + 500ms);
        EXPECT_EQ(unsubscribe.httpStatus, 200);
        ASSERT_GT(m_first.camera.subscriptions().size(), earlier);
        EXPECT_FALSE(m_first.camera.subscriptions().at(earlier).active);
        EXPECT_EQ(m_first.camera.requestCount(Operation::PullMessages), 0U);

        if (end == End::restart)
        {
            // The new loop follows the old one.
            m_first.camera.clearReplies();
            ASSERT_TRUE(m_first.camera.waitForHeldPulls(1, kWait));
            EXPECT_EQ(m_first.activeSubscriptions(), 1);
        }
        m_first.agent.reset();
        m_first.camera.clearReplies();
        EXPECT_TRUE(waitUntil([&]() { return m_first.activeSubscriptions() == 0; }, kWait));
    }
}

TEST_F(DeviceAgentLifetimeTest, OneStopIsWaitedForOnce)
{
    // The camera leaves the stop's Unsubscribe unanswered past the stop's time, then closes that
    // connection; the Unsubscribe sent once more is answered.
    constexpr auto kStopTimeout = 600ms;
    DeviceAgent::Durations durations = scaledDurations();
    durations.stopTimeout = kStopTimeout;
    DeviceAgent::setDurations(durations);

    struct Case
    {
        const char* what;
        /// The first stop is given on the agent's own thread, where nothing waits for it.
        bool firstOnOwnThread;
        /// From the first stop to the needed-types change and the release on this server thread.
        std::chrono::milliseconds then;
    };
    const Case cases[] = {
        {"first stop waited for on a server thread until its time ran out", false, 0ms},
        {"first stop given on the agent's thread", true, 350ms},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_first.camera.clearRecords();
        m_first.handler = lumo::sdk::makePtr<Handler>(); //< Tells this agent's thread.
        makeAgent(m_first);
        startPulling(m_first);
        m_first.camera.pushReply(Operation::Unsubscribe, Reply::stall(2 * kStopTimeout));
        const std::size_t creates =
            m_first.camera.requestCount(Operation::CreatePullPointSubscription);

        DeviceAgent* const agent = m_first.agent.get();
        const auto start = Clock::now();
        if (testCase.firstOnOwnThread)
        {
            ASSERT_TRUE(runOn(m_first.handler->thread(),
                [&]() { setNeeded(agent, m_objectsOnly.get()); }, kWait));
        }
        else
        {
            setNeeded(agent, m_objectsOnly.get());
        }
        std::this_thread::sleep_until(start + testCase.then);
        // Both find the first stop going on: they wait at most until its deadline.
        setNeeded(agent, {kMotion.toStdString()});
        m_first.agent.reset();
        const auto took = Clock::now() - start;
        EXPECT_GE(took, kStopTimeout - 20ms) << "the stop was not waited for";
        EXPECT_LT(took, kStopTimeout + 400ms) << "one stop was waited for more than once";
        EXPECT_TRUE(m_log->contains("Stop goes on in the background"));

        // The stop ends at the answer to the Unsubscribe sent once more, and the release given
        // during it leaves nothing for the restart before it to start.
        EXPECT_TRUE(waitUntil([&]() { return m_first.activeSubscriptions() == 0; }, kWait));
        std::this_thread::sleep_for(kQuietWindow);
        EXPECT_EQ(m_first.camera.requestCount(Operation::Unsubscribe), 2U);
        EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription), creates)
            << "subscribed again after the release";
    }
}

TEST_F(DeviceAgentLifetimeTest, NeededTypesNamingNoOfferedTypeSubscribeToNothing)
{
    struct Case
    {
        std::vector<std::string> ids;
        bool subscribes;
    };
    const std::vector<Case> cases = {
        {{"lumo.onvif.Not.Offered"}, false},
        {{"lumo.onvif.Not.Offered", "lumo.onvif.RuleEngine"}, false},
        {{"lumo.onvif.Not.Offered", kMotion.toStdString()}, true},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.ids.back());
        makeAgent(m_first);
        m_first.camera.clearRecords();
        setNeeded(m_first.agent.get(), testCase.ids);
        if (testCase.subscribes)
            EXPECT_TRUE(m_first.camera.waitForHeldPulls(1, kWait));
        else
            std::this_thread::sleep_for(kQuietWindow);
        EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription),
            testCase.subscribes ? 1U : 0U);
        m_first.agent.reset();
    }
}

// ------------------------------------------------------------------------------------------------
// Pacing and warnings.

TEST_F(DeviceAgentLifetimeTest, CameraAnsweringEveryPullAtOnceIsHeldToTenPullsASecond)
{
    // Longer than a tenth of a second: empty pulls alone never meet the rate.
    DeviceAgent::Durations durations = scaledDurations();
    durations.emptyPullPause = 300ms;
    DeviceAgent::setDurations(durations);

    struct Case
    {
        const char* what;
        /// The subscription is pulled on without Renews (its 12 s outlive the test's pulls, with
        /// the client's answer limit scaled down to let a pull's exchange end sooner).
        bool refuseRenews;
    };
    for (const Case testCase: {Case{"same message forever", false}, Case{"every Renew refused", true}})
    {
        SCOPED_TRACE(testCase.what);
        m_log->clear();
        m_first.camera.clearRecords();
        m_first.camera.setPullMode(SimulatedCamera::PullMode::Immediate);
        for (int i = 0; i < 200; ++i)
            m_first.camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
        const std::chrono::milliseconds responseTimeout = OnvifClient::responseTimeout();
        if (testCase.refuseRenews)
        {
            m_first.camera.setReply(Operation::Renew,
                Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Refused"));
            OnvifClient::setResponseTimeout(500ms);
        }
        makeAgent(m_first);
        OnvifClient::setResponseTimeout(responseTimeout);
        setNeeded(m_first.agent.get(), {kMotion.toStdString()});
        constexpr auto kWindow = 2s;
        std::this_thread::sleep_for(kWindow + 200ms);

        // Without the rate: the camera's queue gone in a moment, hundreds of pulls. The camera
        // sees them a connection later than they were sent, which differs a little from pull to
        // pull: a pull or two more may fall into its window.
        const auto pulls = m_first.camera.requests(Operation::PullMessages);
        ASSERT_FALSE(pulls.isEmpty());
        const auto first = pulls.first().received;
        const auto inWindow = std::count_if(pulls.begin(), pulls.end(),
            [&](const auto& pull) { return pull.received - first < kWindow; });
        EXPECT_LE(inWindow, 2 * 10 + 2) << "pulls in " << kWindow.count() << " s";
        EXPECT_GE(inWindow, 10) << "the loop goes on pulling at the rate";
        EXPECT_LE(m_first.camera.requestCount(Operation::Renew), pulls.size());
        EXPECT_LE(m_first.camera.requestCount(Operation::CreatePullPointSubscription),
            pulls.size() + 1);
        if (testCase.refuseRenews)
        {
            EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription), 1U);
            EXPECT_EQ(m_first.camera.requestCount(Operation::Renew), 1U)
                << "a subscription whose Renew was refused is not renewed again";
        }
        EXPECT_FALSE(m_log->contains("Retry after"));

        EXPECT_EQ(m_log->count("Pulls held to 10 per second"), 1)
            << m_log->messages().join("\n").toStdString();
        for (const auto& line: m_log->lines())
        {
            if (line.message.startsWith("Pulls held to"))
            {
                EXPECT_EQ(line.level, 3);
            }
        }

        // The flood ends: pulls come back empty and are paced by the pause alone.
        m_first.camera.clearNotifications();
        m_first.camera.clearReplies();
        ASSERT_TRUE(m_log->waitFor("Pulls no longer held to 10 per second", kWait));
        std::this_thread::sleep_for(kQuietWindow);
        EXPECT_EQ(m_log->count("Pulls held to 10 per second"), 1);
        EXPECT_EQ(m_log->count("Pulls no longer held"), 1);
        for (const auto& line: m_log->lines())
        {
            if (line.message.startsWith("Pulls no longer held"))
            {
                EXPECT_EQ(line.level, 4);
            }
        }
        m_first.agent.reset();
        m_first.camera.setPullMode(SimulatedCamera::PullMode::Hold);
    }
}

TEST_F(DeviceAgentLifetimeTest, PullsHeldNowAndThenToTheRateAreOneEpisode)
{
    // A camera at about the rate is held now and then: holds less than pullCapQuiet apart are one
    // episode, told of once as it begins and once as it ends.
    constexpr auto kQuiet = 3s;
    DeviceAgent::Durations durations = scaledDurations();
    durations.emptyPullPause = 300ms; //< Empty pulls alone never meet the rate.
    durations.pullCapQuiet = kQuiet;
    DeviceAgent::setDurations(durations);
    // Pulls only, no Renew between them (a refused Renew leaves the subscription to its 12 s,
    // pulled on with the client's answer limit scaled down): the rate is met also on a slow
    // machine.
    m_first.camera.setReply(Operation::Renew,
        Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "Refused"));
    m_first.camera.setPullMode(SimulatedCamera::PullMode::Immediate);
    {
        const test::ScopedResponseTimeout responseTimeout(500ms);
        makeAgent(m_first);
    }
    // Twenty pulls answered with messages at once: from the eleventh on they are held until a
    // second after the first ones.
    constexpr std::size_t kBurst = 20;
    const auto burst = [this]()
    {
        for (std::size_t i = 0; i < kBurst; ++i)
            m_first.camera.queueNotifications({motion("2024-05-01T10:00:00Z", i % 2 == 0)});
    };

    burst();
    setNeeded(m_first.agent.get(), {kMotion.toStdString()});
    ASSERT_TRUE(m_log->waitFor("Pulls held to 10 per second", kWait));
    // Its holds are over once the first empty pull has gone out.
    ASSERT_TRUE(waitUntil(
        [&]() { return m_first.camera.requestCount(Operation::PullMessages) > kBurst; }, kWait));
    const auto firstBurstEnd = Clock::now();
    // Empty pulls go unheld for more than the rate's window, and less than kQuiet, before the
    // next burst is held.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(m_log->contains("Pulls no longer held"))
        << "the episode ended after its holds had stopped for only a second or two";
    burst();
    ASSERT_TRUE(m_log->waitFor("Pulls no longer held to 10 per second", kQuiet + kWait))
        << m_log->messages().join("\n").toStdString();
    EXPECT_GE(Clock::now() - firstBurstEnd, kQuiet - 200ms)
        << "the episode ended before its quiet time";
    EXPECT_EQ(m_log->count("Pulls held to 10 per second"), 1)
        << m_log->messages().join("\n").toStdString();
    EXPECT_EQ(m_log->count("Pulls no longer held"), 1);
    EXPECT_GT(m_first.camera.requestCount(Operation::PullMessages), 2 * kBurst)
        << "both bursts pulled";
    m_first.agent.reset();
    m_first.camera.setPullMode(SimulatedCamera::PullMode::Hold);
    m_first.camera.clearReplies();
}

TEST_F(DeviceAgentLifetimeTest, NowAndThenRefusedRenewsKeepEventsFlowing)
{
    // Production proportions: retry waits longer than the test, and a pull's exchange limit far
    // shorter than the time asked for, so a subscription whose Renew is refused is pulled on.
    DeviceAgent::Durations durations = scaledDurations();
    durations.shortRetryDelay = 1s;
    durations.retryDelay = 4s;
    DeviceAgent::setDurations(durations);
    const test::ScopedResponseTimeout responseTimeout(500ms);

    for (int i = 0; i < 30; ++i)
    {
        m_first.camera.pushReply(Operation::Renew, Reply::delayed(0ms), 2);
        m_first.camera.pushReply(Operation::Renew, Reply::soapFault("env:Receiver", "", "Busy"));
    }
    makeAgent(m_first);
    setNeeded(m_first.agent.get(), {kLineCrossing.toStdString()});
    ASSERT_TRUE(m_first.camera.waitForHeldPulls(1, kWait));

    // An event every 100 ms for 3 s.
    constexpr int kEvents = 30;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i)
    {
        std::this_thread::sleep_until(start + i * 100ms);
        m_first.camera.queueNotifications({lineCrossing(i)});
    }
    EXPECT_TRUE(m_first.handler->waitForPackets(kEvents, 1s))
        << m_first.handler->packetCount() << " of " << kEvents << " events taken";
    EXPECT_TRUE(m_log->contains("Renew refused by the camera"));
    EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription), 1U)
        << "a refused Renew leaves the subscription to its time";
    EXPECT_FALSE(m_log->contains("Retry after"));

    // Each warning that events stopped is followed by the line that they flow again.
    int open = 0;
    for (const auto& line: m_log->lines())
    {
        if (line.message.startsWith("Events stopped"))
        {
            EXPECT_EQ(open, 0) << "two warnings in a row";
            open = 1;
        }
        else if (line.message == "Events flow again")
        {
            EXPECT_EQ(open, 1) << "flow again without a warning";
            open = 0;
        }
    }
    EXPECT_EQ(open, 0) << m_log->messages().join("\n").toStdString();
}

TEST_F(DeviceAgentLifetimeTest, StalledRenewIsDecidedByTheNextPull)
{
    // The client's answer limit scaled down (read when the agent's client is built): the Renew's
    // whole exchange may take at most three of them.
    struct ScopedResponseTimeout
    {
        const std::chrono::milliseconds previous = OnvifClient::responseTimeout();
        ScopedResponseTimeout() { OnvifClient::setResponseTimeout(500ms); }
        ~ScopedResponseTimeout() { OnvifClient::setResponseTimeout(previous); }
    } responseTimeout;

    m_first.camera.pushReply(Operation::Renew, Reply::stall());
    makeAgent(m_first);
    setNeeded(m_first.agent.get(), {kMotion.toStdString()});
    ASSERT_TRUE(m_first.camera.waitForHeldPulls(1, kWait));
    m_first.camera.queueNotifications({motion("2024-05-01T10:00:00Z", true)});
    ASSERT_TRUE(m_first.handler->waitForPackets(1, kWait));
    const Clock::time_point pulling = Clock::now(); //< The stalled Renew goes out now.

    // The Renew after the first pull gets no answer until the client's limit; the next pull tells
    // whether the subscription is gone. It is answered: the subscription lives on, its Renew
    // refused, and events did not stop.
    ASSERT_TRUE(m_first.camera.waitForRequests(Operation::PullMessages, 2, kWait));
    EXPECT_LT(m_first.camera.requests(Operation::PullMessages).at(1).received - pulling, 2500ms)
        << "the stalled Renew was waited for past its limit";
    m_first.camera.queueNotifications({motion("2024-05-01T10:00:01Z", false)});
    ASSERT_TRUE(m_log->waitFor("Renew refused by the camera", kWait))
        << m_log->messages().join("\n").toStdString();
    EXPECT_FALSE(m_log->contains("Events stopped")) << m_log->messages().join("\n").toStdString();
    EXPECT_EQ(m_first.camera.requestCount(Operation::CreatePullPointSubscription), 1U);
    EXPECT_EQ(m_first.camera.requestCount(Operation::Unsubscribe), 0U);
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
