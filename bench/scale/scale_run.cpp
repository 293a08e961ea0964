/*
 * Runs the measuring side of the benchmark in one pass. It starts the camera process, loads the
 * plugin, creates its engine and brings every camera up on a pool of threads, then lets events
 * flow through a warm-up. Around a fixed window it samples process figures, counters and DNS
 * queries, and prints one line per figure as soon as it is known. It then unsubscribes and
 * releases every agent, then the engine and the integration, and checks through reference counts
 * and the plugin's registry that nothing stays alive. A smoke run's exit status follows the final
 * result, which also weighs the camera process's closing line.
 */
#include "scale_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include <bench/scale/farm_process.h>
#include <bench/scale/process_probe.h>
#include <bench/scale/scale_agent_handler.h>
#include <host/device_info.h>
#include <host/engine_handler.h>
#include <host/metadata_types.h>
#include <host/plugin_host.h>
#include <host/plugin_library.h>
#include <host/ref_countable_registry.h>
#include <sdk/analytics/i_device_agent.h>
#include <sdk/analytics/i_engine.h>
#include <sdk/analytics/i_integration.h>
#include <sdk/ptr.h>
#include <sdk/result.h>

namespace lumo::bench {

using namespace lumo::sdk;
using namespace lumo::sdk::analytics;
namespace analytics = lumo::sdk::analytics;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string errorText(const Error& error)
{
    // The message is optional; a null IString, or one with null text, gives just "error <code>".
    const Ptr<const IString> message(error.errorMessage());
    return "error " + std::to_string(int(error.errorCode()))
        + (message && message->str() ? std::string(": ") + message->str() : std::string());
}

/// One camera as the server holds it.
struct Camera
{
    Ptr<host::DeviceInfo> deviceInfo;
    Ptr<IDeviceAgent> agent;
    Ptr<ScaleAgentHandler> handler;
    // Both type sets live as long as the camera, so the host references counted at the end include
    // them; noTypes is the empty set that unsubscribes at release.
    Ptr<host::MetadataTypes> neededTypes;
    Ptr<host::MetadataTypes> noTypes;
    std::string failure; //< Empty while all is well.
};

/// Runs `work(i)` for every i < count on `threads` threads.
void forEach(int count, int threads, const std::function<void(int)>& work)
{
    // Threads take indices from one shared counter, so a faster thread takes more items; no more
    // threads than items start, and none when count is 0. An exception escaping work ends the
    // program, because it leaves a std::thread.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, count); ++t)
    {
        pool.emplace_back(
            [&]()
            {
                for (int i; (i = next.fetch_add(1)) < count;)
                    work(i);
            });
    }
    for (auto& thread: pool)
        thread.join();
}

// The format attribute lets the compiler check the arguments against the format, as for printf.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    // Each line is flushed at once so progress shows even when stdout is a pipe.
    std::fflush(stdout);
}

} // namespace

