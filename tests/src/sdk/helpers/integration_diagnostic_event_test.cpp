/*
 * Checks the diagnostic event's text form: a brace block with one field per line, indented by four
 * spaces. Quotes and newlines in the caption and description are escaped, and an unknown level
 * prints as unknown(N) after an assertion report. The values from the constructor and the setters
 * read back unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include <sdk/helpers/integration_diagnostic_event.h>
#include <sdk/ptr.h>

#include "kit_capture.h"

namespace lumo::sdk {
namespace {

using Level = IIntegrationDiagnosticEvent::Level;

TEST(IntegrationDiagnosticEvent, TextForm)
{
    // Each case pairs the inputs with the full expected text; the third case covers escaping a
    // quote and a newline.
    const struct { Level level; const char* caption; const char* description; std::string text; }
    cases[] = {
        {Level::warning, "c", "d",
            "{\n    \"level\": \"warning\",\n    \"caption\": \"c\",\n    \"description\": \"d\"\n}"},
        {Level::info, "", "",
            "{\n    \"level\": \"info\",\n    \"caption\": \"\",\n    \"description\": \"\"\n}"},
        {Level::error, "a \"b\"", "line\nbreak",
            "{\n    \"level\": \"error\",\n    \"caption\": \"a \\\"b\\\"\",\n"
            "    \"description\": \"line\\nbreak\"\n}"},
    };
    for (const auto& c: cases)
    {
        const auto event = makePtr<IntegrationDiagnosticEvent>(c.level, c.caption, c.description);
        EXPECT_EQ(event->toString(), c.text);
        EXPECT_EQ(event->level(), c.level);
        EXPECT_STREQ(event->caption(), c.caption);
        EXPECT_STREQ(event->description(), c.description);
    }
}

TEST(IntegrationDiagnosticEvent, UnknownLevelIsReportedAndNamedByItsValue)
{
    // 7 matches no level, so toString reports an assertion and names the level by its number.
    const auto event = makePtr<IntegrationDiagnosticEvent>(static_cast<Level>(7), "c", "d");
    // The capture starts after construction, so only toString's report is seen.
    test::KitCapture capture;
    const std::string text = event->toString();
    EXPECT_EQ(capture.text(),
        "[integration_diagnostic_event] ASSERTION FAILED: "
        "sdk/helpers/integration_diagnostic_event:59 (false)\n");
    EXPECT_NE(text.find("\"level\": \"unknown(7)\",\n"), std::string::npos) << text;
}

TEST(IntegrationDiagnosticEvent, SettersReplaceTheFields)
{
    const auto event = makePtr<IntegrationDiagnosticEvent>(Level::info, "c", "d");
    event->setLevel(Level::error);
    event->setCaption("caption");
    event->setDescription("description");
    EXPECT_EQ(event->level(), Level::error);
    EXPECT_STREQ(event->caption(), "caption");
    EXPECT_STREQ(event->description(), "description");
}

} // namespace
} // namespace lumo::sdk
