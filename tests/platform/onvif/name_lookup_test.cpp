// Name lookups against a scripted DNS server on 127.0.0.1 (and the hosts file): what the handler
// gets and when, that a lookup ends by its limit, at a cancel or with its object, leaving no
// socket behind, and that hung lookups hold no other.

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <platform/onvif/name_cache.h>
#include <platform/onvif/name_lookup.h>
#include <platform/utils/ini.h>
#include <support/free_loopback_port.h>
#include <support/recording_logger.h>
#include <support/scripted_dns_server.h>

namespace lumo::onvif::session_detail::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using lumo::test::ScriptedDnsServer;

/// Entries of a /proc/self folder: descriptors or threads of this process.
std::size_t entriesOf(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry: std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

std::size_t openDescriptors()
{
    return entriesOf("/proc/self/fd");
}

asio::ip::tcp::endpoint endpoint(const char* address, std::uint16_t port)
{
    return asio::ip::tcp::endpoint(asio::ip::make_address(address), port);
}

/// What one lookup's handler got, and when.
struct Outcome
{
    int calls = 0;
    error_code error;
    NameLookup::Endpoints endpoints;
    Clock::duration took{};
};

/// Lookups asked of a scripted server (the `dnsServers` setting names it while a test runs), on
/// an io_context this thread runs.
class NameLookupTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The context's reactor and timer descriptors, made with its first I/O object, are not
        // the lookups'.
        asio::steady_timer warmUp(io);
        m_savedServers = lumo::utils::ini().dnsServers;
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(dns.server());
    }

    void TearDown() override { lumo::utils::mutableIni().dnsServers = m_savedServers; }

    NameLookup::Handler recordInto(const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome, begin = Clock::now()](error_code error, NameLookup::Endpoints endpoints)
        {
            ++outcome->calls;
            outcome->error = error;
            outcome->endpoints = std::move(endpoints);
            outcome->took = Clock::now() - begin;
        };
    }

    /// Runs the context's handlers until every outcome has a call, or `timeout` passes.
    void runUntilCalled(const std::vector<std::shared_ptr<Outcome>>& outcomes,
        std::chrono::milliseconds timeout = 5s)
    {
        const auto until = Clock::now() + timeout;
        const auto allCalled = [&outcomes]
        {
            return std::all_of(outcomes.begin(), outcomes.end(),
                [](const auto& outcome) { return outcome->calls > 0; });
        };
        while (!allCalled() && Clock::now() < until)
        {
            io.restart();
            io.run_for(5ms);
        }
    }

    /// One lookup of `name`, run to its handler.
    Outcome lookUp(const std::string& name, std::chrono::milliseconds limit = NameLookup::kLimit)
    {
        NameLookup lookup(io.get_executor());
        const auto outcome = std::make_shared<Outcome>();
        lookup.start(name, kPort, recordInto(outcome), limit);
        runUntilCalled({outcome}, limit + 2s);
        return *outcome;
    }

    static constexpr std::uint16_t kPort = 8080;

    /// Runs the context's handlers for `duration`, also while it has nothing to run.
    void runFor(std::chrono::milliseconds duration)
    {
        const auto work = asio::make_work_guard(io);
        io.restart();
        io.run_for(duration);
    }

    ScriptedDnsServer dns;
    asio::io_context io;

private:
    QString m_savedServers;
};

