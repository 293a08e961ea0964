/*
 * Tests the log statement and its per-call-site flood limiter. Each LevelReducer counts lines
 * below level 5 within a window of floodWindowS seconds. With a limit of N, the Nth line in a
 * window gets the TOO MANY SIMILAR MESSAGES prefix, and later lines are written at level 5 until a
 * new window begins. The fixture turns the limiter on, sets a limit of 3 per 10 s and a fake clock
 * at 1000 s, and restores the ini and the switch afterwards. The LogStatement tests check that a
 * refused level evaluates no argument and that errno survives the statement.
 */
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/utils/ini.h>
#include <vms_server_plugins/utils/log_utils.h>

#include <support/fake_monotonic_clock.h>
#include <support/qt_printers.h>
#include <support/recording_logger.h>

namespace lumo::log::detail {
namespace {

using namespace std::chrono_literals;

// Settings and switch of the flood limiter for one test, restored afterwards.
class FloodLimiterTest: public ::testing::Test
{
protected:
    FloodLimiterTest():
        m_savedIni(utils::mutableIni()),
        m_savedSwitch(LevelReducer::s_isEnabled.load())
    {
        LevelReducer::s_isEnabled = true;
        // These are the defaults every test runs with unless it calls setLimits again.
        setLimits(/*limit*/ 3, /*windowS*/ 10);
    }

    ~FloodLimiterTest() override
    {
        // The whole ini is copied back, so a test may change any setting.
        utils::mutableIni() = m_savedIni;
        LevelReducer::s_isEnabled = m_savedSwitch;
    }

    static void setLimits(int limit, int windowS)
    {
        utils::mutableIni().floodMessageLimit = limit;
        utils::mutableIni().floodWindowS = windowS;
    }

    struct Written
    {
        int level;
        bool prefixed;
        bool operator==(const Written&) const = default;
    };

    // Writes `count` lines through one call site's reducer; returns how each was written.
    std::vector<Written> writeLines(LevelReducer* reducer, int count)
    {
        m_log->clear();
        for (int i = 0; i < count; ++i)
        {
            // A fresh Helper is made for each line, all sharing one reducer, as repeated calls
            // from one site would.
            const Helper helper(reducer, Tag("flood"));
            EXPECT_TRUE(helper);
            helper.log("line");
        }
        std::vector<Written> result;
        for (const auto& line: m_log->lines())
        {
            // Only the level and whether the flood prefix was added are recorded; the text is
            // checked to end with the written word.
            result.push_back({line.level, line.message.startsWith("TOO MANY SIMILAR MESSAGES: ")});
            EXPECT_TRUE(line.message.endsWith("line"));
        }
        return result;
    }

