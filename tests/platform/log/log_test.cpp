/*
 * Checks the logging front: how a StdErrLogger turns a default level and a prefix=level list into
 * a level per tag, how levels are named, how swapping the main logger drives getLogger() and
 * maxLevel() and is undone, and that a Tag is built from each text type.
 */
#include <gtest/gtest.h>

#include <support/qt_printers.h>

#include <platform/log/log.h>
#include <platform/log/std_err_logger.h>

#include <support/recording_logger.h>

namespace lumo::log {
namespace {

TEST(StdErrLogger, LevelOfLongestMatchingTagPrefix)
{
    const StdErrLogger logger(4, "onvif=5, onvif_analytics_plugin[10.0.0.1=6,,bad,=3,x=y");

    struct Case
    {
        const char* tag;
        int level;
    } const cases[] = {
        {"other", 4},
        {"onvif", 5},
        {"onvif_analytics_plugin[10.0.0.2:80 channel 0]", 5},
        {"onvif_analytics_plugin[10.0.0.1:80 channel 0]", 6},
        {"", 4},
    };
    for (const auto& c: cases)
        EXPECT_EQ(logger.levelFor(Tag(c.tag)), c.level) << "tag: " << c.tag;

    // The highest of the default and the entries' levels.
    EXPECT_EQ(logger.maxLevel(), 6);
    EXPECT_TRUE(logger.isToBeLogged(6, Tag("onvif_analytics_plugin[10.0.0.1")));
    EXPECT_FALSE(logger.isToBeLogged(5, Tag("other")));
}

TEST(StdErrLogger, LevelNames)
{
    EXPECT_EQ(StdErrLogger::levelName(1), "ALWAYS");
    EXPECT_EQ(StdErrLogger::levelName(6), "VERBOSE");
    EXPECT_EQ(StdErrLogger::levelName(9), "9");
}

TEST(Log, MainLoggerDecidesMaxLevelAndIsRestored)
{
    const auto before = getLogger(Tag("x"));
    const int levelBefore = maxLevel();
    {
        test::ScopedRecordingLogger recorder(3);
        EXPECT_EQ(maxLevel(), 3);
        EXPECT_EQ(getLogger(Tag("x")), recorder.logger());

        recorder->setLevel(6);
        EXPECT_EQ(maxLevel(), 6);

        const auto previous = setMainLogger(nullptr);
        EXPECT_EQ(getLogger(Tag("x")), nullptr);
        // With no main logger nothing is logged, not even level 1.
        EXPECT_LT(maxLevel(), 1);
        setMainLogger(previous);
    }
    EXPECT_EQ(getLogger(Tag("x")), before);
    EXPECT_EQ(maxLevel(), levelBefore);
}

TEST(Tag, FromEveryTextType)
{
    EXPECT_EQ(Tag(QString("a")).toString(), "a");
    EXPECT_EQ(Tag(std::string("b")).toString(), "b");
    EXPECT_EQ(Tag("\xc3\xa4").toString(), QString::fromUtf8("\xc3\xa4"));
}

} // namespace
} // namespace lumo::log