TEST(NameLookupParse, HostTextsOfEndpoints)
{
    const unsigned long lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u) << "the loopback interface has no index";
    const std::string tooLong = std::string(250, 'a') + ".com";
    struct Case
    {
        std::string_view host;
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
        // Never handed to a DNS server: what would cut or bend the name on its way.
        {"camera\0.example"sv, nullptr, 0, nullptr, "invalid host name"},
        {"camera example", nullptr, 0, nullptr, "invalid host name"},
        {"camera\n.example", nullptr, 0, nullptr, "invalid host name"},
        {"camera.example\x7f", nullptr, 0, nullptr, "invalid host name"},
        {tooLong, nullptr, 0, nullptr, "invalid host name"}, //< 254 characters, no final dot.
        {"camera.example.", nullptr, 0, "camera.example."},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(std::string(c.host));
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

TEST_F(NameLookupTest, HostsFileNameIsPostedToTheExecutorAndAsksNoServer)
{
    NameLookup lookup(io.get_executor());
    const auto outcome = std::make_shared<Outcome>();
    lookup.start("localhost", 8080, recordInto(outcome));
    EXPECT_EQ(outcome->calls, 0) << "called inside start";
    runUntilCalled({outcome});
    ASSERT_EQ(outcome->calls, 1);
    ASSERT_FALSE(outcome->error) << outcome->error.message();
    ASSERT_FALSE(outcome->endpoints.empty());
    for (const auto& found: outcome->endpoints)
    {
        EXPECT_TRUE(found.address().is_loopback()) << found.address().to_string();
        EXPECT_EQ(found.port(), 8080);
    }
    EXPECT_EQ(dns.queries(), 0) << "a name of the hosts file went to DNS";
}

// Every case runs at once, each with its own lookup: the slow ones bound the test's time.
TEST_F(NameLookupTest, WhatTheServerSaysAndWhenTheHandlerHearsIt)
{
    struct Case
    {
        const char* name;
        ScriptedDnsServer::Script script;
        std::chrono::milliseconds limit;
        error_code error;
        NameLookup::Endpoints endpoints;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    using Mode = ScriptedDnsServer::Mode;
    // IPv6 first, whatever order the server gave (and, where this host has no IPv6, its attempt
    // fails at once).
    const NameLookup::Endpoints bothFamilies{endpoint("::1", kPort), endpoint("127.0.0.1", kPort)};
    const Case cases[] = {
        {"two.lumo.test", {Mode::answer, {"127.0.0.2", "127.0.0.1"}, 0ms}, 5s, {},
            {endpoint("127.0.0.2", kPort), endpoint("127.0.0.1", kPort)}, 0ms, 1000ms},
        {"dual.lumo.test", {Mode::answer, {"127.0.0.1", "::1"}, 0ms}, 5s, {}, bothFamilies,
            0ms, 1000ms},
        {"dual-reversed.lumo.test", {Mode::answer, {"::1", "127.0.0.1"}, 0ms}, 5s, {},
            bothFamilies, 0ms, 1000ms},
        {"v6.lumo.test", {Mode::answer, {"::1"}, 0ms}, 5s, {}, {endpoint("::1", kPort)}, 0ms,
            1000ms},
        {"twice.lumo.test", {Mode::answer, {"127.0.0.1", "127.0.0.1"}, 0ms}, 5s, {},
            {endpoint("127.0.0.1", kPort)}, 0ms, 1000ms},
        {"late.lumo.test", {Mode::answer, {"127.0.0.1"}, 1500ms}, 5s, {},
            {endpoint("127.0.0.1", kPort)}, 1400ms, 3000ms},
        {"hung.lumo.test", {Mode::silent, {}, 0ms}, 1500ms, asio::error::timed_out, {}, 1400ms,
            2500ms},
        {"late-past-limit.lumo.test", {Mode::answer, {"127.0.0.1"}, 3000ms}, 1500ms,
            asio::error::timed_out, {}, 1400ms, 2500ms},
        {"missing.lumo.test", {Mode::noSuchName, {}, 0ms}, 5s, asio::error::host_not_found, {},
            0ms, 1000ms},
        {"empty.lumo.test", {Mode::answer, {}, 0ms}, 5s, asio::error::host_not_found, {}, 0ms,
            1000ms},
    };
    std::vector<std::unique_ptr<NameLookup>> lookups;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const Case& c: cases)
    {
        dns.set(c.name, c.script);
        lookups.push_back(std::make_unique<NameLookup>(io.get_executor()));
        outcomes.push_back(std::make_shared<Outcome>());
        lookups.back()->start(c.name, kPort, recordInto(outcomes.back()), c.limit);
    }
    runUntilCalled(outcomes, 8s);
    runFor(50ms); //< No second call.
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        const Outcome& outcome = *outcomes[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, c.error) << outcome.error.message();
        EXPECT_EQ(outcome.endpoints, c.endpoints);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost);
        EXPECT_GE(dns.queries(c.name), 1) << "not asked of the scripted server";
    }
}

