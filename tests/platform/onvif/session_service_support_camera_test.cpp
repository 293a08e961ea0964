// The event service test of a session: a camera that answers GetServices in any way gets the
// GetCapabilities fallback; one that cannot be reached is said to be out of reach, with the
// transport's error, after one limit and without the fallback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <platform/utils/ini.h>
#include <support/free_loopback_port.h>
#include <support/scripted_dns_server.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Clock = std::chrono::steady_clock;
using Answer = Session::ServiceSupport::Answer;
using Reply = Camera::Reply;
using lumo::test::ScriptedDnsServer;

constexpr char kSilentName[] = "silent.camera.test";
/// Each limit of the requests; two of them are what the fault this guards against took.
constexpr auto kLimit = 1s;

/// A port on 127.0.0.1 that refuses connects.
std::uint16_t refusingPort()
{
    return lumo::test::freeLoopbackPort(SOCK_STREAM);
}

class SessionServiceSupportTest: public SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        m_savedServers = lumo::utils::ini().dnsServers;
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(m_dns.server());
        m_dns.silence(kSilentName);
    }

    void TearDown() override
    {
        SessionTest::TearDown();
        lumo::utils::mutableIni().dnsServers = m_savedServers;
    }

    /// A session for `url` with the scaled limits, user information and all.
    void makeSessionFor(const std::string& url)
    {
        if (session)
            session->pleaseStopSync();
        session.reset();
        Context::Params params;
        params.url = lumo::Url(url);
        params.timeouts = Timeouts(kLimit, kLimit, kLimit, 1s);
        context = std::make_unique<Context>(std::move(params));
        session = std::make_unique<Session>(context.get(), &aioThread);
    }

    ScriptedDnsServer m_dns;

private:
    QString m_savedServers;
};

TEST_F(SessionServiceSupportTest, FallbackOnlyAfterAnAnswerAndTheCauseWhenUnreachable)
{
    struct Case
    {
        const char* what;
        std::optional<Reply> servicesReply; //< None: answered as the camera does.
        /// The device URL's host and port (empty: the camera's); user information is added.
        std::string hostAndPort;
        bool eventServiceOffered;
        Answer answer;
        int capabilitiesRequests;
        const char* errorStart; //< How the error begins, for an unreachable camera.
    };
    const std::string refusing = "127.0.0.1:" + std::to_string(refusingPort());
    const std::string silentName = std::string(kSilentName) + ":" + std::to_string(camera.port());
    const Case cases[] = {
        {"answered", std::nullopt, "", true, Answer::offered, 0, nullptr},
        {"GetServices refused with a fault",
            Reply::soapFault("env:Sender", "ter:ActionNotSupported", "Not implemented"), "", true,
            Answer::offered, 1, nullptr},
        {"GetServices refused with an HTTP error", Reply::httpError(500), "", true,
            Answer::offered, 1, nullptr},
        {"GetServices answered with something else", Reply::rawBody("<tds:Nothing/>"), "", true,
            Answer::offered, 1, nullptr},
        {"no event service in either answer", std::nullopt, "", false, Answer::notOffered, 1,
            nullptr},
        {"GetServices reset", Reply::reset(), "", true, Answer::unreachable, 0, "receive: "},
        {"GetServices closed without an answer", Reply::closeBeforeResponse(), "", true,
            Answer::unreachable, 0, "connection closed by the camera without an answer"},
        {"GetServices not answered in time", Reply::stall(), "", true, Answer::unreachable, 0,
            "receive: "},
        {"a port that refuses", std::nullopt, refusing, true, Answer::unreachable, 0,
            "connect: 127.0.0.1:"},
        {"a name the DNS server never answers", std::nullopt, silentName, true,
            Answer::unreachable, 0, "connect: name lookup of silent.camera.test: timed out"},
    };

    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.what);
        camera.clearRecords();
        camera.clearReplies();
        camera.setEventServiceOffered(testCase.eventServiceOffered);
        if (testCase.servicesReply)
            camera.pushReply(Operation::GetServices, *testCase.servicesReply);
        const std::string hostAndPort = testCase.hostAndPort.empty()
            ? "127.0.0.1:" + std::to_string(camera.port())
            : testCase.hostAndPort;
        makeSessionFor("http://admin:secret@" + hostAndPort + "/onvif/device_service");

        const auto begin = Clock::now();
        const Session::ServiceSupport support =
            session->serviceSupport("Event", kEventServiceNamespace);
        const auto took = Clock::now() - begin;

        EXPECT_EQ(int(support.answer), int(testCase.answer)) << support.error.toStdString();
        EXPECT_EQ(requests(Operation::GetCapabilities).size(), testCase.capabilitiesRequests);
        if (testCase.errorStart)
        {
            EXPECT_TRUE(support.error.startsWith(testCase.errorStart)) << support.error.toStdString();
            EXPECT_FALSE(support.error.contains("secret")) << support.error.toStdString();
            EXPECT_FALSE(support.error.contains("admin")) << support.error.toStdString();
        }
        else
        {
            EXPECT_TRUE(support.error.isEmpty()) << support.error.toStdString();
        }
        // One limit, where the fallback after a failed transport took two.
        EXPECT_LT(took, kLimit + 500ms);
    }
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

} // namespace
} // namespace lumo::onvif::test
