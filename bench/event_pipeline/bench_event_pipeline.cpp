// EventProcessor::process over one pull of 1,024 notification messages spread over 256 message
// times (out of order) and 32 event types, half of them state-dependent. Reports messages per second
// (items_per_second) and heap allocations per message (allocs_per_msg), counted by the replaced
// global operator new below. Logging runs as in production: the logger takes levels up to 4, so the
// processor's level-5 and level-6 lines cost only their level test.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <platform/log/log.h>
#include <sdk/analytics/i_event_metadata_packet.h>
#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_processor.h>

namespace {

// Total of scalar and nothrow allocations made by the process; the array forms forward to those,
// so each allocation adds one. Relaxed order is enough because only the total is read, once before
// and once after the timed loop.
std::atomic<std::size_t> g_allocationCount{0};

} // namespace

// A zero-size request is sized up to one byte so that each call still gets its own non-null block.
// The count rises even when malloc then fails and bad_alloc is thrown.
void* operator new(std::size_t size)
{
    g_allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* const p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Forwards to the scalar form, so an array allocation is counted once, not twice.
void* operator new[](std::size_t size) { return operator new(size); }
// Counted like the throwing form, but a failed malloc returns null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_allocationCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of new above takes its memory from malloc, so each delete hands it back to free; the
// sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin;
using lumo::onvif::events::PropertyOperation;

// 1,024 messages = 32 types × 4 sources × 8 occurrences, so each type and source pair appears 8
// times in a pull.
constexpr int kMessageCount = 1024;
constexpr int kTypeCount = 32;
constexpr int kTimeCount = 256;
constexpr int kSourceCount = 4;
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

/// Takes what production logging takes (up to level 4) and writes nothing.
class DiscardingLogger final: public lumo::log::AbstractLogger
{
public:
    // levelFor also returns 4 for every tag, so no tag lets a more detailed level through.
    int maxLevel() const override { return 4; }
    int levelFor(const lumo::log::Tag&) const override { return 4; }
    void log(int, const lumo::log::Tag&, const QString&) override {}
};

// Serves as both the message topic and the source of the type id, so the two match; type 3 gives
// "RuleEngine/Detector3/Event".
std::string typeName(int type) { return "RuleEngine/Detector" + std::to_string(type) + "/Event"; }

QList<AnalyticsEventTypeExt> makeTypes()
{
    QList<AnalyticsEventTypeExt> types;
    for (int type = 0; type < kTypeCount; ++type)
    {
        AnalyticsEventTypeExt eventType;
        QString topic = QString::fromStdString(typeName(type));
        // QString::replace rewrites the topic in place, so type 3 gets the id
        // "lumo.onvif.RuleEngine.Detector3.Event".
        eventType.id = "lumo.onvif." + topic.replace('/', '.');
        eventType.name = QString("Rule Engine: Detector %1 - Event").arg(type);
        eventType.provider = "ONVIF.RuleEngine";
        eventType.isProperty = type % 4 != 1; //< Every state-dependent type and half the others.
        // Only even types, 16 of the 32, are state-dependent, and they take their state from the
        // "IsActive" data item.
        if (type % 2 == 0)
        {
            eventType.dataKey = "IsActive";
            eventType.flags |= lumo::vms::api::analytics::EventTypeFlag::stateDependent;
        }
        types.push_back(eventType);
    }
    return types;
}

std::vector<NotificationMessageHolder> makePull()
{
    std::vector<NotificationMessageHolder> messages;
    messages.reserve(kMessageCount);
    for (int i = 0; i < kMessageCount; ++i)
    {
        // Message index 300 gives type 300 % 32 = 12, source (300 / 32) % 4 = 1 and occurrence 300
        // / 128 = 2.
        const int type = i % kTypeCount;
        const int source = (i / kTypeCount) % kSourceCount;
        const int occurrence = i / (kTypeCount * kSourceCount);

        NotificationMessageHolder holder;
        holder.topic = typeName(type);
        // Because 7 is odd, i * 7 % 256 meets each of the 256 residues once in every 256 messages;
        // message 37 gives 259 % 256 = 3, that is kBaseMs + 300 ms.
        auto& message = holder.message;
        // Times spread over the pull out of order, four messages per time.
        message.time = QDateTime::fromMSecsSinceEpoch(
            kBaseMs + (i * 7) % kTimeCount * 100, QTimeZone::utc());
        message.propertyOperation = PropertyOperation::changed;
        message.source = {
            {"VideoSourceConfigurationToken", "VideoSourceConfig" + std::to_string(source)},
            {"VideoAnalyticsConfigurationToken", "VideoAnalyticsConfig" + std::to_string(source)}};
        message.key = {{"Rule", "MyRule" + std::to_string(type)}};
        // Active, active again (a repeated activation), inactive, ...
        message.data = {
            {"IsActive", occurrence % 3 != 2 ? "true" : "false"}, {"Level", std::to_string(i)}};
        // For every type and source pair, occurrences 0 to 7 give IsActive true, true, false,
        // true, true, false, true, true. Level is the message index, so no two messages carry the
        // same data.
        messages.push_back(std::move(holder));
    }
    return messages;
}

void BM_ProcessPull(benchmark::State& state)
{
    // The main logger is process-wide; the one it replaces is put back when the benchmark ends.
    const auto previousLogger = lumo::log::setMainLogger(std::make_shared<DiscardingLogger>());

    EventProcessor processor(lumo::log::Tag(QString("onvif_analytics_plugin[bench:80 channel 0]")));
    // makeTypes is deterministic, so the second call below yields the same 32 ids and every
    // supported type is also needed.
    processor.setSupportedEventTypes(makeTypes());
    EventProcessor::EventTypeIds needed;
    for (const AnalyticsEventTypeExt& type: makeTypes())
        needed.insert(type.id);
    processor.setNeededEventTypeIds(needed);

    std::size_t packets = 0;
    std::size_t events = 0;
    // A packet that is not an event packet yields a null interface and adds no events.
    processor.setEventMetadataPacketCallback(
        [&](lumo::sdk::Ptr<lumo::sdk::analytics::IMetadataPacket> packet)
        {
            ++packets;
            const auto eventPacket =
                packet->queryInterface<lumo::sdk::analytics::IEventMetadataPacket>();
            events += eventPacket ? static_cast<std::size_t>(eventPacket->count()) : 0;
        });

    const std::vector<NotificationMessageHolder> pull = makePull();

    // The first pull finds no instance active; the ones after it all behave alike.
    processor.process(pull);
    // The second pull becomes the baseline that every timed pull must reproduce exactly.
    packets = events = 0;
    processor.process(pull);
    const std::size_t expectedPackets = packets;
    const std::size_t expectedEvents = events;
    // The baseline must exceed one packet per message time and one event per message. A skip set
    // before the loop means the loop runs no iterations.
    if (expectedPackets <= static_cast<std::size_t>(kTimeCount) || expectedEvents <= kMessageCount)
        state.SkipWithError("the pull did not produce the expected packets");

    // Taken after setup, so only the timed pulls, plus whatever the loop machinery allocates,
    // enter the count.
    const std::size_t allocationsBefore = g_allocationCount.load();
    for (auto _: state)
    {
        packets = events = 0;
        processor.process(pull);
        if (packets != expectedPackets || events != expectedEvents)
        {
            state.SkipWithError("a pull produced other packets than the one before");
            break;
        }
    }
    const std::size_t allocations = g_allocationCount.load() - allocationsBefore;

    const auto messages = static_cast<double>(state.iterations()) * kMessageCount;
    state.SetItemsProcessed(state.iterations() * kMessageCount);
    // When no iteration ran, for example after a skip, the counter is 0 rather than a division by
    // zero.
    state.counters["allocs_per_msg"] = messages > 0 ? static_cast<double>(allocations) / messages : 0;
    state.counters["packets_per_pull"] = static_cast<double>(expectedPackets);
    state.counters["events_per_pull"] = static_cast<double>(expectedEvents);

    lumo::log::setMainLogger(previousLogger);
}
BENCHMARK(BM_ProcessPull)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
