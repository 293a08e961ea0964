/*
 * Checks where readManifestFile takes a plugin's manifest from. A file
 * plugins/<plugin>/<name>.json under the working directory replaces the built-in resource and is
 * logged once, but above kMaxExternalManifestBytes it is refused with a warning. An unopenable or
 * unreadable file falls back silently to the resource, and when neither source exists the result
 * is an empty array. The fixture gives each test a fresh temporary working directory holding the
 * plugins/lumo_test folder and a recording logger, and restores the previous directory afterwards.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <vms_server_plugins/utils/analytics/manifest_file_helper.h>

#include <support/qt_printers.h>
#include <support/recording_logger.h>

namespace lumo::vms_server_plugins::utils::analytics {
namespace {

// The built-in resource's text for the lumo_test manifest, trailing newline included; results are
// compared with it byte for byte.
const QByteArray kResourceText = "{\"source\": \"resource\"}\n";
// The tag every expected log line carries: the function's fully qualified name.
const QString kTag = "lumo::vms_server_plugins::utils::analytics::readManifestFile";

// Runs each test in an empty working directory of its own.
class ReadManifestFile: public ::testing::Test
{
protected:
    ReadManifestFile(): m_previousDir(QDir::currentPath())
    {
        EXPECT_TRUE(m_dir.isValid());
        // Changing the working directory makes the relative plugins path resolve inside the
        // temporary directory.
        EXPECT_TRUE(QDir::setCurrent(m_dir.path()));
        EXPECT_TRUE(QDir().mkpath("plugins/lumo_test"));
    }

    // The destructor body runs before the members are destroyed, so the working directory is moved
    // back before the temporary directory is removed.
    ~ReadManifestFile() override { QDir::setCurrent(m_previousDir); }

    QString externalPath() const { return m_dir.filePath("plugins/lumo_test/manifest.json"); }

    void writeExternal(const QByteArray& bytes) const
    {
        QFile file(externalPath());
        // A failed ASSERT here returns only from this helper. The file is flushed and closed when
        // QFile goes out of scope, before the caller reads it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir m_dir;
    const QString m_previousDir;
    test::ScopedRecordingLogger m_log;
};

TEST_F(ReadManifestFile, BuiltInResourceWithoutExternalFile)
{
    // With no file in plugins/lumo_test the resource is read and nothing is logged.
    EXPECT_EQ(readManifestFile("lumo_test", "manifest"), kResourceText);
    EXPECT_TRUE(m_log->lines().empty());
}

TEST_F(ReadManifestFile, ExternalFileWinsAndIsLogged)
{
    writeExternal("{\"source\": \"file\"}");
    EXPECT_EQ(readManifestFile("lumo_test", "manifest"), "{\"source\": \"file\"}");

    const auto lines = m_log->lines();
    ASSERT_EQ(lines.size(), 1u);
    // One line at level 4 names the absolute path of the file that was taken.
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].tag, kTag);
    EXPECT_EQ(lines[0].message,
        "Switch to external manifest file " + QFileInfo(externalPath()).absoluteFilePath());
}

TEST_F(ReadManifestFile, EmptyExternalFileWins)
{
    // A present but empty file still replaces the resource, so presence decides, not content.
    writeExternal("");
    EXPECT_EQ(readManifestFile("lumo_test", "manifest"), QByteArray());
    EXPECT_EQ(m_log->lines().size(), 1u);
}

// A file over the size bound is refused with a warning and the built-in manifest is used; the
// bound holds also for a file whose size the file system does not tell (a device).
TEST_F(ReadManifestFile, ExternalFileOverTheLimitFallsBackToResource)
{
    // Exactly kMaxExternalManifestBytes spaces, the largest size still accepted.
    const QByteArray atLimit(kMaxExternalManifestBytes, ' ');
    const struct { const char* name; std::function<void()> place; bool refused; } cases[] = {
        {"at the limit", [&] { writeExternal(atLimit); }, false},
        {"one byte over", [&] { writeExternal(atLimit + ' '); }, true},
        {"endless device", [&] { ASSERT_TRUE(QFile::link("/dev/zero", externalPath())); }, true},
    };
    for (const auto& c: cases)
    {
        // Each case starts with no file and an empty log; QFile::remove also deletes the previous
        // case's symbolic link.
        QFile::remove(externalPath());
        m_log->clear();
        c.place();

        const QByteArray text = readManifestFile("lumo_test", "manifest");
        const auto lines = m_log->lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].tag, kTag) << c.name;
        const QString path = QFileInfo(externalPath()).absoluteFilePath();
        // A refusal is logged at level 3 with the bound in the message; an accepted file is logged
        // at level 4 like any external file.
        if (c.refused)
        {
            EXPECT_EQ(text, kResourceText) << c.name;
            EXPECT_EQ(lines[0].level, 3) << c.name;
            EXPECT_EQ(lines[0].message, "External manifest file " + path + " is larger than "
                + QString::number(kMaxExternalManifestBytes) + " bytes; using the built-in manifest")
                << c.name;
        }
        else
        {
            EXPECT_EQ(text, atLimit) << c.name;
            EXPECT_EQ(lines[0].level, 4) << c.name;
        }
    }
}

TEST_F(ReadManifestFile, UnopenableExternalPathFallsBackToResource)
{
    ASSERT_TRUE(QDir().mkpath(externalPath())); //< A directory where the file would be.
    EXPECT_EQ(readManifestFile("lumo_test", "manifest"), kResourceText);
    // Failing to open is silent, unlike the size refusal.
    EXPECT_TRUE(m_log->lines().empty());
}

TEST_F(ReadManifestFile, UnreadableExternalFileFallsBackToResource)
{
    writeExternal("secret");
    ASSERT_TRUE(QFile::setPermissions(externalPath(), QFileDevice::WriteOwner));
    // Root can open the file whatever its permissions, which would leave no unreadable case to
    // test.
    if (QFile file(externalPath()); file.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "permissions do not restrict this user (root?)";
    EXPECT_EQ(readManifestFile("lumo_test", "manifest"), kResourceText);
    EXPECT_TRUE(m_log->lines().empty());
}

TEST_F(ReadManifestFile, NeitherSourceGivesEmpty)
{
    // An unknown plugin and an unknown manifest name each give an empty array without logging.
    EXPECT_EQ(readManifestFile("no_such_plugin", "manifest"), QByteArray());
    EXPECT_EQ(readManifestFile("lumo_test", "other"), QByteArray());
    EXPECT_TRUE(m_log->lines().empty());
}

} // namespace
} // namespace lumo::vms_server_plugins::utils::analytics
