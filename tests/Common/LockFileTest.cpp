// LockFile: the single-instance lock under the program-data directory, held against other processes
// until the descriptor is closed; failures leave nothing open.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/LockFile.h"
#include "TestSupport.h"

namespace
{

// Record locks belong to the process, so only another process can see the lock: a child tries to
// take it and reports whether it could.
bool OtherProcessTakes(const char* relativePath)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(LockFileTake(relativePath, nullptr, 0) >= 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return false;
    return WEXITSTATUS(status) == 0;
}

TEST(CommonLockFile, HeldAgainstOtherProcessesUntilClosed)
{
    acqtest::TempProgramData data;
    acqtest::WriteFile(data.path() / "Velt/lock", "left from an earlier run");
    char path[2048] = {};
    const int descriptor = LockFileTake("/Velt/lock", path, sizeof(path));
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(std::filesystem::path(path), data.path() / "Velt/lock");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // truncated
    EXPECT_FALSE(OtherProcessTakes("/Velt/lock"));
    EXPECT_TRUE(OtherProcessTakes("/Velt/other_lock"));
    close(descriptor);
    EXPECT_TRUE(OtherProcessTakes("/Velt/lock"));
}

TEST(CommonLockFile, FailuresOpenNothing)
{
    acqtest::TempProgramData data;
    char path[2048] = {};
    // The folder does not exist: the path is still reported.
    EXPECT_EQ(LockFileTake("/Missing/lock", path, sizeof(path)), -1);
    EXPECT_EQ(std::filesystem::path(path), data.path() / "Missing/lock");
    // The path does not fit the caller's buffer: no file is made.
    char small[8] = {};
    EXPECT_EQ(LockFileTake("/Velt/lock", small, sizeof(small)), -1);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Velt/lock"));
    // A program-data path too long to be read is not replaced by the file-system root.
    {
        acqtest::ScopedEnv tooLong("ACQ_PROGRAM_DATA", data.path().string() + "/" + std::string(3000, 'd'));
        std::strcpy(path, "untouched");
        EXPECT_EQ(LockFileTake("/Velt/lock", path, sizeof(path)), -1);
        EXPECT_STREQ(path, "untouched") << "a lock path was made without the program-data path";
    }
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(CommonLockFile, RefusalClosesTheFile)
{
    acqtest::TempProgramData data;
    // The child holds the lock while this process tries it.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        close(ready[0]);
        close(release[1]);  // so that the parent's close ends the read below
        const char held = LockFileTake("/Velt/lock", nullptr, 0) >= 0 ? 1 : 0;
        char byte;
        if (write(ready[1], &held, 1) != 1 || read(release[0], &byte, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char held = 0;
    if (child > 0 && read(ready[0], &held, 1) == 1 && held == 1)
    {
        const size_t before = OpenDescriptors();
        EXPECT_EQ(LockFileTake("/Velt/lock", nullptr, 0), -1);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    else
        ADD_FAILURE() << "the child could not take the lock";
    close(release[1]);  // the child ends, and its lock with it
    close(ready[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
}

}  // namespace
