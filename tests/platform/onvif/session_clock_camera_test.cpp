// Cameras whose clock is off: a token refused for its date makes the session ask the camera's time
// once, date its tokens by the camera's clock from then on, and send the refused request again.

#include <chrono>
#include <cstdlib>
#include <string>

#include <QtCore/QRegularExpression>

#include <support/recording_logger.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Policy = SecurityHeaderPolicy;
using Reply = Camera::Reply;

// Tests run sessions against a simulated camera that requires WS-Security username tokens and
// judges their dates by its own clock, which each test shifts. Tests drive requests on the
// synchronous or fiber path and then inspect several results: the requests the camera recorded,
// how many time questions it received, the context's learned and measured offsets, the header
// policy per operation, and logged lines. Cases inside a loop clear the camera's records and make
// a new session first, so counts start at zero and no earlier offset is carried over. The
// kFreshness window is 60 s: offsets of an hour fall far outside it, while 4 s falls inside.
constexpr auto kFreshness = 60s;

class SessionClockTest: public SessionTest
{
protected:
    // The base fixture's setup runs first; only then is the camera switched to token-only
    // authentication with the freshness window.
    void SetUp() override
    {
        SessionTest::SetUp();
        camera.setAuthMode(Camera::AuthMode::WsUsernameToken);
        camera.setTokenFreshness(kFreshness);
    }

    // Uses the synchronous execute path; a null result means failure, and the reason is read
    // afterwards from the session's engine.
    ResponseOf<services::Event::GetEventProperties>* getEventProperties()
    {
        return session->execute(session->createRequest<services::Event::GetEventProperties>());
    }

    // Counts only the time requests recorded since the camera's records were last cleared.
    std::size_t timeRequests() const { return camera.requestCount(Operation::GetSystemDateAndTime); }

    /// The learned offset is the camera's within the second the camera reads and the exchange;
    /// so is the one measured, which the device's other times are read with.
    void expectOffsetNear(std::chrono::seconds expected) const
    {
        // A 2 s tolerance on both offsets: with 3600 s expected, 3602 passes and 3603 fails; the
        // ASSERT ends the helper early if no offset was measured.
        EXPECT_LE(std::abs((context->clockOffset() - expected).count()), 2)
            << context->clockOffset().count() << " s learned, " << expected.count() << " s expected";
        ASSERT_TRUE(context->measuredClockOffset());
        EXPECT_LE(std::abs((*context->measuredClockOffset() - expected).count()), 2)
            << context->measuredClockOffset()->count() << " s measured";
    }
};

