// Cameras given by name, through sessions on the fixture's aio thread and on the calling thread,
// with names from a scripted DNS server on 127.0.0.1.

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <platform/onvif/name_lookup.h>
#include <platform/utils/ini.h>
#include <support/scripted_dns_server.h>
#include <support/silent_listener.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Clock = std::chrono::steady_clock;
using lumo::test::ScriptedDnsServer;
using lumo::test::SilentListener;

constexpr char kHungName[] = "hung.camera.test";
constexpr char kCameraName[] = "camera.test";
constexpr char kMissingName[] = "missing.camera.test";

/// Sessions on the fixture's aio thread, with a DNS server that never answers for kHungName, says
/// kMissingName does not exist and answers kCameraName with the simulated camera's address.
class NameLookupSessionTest: public SessionTest
{
protected:
    struct Peer
    {
        std::unique_ptr<Context> context;
        std::unique_ptr<Session> session;
    };

    void SetUp() override
    {
        SessionTest::SetUp();
        m_savedServers = lumo::utils::ini().dnsServers;
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(dns.server());
        dns.silence(kHungName);
        dns.noSuchName(kMissingName);
        dns.answer(kCameraName, {"127.0.0.1"});
    }

    void TearDown() override
    {
        for (Peer* peer: {&m_hung, &m_other})
        {
            if (peer->session)
                peer->session->pleaseStopSync();
            peer->session.reset();
        }
        SessionTest::TearDown();
        lumo::utils::mutableIni().dnsServers = m_savedServers;
    }

    std::string urlOn(const std::string& host, const std::string& path = "/onvif/device_service")
    {
        return "http://" + host + ":" + std::to_string(camera.port()) + path;
    }

    static Peer makePeer(const std::string& url, Timeouts timeouts,
        lumo::network::aio::AioThread& aioThread)
    {
        Context::Params params;
        params.url = lumo::Url(url);
        params.timeouts = timeouts;
        Peer peer;
        peer.context = std::make_unique<Context>(std::move(params));
        peer.session = std::make_unique<Session>(peer.context.get(), &aioThread);
        return peer;
    }

    /// Makes `peer` the fixture's session (the request makers build on it) and back.
    void swapIn(Peer& peer)
    {
        std::swap(session, peer.session);
        std::swap(context, peer.context);
    }

    RequestOf<services::PullPointSubscription::PullMessages>* barePull(Session& on)
    {
        auto* request = on.createRequest<services::PullPointSubscription::PullMessages>();
        request->Timeout = 1000;
        request->MessageLimit = 10;
        return request;
    }

    static std::chrono::milliseconds since(Clock::time_point begin)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }

    ScriptedDnsServer dns;
    Peer m_hung;
    Peer m_other;

private:
    QString m_savedServers;
};

