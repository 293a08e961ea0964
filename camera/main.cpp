// onvif_camera: serves one simulated ONVIF camera on 127.0.0.1 and emits motion events on a timer,
// for the host program and for manual tries. See README.md for the options.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <camera/simulated_camera.h>

using lumo::camera::SimulatedCamera;
using namespace std::chrono_literals;

namespace {

// Set by the signal handler and polled by the main loop; it is atomic so the handler's write is
// seen by the loop.
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop = true;
}

// When queuedBatchCount reaches this, the periods that pass queue nothing, and neither the motion
// state nor tick advances.
constexpr std::size_t kMaxQueuedBatches = 100; ///< Nobody pulling: stop piling events up.

const char* const kUsage =
    "usage: onvif_camera [options]\n"
    "  --port N                 listen on 127.0.0.1:N (default 0: an ephemeral port)\n"
    "  --user NAME              user name (default admin)\n"
    "  --password TEXT          password (default admin)\n"
    "  --auth MODE              none | ws | token-refused | digest | digest+ws (default none)\n"
    "  --interval-ms N          motion event period in milliseconds (default 2000; 0 = no events)\n"
    "  --subscription-id MODE   none | generated | any other text as a fixed id (default none)\n"
    "  --subscription-id-namespace URI\n"
    "                           namespace of the id, required back in every request\n"
    "  --max-pull-hold-ms N     answer held pulls after at most N ms (default: their timeout)\n"
    "  --clock-offset-s N       the camera's clock runs N s ahead (negative: behind; default 0)\n"
    "  --omit-current-time OPS  leave CurrentTime out of the answers of OPS, a comma-separated\n"
    "                           list of create, renew\n"
    "  --http-date              send an HTTP Date field (the camera's clock) with each answer\n"
    "  --token-freshness-s N    refuse WS-Security tokens whose Created is more than N s from\n"
    "                           the camera's clock (default: not judged; not with --lenient)\n"
    "  --fault-prefix P         prefix of the envelope namespace in fault answers (default env;\n"
    "                           empty: the default namespace)\n"
    "  --fault-code CODE        sender | receiver: the code of every fault (default: its own)\n"
    "  --fault-status N         HTTP status 400-599 of every fault (default: each its own)\n"
    "  --lenient                record protocol violations without refusing the requests\n"
    "  --quiet                  do not print one line per request\n"
    "  --help                   this text\n";

// Holds the command-line settings with the camera's defaults; main applies each one to the
// SimulatedCamera before start.
struct Options
{
    std::uint16_t port = 0;
    QString user = QStringLiteral("admin");
    QString password = QStringLiteral("admin");
    SimulatedCamera::AuthMode auth = SimulatedCamera::AuthMode::None;
    std::chrono::milliseconds interval = 2000ms;
    SimulatedCamera::SubscriptionReference reference;
    std::optional<QString> subscriptionIdNamespace;
    // When unset, setMaxPullHold is not called and held pulls last their own timeout.
    std::optional<std::chrono::milliseconds> maxPullHold;
    std::chrono::seconds clockOffset{0};
    std::vector<SimulatedCamera::Operation> currentTimeOmitted;
    bool httpDate = false;
    std::optional<std::chrono::seconds> tokenFreshness;
    SimulatedCamera::FaultSpelling faultSpelling;
    bool lenient = false;
    bool quiet = false;
};

// Parses a base-10 integer within [min, max], both inclusive. errno is cleared first because
// strtoll reports overflow only through errno. end == text catches empty or non-numeric text, and
// *end != '\0' refuses trailing characters such as "10ms". *value is left untouched on failure.
bool parseNumber(const char* text, long long min, long long max, long long* value)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Non-negative overload with a lower bound of 0, so "-1" is refused.
bool parseNumber(const char* text, long long max, long long* value)
{
    return parseNumber(text, 0, max, value);
}