// Four cases cover both signs of a one-hour offset, with the offset learned either by the first
// synchronous request or by the first subscription on the fiber path.
TEST_F(SessionClockTest, CameraAheadOrBehindGetsItsOwnTimeOnBothPaths)
{
    struct
    {
        std::chrono::seconds offset;
        bool asyncFirst; //< Learned on the fiber path (else on the synchronous one).
    } cases[] = {{3600s, false}, {-3600s, false}, {3600s, true}, {-3600s, true}};
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::to_string(c.offset.count()) + (c.asyncFirst ? " s, fiber" : " s, sync"));
        lumo::test::ScopedRecordingLogger logger;
        camera.setClockOffset(c.offset);
        camera.clearRecords();
        // A new session is made after clearing, so it starts with no learned offset and the
        // camera's counts start from zero.
        makeSession();

        std::string address;
        if (c.asyncFirst)
        {
            address = subscribe();
            ASSERT_FALSE(address.empty());
            ASSERT_TRUE(getEventProperties()) << describeFault(session->engine()).toStdString();
        }
        else
        {
            ASSERT_TRUE(getEventProperties()) << describeFault(session->engine()).toStdString();
            address = subscribe();
            ASSERT_FALSE(address.empty());
        }
        Camera::Notification motion;
        motion.topic = "tns1:RuleEngine/CellMotionDetector/Motion";
        camera.queueNotifications({motion});
        const auto* pulled = run(makePull(address), to(address));
        ASSERT_TRUE(pulled) << describeFault(session->engine()).toStdString();
        EXPECT_EQ(pulled->wsnt__NotificationMessage.size(), 1u);
        EXPECT_TRUE(run(makeRenew(address), to(address)));

        // One refusal, one question, then every token dated by the camera's clock.
        EXPECT_EQ(timeRequests(), 1u);
        expectOffsetNear(c.offset);
        const Operation first =
            c.asyncFirst ? Operation::CreatePullPointSubscription : Operation::GetEventProperties;
        // Only the first operation is sent twice: once with a stale token that the camera refuses,
        // and once more after the time question; later operations are sent just once.
        const auto firstRequests = requests(first);
        ASSERT_EQ(firstRequests.size(), 2);
        EXPECT_TRUE(firstRequests[0].auth.wsStale);
        EXPECT_FALSE(firstRequests[1].auth.wsStale);
        EXPECT_TRUE(firstRequests[1].auth.wsSecurity) << "the header is kept, not dropped";
        for (const Operation later: {Operation::PullMessages, Operation::Renew})
        {
            const auto sent = requests(later);
            ASSERT_EQ(sent.size(), 1);
            EXPECT_TRUE(sent[0].auth.wsValid && !sent[0].auth.wsStale);
        }
        // The operation that was refused and then succeeded with its token is recorded as needing
        // the header.
        EXPECT_EQ(context->getHeaderPolicy().get(std::string(first == Operation::GetEventProperties
            ? "GetEventProperties" : "CreatePullPointSubscription")), Policy::withHeader);

        // The question itself: no token, no addressing headers, nothing a strict camera minds.
        const auto time = requests(Operation::GetSystemDateAndTime);
        ASSERT_EQ(time.size(), 1);
        EXPECT_FALSE(time[0].auth.wsSecurity);
        EXPECT_FALSE(time[0].hasTo || time[0].hasMessageId || time[0].hasReplyTo);
        EXPECT_EQ(time[0].httpStatus, 200);
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();

        // Accepts magnitudes from 3598 to 3602 s, matching the ±2 s of expectOffsetNear; for a
        // positive offset the plus sign is escaped, so the pattern matches "+3600" but not "3600".
        const QRegularExpression line(QStringLiteral(
            "clock differs from ours by %1(359[89]|360[012]) s; WS-Security tokens use the camera's time")
            .arg(c.offset.count() > 0 ? "\\+" : "-"));
        int lines = 0;
        for (const auto& l: logger->lines())
        {
            // Only lines at this exact level that match the pattern are counted, and exactly one
            // must appear per case.
            if (l.level == 4 && line.match(l.message).hasMatch())
                ++lines;
        }
        EXPECT_EQ(lines, 1) << logger->messages().join('\n').toStdString();
    }
}

// With no clock offset no token is refused, so the session never asks for the time and never
// measures an offset.
TEST_F(SessionClockTest, CameraOnTimeIsNeverAskedForItsTime)
{
    ASSERT_TRUE(getEventProperties()) << describeFault(session->engine()).toStdString();
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(run(makePull(address), to(address)));
    EXPECT_TRUE(run(makeRenew(address), to(address)));
    EXPECT_EQ(timeRequests(), 0u);
    EXPECT_EQ(context->clockOffset(), 0s);
    EXPECT_FALSE(context->measuredClockOffset());
}

TEST_F(SessionClockTest, ACameraNearlyOnTimeIsMeasuredThoughTokensKeepOurTime)
{
    // Refused once for its token although its clock is 4 s ahead: tokens keep our time, while the
    // difference is known for reading its other times.
    camera.setClockOffset(4s);
    // A token that is 4 s off lies within the 60 s window, so the refusal is scripted; the request
    // still fails, the offset used for tokens stays 0, and the measured offset must be within 1 s
    // of 4.
    camera.pushReply(Operation::GetEventProperties,
        Reply::soapFault("env:Sender", "ter:NotAuthorized", "Token too old", 400));
    EXPECT_FALSE(getEventProperties());
    EXPECT_EQ(timeRequests(), 1u);
    EXPECT_EQ(context->clockOffset(), 0s);
    ASSERT_TRUE(context->measuredClockOffset());
    EXPECT_LE(std::abs((*context->measuredClockOffset() - 4s).count()), 1)
        << context->measuredClockOffset()->count();
}

