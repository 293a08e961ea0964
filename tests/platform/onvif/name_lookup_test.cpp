#include <net/if.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <platform/onvif/name_lookup.h>

namespace lumo::onvif::session_detail::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

/// Makes lookups of "hung.test" wait until released; any other name answers 127.0.0.1 at once.
class NameLookupTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This program is not to be pinned: count instead.
        NameLookup::setPinFunction([pins = m_pins] { ++*pins; return true; });
        NameLookup::setFunction(
            [this](const std::string& name, std::uint16_t port) -> NameLookup::Result
            {
                if (name != "hung.test")
                    return {{}, {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)}};
                std::unique_lock lock(m_mutex);
                m_released.wait_for(lock, 30s, [this] { return m_release; });
                return {asio::error::host_not_found, {}};
            });
    }

    void TearDown() override
    {
        release();
        waitForLookupThreads();
        NameLookup::setFunction({});
        NameLookup::setIdleTime(10s);
        NameLookup::setPinFunction({});
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_released.notify_all();
    }

    static void waitForLookupThreads()
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (NameLookup::lookupsRunning() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(NameLookup::lookupsRunning(), 0u);
    }

    struct Outcome
    {
        int calls = 0;
        error_code error;
        NameLookup::Endpoints endpoints;
    };

    NameLookup::Handler recordInto(const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome](error_code error, NameLookup::Endpoints endpoints)
        {
            ++outcome->calls;
            outcome->error = error;
            outcome->endpoints = std::move(endpoints);
        };
    }

    /// Runs the context's handlers until `outcome` has one call (or 5 s pass).
    void runUntilCalled(const Outcome& outcome)
    {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (outcome.calls == 0 && std::chrono::steady_clock::now() < until)
        {
            io.restart();
            io.run_for(10ms);
        }
    }

    asio::io_context io;
    const std::shared_ptr<std::atomic<int>> m_pins = std::make_shared<std::atomic<int>>(0);

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
};

/// Threads of this process named as lookup threads are.
std::size_t lookupThreads()
{
    std::size_t count = 0;
    for (const auto& task: std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "lumo-lookup" ? 1 : 0;
    }
    return count;
}

TEST(NameLookupParse, HostTextsOfEndpoints)
{
    const unsigned long lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u) << "the loopback interface has no index";
    struct Case
    {
        const char* host;
        const char* address; //< Null: not an address.
        unsigned long scope = 0;
        const char* name = nullptr; //< Set: a name to look up.
        const char* error = nullptr; //< Set: a part of the error text.
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"[::1]", "::1"},
        {"::1", "::1"}, //< As the engine may hand it on, without brackets.
        {"[fe80::1%25lo]", "fe80::1", lo},
        {"fe80::1%25lo", "fe80::1", lo},
        {"[fe80::1%252]", "fe80::1", 2}, //< "%25" is the sign, "2" the interface number.
        {"[fe80::1%2542]", "fe80::1", 42},
        {"[fe80::1%25%6C%6f]", "fe80::1", lo}, //< Percent-encoded characters in the zone.
        {"[fe80::1%lo]", "fe80::1", lo}, //< The form outside URLs.
        {"[fe80::1]", "fe80::1", 0},
        {"camera.example", nullptr, 0, "camera.example"},
        {"localhost", nullptr, 0, "localhost"},
        {"[fe80::1%25no-such-if0]", nullptr, 0, nullptr,
            "no network interface \"no-such-if0\" for the zone of [fe80::1%25no-such-if0]"},
        {"[fe80::1%25]", nullptr, 0, nullptr, "invalid zone"},
        {"[fe80::1%25%zz]", nullptr, 0, nullptr, "invalid zone"},
        {"[fe80::1%25%6]", nullptr, 0, nullptr, "invalid zone"},
        {"[fe80::1%25lo%00]", nullptr, 0, nullptr, "invalid zone"},
        {"[fe80::1%25lo%0Ax]", nullptr, 0, nullptr, "invalid zone"},
        {"[fe80::1%25abcdefghijklmnop]", nullptr, 0, nullptr, "invalid zone"}, //< Longer than names are.
        {"[fe80::1%2599999999999]", nullptr, 0, nullptr, "invalid zone"},
        {"[camera.example]", nullptr, 0, nullptr, "invalid IP address [camera.example]"},
        {"[127.0.0.1]", nullptr, 0, nullptr, "invalid IP address"},
        {"[::1", nullptr, 0, nullptr, "invalid IP address"},
        {"", nullptr, 0, nullptr, "no host"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.host);
        const NameLookup::ParsedHost parsed = NameLookup::parseHost(c.host);
        if (c.address)
        {
            ASSERT_TRUE(parsed.address) << parsed.error;
            EXPECT_TRUE(parsed.error.empty()) << parsed.error;
            EXPECT_TRUE(parsed.name.empty());
            if (parsed.address->is_v6())
            {
                asio::ip::address_v6 expected = asio::ip::make_address_v6(c.address);
                expected.scope_id(c.scope);
                EXPECT_EQ(parsed.address->to_v6(), expected);
                EXPECT_EQ(parsed.address->to_v6().scope_id(), c.scope);
            }
            else
            {
                EXPECT_EQ(*parsed.address, asio::ip::make_address(c.address));
            }
        }
        else if (c.name)
        {
            EXPECT_FALSE(parsed.address);
            EXPECT_EQ(parsed.name, c.name);
            EXPECT_TRUE(parsed.error.empty()) << parsed.error;
        }
        else
        {
            EXPECT_FALSE(parsed.address);
            EXPECT_TRUE(parsed.name.empty());
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        }
    }
}

