/*
 * Tests an ONVIF client session against the fixture's in-process camera, covering authentication,
 * header policy, cancellation, time limits, malformed answers, memory use and fiber stacks. Each
 * test sets how the camera answers, then sends requests in one of three ways: run (on a fiber,
 * waiting for the answer), start (asynchronous, returning a result that counts handler calls) or
 * session->execute (synchronous). It then checks the camera's recorded requests and the policy
 * held by the context. The camera keeps its records until clearRecords is called, and the context
 * keeps the header policy from one request to the next, so later counts and policies include
 * earlier steps unless these are reset. Some tests also look at process memory through the
 * allocator, /proc/self/maps and mincore.
 */
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#if defined(LUMO_SANITIZE) || defined(LUMO_TSAN)
// From the sanitizer runtime (GCC ships no header for it): bytes allocated and not yet freed; the
// sanitizers' allocators are not glibc's, so mallinfo2 does not see them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <platform/onvif/events/event_notification_message.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Policy = SecurityHeaderPolicy;

// Builds a cell-motion notification whose UTC time is a fixed base time plus index seconds, with
// IsMotion alternating by parity. For example, motion(3) is three seconds after the base with
// IsMotion "true", and motion(4) is four seconds after with "false".
Camera::Notification motion(int index)
{
    Camera::Notification notification;
    notification.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
    notification.utcTime = Camera::Notification::utcTimeText(
        QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).addSecs(index));
    notification.propertyOperation = "Changed";
    notification.source = {{"VideoSourceConfigurationToken", "vsc1"}};
    notification.data = {{"IsMotion", index % 2 ? "true" : "false"}};
    return notification;
}

// Returns the bytes allocated and not yet freed, from the sanitizer runtime or from glibc's
// uordblks. Only the difference between two readings taken in the same build is compared.
std::size_t heapInUse()
{
#if defined(LUMO_SANITIZE) || defined(LUMO_TSAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The basic path: subscribe, queue two notifications, and pull them once. The pull must carry a 1
// s timeout and a limit of 1024 messages, and must authenticate by WS-Security digest.
TEST_F(SessionTest, SubscribesAndPullsAsTheCameraExpects)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.queueNotifications({motion(1), motion(2)});

    const auto* response = run(makePull(address), to(address));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->wsnt__NotificationMessage.size(), 2u);
    const auto* holder = response->wsnt__NotificationMessage[0];
    ASSERT_TRUE(holder && holder->Topic && holder->Topic->__item);
    EXPECT_STREQ(holder->Topic->__item, "tns1:RuleEngine/CellMotionDetector/Motion");

    // requests() lists what the camera received for one operation. Nothing was cleared after
    // subscribing, yet exactly one pull must be listed.
    const auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 1);
    EXPECT_EQ(pulls[0].timeout, "PT1S");
    EXPECT_EQ(pulls[0].messageLimit, "1024");
    EXPECT_TRUE(pulls[0].auth.wsSecurity);
    EXPECT_TRUE(pulls[0].auth.wsValid);
    EXPECT_EQ(pulls[0].auth.wsPasswordType, "PasswordDigest");
    // In PasswordText form the password would appear just before the closing tag, so its absence
    // confirms that only a digest was sent and that HTTP Basic was not used either.
    EXPECT_FALSE(pulls[0].body.contains("admin</wsse:Password"));
    EXPECT_FALSE(pulls[0].httpHeader("Authorization").startsWith("Basic"));
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// The camera rejects the WS-Security header. The first pull is sent with it, fails, and is sent
// again without it, and the context then records withoutHeader for PullMessages.
TEST_F(SessionTest, RefusedHeaderFallsBackThenIsRemembered)
{
    camera.setAuthMode(Camera::AuthMode::TokenRefused);
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    ASSERT_TRUE(run(makePull(address), to(address))) << describeFault(session->engine()).toStdString();

    auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 2);
    EXPECT_TRUE(pulls[0].auth.wsSecurity);
    EXPECT_FALSE(pulls[1].auth.wsSecurity);
    EXPECT_EQ(context->getHeaderPolicy().get("PullMessages"), Policy::withoutHeader);

    // Cleared so that the next count covers only the second pull. Because the policy is
    // remembered, that pull is sent once, without the header.
    camera.clearRecords();
    ASSERT_TRUE(run(makePull(address), to(address)));
    pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 1);
    EXPECT_FALSE(pulls[0].auth.wsSecurity);
}

