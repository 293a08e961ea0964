#include <sys/resource.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QtCore/QByteArray>

#include <support/qt_printers.h>
#include <support/recording_logger.h>

#include "session_test_fixture.h"

namespace lumo::onvif::test {
namespace {

using Clock = std::chrono::steady_clock;
using Reference = Camera::SubscriptionReference;

/// Everything the camera read of a request: request line target, headers and body.
QByteArray rawBytes(const Camera::RecordedRequest& request)
{
    QByteArray bytes = request.method + ' ' + request.target + "\r\n";
    for (const auto& [name, value]: request.httpHeaders)
        bytes += name + ": " + value + "\r\n";
    return bytes + "\r\n" + request.body;
}

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (const dirent* entry = readdir(dir))
        {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
    }
    return count - 1; //< The directory's own.
}

class SessionWireTest: public SessionTest
{
protected:
    /// A session whose context has `url` as the device URL and the given login (empty: none).
    void makeSessionFor(const lumo::Url& url, const QString& user = {}, const QString& password = {},
        Timeouts timeouts = Timeouts(10s, 10s, 10s, 1s))
    {
        if (session)
            session->pleaseStopSync();
        session.reset();
        Context::Params params;
        params.url = url;
        QAuthenticator authenticator;
        authenticator.setUser(user);
        authenticator.setPassword(password);
        params.authenticator = authenticator;
        params.timeouts = timeouts;
        context = std::make_unique<Context>(std::move(params));
        session = std::make_unique<Session>(context.get(), &aioThread);
    }

    RequestOf<services::Event::GetEventProperties>* makeGetEventProperties()
    {
        return session->createRequest<services::Event::GetEventProperties>();
    }

    static std::chrono::milliseconds since(Clock::time_point begin)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }
};

TEST(ContextCredentials, UrlUserInformationIsTheLoginWhenNoneIsGiven)
{
    const lumo::Url url("http://viewer:p%40ss%2Fw0rd@10.0.0.1/onvif/device_service");
    struct Case
    {
        const char* what;
        std::optional<QString> login;
        QString expectedUser;
        QString expectedPassword;
    } cases[] = {
        {"no authenticator", std::nullopt, "viewer", "p@ss/w0rd"},
        {"empty login", QString(), "viewer", "p@ss/w0rd"},
        {"the server's login wins", QString("admin"), "admin", "secret"},
    };
    for (const Case& c: cases)
    {
        Context::Params params;
        params.url = url;
        if (c.login)
        {
            QAuthenticator authenticator;
            authenticator.setUser(*c.login);
            authenticator.setPassword(c.login->isEmpty() ? QString() : QString("secret"));
            params.authenticator = authenticator;
        }
        const Context context(std::move(params));
        const auto credentials = context.getCredentials();
        ASSERT_TRUE(credentials) << c.what;
        EXPECT_EQ(credentials->user, c.expectedUser) << c.what;
        EXPECT_EQ(credentials->password, c.expectedPassword) << c.what;
        EXPECT_EQ(context.url().toString(), "http://10.0.0.1/onvif/device_service") << c.what;
    }

    Context::Params params;
    params.url = lumo::Url("http://10.0.0.1/onvif/device_service");
    EXPECT_FALSE(Context(std::move(params)).getCredentials());
}

