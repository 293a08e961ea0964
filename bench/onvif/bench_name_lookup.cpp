// What a request pays to turn its endpoint's host into addresses: an address read in place (the
// common case: cameras given by IP), and a name looked up on a thread of its own, with a resolver
// that answers at once (the thread's start, the post back and the handler) and with the system's
// resolver reading "localhost" from the hosts file.

#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <platform/onvif/name_lookup.h>

namespace {

namespace asio = boost::asio;
using lumo::onvif::session_detail::NameLookup;

void BM_AddressInPlace(benchmark::State& state)
{
    const char* const hosts[] = {"192.168.10.21", "[fe80::1%25lo]"};
    const char* const host = hosts[state.range(0)];
    for (auto _: state)
        benchmark::DoNotOptimize(NameLookup::parseHost(host));
    state.SetLabel(host);
}
BENCHMARK(BM_AddressInPlace)->Arg(0)->Arg(1);

void lookUp(benchmark::State& state, const char* name)
{
    asio::io_context io;
    // The lookup is no work of the context's: without this run_one would find none and stop it.
    const auto work = asio::make_work_guard(io);
    NameLookup lookup(io.get_executor());
    for (auto _: state)
    {
        bool done = false;
        lookup.start(name, 80,
            [&done](boost::system::error_code error, NameLookup::Endpoints endpoints)
            {
                benchmark::DoNotOptimize(error);
                benchmark::DoNotOptimize(endpoints);
                done = true;
            });
        while (!done)
            io.run_one();
    }
    while (NameLookup::lookupsRunning() > 0)
        std::this_thread::yield();
}

void BM_NameOnAThread(benchmark::State& state)
{
    NameLookup::setFunction(
        [](const std::string&, std::uint16_t port) -> NameLookup::Result
        { return {{}, {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)}}; });
    lookUp(state, "camera.example");
    NameLookup::setFunction({});
}
BENCHMARK(BM_NameOnAThread)->UseRealTime();

void BM_LocalhostOnAThread(benchmark::State& state)
{
    lookUp(state, "localhost");
}
BENCHMARK(BM_LocalhostOnAThread)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
