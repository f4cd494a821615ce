// Disk space queries, the local-disk test, and a full file system (a small tmpfs in a private
// mount namespace).
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "StorioTestSupport.h"

namespace
{

using storiotest::DiskTempDir;

TEST(StorioDiskInfo, SpaceQueriesMatchStatvfsAndClearTheLastError)
{
    DiskTempDir dir;
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.str().c_str(), &fs), 0);
    OS_SetLastError(4242);
    uint64_t total = strgGetTotalDiskSpace(dir.str().c_str());
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(total, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    OS_SetLastError(4242);
    uint64_t available = strgGetFreeDiskSpace(dir.str().c_str());
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);

    for (auto query : {strgGetTotalDiskSpace, strgGetFreeDiskSpace})
    {
        OS_SetLastError(0);
        EXPECT_EQ(query(dir.file("missing").c_str()), 0u);
        EXPECT_EQ(strgGetLastError(), STRG_ERROR_NOT_FOUND);
    }
}

TEST(StorioDiskInfo, LocalDiskIsTrueOnlyForBlockDevicesUdevKnows)
{
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    struct Case
    {
        std::string path;
        bool local;
        std::string skipReason;  // non-empty: this machine cannot show the case
    };
    std::vector<Case> cases = {
        {"/", true, major(root.st_dev) == 0 ? "root file system is not on a block device (overlay, btrfs)" : ""},
        {"/proc", false, ""},
        {"/proc/self/status", false, ""},
        {"/dev/shm", false, storiotest::IsTmpfs("/dev/shm") ? "" : "/dev/shm is not a tmpfs"},
        {"/nonexistent/path", false, ""},
    };
    for (const Case& c : cases)
    {
        if (!c.skipReason.empty())
        {
            std::cout << "[ SKIPPED  ] " << c.path << ": " << c.skipReason << "\n";
            continue;
        }
        OS_SetLastError(4242);
        EXPECT_EQ(strgIsLocalDisk(c.path.c_str()), c.local) << c.path;
        EXPECT_EQ(OS_GetLastError(), 4242u) << c.path;
    }
    // A tmpfs of our own, whatever /dev/shm is.
    DiskTempDir dir;
    auto check = storiotest::RunNamespaceCheck({"tmpfs-local", dir.str()});
    if (check.status == 2)
        GTEST_SKIP() << check.output;
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "local=0\n");
}

// Fills a 1 MiB tmpfs: synchronous writes, reservation and asynchronous writes all end with
// storage error 2, and a failed reservation leaves the file as it was.
TEST(StorioDiskInfo, FullFileSystemGivesStorageFull)
{
    DiskTempDir dir;
    STORIO_EXPECT_NAMESPACE_CHECK_OK(storiotest::RunNamespaceCheck({"storage-full", dir.str()}));
}

}  // namespace