int ScaleRun::run()
{
    const int n = m_options.cameras;
    // Raised first, before the camera process and the plugin open any descriptors.
    const std::size_t descriptorLimit = ProcessProbe::raiseDescriptorLimit();
    auto counters = std::make_shared<ScaleCounters>();

    const auto farmStart = Clock::now();
    FarmProcess farm(m_options);
    // Camera i takes urls()[i], so the count must match exactly.
    if (int(farm.urls().size()) != n)
        throw std::runtime_error("the camera process started " + std::to_string(farm.urls().size()) + " cameras");
    line("cameras: %d in process %d, started in %.2f s; events every %lld ms per camera; "
         "descriptor limit %zu", n, int(farm.pid()), secondsSince(farmStart),
        static_cast<long long>(m_options.eventInterval.count()), descriptorLimit);
    if (m_options.byName)
    {
        // Read when the plugin's settings are, on its first use: only the harness's server is
        // asked, whatever this machine's resolver configuration says.
        ::setenv("LUMO_DNS_SERVERS", farm.dnsServer().c_str(), /*overwrite*/ 1);
        line("cameras by name (camera-<i>.scale.test), DNS server %s", farm.dnsServer().c_str());
    }

    // As a server does before it loads plugins (see PluginHost::loadPlugin).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    host::PluginLibrary library(m_options.pluginPath);
    ILibContext* const context = library.libContext();
    context->setName(library.name().c_str());
    auto* const registry = new host::RefCountableRegistry();
    // The state handle is taken before the registry passes to the context, and it is what reports
    // at the end which plugin objects are still alive.
    const auto registryState = registry->state();
    context->setRefCountableRegistry(registry); //< Ownership passes to the context.

    Ptr<lumo::sdk::IIntegration> plugin(library.createPlugin());
    if (!plugin)
        throw std::runtime_error("createLumoPlugin() returned null");
    Ptr<analytics::IIntegration> integration = plugin->queryInterface<analytics::IIntegration>();
    // Dropping the plugin pointer leaves the integration as the host's only reference to the
    // plugin, which the final check releases.
    plugin.reset();
    Result<IEngine*> engineResult;
    integration->doCreateEngine(&engineResult);
    Ptr<IEngine> engine(engineResult.value());
    // The value is taken before the check, so on failure engine just holds null.
    if (!engineResult.isOk() || !engine)
        throw std::runtime_error("cannot create the engine");
    // Engine messages go to stderr; the handler's own reference count is checked after release.
    auto engineHandler = makePtr<host::EngineHandler>(
        [](const std::string& text) { std::cerr << "engine: " << text << '\n'; });
    engine->setHandler(engineHandler.get());

    // Baselines are taken with the engine up but no camera, so the figures later divided by n
    // cover the cameras alone.
    const std::size_t rss0 = ProcessProbe::residentKiB();
    const std::size_t fds0 = ProcessProbe::descriptorCount();
    const std::size_t threads0 = ProcessProbe::threadCount();

    // Bring-up as a server does it, on a few server threads: compatibility test, device agent,
    // handler, manifest, needed types (which subscribes).
    std::vector<Camera> cameras(static_cast<std::size_t>(n));
    const auto bringUpStart = Clock::now();
    forEach(n, m_options.serverThreads,
        [&](int i)
        {
            // Each task writes only its own element and reads the URL list, so the threads need no
            // lock.
            Camera& camera = cameras[std::size_t(i)];
            host::DeviceInfo::Fields fields;
            fields.id = "camera-" + std::to_string(i);
            fields.vendor = "Simulated";
            fields.model = "Scale";
            fields.name = fields.id;
            fields.url = farm.urls()[std::size_t(i)];
            fields.login = "admin";
            fields.password = "admin";
            camera.deviceInfo = makePtr<host::DeviceInfo>(fields);
            // An early return leaves the later fields null; release skips cameras without an
            // agent, and the end check skips null objects.
            if (!engine->isCompatible(camera.deviceInfo.get()))
            {
                camera.failure = "not compatible";
                return;
            }
            Result<IDeviceAgent*> agentResult;
            engine->doObtainDeviceAgent(&agentResult, camera.deviceInfo.get());
            camera.agent = Ptr<IDeviceAgent>(agentResult.value());
            if (!agentResult.isOk() || !camera.agent)
            {
                camera.failure = "no device agent: " + errorText(agentResult.error());
                return;
            }
            camera.handler = makePtr<ScaleAgentHandler>(counters);
            camera.agent->setHandler(camera.handler.get());
            Result<const IString*> manifest;
            camera.agent->getManifest(&manifest);
            const Ptr<const IString> manifestText(manifest.value());
            if (!manifest.isOk() || !manifestText || !manifestText->str())
            {
                camera.failure = "no device agent manifest";
                return;
            }
            // Subscribes to every event type the manifest offers and to no object types.
            camera.neededTypes = makePtr<host::MetadataTypes>(
                host::PluginHost::offeredEventTypeIds(manifestText->str()), std::vector<std::string>{});
            camera.noTypes = makePtr<host::MetadataTypes>(std::vector<std::string>{}, std::vector<std::string>{});
            Result<void> needed;
            camera.agent->doSetNeededMetadataTypes(&needed, camera.neededTypes.get());
            // The failure is recorded but the agent kept, so it is still released later.
            if (!needed.isOk())
                camera.failure = "needed types refused: " + errorText(needed.error());
        });
    const double bringUpSeconds = secondsSince(bringUpStart);
    // Taken right after bring-up, this is every query since the camera process started.
    const long long bringUpQueries = farm.dnsQueries();
    int failed = 0;
    for (int i = 0; i < n; ++i)
    {
        // failed counts every failure, as failed++ runs whether or not the line prints; only the
        // first five print.
        if (!cameras[std::size_t(i)].failure.empty() && failed++ < 5)
            std::cerr << "camera " << i << ": " << cameras[std::size_t(i)].failure << '\n';
    }
    // Per-camera time spreads the wall time over the threads: 100 cameras on 4 threads in 2 s give
    // 2000·4/100 = 80 ms.
    line("bring-up: %d of %d cameras subscribed in %.2f s (%.1f ms per camera on %d server threads)",
        n - failed, n, bringUpSeconds, bringUpSeconds * 1000.0 * std::min(n, m_options.serverThreads) / n,
        m_options.serverThreads);

    farm.startEvents();
    const auto eventsStart = Clock::now();
    // A camera that failed before it got a handler never counts as delivered, so any such failure
    // makes allDelivered false.
    const auto everyCameraDelivered = [&]()
    {
        return std::all_of(cameras.begin(), cameras.end(),
            [](const Camera& c) { return c.handler && c.handler->eventPackets() > 0; });
    };
    // With the default 1000 ms interval the wait is at most 33 s, polled every 10 ms.
    const auto firstEventLimit = m_options.eventInterval * 3 + 30s;
    while (!everyCameraDelivered() && Clock::now() - eventsStart < firstEventLimit)
        std::this_thread::sleep_for(10ms);
    const bool allDelivered = everyCameraDelivered();
    line("first event from %s after %.2f s", allDelivered ? "every camera" : "NOT every camera",
        secondsSince(eventsStart));

    // Events keep flowing during the warm-up; latencies are not recorded because measuring is
    // still false.
    std::this_thread::sleep_for(m_options.warmUp);

    // The measured window.
    counters->latency.clear();
    const double cpu0 = ProcessProbe::cpuSeconds();
    const double farmCpu0 = ProcessProbe::cpuSeconds(farm.pid());
    const auto aioCpu0 = ProcessProbe::threadCpuSeconds("lumo-aio");
    const std::uint64_t packets0 = counters->eventPackets.load();
    const long long queries0 = farm.dnsQueries();
    const auto windowStart = Clock::now();
    // Latencies are recorded only between these two stores; the packet count is sampled just
    // outside them.
    counters->measuring = true;
    std::this_thread::sleep_for(m_options.duration);
    counters->measuring = false;
    const double window = secondsSince(windowStart);
    const long long queries = farm.dnsQueries() - queries0;
    const double cpu = ProcessProbe::cpuSeconds() - cpu0;
    const double farmCpu = ProcessProbe::cpuSeconds(farm.pid()) - farmCpu0;
    const auto aioCpu1 = ProcessProbe::threadCpuSeconds("lumo-aio");
    const std::uint64_t packets = counters->eventPackets.load() - packets0;
    const std::size_t rss1 = ProcessProbe::residentKiB();
    const std::size_t fds1 = ProcessProbe::descriptorCount();
    const std::size_t threads1 = ProcessProbe::threadCount();

    // Example: 100 cameras for 20 s at 1000 ms each are 100·20·1000/1000 = 2000 events.
    const double expected = double(n) * window * 1000.0 / double(m_options.eventInterval.count());
    // The min turns a shrink of memory or descriptors into 0 per camera instead of an unsigned
    // wrap.
    line("resident memory: %zu KiB before the cameras, %zu KiB with them: %.1f KiB per camera",
        rss0, rss1, double(rss1 - std::min(rss1, rss0)) / n);
    line("descriptors: %zu before the cameras, %zu with them: %.2f per camera", fds0, fds1,
        double(fds1 - std::min(fds1, fds0)) / n);
    line("threads: %zu (%zu before the cameras)", threads1, threads0);
    line("measured %.1f s: %.0f events expected, %llu packets with events received", window,
        expected, static_cast<unsigned long long>(packets));
    // With no packets the per-event figure prints 0 instead of dividing by zero.
    line("CPU of the server process: %.2f s = %.3f cores; %.1f us per event", cpu, cpu / window,
        packets ? cpu * 1e6 / double(packets) : 0.0);
    line("CPU of the camera process: %.2f s = %.3f cores", farmCpu, farmCpu / window);
    if (m_options.byName)
    {
        line("DNS queries: %lld during bring-up; %lld in the measured window = %.1f per second, "
             "%.3f per camera per second, %.3f per event", bringUpQueries, queries,
            double(queries) / window, double(queries) / window / n,
            packets ? double(queries) / double(packets) : 0.0);
    }
    const auto& latency = counters->latency;
    line("latency camera -> handler: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%llu events)",
        double(latency.percentile(0.50)) / 1000.0, double(latency.percentile(0.99)) / 1000.0,
        double(latency.maximum()) / 1000.0, static_cast<unsigned long long>(latency.count()));

    std::vector<double> shares;
    std::string sharesText;
    // Threads are matched by name and id across the two samples; one started during the window
    // counts from zero, and one that ended is not in aioCpu1.
    for (const auto& [name, seconds]: aioCpu1)
    {
        const auto before = aioCpu0.find(name);
        const double used = seconds - (before == aioCpu0.end() ? 0.0 : before->second);
        shares.push_back(used);
        char text[64];
        std::snprintf(text, sizeof(text), " %.1f%%", 100.0 * used / window);
        sharesText += text;
    }
    // The ratio is 1.0 for evenly loaded threads; 30% and 60% give 0.50. The empty check is
    // evaluated before the iterators are dereferenced, and with no threads or all idle it prints
    // 0.
    const auto [least, most] = std::minmax_element(shares.begin(), shares.end());
    line("I/O threads: %zu, CPU each:%s; least/most busy %.2f; packets delivered on another "
         "thread than the camera's first: %llu", shares.size(), sharesText.c_str(),
        shares.empty() || *most <= 0 ? 0.0 : *least / *most,
        static_cast<unsigned long long>(counters->threadChanges.load()));

    // Release in the server's order: needed types cleared (stop and unsubscribe), the agents,
    // the engine, the integration.
    farm.stopEvents();
    // Counts objects whose count is not zero after the host gave up its reference.
    std::atomic<int> stillReferenced{0};
    const auto releaseStart = Clock::now();
    forEach(n, m_options.serverThreads,
        [&](int i)
        {
            Camera& camera = cameras[std::size_t(i)];
            if (!camera.agent)
                return;
            Result<void> result;
            camera.agent->doSetNeededMetadataTypes(&result, camera.noTypes.get());
            // After the unsubscribe, releaseRef returns the count left after the host's reference;
            // above 0 means something still holds the agent.
            if (camera.agent.releasePtr()->releaseRef() != 0)
                ++stillReferenced;
        });
    const double releaseSeconds = secondsSince(releaseStart);
    // The engine goes after all agents and the integration last, as the release comment above
    // orders.
    if (engine.releasePtr()->releaseRef() != 0)
        ++stillReferenced;
    if (integration.releasePtr()->releaseRef() != 0)
        ++stillReferenced;

    // By now each host-made object should be held only by the host's own pointer, so each count
    // above 1 is a reference still held; the engine handler is counted the same way.
    int hostReferences = engineHandler->refCount() - 1;
    for (const Camera& camera: cameras)
    {
        for (const IRefCountable* object: {static_cast<const IRefCountable*>(camera.deviceInfo.get()),
                 static_cast<const IRefCountable*>(camera.handler.get()),
                 static_cast<const IRefCountable*>(camera.neededTypes.get()),
                 static_cast<const IRefCountable*>(camera.noTypes.get())})
        {
            // Counts are read unsynchronized, after the release threads have joined.
            if (object)
                hostReferences += object->refCountThreadUnsafe() - 1;
        }
    }
    const auto counts = registryState->counts();
    // Released only when no plugin object is alive, none was reported as unexpected, and no
    // reference remains on either side.
    const bool released = stillReferenced == 0 && counts.alive == 0 && counts.anomalies == 0
        && hostReferences == 0;
    const std::size_t fds2 = ProcessProbe::descriptorCount();
    line("release: %.2f s; every object released: %s (plugin objects alive %lld, unexpected "
         "reports %lld, objects still referenced %d, host references held %d); descriptors after "
         "it %zu", releaseSeconds, released ? "yes" : "NO", counts.alive, counts.anomalies,
        stillReferenced.load(), hostReferences, fds2);

    // The camera process is ended only after release, so it still answers during the unsubscribes.
    const auto done = farm.quit();
    line("cameras: %s", done ? done->c_str() : "no closing line");
    // The spaces around "violations=0" make it match zero only: "violations=10 " does not match,
    // and the following " events=" supplies the trailing space.
    const bool clean = done && done->find(" violations=0 ") != std::string::npos;
    const bool ok = released && failed == 0 && allDelivered && clean
        && counters->threadChanges.load() == 0;
    line("result: %s", ok ? "ok" : "NOT ok");
    // Only a smoke run turns NOT ok into exit status 1; otherwise the result is printed and the
    // status is 0.
    return m_options.smoke && !ok ? 1 : 0;
}

} // namespace lumo::bench