// Fiber path: a camera whose name never resolves fails at its connect limit, while cameras on the
// same aio thread, by address and by name, are served meanwhile.
TEST_F(NameLookupSessionTest, HungLookupEndsAtTheConnectLimitAndHoldsNoOtherCamera)
{
    // By address: no lookup at all.
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(dns.queries(), 0);

    constexpr auto kLimit = 2s;
    m_hung = makePeer(urlOn(kHungName), Timeouts(kLimit, kLimit, kLimit, 1s), aioThread);
    const auto begin = Clock::now();
    auto hung = std::make_shared<AsyncResult<ResponseOf<services::PullPointSubscription::PullMessages>>>();
    std::atomic<Clock::duration> hungTook{};
    m_hung.session->executeAsync(barePull(*m_hung.session),
        to(urlOn(kHungName, "/onvif/subscription/1")),
        [hung, begin, &hungTook](auto* response)
        {
            hungTook = Clock::now() - begin;
            std::lock_guard lock(hung->mutex);
            ++hung->calls;
            hung->response = response;
            hung->changed.notify_all();
        });

    EXPECT_TRUE(run(makePull(address), to(address))) << describeFault(session->engine()).toStdString();

    // By name, looked up while the other lookup hangs.
    m_other = makePeer(urlOn(kCameraName), Timeouts(), aioThread);
    swapIn(m_other);
    auto* create = session->createRequest<services::Event::CreatePullPointSubscription>();
    create->InitialTerminationTime = session->createText("PT600S");
    makeHeader(urlOn(kCameraName),
        std::string(kEventServiceNamespace) + "/EventPortType/CreatePullPointSubscriptionRequest");
    const auto* created = run(create);
    ASSERT_TRUE(created && created->SubscriptionReference.Address)
        << describeFault(session->engine()).toStdString();
    const std::string reported = created->SubscriptionReference.Address;
    std::string byName = reported;
    byName.replace(byName.find("127.0.0.1"), 9, kCameraName);
    EXPECT_TRUE(run(makePull(reported), to(byName))) << describeFault(session->engine()).toStdString();
    swapIn(m_other);
    const auto othersTook = since(begin);
    EXPECT_EQ(hung->callCount(), 0) << "the others took " << othersTook.count() << " ms";

    ASSERT_TRUE(hung->waitForCall(kLimit + 5s));
    EXPECT_FALSE(hung->response);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(hungTook.load());
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit + 1500ms) << "the lookup held the request past its connect limit";
    EXPECT_EQ(describeFault(m_hung.session->engine()).toStdString(),
        "connect: name lookup of hung.camera.test: timed out: no answer within the connect limit of 2s");
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// Synchronous path (the server's thread): the same limit, for each request of a service lookup too.
TEST_F(NameLookupSessionTest, SynchronousRequestsGiveUpOnAHungLookupInTime)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.setPullMode(Camera::PullMode::Hold);
    const auto pull = start(makePull(address), to(address)); //< On the aio thread meanwhile.

    m_hung = makePeer(urlOn(kHungName), Timeouts(1s, 1s, 1s, 1s), aioThread);
    auto begin = Clock::now();
    EXPECT_FALSE(m_hung.session->execute(barePull(*m_hung.session),
        to(urlOn(kHungName, "/onvif/subscription/1"))));
    auto took = since(begin);
    EXPECT_LT(took, 2500ms) << "the lookup held the server's thread past the connect limit";
    EXPECT_GE(took, 900ms);
    EXPECT_TRUE(describeFault(m_hung.session->engine()).contains("name lookup of hung.camera.test"))
        << describeFault(m_hung.session->engine()).toStdString();

    // GetServices only: a camera that cannot be reached gets no GetCapabilities after it.
    begin = Clock::now();
    EXPECT_FALSE(m_hung.session->isServiceSupported("Event", kEventServiceNamespace));
    took = since(begin);
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(dns.queries(kHungName), 4) << "two lookups, each asking for both families";

    // A name that does not exist fails at once, and says so.
    Peer missing = makePeer(urlOn(kMissingName), Timeouts(1s, 1s, 1s, 1s), aioThread);
    begin = Clock::now();
    EXPECT_FALSE(missing.session->execute(barePull(*missing.session),
        to(urlOn(kMissingName, "/onvif/subscription/1"))));
    EXPECT_LT(since(begin), 500ms);
    EXPECT_EQ(describeFault(missing.session->engine()).toStdString(),
        "connect: name lookup of missing.camera.test: Host not found (authoritative)");
    missing.session->pleaseStopSync();

    camera.answerHeldPulls();
    EXPECT_TRUE(pull->waitForCall(5s));
    EXPECT_TRUE(pull->response) << describeFault(session->engine()).toStdString();
}

