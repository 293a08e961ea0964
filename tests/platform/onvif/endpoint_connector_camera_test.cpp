#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <camera/simulated_camera.h>
#include <platform/network/aio/aio_thread.h>
#include <platform/onvif/endpoint_connector.h>

#include <support/silent_listener.h>

namespace lumo::onvif::session_detail::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = EndpointConnector::Endpoints;
using lumo::test::SilentListener;

/// A port of 127.0.0.1 that refuses connects: bound, never listening.
class ClosedPort
{
public:
    ClosedPort()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        {
            throw std::runtime_error("no port to refuse on");
        }
        m_endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(address.sin_port));
    }
    ~ClosedPort() { ::close(m_socket); }

    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    const tcp::endpoint& endpoint() const { return m_endpoint; }

private:
    int m_socket = -1;
    tcp::endpoint m_endpoint;
};

std::string text(const tcp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

/// Where the connector runs: on an aio thread, as for a session's fiber, or on an io_context
/// that the waiting thread runs itself, as for a request outside a fiber.
enum class On { aioThread, callingThread };

const char* name(On on)
{
    return on == On::aioThread ? "on the aio thread" : "on the calling thread";
}

/// What one connect came to.
struct Outcome
{
    int calls = 0; //< Handler calls until the connect was given up on.
    error_code error;
    std::optional<tcp::endpoint> peer; //< Where the socket handed over is connected to.
    std::string attempts;
    std::chrono::milliseconds took{};
};

/// How a connect is ended early, if it is.
struct Stop
{
    std::chrono::milliseconds after{};
    bool byDestruction = false; //< The connector is destroyed instead of cancelled.
};

/// One connect's handler calls, shared with the handler.
struct Call
{
    std::mutex mutex;
    std::condition_variable called;
    Outcome outcome;
};

class EndpointConnectorTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera.setStrict(true);
        camera.start();
    }

    void TearDown() override
    {
        // No handler was called twice, however late its attempts ended.
        std::lock_guard callsLock(m_callsMutex);
        for (const auto& call: m_calls)
        {
            std::lock_guard lock(call->mutex);
            EXPECT_EQ(call->outcome.calls, 1);
        }
        camera.stop();
    }

    tcp::endpoint cameraEndpoint() const
    {
        return {asio::ip::make_address("127.0.0.1"), camera.port()};
    }

    /// Runs one connect to its handler (ended by `stop` when given), bounded well past `limit`.
    Outcome connect(On on, Endpoints endpoints, std::chrono::milliseconds limit,
        std::optional<Stop> stop = std::nullopt)
    {
        const auto call = std::make_shared<Call>();
        asio::io_context context(1);
        const auto executor = on == On::aioThread
            ? asio::any_io_executor(aioThread.ioContext().get_executor())
            : asio::any_io_executor(context.get_executor());
        auto connector = std::make_unique<EndpointConnector>(executor);
        const Clock::time_point begin = Clock::now();
        connector->start(std::move(endpoints), begin + limit,
            [call, begin](EndpointConnector::Result result)
            {
                std::lock_guard lock(call->mutex);
                Outcome& outcome = call->outcome;
                if (++outcome.calls > 1)
                    return;
                outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
                outcome.error = result.error;
                outcome.attempts = result.attempts;
                EXPECT_EQ(result.socket.has_value(), !result.error);
                if (result.socket)
                {
                    error_code error;
                    outcome.peer = result.socket->remote_endpoint(error);
                    EXPECT_FALSE(error) << error.message();
                }
                call->called.notify_all();
            });
        const auto called = [&] { std::lock_guard lock(call->mutex); return call->outcome.calls > 0; };
        const Clock::time_point giveUp = begin + limit + 5s;
        if (stop)
        {
            if (on == On::callingThread)
                context.run_until(begin + stop->after);
            else
                std::this_thread::sleep_until(begin + stop->after);
            if (stop->byDestruction)
                connector.reset();
            else
                connector->cancel();
        }
        if (on == On::callingThread)
        {
            while (!called() && Clock::now() < giveUp)
                context.run_one_until(giveUp);
        }
        else
        {
            std::unique_lock lock(call->mutex);
            call->called.wait_until(lock, giveUp, [&] { return call->outcome.calls > 0; });
        }
        connector.reset();
        // What the connect closed ends here, before its context goes, as the transport has it.
        context.restart();
        context.poll();
        {
            std::lock_guard callsLock(m_callsMutex);
            m_calls.push_back(call);
        }
        std::lock_guard lock(call->mutex);
        return call->outcome;
    }

    /// The same connect on the aio thread and on a calling thread, at the same time.
    std::pair<Outcome, Outcome> connectOnBoth(const Endpoints& endpoints, std::chrono::milliseconds limit)
    {
        auto other = std::async(std::launch::async,
            [&] { return connect(On::callingThread, endpoints, limit); });
        Outcome onAioThread = connect(On::aioThread, endpoints, limit);
        return {std::move(onAioThread), other.get()};
    }

    lumo::camera::SimulatedCamera camera;
    lumo::network::aio::AioThread aioThread;

