#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QByteArray>

#include <support/qt_printers.h>
#include <support/streaming_server.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Clock = std::chrono::steady_clock;
using Reference = Camera::SubscriptionReference;

/// Bound of an exchange that is to fail or end at once: far below the 10 s one read may wait
/// (what it takes when the fault returns), far above what a slow, loaded machine needs.
constexpr std::chrono::milliseconds kAtOnce = 3s;

const QByteArray kRenewed = "<?xml version=\"1.0\"?><env:Envelope "
    "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><env:Body><wsnt:RenewResponse>"
    "<wsnt:TerminationTime>2030-01-01T00:00:00Z</wsnt:TerminationTime></wsnt:RenewResponse>"
    "</env:Body></env:Envelope>";
const QByteArray kProperties = "<?xml version=\"1.0\"?><env:Envelope "
    "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
    "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><env:Body><tev:GetEventPropertiesResponse>"
    "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
    "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
    "</tev:GetEventPropertiesResponse></env:Body></env:Envelope>";

/// `body` as a whole answer: the status line, then `head` (header lines, each with its CRLF), then
/// its Content-Length unless `head` frames it, the empty line and the body.
QByteArray answer(const QByteArray& body, const QByteArray& head = {},
    const QByteArray& statusLine = "HTTP/1.1 200 OK")
{
    QByteArray text = statusLine + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + head;
    if (!head.contains("Content-Length") && !head.contains("chunked"))
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + body;
}

/// The answer to a request on the fiber (Renew) and on the calling thread (GetEventProperties),
/// the camera giving each the head and framing `of` makes of the operation's answer body.
class TransportAnswers: public SessionTest
{
protected:
    struct Outcome
    {
        bool answered = false;
        QString fault;
        std::chrono::milliseconds elapsed{};
    };

    template<typename Make>
    std::pair<Outcome, Outcome> exchangeBoth(Make of)
    {
        if (m_address.empty())
            m_address = subscribe();
        EXPECT_FALSE(m_address.empty());
        Clock::time_point begin = Clock::now();
        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(of(kRenewed)));
        Outcome fiber;
        fiber.answered = run(makeRenew(m_address), to(m_address)) != nullptr;
        fiber.fault = describeFault(session->engine());
        fiber.elapsed = since(begin);

        begin = Clock::now();
        camera.pushReply(Operation::GetEventProperties, Camera::Reply::rawHttp(of(kProperties)));
        Outcome sync;
        sync.answered = session->execute(session->createRequest<services::Event::GetEventProperties>())
            != nullptr;
        sync.fault = describeFault(session->engine());
        sync.elapsed = since(begin);
        return {fiber, sync};
    }

    static std::chrono::milliseconds since(Clock::time_point begin)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }

    void TearDown() override
    {
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
        SessionTest::TearDown();
    }

    std::string m_address;
};

