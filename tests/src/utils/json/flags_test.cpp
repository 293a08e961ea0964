#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <platform/utils/assert.h>
#include <support/recording_logger.h>
#include <utils/json/flags.h>
#include <vms/api/analytics/device_agent_manifest.h>
#include <vms/api/analytics/engine_manifest.h>
#include <vms/api/analytics/manifest_items.h>
#include <vms/api/analytics/object_action.h>

namespace lumo::utils::json::test {
namespace {

using namespace lumo::vms::api::analytics;

template<typename E>
std::string text(int32_t value) { return toString(QFlags<E>::fromInt(value)); }

TEST(FlagsToString, NamesSetBitsInAscendingOrder)
{
    const struct { std::string actual; std::string expected; } cases[] = {
        {text<EventTypeFlag>(3), "stateDependent|regionDependent"},
        {text<EventTypeFlag>(0), ""},
        {text<EventTypeFlag>(1), "stateDependent"},
        {text<EngineCapability>(129), "needUncompressedVideoFrames_yuv420|deviceDependent"},
        {text<EngineCapability>(0), "noCapabilities"},
        {text<ObjectActionCapability>(0), "noCapabilities"},
        {text<ObjectActionCapability>(5), "needBestShotVideoFrame|needFullTrack"},
        {text<StreamType>(0), ""},
        {text<StreamType>(5), "compressedVideo|metadata"},
        {text<ObjectTypeFlag>(7), "hiddenDerivedType|nonIndexable|liveOnly"},
        {text<DeviceAgentCapability>(0), "noCapabilities"},
        {text<DeviceAgentCapability>(1), "disableStreamSelection"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(FlagsToString, ReportsBitsWithoutName)
{
    lumo::test::ScopedRecordingLogger log;
    const struct { std::string actual; std::string expected; const char* reported; } cases[] = {
        {text<EventTypeFlag>(16), "", "Invalid value 16 "},
        {text<EventTypeFlag>(17), "stateDependent", "Invalid value 17 "},
        {text<EngineCapability>(2048), "", "Invalid value 2048 "},
        // Bit 31 is never named, although the item exists.
        {text<DeviceAgentCapability>(static_cast<int32_t>(0x80000001u)), "disableStreamSelection",
            "Invalid value -2147483647 "},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(c.actual, c.expected);
        EXPECT_TRUE(log->contains(c.reported)) << c.reported << "\n" << log->messages().join('\n').toStdString();
    }
    EXPECT_EQ(log->count("Invalid value"), 4);
}

TEST(FlagsToString, NamedBitsAreNotReported)
{
    const int before = assertFailureCount();
    text<EventTypeFlag>(15);
    text<EngineCapability>(2047);
    EXPECT_EQ(assertFailureCount(), before);
}

template<typename E>
std::optional<int32_t> read(std::string_view text, int32_t* partial = nullptr)
{
    QFlags<E> flags = QFlags<E>::fromInt(0x4000);
    const bool ok = fromString(text, &flags);
    if (partial)
        *partial = flags.toInt();
    return ok ? std::optional<int32_t>(flags.toInt()) : std::nullopt;
}

TEST(FlagsFromString, ReadsNamesAndNumbers)
{
    const struct { std::optional<int32_t> actual; std::optional<int32_t> expected; const char* row; } cases[] = {
        {read<EventTypeFlag>(" stateDependent | hidden "), 5, "parts are trimmed"},
        {read<EventTypeFlag>("\tstateDependent\n"), 1, "tabs and newlines are blanks"},
        {read<EventTypeFlag>("|stateDependent||"), 1, "empty parts are skipped"},
        {read<EventTypeFlag>(""), 0, "empty text"},
        {read<EventTypeFlag>("|"), 0, "a lone separator"},
        {read<EventTypeFlag>("  "), 0, "blanks only"},
        {read<EventTypeFlag>("3"), 3, "a number"},
        {read<EventTypeFlag>("-1"), -1, "a number is OR-ed in unchanged"},
        {read<EventTypeFlag>("0x10|hidden"), 20, "a number without items"},
        {read<EventTypeFlag>("STATEDEPENDENT"), 1, "case is folded"},
        {read<EventTypeFlag>("noFlags|hidden"), 4, "the name of 0"},
        {read<StreamType>("compressedVideo|metadata"), 5, "stream types"},
        {read<EngineCapability>("deviceDependent"), 128, "one capability"},
        {read<ObjectActionCapability>("needBestShotVideoFrame|NEEDFULLTRACK"), 5, "object action"},
        {read<ObjectTypeFlag>("liveOnly"), 4, "object type"},
        {read<EventTypeFlag>("stateDependent hidden"), std::nullopt, "a blank is no separator"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.actual, c.expected) << c.row;
}

TEST(FlagsFromString, BadPartIsLoggedAndTheRestRead)
{
    lumo::test::ScopedRecordingLogger log;
    int32_t partial = 0;
    EXPECT_EQ(read<EventTypeFlag>("hidden|bogus| stateDependent", &partial), std::nullopt);
    EXPECT_EQ(partial, 5);
    EXPECT_TRUE(log->contains("\"bogus\"")) << log->messages().join('\n').toStdString();
    EXPECT_EQ(log->count("Invalid flag representation"), 1);
}

TEST(FlagsToString, WriterEntryAssignsTheText)
{
    std::string destination = "old";
    lumo::reflect::detail::toString(EventTypeFlags(EventTypeFlag::hidden), &destination);
    EXPECT_EQ(destination, "hidden");
}

} // namespace
} // namespace lumo::utils::json::test
