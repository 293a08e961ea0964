/*
 * Runs a farm of simulated cameras that another process drives through standard input and output.
 * run may first pin the process to the given CPUs and raise its descriptor limit. It then starts
 * the strict cameras using WS-UsernameToken, each optionally reached by a name from a scripted DNS
 * server, and prints every URL, the DNS address and then "ready". After "go", a driver thread
 * flips each camera's motion state in turn on an evenly spaced schedule and now and then moves its
 * records into shared totals under a mutex. On "quit" or end of input, the driver is joined, the
 * remaining records are collected, the totals are printed and the cameras are stopped.
 */
#include "camera_farm.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QDateTime>

#include <bench/scale/process_probe.h>
#include <camera/simulated_camera.h>
#include <tests/support/scripted_dns_server.h>

namespace lumo::bench {

using lumo::camera::SimulatedCamera;
using namespace std::chrono_literals;

namespace {

/// "2-7" or "0,2,4-5" into a CPU set; false when the text is not such a list.
bool parseCpuList(const std::string& text, cpu_set_t* set)
{
    // "0,2,4-5" splits into "0", "2" and "4-5". The last part reads first = 4, then a '-', then
    // last = 5.
    CPU_ZERO(set);
    std::stringstream stream(text);
    std::string part;
    bool any = false;
    while (std::getline(stream, part, ','))
    {
        int first = 0, last = 0;
        char dash = 0;
        std::stringstream range(part);
        if (!(range >> first))
            return false;
        last = first;
        // Either nothing follows the first number, giving a single CPU, or a '-' followed by a
        // number does; "4:5" or "4-" rejects the whole list.
        if (range >> dash && (dash != '-' || !(range >> last)))
            return false;
        // A reversed range such as "5-3" selects nothing, and CPUs at or above CPU_SETSIZE are
        // dropped.
        for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
        {
            CPU_SET(cpu, set);
            any = true;
        }
    }
    // False when no CPU was selected, so a list of only reversed or out-of-range parts is
    // rejected.
    return any;
}

SimulatedCamera::Notification motion(bool active)
{
    SimulatedCamera::Notification notification;
    notification.topic = QStringLiteral("tns1:RuleEngine/CellMotionDetector/Motion");
    // Stamped with the time at which the driver queues it, not a fixed time.
    notification.utcTime =
        SimulatedCamera::Notification::utcTimeText(QDateTime::currentDateTimeUtc());
    notification.propertyOperation = QStringLiteral("Changed");
    notification.source = {
        {QStringLiteral("VideoSourceConfigurationToken"), QStringLiteral("vsc1")},
        {QStringLiteral("VideoAnalyticsConfigurationToken"), QStringLiteral("vac1")},
        {QStringLiteral("Rule"), QStringLiteral("MyMotionDetectorRule")},
    };
    notification.data = {{QStringLiteral("IsMotion"), active ? QStringLiteral("true") : QStringLiteral("false")}};
    return notification;
}

struct Totals
{
    std::size_t requests = 0;
    std::size_t violations = 0;
};

/// Adds the camera's records to the totals and forgets them (a camera keeps every request it
/// saw), printing the violations.
void collect(SimulatedCamera& camera, std::size_t index, Totals* totals)
{
    totals->requests += camera.requestCount();
    const auto violations = camera.violations();
    if (!violations.isEmpty())
    {
        totals->violations += std::size_t(violations.size());
        std::cerr << "camera " << index << ": " << camera.violationsText().toStdString() << '\n';
    }
    // Without this the camera's records would keep growing for the whole run.
    camera.clearRecords();
}

} // namespace

int CameraFarm::run(const ScaleOptions& options)
{
    // Pinned before any camera or driver thread is created, so threads made later inherit the mask
    // on Linux.
    if (!options.farmCpus.empty())
    {
        cpu_set_t set;
        if (!parseCpuList(options.farmCpus, &set) || sched_setaffinity(0, sizeof(set), &set) != 0)
        {
            std::cerr << "bench_scale: cannot run the cameras on CPUs " << options.farmCpus << '\n';
            return 1;
        }
    }
    ProcessProbe::raiseDescriptorLimit();

    std::unique_ptr<lumo::test::ScriptedDnsServer> dns;
    std::vector<std::unique_ptr<SimulatedCamera>> cameras;
    cameras.reserve(std::size_t(options.cameras));
    try
    {
        if (options.byName)
            dns = std::make_unique<lumo::test::ScriptedDnsServer>();
        for (int i = 0; i < options.cameras; ++i)
        {
            auto camera = std::make_unique<SimulatedCamera>();
            camera->setStrict(true);
            camera->setAuthMode(SimulatedCamera::AuthMode::WsUsernameToken);
            camera->start();
            std::string url = camera->deviceServiceUrl().toStdString();
            if (dns)
            {
                const std::string name = "camera-" + std::to_string(i) + ".scale.test";
                dns->answer(name, {"127.0.0.1"});
                const std::string address = "127.0.0.1";
                // Puts the camera's name in place of the loopback address in its URL. If the
                // address is not there, replace throws std::out_of_range and the catch below
                // reports it.
                url.replace(url.find(address), address.size(), name);
            }
            // The output lines form the protocol with the driving process: one "url" line per
            // camera, then an optional "dns" line, then "ready", flushed by endl.
            std::cout << "url " << url << '\n';
            cameras.push_back(std::move(camera));
        }
    }
    catch (const std::exception& e)
    {
        // Only cameras that started were stored, so the count is the index of the camera that
        // failed; the ones already started are destroyed on return.
        std::cerr << "bench_scale: camera " << cameras.size() << " did not start: " << e.what() << '\n';
        return 1;
    }
    if (dns)
        std::cout << "dns " << dns->server() << '\n';
    std::cout << "ready" << std::endl;

    std::mutex mutex; //< Guards the totals and the cameras' records between the two threads.
    Totals totals;
    std::atomic<bool> driving{false};
    std::atomic<bool> quit{false};
    std::atomic<std::size_t> events{0};

    // Camera i queues at start + i * interval / N + k * interval: an even spread, in index order.
    std::thread driver(
        [&]()
        {
            const auto count = cameras.size();
            const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(options.eventInterval);
            std::vector<bool> active(count, false);
            std::size_t next = 0;
            std::size_t round = 0;
            auto start = std::chrono::steady_clock::now();
            // Each "go" restarts the schedule from round 0, so a pause does not cause a burst of
            // late notifications.
            bool wasDriving = false;
            while (!quit)
            {
                if (!driving)
                {
                    wasDriving = false;
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                if (!wasDriving)
                {
                    wasDriving = true;
                    start = std::chrono::steady_clock::now();
                    next = 0;
                    round = 0;
                }
                // With a one-second interval and 4 cameras, camera 2 in round 3 is due 3.5 s after
                // start.
                const auto due = start + interval * static_cast<long>(round)
                    + interval * static_cast<long>(next) / static_cast<long>(count);
                // Sleeps at most 10 ms at a time, so a "stop" or "quit" takes effect within about
                // that long.
                std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + 10ms));
                if (std::chrono::steady_clock::now() < due)
                    continue;
                // Alternates each camera between motion and no motion, starting with motion.
                active[next] = !active[next];
                cameras[next]->queueNotifications({motion(active[next])});
                ++events;
                // In rounds 4, 9, 14 and so on, each camera's records are moved into the totals
                // just after its notification is queued.
                if (round % 5 == 4)
                {
                    std::lock_guard lock(mutex);
                    collect(*cameras[next], next, &totals);
                }
                if (++next == count)
                {
                    next = 0;
                    ++round;
                }
            }
        });

    std::string command;
    // End of input ends the session in the same way as "quit".
    while (std::getline(std::cin, command) && command != "quit")
    {
        if (command == "go")
            driving = true;
        else if (command == "stop")
            driving = false;
        else if (command == "queries")
            std::cout << "queries " << (dns ? dns->queries() : 0) << std::endl;
    }
    driving = false;
    quit = true;
    driver.join();
    {
        // The driver has already been joined; the lock keeps the same rule for the totals as
        // during the run.
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < cameras.size(); ++i)
            collect(*cameras[i], i, &totals);
    }
    std::cout << "done requests=" << totals.requests << " violations=" << totals.violations
              << " events=" << events.load() << std::endl;
    // Cameras stop only after their last records have been collected.
    for (auto& camera: cameras)
        camera->stop();
    return 0;
}

} // namespace lumo::bench
