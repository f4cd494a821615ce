// Start-up steps before the window: directories and the log file's mode (never loosened, never
// through a link), the font choice and the scale factor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "TestSupport.h"
#include "configurator/ConfiguratorSetup.h"

namespace
{

using ::testing::HasSubstr;
using ::testing::Not;

// Uses lstat, so for a link this gives the mode of the link itself and not of its target. The mask
// drops the file type and keeps the permission bits with setuid, setgid and sticky, so a stray
// special bit also fails a comparison with 0755.
mode_t ModeOf(const std::filesystem::path& path)
{
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// chmod ignores the umask, so the mode is exactly the one given, but it follows links: give it the
// real file or directory. The ASSERT leaves only this helper on failure; the calling test goes on.
void SetMode(const std::filesystem::path& path, mode_t mode)
{
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Restores the umask when the test ends.
class ScopedUmask
{
public:
    // umask sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so without the restore it would change the modes of files made by later
    // tests.
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

class ConfiguratorSetupTest : public ::testing::Test
{
protected:
    // Only sets path strings; none of the three paths is created here, so each test decides what
    // exists before the call it checks.
    ConfiguratorSetupTest() : m_root("acq-configurator-setup")
    {
        m_paths.logDirectory = (m_root.path() / "data/Velt/Log/Server").string();
        m_paths.configDirectory = (m_root.path() / "data/Velt/Config/Server").string();
        m_paths.fontFile = (m_root.path() / "data/Velt/Assets/Fonts/Roboto-Regular.ttf").string();
    }

    // Runs the step with stdout captured and returns what it printed, so a test can compare the
    // messages as well as the modes. An empty result means that it said nothing.
    std::string Prepare(bool asRoot)
    {
        ::testing::internal::CaptureStdout();
        PrepareDirectories(m_paths, asRoot);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string SetLogMode(bool asRoot)
    {
        ::testing::internal::CaptureStdout();
        SetPermissionsToLogFile(m_paths, asRoot);
        return ::testing::internal::GetCapturedStdout();
    }

    acqtest::TempDir m_root;
    ConfiguratorPaths m_paths;
};

TEST_F(ConfiguratorSetupTest, CreatesMissingDirectoriesWith0755WhateverTheUmask)
{
    // A plain mkdir with 0755 would give 0700 under mask 077 (0755 & ~077), so the last mask shows
    // that the mode does not depend on the umask.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)})
    {
        // Each round must start with both directories missing, otherwise the second one would
        // print no messages and would check the modes left by the first.
        std::filesystem::remove_all(m_root.path() / "data");
        ScopedUmask umaskForTest(mask);
        std::string output = Prepare(true);
        // Both directories are checked and reported before either is created, hence the two pairs
        // of lines in this order.
        EXPECT_EQ(output, "Log directory doesn not exist. Trying to create...\n"
                          "Config directory does not exist. Trying to create...\n"
                          "Created directory: " +
                              m_paths.logDirectory +
                              "\n"
                              "Created directory: " +
                              m_paths.configDirectory + "\n");
        EXPECT_EQ(ModeOf(m_paths.logDirectory), 0755u) << std::oct << mask;
        EXPECT_EQ(ModeOf(m_paths.configDirectory), 0755u) << std::oct << mask;
    }
}

TEST_F(ConfiguratorSetupTest, TakesWriteAccessFromOthersButNeverLoosens)
{
    std::filesystem::create_directories(m_paths.logDirectory);
    // 0777 & 0755 = 0755: group and others lose write access. The log directory exists, so only
    // the missing config directory is reported.
    SetMode(m_paths.logDirectory, 0777);
    EXPECT_EQ(Prepare(true), "Config directory does not exist. Trying to create...\n"
                             "Created directory: " +
                                 m_paths.configDirectory + "\n");
    EXPECT_EQ(ModeOf(m_paths.logDirectory), 0755u);

    // With one directory missing again, the next call has work to do and handles the log directory
    // too. Its 0700 must stay as it is: 0700 & 0755 = 0700, where setting 0755 outright would open
    // it to others.
    std::filesystem::remove_all(m_paths.configDirectory);
    SetMode(m_paths.logDirectory, 0700);
    Prepare(true);
    EXPECT_EQ(ModeOf(m_paths.logDirectory), 0700u);

    // Both present: nothing to do, nothing said.
    SetMode(m_paths.configDirectory, 0777);
    EXPECT_EQ(Prepare(true), "");
    // With both directories present the modes are not touched at all, so even 0777 stays.
    // Narrowing happens only in a run that finds a directory missing.
    EXPECT_EQ(ModeOf(m_paths.configDirectory), 0777u);
}

TEST_F(ConfiguratorSetupTest, WithoutRootOnlySaysSo)
{
    EXPECT_EQ(Prepare(false), "Log directory doesn not exist. Trying to create...\n"
                              "Config directory does not exist. Trying to create...\n"
                              "ERROR: To create directories, run with 'sudo' command\n");
    EXPECT_FALSE(std::filesystem::exists(m_paths.logDirectory));
    EXPECT_FALSE(std::filesystem::exists(m_paths.configDirectory));
}

TEST_F(ConfiguratorSetupTest, RefusesALinkInPlaceOfADirectory)
{
    std::filesystem::path elsewhere = m_root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    SetMode(elsewhere, 0777);
    // Only the parent is made, so that the link can take the log directory's own name.
    std::filesystem::create_directories(std::filesystem::path(m_paths.logDirectory).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, m_paths.logDirectory);

    std::string output = Prepare(true);
    // A substring is enough here, as the missing config directory adds messages of its own to the
    // output.
    EXPECT_THAT(output, HasSubstr(m_paths.logDirectory + ": refusing a symbolic link in PrepareDirectories\n"));
    // An unchanged 0777 proves that the mode change did not go through the link; following it
    // would have left 0755.
    EXPECT_EQ(ModeOf(elsewhere), 0777u);
}

TEST_F(ConfiguratorSetupTest, NarrowsTheLogFileAndRefusesALink)
{
    std::filesystem::create_directories(m_paths.logDirectory);
    std::filesystem::path log = m_paths.LogFile();
    acqtest::WriteFile(log, "log\n");
    // The result is the old mode & 0644, so bits are only taken away: 0777 becomes 0644, while
    // 0640 and 0600 stay as they are.
    const struct
    {
        mode_t before, after;
    } rows[] = {{0666, 0644}, {0777, 0644}, {0644, 0644}, {0600, 0600}, {0640, 0640}};
    for (const auto& row : rows)
    {
        SetMode(log, row.before);
        EXPECT_EQ(SetLogMode(true), "");
        EXPECT_EQ(ModeOf(log), row.after) << std::oct << row.before;
    }
    // Without root the call changes nothing and, unlike PrepareDirectories, prints nothing.
    SetMode(log, 0666);
    EXPECT_EQ(SetLogMode(false), "");
    EXPECT_EQ(ModeOf(log), 0666u);
    EXPECT_FALSE(LogFileIsLink(m_paths));

    std::filesystem::path target = m_root.path() / "precious";
    acqtest::WriteFile(target, "secret\n");
    // 0666 is a mode that the call would narrow to 0644, so a followed link would show up in the
    // last check.
    SetMode(target, 0666);
    std::filesystem::remove(log);
    std::filesystem::create_symlink(target, log);
    EXPECT_TRUE(LogFileIsLink(m_paths));
    EXPECT_EQ(SetLogMode(true), log.string() + ": refusing a symbolic link in SetPermissionsToLogFile\n");
    EXPECT_EQ(ModeOf(target), 0666u);
}

TEST_F(ConfiguratorSetupTest, UsesTheFontOnlyWhenPresent)
{
    // A missing font gives an empty string and no error.
    EXPECT_EQ(FontPathIfPresent(m_paths), "");
    std::filesystem::create_directories(std::filesystem::path(m_paths.fontFile).parent_path());
    acqtest::WriteFile(m_paths.fontFile, "font");
    EXPECT_EQ(FontPathIfPresent(m_paths), m_paths.fontFile);
}

TEST(ScaleForScreen, FollowsTheSmallerRatioAndNeverShrinks)
{
    // The scale is the smaller of width/1920 and height/1080, but at least 1. 2560x1440 gives
    // 1.3333 both ways; 3840x1080 gives 2 and 1, so 1; 1280x720 gives 0.67, raised to 1.
    const struct
    {
        int width, height;
        float scale;
    } rows[] = {
        {3840, 2160, 2.0f}, {2560, 1440, 1.3333334f}, {1920, 1200, 1.0f},
        {1920, 1080, 1.0f}, {1280, 720, 1.0f},        {3840, 1080, 1.0f},
    };
    for (const auto& row : rows)
        EXPECT_FLOAT_EQ(ScaleForScreen(row.width, row.height), row.scale) << row.width << "x" << row.height;
}

}  // namespace