// An IPv6 zone id is decoded and names the interface; literal addresses are never looked up.
TEST_F(NameLookupSessionTest, ZoneOfAnIpv6AddressNamesTheInterface)
{
    Camera ipv6Camera;
    ipv6Camera.setListenAddress("::1");
    try
    {
        ipv6Camera.start();
    }
    catch (const std::system_error& e)
    {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    const std::string port = std::to_string(ipv6Camera.port());
    const unsigned long lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);

    const std::string reachable[] = {"[::1%25lo]", "[::1%25%6C%6F]", "[::1%25" + std::to_string(lo) + "]"};
    for (const std::string& host: reachable)
    {
        SCOPED_TRACE(host);
        ipv6Camera.clearRecords();
        m_other = makePeer("http://" + host + ":" + port + "/onvif/device_service", Timeouts(), aioThread);
        EXPECT_TRUE(m_other.session->isServiceSupported("Event", kEventServiceNamespace))
            << describeFault(m_other.session->engine()).toStdString();
        EXPECT_TRUE(m_other.session->execute(
            m_other.session->createRequest<services::Event::GetEventProperties>()))
            << describeFault(m_other.session->engine()).toStdString();
        EXPECT_EQ(ipv6Camera.requests(Operation::GetServices).size(), 1);
        // The zone is this host's business: the camera is not told it.
        for (const auto& request: ipv6Camera.requests())
            EXPECT_EQ(request.httpHeader("Host").toStdString(), "[::1]:" + port);
        EXPECT_EQ(ipv6Camera.requests(Operation::GetEventProperties).size(), 1);
        m_other.session->pleaseStopSync();
        m_other.session.reset();
    }

    ipv6Camera.clearRecords();
    m_other = makePeer("http://[::1%25no-such-if]:" + port + "/onvif/device_service", Timeouts(), aioThread);
    EXPECT_FALSE(m_other.session->isServiceSupported("Event", kEventServiceNamespace));
    EXPECT_EQ(describeFault(m_other.session->engine()).toStdString(),
        "connect: no network interface \"no-such-if\" for the zone of ::1%25no-such-if");
    EXPECT_TRUE(ipv6Camera.requests().isEmpty());

    EXPECT_EQ(dns.queries(), 0);
    EXPECT_TRUE(ipv6Camera.violations().isEmpty()) << ipv6Camera.violationsText().toStdString();
}

