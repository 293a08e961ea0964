// Reading PullMessages responses as the plugin does (bytes to NotificationMessageHolder records,
// through the client's own processing), against the engine's bare DOM parse of the same bytes, for
// pulls of 1, 32 and 1024 messages of several topics with Source, Key and Data items, as cameras
// send them.
//
// Like with like: both sides read the same bytes (HTTP status line and headers included) on the
// engine of a real session, configured as in production (UTF-8 mode, the session's namespace
// table, its nesting and size limits), only fed from memory instead of a socket. Phases of the
// machine's speed: BM_HoldersVersusDom runs both sides in every iteration, in alternating order,
// and reports each side's time and their ratio; the separate benchmarks run interleaved at random
// with repetitions unless the command line sets the repetitions itself.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <platform/log/tag.h>
#include <platform/onvif/context.h>
#include <platform/onvif/session.h>
#include <platform/onvif/soap/soapH.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_responses.h>

namespace {

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::processPullMessagesResponse;

struct Item
{
    const char* name;
    std::string value;
};

std::string items(const char* element, const std::vector<Item>& list)
{
    if (list.empty())
        return {};
    std::string text = std::string("<tt:") + element + ">";
    for (const Item& item: list)
        text += std::string(R"(<tt:SimpleItem Name=")") + item.name + R"(" Value=")" + item.value + R"("/>)";
    return text + "</tt:" + element + ">";
}

/// Message `i` of a pull: the topics a camera reports most, in turn.
std::string message(int i)
{
    const std::string time = "2024-05-01T10:" + std::to_string(10 + i / 60 % 50) + ":"
        + std::to_string(10 + i % 50) + ".250Z";
    const std::string state = i % 2 ? "true" : "false";
    std::string topic;
    std::vector<Item> source, key, data;
    switch (i % 4)
    {
        case 0:
            topic = "tns1:RuleEngine/CellMotionDetector/Motion";
            source = {{"VideoSourceConfigurationToken", "vsc1"},
                {"VideoAnalyticsConfigurationToken", "vac1"}, {"Rule", "MyMotionDetectorRule"}};
            data = {{"IsMotion", state}};
            break;
        case 1:
            topic = "tns1:VideoSource/MotionAlarm";
            source = {{"Source", "vsrc" + std::to_string(i % 3)}};
            data = {{"State", state}};
            break;
        case 2:
            topic = "tns1:Device/Trigger/DigitalInput";
            key = {{"InputToken", "di" + std::to_string(i % 4)}};
            data = {{"LogicalState", state}};
            break;
        default:
            topic = "tnsvendor:Analytics/LineCrossing";
            source = {{"VideoSourceConfigurationToken", "vsc1"}, {"Rule", "Line" + std::to_string(i % 5)}};
            key = {{"ObjectId", std::to_string(1000 + i)}};
            data = {{"ObjectId", std::to_string(1000 + i)}, {"Direction", i % 2 ? "LeftToRight" : "RightToLeft"}};
            break;
    }
    return R"(<wsnt:NotificationMessage>)"
        R"(<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">)"
        + topic + R"(</wsnt:Topic><wsnt:Message><tt:Message UtcTime=")" + time
        + R"(" PropertyOperation="Changed">)" + items("Source", source) + items("Key", key)
        + items("Data", data) + "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

/// A whole HTTP answer carrying a PullMessagesResponse of `count` messages.
std::string buildResponse(int count)
{
    std::string body =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope")"
        R"( xmlns:wsa5="http://www.w3.org/2005/08/addressing")"
        R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
        R"( xmlns:tev="http://www.onvif.org/ver10/events/wsdl")"
        R"( xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2")"
        R"( xmlns:tns1="http://www.onvif.org/ver10/topics")"
        R"( xmlns:tnsvendor="http://www.example.com/vendor/topics">)"
        R"(<env:Header><wsa5:Action>http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesResponse</wsa5:Action></env:Header>)"
        R"(<env:Body><tev:PullMessagesResponse><tev:CurrentTime>2024-05-01T10:00:00Z</tev:CurrentTime>)"
        R"(<tev:TerminationTime>2024-05-01T10:10:00Z</tev:TerminationTime>)";
    for (int i = 0; i < count; ++i)
        body += message(i);
    body += "</tev:PullMessagesResponse></env:Body></env:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// The engine of a production session, reading from memory.
