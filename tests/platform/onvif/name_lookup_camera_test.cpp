// Cameras given by name, through sessions on the fixture's aio thread and on the calling thread,
// with names from a scripted DNS server on 127.0.0.1.

#include <net/if.h>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <platform/onvif/name_lookup.h>
#include <platform/utils/ini.h>
#include <support/scripted_dns_server.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Clock = std::chrono::steady_clock;
using lumo::test::ScriptedDnsServer;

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

} // namespace
} // namespace lumo::onvif::test