/// Returns false (after printing why) when the command line is not usable.
bool parseOptions(int argc, char** argv, Options* options, bool* help)
{
    // Arguments are read left to right. A repeated option overwrites its earlier value, except
    // --omit-current-time, which appends.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            *help = true;
            // --help returns at once, so later arguments are not checked even when they are
            // invalid.
            return true;
        }
        if (arg == "--lenient")
        {
            options->lenient = true;
            continue;
        }
        if (arg == "--quiet")
        {
            options->quiet = true;
            continue;
        }
        if (arg == "--http-date")
        {
            options->httpDate = true;
            continue;
        }
        // Lists the options that take the next argument as their value; any argument not matched
        // so far and not in this list is refused.
        static const std::string kValued[] = {"--port", "--user", "--password", "--auth",
            "--interval-ms", "--subscription-id", "--subscription-id-namespace",
            "--max-pull-hold-ms", "--clock-offset-s", "--omit-current-time", "--token-freshness-s",
            "--fault-prefix",
            "--fault-code", "--fault-status"};
        if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued))
        {
            std::cerr << "onvif_camera: unknown option \"" << arg << "\"\n" << kUsage;
            return false;
        }
        if (i + 1 >= argc)
        {
            std::cerr << "onvif_camera: " << arg << " needs a value\n" << kUsage;
            return false;
        }
        // The next argument is taken as the value whatever it looks like, so "--user --quiet" sets
        // the user name to "--quiet".
        const char* value = argv[++i];
        long long number = 0;
        if (arg == "--port")
        {
            // 0 is accepted and asks for an ephemeral port.
            if (!parseNumber(value, 65535, &number))
            {
                std::cerr << "onvif_camera: bad port \"" << value << "\"\n";
                return false;
            }
            options->port = std::uint16_t(number);
        }
        else if (arg == "--user")
        {
            options->user = QString::fromLocal8Bit(value);
        }
        else if (arg == "--password")
        {
            options->password = QString::fromLocal8Bit(value);
        }
        else if (arg == "--auth")
        {
            const std::string mode = value;
            if (mode == "none")
                options->auth = SimulatedCamera::AuthMode::None;
            else if (mode == "ws")
                options->auth = SimulatedCamera::AuthMode::WsUsernameToken;
            else if (mode == "token-refused")
                options->auth = SimulatedCamera::AuthMode::TokenRefused;
            else if (mode == "digest")
                options->auth = SimulatedCamera::AuthMode::HttpDigest;
            else if (mode == "digest+ws")
                options->auth = SimulatedCamera::AuthMode::HttpDigestAndWsUsernameToken;
            else
            {
                std::cerr << "onvif_camera: unknown auth mode \"" << mode << "\"\n";
                return false;
            }
        }
        else if (arg == "--interval-ms")
        {
            // Bounded to one day (86,400,000 ms); 0 is accepted and turns the periodic events off
            // in the main loop.
            if (!parseNumber(value, 24LL * 3600 * 1000, &number))
            {
                std::cerr << "onvif_camera: bad interval \"" << value << "\"\n";
                return false;
            }
            options->interval = std::chrono::milliseconds(number);
        }
        else if (arg == "--subscription-id")
        {
            const std::string mode = value;
            using Id = SimulatedCamera::SubscriptionReference::Id;
            if (mode == "none")
            {
                options->reference.id = Id::None;
            }
            else if (mode == "generated")
            {
                options->reference.id = Id::Generated;
            }
            else
            {
                // Any text other than the two mode words becomes a fixed id, a misspelled mode
                // such as "Generated" included.
                options->reference.id = Id::Fixed;
                options->reference.fixedId = QString::fromLocal8Bit(value);
            }
        }
        else if (arg == "--subscription-id-namespace")
        {
            options->subscriptionIdNamespace = QString::fromLocal8Bit(value);
        }
        else if (arg == "--max-pull-hold-ms")
        {
            if (!parseNumber(value, 24LL * 3600 * 1000, &number))
            {
                std::cerr << "onvif_camera: bad hold limit \"" << value << "\"\n";
                return false;
            }
            options->maxPullHold = std::chrono::milliseconds(number);
        }
        else if (arg == "--clock-offset-s")
        {
            // Within a century either way: the camera's dates keep four-digit years.
            constexpr long long kCentury = 100LL * 366 * 24 * 3600;
            // kCentury is 100 × 366 × 86,400 = 3,162,240,000 s, enforced in both directions.
            if (!parseNumber(value, -kCentury, kCentury, &number))
            {
                std::cerr << "onvif_camera: bad clock offset \"" << value << "\"\n";
                return false;
            }
            options->clockOffset = std::chrono::seconds(number);
        }
        else if (arg == "--omit-current-time")
        {
            // "create,renew" pushes both operations, and a repeated name is pushed twice; an empty
            // item, as in "create,", is refused as an unknown answer.
            for (const QString& name: QString::fromLocal8Bit(value).split(u','))
            {
                if (name == QLatin1String("create"))
                    options->currentTimeOmitted.push_back(
                        SimulatedCamera::Operation::CreatePullPointSubscription);
                else if (name == QLatin1String("renew"))
                    options->currentTimeOmitted.push_back(SimulatedCamera::Operation::Renew);
                else
                {
                    std::cerr << "onvif_camera: unknown answer \"" << name.toStdString()
                              << "\" for --omit-current-time\n";
                    return false;
                }
            }
        }
        else if (arg == "--token-freshness-s")
        {
            // Bounded to one day, 86,400 s; 0 is accepted.
            if (!parseNumber(value, 24LL * 3600, &number))
            {
                std::cerr << "onvif_camera: bad token freshness \"" << value << "\"\n";
                return false;
            }
            options->tokenFreshness = std::chrono::seconds(number);
        }
        else if (arg == "--fault-prefix")
        {
            // Taken as is, so an empty value is possible and selects the default namespace, as the
            // usage text says.
            options->faultSpelling.prefix = QString::fromLocal8Bit(value);
        }
        else if (arg == "--fault-code")
        {
            using Code = SimulatedCamera::FaultSpelling::Code;
            const std::string code = value;
            if (code == "sender")
                options->faultSpelling.code = Code::Sender;
            else if (code == "receiver")
                options->faultSpelling.code = Code::Receiver;
            else
            {
                std::cerr << "onvif_camera: unknown fault code \"" << code << "\"\n";
                return false;
            }
        }
        else if (arg == "--fault-status")
        {
            // Only statuses 400 through 599 inclusive are accepted.
            if (!parseNumber(value, 400, 599, &number))
            {
                std::cerr << "onvif_camera: bad fault status \"" << value << "\"\n";
                return false;
            }
            options->faultSpelling.httpStatus = int(number);
        }
    }
    return true;
}