TEST_F(SessionClockTest, WrongPasswordEndsUnauthorizedAfterOneQuestion)
{
    // With a zero offset the camera's time gives no reason to retry with the header, so
    // GetEventProperties is sent twice; with an hour's offset it is sent three times.
    for (const auto offset: {0s, 3600s})
    {
        SCOPED_TRACE(std::to_string(offset.count()) + " s");
        camera.setClockOffset(offset);
        camera.clearRecords();
        makeSession({}, "admin", "wrong");

        EXPECT_FALSE(getEventProperties());
        // The verdict is the camera's refusal, not what the time request left in the engine.
        EXPECT_TRUE(wasNotAuthenticated(session->engine()));
        EXPECT_TRUE(describeFault(session->engine()).contains("NotAuthorized"))
            << describeFault(session->engine()).toStdString();
        EXPECT_EQ(timeRequests(), 1u);
        // With the header, with it again in the camera's time when that differs, without it.
        EXPECT_EQ(requests(Operation::GetEventProperties).size(), offset == 0s ? 2 : 3);
        expectOffsetNear(offset);

        // Once the clock is known, a second operation asks at most one more time question and is
        // sent only twice.
        camera.clearRecords();
        EXPECT_FALSE(run(makeCreatePullPoint()));
        EXPECT_TRUE(wasNotAuthenticated(session->engine()));
        EXPECT_LE(timeRequests(), 1u);
        EXPECT_EQ(requests(Operation::CreatePullPointSubscription).size(), 2)
            << "the clock is known: header, then without it";
    }
}

