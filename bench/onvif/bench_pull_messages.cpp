// Parsing of a PullMessages response of 1024 notification messages, bytes to
// NotificationMessageHolder records, against the engine's bare DOM parse of the same bytes.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <platform/onvif/soap/soapH.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/onvif_types.h>

namespace {

using lumo::vms_server_plugins::analytics::onvif_analytics_plugin::NotificationMessageHolder;

constexpr int kMessages = 1024;

std::string buildResponse()
{
    std::string text =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope")"
        R"( xmlns:wsa5="http://www.w3.org/2005/08/addressing")"
        R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
        R"( xmlns:tev="http://www.onvif.org/ver10/events/wsdl")"
        R"( xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2")"
        R"( xmlns:tns1="http://www.onvif.org/ver10/topics">)"
        R"(<env:Header><wsa5:Action>http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesResponse</wsa5:Action></env:Header>)"
        R"(<env:Body><tev:PullMessagesResponse><tev:CurrentTime>2024-05-01T10:00:00Z</tev:CurrentTime>)"
        R"(<tev:TerminationTime>2024-05-01T10:10:00Z</tev:TerminationTime>)";
    for (int i = 0; i < kMessages; ++i)
    {
        const std::string second = std::to_string(10 + i % 50);
        text += R"(<wsnt:NotificationMessage>)"
            R"(<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">)"
            R"(tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>)"
            R"(<wsnt:Message><tt:Message UtcTime="2024-05-01T10:00:)" + second
            + R"(.250Z" PropertyOperation="Changed">)"
              R"(<tt:Source><tt:SimpleItem Name="VideoSourceConfigurationToken" Value="vsc1"/>)"
              R"(<tt:SimpleItem Name="VideoAnalyticsConfigurationToken" Value="vac1"/>)"
              R"(<tt:SimpleItem Name="Rule" Value="MyMotionDetectorRule"/></tt:Source>)"
              R"(<tt:Data><tt:SimpleItem Name="IsMotion" Value=")" + std::string(i % 2 ? "true" : "false")
            + R"("/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>)";
    }
    text += "</tev:PullMessagesResponse></env:Body></env:Envelope>";
    return text;
}

/// An engine that reads from memory, so that both measurements pay the same input cost.
struct MemoryEngine
{
    soap* engine = soap_new();
    const std::string* input = nullptr;
    std::size_t position = 0;

    MemoryEngine()
    {
        soap_set_namespaces(engine, namespaces);
        engine->user = this;
        engine->frecv = [](soap* s, char* buffer, std::size_t length) -> std::size_t
        {
            auto* self = static_cast<MemoryEngine*>(s->user);
            const std::size_t n = std::min(length, self->input->size() - self->position);
            std::memcpy(buffer, self->input->data() + self->position, n);
            self->position += n;
            return n;
        };
    }
    ~MemoryEngine()
    {
        soap_destroy(engine);
        soap_end(engine);
        soap_free(engine);
    }

    void start(const std::string& text)
    {
        soap_destroy(engine);
        soap_end(engine);
        input = &text;
        position = 0;
    }
};

void BM_PullMessagesToHolders(benchmark::State& state)
{
    const std::string text = buildResponse();
    MemoryEngine memory;
    const QTimeZone utc;
    for (auto _: state)
    {
        memory.start(text);
        soap* engine = memory.engine;
        _onvifEvents__PullMessagesResponse response;
        response.soap_default(engine);
        if (soap_begin_recv(engine) || soap_envelope_begin_in(engine) || soap_recv_header(engine)
            || soap_body_begin_in(engine)
            || !response.soap_get(engine, "onvifEvents:PullMessagesResponse", nullptr)
            || soap_body_end_in(engine) || soap_envelope_end_in(engine) || soap_end_recv(engine))
        {
            state.SkipWithError("response not read");
            break;
        }
        std::vector<NotificationMessageHolder> holders;
        holders.reserve(response.wsnt__NotificationMessage.size());
        for (const auto* holder: response.wsnt__NotificationMessage)
        {
            if (!holder)
                continue;
            auto parsed = NotificationMessageHolder::parse(*holder, utc);
            if (parsed)
                holders.push_back(std::move(parsed).value());
        }
        if (holders.size() != kMessages)
        {
            state.SkipWithError("messages lost");
            break;
        }
        benchmark::DoNotOptimize(holders.data());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_BareDomParse(benchmark::State& state)
{
    const std::string text = buildResponse();
    MemoryEngine memory;
    for (auto _: state)
    {
        memory.start(text);
        soap_dom_element dom(memory.engine);
        if (soap_read_xsd__anyType(memory.engine, &dom) != SOAP_OK)
        {
            state.SkipWithError("DOM not read");
            break;
        }
        benchmark::DoNotOptimize(dom.elts);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_PullMessagesToHolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDomParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
