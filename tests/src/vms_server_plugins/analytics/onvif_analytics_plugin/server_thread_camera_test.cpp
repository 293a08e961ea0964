// The server calls the engine on threads of its own, and its packet handlers may wait for a lock
// that such a thread holds. Here the aio pool has one thread, held by a delivery whose handler
// waits for the lock the calling thread holds: every object a call makes binds to that thread, so
// a call that waited for it would never return. Each call must return within the stop timeout.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QtCore/QDateTime>
#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/abstract_aio_thread.h>
#include <platform/network/aio/aio_thread_pool.h>
#include <platform/utils/ini.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/helpers/device_info.h>
#include <sdk/helpers/ref_countable.h>
#include <sdk/ptr.h>
#include <support/fake_server_objects.h>
#include <support/recording_logger.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/device_agent.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/integration.h>

#include "scaled_loop_durations.h"
#include "line_crossing_notification.h"

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

using namespace std::chrono_literals;
using lumo::camera::SimulatedCamera;
using lumo::network::aio::AbstractAioThread;
using lumo::network::aio::AioThreadPool;
using lumo::sdk::ErrorCode;
using lumo::test::FakeMetadataTypes;
using Clock = std::chrono::steady_clock;

// Made before any test runs, so before the pool: one thread, that every object binds to.
[[maybe_unused]] const bool kOneAioThread =
    []()
    {
        lumo::utils::mutableIni().aioThreadCount = 1;
        return true;
    }();

constexpr auto kWait = 5s; //< Bound of every wait for the camera; answers come in milliseconds.
/// How long the held handler waits for the server's lock at most: a call that waits for the aio
/// thread returns only after this, far beyond its bound.
constexpr auto kHoldLimit = 20s;
constexpr auto kStopTimeout = 1s;

const QString kLineCrossing = "lumo.onvif.Analytics.LineCrossing";

using test::lineCrossing;

/// The server's own lock, which its handlers take too. A handler gives up after kHoldLimit, so that
/// a deadlock shows as a call that took that long.
class ServerLock
{
public:
    void lock()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this]() { return !m_held; });
        m_held = true;
    }

    void unlock()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }

    /// Takes the lock and gives it back at once; false when it was not free within the limit.
    bool pass(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this]() { return !m_held; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
};

/// The server's handler: takes the server's lock for every packet (waiting at most kHoldLimit),
/// and tells on which thread and how many packets entered and left it.
class LockingHandler final:
    public lumo::sdk::RefCountable<lumo::sdk::analytics::IDeviceAgent::IHandler>
{
public:
    explicit LockingHandler(ServerLock& serverLock): m_serverLock(serverLock) {}

    void onMetadataPacket(lumo::sdk::analytics::IMetadataPacket* /*packet*/) override
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_entered;
            m_thread = AbstractAioThread::current();
        }
        m_changed.notify_all();
        m_serverLock.pass(kHoldLimit);
        {
            const std::lock_guard lock(m_mutex);
            ++m_left;
        }
        m_changed.notify_all();
    }
    void onDiagnosticEvent(const lumo::sdk::IIntegrationDiagnosticEvent*) override {}
    void onManifest(const lumo::sdk::IString*) override {}

    int entered()
    {
        const std::lock_guard lock(m_mutex);
        return m_entered;
    }

    bool waitForEntered(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&]() { return m_entered >= count; });
    }

    bool waitForLeft(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&]() { return m_left >= count; });
    }

    AbstractAioThread* thread()
    {
        const std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    ServerLock& m_serverLock;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    int m_left = 0;
    AbstractAioThread* m_thread = nullptr;
};

class ServerThreadTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto durations = test::scaledLoopDurations();
        durations.stopTimeout = kStopTimeout;
        DeviceAgent::setDurations(durations);
        ASSERT_EQ(AioThreadPool::instance().threadCount(), 1u);

        // The busy camera: its agent delivers the packets whose handler holds the aio thread.
        m_busyCamera.start();
        m_busyAgent = lumo::sdk::Ptr<DeviceAgent>(new DeviceAgent(
            description(m_busyCamera).get(), EngineManifest(), "", /*verboseOutput*/ false));
        m_busyAgent->setHandler(m_handler.get());
        lumo::sdk::Result<void> result;
        m_busyAgent->doSetNeededMetadataTypes(
            &result, FakeMetadataTypes::events({kLineCrossing.toStdString()}).get());
        ASSERT_TRUE(result.isOk());
        ASSERT_TRUE(m_busyCamera.waitForHeldPulls(1, kWait));
    }

    void TearDown() override
    {
        m_busyAgent.reset(); //< Not held now: stops with its Unsubscribe answered.
        EXPECT_TRUE(m_busyCamera.violations().isEmpty())
            << m_busyCamera.violationsText().toStdString();
        for (const auto& subscription: m_busyCamera.subscriptions())
            EXPECT_FALSE(subscription.active) << "a subscription stayed on the busy camera";
        m_busyCamera.stop();
        DeviceAgent::setDurations(DeviceAgent::Durations());
    }

    static lumo::sdk::Ptr<lumo::sdk::DeviceInfo> description(const SimulatedCamera& camera)
    {
        auto info = lumo::sdk::makePtr<lumo::sdk::DeviceInfo>();
        info->setId("camera");
        info->setVendor("Simulated");
        info->setUrl(camera.deviceServiceUrl().toStdString());
        info->setLogin("admin");
        info->setPassword("admin");
        return info;
    }

    static std::string errorText(ErrorCode code)
    {
        return "error " + std::to_string(static_cast<int>(code));
    }

    /// What the engine's agent request gave: "agent", or the error's code.
    std::string obtain(const lumo::sdk::IDeviceInfo* info,
        lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent>* agent = nullptr)
    {
        lumo::sdk::Result<lumo::sdk::analytics::IDeviceAgent*> result;
        static_cast<lumo::sdk::analytics::IEngine&>(*m_engine).doObtainDeviceAgent(&result, info);
        if (result.error().errorMessage())
            result.error().errorMessage()->releaseRef();
        lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> made(result.value());
        if (agent)
            *agent = made;
        return made ? "agent" : errorText(result.error().errorCode());
    }

    lumo::test::ScopedRecordingLogger m_log{5};
    ServerLock m_serverLock;
    lumo::sdk::Ptr<LockingHandler> m_handler = lumo::sdk::makePtr<LockingHandler>(m_serverLock);
    SimulatedCamera m_busyCamera;
    lumo::sdk::Ptr<DeviceAgent> m_busyAgent;
    lumo::sdk::Ptr<Integration> m_integration = lumo::sdk::makePtr<Integration>();
    lumo::sdk::Ptr<Engine> m_engine{new Engine(m_integration.get())};
};

