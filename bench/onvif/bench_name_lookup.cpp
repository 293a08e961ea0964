// What a request pays to turn its endpoint's host into addresses: an address read in place (the
// common case: cameras given by IP); a name from the hosts file ("localhost"); a name a DNS server
// on 127.0.0.1 answers at once (both families asked); and a lookup started and cancelled before
// any answer (its channel set up and torn down, its socket opened and closed). Each lookup has a
// c-ares channel of its own and runs on the io_context of the calling thread.

#include <memory>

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

private:
    ScriptedDnsServer m_dns;
    QString m_saved;
};

void lookUp(benchmark::State& state, const char* name)
{
    const ScriptedServers servers;
    asio::io_context io;
    // The lookup's handler is posted: without this run_one could find no work and stop.
    const auto work = asio::make_work_guard(io);
    NameLookup lookup(io.get_executor());
    for (auto _: state)
    {
        bool done = false;
        bool failed = false;
        lookup.start(name, 80,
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

void BM_NameFromALoopbackServer(benchmark::State& state)
{
    lookUp(state, "camera.lumo.test");
}
BENCHMARK(BM_NameFromALoopbackServer)->UseRealTime();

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