// An HTTP digest challenge (401) answers the first creation request. The retry adds digest
// credentials but keeps the same WS-Security choice, so the challenge does not count as a header
// refusal and the policy becomes withHeader.
TEST_F(SessionTest, DigestChallengeRepeatsWithTheSameHeaderChoice)
{
    camera.setAuthMode(Camera::AuthMode::HttpDigestAndWsUsernameToken);
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());

    const auto creations = requests(Operation::CreatePullPointSubscription);
    ASSERT_EQ(creations.size(), 2);
    EXPECT_EQ(creations[0].httpStatus, 401);
    EXPECT_FALSE(creations[0].auth.httpDigest);
    EXPECT_TRUE(creations[1].auth.httpDigest);
    EXPECT_TRUE(creations[1].auth.httpValid);
    EXPECT_EQ(creations[0].auth.wsSecurity, creations[1].auth.wsSecurity);
    EXPECT_TRUE(creations[1].auth.wsValid);
    EXPECT_EQ(context->getHeaderPolicy().get("CreatePullPointSubscription"), Policy::withHeader);

    // The digest set-up holds for later requests: no second challenge.
    ASSERT_TRUE(run(makePull(address), to(address)));
    const auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 1);
    EXPECT_TRUE(pulls[0].auth.httpValid);
    EXPECT_TRUE(pulls[0].auth.wsValid);
}

// A policy given up front is kept even when the camera refuses the header. The pull is sent once,
// with the header, fails, and is not tried without it.
TEST_F(SessionTest, KnownPolicyNeverSwitchesTheHeaderChoice)
{
    Policy policy;
    policy.operations["PullMessages"] = Policy::withHeader;
    makeSession(policy);
    camera.setAuthMode(Camera::AuthMode::TokenRefused);
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    // Clears the records made while subscribing, so that only the pull's requests are counted.
    camera.clearRecords();

    EXPECT_FALSE(run(makePull(address), to(address)));
    const auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 1);
    EXPECT_TRUE(pulls[0].auth.wsSecurity);
}

// A fault unrelated to authentication ends the trial without a decision. The policy stays
// undetermined, and the next pull tries the header again and records withHeader when it succeeds.
TEST_F(SessionTest, FailedTrialKeepsThePolicyUndetermined)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.pushReply(Operation::PullMessages,
        Camera::Reply::soapFault("env:Receiver", "ter:Action", "busy"));

    EXPECT_FALSE(run(makePull(address), to(address)));
    EXPECT_EQ(context->getHeaderPolicy().get("PullMessages"), Policy::undetermined);

    ASSERT_TRUE(run(makePull(address), to(address)));
    EXPECT_EQ(context->getHeaderPolicy().get("PullMessages"), Policy::withHeader);
    // Two pulls across both runs, with no clearing, shows that the faulted pull was sent only once
    // and not retried without the header.
    const auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 2);
    EXPECT_TRUE(pulls[1].auth.wsSecurity);
}

// With a wrong password, the camera rejects both the request with the header and the one without
// it. The engine reports not authenticated, and no policy is kept, since neither choice worked.
TEST_F(SessionTest, WrongPasswordFailsAndIsNotRemembered)
{
    makeSession({}, "admin", "wrong");
    camera.setAuthMode(Camera::AuthMode::WsUsernameToken);
    auto* request = session->createRequest<services::Event::GetEventProperties>();
    EXPECT_FALSE(session->execute(request));
    EXPECT_TRUE(wasNotAuthenticated(session->engine()));
    EXPECT_TRUE(describeFault(session->engine()).contains("NotAuthorized"))
        << describeFault(session->engine()).toStdString();
    // The fault text shown to callers must not contain the password that was sent.
    EXPECT_FALSE(describeFault(session->engine()).contains("wrong"));
    EXPECT_EQ(context->getHeaderPolicy().get("GetEventProperties"), Policy::undetermined);
    // With the header, then without it; nothing else.
    EXPECT_EQ(requests(Operation::GetEventProperties).size(), 2);
}

// A second request started while the first is held by the camera takes its place. The held
// request's handler is never called, even after the camera's hold would have ended.
TEST_F(SessionTest, NewerRequestAbandonsTheSuspendedOne)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.setPullMode(Camera::PullMode::Hold);
    const auto older = start(makePull(address), to(address));
    // Waits until the camera is holding the first pull, so that the second one really arrives
    // while the first is suspended.
    ASSERT_TRUE(camera.waitForHeldPulls(1, 3s));

    camera.setPullMode(Camera::PullMode::Immediate);
    const auto newer = start(makePull(address), to(address));
    ASSERT_TRUE(newer->waitForCall());
    EXPECT_TRUE(newer->response);

    // Long enough for the older pull's hold to end, had its connection survived.
    std::this_thread::sleep_for(300ms);
    // The handler counts are read only after the stop, so that no handler can still be pending
    // when they are compared.
    session->pleaseStopSync();
    EXPECT_EQ(older->callCount(), 0);
    EXPECT_EQ(newer->callCount(), 1);
}

