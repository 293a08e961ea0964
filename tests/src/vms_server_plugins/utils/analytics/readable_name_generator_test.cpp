/*
 * Checks ReadableNameGenerator against a table of ids and the names they become, and that
 * generating none of them writes to the log.
 */
#include <gtest/gtest.h>

#include <vms_server_plugins/utils/analytics/readable_name_generator.h>

#include <support/qt_printers.h>
#include <support/recording_logger.h>

namespace lumo::vms_server_plugins::utils::analytics {
namespace {

// Among the rules the table pins: a run of capitals stays together up to the capital that starts a
// lowercase word (ABCd gives AB Cd), and the first dot becomes a colon while later dots become a
// dash (a.b.c gives A: B - C).
TEST(ReadableNameGenerator, WorkedExamples)
{
    test::ScopedRecordingLogger log;
    struct Case
    {
        const char* id;
        const char* name;
    } const cases[] = {
        {"CellMotionDetector", "Cell Motion Detector"},
        {"IOAlarm", "IO Alarm"},
        {"Input12", "Input 12"},
        {"motionv2", "Motion V2"},
        {"H264", "H 264"},
        {"ABCd", "AB Cd"},
        {"AB_C", "AB C"},
        {"ABC", "ABC"},
        {"my_event_name", "My Event Name"},
        {"a.b.c", "A: B - C"},
        {"Media.ProfileChanged", "Media: Profile Changed"},
        {"RuleEngine.CellMotionDetector.Motion", "Rule Engine: Cell Motion Detector - Motion"},
        {"tns1:Device/Trigger/DigitalInput", "Digital Input"},
        {"a..b", "A: .b"},
        {"_abc", "_abc"},
        {"eventV10x", "Event V1 0x"},
        {"a_", "A"},
        {"", ""},
        {"///", ""},
        {"a/::", ""},
        {"Device/", "Device"},
        {"x:", "X"},
        {"\xc3\xa4\xc3\x84rger", "\xc3\x84 \xc3\x84rger"}, //< Non-ASCII capital splits.
        {"Zone\xd9\xa3", "Zone \xd9\xa3"}, //< Arabic-Indic digit counts as a digit.
    };
    for (const auto& c: cases)
    {
        // The id is decoded with fromUtf8, so the byte escapes in the table arrive as the
        // characters they encode.
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(ReadableNameGenerator(id).generate(), QString::fromUtf8(c.name)) << "id: " << c.id;
    }
    EXPECT_TRUE(log->lines().empty()) << "no assertion is reachable through generate()";
}

} // namespace
} // namespace lumo::vms_server_plugins::utils::analytics
