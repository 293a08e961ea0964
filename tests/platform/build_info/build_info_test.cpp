#include <platform/build_info/build_info.h>

#include <QtCore/QRegularExpression>
#include <gtest/gtest.h>

TEST(BuildInfo, BuildNumberIsTheConfiguredOne)
{
    EXPECT_EQ(lumo::build_info::buildNumber(), std::stoi(LUMO_EXPECTED_BUILD_NUMBER));
}

TEST(BuildInfo, RevisionIsAnAbbreviatedCommitOrUnknown)
{
    const QString revision = lumo::build_info::revision();
    // Whatever lands here is written unescaped into the integration manifest's JSON.
    static const QRegularExpression kCommit("^[0-9a-f]{7,40}$");
    EXPECT_TRUE(revision == "unknown" || kCommit.match(revision).hasMatch()) << revision.toStdString();
}