// A camera whose DNS server answers one family and never the other is served at once: the
// connect starts once the other family has had its resolution delay. A family that answers later
// still joins the connect.
TEST_F(NameLookupSessionTest, OneFamilyNeverAnsweredCostsNothing)
{
    ScriptedDnsServer::Script noAaaa{ScriptedDnsServer::Mode::answer, {"127.0.0.1"}};
    noAaaa.ignoreAaaa = true;
    // The camera listens on IPv4 only: an IPv6 socket reaches it at its mapped address.
    ScriptedDnsServer::Script noA{ScriptedDnsServer::Mode::answer, {"::ffff:127.0.0.1"}};
    noA.ignoreA = true;
    // The IPv4 address refuses (nothing listens there); the camera's comes with the late AAAA
    // answer and joins the connect, which waits for it instead of failing.
    ScriptedDnsServer::Script lateAaaa{
        ScriptedDnsServer::Mode::answer, {"127.0.0.3", "::ffff:127.0.0.1"}};
    lateAaaa.aaaaDelay = 300ms;
    for (const auto& [name, script]: {std::pair{"no-aaaa.camera.test", noAaaa},
             std::pair{"no-a.camera.test", noA}, std::pair{"late-aaaa.camera.test", lateAaaa}})
    {
        SCOPED_TRACE(name);
        dns.set(name, script);
        m_other = makePeer(urlOn(name), Timeouts(), aioThread);
        const auto begin = Clock::now();
        EXPECT_TRUE(m_other.session->isServiceSupported("Event", kEventServiceNamespace))
            << describeFault(m_other.session->engine()).toStdString();
        EXPECT_LT(since(begin), 1s);
        m_other.session->pleaseStopSync();
        m_other.session.reset();
    }
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// A first DNS server that refuses or never answers costs about a second, once: the answer is then
// kept, and a run of requests by name gets nearly all of what one by address gets.
TEST_F(NameLookupSessionTest, ADeadFirstDnsServerCostsASecondOnce)
{
    ScriptedDnsServer silent;
    silent.setSilent(true);
    constexpr int kRequests = 20;
    for (const std::string& first: {ScriptedDnsServer::refusingServer(), silent.server()})
    {
        SCOPED_TRACE(first);
        // A name of its own: the other server list's answer is not this one's.
        const std::string name = (first == silent.server() ? "silent." : "refusing.")
            + std::string(kCameraName);
        dns.answer(name, {"127.0.0.1"});
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(first + "," + dns.server());
        m_other = makePeer(urlOn(name), Timeouts(), aioThread);
        std::chrono::milliseconds slowest{0};
        const auto begin = Clock::now();
        for (int i = 0; i < kRequests; ++i)
        {
            const auto started = Clock::now();
            ASSERT_TRUE(m_other.session->isServiceSupported("Event", kEventServiceNamespace))
                << describeFault(m_other.session->engine()).toStdString();
            slowest = std::max(slowest, since(started));
        }
        EXPECT_LT(slowest, 1500ms);
        EXPECT_LT(since(begin), 1500ms + kRequests * 100ms) << "the dead server was asked again";
        m_other.session->pleaseStopSync();
        m_other.session.reset();
    }
}

// [silent, camera]: the address that connected goes first next time, so only the first connect
// waits on the silent one, and requests by name take about what they take by address.
TEST_F(NameLookupSessionTest, TheAddressThatConnectedIsTriedFirst)
{
    std::unique_ptr<SilentListener> silent;
    try
    {
        silent = std::make_unique<SilentListener>("127.0.0.2", camera.port());
    }
    catch (const std::exception& e)
    {
        GTEST_SKIP() << e.what();
    }
    constexpr char kName[] = "two.camera.test";
    dns.answer(kName, {"127.0.0.2", "127.0.0.1"});
    constexpr int kRequests = 12;
    const auto timed = [&](const std::string& host)
    {
        Peer peer = makePeer(urlOn(host), Timeouts(), aioThread);
        std::vector<std::chrono::milliseconds> took;
        for (int i = 0; i < kRequests; ++i)
        {
            const auto begin = Clock::now();
            EXPECT_TRUE(peer.session->isServiceSupported("Event", kEventServiceNamespace))
                << describeFault(peer.session->engine()).toStdString();
            took.push_back(since(begin));
        }
        peer.session->pleaseStopSync();
        return took;
    };
    const auto byName = timed(kName);
    const auto byAddress = timed("127.0.0.1");
    const auto throughTheSilentOne = std::count_if(byName.begin(), byName.end(),
        [](std::chrono::milliseconds took) { return took >= 240ms; });
    EXPECT_GE(throughTheSilentOne, 1) << "the first connect did not try the silent address first";
    EXPECT_LE(throughTheSilentOne, 2);
    const auto median = [](std::vector<std::chrono::milliseconds> took)
    {
        std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
        return took[took.size() / 2];
    };
    EXPECT_LE(median(byName), median(byAddress) + 20ms);
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// What a DNS filter answers for a blocked name is no camera: nothing connects to this host.
TEST_F(NameLookupSessionTest, ANameThatResolvesToTheUnspecifiedAddressIsNoCamera)
{
    constexpr char kName[] = "blocked.camera.test";
    dns.answer(kName, {"0.0.0.0"});
    m_other = makePeer(urlOn(kName), Timeouts(), aioThread);
    EXPECT_FALSE(m_other.session->isServiceSupported("Event", kEventServiceNamespace));
    EXPECT_TRUE(describeFault(m_other.session->engine()).contains(
        "connect: blocked.camera.test resolves to no usable address (0.0.0.0)"))
        << describeFault(m_other.session->engine()).toStdString();
    EXPECT_TRUE(camera.requests().isEmpty());
}

} // namespace
} // namespace lumo::onvif::test