// Message times are the camera's clock, as a camera writes them.
SimulatedCamera::Notification motion(bool active, const QString& operation, const QDateTime& now)
{
    // Builds a motion event with the fixed tokens of the single video source; IsMotion carries
    // active as "true" or "false", and operation is the property operation.
    SimulatedCamera::Notification n;
    n.topic = QStringLiteral("tns1:RuleEngine/CellMotionDetector/Motion");
    n.utcTime = SimulatedCamera::Notification::utcTimeText(now);
    n.propertyOperation = operation;
    n.source = {{QStringLiteral("VideoSourceConfigurationToken"), QStringLiteral("VideoSource_1")},
        {QStringLiteral("VideoAnalyticsConfigurationToken"), QStringLiteral("VideoAnalytics_1")},
        {QStringLiteral("Rule"), QStringLiteral("MotionRule")}};
    n.data = {{QStringLiteral("IsMotion"), active ? QStringLiteral("true") : QStringLiteral("false")}};
    return n;
}

SimulatedCamera::Notification lineCrossing(int objectId, const QDateTime& now)
{
    // Builds a vendor line-crossing event whose ObjectId is the given number; it sets no property
    // operation.
    SimulatedCamera::Notification n;
    n.topic = QStringLiteral("tnsvendor:Analytics/LineCrossing");
    n.utcTime = SimulatedCamera::Notification::utcTimeText(now);
    n.source = {{QStringLiteral("VideoSourceConfigurationToken"), QStringLiteral("VideoSource_1")},
        {QStringLiteral("Rule"), QStringLiteral("LineRule")}};
    n.data = {{QStringLiteral("ObjectId"), QString::number(objectId)}};
    return n;
}

SimulatedCamera::Notification initialized(const QString& topic, const QString& sourceName,
    const QString& dataName, const QDateTime& now)
{
    // Builds an Initialized property event for any topic, with one source item named sourceName
    // and one data item dataName set to "false".
    SimulatedCamera::Notification n;
    n.topic = topic;
    n.utcTime = SimulatedCamera::Notification::utcTimeText(now);
    n.propertyOperation = QStringLiteral("Initialized");
    n.source = {{sourceName, QStringLiteral("Source_1")}};
    n.data = {{dataName, QStringLiteral("false")}};
    return n;
}