// The URL's password is the login (the server gave none): it authenticates through digest and
// WS-Security only, and neither it nor Basic credentials reach the camera in any byte.
TEST_F(SessionWireTest, PasswordOfTheUrlNeverGoesOnTheWire)
{
    const QString marker = QString::fromUtf8("Mk7:p@ss/wörd");
    const QList<QByteArray> markerForms = {marker.toUtf8(), QUrl::toPercentEncoding(marker),
        QByteArray("Mk7"), QByteArray("admin:").toBase64()};
    camera.setCredentials("admin", marker);
    lumo::Url url(camera.deviceServiceUrl());
    url.setUserName("admin");
    url.setPassword(marker);
    ASSERT_TRUE(url.toString().contains("Mk7"));

    const Camera::AuthMode modes[] = {Camera::AuthMode::None, Camera::AuthMode::WsUsernameToken,
        Camera::AuthMode::TokenRefused, Camera::AuthMode::HttpDigest,
        Camera::AuthMode::HttpDigestAndWsUsernameToken};
    for (const Camera::AuthMode mode: modes)
    {
        SCOPED_TRACE(static_cast<int>(mode));
        camera.setAuthMode(mode);
        camera.setSubscriptionReference(Reference::generated());
        camera.clearRecords();
        makeSessionFor(url);
        // Whoever set Basic credentials on the engine, they are not sent.
        session->engine()->userid = "admin";
        session->engine()->passwd = "Mk7";

        EXPECT_TRUE(session->isServiceSupported("Event", kEventServiceNamespace));
        EXPECT_TRUE(session->execute(makeGetEventProperties()))
            << describeFault(session->engine()).toStdString();
        const auto subscribeAs = [&]() -> std::string
        {
            auto* create = session->createRequest<services::Event::CreatePullPointSubscription>();
            create->InitialTerminationTime = session->createText("PT600S");
            // As the client does: the header names the URL without its user information.
            makeHeader(url.withoutUserInfo().toStdString(),
                std::string(kEventServiceNamespace) + "/EventPortType/CreatePullPointSubscriptionRequest");
            const auto* created = run(create);
            EXPECT_TRUE(created && created->SubscriptionReference.Address)
                << describeFault(session->engine()).toStdString();
            return created && created->SubscriptionReference.Address
                ? created->SubscriptionReference.Address : std::string();
        };
        const std::string address = subscribeAs();
        EXPECT_TRUE(run(makePull(address), to(address)));
        EXPECT_TRUE(run(makeRenew(address), to(address)));

        // An address of the camera's own with user information: sent to as it is given, named in
        // the header without it.
        camera.setSubscriptionReference(
            Reference::custom("http://intruder:Mk7-2@127.0.0.1:{port}/onvif/subscription/{n}"));
        const std::string reported = subscribeAs();
        ASSERT_NE(reported.find("Mk7-2@"), std::string::npos) << reported;
        const std::string shown = lumo::Url(reported).withoutUserInfo().toStdString();
        EXPECT_TRUE(run(makePull(shown), to(reported))) << describeFault(session->engine()).toStdString();
        EXPECT_TRUE(run(makeRenew(shown), to(reported)));

        const auto requests = camera.requests();
        EXPECT_GE(requests.size(), 8);
        for (const auto& request: requests)
        {
            const QByteArray bytes = rawBytes(request);
            EXPECT_FALSE(bytes.contains("Basic")) << bytes.toStdString();
            for (const QByteArray& form: markerForms)
                EXPECT_FALSE(bytes.contains(form)) << form.toStdString() << " in " << bytes.toStdString();
            if (request.httpStatus != 401 && mode != Camera::AuthMode::None
                && mode != Camera::AuthMode::TokenRefused)
            {
                EXPECT_TRUE(request.auth.wsValid || request.auth.httpValid) << request.index;
            }
        }
        EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
    }
}

