// The onvif_camera program, run as a process: its event period is honoured also below the
// 100 ms at which its loop looks at the records and the stop flag.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QTimeZone>

#include "camera_test_client.h"

// The test process's environment, handed unchanged to the spawned program.
extern char** environ;

namespace lumo::camera::test {
namespace {

using namespace std::chrono_literals;

/// The program with its standard output on a pipe; killed and reaped at the end.
class CameraProgram
{
public:
    // Runs LUMO_CAMERA_PROGRAM with the given options, its standard output going to a pipe that
    // this object reads. If the pipe cannot be made, the object has no process and no stream, and
    // deviceServiceUrl returns an empty string.
    explicit CameraProgram(const std::vector<std::string>& options)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child must not hold the read end, or that copy of the descriptor would stay open in
        // the child for its lifetime.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // argv[0] is the program path itself, followed by the caller's options.
        std::vector<std::string> args{LUMO_CAMERA_PROGRAM};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // posix_spawn needs non-const char pointers; they point into args, which lives until the
        // constructor returns, after the spawn.
        for (auto& arg: args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // On failure m_pid is -1, so the destructor sends no signal and deviceServiceUrl returns
        // empty.
        if (posix_spawn(&m_pid, LUMO_CAMERA_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end so that, once the child exits, fgets sees end of file
        // instead of blocking forever.
        close(out[1]);
        m_out = fdopen(out[0], "r");
    }

    ~CameraProgram()
    {
        // SIGTERM and then a blocking waitpid, so the child is reaped before the next test starts
        // another program.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_out)
            std::fclose(m_out);
    }

    /// The device service URL the program prints first.
    QString deviceServiceUrl()
    {
        // Reads only the first line, up to 511 characters, blocking until the program prints it or
        // closes its output. A second call would read the following line, not the URL again.
        char line[512] = {};
        if (m_pid <= 0 || !m_out || !std::fgets(line, sizeof(line), m_out))
            return {};
        const QString text = QString::fromUtf8(line).trimmed();
        const auto start = text.indexOf(QStringLiteral("http://"));
        return start < 0 ? QString() : text.mid(start);
    }

private:
    pid_t m_pid = -1;
    std::FILE* m_out = nullptr;
};

std::uint16_t portOf(const QString& url)
{
    const auto colon = url.indexOf(QLatin1Char(':'), url.indexOf(QLatin1String("//")) + 2);
    return static_cast<std::uint16_t>(url.mid(colon + 1).section(QLatin1Char('/'), 0, 0).toUInt());
}

QByteArray pathOf(const QString& url)
{
    const auto start = url.indexOf(QLatin1Char('/'), url.indexOf(QLatin1String("//")) + 2);
    return start < 0 ? QByteArray("/") : url.mid(start).toUtf8();
}

TEST(CameraProgram, EventPeriodBelowTheLoopTurnIsHonoured)
{
    // Port 0 lets the program pick a free port, which the test learns only from the printed URL.
    CameraProgram program({"--port", "0", "--interval-ms", "20", "--quiet"});
    const QString device = program.deviceServiceUrl();
    ASSERT_FALSE(device.isEmpty());
    const std::uint16_t port = portOf(device);
    // Shared by every call of the lambda, so each request gets a distinct MessageID.
    int messageId = 0;
    const auto envelope = [&](const QString& action, const QString& to, const QString& body)
    {
        Envelope e;
        e.action = action;
        e.to = to;
        e.messageId = QStringLiteral("urn:uuid:program-test-%1").arg(++messageId);
        e.body = body;
        return e.text();
    };

    const auto created = exchange(port, postRequest(port, "/onvif/device_service",
        envelope(kCreatePullPointAction, device, createPullPointBody())));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QString address = firstText(created.body, QStringLiteral("Address")).value_or(QString());
    ASSERT_FALSE(address.isEmpty());

    // Each pull takes one queued batch. In one second a 20 ms period makes about 50 batches; a
    // loop that queues at most one per 100 ms turn makes 10.
    int batches = 0;
    // Over a one-second window the threshold of 25 is half the roughly 50 expected batches, which
    // leaves room for a slow machine while staying far above the 10 a 100 ms loop would produce.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until)
    {
        const auto pulled = exchange(port, postRequest(port, pathOf(address),
            envelope(kPullAction, address, pullBody(QStringLiteral("PT0.2S"), 1024))), 3s);
        ASSERT_EQ(pulled.status, 200) << pulled.body.toStdString();
        // A pull that returns empty after its timeout counts for nothing.
        if (countElements(pulled.body, QStringLiteral("NotificationMessage")) > 0)
            ++batches;
    }
    EXPECT_GE(batches, 25);
}

TEST(CameraProgram, ClockOffsetAndTokenFreshnessOptions)
{
    // An event interval of 0, WS-Security auth, a camera clock one hour behind, and tokens
    // accepted only within 60 seconds of the camera's time.
    CameraProgram program({"--port", "0", "--interval-ms", "0", "--quiet", "--auth", "ws",
        "--clock-offset-s", "-3600", "--token-freshness-s", "60"});
    const QString device = program.deviceServiceUrl();
    ASSERT_FALSE(device.isEmpty());
    const std::uint16_t port = portOf(device);

    Envelope time;
    // The request has no ReplyTo, no Action and no token. It is still expected to get a 200 answer
    // under WS-Security auth.
    time.replyTo = false;
    time.body = QStringLiteral("<GetSystemDateAndTime xmlns=\"%1\"/>").arg(QLatin1String(kDeviceNs));
    const auto answered = exchange(port, postRequest(port, "/onvif/device_service", time.text()));
    ASSERT_EQ(answered.status, 200) << answered.body.toStdString();
    // Reads the first element with that local name as an integer; a missing element becomes 0
    // through the empty string.
    const auto number = [&answered](const char* name) {
        return firstText(answered.body, QString::fromLatin1(name)).value_or(QString()).toInt();
    };
    const QDateTime cameraTime(QDate(number("Year"), number("Month"), number("Day")),
        QTime(number("Hour"), number("Minute"), number("Second")), Qt::UTC);
    // The camera's time must be within 2 seconds of the real clock minus 3600 seconds. The slack
    // covers the request's round trip and the whole seconds in the answer.
    EXPECT_LE(std::abs(cameraTime.secsTo(QDateTime::currentDateTimeUtc().addSecs(-3600))), 2)
        << answered.body.toStdString();

    // A token dated by the real clock is an hour from the camera's.
    Envelope properties;
    properties.action = kGetEventPropertiesAction;
    properties.replyTo = false;
    properties.token = Envelope::Token{QStringLiteral("admin"), QStringLiteral("admin")};
    // The real clock is 3600 seconds from the camera's, far beyond the 60-second freshness window,
    // so the request must be refused.
    properties.token->created =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    properties.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
    const auto refused = exchange(port, postRequest(port, "/onvif/device_service", properties.text()));
    EXPECT_EQ(refused.status, 400);
    // The refusal must come as a SOAP fault with this subcode, not just as the status code.
    EXPECT_EQ(faultSubcode(refused.body), QStringLiteral("ter:NotAuthorized"));
}

TEST(CameraProgram, CurrentTimeAndHttpDateOptions)
{
    // A clock 129 seconds behind, CurrentTime left out of Renew answers only, and a Date header on
    // HTTP responses.
    CameraProgram program({"--port", "0", "--interval-ms", "0", "--quiet", "--clock-offset-s",
        "-129", "--omit-current-time", "renew", "--http-date"});
    const QString device = program.deviceServiceUrl();
    ASSERT_FALSE(device.isEmpty());
    const std::uint16_t port = portOf(device);
    // Unlike the first test's lambda, this one takes the MessageID from the caller.
    const auto envelope = [&](const QString& action, const QString& to, const QString& body,
                              const QString& messageId)
    {
        Envelope e;
        e.action = action;
        e.to = to;
        e.messageId = messageId;
        e.body = body;
        return e.text();
    };
    // The Date field in the camera's clock, as an IMF-fixdate.
    const auto expectCameraDate = [](const HttpResult& answer)
    {
        // The C locale makes the English day and month names parse whatever the machine's locale
        // is.
        const QDateTime date = QLocale::c().toDateTime(
            QString::fromLatin1(answer.header("Date")), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
        // A failed ASSERT here returns from the lambda only; the test itself goes on.
        ASSERT_TRUE(date.isValid()) << answer.header("Date").toStdString();
        QDateTime utc = date;
        // toDateTime gives a local time; setTimeZone keeps the same wall-clock fields but reads
        // them as UTC, which is what the GMT in the header means.
        utc.setTimeZone(QTimeZone::utc());
        EXPECT_LE(std::abs(utc.secsTo(QDateTime::currentDateTimeUtc().addSecs(-129))), 2)
            << answer.header("Date").toStdString();
    };

    const auto created = exchange(port, postRequest(port, "/onvif/device_service",
        envelope(kCreatePullPointAction, device, createPullPointBody(), "urn:uuid:clock-1")));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    // Create answers must keep CurrentTime, since only renew was named in the omit option.
    EXPECT_TRUE(firstText(created.body, QStringLiteral("CurrentTime"))) << created.body.toStdString();
    expectCameraDate(created);
    const QString address = firstText(created.body, QStringLiteral("Address")).value_or(QString());
    ASSERT_FALSE(address.isEmpty());

    // Renew goes to the subscription's own path and asks for 60 more seconds.
    const auto renewed = exchange(port, postRequest(port, pathOf(address),
        envelope(kRenewAction, address, QStringLiteral("<Renew xmlns=\"%1\"><TerminationTime>PT60S"
            "</TerminationTime></Renew>").arg(QLatin1String(kNotificationNs)), "urn:uuid:clock-2")));
    ASSERT_EQ(renewed.status, 200) << renewed.body.toStdString();
    EXPECT_FALSE(firstText(renewed.body, QStringLiteral("CurrentTime"))) << renewed.body.toStdString();
    EXPECT_TRUE(firstText(renewed.body, QStringLiteral("TerminationTime")));
    expectCameraDate(renewed);
}

TEST(CameraProgram, FaultSpellingOptions)
{
    // The options change the fault's envelope prefix, its code and its HTTP status. The request
    // below carries no token, so WS-Security auth refuses it.
    CameraProgram program({"--port", "0", "--interval-ms", "0", "--quiet", "--auth", "ws",
        "--fault-prefix", "SOAP-ENV", "--fault-code", "receiver", "--fault-status", "500"});
    const QString device = program.deviceServiceUrl();
    ASSERT_FALSE(device.isEmpty());
    const std::uint16_t port = portOf(device);

    Envelope properties;
    properties.action = kGetEventPropertiesAction;
    properties.replyTo = false;
    properties.body = QStringLiteral("<GetEventProperties xmlns=\"%1\"/>").arg(QLatin1String(kEventNs));
    const auto refused = exchange(port, postRequest(port, "/onvif/device_service", properties.text()));
    // Here the refusal comes back with 500, not the 400 seen when no fault status option is given.
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(refused.body.contains(
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""))
        << refused.body.toStdString();
    // Both the element prefix and the code value use the chosen prefix, and the code is Receiver,
    // not Sender.
    EXPECT_TRUE(refused.body.contains("<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"))
        << refused.body.toStdString();
    // The subcode stays the same whatever the fault options say.
    EXPECT_EQ(faultSubcode(refused.body), QStringLiteral("ter:NotAuthorized"));
}

} // namespace
} // namespace lumo::camera::test