class SessionEngine
{
public:
    SessionEngine(): m_context(lumo::onvif::Context::Params{}), m_session(&m_context)
    {
        ::soap* const engine = m_session.engine();
        engine->user = this;
        engine->frecv = [](::soap* s, char* buffer, std::size_t length) -> std::size_t
        {
            auto* self = static_cast<SessionEngine*>(s->user);
            const std::size_t n = std::min(length, self->m_input->size() - self->m_position);
            std::memcpy(buffer, self->m_input->data() + self->m_position, n);
            self->m_position += n;
            return n;
        };
    }

    ~SessionEngine() { m_session.pleaseStopSync(); }

    ::soap* start(const std::string& input)
    {
        ::soap* const engine = m_session.engine();
        soap_destroy(engine);
        soap_end(engine);
        m_input = &input;
        m_position = 0;
        return engine;
    }

private:
    lumo::onvif::Context m_context;
    lumo::onvif::Session m_session;
    const std::string* m_input = nullptr;
    std::size_t m_position = 0;
};

/// The plugin's side: the proxy's receive steps, then the client's processing into a record per
/// message. False on failure.
bool readHolders(SessionEngine& memory, const std::string& text, std::size_t expected)
{
    static const lumo::log::Tag kLogTag(std::string("bench_pull_messages"));
    ::soap* const engine = memory.start(text);
    _onvifEvents__PullMessagesResponse response;
    response.soap_default(engine);
    if (soap_begin_recv(engine) || soap_envelope_begin_in(engine) || soap_recv_header(engine)
        || soap_body_begin_in(engine)
        || !response.soap_get(engine, "onvifEvents:PullMessagesResponse", nullptr)
        || soap_body_end_in(engine) || soap_envelope_end_in(engine) || soap_end_recv(engine))
    {
        return false;
    }
    const auto holders = processPullMessagesResponse(&response, kLogTag);
    benchmark::DoNotOptimize(holders->data());
    return holders->size() == expected;
}

/// The engine alone: the same bytes into a DOM tree.
bool readDom(SessionEngine& memory, const std::string& text)
{
    ::soap* const engine = memory.start(text);
    soap_dom_element dom(engine);
    if (soap_read_xsd__anyType(engine, &dom) != SOAP_OK)
        return false;
    benchmark::DoNotOptimize(dom.elts);
    return true;
}

void setCounters(benchmark::State& state, int messages, std::size_t bytes)
{
    state.SetItemsProcessed(state.iterations() * messages);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_PullToHolders(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    const std::string text = buildResponse(messages);
    SessionEngine memory;
    for (auto _: state)
    {
        if (!readHolders(memory, text, std::size_t(messages)))
        {
            state.SkipWithError("response not read whole");
            break;
        }
    }
    setCounters(state, messages, text.size());
}

void BM_BareDomParse(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    const std::string text = buildResponse(messages);
    SessionEngine memory;
    for (auto _: state)
    {
        if (!readDom(memory, text))
        {
            state.SkipWithError("DOM not read");
            break;
        }
    }
    setCounters(state, messages, text.size());
}

/// Both sides in every iteration, in alternating order, timed apart.
void BM_HoldersVersusDom(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int messages = static_cast<int>(state.range(0));
    const std::string text = buildResponse(messages);
    SessionEngine memory;
    Clock::duration holdersTime{}, domTime{};
    bool holdersFirst = true;
    for (auto _: state)
    {
        bool ok = true;
        for (int side = 0; side < 2; ++side)
        {
            const bool holders = (side == 0) == holdersFirst;
            const auto start = Clock::now();
            ok = ok && (holders ? readHolders(memory, text, std::size_t(messages)) : readDom(memory, text));
            (holders ? holdersTime : domTime) += Clock::now() - start;
        }
        if (!ok)
        {
            state.SkipWithError("response not read");
            break;
        }
        holdersFirst = !holdersFirst;
    }
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double holdersUs = std::chrono::duration<double, std::micro>(holdersTime).count() / iterations;
    const double domUs = std::chrono::duration<double, std::micro>(domTime).count() / iterations;
    state.counters["holders_us"] = holdersUs;
    state.counters["dom_us"] = domUs;
    state.counters["ratio"] = domUs > 0 ? holdersUs / domUs : 0;
    setCounters(state, messages, text.size());
}

BENCHMARK(BM_PullToHolders)->Arg(1)->Arg(32)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDomParse)->Arg(1)->Arg(32)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoldersVersusDom)->Arg(1)->Arg(32)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    const bool repetitionsGiven = std::any_of(args.begin(), args.end(),
        [](const char* arg) { return std::string_view(arg).rfind("--benchmark_repetitions", 0) == 0; });
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char repetitions[] = "--benchmark_repetitions=3";
    if (!repetitionsGiven)
    {
        args.insert(args.begin() + 1, interleave);
        args.insert(args.begin() + 2, repetitions);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