TEST_F(NameLookupTest, NoServerListeningFailsAtOnce)
{
    // A port nobody listens on: the refusal comes back as an ICMP error, not as silence.
    lumo::utils::mutableIni().dnsServers =
        QString("127.0.0.1:%1").arg(lumo::test::freeLoopbackPort(SOCK_DGRAM));

    NameLookup lookup(io.get_executor());
    const auto outcome = std::make_shared<Outcome>();
    lookup.start("camera.lumo.test", 80, recordInto(outcome), 5s);
    runUntilCalled({outcome});
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, asio::error::host_not_found_try_again) << outcome->error.message();
    EXPECT_LT(outcome->took, 1s);
}

// The sockets go with the lookup, at once; a late answer finds nothing.
TEST_F(NameLookupTest, CancelEndsTheLookupAtOnce)
{
    dns.answer("late.lumo.test", {"127.0.0.1"}, 300ms);
    const std::size_t descriptors = openDescriptors();
    NameLookup lookup(io.get_executor());
    const auto outcome = std::make_shared<Outcome>();
    lookup.start("late.lumo.test", 80, recordInto(outcome));
    EXPECT_GT(openDescriptors(), descriptors) << "the query's socket";
    lookup.cancel();
    EXPECT_EQ(openDescriptors(), descriptors) << "a socket outlived the cancel";
    EXPECT_EQ(outcome->calls, 0) << "called inside cancel";
    runUntilCalled({outcome});
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, asio::error::operation_aborted);
    EXPECT_LT(outcome->took, 100ms);
    runFor(500ms); //< The answer comes meanwhile.
    EXPECT_EQ(outcome->calls, 1);
    lookup.cancel(); //< Nothing pending: nothing happens.
    runFor(10ms);
    EXPECT_EQ(outcome->calls, 1);

    // A new lookup on the same object works as the first would have.
    dns.answer("camera.lumo.test", {"127.0.0.1"});
    const auto next = std::make_shared<Outcome>();
    lookup.start("camera.lumo.test", 80, recordInto(next));
    runUntilCalled({next});
    EXPECT_EQ(next->endpoints, NameLookup::Endpoints{endpoint("127.0.0.1", 80)});
}

// As the transport does at a stop: the lookup goes with its object, its handler unrun; and with a
// synchronous exchange the context goes right after it, with the lookup's handlers still queued.
TEST_F(NameLookupTest, DestroyedWithALookupInProgress)
{
    dns.silence("hung.lumo.test");
    dns.answer("late.lumo.test", {"127.0.0.1"}, 200ms);
    const std::size_t descriptors = openDescriptors();
    const auto handlerState = std::make_shared<int>(0);
    const auto keep = [handlerState](const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome, handlerState](error_code, NameLookup::Endpoints) { ++outcome->calls; };
    };
    const long handlerShares = handlerState.use_count();
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const char* name: {"hung.lumo.test", "late.lumo.test"})
    {
        SCOPED_TRACE(name);
        auto lookup = std::make_unique<NameLookup>(io.get_executor());
        outcomes.push_back(std::make_shared<Outcome>());
        lookup->start(name, 80, keep(outcomes.back()));
        lookup.reset();
        EXPECT_EQ(openDescriptors(), descriptors);
        {
            asio::io_context own;
            NameLookup onOwn(own.get_executor());
            outcomes.push_back(std::make_shared<Outcome>());
            onOwn.start(name, 80, keep(outcomes.back()));
            own.poll(); //< Whatever is ready runs; the rest stays queued.
        }
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    runFor(400ms);
    for (const auto& outcome: outcomes)
        EXPECT_EQ(outcome->calls, 0);
    EXPECT_EQ(handlerState.use_count(), handlerShares) << "a dropped handler was kept";
}

