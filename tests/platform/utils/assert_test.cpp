/*
 * Tests the assertion macros. A failed assertion logs one line naming the file, the line and the
 * condition text, then the optional message. It adds to a failure counter and yields false, so it
 * can guard code. The heavy variant evaluates its condition only when the heavyAssertions setting
 * is on.
 */
#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <QtCore/QList>

#include <platform/utils/assert.h>
#include <platform/utils/ini.h>

#include <support/recording_logger.h>

namespace lumo {
namespace {

TEST(Assert, FailureIsReportedAndFalse)
{
    test::ScopedRecordingLogger log;
    const QList<int> m_tokens;
    // The counter is not reset by the test, so only the increase from the value read here is
    // checked.
    const int countBefore = assertFailureCount();

    bool workDone = false;
    if (LUMO_ASSERT(!m_tokens.isEmpty()))
        workDone = true;
    // The line number is two lines up, where the LUMO_ASSERT is, and the log message must name
    // that line.
    const int line = __LINE__ - 2;

    EXPECT_FALSE(workDone);
    EXPECT_EQ(assertFailureCount(), countBefore + 1);
    ASSERT_EQ(log->lines().size(), 1u);
    // A plain assertion logs at level 2, and the critical variant logs at level 1.
    EXPECT_EQ(log->lines()[0].level, 2);
    EXPECT_EQ(log->lines()[0].message,
        QString("ASSERTION FAILED: %1:%2 (!m_tokens.isEmpty()) ").arg(__FILE__).arg(line));
}

TEST(Assert, MessageAndCriticalReports)
{
    test::ScopedRecordingLogger log;
    // A passing assertion logs nothing and does not use its message arguments, so four assertions
    // leave three log lines.
    EXPECT_TRUE(LUMO_ASSERT(1 + 1 == 2, "never %1", "built"));
    EXPECT_FALSE(LUMO_ASSERT(false, "Undefined QJsonValue"));
    EXPECT_FALSE(LUMO_ASSERT_CRITICAL(false, "%1 of %2", 3, "x"));
    // The condition's own text is not substituted again.
    EXPECT_FALSE(LUMO_ASSERT(QString("%1").isEmpty(), "m"));

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].message.endsWith("(false) Undefined QJsonValue"));
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_TRUE(lines[1].message.endsWith("(false) 3 of x"));
    // The "%1" in the condition's text stays as written, because only the message is substituted.
    EXPECT_TRUE(lines[2].message.endsWith("(QString(\"%1\").isEmpty()) m"));
}

TEST(Assert, HeavyOnlyWhenSwitchedOn)
{
    test::ScopedRecordingLogger log;
    int evaluations = 0;
    const auto check = [&]() { ++evaluations; return false; };

    // With the setting off, the heavy check skips its condition entirely and yields true, so no
    // evaluation happens.
    utils::mutableIni().heavyAssertions = false;
    EXPECT_TRUE(LUMO_ASSERT_HEAVY(check()));
    EXPECT_EQ(evaluations, 0);

    utils::mutableIni().heavyAssertions = true;
    EXPECT_FALSE(LUMO_ASSERT_HEAVY(check(), "heavy"));
    EXPECT_EQ(evaluations, 1);
    // The setting is turned off again so later tests run with heavy assertions off.
    utils::mutableIni().heavyAssertions = false;
    EXPECT_EQ(log->count("heavy"), 1);
}

} // namespace
} // namespace lumo