// Each clock change causes one refusal and one time question, so three changes give three
// questions; the last change brings the offset back to 0 and logs that the clocks agree.
TEST_F(SessionClockTest, ClockIsLearnedAgainOnALaterRefusal)
{
    lumo::test::ScopedRecordingLogger logger;
    camera.setClockOffset(3600s);
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    expectOffsetNear(3600s);

    camera.setClockOffset(-1800s);
    ASSERT_TRUE(run(makePull(address), to(address))) << describeFault(session->engine()).toStdString();
    expectOffsetNear(-1800s);

    camera.setClockOffset(0s);
    ASSERT_TRUE(run(makeRenew(address), to(address))) << describeFault(session->engine()).toStdString();
    EXPECT_EQ(context->clockOffset(), 0s);
    EXPECT_TRUE(logger->contains("clock agrees with ours again")) << logger->messages().join('\n').toStdString();

    EXPECT_EQ(timeRequests(), 3u);
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// Digest and token together: a 401 challenge comes first, then a valid digest with a stale token,
// then both valid.
TEST_F(SessionClockTest, DigestCameraWithItsOwnClock)
{
    camera.setAuthMode(Camera::AuthMode::HttpDigestAndWsUsernameToken);
    camera.setClockOffset(-3600s);
    ASSERT_TRUE(getEventProperties()) << describeFault(session->engine()).toStdString();
    EXPECT_EQ(timeRequests(), 1u);
    expectOffsetNear(-3600s);
    const auto sent = requests(Operation::GetEventProperties);
    ASSERT_EQ(sent.size(), 3) << "challenge, stale token, camera's time";
    EXPECT_EQ(sent[0].httpStatus, 401);
    EXPECT_TRUE(sent[1].auth.httpValid && sent[1].auth.wsStale);
    EXPECT_TRUE(sent[2].auth.httpValid && sent[2].auth.wsValid && !sent[2].auth.wsStale);
}

// Builds the body of a time answer with the given date and time fragments inside UTCDateTime, or
// LocalDateTime when utc is false; %1 fills both the opening and the closing tag.
QByteArray timeAnswer(const QString& date, const QString& time, bool utc = true)
{
    const QString element = utc ? "UTCDateTime" : "LocalDateTime";
    return QStringLiteral(
        "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
        "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
        "<tt:%1><tt:Time>%2</tt:Time><tt:Date>%3</tt:Date></tt:%1>"
        "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")
        .arg(element, time, date).toUtf8();
}

// Takes strings rather than numbers so that invalid or non-numeric values can be put in.
QString date(const QString& year, const QString& month, const QString& day)
{
    return QStringLiteral("<tt:Year>%1</tt:Year><tt:Month>%2</tt:Month><tt:Day>%3</tt:Day>")
        .arg(year, month, day);
}

// Like date, takes strings so that out-of-range or non-numeric fields can be tested.
QString time(const QString& hour, const QString& minute, const QString& second)
{
    return QStringLiteral("<tt:Hour>%1</tt:Hour><tt:Minute>%2</tt:Minute><tt:Second>%3</tt:Second>")
        .arg(hour, minute, second);
}

// Every unusable time answer must leave both offsets unset and the policy undetermined, and it
// ends in the camera's NotAuthorized refusal after one question and two requests.
TEST_F(SessionClockTest, UnusableTimeAnswersChangeNothing)
{
    const QString today = date("2030", "6", "1");
    const QString noon = time("12", "0", "0");
    struct
    {
        const char* what;
        Reply reply;
    } cases[] = {
        {"month 13", Reply::rawBody(timeAnswer(date("2030", "13", "1"), noon))},
        {"30 February", Reply::rawBody(timeAnswer(date("2030", "2", "30"), noon))},
        {"hour 24", Reply::rawBody(timeAnswer(today, time("24", "0", "0")))},
        {"second 61", Reply::rawBody(timeAnswer(today, time("12", "0", "61")))},
        {"year 0", Reply::rawBody(timeAnswer(date("0", "1", "1"), noon))},
        {"year 10000", Reply::rawBody(timeAnswer(date("10000", "1", "1"), noon))},
        {"negative day", Reply::rawBody(timeAnswer(date("2030", "1", "-1"), noon))},
        {"beyond int", Reply::rawBody(timeAnswer(date("99999999999999999999", "1", "1"), noon))},
        {"not a number", Reply::rawBody(timeAnswer(today, time("noon", "0", "0")))},
        {"no second", Reply::rawBody(timeAnswer(today,
            "<tt:Hour>12</tt:Hour><tt:Minute>0</tt:Minute>"))},
        {"local time only", Reply::rawBody(timeAnswer(today, noon, false))},
        {"empty answer", Reply::rawBody("<tds:GetSystemDateAndTimeResponse/>")},
        {"another element", Reply::rawBody("<tds:GetServicesResponse/>")},
        {"fault", Reply::soapFault("env:Receiver", "ter:ActionNotSupported", "no clock")},
        {"HTTP 500", Reply::httpError(500)},
        {"closed", Reply::closeBeforeResponse()},
        {"stalled", Reply::stall()},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        camera.setClockOffset(3600s);
        camera.clearRecords();
        // Short limits: the stalled answer ends within them.
        makeSession({}, "admin", "admin", Timeouts(1s, 1s, 1s, 1s));
        camera.pushReply(Operation::GetSystemDateAndTime, c.reply);

        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(getEventProperties());
        // With 1 s limits, even the stalled answer has to end well within 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(context->clockOffset(), 0s);
        EXPECT_FALSE(context->measuredClockOffset());
        EXPECT_TRUE(wasNotAuthenticated(session->engine()));
        EXPECT_TRUE(describeFault(session->engine()).contains("NotAuthorized"))
            << describeFault(session->engine()).toStdString();
        EXPECT_EQ(timeRequests(), 1u);
        EXPECT_EQ(requests(Operation::GetEventProperties).size(), 2) << "no repetition for the clock";
        EXPECT_EQ(context->getHeaderPolicy().get("GetEventProperties"), Policy::undetermined);
    }

    // The same session learns from the next answer that makes sense.
    camera.clearRecords();
    // No reply is scripted here, so the camera answers with its own time, still an hour ahead from
    // the loop, and the same session learns that offset.
    ASSERT_TRUE(getEventProperties()) << describeFault(session->engine()).toStdString();
    expectOffsetNear(3600s);
}

} // namespace
} // namespace lumo::onvif::test