TEST_F(NameLookupTest, ResultIsPostedToTheExecutor)
{
    NameLookup lookup(io.get_executor());
    const auto outcome = std::make_shared<Outcome>();
    lookup.start("camera.test", 8080, recordInto(outcome));
    waitForLookupThreads(); //< The result waits in the context's queue.
    EXPECT_EQ(outcome->calls, 0);
    runUntilCalled(*outcome);
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->error);
    ASSERT_EQ(outcome->endpoints.size(), 1u);
    EXPECT_EQ(outcome->endpoints[0].port(), 8080);
}

// getaddrinfo cannot be stopped: the waiter leaves at once, and the answer that comes later goes
// nowhere, not even into a lookup object that is gone by then.
TEST_F(NameLookupTest, CancelEndsTheWaitAndDropsTheLateResult)
{
    const auto cancelled = std::make_shared<Outcome>();
    const auto destroyed = std::make_shared<Outcome>();
    auto first = std::make_unique<NameLookup>(io.get_executor());
    auto second = std::make_unique<NameLookup>(io.get_executor());
    first->start("hung.test", 80, recordInto(cancelled));
    second->start("hung.test", 80, recordInto(destroyed));
    first->cancel();
    runUntilCalled(*cancelled);
    EXPECT_EQ(cancelled->calls, 1);
    EXPECT_EQ(cancelled->error, asio::error::operation_aborted);
    second.reset(); //< Dropped unrun, as by an Asio object's context going away.
    first.reset();

    release();
    waitForLookupThreads();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(cancelled->calls, 1);
    EXPECT_EQ(destroyed->calls, 0);
}

// A lookup given up while the resolver still has it keeps the library mapped (once per process),
// so that its thread may return into the library's code after an unload; one given up after the
// resolver returned does not.
TEST_F(NameLookupTest, GivingUpALookupInsideTheResolverPinsTheLibraryOnce)
{
    struct Case
    {
        const char* what;
        const char* name;
        bool destroy; //< Given up by destroying the object, not by cancelling.
        int pins;
    };
    const Case cases[] = { //< Hung ones last: they stay in the resolver to the end.
        {"cancelled after the resolver returned", "camera.test", false, 0},
        {"cancelled inside the resolver", "hung.test", false, 1},
        {"destroyed inside the resolver", "hung.test", true, 1},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        NameLookup::setPinFunction([pins = m_pins] { ++*pins; return true; });
        *m_pins = 0;
        for (int i = 0; i < 2; ++i)
        {
            auto lookup = std::make_unique<NameLookup>(io.get_executor());
            lookup->start(c.name, 80, [](error_code, NameLookup::Endpoints) {});
            if (std::string(c.name) != "hung.test")
                waitForLookupThreads(); //< Its result waits in the context's queue.
            if (c.destroy)
                lookup.reset();
            else
                lookup->cancel();
        }
        EXPECT_EQ(*m_pins, c.pins);
    }
}

TEST_F(NameLookupTest, AHungLookupHoldsNoOther)
{
    NameLookup hung(io.get_executor());
    NameLookup quick(io.get_executor());
    const auto hungOutcome = std::make_shared<Outcome>();
    const auto quickOutcome = std::make_shared<Outcome>();
    hung.start("hung.test", 80, recordInto(hungOutcome));
    quick.start("camera.test", 80, recordInto(quickOutcome));
    runUntilCalled(*quickOutcome);
    EXPECT_EQ(quickOutcome->calls, 1);
    EXPECT_FALSE(quickOutcome->error);
    EXPECT_EQ(hungOutcome->calls, 0);
    EXPECT_EQ(NameLookup::lookupsRunning(), 1u);
}

TEST_F(NameLookupTest, ThreadsAreBoundedWithAClearError)
{
    std::vector<std::unique_ptr<NameLookup>> lookups;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (std::size_t i = 0; i <= NameLookup::kMaxThreads; ++i)
    {
        lookups.push_back(std::make_unique<NameLookup>(io.get_executor()));
        outcomes.push_back(std::make_shared<Outcome>());
        lookups.back()->start("hung.test", 80, recordInto(outcomes.back()));
    }
    EXPECT_EQ(NameLookup::lookupsRunning(), NameLookup::kMaxThreads);
    runUntilCalled(*outcomes.back());
    EXPECT_EQ(outcomes.back()->error, NameLookup::makeError(NameLookup::Error::tooManyLookups));
    EXPECT_EQ(outcomes.back()->error.message(), "too many name lookups in progress (at most "
        + std::to_string(NameLookup::kMaxThreads) + " at once)");
    EXPECT_EQ(outcomes.front()->calls, 0);

    release();
    waitForLookupThreads();
    for (const auto& outcome: outcomes)
        runUntilCalled(*outcome);
    for (std::size_t i = 0; i < NameLookup::kMaxThreads; ++i)
        EXPECT_EQ(outcomes[i]->error, asio::error::host_not_found) << i;
}