// A requester may hand the lookup to its own handler, to keep it until the handler has run: the
// lookup then goes on the I/O thread, as the handler does, whichever way it ended.
TEST_F(NameLookupTest, AHandlerMayOwnItsLookup)
{
    dns.answer("camera.lumo.test", {"127.0.0.1"});
    dns.silence("hung.lumo.test");
    enum class End { answered, cancelled, limit };
    for (const End end: {End::answered, End::cancelled, End::limit})
    {
        SCOPED_TRACE(static_cast<int>(end));
        auto lookup = std::make_shared<NameLookup>(io.get_executor());
        const std::weak_ptr<NameLookup> watched = lookup;
        const auto outcome = std::make_shared<Outcome>();
        lookup->start(end == End::answered ? "camera.lumo.test" : "hung.lumo.test", 80,
            [owned = lookup, record = recordInto(outcome)](
                error_code error, NameLookup::Endpoints endpoints) mutable
            { record(error, std::move(endpoints)); },
            200ms);
        lookup.reset();
        if (end == End::cancelled)
            watched.lock()->cancel();
        runUntilCalled({outcome});
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->error,
            end == End::answered ? error_code()
                : end == End::cancelled ? error_code(asio::error::operation_aborted)
                                        : error_code(asio::error::timed_out));
        runFor(10ms);
        EXPECT_TRUE(watched.expired()) << "the lookup outlived its handler";
    }
}

// Hung lookups take no thread and hold nothing of another; each still ends at its own limit, and
// its sockets with it.
TEST_F(NameLookupTest, FiftyHungLookupsHoldNoLookupOfANameThatResolves)
{
    constexpr std::size_t kHung = 50;
    constexpr auto kLimit = 2s;
    dns.silence("hung.lumo.test");
    dns.answer("camera.lumo.test", {"127.0.0.1"});
    const std::size_t descriptors = openDescriptors();
    const std::size_t threads = entriesOf("/proc/self/task");

    const auto begin = Clock::now();
    std::vector<std::unique_ptr<NameLookup>> hung;
    std::vector<std::shared_ptr<Outcome>> hungOutcomes;
    for (std::size_t i = 0; i < kHung; ++i)
    {
        hung.push_back(std::make_unique<NameLookup>(io.get_executor()));
        hungOutcomes.push_back(std::make_shared<Outcome>());
        hung.back()->start("hung.lumo.test", 80, recordInto(hungOutcomes.back()), kLimit);
    }
    EXPECT_EQ(entriesOf("/proc/self/task"), threads) << "lookups started threads";

    NameLookup byServer(io.get_executor());
    NameLookup byHostsFile(io.get_executor());
    const auto served = std::make_shared<Outcome>();
    const auto fromFile = std::make_shared<Outcome>();
    byServer.start("camera.lumo.test", 80, recordInto(served));
    byHostsFile.start("localhost", 80, recordInto(fromFile));
    runUntilCalled({served, fromFile});
    EXPECT_LT(Clock::now() - begin, 1s);
    EXPECT_FALSE(served->error) << served->error.message();
    EXPECT_FALSE(fromFile->error) << fromFile->error.message();
    for (const auto& outcome: hungOutcomes)
        EXPECT_EQ(outcome->calls, 0);

    runUntilCalled(hungOutcomes, kLimit + 3s);
    const auto took = Clock::now() - begin;
    for (const auto& outcome: hungOutcomes)
    {
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->error, asio::error::timed_out) << outcome->error.message();
    }
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit + 1s) << "hung lookups went past their limit";
    EXPECT_EQ(openDescriptors(), descriptors) << "a hung lookup left its socket";
    // They waited for one query per family (and its tries), not one each.
    EXPECT_GE(dns.queries("hung.lumo.test"), 2);
    EXPECT_LE(dns.queries("hung.lumo.test"), 6);
}

