/*
 * Checks EventNamesGenerator::generate, which turns a dotted event type id into a readable caption
 * after dropping a leading prefix. As the cases show, the first segment is followed by ": " and
 * the last is set off by " - ". Camel-case words are split with spaces and first letters are
 * upper-cased, while an all-capital word stays whole. The prefix is removed only on an exact,
 * case-sensitive match. An id equal to the prefix yields empty text.
 */
#include <gtest/gtest.h>

#include <vms_server_plugins/analytics/onvif_analytics_plugin/event_names_generator.h>

namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin {
namespace {

TEST(EventNamesGenerator, NamesTheIdWithoutItsPrefix)
{
    // Input id, prefix to strip, and the caption expected for them.
    struct Case
    {
        const char* id;
        const char* prefix;
        const char* expected;
    };
    const Case cases[] = {
        {"lumo.onvif.RuleEngine.CellMotionDetector.Motion", "lumo.onvif.",
            "Rule Engine: Cell Motion Detector - Motion"},
        {"lumo.onvif.Device.Trigger.DigitalInput", "lumo.onvif.", "Device: Trigger - Digital Input"},
        // Not beginning with the prefix: the whole id is named, its dots included.
        {"other.RuleEngine.Motion", "lumo.onvif.", "Other: Rule Engine - Motion"},
        // The prefix is compared case-sensitively.
        {"LUMO.ONVIF.Motion", "lumo.onvif.", "LUMO: ONVIF - Motion"},
        {"lumo.onvif.", "lumo.onvif.", ""},
        {"lumo.onvif.Motion", "", "Lumo: Onvif - Motion"},
    };

    for (const Case& c: cases)
    {
        const QString id = QString::fromUtf8(c.id);
        const QString prefix = QString::fromUtf8(c.prefix);
        // The message names both inputs, since one wrong caption can come from either the prefix
        // match or the splitting.
        EXPECT_EQ(EventNamesGenerator::generate(id, prefix), QString::fromUtf8(c.expected))
            << "id: " << c.id << ", prefix: " << c.prefix;
    }
}

} // namespace
} // namespace lumo::vms_server_plugins::analytics::onvif_analytics_plugin
