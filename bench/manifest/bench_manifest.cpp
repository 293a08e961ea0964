// Reading and writing a large engine manifest, each against rapidjson alone on the same text:
// the reader against a bare Document::Parse, the writer against a bare Writer replaying the parsed
// document. Run with --benchmark_repetitions=N for a spread.

#include <string>

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <reflect/json/deserializer.h>
#include <reflect/json/serializer.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/engine_manifest.h>

namespace {

using namespace lumo::vms::api::analytics;
using Manifest = lumo::vms_server_plugins::analytics::onvif_analytics_plugin::EngineManifest;
namespace json = lumo::reflect::json;

// Each type carries two attributes, so the text grows in proportion to this count.
constexpr int kEventTypeCount = 2000;

// Every event type has the same shape and differs only in its number; one disabled type is added
// at the end.
Manifest makeManifest()
{
    Manifest manifest;
    manifest.capabilities = EngineCapability::deviceDependent;
    for (int i = 0; i < kEventTypeCount; ++i)
    {
        AnalyticsEventType type;
        type.id = QString("lumo.onvif.RuleEngine.CellMotionDetector.Motion%1").arg(i);
        type.name = QString("Cell motion detector motion %1").arg(i);
        type.provider = "ONVIF.tns1";
        type.flags = EventTypeFlag::stateDependent;
        type.groupId = "motion";

        AttributeDescription level;
        level.name = "Level";
        level.type = AttributeType::number;
        level.unit = "%";
        level.minValue = 0.0;
        level.maxValue = 100.5;
        type.attributes.push_back(level);

        AttributeDescription zone;
        zone.name = "Zone";
        zone.type = AttributeType::enumeration;
        // The items mix plain strings with an ItemObject, so both alternatives of the variant are
        // written and read.
        zone.items = std::vector<std::variant<ItemObject, QString>>{
            QString("north"), QString("south"), ItemObject{"east", {}}};
        type.attributes.push_back(zone);

        manifest.eventTypes.push_back(type);
    }
    manifest.disabledTypes.push_back(TypeSupportInfo{"lumo.onvif.Media.ProfileChanged", {}, {}});
    return manifest;
}

const Manifest& manifest()
{
    // Built once, on first use, and shared by every benchmark, so all of them work from the same
    // record. C++ makes this first initialization thread-safe.
    static const Manifest value = makeManifest();
    return value;
}

const std::string& manifestText()
{
    // The serializer's own output, so the reader and the bare parse get identical bytes; the first
    // call also builds the manifest.
    static const std::string text = json::serialize(manifest());
    return text;
}

void BM_ReadManifest(benchmark::State& state)
{
    const std::string& text = manifestText();
    for (auto _: state)
    {
        // A read counts only when it reports success and returns all 2,000 event types.
        auto [read, result] = json::deserialize<Manifest>(text, json::DeserializationFlag::skipInvalidValues);
        if (!result.succeeded || read.eventTypes.size() != kEventTypeCount)
        {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(read);
    }
    // Bytes per iteration times iterations gives a throughput that can be compared with the bare
    // parse of the same text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_BareParse(benchmark::State& state)
{
    const std::string& text = manifestText();
    for (auto _: state)
    {
        // A new document is made in each iteration, so the cost of allocating the tree is timed,
        // just as a new record is in the reader's benchmark.
        rapidjson::Document document;
        document.Parse(text.c_str());
        if (document.HasParseError())
        {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// The reader's own parse (byte-order mark, nesting limit), to split the reader's time.
void BM_ReaderParseOnly(benchmark::State& state)
{
    const std::string& text = manifestText();
    for (auto _: state)
    {
        rapidjson::Document document;
        // Times only the reader's parse into a DOM, with none of the conversion into a Manifest.
        if (lumo::reflect::json_detail::parseDocument(text, &document).IsError())
        {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderParseOnly)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state)
{
    const Manifest& record = manifest();
    // Writing the same record again must give text of the same length as the cached text; a
    // different length ends the run.
    const size_t expectedSize = manifestText().size();
    for (auto _: state)
    {
        std::string text = json::serialize(record);
        if (text.size() != expectedSize)
        {
            state.SkipWithError("unexpected text");
            break;
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expectedSize));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

void BM_BareWrite(benchmark::State& state)
{
    const std::string& expected = manifestText();
    // Parsed once, outside the loop, so that only the replay through the Writer is timed.
    rapidjson::Document document;
    document.Parse(expected.c_str(), expected.size());
    for (auto _: state)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        // Copied into a std::string so both writing benchmarks end with the same kind of result.
        std::string text(buffer.GetString(), buffer.GetSize());
        if (text.size() != expected.size())
        {
            state.SkipWithError("unexpected text");
            break;
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected.size()));
}
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