TEST_F(ServerThreadTest, CallsReturnWhileTheAioThreadWaitsForTheCallersLock)
{
    const std::string compatible = "compatible";
    const std::string notCompatible = "not compatible";
    const auto test =
        [this](const lumo::sdk::IDeviceInfo* info)
        {
            return m_engine->isCompatible(info) ? "compatible" : "not compatible";
        };
    // The bound of a call that waits for nothing, and of one that waits for the stop timeout
    // (the release of an agent, whose stop then goes on in the background). Generous against a
    // slow machine, yet far below kHoldLimit, which a call that waits for the held thread takes.
    const std::chrono::milliseconds atOnce = 4s;
    const std::chrono::milliseconds stopBound = kStopTimeout + 4s;

    struct Case
    {
        const char* what;
        std::function<void(SimulatedCamera&, lumo::sdk::DeviceInfo&)> prepare;
        std::function<std::string(const lumo::sdk::IDeviceInfo*)> call;
        std::string expected;
        std::chrono::milliseconds bound;
    };
    const std::vector<Case> cases = {
        {"compatibility test", nullptr, test, compatible, atOnce},
        {"compatibility test, no event service",
            [](SimulatedCamera& camera, lumo::sdk::DeviceInfo&)
            {
                camera.setEventServiceOffered(false);
            },
            test, notCompatible, atOnce},
        {"compatibility test, connection refused",
            [](SimulatedCamera& camera, lumo::sdk::DeviceInfo&)
            {
                camera.setRefuseConnections(true);
            },
            test, notCompatible, atOnce},
        {"agent creation, invalid URL",
            [](SimulatedCamera&, lumo::sdk::DeviceInfo& info)
            {
                info.setUrl("http://127.0.0.1:99999/onvif/device_service");
            },
            [this](const lumo::sdk::IDeviceInfo* info) { return obtain(info); },
            errorText(ErrorCode::internalError), atOnce},
        {"agent creation, credentials refused",
            [](SimulatedCamera& camera, lumo::sdk::DeviceInfo& info)
            {
                camera.setAuthMode(SimulatedCamera::AuthMode::HttpDigest);
                info.setPassword("wrong");
            },
            [this](const lumo::sdk::IDeviceInfo* info) { return obtain(info); },
            errorText(ErrorCode::unauthorized), atOnce},
        {"agent created and released",
            nullptr,
            [this](const lumo::sdk::IDeviceInfo* info)
            {
                lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> agent;
                return obtain(info, &agent);
            },
            "agent", stopBound},
        {"needed types set on a new agent, then released",
            nullptr,
            [this](const lumo::sdk::IDeviceInfo* info)
            {
                lumo::sdk::Ptr<lumo::sdk::analytics::IDeviceAgent> agent;
                const std::string made = obtain(info, &agent);
                if (!agent)
                    return made;
                // Objects only: nothing the agent offers, so its camera is not asked.
                const auto objectsOnly = lumo::sdk::makePtr<FakeMetadataTypes>(
                    std::vector<std::optional<std::string>>{},
                    std::vector<std::optional<std::string>>{std::string("object.type")});
                lumo::sdk::Result<void> result;
                static_cast<DeviceAgent&>(*agent).doSetNeededMetadataTypes(
                    &result, objectsOnly.get());
                return result.isOk() ? made : std::string("set failed");
            },
            "agent", 2 * stopBound},
        {"engine released",
            nullptr,
            [this](const lumo::sdk::IDeviceInfo*)
            {
                lumo::sdk::Ptr<Engine> engine{new Engine(m_integration.get())};
                engine.reset();
                return std::string("released");
            },
            "released", atOnce},
    };

    int round = 0;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        SimulatedCamera camera;
        camera.start();
        const auto info = description(camera);
        if (c.prepare)
            c.prepare(camera, *info);

        std::unique_lock<ServerLock> serverLock(m_serverLock);
        const int entered = m_handler->entered() + 1;
        m_busyCamera.queueNotifications({lineCrossing(++round)});
        ASSERT_TRUE(m_handler->waitForEntered(entered, kWait)) << "no packet reached the handler";
        ASSERT_EQ(m_handler->thread(), AioThreadPool::instance().thread(0));

        const auto start = Clock::now();
        const std::string outcome = c.call(info.get());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        serverLock.unlock();

        EXPECT_EQ(outcome, c.expected);
        EXPECT_LT(took, c.bound) << "the server thread waited " << took.count()
            << " ms for the aio thread its handler holds";
        EXPECT_TRUE(m_handler->waitForLeft(entered, kHoldLimit + kWait));
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
        for (const auto& subscription: camera.subscriptions())
            EXPECT_FALSE(subscription.active) << "a subscription stayed on the camera";
        camera.stop();
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