void printRequests(SimulatedCamera& camera)
{
    // The records are taken and then cleared, so each request is printed once.
    const auto records = camera.requests();
    camera.clearRecords();
    for (const auto& r: records)
    {
        // A status of 0 or less is printed as held or dropped, and a fault subcode is appended
        // when present.
        std::string line = "#" + std::to_string(r.index) + " "
            + SimulatedCamera::toString(r.operation).toStdString() + " "
            + r.target.toStdString() + " -> "
            + (r.httpStatus > 0 ? std::to_string(r.httpStatus) : std::string("(held or dropped)"));
        if (!r.faultSubcode.isEmpty())
            line += " " + r.faultSubcode.toStdString();
        std::cout << line << '\n';
        for (const auto& v: r.violations)
        {
            std::cout << "    violation " << SimulatedCamera::toString(v.check).toStdString()
                      << ": " << v.detail.toStdString() << '\n';
        }
    }
    // Flushes so the lines appear at once when stdout is a pipe.
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    // The exit status is 2 for an unusable command line, 0 after --help and 1 when the camera
    // cannot start.
    if (!parseOptions(argc, argv, &options, &help))
        return 2;
    if (help)
    {
        std::cout << kUsage;
        return 0;
    }

    SimulatedCamera camera;
    camera.setCredentials(options.user, options.password);
    camera.setAuthMode(options.auth);
    camera.setSubscriptionReference(options.reference);
    if (options.subscriptionIdNamespace)
        camera.setSubscriptionIdNamespace(*options.subscriptionIdNamespace);
    camera.setStrict(!options.lenient);
    if (options.maxPullHold)
        camera.setMaxPullHold(*options.maxPullHold);
    camera.setClockOffset(options.clockOffset);
    for (const auto operation: options.currentTimeOmitted)
        camera.setCurrentTimeOmitted(operation);
    camera.setHttpDate(options.httpDate);
    camera.setTokenFreshness(options.tokenFreshness);
    camera.setFaultSpelling(options.faultSpelling);
    // Read after setClockOffset, so the initial notifications use the same camera clock as the
    // periodic batches, which also take camera.currentTime().
    const QDateTime startTime = camera.currentTime();
    camera.setInitialNotifications({
        motion(false, QStringLiteral("Initialized"), startTime),
        initialized(QStringLiteral("tns1:VideoSource/MotionAlarm"), QStringLiteral("Source"),
            QStringLiteral("State"), startTime),
        initialized(QStringLiteral("tns1:Device/Trigger/DigitalInput"),
            QStringLiteral("InputToken"), QStringLiteral("LogicalState"), startTime),
    });

    try
    {
        // start may throw; its message is printed and the program ends with status 1.
        camera.start(options.port);
    }
    catch (const std::exception& e)
    {
        std::cerr << "onvif_camera: " << e.what() << '\n';
        return 1;
    }
    // The handlers are installed only after a successful start; until then SIGINT and SIGTERM keep
    // their default action.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // std::endl flushes, so a reader of stdout gets the device service URL immediately.
    std::cout << "onvif_camera: device service " << camera.deviceServiceUrl().toStdString()
              << std::endl;

    // The first periodic batch is due one interval after startup, not at once.
    auto nextEvent = std::chrono::steady_clock::now() + options.interval;
    bool active = false;
    int tick = 0;
    while (!g_stop)
    {
        // Wakes for the next event, and at least every 100 ms for the records and a stop.
        auto wake = std::chrono::steady_clock::now() + 100ms;
        // With an interval of 0 the loop only wakes every 100 ms for records and a stop.
        if (options.interval.count() > 0)
            wake = std::min(wake, nextEvent);
        std::this_thread::sleep_until(wake);
        // Every period that has passed gets its batch, so the rate holds also for short periods.
        while (options.interval.count() > 0 && !g_stop
            && std::chrono::steady_clock::now() >= nextEvent)
        {
            // nextEvent moves by whole periods from its last value, not from now, so missed
            // periods are caught up. Example: with a 20 ms interval, a wake 65 ms after nextEvent
            // queues four batches, for the periods due at 0, 20, 40 and 60 ms.
            nextEvent += options.interval;
            if (camera.queuedBatchCount() < kMaxQueuedBatches)
            {
                // active starts false, so the first batch reports IsMotion true, the next false,
                // and so on.
                active = !active;
                const QDateTime now = camera.currentTime();
                QList<SimulatedCamera::Notification> batch{
                    motion(active, QStringLiteral("Changed"), now)};
                // tick counts only queued batches; every third one (tick 3, 6, 9, ...) also
                // carries a line crossing whose ObjectId is tick.
                if (++tick % 3 == 0)
                    batch.append(lineCrossing(tick, now));
                camera.queueNotifications(batch);
            }
        }
        // In quiet mode the records are still cleared on every wake, so they do not pile up.
        if (options.quiet)
            camera.clearRecords();
        else
            printRequests(camera);
    }
    // After stop, the records left are printed once more unless --quiet was given.
    camera.stop();
    if (!options.quiet)
        printRequests(camera);
    return 0;
}