// The session's lines and fault texts name URLs without their passwords, whatever the URL text.
TEST_F(SessionWireTest, NoLineShowsThePassword)
{
    lumo::test::ScopedRecordingLogger logger;
    const std::string port = std::to_string(camera.port());
    makeSessionFor(lumo::Url("http://admin:Mk7@127.0.0.1:" + port + "/onvif/device_service"));
    const std::string endpoints[] = {
        "http://admin:Mk7@127.0.0.1:" + port + "/onvif/event_service",
        "http://admin:pw/Mk7@127.0.0.1:" + port + "/onvif/event_service",
        "http://admin:pw?Mk7@127.0.0.1:" + port + "/onvif/event_service",
        "admin:Mk7@127.0.0.1:" + port + "/onvif/event_service",
    };
    for (const std::string& endpoint: endpoints)
    {
        camera.pushReply(Operation::Renew, Camera::Reply::httpError(500));
        EXPECT_FALSE(run(makeRenew(camera.eventServiceUrl().toStdString()), to(endpoint))) << endpoint;
        EXPECT_FALSE(describeFault(session->engine()).contains("Mk7")) << endpoint;
    }
    camera.pushReply(Operation::GetEventProperties, Camera::Reply::httpError(500));
    EXPECT_FALSE(session->execute(makeGetEventProperties()));

    EXPECT_GE(logger->count("failed"), 2);
    for (const QString& line: logger->messages())
        EXPECT_FALSE(line.contains("Mk7")) << line.toStdString();
    camera.clearReplies();
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// Endpoints that name no host are not sent anywhere (nor to the device instead).
TEST_F(SessionWireTest, EndpointWithoutHostIsNotSent)
{
    const std::string port = std::to_string(camera.port());
    const std::string endpoints[] = {"not-a-url", "/onvif/subscription/9",
        "//127.0.0.1:" + port + "/onvif/subscription/9", "ftp://127.0.0.1:" + port + "/x",
        "admin:secret@127.0.0.1:" + port + "/onvif/device_service"};
    for (const std::string& endpoint: endpoints)
    {
        camera.clearRecords();
        EXPECT_FALSE(run(makeRenew(camera.deviceServiceUrl().toStdString()), to(endpoint))) << endpoint;
        EXPECT_TRUE(camera.requests().isEmpty()) << endpoint;
        const QString fault = describeFault(session->engine());
        EXPECT_TRUE(fault.startsWith("no host to send to")) << fault.toStdString();
        EXPECT_FALSE(fault.contains("secret")) << fault.toStdString();
    }
}

// A camera that closes the connection in the middle of its answer fails the request at once with
// a text that says so; no such answer counts as success, also where an empty answer would.
TEST_F(SessionWireTest, AnswerCutShortFailsAtOnce)
{
    makeSession({}, "admin", "admin", Timeouts(2s, 2s, 2s, 1s));
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());

    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\n";
    const auto envelopeOf = [](const QByteArray& body)
    {
        return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
               "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><env:Body>"
            + body + "</env:Body></env:Envelope>";
    };
    struct Cut
    {
        const char* what;
        Camera::Reply reply;
    };
    // Ways to cut the answer `envelope`.
    const auto cutsOf = [&](const QByteArray& envelope)
    {
        const QByteArray length = "Content-Length: " + QByteArray::number(envelope.size()) + "\r\n\r\n";
        const QByteArray chunked = "Transfer-Encoding: chunked\r\n\r\n"
            + QByteArray::number(envelope.size(), 16) + "\r\n";
        return std::vector<Cut>{
            {"inside the status line", Camera::Reply::rawHttp("HTTP/1.1 20")},
            {"inside the head", Camera::Reply::rawHttp(head + "Content-Len")},
            {"head without body", Camera::Reply::rawHttp(head + length)},
            {"half the body", Camera::Reply::rawHttp(head + length + envelope.left(envelope.size() / 2))},
            {"all but the last byte", Camera::Reply::rawHttp(head + length + envelope.chopped(1))},
            {"the body delimited by the close",
                Camera::Reply::rawHttp(head + "Connection: close\r\n\r\n" + envelope.chopped(30))},
            {"a chunk", Camera::Reply::rawHttp(head + chunked + envelope.left(80))},
            {"the camera's own half answer", Camera::Reply::closeMidResponse()},
        };
    };
    const QByteArray renewed = envelopeOf("<wsnt:RenewResponse><wsnt:TerminationTime>2030-01-01T00:00:00Z"
        "</wsnt:TerminationTime></wsnt:RenewResponse>");
    const QByteArray properties = envelopeOf("<tev:GetEventPropertiesResponse>"
        "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
        "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
        "</tev:GetEventPropertiesResponse>");
    for (const Cut& cut: cutsOf(renewed))
    {
        SCOPED_TRACE(cut.what);
        camera.pushReply(Operation::Renew, cut.reply);
        const Clock::time_point begin = Clock::now();
        EXPECT_FALSE(run(makeRenew(address), to(address)));
        // The receive time-out (2 s) must not be what ends it.
        EXPECT_LT(since(begin), 1s);
        EXPECT_EQ(describeFault(session->engine()),
            "connection closed by the camera before the answer was complete");
    }
    for (const Cut& cut: cutsOf(properties))
    {
        SCOPED_TRACE(cut.what);
        camera.pushReply(Operation::GetEventProperties, cut.reply);
        const Clock::time_point begin = Clock::now();
        EXPECT_FALSE(session->execute(makeGetEventProperties()));
        EXPECT_LT(since(begin), 1s);
        EXPECT_EQ(describeFault(session->engine()),
            "connection closed by the camera before the answer was complete");
    }

    camera.pushReply(Operation::PullMessages, Camera::Reply::closeMidResponse());
    const Clock::time_point begin = Clock::now();
    EXPECT_FALSE(run(makePull(address), to(address)));
    EXPECT_LT(since(begin), 1s);

    camera.pushReply(Operation::Renew, Camera::Reply::closeBeforeResponse());
    EXPECT_FALSE(run(makeRenew(address), to(address)));
    EXPECT_EQ(describeFault(session->engine()), "connection closed by the camera without an answer");

    // An error page that the close ends is that error.
    camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(
        "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n<html><body>oops</body></html>"));
    EXPECT_FALSE(run(makeRenew(address), to(address)));
    EXPECT_EQ(describeFault(session->engine()), "HTTP error 500");

    // Answers that the close ends properly are answers.
    const QByteArray whole[] = {
        head + "Connection: close\r\n\r\n" + renewed + "\r\n",
        head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(renewed.size(), 16) + "\r\n"
            + renewed + "\r\n0\r\n\r\n",
        "HTTP/1.1 202 Accepted\r\nConnection: close\r\n\r\n",
    };
    for (const QByteArray& answer: whole)
    {
        camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(answer));
        EXPECT_TRUE(run(makeRenew(address), to(address)))
            << answer.toStdString() << ": " << describeFault(session->engine()).toStdString();
    }
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// A camera's Content-Length never sizes an allocation beyond the answer limit: such an answer
// fails before its body is read.
TEST_F(SessionWireTest, AnnouncedLengthBeyondTheLimitFails)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    const QString tooLarge = QString("answer larger than %1 bytes (Content-Length %2)")
        .arg(Session::kMaxMessageLength);
    const struct
    {
        const char* length;
        QString expected;
    } cases[] = {
        {"50000000", tooLarge.arg(50000000)},
        {"99999999999", tooLarge.arg(99999999999LL)},
        {"99999999999999999999999", "answer with an invalid Content-Length"},
        {"-1", "answer with an invalid Content-Length"},
        {"12abc", "answer with an invalid Content-Length"},
    };
    for (const auto& c: cases)
    {
        for (const char* status: {"200 OK", "300 X"})
        {
            camera.pushReply(Operation::Renew, Camera::Reply::rawHttp(
                QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: " + c.length + "\r\n\r\n0000"));
            EXPECT_FALSE(run(makeRenew(address), to(address))) << c.length;
            EXPECT_EQ(describeFault(session->engine()), c.expected) << c.length << " " << status;
        }
    }
    EXPECT_TRUE(run(makeRenew(address), to(address)));
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// A camera that dribbles its answer, each byte well within the receive time-out, is cut off when
// the exchange's own limit (connect + send + receive) has passed: on the fiber and on the calling
// thread alike.
TEST_F(SessionWireTest, DribbledAnswerEndsAtTheExchangeLimit)
{
    makeSession({}, "admin", "admin", Timeouts(1s, 1s, 1s, 1s));
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    const QString expected = "receive: timed out: the exchange took longer than its limit of 3s";

    camera.pushReply(Operation::PullMessages, Camera::Reply::trickle(200ms));
    Clock::time_point begin = Clock::now();
    EXPECT_FALSE(run(makePull(address), to(address)));
    EXPECT_LT(since(begin), 4500ms);
    EXPECT_EQ(describeFault(session->engine()), expected);

    camera.pushReply(Operation::GetEventProperties, Camera::Reply::trickle(200ms));
    begin = Clock::now();
    EXPECT_FALSE(session->execute(makeGetEventProperties()));
    EXPECT_LT(since(begin), 4500ms);
    EXPECT_EQ(describeFault(session->engine()), expected);

    // An answer that arrives slowly but within the limit is an answer.
    camera.pushReply(Operation::Renew, Camera::Reply::trickle(2ms, 64));
    EXPECT_TRUE(run(makeRenew(address), to(address))) << describeFault(session->engine()).toStdString();
    EXPECT_TRUE(camera.violations().isEmpty()) << camera.violationsText().toStdString();
}

// What the engine reports as "HTTP error 200" (no response element in a 200 answer) says what the
// answer held instead.
TEST_F(SessionWireTest, WrongAnswersSayWhatWasWrong)
{
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<a>";
    for (int i = 0; i < 1000; ++i)
        deep += "</a>";
    const struct
    {
        const char* what;
        QByteArray body;
        QString expected;
    } cases[] = {
        {"another response", "<tev:PullMessagesResponse/>",
            "unexpected element tev:PullMessagesResponse in the answer"},
        {"a deep foreign element", QByteArray::fromStdString("<x:Foo xmlns:x=\"urn:x\">" + deep + "</x:Foo>"),
            "unexpected element x:Foo in the answer"},
        {"deep inside the topic set", QByteArray::fromStdString(
            "<tev:GetEventPropertiesResponse><tev:TopicNamespaceLocation>x</tev:TopicNamespaceLocation>"
            "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet><wstop:TopicSet>" + deep
            + "</wstop:TopicSet></tev:GetEventPropertiesResponse>"),
            QString("answer nested too deeply (more than %1 levels)").arg(Session::kMaxXmlNesting)},
        {"larger than the limit", "<tev:GetEventPropertiesResponse><tev:TopicNamespaceLocation>"
            + QByteArray(Session::kMaxMessageLength + 1024, 'x')
            + "</tev:TopicNamespaceLocation></tev:GetEventPropertiesResponse>",
            QString("answer larger than %1 bytes").arg(Session::kMaxMessageLength)},
    };
    for (const auto& c: cases)
    {
        camera.pushReply(Operation::GetEventProperties, Camera::Reply::rawBody(c.body));
        EXPECT_FALSE(session->execute(makeGetEventProperties())) << c.what;
        const QString fault = describeFault(session->engine());
        EXPECT_TRUE(fault.startsWith(c.expected)) << c.what << ": " << fault.toStdString();
    }
    // Larger than the limit without announcing it.
    const QByteArray body = "<?xml version=\"1.0\"?><env:Envelope "
        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><env:Body><tev:GetEventPropertiesResponse>"
        "<tev:TopicNamespaceLocation>" + QByteArray(Session::kMaxMessageLength + 1024, 'x')
        + "</tev:TopicNamespaceLocation></tev:GetEventPropertiesResponse></env:Body></env:Envelope>";
    QByteArray chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n";
    constexpr qsizetype kChunk = 1024 * 1024;
    for (qsizetype at = 0; at < body.size(); at += kChunk)
    {
        const QByteArray chunk = body.mid(at, kChunk);
        chunked += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    camera.pushReply(Operation::GetEventProperties, Camera::Reply::rawHttp(chunked + "0\r\n\r\n"));
    EXPECT_FALSE(session->execute(makeGetEventProperties()));
    EXPECT_EQ(describeFault(session->engine()),
        QString("answer larger than %1 bytes").arg(Session::kMaxMessageLength));
    EXPECT_TRUE(session->execute(makeGetEventProperties()));
}

// At rest a session holds no descriptor: the io_context of a synchronous request lives as long as
// its connection, and a connection as long as its exchange.
TEST_F(SessionWireTest, SessionsAtRestHoldNoDescriptors)
{
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<std::unique_ptr<Session>> sessions;
    const int before = openDescriptors();
    constexpr int kSessions = 40;
    for (int i = 0; i < kSessions; ++i)
    {
        Context::Params params;
        params.url = lumo::Url(camera.deviceServiceUrl());
        contexts.push_back(std::make_unique<Context>(std::move(params)));
        sessions.push_back(std::make_unique<Session>(contexts.back().get(), &aioThread));
        Session& s = *sessions.back();
        ASSERT_TRUE(s.isServiceSupported("Event", kEventServiceNamespace)) << i;
        ASSERT_TRUE(s.execute(s.createRequest<services::Event::GetEventProperties>())) << i;
    }
    // The camera closes its side of each connection when it sees the end of ours.
    const Clock::time_point begin = Clock::now();
    while (openDescriptors() > before + 2 && since(begin) < 3s)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(openDescriptors(), before + 2) << "before " << before << " for " << kSessions << " sessions";
    for (auto& s: sessions)
        s->pleaseStopSync();
}

/// Takes every descriptor the process may still open (under a lowered limit) until destroyed.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 8);
        setrlimit(RLIMIT_NOFILE, &tight);
        takeTheRest();
    }

    /// Takes what was freed meanwhile (a connection the camera closed).
    void takeTheRest()
    {
        for (int fd = dup(0); fd >= 0; fd = dup(0))
            m_taken.push_back(fd);
    }

    ~DescriptorsExhausted()
    {
        for (const int fd: m_taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
};

// Out of descriptors, a request fails with a text that says so; no exception leaves the session,
// and once descriptors are free again requests go through.
TEST_F(SessionWireTest, NoDescriptorFailsTheRequestOnly)
{
#if defined(LUMO_SANITIZE)
    // UndefinedBehaviorSanitizer itself needs a descriptor to check the first member call on an
    // object of each dynamic type (Asio's services, its exception types), and reports a fault when
    // it gets none.
    GTEST_SKIP() << "needs descriptors the sanitizer would take";
#endif
    const std::string address = subscribe();
    ASSERT_FALSE(address.empty());

    bool syncAnswered = true;
    QString syncFault;
    bool asyncCompleted = false;
    bool asyncAnswered = true;
    QString asyncFault;
    {
        DescriptorsExhausted exhausted;
        syncAnswered = session->execute(makeGetEventProperties()) != nullptr;
        syncFault = describeFault(session->engine());
        exhausted.takeTheRest();
        const auto pull = start(makePull(address), to(address));
        asyncCompleted = pull->waitForCall(5s);
        asyncAnswered = pull->response != nullptr;
        asyncFault = describeFault(session->engine());

        // Whether a service is offered is then not known: no "no" for an answer.
        Context::Params params;
        params.url = lumo::Url(camera.deviceServiceUrl());
        Context fresh(std::move(params));
        Session asking(&fresh, &aioThread);
        exhausted.takeTheRest();
        try
        {
            asking.isServiceSupported("Event", kEventServiceNamespace);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
        }
        asking.pleaseStopSync();
    }
    EXPECT_FALSE(syncAnswered);
    EXPECT_TRUE(syncFault.contains("Too many open files")) << syncFault.toStdString();
    ASSERT_TRUE(asyncCompleted);
    EXPECT_FALSE(asyncAnswered);
    EXPECT_TRUE(asyncFault.contains("Too many open files")) << asyncFault.toStdString();

    EXPECT_TRUE(session->execute(makeGetEventProperties()));
    EXPECT_TRUE(run(makePull(address), to(address)));
}

} // namespace
} // namespace lumo::onvif::test