// Stopping the session while the camera holds a pull drops that pull's handler. Releasing the
// camera's answer afterwards and waiting 100 ms leaves the call count at zero.
TEST_F(SessionTest, StopDropsTheHandlerOfASuspendedRequest)
{
    const std::string address = subscribe();
    camera.setPullMode(Camera::PullMode::Hold);
    const auto held = start(makePull(address), to(address));
    ASSERT_TRUE(camera.waitForHeldPulls(1, 3s));
    session->pleaseStopSync();
    camera.answerHeldPulls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held->callCount(), 0);

    // A stopped session takes new requests.
    camera.setPullMode(Camera::PullMode::Immediate);
    EXPECT_TRUE(run(makePull(address), to(address)));
}

// A session used synchronously only has nothing on its aio thread: a stop from another thread
// waits for nothing, also while that thread is held (as by a server handler waiting for the
// caller). Once a request ran on a fiber, whose socket operations complete on the aio thread, the
// stop waits for the thread, even before anything of the request was posted there.
TEST_F(SessionTest, StopWaitsForTheAioThreadOnlyOnceARequestRanOnAFiber)
{
    struct Case
    {
        const char* what;
        bool asynchronous;
    };
    const Case cases[] = {{"synchronous requests only", false}, {"a pull held on a fiber", true}};
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        makeSession();
        ASSERT_TRUE(session->isServiceSupported("Event", kEventServiceNamespace));
        // Stays empty in the synchronous case, so the check after the stop runs only for the held
        // pull.
        std::shared_ptr<AsyncResult<ResponseOf<services::PullPointSubscription::PullMessages>>> held;
        if (c.asynchronous)
        {
            // The subscription is created synchronously, so in the asynchronous case the held pull
            // is the session's only use of a fiber.
            const auto* created = session->execute(makeCreatePullPoint());
            ASSERT_TRUE(created && created->SubscriptionReference.Address);
            const std::string address = created->SubscriptionReference.Address;
            camera.setPullMode(Camera::PullMode::Hold);
            held = start(makePull(address), to(address));
            ASSERT_TRUE(camera.waitForHeldPulls(1, 3s));
        }

        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<bool> opened{false};
        // Occupies the aio thread. entered reports that the task has started, and release ends it,
        // or 5 s pass.
        aioThread.post(
            [&entered, released = release.get_future()]()
            {
                entered.set_value();
                released.wait_for(5s); //< Bounded: a stop that waits wrongly fails, not hangs.
            });
        // The stop must begin only once the aio thread is really blocked, or the case would not
        // test waiting.
        entered.get_future().wait();
        std::promise<void> stopReturned;
        // In the synchronous case, the opener waits up to 5 s for the stop to return, so opened is
        // still false when the stop returns without waiting. In the asynchronous case, the opener
        // releases the aio thread after 20 ms, so a stop that waits returns only after opened is
        // set.
        std::thread opener(
            [&, returned = stopReturned.get_future(), waits = c.asynchronous]()
            {
                returned.wait_for(waits ? 20ms : 5s);
                opened = true;
                release.set_value();
            });
        session->pleaseStopSync();
        // Read before stopReturned is set, which is what lets the opener set opened in the
        // synchronous case. The trace is: synchronous gives true, asynchronous gives false, and
        // the expectation is !asynchronous.
        const bool returnedWhileHeld = !opened;
        stopReturned.set_value();
        opener.join();
        EXPECT_EQ(returnedWhileHeld, !c.asynchronous);
        if (held)
            EXPECT_EQ(held->callCount(), 0);
        // Restores immediate answers before the next case and before the fixture is torn down.
        camera.setPullMode(Camera::PullMode::Immediate);
    }
}

// A session whose context has no device URL, running on the fixture's aio thread. Both cases fail
// without reaching a camera, and the handler must run exactly once, after executeAsync has
// returned.
TEST_F(SessionTest, HandlerIsNeverCalledInsideExecuteAsync)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"no URL at all", std::string()},
        {"connection refused", std::string("http://127.0.0.1:1/onvif/pull")},
    };
    Context::Params params; //< No device URL: nothing to send to unless an endpoint is given.
    Context noUrl(std::move(params));
    Session lonely(&noUrl, &aioThread);
    // The loop variables are recreated for each case, so one case's handler cannot affect the
    // other's counts.
    for (const Case& c: cases)
    {
        std::atomic<int> calls{0};
        std::atomic<bool> returned{false};
        std::atomic<bool> calledBeforeReturn{false};
        std::promise<void> done;
        auto* request = lonely.createRequest<services::PullPointSubscription::PullMessages>();
        ExecuteParams executeParams;
        executeParams.endpoint = c.endpoint;
        // Started on the session's own thread, where a handler could only run inline.
        aioThread.post(
            [&]()
            {
                lonely.executeAsync(request, executeParams,
                    [&](ResponseOf<services::PullPointSubscription::PullMessages>* response)
                    {
                        calledBeforeReturn = !returned;
                        EXPECT_FALSE(response) << c.name;
                        // Only the first call fulfils the promise, since a second set_value would
                        // throw. The 20 ms sleep afterwards gives a second call time to show in
                        // calls.
                        if (++calls == 1)
                            done.set_value();
                    });
                returned = true;
            });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_FALSE(calledBeforeReturn) << c.name;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(calls, 1) << c.name;
    }
    // Stopped before lonely and noUrl leave scope.
    lonely.pleaseStopSync();
}

