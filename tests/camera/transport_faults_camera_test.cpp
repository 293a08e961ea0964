/*
 * Drives the simulated camera's scripted transport faults through GetEventProperties exchanges and
 * checks both what the client sees and what the camera records. Each test queues a reply with
 * pushReply, setReply or setReplyForExchange before the exchange meant to take it. It then reads
 * the HttpResult fields (complete, status, raw, timedOut, error, elapsed) and the camera's request
 * records. Pushed replies are taken ahead of a sticky reply. Further tests restart the camera on
 * its port, refuse connections, stop it under a held pull and a stall, and pipeline two requests
 * on one connection.
 */
#include <future>

#include <gtest/gtest.h>

#include <camera/http_request.h>

#include "camera_fixture.h"

namespace lumo::camera::test {
namespace {

using Reply = SimulatedCamera::Reply;
namespace asio = boost::asio;

class CameraTransportFaults: public CameraTest
{
protected:
    // Builds the envelope anew on each call with the id from nextMessageId(), so every exchange
    // carries its own MessageID.
    Envelope getEventProperties() const
    {
        Envelope e;
        e.action = kGetEventPropertiesAction;
        e.messageId = nextMessageId();
        e.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
        return e;
    }

    // Posts to the device service with no extra headers. The 3 s default is far above the 150 ms
    // delays and stalls scripted below, and a shorter timeout lets a test see the client give up.
    HttpResult getEventPropertiesExchange(std::chrono::milliseconds timeout = 3s)
    {
        return post("/onvif/device_service", getEventProperties(), {}, timeout);
    }
};

TEST_F(CameraTransportFaults, ScriptedRepliesReplaceTheAnswer)
{
    // One row per scripted reply: complete and status are what the client parsed, anyBytes is
    // whether any raw bytes arrived, and timedOut is whether the client's own timeout ended the
    // exchange. For example, a close mid response still yields status 200 from the head already
    // read, while 40 bytes leave status at 0. A 150 ms stall ends without a timeout, but an
    // endless stall against a 300 ms client timeout ends with timedOut.
    struct
    {
        const char* what;
        Reply reply;
        std::chrono::milliseconds clientTimeout;
        bool complete;
        int status;
        bool anyBytes;
        bool timedOut;
    } cases[] = {
        {"soap fault", Reply::soapFault(QStringLiteral("env:Receiver"), QStringLiteral("ter:Action"),
                           QStringLiteral("boom"), 500), 3s, true, 500, true, false},
        {"http error", Reply::httpError(503), 3s, true, 503, true, false},
        {"raw body", Reply::rawBody("<tev:GetEventPropertiesResponse/>"), 3s, true, 200, true, false},
        {"raw http", Reply::rawHttp("HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nhello"), 3s,
            true, 202, true, false},
        {"delayed", Reply::delayed(150ms), 3s, true, 200, true, false},
        {"close before response", Reply::closeBeforeResponse(), 3s, false, 0, false, false},
        {"close mid response", Reply::closeMidResponse(), 3s, false, 200, true, false},
        {"close after 40 bytes", Reply::closeMidResponse(40), 3s, false, 0, true, false},
        {"trickle", Reply::trickle(1ms, 64), 3s, true, 200, true, false},
        {"reset", Reply::reset(), 3s, false, 0, false, false},
        {"stall for a while", Reply::stall(150ms), 3s, false, 0, false, false},
        {"stall until the client gives up", Reply::stall(), 300ms, false, 0, false, true},
    };
    for (const auto& c: cases)
    {
        // Clearing the records makes requests().at(0) below this row's request rather than one
        // left from an earlier row.
        camera.clearRecords();
        camera.pushReply(Operation::GetEventProperties, c.reply);
        const auto r = getEventPropertiesExchange(c.clientTimeout);
        EXPECT_EQ(r.complete, c.complete) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(!r.raw.isEmpty(), c.anyBytes) << c.what;
        EXPECT_EQ(r.timedOut, c.timedOut) << c.what;
        // Waits for the record instead of reading it at once, so a row whose client call ends
        // early, such as a reset or a close, still finds the camera's record of its request.
        ASSERT_TRUE(camera.waitForRequests(Operation::GetEventProperties, 1, 1s)) << c.what;
        // scripted shows that the pushed reply, not the normal answer, served this request.
        EXPECT_TRUE(camera.requests().at(0).scripted) << c.what;
    }

    // Details of a few rows.
    camera.pushReply(Operation::GetEventProperties,
        Reply::soapFault(QStringLiteral("env:Receiver"), QStringLiteral("ter:Action"),
            QStringLiteral("boom"), 500));
    // Each push below is consumed by the exchange right after it. These checks cover details the
    // table has no column for.
    EXPECT_EQ(faultSubcode(getEventPropertiesExchange().body), QStringLiteral("ter:Action"));
    camera.pushReply(Operation::GetEventProperties, Reply::reset());
    EXPECT_EQ(getEventPropertiesExchange().error, asio::error::connection_reset);
    camera.pushReply(Operation::GetEventProperties, Reply::delayed(150ms));
    // Checks 100 ms against a 150 ms delay, leaving 50 ms of slack.
    EXPECT_GE(getEventPropertiesExchange().elapsed, 100ms);
    camera.pushReply(Operation::GetEventProperties, Reply::closeMidResponse(40));
    // The cut counts raw bytes on the wire, head included, so exactly 40 arrive.
    EXPECT_EQ(getEventPropertiesExchange().raw.size(), 40);
    camera.pushReply(Operation::GetEventProperties, Reply::trickle(20ms, 512));
    const auto trickled = getEventPropertiesExchange();
    // The raw size appears only in a failure message, to explain an elapsed time that came out
    // short.
    EXPECT_GE(trickled.elapsed, 60ms) << "an answer of " << trickled.raw.size() << " bytes";
    // Slow delivery still brings the whole body: one TopicSet element, as in the normal answer.
    EXPECT_EQ(countElements(trickled.body, QStringLiteral("TopicSet")), 1);

    // The scripted replies are used up: the next answer is the normal one.
    const auto normal = getEventPropertiesExchange();
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(countElements(normal.body, QStringLiteral("TopicSet")), 1);
}

// A reply in chunks is the same answer, its Content-Length replaced by chunked framing; a cut or a
// trickle applies to the chunked bytes.
TEST_F(CameraTransportFaults, RepliesInChunksCarryTheSameBody)
{
    // Skips past the blank line that ends the head and decodes the chunked framing after it.
    // Returns nullopt when parseChunked fails or flags the framing as malformed.
    const auto decoded = [](const HttpResult& r)
    {
        const qsizetype headEnd = r.raw.indexOf("\r\n\r\n");
        bool malformed = false;
        const auto body = parseChunked(r.raw.mid(headEnd + 4).toStdString(), 0, &malformed);
        return body && !malformed ? std::optional(body->first) : std::nullopt;
    };
    // Each reply is first exchanged as it is, and that plain answer is the reference for its
    // chunked forms.
    for (const Reply& reply: {Reply::rawBody("<tev:GetEventPropertiesResponse/>"), Reply::httpError(202),
             Reply::rawHttp("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")})
    {
        camera.pushReply(Operation::GetEventProperties, reply);
        const auto whole = getEventPropertiesExchange();
        // Chunk sizes run from one byte per chunk upward; SCOPED_TRACE names the size in any
        // failure.
        for (const std::size_t bytes: {1u, 7u, 100000u})
        {
            SCOPED_TRACE(bytes);
            camera.pushReply(Operation::GetEventProperties, reply.inChunks(bytes));
            const auto chunked = getEventPropertiesExchange();
            EXPECT_EQ(chunked.status, whole.status);
            // The chunked form must announce Transfer-Encoding and drop Content-Length, since HTTP
            // frames a body by one or the other.
            EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
            EXPECT_TRUE(chunked.header("Content-Length").isEmpty());
            // Alike but for the RelatesTo of each request's own MessageID.
            const auto body = decoded(chunked);
            ASSERT_TRUE(body);
            // Compares equal size and equal final 60 characters instead of the whole text, because
            // the RelatesTo that differs sits earlier in the body.
            EXPECT_EQ(body->size(), whole.body.size());
            EXPECT_EQ(body->right(60), whole.body.right(60));
            // The raw bytes must end with the zero-size chunk that closes chunked framing.
            EXPECT_TRUE(chunked.raw.endsWith("\r\n0\r\n\r\n"));
        }
    }

    // The cut applies after chunking: 200 raw bytes arrive, and the head within them shows the
    // chunked framing.
    camera.pushReply(Operation::GetEventProperties, Reply::closeMidResponse(200).inChunks(10));
    const auto cut = getEventPropertiesExchange();
    EXPECT_EQ(cut.raw.size(), 200);
    EXPECT_TRUE(cut.raw.contains("Transfer-Encoding: chunked\r\n"));
    // Trickling the chunked bytes still delivers the final zero-size chunk.
    camera.pushReply(Operation::GetEventProperties, Reply::trickle(1ms, 64).inChunks(10));
    const auto trickled = getEventPropertiesExchange();
    EXPECT_TRUE(trickled.raw.endsWith("\r\n0\r\n\r\n"));
    expectNoViolations();
}

TEST_F(CameraTransportFaults, PushedRepliesCountDownAndStickyRepliesStay)
{
    // A count of 2 makes this pushed reply serve two exchanges before the normal answer returns.
    camera.pushReply(Operation::GetEventProperties, Reply::httpError(500), 2);
    EXPECT_EQ(getEventPropertiesExchange().status, 500);
    EXPECT_EQ(getEventPropertiesExchange().status, 500);
    EXPECT_EQ(getEventPropertiesExchange().status, 200);

    // setReply installs a sticky reply that answers every exchange no pushed reply claims.
    camera.setReply(Operation::GetEventProperties, Reply::httpError(503));
    camera.pushReply(Operation::GetEventProperties, Reply::httpError(501));
    EXPECT_EQ(getEventPropertiesExchange().status, 501) << "pushed replies go first";
    EXPECT_EQ(getEventPropertiesExchange().status, 503);
    EXPECT_EQ(getEventPropertiesExchange().status, 503);
    // Passing nullopt removes the sticky reply and restores the normal answer.
    camera.setReply(Operation::GetEventProperties, std::nullopt);
    EXPECT_EQ(getEventPropertiesExchange().status, 200);
}

TEST_F(CameraTransportFaults, TheNthExchangeFails)
{
    // A client that subscribes, pulls, renews and unsubscribes, repeating a step that failed.
    for (std::size_t n = 0; n < 4; ++n)
    {
        // Restarting before each round gives setReplyForExchange a fresh exchange numbering. As
        // the count of five records below requires, it also gives an empty record list.
        camera.stop();
        camera.start(port);
        // Exchange n of this round, counted from 0, closes before any response. With n running
        // from 0 to 3, each step fails in one round.
        camera.setReplyForExchange(n, Reply::closeBeforeResponse());

        // Set by step 0 from the subscription's Address and used by every later step, so a retried
        // step 0 also fills it.
        QString address;
        const auto step = [&](int i) -> HttpResult {
            switch (i)
            {
                case 0:
                {
                    auto r = post("/onvif/device_service", createPullPoint());
                    address = firstText(r.body, QStringLiteral("Address")).value_or(QString());
                    return r;
                }
                case 1:
                    // A PT0S pull timeout asks the camera to answer at once rather than hold the
                    // pull.
                    return post(pathOf(address), pull(address, QStringLiteral("PT0S")));
                case 2:
                    return post(pathOf(address), toSubscription(address, kRenewAction,
                        QStringLiteral("<Renew xmlns=\"%1\"><TerminationTime>PT60S"
                                       "</TerminationTime></Renew>").arg(QLatin1String(kNotificationNs))));
                default:
                    return post(pathOf(address), toSubscription(address, kUnsubscribeAction,
                        QStringLiteral("<Unsubscribe xmlns=\"%1\"/>").arg(QLatin1String(kNotificationNs))));
            }
        };
        for (int i = 0; i < 4; ++i)
        {
            auto r = step(i);
            // Only the step matching n fails, and it is repeated once. Each round therefore makes
            // five exchanges: four steps plus one retry.
            if (std::size_t(i) == n)
            {
                EXPECT_FALSE(r.complete) << "exchange " << n;
                r = step(i);
            }
            EXPECT_EQ(r.status, 200) << "exchange " << n << ", step " << i;
        }
        const auto records = camera.requests();
        ASSERT_EQ(records.size(), 5u) << "exchange " << n;
        // The failed exchange is record n, since each earlier step made exactly one record. For n
        // = 2, records 0 and 1 are the create and the pull, 2 is the failed renew with status 0, 3
        // its retry and 4 the unsubscribe.
        EXPECT_TRUE(records[n].scripted);
        EXPECT_EQ(records[n].httpStatus, 0);
        expectNoViolations();
    }
}

TEST_F(CameraTransportFaults, RefusesConnectionsWhileAsked)
{
    // While refusing, the connect itself fails with connection_refused; afterwards the same port
    // answers normally.
    camera.setRefuseConnections(true);
    EXPECT_EQ(getEventPropertiesExchange().error, asio::error::connection_refused);
    camera.setRefuseConnections(false);
    EXPECT_EQ(getEventPropertiesExchange().status, 200);
    EXPECT_EQ(camera.port(), port);
}

TEST_F(CameraTransportFaults, QuickStartStopAndRestartOnTheSamePort)
{
    // Twenty quick stop and start cycles on the fixture's port check that the port is released and
    // bound again each time.
    for (int i = 0; i < 20; ++i)
    {
        camera.stop();
        EXPECT_FALSE(camera.isRunning());
        camera.start(port);
    }
    EXPECT_EQ(getEventPropertiesExchange().status, 200);
    // start() on a running camera throws, and a second camera cannot bind a port the first one
    // holds.
    EXPECT_THROW(camera.start(), std::logic_error);

    SimulatedCamera other;
    EXPECT_THROW(other.start(port), std::system_error) << "the port is taken";
}

TEST_F(CameraTransportFaults, StopEndsHeldPullsAndStalls)
{
    // A 30 s hold limit lets the PT30S pull below stay held until stop() instead of being answered
    // early.
    camera.setMaxPullHold(30s);
    const QString address = subscribe();
    const QByteArray held = postRequest(port, pathOf(address), pull(address, QStringLiteral("PT30S")).text());
    // Each blocking exchange runs on its own thread with a 5 s client timeout, so the results
    // below show whether stop() ended them before that timeout.
    auto pending = std::async(std::launch::async, [p = port, held]() { return exchange(p, held, 5s); });
    camera.pushReply(Operation::GetEventProperties, Reply::stall());
    const QByteArray stalled = postRequest(port, "/onvif/device_service", getEventProperties().text());
    auto stalling = std::async(std::launch::async, [p = port, stalled]() { return exchange(p, stalled, 5s); });
    // Both requests must reach the camera first, so that the stop acts on a held pull and a
    // stalled reply rather than on requests still on their way.
    ASSERT_TRUE(camera.waitForHeldPulls(1, 2s));
    ASSERT_TRUE(camera.waitForRequests(Operation::GetEventProperties, 1, 2s));

    camera.stop();
    const auto pulled = pending.get();
    const auto stalledResult = stalling.get();
    EXPECT_FALSE(pulled.complete);
    EXPECT_FALSE(pulled.timedOut);
    EXPECT_FALSE(stalledResult.complete);
    EXPECT_FALSE(stalledResult.timedOut);
    // httpStatus 0 records that the held pull got no answer before the stop.
    EXPECT_EQ(camera.requests(Operation::PullMessages).at(0).httpStatus, 0) << "never answered";
}

TEST_F(CameraTransportFaults, KeepsAConnectionAliveAcrossRequests)
{
    // Removing Connection: close from the first request lets the camera keep the connection open
    // for the second request. The second is appended to the same byte string and sent by one
    // exchange.
    QByteArray first = postRequest(port, "/onvif/device_service", getEventProperties().text());
    first.replace("Connection: close\r\n", "");
    QByteArray both = first + postRequest(port, "/onvif/device_service", getEventProperties().text());
    // Two pipelined requests on one connection: the second is not taken for more body bytes of
    // the first, and both are answered.
    const auto r = exchange(port, both);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    // Waiting for two records shows the second request was parsed as a request of its own.
    ASSERT_TRUE(camera.waitForRequests(Operation::GetEventProperties, 2, 2s));
    for (const auto& request: camera.requests())
        EXPECT_EQ(request.httpStatus, 200);
    expectNoViolations();
}

} // namespace
} // namespace lumo::camera::test
