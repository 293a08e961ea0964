/*
 * Checks the conversions between enumeration values and their names in both directions, and the
 * two sorted item tables they search. name() and read() wrap toString and fromString for a raw
 * int32, so each case is one row of an array, checked in a loop afterwards. read() also checks
 * that a failed read leaves its target unchanged. The last two tests reach into enumeration_detail
 * to check the table order and the ASCII-only case folding used in name lookup.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <reflect/enum_string_conversion.h>
#include <vms/api/analytics/device_agent_manifest.h>
#include <vms/api/analytics/engine_manifest.h>
#include <vms/api/analytics/manifest_items.h>
#include <vms/api/analytics/object_action.h>
#include <vms/api/stream_index.h>

namespace lumo::reflect::test {
namespace {

using namespace lumo::vms::api;
using namespace lumo::vms::api::analytics;

// Casts any int32, including values with no declared item such as 2 for StreamIndex, so the rows
// can show the decimal text given for those.
template<typename E>
std::string name(int32_t value) { return enumeration::toString(static_cast<E>(value)); }

// Returns the value read, or nullopt when fromString reports failure.
template<typename E>
std::optional<int32_t> read(std::string_view text)
{
    // A sentinel no test text reads as, to show that failure leaves the value untouched.
    E value = static_cast<E>(12345);
    if (!enumeration::fromString(text, &value))
    {
        // A failed read must not write a partial result, so the sentinel must still be there.
        EXPECT_EQ(static_cast<int32_t>(value), 12345) << "failure changed the value; text: " << text;
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// When items share a value, the first declared name wins, so -1 gives the empty name. A value with
// no item gives its decimal text, negative ones included. EventTypeFlag and ObjectTypeFlag give an
// empty name for 0, while EngineCapability names its zero. The 0x80000000 row casts bit 31 to a
// negative int32 to reach that flag.
TEST(EnumStringConversion, ValueToName)
{
    const struct { std::string actual; std::string expected; } cases[] = {
        {name<StreamIndex>(-1), ""}, //< the empty-named item stands first among the items of -1
        {name<StreamIndex>(0), "primary"},
        {name<StreamIndex>(1), "secondary"},
        {name<StreamIndex>(2), "2"},
        {name<AttributeType>(0), ""},
        {name<AttributeType>(5), "Enum"},
        {name<AttributeType>(-7), "-7"},
        {name<PixelFormat>(0), "undefined"},
        {name<PixelFormat>(3), "3"},
        {name<PixelFormat>(64), "bgr"},
        {name<EventTypeFlag>(0), ""},
        {name<ObjectTypeFlag>(0), ""},
        {name<EngineCapability>(0), "noCapabilities"},
        {name<EngineCapability>(1024), "updateMotionSensitivity"},
        {name<DeviceAgentCapability>(static_cast<int32_t>(0x80000000u)), "doNotSaveSettingsValuesToProperty"},
        {name<ObjectActionCapability>(8), "needBestShotImage"},
        {toString(StreamIndex::primary), "primary"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.actual, c.expected);
}

// Names must match whole, with ASCII case folded. Numbers are decimal, or hexadecimal after 0x or
// 0X, with a minus allowed only after the prefix, and no blank or plus sign. They must fit int32,
// so 0x80000000 is refused even though it fits 32 unsigned bits. A number is accepted even when no
// item has that value.
TEST(EnumStringConversion, NameToValue)
{
    // row labels the failure message; an expected nullopt means fromString must fail.
    const struct { std::optional<int32_t> actual; std::optional<int32_t> expected; const char* row; } cases[] = {
        {read<StreamIndex>("undefined"), -1, "name"},
        {read<StreamIndex>("UNDEFINED"), -1, "case is folded"},
        {read<StreamIndex>(""), -1, "empty-named item"},
        {read<StreamIndex>("-1"), -1, "negative decimal"},
        {read<StreamIndex>("Primary"), 0, "mixed case"},
        {read<StreamIndex>("primaryx"), std::nullopt, "a name with a suffix"},
        {read<StreamIndex>("primar"), std::nullopt, "a prefix of a name"},
        {read<AttributeType>("number"), 1, "lower-case name"},
        {read<AttributeType>("7"), 7, "a number without an item is taken"},
        {read<PixelFormat>(""), std::nullopt, "no empty-named item"},
        {read<PixelFormat>("16"), 16, "decimal"},
        {read<PixelFormat>("0x10"), 16, "hexadecimal"},
        {read<PixelFormat>("0X3"), 3, "capital X, no such item"},
        {read<PixelFormat>("0xff"), 255, "lower-case hex digits"},
        {read<PixelFormat>("0x-10"), -16, "sign after the prefix"},
        {read<PixelFormat>("-0x10"), std::nullopt, "sign before the prefix"},
        {read<PixelFormat>("0x"), std::nullopt, "prefix alone"},
        {read<PixelFormat>("-"), std::nullopt, "sign alone"},
        {read<PixelFormat>("--5"), std::nullopt, "two signs"},
        {read<PixelFormat>("+5"), std::nullopt, "plus sign"},
        {read<PixelFormat>(" 5"), std::nullopt, "leading blank"},
        {read<PixelFormat>("5 "), std::nullopt, "trailing blank"},
        {read<PixelFormat>("2147483647"), 2147483647, "int32 max"},
        {read<PixelFormat>("-2147483648"), -2147483647 - 1, "int32 min"},
        {read<PixelFormat>("2147483648"), std::nullopt, "beyond int32"},
        {read<PixelFormat>("-2147483649"), std::nullopt, "below int32"},
        {read<PixelFormat>("99999999999999999999999"), std::nullopt, "beyond uint64"},
        {read<PixelFormat>("0x7fffffff"), 2147483647, "hex int32 max"},
        {read<PixelFormat>("0x80000000"), std::nullopt, "hex beyond int32"},
        {read<PixelFormat>("RGBA"), 8, "upper-case name"},
        {read<PixelFormat>(std::string_view("rgb\0", 4)), std::nullopt, "embedded NUL"},
        {read<EngineCapability>("NEEDUNCOMPRESSEDVIDEOFRAMES_YUV420"), 1, "underscore survives folding"},
        {read<EventTypeFlag>("noflags"), 0, "a second name of 0"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.actual, c.expected) << c.row;
}

// kEnumItemTable holds each item twice: byValue sorted by signed value, keeping declared order for
// equal values, and byName sorted by folded name.
TEST(EnumStringConversion, TablesAreInBothOrders)
{
    // Equal values keep the declared order, so the empty name of -1 comes before "undefined".
    const auto& streamIndex = kEnumItemTable<StreamIndex>;
    EXPECT_EQ(streamIndex.byValue[0].name, "");
    EXPECT_EQ(streamIndex.byValue[1].name, "undefined");

    // Bit 31 is the smallest signed value.
    EXPECT_EQ(kEnumItemTable<DeviceAgentCapability>.byValue[0].name, "doNotSaveSettingsValuesToProperty");

    // For EngineCapability the names must strictly increase under compareFolded, so no two fold
    // alike, while values may repeat but never fall.
    const auto& engine = kEnumItemTable<EngineCapability>;
    for (size_t i = 1; i < engine.byName.size(); ++i)
    {
        EXPECT_LT(enumeration_detail::compareFolded(engine.byName[i - 1].name, engine.byName[i].name), 0)
            << engine.byName[i - 1].name << " / " << engine.byName[i].name;
        EXPECT_LE(engine.byValue[i - 1].value, engine.byValue[i].value);
    }
}

// compareFolded gives a sign as strcmp does: zero for texts equal after folding, and negative when
// the first sorts before the second.
TEST(EnumStringConversion, FoldingIsAsciiOnly)
{
    EXPECT_EQ(enumeration_detail::compareFolded("ABC", "abc"), 0);
    EXPECT_LT(enumeration_detail::compareFolded("ab", "abc"), 0); //< a prefix sorts first
    // '_' (0x5F) lies between the capitals and the small letters: folded, it sorts before "A".
    EXPECT_LT(enumeration_detail::compareFolded("_", "A"), 0);
    // Bytes above 0x7F are not folded and compare as unsigned.
    EXPECT_NE(enumeration_detail::compareFolded("\xC3\x84", "\xC3\xA4"), 0);
    // 0xC3 compared as unsigned is above 'z' (0x7A), so the text starting with it sorts after.
    EXPECT_GT(enumeration_detail::compareFolded("\xC3", "z"), 0);
}

} // namespace
} // namespace lumo::reflect::test