// An exception thrown inside the fiber, here from the engine's send callback, must end the request
// with exactly one handler call and a null response. Once the callback is restored, the session
// must work again.
TEST_F(SessionTest, ExceptionInsideTheFiberGivesOneNullResponse)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    auto* engine = session->engine();
    const auto savedSend = engine->fsend;
    // fsend is the gSOAP engine's send callback, so every request from now on throws as soon as it
    // writes.
    engine->fsend = [](::soap*, const char*, std::size_t) -> int
    {
        throw std::runtime_error("send hook failed");
    };
    const auto result = start(makePull(address), to(address));
    ASSERT_TRUE(result->waitForCall());
    // Gives a second, wrong handler call time to show before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result->callCount(), 1);
    EXPECT_FALSE(result->response);

    engine->fsend = savedSend;
    EXPECT_TRUE(run(makePull(address), to(address)));
}

// After a normal renewal, three kinds of bodyless answer also count as success: an empty raw body,
// HTTP 200 and HTTP 202. HTTP 500 does not.
TEST_F(SessionTest, EmptyRenewAnswersAreSuccess)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(run(makeRenew(address), to(address)));

    const Camera::Reply emptyAnswers[] = {
        Camera::Reply::rawBody(""),
        Camera::Reply::httpError(200),
        Camera::Reply::httpError(202),
    };
    for (const Camera::Reply& reply: emptyAnswers)
    {
        camera.pushReply(Operation::Renew, reply);
        // The HTTP status is printed with the fault so that a failure names which empty answer was
        // rejected.
        EXPECT_TRUE(run(makeRenew(address), to(address)))
            << reply.httpStatus << ": " << describeFault(session->engine()).toStdString();
    }
    camera.pushReply(Operation::Renew, Camera::Reply::httpError(500));
    EXPECT_FALSE(run(makeRenew(address), to(address)));
}

// A call that takes a fault for its answer takes one under any code and envelope prefix (the
// engine files SOAP-ENV:Sender and SOAP-ENV:Receiver apart from the others), and nothing else.
TEST_F(SessionTest, FaultTakenForTheAnswerUnderEverySpelling)
{
    using Spelling = Camera::FaultSpelling;
    ExecuteParams params;
    params.acceptFault = true;
    for (const QString prefix: {"SOAP-ENV", "env", "s"})
    {
        for (const auto code: {Spelling::Code::Sender, Spelling::Code::Receiver})
        {
            SCOPED_TRACE(prefix.toStdString() + (code == Spelling::Code::Sender ? " Sender" : " Receiver"));
            // The camera writes its next fault with this prefix and code, whatever fault text the
            // reply itself gives.
            camera.setFaultSpelling({prefix, code, std::nullopt});
            camera.pushReply(Operation::GetEventProperties, Camera::Reply::soapFault(
                QStringLiteral("env:Receiver"), QStringLiteral("ter:Busy"), QStringLiteral("Busy")));
            EXPECT_TRUE(session->execute(
                session->createRequest<services::Event::GetEventProperties>(), params))
                << describeFault(session->engine()).toStdString();
        }
    }
    camera.pushReply(Operation::GetEventProperties, Camera::Reply::httpError(500));
    EXPECT_FALSE(
        session->execute(session->createRequest<services::Event::GetEventProperties>(), params));
}