// Interim answers before the real one are skipped, whatever their code; the engine itself would
// skip only "100 Continue".
TEST_F(TransportAnswers, InterimAnswersAreSkipped)
{
    const struct
    {
        const char* what;
        QByteArray interim;
    } cases[] = {
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
            "Link: </script.js>; rel=preload; as=script\r\n\r\n"},
        {"several", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
            "HTTP/1.1 100 Continue\r\n\r\n"},
        {"199 with bare line ends", "HTTP/1.1 199 Whatever\nX-Note: 1\n\n"},
        {"an empty line before 100 Continue", "\r\nHTTP/1.1 100 Continue\r\n\r\n"},
        {"empty lines before and after", "\r\n\n\r\nHTTP/1.1 100 Continue\r\n\r\n\r\n\n"},
        {"an empty line before the answer alone", "\r\n"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const auto [fiber, sync] = exchangeBoth([&](const QByteArray& body) { return c.interim + answer(body); });
        EXPECT_TRUE(fiber.answered) << fiber.fault.toStdString();
        EXPECT_TRUE(sync.answered) << sync.fault.toStdString();
    }

    // An empty answer to Renew after an empty line and an interim answer is an empty answer.
    camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(
        "\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(run(makeRenew(m_address), to(m_address))) << describeFault(session->engine()).toStdString();

    // Interim answers without end are bounded like an answer.
    QByteArray endless;
    while (endless.size() <= qsizetype(Session::kMaxMessageLength))
        endless += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    const auto [flooded, floodedSync] = exchangeBoth([&](const QByteArray& body) { return endless + answer(body); });
    for (const Outcome& outcome: {flooded, floodedSync})
    {
        EXPECT_FALSE(outcome.answered);
        EXPECT_EQ(outcome.fault, QString("answer larger than %1 bytes").arg(Session::kMaxMessageLength));
    }

    // An interim answer and nothing after it is no answer.
    const auto [fiber, sync] = exchangeBoth([](const QByteArray&)
        { return QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"); });
    for (const Outcome& outcome: {fiber, sync})
    {
        EXPECT_FALSE(outcome.answered);
        EXPECT_EQ(outcome.fault, "connection closed by the camera before the answer was complete");
        EXPECT_LT(outcome.elapsed, kAtOnce);
    }
}

// Two Content-Length values that differ leave the answer's end unknown: the exchange fails with a
// text that says so. The same value repeated, however often, is that length; an invalid one among
// valid ones is still refused.
TEST_F(TransportAnswers, DifferingContentLengthsFail)
{
    const struct
    {
        const char* what;
        std::function<QByteArray(const QByteArray&)> head;
        bool answered;
        QString fault = "answer with differing Content-Length values ("; //< Its start.
    } cases[] = {
        {"the same value twice", [](const QByteArray& body)
            {
                const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                return length + length;
            }, true},
        {"the same value in 20,000 lines, other lines between", [](const QByteArray& body)
            {
                const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\nX-A: 1\r\n";
                return length.repeated(20000);
            }, true},
        {"one more", [](const QByteArray& body)
            {
                return "Content-Length: " + QByteArray::number(body.size())
                    + "\r\nContent-Length: " + QByteArray::number(body.size() + 1) + "\r\n";
            }, false},
        {"one less, apart", [](const QByteArray& body)
            {
                return "Content-Length: " + QByteArray::number(body.size())
                    + "\r\nX-Other: 1\r\ncontent-length:  " + QByteArray::number(body.size() - 1) + "\r\n";
            }, false},
        {"an invalid one between valid ones", [](const QByteArray& body)
            {
                const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                return length + "Content-Length: 12abc\r\n" + length;
            }, false, "answer with an invalid Content-Length"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        QByteArray lengths[2];
        int i = 0;
        const auto [fiber, sync] = exchangeBoth([&](const QByteArray& body)
            {
                lengths[i++] = QByteArray::number(body.size());
                return answer(body, c.head(body));
            });
        EXPECT_EQ(fiber.answered, c.answered) << fiber.fault.toStdString();
        EXPECT_EQ(sync.answered, c.answered) << sync.fault.toStdString();
        if (c.answered)
            continue;
        for (int k = 0; k < 2; ++k)
        {
            const Outcome& outcome = k == 0 ? fiber : sync;
            const QString expected = c.fault.startsWith("answer with differing")
                ? c.fault + QString::fromLatin1(lengths[k]) + " and "
                : c.fault;
            EXPECT_TRUE(outcome.fault.startsWith(expected)) << outcome.fault.toStdString();
        }
    }
}

// Header lines the engine can read whole are read; a longer one (the engine would cut it short
// unnoticed and misread the answer) fails the exchange with a text that says so, at once.
TEST_F(TransportAnswers, HeaderLinesLongerThanTheEngineReadsFail)
{
    constexpr int kLongest = 8190; //< The engine's line buffer less two bytes.
    const QString tooLong = QString("answer header line longer than %1 bytes").arg(kLongest);
    const auto line = [](int length) { return "X-Long: " + QByteArray(length - 8, 'a') + "\r\n"; };
    const struct
    {
        const char* what;
        QByteArray head;
        QByteArray statusLine;
        QString fault; //< Empty: answered.
    } cases[] = {
        {"the longest", line(kLongest), "HTTP/1.1 200 OK", {}},
        {"one byte more", line(kLongest + 1), "HTTP/1.1 200 OK", tooLong},
        {"1 MiB", line(1024 * 1024), "HTTP/1.1 200 OK", tooLong},
        {"folded, the longest", line(kLongest - 100) + " " + QByteArray(99, 'b') + "\r\n",
            "HTTP/1.1 200 OK", {}},
        {"folded, one byte more", line(kLongest - 100) + "\t" + QByteArray(100, 'b') + "\r\n",
            "HTTP/1.1 200 OK", tooLong},
        {"a long challenge", "WWW-Authenticate: Digest realm=\"" + QByteArray(9000, 'r') + "\"\r\n",
            "HTTP/1.1 200 OK", tooLong},
        {"the longest status line", {}, "HTTP/1.1 200 " + QByteArray(2046 - 13, 'K'), {}},
        {"a longer status line", {}, "HTTP/1.1 200 " + QByteArray(2047 - 13, 'K'),
            "answer status line longer than 2046 bytes"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const auto [fiber, sync] = exchangeBoth(
            [&](const QByteArray& body) { return answer(body, c.head, c.statusLine); });
        for (const Outcome& outcome: {fiber, sync})
        {
            EXPECT_EQ(outcome.answered, c.fault.isEmpty()) << outcome.fault.toStdString();
            if (!c.fault.isEmpty())
                EXPECT_EQ(outcome.fault, c.fault);
            EXPECT_LT(outcome.elapsed, kAtOnce);
        }
    }
}

// A chunked answer is complete at its last chunk, found by following the chunk sizes, not by how
// its bytes end; an answer cut inside a chunk is cut, also when its last bytes look like the end.
TEST_F(TransportAnswers, ChunkedAnswersFollowTheChunkSizes)
{
    const auto chunked = [](const QByteArray& body, qsizetype step, const QByteArray& end = "0\r\n\r\n",
                             const QByteArray& sizeSuffix = {}, bool upperCase = false,
                             const QByteArray& zeros = {}, int digits = 0)
    {
        QByteArray text;
        for (qsizetype at = 0; at < body.size(); at += step)
        {
            const QByteArray chunk = body.mid(at, step);
            const QByteArray size = zeros + QByteArray::number(chunk.size(), 16).rightJustified(digits, '0');
            text += (upperCase ? size.toUpper() : size) + sizeSuffix + "\r\n" + chunk + "\r\n";
        }
        return answer(text + end, "Transfer-Encoding: chunked\r\n");
    };
    const struct
    {
        const char* what;
        std::function<QByteArray(const QByteArray&)> of;
        bool answered;
    } cases[] = {
        {"one chunk", [&](const QByteArray& body) { return chunked(body, body.size()); }, true},
        {"chunks of 7 bytes", [&](const QByteArray& body) { return chunked(body, 7); }, true},
        {"upper-case sizes with extensions and a trailer",
            [&](const QByteArray& body)
            { return chunked(body, 250, "0;last=1\r\nX-Trailer: 1\r\n\r\n", ";name=value", true); },
            true},
        {"cut after the last chunk's size line",
            [&](const QByteArray& body) { return chunked(body, 64, "0\r\n"); }, true},
        // The engine reads at most 16 digits of a size; the value is what counts.
        {"sizes of 17 digits",
            [&](const QByteArray& body)
            { return chunked(body, 300, "00000000000000000\r\n\r\n", {}, false, {}, 17); },
            true},
        {"sizes after 20 zeros, with extensions",
            [&](const QByteArray& body)
            { return chunked(body, 100, QByteArray(20, '0') + ";x=1\r\n\r\n", ";a=b", true, QByteArray(20, '0')); },
            true},
        {"one chunk, its size 40 digits long",
            [&](const QByteArray& body) { return chunked(body, body.size(), "0\r\n\r\n", {}, false, {}, 40); },
            true},
        {"cut inside a chunk that ends like the last chunk",
            [&](const QByteArray& body)
            {
                return answer(QByteArray::number(body.size() + 100, 16) + "\r\n" + body + "\r\n0\r\n\r\n",
                    "Transfer-Encoding: chunked\r\n");
            }, false},
        {"cut before the last chunk", [&](const QByteArray& body) { return chunked(body, 64, ""); }, false},
        {"cut inside a size line", [&](const QByteArray& body) { return chunked(body, 64, "1"); }, false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const auto [fiber, sync] = exchangeBoth(c.of);
        for (const Outcome& outcome: {fiber, sync})
        {
            EXPECT_EQ(outcome.answered, c.answered) << outcome.fault.toStdString();
            if (!c.answered)
                EXPECT_EQ(outcome.fault, "connection closed by the camera before the answer was complete");
            EXPECT_LT(outcome.elapsed, kAtOnce);
        }
    }

    // Given an envelope whose Body has begun, the engine reports success without waiting for the
    // rest: an answer cut there is still cut, in either framing.
    const std::string address = subscribe();
    const QByteArray begun = kRenewed.left(kRenewed.indexOf("<wsnt:RenewResponse>")) + "\r\n0\r\n\r\n";
    for (const QByteArray& cut: {
             answer(begun, "Content-Length: " + QByteArray::number(begun.size() + 40) + "\r\n"),
             answer(QByteArray::number(begun.size() + 40, 16) + "\r\n" + begun, "Transfer-Encoding: chunked\r\n")})
    {
        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(cut));
        EXPECT_FALSE(run(makeRenew(address), to(address))) << cut.toStdString();
        EXPECT_EQ(describeFault(session->engine()),
            "connection closed by the camera before the answer was complete");
    }

    // Chunks that lose their sizes: nothing tells where the answer ends, so it fails at once.
    for (const QByteArray& body: {
             " " + QByteArray::number(kRenewed.size(), 16) + "\r\n" + kRenewed + "\r\n0\r\n\r\n",
             QByteArray::number(kRenewed.size(), 16) + "\r\n" + kRenewed + "XX0\r\n\r\n"})
    {
        camera.pushReply(
            Operation::Renew, Camera::Reply::rawHttp(answer(body, "Transfer-Encoding: chunked\r\n")));
        const Clock::time_point begin = Clock::now();
        EXPECT_FALSE(run(makeRenew(address), to(address))) << body.toStdString();
        EXPECT_EQ(describeFault(session->engine()), "answer with malformed chunked framing");
        EXPECT_LT(since(begin), kAtOnce);
    }

    // Chunks dribbled a byte at a time.
    camera.pushReply(Operation::Renew, Camera::Reply::trickle(0ms, 1).inChunks(5));
    EXPECT_TRUE(run(makeRenew(address), to(address))) << describeFault(session->engine()).toStdString();
}

// Transfer-Encoding is a list of codings, over every field that has one: the chunked framing
// applies only when chunked is the last coding, and then a Content-Length counts for nothing;
// otherwise the body runs to the close and is judged by its bytes. The answer a camera gives for
// a subscription it lost, an error page after a last chunk, is no empty Renew answer then.
TEST_F(TransportAnswers, TransferEncodingIsReadAsTheListOfCodings)
{
    const QByteArray lost = "0\r\n\r\n<html><body>404 subscription not found</body></html>";
    const auto inChunks = [](const QByteArray& body)
    {
        const qsizetype half = body.size() / 2;
        return QByteArray::number(half, 16) + "\r\n" + body.left(half) + "\r\n"
            + QByteArray::number(body.size() - half, 16) + ";x=y\r\n" + body.mid(half) + "\r\n0\r\n\r\n";
    };
    const struct
    {
        const char* what;
        QByteArray head;
        bool chunked;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        {"CHUNKED", "Transfer-Encoding: CHUNKED\r\n", true},
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true},
        {"empty elements", "Transfer-Encoding: ,gzip ,\t chunked ,, \r\n", true},
        {"two fields, chunked last", "Transfer-Encoding: gzip\r\ntransfer-encoding:Chunked\r\n", true},
        {"chunked and a Content-Length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", true},
        {"xchunked", "Transfer-Encoding: xchunked\r\n", false},
        {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", false},
        {"two fields, chunked first", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
        {"gzip and a Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", false},
    };
    const std::string address = subscribe();
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(answer(lost, c.head)));
        EXPECT_EQ(run(makeRenew(address), to(address)) != nullptr, c.chunked)
            << describeFault(session->engine()).toStdString();
        if (!c.chunked)
            continue;
        const auto [fiber, sync] =
            exchangeBoth([&](const QByteArray& body) { return answer(inChunks(body), c.head); });
        EXPECT_TRUE(fiber.answered) << fiber.fault.toStdString();
        EXPECT_TRUE(sync.answered) << sync.fault.toStdString();
    }
}

// What follows the envelope: white space and NUL bytes (a C string's terminator) end an answer
// delimited by the close as nothing would; anything else there leaves it incomplete. An answer
// that goes on past its Content-Length (a camera that counted characters, not bytes) is cut
// there for the engine and fails with a text that says so; bytes after an answer that is whole
// at its length are no part of it.
TEST_F(TransportAnswers, BytesAfterTheEnvelope)
{
    const QByteArray byClose =
        "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nConnection: close\r\n\r\n";
    const QByteArray nul(1, '\0');
    // Two characters of two bytes each, inside the envelope.
    const auto withUmlauts = [](const QByteArray& body)
    {
        const qsizetype open = body.indexOf("<env:Body>");
        return body.left(open) + "<!-- f\xc3\xbcr B\xc3\xbcro -->" + body.mid(open);
    };
    const struct
    {
        const char* what;
        std::function<QByteArray(const QByteArray&)> of;
        /// Empty: answered; "length" for the Content-Length text with the body's length.
        QString fault;
    } cases[] = {
        {"by the close, one NUL", [&](const QByteArray& body) { return byClose + body + nul; }, {}},
        {"by the close, NUL bytes and white space",
            [&](const QByteArray& body) { return byClose + body + "\r\n" + nul.repeated(100) + " \n" + nul; },
            {}},
        {"by the close, NUL bytes then text",
            [&](const QByteArray& body) { return byClose + body + nul + nul + "x"; },
            "connection closed by the camera before the answer was complete"},
        {"Content-Length of the characters",
            [&](const QByteArray& body)
            {
                const QByteArray wide = withUmlauts(body);
                return answer(wide, "Content-Length: " + QByteArray::number(wide.size() - 2) + "\r\n");
            },
            "length"},
        {"Content-Length of the bytes, NUL bytes after it",
            [&](const QByteArray& body) { return answer(withUmlauts(body)) + nul.repeated(3); }, {}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        QList<qsizetype> lengths;
        const auto [fiber, sync] = exchangeBoth(
            [&](const QByteArray& body)
            {
                lengths.append(withUmlauts(body).size() - 2);
                return c.of(body);
            });
        for (int k = 0; k < 2; ++k)
        {
            const Outcome& outcome = k == 0 ? fiber : sync;
            EXPECT_EQ(outcome.answered, c.fault.isEmpty()) << outcome.fault.toStdString();
            if (c.fault == "length")
            {
                EXPECT_EQ(outcome.fault,
                    QString("answer longer than its Content-Length of %1 bytes").arg(lengths[k]));
            }
            else if (!c.fault.isEmpty())
            {
                EXPECT_EQ(outcome.fault, c.fault);
            }
            EXPECT_LT(outcome.elapsed, kAtOnce);
        }
    }
}

/// An HTTP 200 answer: `head` (header lines, each with its CRLF), then `body`, whatever the
/// framing says.
std::string rawAnswer(const std::string& head, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + head
        + "Connection: close\r\n\r\n" + body;
}

std::string hex(std::size_t value)
{
    return QByteArray::number(qulonglong(value), 16).toStdString();
}

// However a camera keeps sending (a chunk without end after a whole envelope, a chunk size or
// trailer line without end, a body after its announced length or without any), the exchange ends
// within its limit, having read at most the answer's limit and one buffer, on the fiber and on
// the calling thread. The limits are scaled down; the byte limit is the real one.
TEST_F(TransportAnswers, CamerasThatKeepSendingEndWithinTheLimits)
{
    const std::string limitText = "answer larger than " + std::to_string(Session::kMaxMessageLength) + " bytes";
    // Long enough for 8 MiB under the sanitizers on a loaded machine.
    const Timeouts fast(2s, 5s, 2s, 1s);
    // One read may wait far longer than the camera takes between writes: the exchange's limit is
    // what ends it, however the threads are scheduled.
    const Timeouts slow(100ms, 1s, 100ms, 1s);
    const struct
    {
        const char* what;
        std::function<std::string(const std::string& body)> prefix;
        std::string filler;
        std::chrono::milliseconds interval;
        Timeouts timeouts;
        std::string fault; //< Empty: answered.
    } cases[] = {
        {"a chunk larger than the limit announced",
            [](const std::string& body) { return rawAnswer("Transfer-Encoding: chunked\r\n", "fffffffffffff\r\n" + body); },
            std::string(65536, ' '), 0ms, fast, "answer with a chunk larger than 8388608 bytes"},
        {"a chunk without end after a whole envelope",
            [](const std::string& body) { return rawAnswer("Transfer-Encoding: chunked\r\n", "7fffff\r\n" + body); },
            std::string(65536, ' '), 0ms, fast, limitText},
        {"a chunk without end after a whole envelope, dribbled",
            [](const std::string& body) { return rawAnswer("Transfer-Encoding: chunked\r\n", "7fffff\r\n" + body); },
            std::string(256, ' '), 10ms, slow,
            "receive: timed out: the exchange took longer than its limit of 1200ms"},
        {"a chunk extension without end",
            [](const std::string&) { return rawAnswer("Transfer-Encoding: chunked\r\n", "10;ext="); },
            std::string(65536, 'e'), 0ms, fast, "answer chunk size line longer than 8190 bytes"},
        {"a trailer line without end",
            [](const std::string& body)
            {
                return rawAnswer("Transfer-Encoding: chunked\r\n",
                    hex(body.size()) + "\r\n" + body + "\r\n0\r\nX-Trailer: ");
            },
            std::string(65536, 't'), 0ms, fast, "answer trailer line longer than 8190 bytes"},
        {"a body without end after the announced length",
            [](const std::string& body)
            { return rawAnswer("Content-Length: " + std::to_string(body.size()) + "\r\n", body); },
            std::string(65536, ' '), 0ms, fast, {}},
        {"an envelope without end, delimited by the close",
            [](const std::string& body) { return rawAnswer({}, body.substr(0, body.rfind("</env:Envelope>"))); },
            std::string(65536, ' '), 0ms, fast, limitText},
        {"white space without end after a whole envelope, delimited by the close",
            [](const std::string& body) { return rawAnswer({}, body); },
            std::string(65536, ' '), 0ms, fast, {}},
        {"NUL bytes without end after a whole envelope, delimited by the close",
            [](const std::string& body) { return rawAnswer({}, body + "\r\n"); },
            std::string(65536, '\0'), 0ms, fast, {}},
        {"header lines without end",
            [](const std::string&) { return rawAnswer({}, {}).substr(0, 17); },
            [] { std::string lines; while (lines.size() < 65536) lines += "X-More: 1\r\n"; return lines; }(),
            0ms, fast, limitText},
    };
    const std::size_t mostRead = Session::kMaxMessageLength + 64 * 1024;
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        lumo::test::StreamingServer server({
            [&](const std::string& request)
            {
                return c.prefix((request.find("RenewRequest") != std::string::npos ? kRenewed : kProperties)
                    .toStdString());
            },
            c.filler, c.interval});
        makeSession({}, "admin", "admin", c.timeouts);
        const std::string url = server.url();
        const auto limit = c.timeouts.connect + c.timeouts.receive + c.timeouts.send + 2s;
        for (const bool onFiber: {true, false})
        {
            SCOPED_TRACE(onFiber ? "fiber" : "calling thread");
            const std::size_t sentBefore = server.bytesSent();
            const Clock::time_point begin = Clock::now();
            const bool answered = onFiber
                ? run(makeRenew(url), to(url)) != nullptr
                : session->execute(session->createRequest<services::Event::GetEventProperties>(), to(url))
                    != nullptr;
            const auto elapsed = since(begin);
            const QString fault = describeFault(session->engine());
            EXPECT_EQ(answered, c.fault.empty()) << fault.toStdString();
            if (!c.fault.empty())
            {
                EXPECT_EQ(fault.toStdString(), c.fault);
            }
            EXPECT_LT(elapsed, limit);
            // What the camera sent and the client never read stays in the kernel's buffers.
            EXPECT_LE(server.bytesSent() - sentBefore, mostRead + lumo::test::StreamingServer::maxUnreadBytes());
        }
        EXPECT_EQ(server.connections(), 2);
    }
}

// A subscription address longer than the engine holds (it would send the path cut short, or not
// at all as "out of memory") is used whole: in the request line, the digest and the To header.
// One beyond what this transport sends fails with a text that says so and sends nothing.
TEST_F(TransportAnswers, LongSubscriptionAddressesAreUsedWhole)
{
    for (const Camera::AuthMode mode: {Camera::AuthMode::None, Camera::AuthMode::HttpDigest})
    {
        camera.setAuthMode(mode);
        for (const int length: {1100, 3000, 8192})
        {
            SCOPED_TRACE(length);
            QString path = "/onvif/subscription/{n}?token=";
            path += QString(length - path.size() + 2, 't'); //< "{n}" becomes one digit.
            camera.setSubscriptionReference(Reference::custom("http://127.0.0.1:{port}" + path));
            camera.clearRecords();
            makeSession();
            const std::string address = subscribe();
            ASSERT_FALSE(address.empty());
            EXPECT_TRUE(run(makePull(address), to(address))) << describeFault(session->engine()).toStdString();
            EXPECT_TRUE(run(makeRenew(address), to(address))) << describeFault(session->engine()).toStdString();
            for (const Operation operation: {Operation::PullMessages, Operation::Renew})
            {
                const auto records = camera.requests(operation);
                ASSERT_FALSE(records.isEmpty());
                EXPECT_EQ(records.last().target.size(), length);
                EXPECT_EQ(records.last().subscriptionNumber, camera.subscriptions().last().number);
                EXPECT_EQ(records.last().httpStatus, 200);
            }
        }
    }

    camera.clearRecords();
    const std::string port = std::to_string(camera.port());
    const std::string tooLong = "http://127.0.0.1:" + port + "/onvif/subscription/1?token=" + std::string(9000, 't');
    EXPECT_FALSE(run(makeRenew(tooLong), to(tooLong)));
    EXPECT_EQ(describeFault(session->engine()), QString("URL path and query of %1 bytes, longer than the "
        "8192 bytes sent: not sent").arg(tooLong.size() - ("http://127.0.0.1:" + port).size()));
    EXPECT_TRUE(camera.requests(Operation::Renew).isEmpty());
}

// The Date field of an answer is what the session tells of the device's clock with it: the final
// answer's own, read strictly, and none when its fields disagree; an earlier answer's never stands
// for a later one's.
TEST_F(TransportAnswers, TheAnswersDateIsItsOwn)
{
    const auto date = std::chrono::sys_days{std::chrono::year(1994) / std::chrono::November / 6}
        + 8h + 49min + 37s;
    const struct
    {
        const char* what;
        QByteArray head;
        std::optional<std::chrono::sys_seconds> date;
        QByteArray interim = {};
    } cases[] = {
        {"one", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", date},
        {"another spelling of the name, no space", "date:Sun, 06 Nov 1994 08:49:37 GMT\r\n", date},
        {"none", "", std::nullopt},
        {"unreadable", "Date: Sunday, 06-Nov-94 08:49:37 GMT\r\n", std::nullopt},
        {"a wrong day name", "Date: Mon, 06 Nov 1994 08:49:37 GMT\r\n", std::nullopt},
        {"twice alike", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-A: 1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", date},
        {"an unreadable one, then one", "Date: now\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
            date},
        {"two that disagree", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n", std::nullopt},
        {"two that disagree, then the first again", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
            std::nullopt},
        {"only in an interim answer", "", std::nullopt,
            "HTTP/1.1 103 Early Hints\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    };
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        // An answer with a date first, which the next must not inherit.
        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(
            answer(kRenewed, "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n")));
        ASSERT_TRUE(run(makeRenew(address), to(address)));
        ASSERT_TRUE(session->answerDate());

        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(c.interim + answer(kRenewed, c.head)));
        ASSERT_TRUE(run(makeRenew(address), to(address))) << describeFault(session->engine()).toStdString();
        EXPECT_EQ(session->answerDate(), c.date);

        camera.pushReply(
            Operation::GetEventProperties, Camera::Reply::rawHttp(c.interim + answer(kProperties, c.head)));
        ASSERT_TRUE(session->execute(session->createRequest<services::Event::GetEventProperties>()));
        EXPECT_EQ(session->answerDate(), c.date);
    }

    // The camera's own Date is in its clock.
    camera.setClockOffset(-129s);
    camera.setHttpDate(true);
    ASSERT_TRUE(run(makeRenew(address), to(address)));
    ASSERT_TRUE(session->answerDate());
    const auto cameraNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 129s;
    EXPECT_LE(std::chrono::abs(*session->answerDate() - cameraNow), 2s);
}

} // namespace
} // namespace lumo::onvif::test