// The requester's thread is not the executor's (a fiber starts on the server's thread): starts,
// cancels and destructions race the handlers that run on the I/O thread.
TEST_F(NameLookupTest, RequesterAndExecutorOnDifferentThreads)
{
    dns.answer("camera.lumo.test", {"127.0.0.1"});
    dns.answer("late.lumo.test", {"127.0.0.1"}, 5ms);
    const auto work = asio::make_work_guard(io);
    std::thread ioThread([this] { io.run(); });

    constexpr int kRounds = 200;
    std::vector<std::shared_ptr<std::atomic<int>>> calls;
    std::vector<std::shared_ptr<std::atomic<bool>>> succeeded;
    for (int i = 0; i < kRounds; ++i)
    {
        calls.push_back(std::make_shared<std::atomic<int>>(0));
        succeeded.push_back(std::make_shared<std::atomic<bool>>(false));
        auto lookup = std::make_unique<NameLookup>(io.get_executor());
        lookup->start(i % 2 ? "late.lumo.test" : "camera.lumo.test", 80,
            [count = calls.back(), ok = succeeded.back()](error_code error, NameLookup::Endpoints)
            {
                *ok = !error;
                ++*count;
            });
        switch (i % 4)
        {
            case 0: //< Cancelled at once (or answered just before).
                lookup->cancel();
                break;
            case 1: //< Destroyed at once: its handler runs only if it was posted already.
                break;
            case 2: //< Destroyed after its answer.
                for (const auto until = Clock::now() + 5s;
                    *calls.back() == 0 && Clock::now() < until;)
                {
                    std::this_thread::sleep_for(100us);
                }
                break;
            default: //< Cancelled about when the answer comes.
                std::this_thread::sleep_for(std::chrono::microseconds(i * 25));
                lookup->cancel();
                break;
        }
        lookup.reset();
    }
    const auto settled = [&]
    {
        for (int i = 0; i < kRounds; ++i)
        {
            if (i % 4 != 1 && *calls[i] == 0)
                return false;
        }
        return true;
    };
    for (const auto until = Clock::now() + 5s; !settled() && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms); //< No second call comes.
    io.stop();
    ioThread.join();
    for (int i = 0; i < kRounds; ++i)
    {
        SCOPED_TRACE(i);
        if (i % 4 == 1)
            EXPECT_LE(*calls[i], 1);
        else
            EXPECT_EQ(*calls[i], 1);
        if (i % 4 == 2)
        {
            EXPECT_TRUE(*succeeded[i]);
        }
    }
}

// One family's answer is used once the other has had the resolution delay; one that answers later
// still reaches the follower, and one that never answers holds nothing up.
TEST_F(NameLookupTest, EachFamilyIsUsedAsItAnswers)
{
    using Mode = ScriptedDnsServer::Mode;
    struct Case
    {
        const char* name;
        ScriptedDnsServer::Script script;
        NameLookup::Endpoints first; //< What the handler gets.
        std::chrono::milliseconds firstAtMost;
        NameLookup::Endpoints more; //< What the follower gets later.
        std::chrono::milliseconds lastAtLeast; //< When the follower hears there is no more.
    };
    ScriptedDnsServer::Script noAaaa{Mode::answer, {"127.0.0.1"}};
    noAaaa.ignoreAaaa = true;
    ScriptedDnsServer::Script noA{Mode::answer, {"::1"}};
    noA.ignoreA = true;
    ScriptedDnsServer::Script lateAaaa{Mode::answer, {"127.0.0.1", "::1"}};
    lateAaaa.aaaaDelay = 300ms;
    ScriptedDnsServer::Script soonAaaa{Mode::answer, {"127.0.0.1", "127.0.0.2", "::1"}};
    soonAaaa.aaaaDelay = 10ms;
    constexpr auto kLimit = 1500ms;
    const Case cases[] = {
        {"no-aaaa.lumo.test", noAaaa, {endpoint("127.0.0.1", kPort)}, 300ms, {}, kLimit - 100ms},
        {"no-a.lumo.test", noA, {endpoint("::1", kPort)}, 300ms, {}, kLimit - 100ms},
        {"late-aaaa.lumo.test", lateAaaa, {endpoint("127.0.0.1", kPort)}, 250ms,
            {endpoint("::1", kPort)}, 250ms},
        // Within the delay: one list, the families in turn.
        {"soon-aaaa.lumo.test", soonAaaa,
            {endpoint("::1", kPort), endpoint("127.0.0.1", kPort), endpoint("127.0.0.2", kPort)},
            300ms, {}, 0ms},
    };
    struct Followed
    {
        int calls = 0;
        NameLookup::Endpoints endpoints;
        bool last = false;
        Clock::duration lastAt{};
    };
    std::vector<std::unique_ptr<NameLookup>> lookups;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<Followed>> followed;
    std::vector<bool> pendingAfterFirst(std::size(cases));
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        dns.set(cases[i].name, cases[i].script);
        lookups.push_back(std::make_unique<NameLookup>(io.get_executor()));
        outcomes.push_back(std::make_shared<Outcome>());
        followed.push_back(std::make_shared<Followed>());
        NameLookup* const lookup = lookups.back().get();
        lookup->start(cases[i].name, kPort,
            [&, i, lookup, record = recordInto(outcomes.back())](
                error_code error, NameLookup::Endpoints endpoints) mutable
            {
                record(error, std::move(endpoints));
                pendingAfterFirst[i] = lookup->pending();
                lookup->follow(
                    [state = followed[i], begin](NameLookup::Endpoints more, bool last)
                    {
                        ++state->calls;
                        state->endpoints.insert(state->endpoints.end(), more.begin(), more.end());
                        state->last = last;
                        if (last)
                            state->lastAt = Clock::now() - begin;
                    });
            },
            kLimit);
    }
    runUntilCalled(outcomes, 3s);
    runFor(kLimit + 200ms);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcomes[i]->calls, 1);
        EXPECT_FALSE(outcomes[i]->error) << outcomes[i]->error.message();
        EXPECT_EQ(outcomes[i]->endpoints, c.first);
        EXPECT_LE(outcomes[i]->took, c.firstAtMost) << "waited for the other family";
        const bool expectMore = c.lastAtLeast > 0ms;
        EXPECT_EQ(pendingAfterFirst[i], expectMore);
        if (!expectMore)
        {
            EXPECT_EQ(followed[i]->calls, 0);
            continue;
        }
        EXPECT_EQ(followed[i]->endpoints, c.more);
        EXPECT_TRUE(followed[i]->last);
        EXPECT_GE(followed[i]->lastAt, c.lastAtLeast);
    }
}