// With all four limits at 1 s, a stalled pull must fail in under 4 s with a "timed out" fault,
// well short of the longer context limits.
TEST_F(SessionTest, TimeLimitsEndStalledExchanges)
{
    makeSession({}, "admin", "admin", Timeouts(1s, 1s, 1s, 1s));
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.pushReply(Operation::PullMessages, Camera::Reply::stall());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(makePull(address), to(address)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_TRUE(describeFault(session->engine()).contains("timed out"))
        << describeFault(session->engine()).toStdString();
}

// Per-request limits replace the context's limits on both the fiber path and the synchronous path,
// and they do not change the context's own limits afterwards.
TEST_F(SessionTest, RequestWithItsOwnLimitsKeepsToThemOnEitherPath)
{
    const Timeouts contextLimits = context->timeouts(); //< 10 s each.
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());

    ExecuteParams params = to(address);
    // The stall must end after at least 200 ms, showing that a limit was waited for. It must also
    // end before 1.5 s, which the request's limits (at most 1 s) meet and the context's 10 s would
    // not.
    params.timeouts = Timeouts(200ms, 200ms, 200ms, 1s);
    for (const bool onFiber: {true, false})
    {
        SCOPED_TRACE(onFiber ? "asynchronous" : "synchronous");
        camera.pushReply(Operation::Renew, Camera::Reply::stall());
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(onFiber ? run(makeRenew(address), params)
                             : session->execute(makeRenew(address), params));
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 1500ms) << "the context's 10 s were waited for";
        EXPECT_TRUE(describeFault(session->engine()).contains("timed out"))
            << describeFault(session->engine()).toStdString();
    }
    EXPECT_EQ(context->timeouts(), contextLimits) << "another request's limits stay";
}

// Camera data must not overflow the 128 KiB fiber stack or fill the memory.
TEST_F(SessionTest, DeepOrHugeAnswersFailTheRequestOnly)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());

    // 10000 "<a>" followed by 10000 "</a>" makes 20000 tags, all well formed, so only the depth
    // can fail the request.
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<a>";
    for (int i = 0; i < 10000; ++i)
        deep += "</a>";
    const QByteArray nested = QByteArray::fromStdString(
        "<tev:PullMessagesResponse><tev:CurrentTime>2024-05-01T10:00:00Z</tev:CurrentTime>"
        "<wsnt:NotificationMessage><wsnt:Message>" + deep
        + "</wsnt:Message></wsnt:NotificationMessage></tev:PullMessagesResponse>");
    const QByteArray huge = "<tev:PullMessagesResponse><tev:CurrentTime>"
        + QByteArray(Session::kMaxMessageLength + 1024 * 1024, 'x') + "</tev:CurrentTime></tev:PullMessagesResponse>";

    for (const QByteArray& body: {nested, huge})
    {
        camera.pushReply(Operation::PullMessages, Camera::Reply::rawBody(body));
        EXPECT_FALSE(run(makePull(address), to(address))) << body.size();
    }

    auto* request = session->createRequest<services::Event::GetEventProperties>();
    camera.pushReply(Operation::GetEventProperties, Camera::Reply::rawBody(nested));
    EXPECT_FALSE(session->execute(request));

    // The session is still usable after each failure.
    EXPECT_TRUE(run(makePull(address), to(address)));
}

// Every request frees the SOAP objects and engine allocations of the earlier ones, so a
// subscription that pulls for weeks does not grow.
TEST_F(SessionTest, HeapStaysFlatOverThousandsOfPulls)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    camera.setStrict(false);

#if defined(LUMO_SANITIZE) || defined(LUMO_TSAN)
    // Fewer cycles under sanitizers, whose allocators make each cycle slower.
    constexpr int kCycles = 400;
#else
    constexpr int kCycles = 1000;
#endif
    std::size_t heapAfterWarmUp = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        if (cycle % 50 == 0)
            camera.clearRecords(); //< The camera's own records are not ours to measure.
        camera.queueNotifications({motion(cycle), motion(cycle + 1), motion(cycle + 2)});
        // Without MessageID: the camera, in this process too, keeps every MessageID it saw.
        const auto* response = run(makePull(address, {}, /*withMessageId*/ false), to(address));
        ASSERT_TRUE(response) << "cycle " << cycle;
        ASSERT_EQ(response->wsnt__NotificationMessage.size(), 3u);
        // cycle % 4 == 3 renews on cycles 3, 7, 11 and so on, so renewal's allocations are also
        // measured.
        if (cycle % 4 == 3)
        {
            ASSERT_TRUE(run(makeRenew(address), to(address)));
        }
        // The baseline is taken at cycle 250 (100 under sanitizers), with records cleared just
        // before, so warm-up allocations are not counted.
        if (cycle == kCycles / 4)
        {
            camera.clearRecords();
            heapAfterWarmUp = heapInUse();
        }
    }
    camera.clearRecords();
    const std::size_t heapAtEnd = heapInUse();
    // The SOAP objects and engine allocations of one pull with three messages are several KiB;
    // what remains (the in-process camera's and the allocators' own bookkeeping) is far less.
    constexpr std::size_t kAllowedPerCycle = 512;
    // With 1000 cycles the budget is 512 × (1000 − 250) = 384000 bytes. Under sanitizers it is 512
    // × (400 − 100) = 153600 bytes.
    EXPECT_LT(heapAtEnd, heapAfterWarmUp + kAllowedPerCycle * (kCycles - kCycles / 4))
        << "after warm-up " << heapAfterWarmUp << ", at the end " << heapAtEnd;
}

