#include <cwchar>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/kit/debug.h>
#include <platform/kit/utils.h>

namespace lumo::kit::debug {
namespace {

// Records every write call the stream makes, so a line split into several writes shows.
class RecordingBuffer: public std::streambuf
{
public:
    std::vector<std::string> writes;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        writes.emplace_back(s, static_cast<size_t>(n));
        return n;
    }

    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            writes.emplace_back(1, traits_type::to_char_type(c));
        return c;
    }
};

class Redirect
{
public:
    Redirect(std::ostream& stream): m_previous(setStream(&stream)) {}
    ~Redirect() { setStream(m_previous); }

private:
    std::ostream* m_previous;
};

TEST(KitPrint, WritesTheWholeLineInOneWriteWhenDestroyed)
{
    RecordingBuffer buffer;
    std::ostream stream(&buffer);
    {
        detail::Print print(stream, "\n");
        print << "[prefix] " << 42 << ' ' << 2.5 << " end";
        EXPECT_TRUE(buffer.writes.empty()) << "nothing may be written before the line is complete";
    }
    ASSERT_EQ(buffer.writes.size(), 1u);
    EXPECT_EQ(buffer.writes[0], "[prefix] 42 2.5 end\n");
}

TEST(KitPrint, LinesOfConcurrentThreadsStayWhole)
{
    std::ostringstream stream;
    Redirect redirect(stream);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kLines; ++i)
                    LUMO_KIT_PRINT() << "thread " << t << " line " << i << " ....................";
            });
    }
    for (auto& thread: threads)
        thread.join();

    std::istringstream lines(stream.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_TRUE(line.ends_with(" ....................")) << line;
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(KitDebug, StreamIsStderrUntilRedirectedAndAfterRestoring)
{
    EXPECT_EQ(&stream(), &std::cerr);
    std::ostringstream captured;
    {
        Redirect redirect(captured);
        EXPECT_EQ(&stream(), &captured);
        LUMO_KIT_PRINT() << "hello";
    }
    EXPECT_EQ(&stream(), &std::cerr);
    EXPECT_EQ(captured.str(), "hello\n");
}

TEST(KitDebug, PrintPrefixNamesTheSourceFile)
{
    const struct { const char* file; const char* expected; } cases[] = {
        {"sdk/analytics/helpers/integration", "[integration] "},
        {"/work/src/sdk/helpers/error.cpp", "[error] "},
        {"plain.h", "[plain] "},
        {"", "[] "},
        {nullptr, "[] "},
    };
    for (const auto& c: cases)
        EXPECT_EQ(detail::printPrefix(c.file), c.expected) << (c.file ? c.file : "null");
}

TEST(KitDebug, AssertionReportGoesToThePrintFunctionAndReturns)
{
    std::vector<std::string> printed;
    const auto print = [&printed](const char* text) { printed.emplace_back(text); };

    detail::assertionFailed(print, "x != 0", "x must be set", "sdk/helpers/error", 16);
    detail::assertionFailed(print, "name", "", "sdk/helpers/lib_context", 7);
    detail::assertionFailed(print, nullptr, "", nullptr, 0);

    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], "ASSERTION FAILED: sdk/helpers/error:16 (x != 0) x must be set");
    EXPECT_EQ(printed[1], "ASSERTION FAILED: sdk/helpers/lib_context:7 (name)");
    EXPECT_EQ(printed[2], "ASSERTION FAILED: :0 ()");
}

TEST(KitUtils, QuotesTextsAsLiterals)
{
    const struct { std::string text; const char* expected; } cases[] = {
        {"abc", "\"abc\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, //< UTF-8 passes unchanged.
        {std::string("a\0b", 3), "\"a\\x00b\""},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(utils::toString(c.text), c.expected) << c.expected;
        if (c.text.find('\0') == std::string::npos)
        {
            EXPECT_EQ(utils::toString(c.text.c_str()), c.expected) << c.expected;
        }
    }
    EXPECT_EQ(utils::toString(static_cast<const char*>(nullptr)), "null");
}

TEST(KitUtils, NumbersAndAddresses)
{
    EXPECT_EQ(utils::toString(0), "0");
    EXPECT_EQ(utils::toString(-17), "-17");
    EXPECT_EQ(utils::toString(2147483647), "2147483647");
    EXPECT_EQ(utils::toString(-9223372036854775807L - 1), "-9223372036854775808");
    EXPECT_EQ(utils::toString(static_cast<const void*>(nullptr)), "null");
    EXPECT_EQ(utils::toString(reinterpret_cast<const void*>(0xabc0)), "0xabc0");
}

TEST(KitUtils, FormatIsPrintfStyleAndKeepsAnUnformattableText)
{
    EXPECT_EQ(utils::format("unknown(%d)", 7), "unknown(7)");
    EXPECT_EQ(utils::format("from %s to %s.", "\"a\"", "\"b\""), "from \"a\" to \"b\".");
    EXPECT_EQ(utils::format("no arguments"), "no arguments");
    const std::string longText(1000, 'x');
    EXPECT_EQ(utils::format("%s!", longText.c_str()), longText + "!");
    // An invalid wide character makes the measuring call fail.
    EXPECT_EQ(utils::format("%lc", static_cast<wint_t>(0x110000)), "%lc");
}

} // namespace
} // namespace lumo::kit::debug