private:
    std::mutex m_callsMutex; //< connectOnBoth() connects on two threads.
    std::vector<std::shared_ptr<Call>> m_calls;
};

// The addresses race within one limit: one that never answers costs the attempt delay, one that
// refuses not even that; when none connects, the connect fails at the limit, never past it, and
// says what became of each address. The 10 s limit is the real one.
TEST_F(EndpointConnectorTest, AddressesRaceWithinOneLimit)
{
    const SilentListener silent;
    const SilentListener otherSilent;
    const ClosedPort refusing;
    const ClosedPort otherRefusing;
    const tcp::endpoint cam = cameraEndpoint();
    const std::string refused = text(refusing.endpoint()) + ": Connection refused";
    const std::string otherRefused = text(otherRefusing.endpoint()) + ": Connection refused";
    const std::string noAnswer = text(silent.endpoint()) + ": no answer";
    const struct
    {
        const char* what;
        Endpoints endpoints;
        std::chrono::milliseconds limit;
        error_code error; //< None: connected to the camera.
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
        std::string attempts;
    } cases[] = {
        {"one that never answers, then the camera", {silent.endpoint(), cam}, 10s, {},
            EndpointConnector::kAttemptDelay, 2s, {}},
        // Four attempt delays would take a second: a refusal starts the next attempt at once.
        {"four that refuse, then the camera",
            {refusing.endpoint(), otherRefusing.endpoint(), refusing.endpoint(), otherRefusing.endpoint(), cam},
            10s, {}, 0ms, 900ms, {}},
        {"the camera, then one that never answers", {cam, silent.endpoint()}, 10s, {}, 0ms, 1s, {}},
        {"none answers", {silent.endpoint(), otherSilent.endpoint()}, 10s, asio::error::timed_out,
            10s, 11s, noAnswer + "; " + text(otherSilent.endpoint()) + ": no answer"},
        {"one never answers, one refuses", {silent.endpoint(), refusing.endpoint()}, 1500ms,
            asio::error::timed_out, 1500ms, 2500ms, noAnswer + "; " + refused},
        {"all refuse", {refusing.endpoint(), otherRefusing.endpoint()}, 10s,
            asio::error::connection_refused, 0ms, 1s, refused + "; " + otherRefused},
        {"more refuse than are named", Endpoints(EndpointConnector::kMaxNamed + 3, refusing.endpoint()),
            10s, asio::error::connection_refused, 0ms, 1s,
            [&]
            {
                std::string all = refused;
                for (std::size_t i = 1; i < EndpointConnector::kMaxNamed; ++i)
                    all += "; " + refused;
                return all + "; 3 more";
            }()},
        {"no endpoints", {}, 10s, asio::error::host_not_found, 0ms, 1s, {}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const auto [onAioThread, onCallingThread] = connectOnBoth(c.endpoints, c.limit);
        for (const On on: {On::aioThread, On::callingThread})
        {
            SCOPED_TRACE(name(on));
            const Outcome& outcome = on == On::aioThread ? onAioThread : onCallingThread;
            ASSERT_EQ(outcome.calls, 1);
            EXPECT_EQ(outcome.error, c.error) << outcome.error.message() << ": " << outcome.attempts;
            if (!c.error)
            {
                EXPECT_EQ(outcome.peer, cam);
            }
            EXPECT_EQ(outcome.attempts, c.attempts);
            EXPECT_GE(outcome.took, c.least);
            EXPECT_LT(outcome.took, c.most);
        }
    }
}

// An attempt that gets through at TCP level late: before the limit it wins, also over a later
// attempt, which is closed; after the limit nothing connects any more.
TEST_F(EndpointConnectorTest, AnAttemptThatSucceedsLateWinsOnlyWithinTheLimit)
{
    {
        SilentListener late;
        SilentListener silent;
        std::thread releaser([&] { std::this_thread::sleep_for(600ms); late.release(); });
        const Outcome outcome = connect(On::aioThread, {late.endpoint(), silent.endpoint()}, 10s);
        releaser.join();
        EXPECT_FALSE(outcome.error) << outcome.error.message() << ": " << outcome.attempts;
        EXPECT_EQ(outcome.peer, late.endpoint());
        EXPECT_GE(outcome.took, 600ms);
        EXPECT_LT(outcome.took, 5s);
        // The loser's SYN would get through once there is room: there must be none left to.
        silent.release();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(silent.connectionsAfterRelease(), 0) << "the losing attempt was left connecting";
        EXPECT_EQ(late.connectionsAfterRelease(), 1);
    }

    SilentListener first;
    SilentListener second;
    const Outcome outcome = connect(On::aioThread, {first.endpoint(), second.endpoint()}, 1500ms);
    EXPECT_EQ(outcome.error, asio::error::timed_out) << outcome.error.message();
    EXPECT_GE(outcome.took, 1500ms);
    EXPECT_LT(outcome.took, 2400ms);
    first.release();
    second.release();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(first.connectionsAfterRelease(), 0) << "an attempt went on past the limit";
    EXPECT_EQ(second.connectionsAfterRelease(), 0) << "an attempt went on past the limit";
}

// A cancel, or the connector's destruction, at any point of the race ends the connect at once
// with operation_aborted and closes every attempt; what they leave behind is freed only once
// their handlers ran (ASan).
TEST_F(EndpointConnectorTest, CancelEndsEveryAttempt)
{
    SilentListener listeners[3];
    const Endpoints endpoints = {
        listeners[0].endpoint(), listeners[1].endpoint(), listeners[2].endpoint()};
    const std::chrono::milliseconds stops[] = {0ms, 100ms, 260ms, 600ms, 900ms};
    for (int round = 0; round < 20; ++round)
    {
        const On on = round % 2 == 0 ? On::aioThread : On::callingThread;
        const Stop stop{stops[round % 5], round % 4 >= 2};
        SCOPED_TRACE(std::string(name(on)) + (stop.byDestruction ? ", destroyed after " : ", cancelled after ")
            + std::to_string(stop.after.count()) + " ms");
        const Outcome outcome = connect(on, endpoints, 10s, stop);
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, asio::error::operation_aborted) << outcome.error.message();
        EXPECT_LT(outcome.took, stop.after + 1s);
    }
    for (SilentListener& listener: listeners)
        listener.release();
    std::this_thread::sleep_for(3s);
    for (SilentListener& listener: listeners)
        EXPECT_EQ(listener.connectionsAfterRelease(), 0) << "a cancelled attempt went on";
}

} // namespace
} // namespace lumo::onvif::session_detail::test