// The send hook runs on the request's fiber: the address of a local there tells which stack the
// fiber has. One stack serves every request of a session, also after a request was abandoned or
// the session stopped (the unwound fiber gives its stack back; nothing is freed twice), and it is
// still a stack with an inaccessible guard page below it.
namespace stack_probe {

// One line of /proc/self/maps: the half-open address range [start, end) and the permission
// letters.
struct Mapping
{
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;
};

// Reads the process's mappings, which the kernel lists in ascending address order. The test below
// relies on that order to find the mapping just below a stack. Lines whose range and permissions
// do not parse are skipped.
std::vector<Mapping> mappings()
{
    std::vector<Mapping> result;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        Mapping mapping;
        char permissions[8] = {};
        // %7s stops at seven characters, so the eight-byte buffer always keeps its terminating
        // zero.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s", &mapping.start,
                &mapping.end, permissions) == 3)
        {
            mapping.permissions = permissions;
            result.push_back(mapping);
        }
    }
    return result;
}

// The engine's own send callback, saved by the test before send replaces it, and put back
// afterwards.
int (*savedSend)(::soap*, const char*, std::size_t) = nullptr;
// Written on the fiber and read on the test thread, hence atomic. It is reset to null before each
// request so that a missing write shows.
std::atomic<const void*> lastLocal{nullptr};

// Records the address of a local on whatever stack the send runs on, then forwards to the saved
// callback unchanged.
int send(::soap* engine, const char* data, std::size_t length)
{
    const char local = 0;
    lastLocal = &local;
    return savedSend(engine, data, length);
}
} // namespace stack_probe

// Five samples are taken: two plain pulls, a pull later abandoned, a pull after it, and a pull
// after a stop that cut off a held request. All must lie on one stack, and exactly one fiber stack
// must be mapped.
TEST_F(SessionTest, RequestsReuseOneFiberStack)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    auto* engine = session->engine();
    stack_probe::savedSend = engine->fsend;
    engine->fsend = &stack_probe::send;

    std::vector<const void*> locals;
    const auto pull =
        [&](const char* step)
        {
            stack_probe::lastLocal = nullptr;
            EXPECT_TRUE(run(makePull(address), to(address))) << step;
            locals.push_back(stack_probe::lastLocal.load());
        };
    pull("first");
    pull("second");

    camera.setPullMode(Camera::PullMode::Hold);
    const auto abandoned = start(makePull(address), to(address));
    ASSERT_TRUE(camera.waitForHeldPulls(1, 3s));
    // The held pull has already sent its request, so lastLocal holds an address from its fiber,
    // taken while that fiber is suspended.
    locals.push_back(stack_probe::lastLocal.load());
    camera.setPullMode(Camera::PullMode::Immediate);
    pull("after an abandoned request");

    camera.setPullMode(Camera::PullMode::Hold);
    const auto stopped = start(makePull(address), to(address));
    ASSERT_TRUE(camera.waitForHeldPulls(1, 3s));
    session->pleaseStopSync();
    camera.setPullMode(Camera::PullMode::Immediate);
    pull("after a stop");

    engine->fsend = stack_probe::savedSend;
    EXPECT_EQ(abandoned->callCount(), 0);
    EXPECT_EQ(stopped->callCount(), 0);
    EXPECT_EQ(session->fiberStacksMapped(), 1u);
    ASSERT_EQ(locals.size(), 5u);
    const auto distance = [](const void* a, const void* b)
    {
        const auto x = reinterpret_cast<std::uintptr_t>(a);
        const auto y = reinterpret_cast<std::uintptr_t>(b);
        return x > y ? x - y : y - x;
    };
    for (std::size_t i = 0; i < locals.size(); ++i)
    {
        ASSERT_NE(locals[i], nullptr) << "request " << i;
        // Locals of the same send path on one stack lie close together. A distance of half the
        // stack size or more means another stack was used.
        EXPECT_LT(distance(locals[i], locals[0]), Session::kFiberStackSize / 2)
            << "request " << i << " ran on another stack";
    }

    // Finds the mapping that holds the last sample. It must be readable and writable, at least
    // kFiberStackSize long, and directly preceded by a mapping that ends at its start and has no
    // access rights.
    const auto all = stack_probe::mappings();
    const auto local = reinterpret_cast<std::uintptr_t>(locals.back());
    const auto stack = std::find_if(all.begin(), all.end(),
        [local](const auto& m) { return m.start <= local && local < m.end; });
    ASSERT_NE(stack, all.end());
    EXPECT_EQ(stack->permissions.substr(0, 2), "rw");
    EXPECT_GE(stack->end - stack->start, Session::kFiberStackSize);
    // Needed before std::prev, since a stack in the first mapping would have nothing below it.
    ASSERT_NE(stack, all.begin());
    const auto guard = std::prev(stack);
    EXPECT_EQ(guard->end, stack->start);
    EXPECT_EQ(guard->permissions.substr(0, 3), "---") << "no guard page below the stack";
}

