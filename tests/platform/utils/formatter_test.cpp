/*
 * Tests Formatter, which substitutes numbered placeholders with argument texts in a single pass.
 * args() returns a filled copy and leaves the template itself unchanged. Arguments are turned into
 * text by type: bool, numbers, strings, durations, URLs, nested formatters, enums with or without
 * a free toString, and types with a member toString. secondsToString shows millisecond durations
 * as seconds with a fraction.
 */
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <platform/utils/formatter.h>
#include <platform/utils/url.h>

namespace lumo::formatter_test {

// Named has a free toString, so the formatter prints "one". Unnamed has none, so it prints its
// underlying number 2.
enum class Named { one = 1 };
QString toString(Named) { return "one"; }
enum class Unnamed { two = 2 };

struct WithMember
{
    // A member toString is used for the argument's text.
    std::string toString() const { return "member"; }
};

} // namespace lumo::formatter_test

namespace lumo {
namespace {

using namespace std::chrono_literals;

TEST(Formatter, Substitution)
{
    struct Case
    {
        QString result;
        QString expected;
    } const cases[] = {
        {Formatter("%1 %2").args(QString("%2"), "x").toQString(), "%2 x"}, //< One pass.
        {Formatter("%1 and %1").args("x").toQString(), "x and x"},
        {Formatter("%2 %1").args("a", "b").toQString(), "b a"},
        {Formatter("%1 %2 %3").args("a", "b").toQString(), "a b %3"},
        {Formatter("%1").args("a", "b").toQString(), "a"}, //< Surplus dropped.
        {Formatter("%2 only").args("x").toQString(), "x only"}, //< Lowest placeholder.
        {Formatter("no placeholder").toQString(), "no placeholder"},
        {Formatter("%1").args(QString("%1")).toQString(), "%1"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.result, c.expected);
}

TEST(Formatter, ArgumentTexts)
{
    // f is const and reused for every case, which works because args() returns a new Formatter
    // each time.
    const Formatter f("%1");
    struct Case
    {
        QString result;
        QString expected;
    } const cases[] = {
        {f.args(true).toQString(), "true"},
        {f.args(false).toQString(), "false"},
        {f.args(-1).toQString(), "-1"},
        {f.args(1234567L).toQString(), "1234567"},
        {f.args('c').toQString(), "c"},
        {f.args(std::string("std")).toQString(), "std"},
        {f.args("\xc3\xa4").toQString(), QString::fromUtf8("\xc3\xa4")},
        {f.args(static_cast<const char*>(nullptr)).toQString(), ""},
        {f.args(30s).toQString(), "30s"},
        {f.args(500ms).toQString(), "500ms"},
        {f.args(Formatter("inner %1").args(1)).toQString(), "inner 1"},
        {f.args(Url("http://host:8080/a")).toQString(), "http://host:8080/a"},
        {f.args(QByteArray("\xc3\xa4")).toQString(), QString::fromUtf8("\xc3\xa4")},
        {f.args(formatter_test::Named::one).toQString(), "one"},
        {f.args(formatter_test::Unnamed::two).toQString(), "2"},
        {f.args(formatter_test::WithMember()).toQString(), "member"},
        {f.args(1.5).toQString(), "1.5"},
        {Formatter("%1, %2, %3").args(QString("q"), 'c', QString("z")).toQString(), "q, c, z"},
        {Formatter("%1 %2 %3 %4 %5 %6")
            .args("a", "b", true, false, "c", true).toQString(), "a b true false c true"},
        {Formatter("%1 %2 %3").args(10s, 2, Url("http://h/")).toQString(), "10s 2 http://h/"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.result, c.expected);
}

// secondsToString drops trailing zeros after the point. So 1050ms becomes "1.05s", 200ms becomes
// "0.2s" and 0ms becomes "0s".
TEST(Formatter, SecondsInOneUnit)
{
    // Whole and fractional durations of one line read alike: never "19995ms" beside "5s".
    const std::pair<std::chrono::milliseconds, QString> cases[] = {
        {5s, "5s"}, {19995ms, "19.995s"}, {200ms, "0.2s"}, {1050ms, "1.05s"}, {0ms, "0s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& [duration, expected]: cases)
        EXPECT_EQ(lumo::detail::secondsToString(duration), expected);
}

TEST(Formatter, IsAValue)
{
    const Formatter original("%1-%2");
    const Formatter filled = original.args("a", "b");
    // The template keeps its placeholders after args(), showing that filling makes a copy.
    EXPECT_EQ(original.toQString(), "%1-%2");
    EXPECT_EQ(filled.toStdString(), "a-b");
    // format() builds a Formatter from the template and any arguments in one call.
    EXPECT_EQ(format("plain").toQString(), "plain");
    EXPECT_EQ(format(QString("%1!"), "x").toQString(), "x!");
}

} // namespace
} // namespace lumo