// After an outage in which every thread of the pool hung, a steady rate of quick lookups keeps
// only the threads it needs: the others end after their idle time although lookups keep coming.
TEST_F(NameLookupTest, PoolShrinksToWhatASteadyRateNeeds)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kIdleTime = 1s;
    NameLookup::setIdleTime(kIdleTime);
    std::vector<std::unique_ptr<NameLookup>> hung;
    for (std::size_t i = 0; i < NameLookup::kMaxThreads; ++i)
    {
        hung.push_back(std::make_unique<NameLookup>(io.get_executor()));
        hung.back()->start("hung.test", 80, [](error_code, NameLookup::Endpoints) {});
    }
    ASSERT_EQ(NameLookup::lookupsRunning(), NameLookup::kMaxThreads);
    // A thread names itself as it starts.
    for (const auto until = Clock::now() + 5s;
        lookupThreads() < NameLookup::kMaxThreads && Clock::now() < until;)
    {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(lookupThreads(), NameLookup::kMaxThreads)
        << "lookup threads carry a name of their own, not their starter's";
    release();
    waitForLookupThreads();
    hung.clear();

    // 50 lookups a second, for the idle time and two seconds more.
    NameLookup lookup(io.get_executor());
    const auto begin = Clock::now();
    int answered = 0;
    int started = 0;
    for (; Clock::now() < begin + kIdleTime + 2s; ++started)
    {
        const auto outcome = std::make_shared<Outcome>();
        lookup.start("camera.test", 80, recordInto(outcome));
        runUntilCalled(*outcome);
        answered += outcome->calls == 1 && !outcome->error ? 1 : 0;
        std::this_thread::sleep_until(begin + (started + 1) * 20ms);
    }
    EXPECT_EQ(answered, started);
    EXPECT_LE(lookupThreads(), 3u)
        << "idle threads stayed while lookups kept coming (" << started << " lookups)";
}

/// In the child process: a failed step ends it with the step's text.
void require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::fflush(stderr);
    std::_Exit(2);
}

/// Stops the lookup threads as an unload does, with a lookup given up inside the resolver that
/// never returns in time and one that returns within its limit; exits with 0 when all went well.
void stopWithLookupsInTheResolver()
{
    using Clock = std::chrono::steady_clock;
    const auto pins = std::make_shared<std::atomic<int>>(0);
    const auto returned = std::make_shared<std::atomic<bool>>(false);
    NameLookup::setPinFunction([pins] { ++*pins; return true; });
    NameLookup::setFunction(
        [returned](const std::string& name, std::uint16_t port) -> NameLookup::Result
        {
            // Past every bound of this test.
            std::this_thread::sleep_for(name == "hung.test" ? 30s : 300ms);
            *returned = name != "hung.test";
            return {{}, {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)}};
        });
    asio::io_context io;
    int handled = 0;
    const auto count = [&handled](error_code, NameLookup::Endpoints) { ++handled; };

    NameLookup hung(io.get_executor());
    hung.start("hung.test", 80, count, 100ms);
    hung.cancel(); //< As the transport does when the lookup's limit passes.
    require(*pins == 1, "a lookup given up inside the resolver pins the library");
    NameLookup within(io.get_executor());
    within.start("within.test", 80, count, 5s);

    const auto begin = Clock::now();
    NameLookup::stopThreads();
    const auto took = Clock::now() - begin;
    require(*returned, "the stop waits for a lookup within its limit");
    require(took < 3s, "the stop waits for the pinned lookup no longer than its limit");
    io.poll();
    require(handled == 1, "only the cancel is delivered: a result after the stop goes nowhere");
    std::fprintf(stderr, "stopped in time\n");
    std::fflush(stderr);
    std::_Exit(0); //< The hung lookup's thread is still asleep in the stand-in resolver.
}

TEST(NameLookupStop, WaitsForALookupAtMostItsLimitAndDropsALateResult)
{
    // In a child process of its own: the stop ends this program's lookup threads for good.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopWithLookupsInTheResolver(), ::testing::ExitedWithCode(0), "stopped in time");
}

TEST(NameLookupSystem, LocalhostIsLoopback)
{
    const NameLookup::Result result = NameLookup::systemLookup("localhost", 8080);
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_FALSE(result.endpoints.empty());
    for (const auto& endpoint: result.endpoints)
    {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
        EXPECT_EQ(endpoint.port(), 8080);
    }
}

} // namespace
} // namespace lumo::onvif::session_detail::test