// Resident pages of the engine's socket buffer beyond the first two (which every exchange
// touches).
std::size_t residentBufferPagesBeyondTwo(::soap* engine)
{
    // The page size is fixed at 4096 here rather than asked of the system.
    constexpr std::uintptr_t kPage = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(engine->buf) + 2 * kPage;
    // mincore needs a page-aligned start, so start is rounded up and the end rounded down, and
    // partial pages are never counted. For example, with buf at 0x10010 and 65536 bytes, start
    // 0x12010 becomes 0x13000, the end 0x20010 becomes 0x20000, and 13 pages are checked.
    const auto begin = (start + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<std::uintptr_t>(engine->buf) + sizeof(engine->buf)) / kPage * kPage;
    std::vector<unsigned char> resident((end - begin) / kPage);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
    // Bit 0 of each mincore entry is set when that page is resident.
    return std::size_t(std::count_if(resident.begin(), resident.end(), [](auto page) { return page & 1; }));
}

// A large answer fills the engine's 64 KiB socket buffer; the pages it touched are given back
// before the next request, so a session does not keep them for its life.
TEST_F(SessionTest, LargeAnswerLeavesNoBufferPagesResident)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    // Each pull is sent without a MessageID, as in the heap test.
    camera.setStrict(false);
    QList<Camera::Notification> many;
    for (int i = 0; i < 400; ++i)
        many.append(motion(i));
    camera.queueNotifications(many);
    const auto* large = run(makePull(address, {}, /*withMessageId*/ false), to(address));
    ASSERT_TRUE(large);
    ASSERT_EQ(large->wsnt__NotificationMessage.size(), 400u);
    ASSERT_GT(residentBufferPagesBeyondTwo(session->engine()), 0u) << "the answer did not fill the buffer";

    camera.queueNotifications({motion(1)});
    const auto* small = run(makePull(address, {}, /*withMessageId*/ false), to(address));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->wsnt__NotificationMessage.size(), 1u);
    EXPECT_EQ(residentBufferPagesBeyondTwo(session->engine()), 0u);
}

// A synchronous GetEventProperties under WS-Security returns a non-empty topic set with a
// fixed-topic-set flag and records withHeader. After the camera stops offering the event service,
// a newly made session reports the service as absent.
TEST_F(SessionTest, SynchronousRequestsAndServiceLookup)
{
    camera.setAuthMode(Camera::AuthMode::WsUsernameToken);
    EXPECT_TRUE(session->isServiceSupported("Event", kEventServiceNamespace));

    auto* request = session->createRequest<services::Event::GetEventProperties>();
    const auto* response = session->execute(request);
    ASSERT_TRUE(response) << describeFault(session->engine()).toStdString();
    ASSERT_TRUE(response->wstop__TopicSet);
    EXPECT_FALSE(response->wstop__TopicSet->__any.empty());
    EXPECT_TRUE(response->wsnt__FixedTopicSet);
    EXPECT_EQ(context->getHeaderPolicy().get("GetEventProperties"), Policy::withHeader);

    camera.setEventServiceOffered(false);
    makeSession();
    EXPECT_FALSE(session->isServiceSupported("Event", kEventServiceNamespace));
}

