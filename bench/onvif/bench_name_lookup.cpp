// What a request pays to turn its endpoint's host into addresses: an address read in place (the
// common case: cameras given by IP); a name from the hosts file ("localhost", kept a second, so
// mostly from the cache); a name a DNS server on 127.0.0.1 answers at once, asked anew each time
// (a name not asked before: both families asked, a channel each); the same name again while its
// answer is kept (what nearly every request by name pays); and a lookup started and cancelled
// before any answer (its channels set up and torn down, their sockets opened and closed). A lookup
// that asks runs on the io_context of the calling thread.

#include <cstddef>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <platform/onvif/name_lookup.h>
#include <platform/utils/ini.h>
#include <tests/support/scripted_dns_server.h>

namespace {

namespace asio = boost::asio;
using lumo::onvif::session_detail::NameLookup;
using lumo::test::ScriptedDnsServer;

void BM_AddressInPlace(benchmark::State& state)
{
    const char* const hosts[] = {"192.168.10.21", "[fe80::1%25lo]"};
    const char* const host = hosts[state.range(0)];
    for (auto _: state)
        benchmark::DoNotOptimize(NameLookup::parseHost(host));
    state.SetLabel(host);
}
BENCHMARK(BM_AddressInPlace)->Arg(0)->Arg(1);

/// Lookups asked of a scripted server on loopback, for as long as it exists.
class ScriptedServers
{
public:
    ScriptedServers(): m_saved(lumo::utils::ini().dnsServers)
    {
        m_dns.answer("camera.lumo.test", {"127.0.0.1", "::1"});
        m_dns.silence("hung.lumo.test");
        lumo::utils::mutableIni().dnsServers = QString::fromStdString(m_dns.server());
    }
    ~ScriptedServers() { lumo::utils::mutableIni().dnsServers = m_saved; }

    ScriptedDnsServer& dns() { return m_dns; }

private:
    ScriptedDnsServer m_dns;
    QString m_saved;
};

/// `name` of `index`: the name itself, or, when it holds "%", a new name for each index.
std::string nameOf(const char* name, std::size_t index)
{
    std::string text = name;
    if (const auto at = text.find('%'); at != std::string::npos)
        text.replace(at, 1, std::to_string(index));
    return text;
}

void lookUp(benchmark::State& state, const char* name)
{
    ScriptedServers servers;
    asio::io_context io;
    // The lookup's handler is posted: without this run_one could find no work and stop.
    const auto work = asio::make_work_guard(io);
    NameLookup lookup(io.get_executor());
    // Names not asked before in this process (the cache is the library's).
    static std::size_t nextName = 0;
    for (auto _: state)
    {
        const std::string asked = nameOf(name, nextName++);
        if (asked != name)
        {
            state.PauseTiming();
            servers.dns().answer(asked, {"127.0.0.1", "::1"});
            state.ResumeTiming();
        }
        bool done = false;
        bool failed = false;
        lookup.start(asked, 80,
            [&done, &failed](boost::system::error_code error, NameLookup::Endpoints endpoints)
            {
                benchmark::DoNotOptimize(endpoints);
                failed = static_cast<bool>(error);
                done = true;
            });
        while (!done)
            io.run_one();
        if (failed)
        {
            state.SkipWithError("the lookup failed");
            break;
        }
    }
}

void BM_HostsFileName(benchmark::State& state)
{
    lookUp(state, "localhost");
}
BENCHMARK(BM_HostsFileName)->UseRealTime();

// A new name each time; bounded so that the cache (4096 names) never has to make room.
void BM_NameFromALoopbackServer(benchmark::State& state)
{
    lookUp(state, "camera-%.lumo.test");
}
BENCHMARK(BM_NameFromALoopbackServer)->UseRealTime()->Iterations(600);

void BM_KeptName(benchmark::State& state)
{
    lookUp(state, "camera.lumo.test");
}
BENCHMARK(BM_KeptName)->UseRealTime();

void BM_StartAndCancel(benchmark::State& state)
{
    const ScriptedServers servers;
    asio::io_context io;
    const auto work = asio::make_work_guard(io);
    NameLookup lookup(io.get_executor());
    for (auto _: state)
    {
        bool done = false;
        lookup.start("hung.lumo.test", 80,
            [&done](boost::system::error_code, NameLookup::Endpoints) { done = true; });
        lookup.cancel();
        while (!done)
            io.run_one();
    }
    io.poll(); //< The cancelled waits' handlers.
}
BENCHMARK(BM_StartAndCancel)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
