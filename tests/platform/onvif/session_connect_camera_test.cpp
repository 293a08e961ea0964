#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "session_test_fixture.h"
#include <support/silent_listener.h>

namespace lumo::onvif::test {
namespace {

using lumo::test::SilentListener;
using Clock = std::chrono::steady_clock;

class SessionConnectTest: public SessionTest
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
        SessionTest::TearDown();
    }

    static std::string urlOn(const std::string& host, std::uint16_t port)
    {
        return "http://" + host + ":" + std::to_string(port) + "/onvif/pull";
    }

    static std::chrono::milliseconds since(Clock::time_point begin)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }
};

// A session stopped, or destroyed, while its request's connect waits for an address that never
// answers leaves nothing pending on memory that is gone (ASan): by an address and by a name. The
// handler of the abandoned request never runs; the session, or the one that replaces it, goes
// on with the camera at once; no attempt is left connecting.
TEST_F(SessionConnectTest, StoppedWhileConnectingLeavesNothingBehind)
{
    const struct
    {
        const char* what;
        std::string listenOn;
        std::string host;
    } cases[] = {
        {"an address", "127.0.0.2", "127.0.0.2"},
        {"a name", "127.0.0.1", "localhost"},
    };
    const std::string subscription = subscribe();
    ASSERT_FALSE(subscription.empty());
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        SilentListener silent(c.listenOn);
        const std::string url = urlOn(c.host, silent.port());
        for (int round = 0; round < 20; ++round)
        {
            SCOPED_TRACE(round);
            const auto abandoned = start(makePull(url), to(url));
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
            if (round % 2 == 0)
            {
                session->pleaseStopSync(); //< As a new set of needed types has it.
            }
            else
            {
                session->pleaseStopSync(); //< As a release has it.
                session.reset();
                makeSession();
            }
            EXPECT_EQ(abandoned->callCount(), 0);
            const Clock::time_point begin = Clock::now();
            EXPECT_TRUE(run(makePull(subscription), to(subscription)))
                << describeFault(session->engine()).toStdString();
            EXPECT_LT(since(begin), 3s);
            EXPECT_EQ(abandoned->callCount(), 0);
        }
        silent.release();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(silent.connectionsAfterRelease(), 0) << "an abandoned attempt went on";
    }
}

// A connect that fails says which address did what, on the fiber and on the calling thread; a
// silent address fails at the connect limit.
TEST_F(SessionConnectTest, AFailedConnectNamesTheAddress)
{
    const SilentListener silent;
    const std::string silentUrl = urlOn("127.0.0.2", silent.port());
    const std::string refusingUrl = urlOn("127.0.0.1", 1);
    const struct
    {
        const char* what;
        std::string url;
        QString fault;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    } cases[] = {
        {"never answers", silentUrl,
            QString("connect: timed out: no connection within the connect limit of 300ms "
                "(127.0.0.2:%1: no answer)").arg(silent.port()),
            300ms, 1300ms},
        {"refuses", refusingUrl, "connect: 127.0.0.1:1: Connection refused", 0ms, 1s},
    };
    ExecuteParams params;
    params.timeouts = Timeouts(300ms, 1s, 1s, 1s);
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        params.endpoint = c.url;
        for (const bool onFiber: {true, false})
        {
            SCOPED_TRACE(onFiber ? "fiber" : "calling thread");
            const Clock::time_point begin = Clock::now();
            EXPECT_FALSE(onFiber ? run(makePull(c.url), params) : session->execute(makePull(c.url), params));
            const auto took = since(begin);
            EXPECT_EQ(describeFault(session->engine()), c.fault);
            EXPECT_GE(took, c.least);
            EXPECT_LT(took, c.most);
        }
    }
}

} // namespace
} // namespace lumo::onvif::test