// UTF-8 texts cross the wire byte for byte both ways (written once, not re-encoded as if they were
// Latin-1), and the credentials are hashed as UTF-8 bytes by HTTP digest and WS-Security alike.
TEST_F(SessionTest, NonAsciiTextsCrossTheWireUnchanged)
{
    using Reference = Camera::SubscriptionReference;
    const QString user = QString::fromUtf8("jürgen");
    const QString password = QString::fromUtf8("pässwört€");
    const QString id = QString::fromUtf8("dü");
    const QString topic = QString::fromUtf8("tns1:RuleEngine/Größe/Bewegung");
    const QString value = QString::fromUtf8("ja ✓ 😀");
    camera.setCredentials(user, password);
    camera.setAuthMode(Camera::AuthMode::HttpDigestAndWsUsernameToken);
    // The camera answers with a subscription reference whose id is fixed to the non-ASCII id.
    camera.setSubscriptionReference(Reference::generated(Reference::Id::Fixed, id));
    Camera::MessageDescription description;
    description.data = {{QString::fromUtf8("Zustand"), "xs:string"}};
    camera.setTopics({Camera::Topic::branch("tns1:RuleEngine",
        {Camera::Topic::branch(QString::fromUtf8("Größe"),
            {Camera::Topic::leaf("Bewegung", description)})})});
    // Only the client renames the SubscriptionId header element into the camera's namespace.
    camera.setStrict(false);
    makeSession({}, user, password);

    // Element names of the topic tree.
    auto* properties = session->createRequest<services::Event::GetEventProperties>();
    const auto* tree = session->execute(properties);
    ASSERT_TRUE(tree && tree->wstop__TopicSet) << describeFault(session->engine()).toStdString();
    const soap_dom_element* found = nullptr;
    for (const auto& root: tree->wstop__TopicSet->__any)
    {
        for (const soap_dom_element* child = root.elts; child; child = child->next)
        {
            // The level name is written as raw UTF-8 bytes, as the failure message names it. The
            // literal is split before "e" because a hex escape would otherwise take the "e" as one
            // more hex digit.
            if (child->name && std::string_view(child->name).ends_with("Gr\xC3\xB6\xC3\x9F" "e"))
                found = child;
        }
    }
    EXPECT_TRUE(found) << "no topic level named Größe in UTF-8";

    // The subscription id in the reference parameters, then back in the header.
    const auto* created = run(makeCreatePullPoint());
    ASSERT_TRUE(created) << describeFault(session->engine()).toStdString();
    const auto* parameters = created->SubscriptionReference.ReferenceParameters;
    ASSERT_TRUE(parameters && parameters->__size > 0 && parameters->__any[0]);
    // The id must appear as the element's text, between ">" and "<", in UTF-8.
    EXPECT_TRUE(QByteArray(parameters->__any[0]).contains(">" + id.toUtf8() + "<"))
        << parameters->__any[0];
    ASSERT_TRUE(created->SubscriptionReference.Address);
    const std::string address = created->SubscriptionReference.Address;

    Camera::Notification notification = motion(1);
    notification.topic = topic;
    notification.data = {{QString::fromUtf8("Zustand"), value}};
    camera.queueNotifications({notification});
    // The pull sends the id back in the SubscriptionId header.
    const auto* pulled = run(makePull(address, id.toStdString()), to(address));
    ASSERT_TRUE(pulled) << describeFault(session->engine()).toStdString();
    ASSERT_EQ(pulled->wsnt__NotificationMessage.size(), 1u);
    const auto* holder = pulled->wsnt__NotificationMessage[0];
    ASSERT_TRUE(holder && holder->Topic && holder->Topic->__item);
    EXPECT_EQ(QByteArray(holder->Topic->__item), topic.toUtf8());
    // Parses the message's payload elements as UTC and checks that the data name and value arrive
    // exactly as sent.
    const auto message = events::EventNotificationMessage::parse(holder->Message.__any, QTimeZone::utc());
    ASSERT_TRUE(message);
    ASSERT_EQ(message->data.size(), 1u);
    EXPECT_EQ(message->data[0].name, "Zustand");
    EXPECT_EQ(QByteArray::fromStdString(message->data[0].value), value.toUtf8());

    const auto pulls = requests(Operation::PullMessages);
    ASSERT_EQ(pulls.size(), 1);
    // The camera read the same id from the header, and the raw body holds its UTF-8 bytes as
    // element text.
    EXPECT_EQ(pulls[0].subscriptionId, id);
    EXPECT_TRUE(pulls[0].body.contains(">" + id.toUtf8() + "<")) << pulls[0].body.toStdString();
    // The relaxed camera still records violations. Only the SubscriptionId check may appear among
    // them.
    for (const Camera::Violation& violation: camera.violations())
    {
        EXPECT_EQ(violation.check, Camera::Check::SubscriptionId)
            << violation.detail.toStdString();
    }
    // Skips 401 challenges, which by design carry no valid credentials, and GetServices. Every
    // other request must authenticate as the non-ASCII user in both schemes.
    for (const auto& request: camera.requests())
    {
        if (request.httpStatus == 401 || request.operation == Operation::GetServices)
            continue;
        EXPECT_TRUE(request.auth.httpValid) << request.index;
        EXPECT_EQ(request.auth.httpUser, user);
        EXPECT_TRUE(request.auth.wsValid) << request.index;
        EXPECT_EQ(request.auth.wsUser, user);
    }
}

} // namespace
} // namespace lumo::onvif::test