// A server that refuses or never answers ahead of one that does costs about a second per lookup
// (c-ares's own default is 5 s), then the next is asked; resolv.conf's options (here through
// RES_OPTIONS, which c-ares reads as it does resolv.conf) still hold: "timeout2" waits 2 s.
TEST_F(NameLookupTest, ADeadFirstServerCostsASecond)
{
    ScriptedDnsServer silent;
    silent.setSilent(true);
    struct Case
    {
        const char* what; //< Also the name's first label: each case asks anew.
        std::string servers;
        const char* resOptions;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    const Case cases[] = {
        {"refusing", ScriptedDnsServer::refusingServer() + "," + dns.server(), nullptr, 0ms,
            1500ms},
        {"silent", silent.server() + "," + dns.server(), nullptr, 900ms, 1500ms},
        {"timeout2", silent.server() + "," + dns.server(), "timeout:2",
            1900ms, 2600ms},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        if (c.resOptions)
            ::setenv("RES_OPTIONS", c.resOptions, 1);
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(c.servers);
        const std::string name = std::string(c.what) + ".lumo.test";
        dns.answer(name, {"127.0.0.1"});
        const Outcome outcome = lookUp(name, 5s);
        ::unsetenv("RES_OPTIONS");
        EXPECT_FALSE(outcome.error) << outcome.error.message();
        EXPECT_EQ(outcome.endpoints, NameLookup::Endpoints{endpoint("127.0.0.1", kPort)});
        EXPECT_GE(outcome.took, c.atLeast);
        EXPECT_LE(outcome.took, c.atMost);
    }
}

// Frequent lookups of a name ask the servers once per TTL (at least a second), not per lookup;
// "no such name" is kept too.
TEST_F(NameLookupTest, AnswersAreKeptForTheirTime)
{
    ScriptedDnsServer::Script shortLived{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
    shortLived.ttl = 1;
    ScriptedDnsServer::Script noTtl = shortLived;
    noTtl.ttl = 0;
    dns.set("ttl1.lumo.test", shortLived);
    dns.set("ttl0.lumo.test", noTtl);
    dns.noSuchName("missing.lumo.test");
    constexpr auto kRun = 2600ms;
    int lookups = 0;
    for (const auto until = Clock::now() + kRun; Clock::now() < until; ++lookups)
    {
        for (const char* name: {"ttl1.lumo.test", "ttl0.lumo.test"})
        {
            const Outcome outcome = lookUp(name);
            ASSERT_FALSE(outcome.error) << name << ": " << outcome.error.message();
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(lookups, 30);
    // A flight at 0, 1 and 2 s, two queries each; one more for a lookup that met an expiry late.
    EXPECT_LE(dns.queries("ttl1.lumo.test"), 8);
    EXPECT_GE(dns.queries("ttl1.lumo.test"), 4);
    EXPECT_LE(dns.queries("ttl0.lumo.test"), 8);

    EXPECT_EQ(lookUp("missing.lumo.test").error, asio::error::host_not_found);
    const int asked = dns.queries("missing.lumo.test");
    dns.answer("missing.lumo.test", {"127.0.0.1"});
    EXPECT_EQ(lookUp("missing.lumo.test").error, asio::error::host_not_found)
        << "\"no such name\" was not kept";
    EXPECT_EQ(dns.queries("missing.lumo.test"), asked);
}

// Concurrent lookups of a name wait for one query; one of them going (the one that asks, or one
// that waits) ends no other's.
TEST_F(NameLookupTest, ConcurrentLookupsShareOneQuery)
{
    for (const bool cancelTheAsking: {false, true})
    {
        SCOPED_TRACE(cancelTheAsking ? "the asking one cancelled" : "a waiting one cancelled");
        const std::string name = cancelTheAsking ? "shared1.lumo.test" : "shared2.lumo.test";
        dns.answer(name, {"127.0.0.1"}, 200ms);
        std::vector<std::unique_ptr<NameLookup>> lookups;
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < 4; ++i)
        {
            lookups.push_back(std::make_unique<NameLookup>(io.get_executor()));
            outcomes.push_back(std::make_shared<Outcome>());
            lookups.back()->start(name, kPort, recordInto(outcomes.back()));
        }
        lookups[cancelTheAsking ? 0 : 1]->cancel();
        runUntilCalled(outcomes);
        for (std::size_t i = 0; i < outcomes.size(); ++i)
        {
            SCOPED_TRACE(i);
            ASSERT_EQ(outcomes[i]->calls, 1);
            if (i == (cancelTheAsking ? 0u : 1u))
            {
                EXPECT_EQ(outcomes[i]->error, asio::error::operation_aborted);
                continue;
            }
            EXPECT_FALSE(outcomes[i]->error) << outcomes[i]->error.message();
            EXPECT_EQ(outcomes[i]->endpoints, NameLookup::Endpoints{endpoint("127.0.0.1", kPort)});
            EXPECT_LT(outcomes[i]->took, 1s);
        }
        // The asking one's going makes one of the others ask anew.
        EXPECT_EQ(dns.queries(name), cancelTheAsking ? 4 : 2);
    }
}

// When the servers fail, a name answered before gets that answer, the first such use logged; a
// name that no longer exists does not.
TEST_F(NameLookupTest, LastAnswerServesWhileTheServersFail)
{
    lumo::test::ScopedRecordingLogger logger(4);
    struct Case
    {
        const char* name;
        std::function<void(ScriptedDnsServer&, const std::string&)> fail;
        error_code error;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    const Case cases[] = {
        {"servfail.lumo.test", [](ScriptedDnsServer& dns, const std::string& name)
            { dns.serverFailure(name); }, {}, 0ms, 500ms},
        {"silent.lumo.test", [](ScriptedDnsServer& dns, const std::string& name)
            { dns.silence(name); }, {}, NameLookup::kStaleWait - 100ms,
            NameLookup::kStaleWait + 500ms},
        // "No AAAA" comes at once while A goes unanswered: not an answer that the name has no
        // address.
        {"a-silent.lumo.test", [](ScriptedDnsServer& dns, const std::string& name)
            {
                ScriptedDnsServer::Script noA{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
                noA.ignoreA = true;
                dns.set(name, noA);
            }, {}, NameLookup::kStaleWait - 100ms, NameLookup::kStaleWait + 500ms},
        {"gone.lumo.test", [](ScriptedDnsServer& dns, const std::string& name)
            { dns.noSuchName(name); }, asio::error::host_not_found, 0ms, 500ms},
    };
    ScriptedDnsServer::Script shortLived{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
    shortLived.ttl = 1;
    for (const Case& c: cases)
    {
        dns.set(c.name, shortLived);
        ASSERT_FALSE(lookUp(c.name).error);
        c.fail(dns, c.name);
    }
    std::this_thread::sleep_for(NameCache::kMinTtl + 100ms);
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i)
        {
            const int asked = dns.queries(c.name);
            const Outcome outcome = lookUp(c.name, 5s);
            EXPECT_EQ(outcome.error, c.error) << outcome.error.message();
            if (c.error)
                continue;
            EXPECT_EQ(outcome.endpoints, NameLookup::Endpoints{endpoint("127.0.0.1", kPort)});
            if (i == 0)
            {
                EXPECT_GE(outcome.took, c.atLeast);
                EXPECT_LE(outcome.took, c.atMost);
            }
            else
            {
                EXPECT_LT(outcome.took, 100ms) << "the stale answer was not kept for a while";
                EXPECT_EQ(dns.queries(c.name), asked);
            }
        }
        EXPECT_EQ(logger->count(QString("Name lookup of %1: the DNS servers fail").arg(c.name)),
            c.error ? 0 : 1);
    }
}

// The address that connected goes first, until a connect to it fails or the answer drops it.
TEST_F(NameLookupTest, TheAddressThatConnectedGoesFirst)
{
    ScriptedDnsServer::Script two{ScriptedDnsServer::Mode::answer, {"127.0.0.2", "127.0.0.1"}};
    two.ttl = 1;
    dns.set("two.lumo.test", two);
    const NameLookup::Endpoints inOrder{endpoint("127.0.0.2", kPort), endpoint("127.0.0.1", kPort)};
    const NameLookup::Endpoints preferred{endpoint("127.0.0.1", kPort), endpoint("127.0.0.2", kPort)};
    NameLookup lookup(io.get_executor());
    const auto next = [&]
    {
        const auto outcome = std::make_shared<Outcome>();
        lookup.start("two.lumo.test", kPort, recordInto(outcome));
        runUntilCalled({outcome});
        return outcome->endpoints;
    };
    EXPECT_EQ(next(), inOrder);
    lookup.connected(asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(next(), preferred);
    EXPECT_EQ(next(), preferred);
    lookup.connectFailed();
    EXPECT_EQ(next(), inOrder);
    lookup.connected(asio::ip::make_address("127.0.0.1"));
    two.addresses = {"127.0.0.3", "127.0.0.2"};
    dns.set("two.lumo.test", two);
    std::this_thread::sleep_for(NameCache::kMinTtl + 100ms);
    EXPECT_EQ(next(), (NameLookup::Endpoints{endpoint("127.0.0.3", kPort), endpoint("127.0.0.2", kPort)}));
    lookup.connected(asio::ip::make_address("127.0.0.9")); //< Not of the name: nothing changes.
    EXPECT_EQ(next(), (NameLookup::Endpoints{endpoint("127.0.0.3", kPort), endpoint("127.0.0.2", kPort)}));
}

// What a DNS filter answers for a blocked name, and other addresses no camera has, are left out.
TEST_F(NameLookupTest, AddressesNoCameraCanHaveAreLeftOut)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> addresses;
        NameLookup::Endpoints endpoints; //< Empty: the lookup fails, naming what came.
    };
    const Case cases[] = {
        {"blocked.lumo.test", {"0.0.0.0"}, {}},
        {"blocked6.lumo.test", {"::"}, {}},
        {"mixed.lumo.test", {"0.0.0.0", "255.255.255.255", "224.0.0.1", "127.0.0.1", "ff02::1",
            "fe80::1", "::1"}, {endpoint("::1", kPort), endpoint("127.0.0.1", kPort)}},
        {"unusable.lumo.test", {"255.255.255.255", "239.1.2.3", "ff05::2", "fe80::1"}, {}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        dns.answer(c.name, c.addresses);
        NameLookup lookup(io.get_executor());
        const auto outcome = std::make_shared<Outcome>();
        lookup.start(c.name, kPort, recordInto(outcome));
        runUntilCalled({outcome});
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->endpoints, c.endpoints);
        if (!c.endpoints.empty())
        {
            EXPECT_FALSE(outcome->error) << outcome->error.message();
            continue;
        }
        EXPECT_EQ(outcome->error, NameLookup::makeError(NameLookup::Error::noUsableAddress));
        const std::string text = lookup.failureText();
        EXPECT_TRUE(text.starts_with(std::string(c.name) + " resolves to no usable address ("))
            << text;
        for (const std::string& address: c.addresses)
            EXPECT_NE(text.find(address), std::string::npos) << text;
    }
    EXPECT_EQ(lookUp("blocked.lumo.test").error,
        NameLookup::makeError(NameLookup::Error::noUsableAddress)) << "not kept as a failure";
}

} // namespace
} // namespace lumo::onvif::session_detail::test