    test::ScopedRecordingLogger m_log;
    test::ScopedFakeMonotonicClock m_clock{1000s};

private:
    const utils::Ini m_savedIni;
    const bool m_savedSwitch;
};

TEST_F(FloodLimiterTest, LimitsPerWindow)
{
    // Worked row: limit 3 with 5 lines at level 3 gives two plain lines, a prefixed third, then
    // two at level 5. A limit of 0 demotes every line from the first.
    struct Case
    {
        int level;
        int limit;
        bool enabled;
        int lines;
        std::vector<Written> expected;
    } const cases[] = {
        {3, 3, true, 5, {{3, false}, {3, false}, {3, true}, {5, false}, {5, false}}},
        {3, 0, true, 3, {{5, false}, {5, false}, {5, false}}},
        {2, 1, true, 3, {{2, true}, {5, false}, {5, false}}},
        {4, 2, true, 3, {{4, false}, {4, true}, {5, false}}},
        {5, 1, true, 3, {{5, false}, {5, false}, {5, false}}}, //< Levels 5 and 6 never counted.
        {6, 0, true, 2, {{6, false}, {6, false}}},
        {3, 1, false, 3, {{3, false}, {3, false}, {3, false}}}, //< Limiter off.
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", limit " << c.limit
            << (c.enabled ? "" : ", off"));
        LevelReducer::s_isEnabled = c.enabled;
        setLimits(c.limit, 10);
        LevelReducer reducer(c.level);
        EXPECT_EQ(writeLines(&reducer, c.lines), c.expected);
        // Lines the limiter does not count must leave the reducer's counters untouched.
        if (c.level >= 5 || !c.enabled)
        {
            EXPECT_EQ(reducer.messageCount.load(), 0u);
            EXPECT_EQ(reducer.windowStart.load(), 0u);
        }
    }
}

TEST_F(FloodLimiterTest, WindowRollover)
{
    LevelReducer reducer(3);
    EXPECT_EQ(writeLines(&reducer, 4),
        (std::vector<Written>{{3, false}, {3, false}, {3, true}, {5, false}}));
    // Window starts are stored in whole seconds of the fake clock.
    EXPECT_EQ(reducer.windowStart.load(), 1000u);

    m_clock.advance(9s + 999ms); //< Still within the window.
    EXPECT_EQ(writeLines(&reducer, 1), (std::vector<Written>{{5, false}}));

    // Elapsed time equal to the window length already starts a new window, so 1010 s counts as
    // past 1000 s plus 10.
    m_clock.advance(1ms); //< 10 s after the window began: a new one.
    EXPECT_EQ(writeLines(&reducer, 3),
        (std::vector<Written>{{3, false}, {3, false}, {3, true}}));
    EXPECT_EQ(reducer.windowStart.load(), 1010u);
}

TEST_F(FloodLimiterTest, ClockBelowWindowStartStartsNewWindow)
{
    LevelReducer reducer(3);
    reducer.windowStart = 2000; //< Another thread stored a later start.
    reducer.messageCount = 7;
    // A stored start later than the clock makes the reducer start a fresh window at the current
    // time, with this line as its first: not prefixed, count 1, start 1000.
    EXPECT_EQ(writeLines(&reducer, 1), (std::vector<Written>{{3, false}}));
    EXPECT_EQ(reducer.windowStart.load(), 1000u);
    EXPECT_EQ(reducer.messageCount.load(), 1u);
}

// Counts calls of countedArgument, which shows whether a log statement evaluated its arguments.
int g_built = 0;

QString countedArgument()
{
    ++g_built;
    return "argument";
}

void logFromOneSite(const QString& text)
{
    // One call site: every call shares this statement's reducer whatever the text.
    LUMO_LOG(3, Tag("site"), "%1", text);
}

TEST_F(FloodLimiterTest, CountsPerCallSiteNotPerText)
{
    static int run = 0; //< The sites' reducers live on: every repetition gets a fresh window.
    // These sites' reducers keep their window across repetitions of the test, so each run moves
    // the clock 100 s past the previous one to start clean.
    m_clock.set(std::chrono::seconds(5000 + 100 * run++));
    logFromOneSite("a");
    logFromOneSite("b");
    logFromOneSite("c");
    LUMO_LOG(3, Tag("site"), "c"); //< Another site: its own count.
    const auto lines = m_log->lines();
    ASSERT_EQ(lines.size(), 4u);
    // The third line from logFromOneSite reaches the fixture's limit of 3.
    EXPECT_EQ(lines[2].message, "TOO MANY SIMILAR MESSAGES: c");
    EXPECT_EQ(lines[3].message, "c");
    EXPECT_EQ(lines[3].tag, "site");
}

TEST(LogStatement, LevelOffBuildsNothingAndKeepsErrno)
{
    test::ScopedRecordingLogger log(4);
    g_built = 0;

    errno = EAGAIN;
    LUMO_LOG(5, Tag("t"), "never %1", countedArgument());
    EXPECT_EQ(g_built, 0);
    EXPECT_EQ(errno, EAGAIN);

    // A plain string is accepted as the tag too.
    LUMO_LOG(4, "t", "built %1", countedArgument());
    EXPECT_EQ(g_built, 1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(log->messages(), QStringList({"built argument"}));
}

// Takes every level up to 6 overall but only up to 3 for one tag, and clobbers errno when writing.
class SelectiveLogger final: public AbstractLogger
{
public:
    int maxLevel() const override { return 6; }
    int levelFor(const Tag& tag) const override { return tag.toString() == "quiet" ? 3 : 6; }
    void log(int level, const Tag&, const QString& message) override
    {
        // Clobbering errno here lets the test see that the log statement restores it after
        // writing.
        errno = EIO;
        lines.push_back(QString::number(level) + " " + message);
    }
    QStringList lines;
};

TEST(LogStatement, RefusedLevelFormatsNothingAndWriteKeepsErrno)
{
    const auto logger = std::make_shared<SelectiveLogger>();
    const auto previous = setMainLogger(logger);
    g_built = 0;

    errno = ENOENT;
    // Refused because of the tag's own level, although the overall maximum would take it.
    LUMO_LOG(5, Tag("quiet"), "%1", countedArgument());
    EXPECT_EQ(g_built, 0);
    EXPECT_TRUE(logger->lines.isEmpty());

    const std::string stdText = "std";
    // Arguments of different types fill %1 to %3 in order.
    LUMO_LOG(6, Tag("loud"), "%1 %2 %3", countedArgument(), stdText, -1);
    EXPECT_EQ(g_built, 1);
    EXPECT_EQ(logger->lines, QStringList({"6 argument std -1"}));
    EXPECT_EQ(errno, ENOENT);

    setMainLogger(previous);
}

TEST(LogStatement, HelperWithoutLoggerWritesToStdErr)
{
    // With no main logger the helper tests false, yet log() still writes tag and text to stderr.
    const auto previous = setMainLogger(nullptr);
    LevelReducer reducer(3);
    const Helper helper(&reducer, Tag("direct"));
    EXPECT_FALSE(helper);
    testing::internal::CaptureStderr();
    helper.log("text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "direct: text\n");
    setMainLogger(previous);
}

} // namespace
} // namespace lumo::log::detail
