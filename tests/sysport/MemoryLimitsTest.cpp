// The memory a process may still take: MemAvailable bounded by the limits of its control groups, read
// from fixture trees of version 1 and version 2 hierarchies (own and parent limits, mounts of a
// group below the hierarchy's root, escaped mount points), and from a real group where one can be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../support/ControlGroup.h"
#include "../support/TestSupport.h"
#include "sysport/MemoryLimits.h"
#include "sysport/sysport.h"

namespace
{

// 64 bits wide, so that products such as 3000 * MiB, which exceed a signed 32-bit integer, do not
// overflow.
constexpr uint64_t MiB = 1ull << 20;
// This is 2^63 - 4096, the largest signed 64-bit value that is a multiple of a 4096-byte page.
// Less any usage in the cases it remains far above MemAvailable, so it can never be the smallest
// bound.
constexpr uint64_t kNoLimitV1 = 9223372036854771712ull;  // what version 1 shows without a limit

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the fifth
// is where. The file system type follows the dash, and for version 1 the last field names the
// controller.
constexpr char kV1Mount[] = "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// Version 2 is recognised by the type cgroup2 and lists no controllers.
constexpr char kV2Mount[] = "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Mounts that must be passed over: one is no control group at all, the other is a version 1
// hierarchy for a different controller.
constexpr char kOtherMounts[] = "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
                                "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// The contents of one fixture tree and the number of bytes that must come out of it.
struct LimitsCase
{
    const char* title;
    std::string mountinfo;
    std::string cgroup;                        // /proc/self/cgroup
    std::map<std::string, std::string> files;  // path below the root -> contents
    // Text in units of 1024 bytes, as in /proc/meminfo, whereas expected is in bytes.
    const char* memAvailableKilobytes;         // null: no /proc/meminfo
    uint64_t expected;
};

// Files of one version-1 group (limit and usage) under the mount point.
void AddV1Group(std::map<std::string, std::string>* files, const std::string& directory, uint64_t limit, uint64_t usage)
{
    (*files)[directory + "/memory.limit_in_bytes"] = std::to_string(limit) + "\n";
    (*files)[directory + "/memory.usage_in_bytes"] = std::to_string(usage) + "\n";
}

// Files of one version-2 group; limit 0 writes "max".
void AddV2Group(std::map<std::string, std::string>* files, const std::string& directory, uint64_t limit, uint64_t usage)
{
    (*files)[directory + "/memory.max"] = limit ? std::to_string(limit) + "\n" : "max\n";
    (*files)[directory + "/memory.current"] = std::to_string(usage) + "\n";
}

// Builds the cases. The expected value is the smallest of MemAvailable and, for the process's own
// group and every parent that can be read, limit less usage, but not below 0.
std::vector<LimitsCase> Cases()
{
    // Both prefixes must match the mount points in kV1Mount and kV2Mount, or the fixture files
    // would lie where nothing looks for them.
    const std::string v1 = "/sys/fs/cgroup/memory";
    const std::string v2 = "/sys/fs/cgroup/unified";
    std::vector<LimitsCase> cases;
    {
        // The process is in a version 1 and a version 2 group, neither limited, so 20000000 kB
        // times 1024 is the answer.
        LimitsCase c{"no group limits: MemAvailable",
                     std::string(kOtherMounts) + kV1Mount + kV2Mount,
                     "4:memory:/a/b\n1:cpu:/\n0::/a\n",
                     {},
                     "20000000",
                     20000000ull * 1024};
        AddV1Group(&c.files, v1, kNoLimitV1, 3000 * MiB);
        AddV1Group(&c.files, v1 + "/a", kNoLimitV1, 2000 * MiB);
        AddV1Group(&c.files, v1 + "/a/b", kNoLimitV1, 1000 * MiB);
        AddV2Group(&c.files, v2 + "/a", 0, 1000 * MiB);
        cases.push_back(c);
    }
    {
        // The group's own 1200 - 200 = 1000 MiB is the smallest bound. The 0::/ line has no
        // version 2 mount to go with it.
        LimitsCase c{"version 1, own group", std::string(kV1Mount), "4:memory:/a/b\n0::/\n", {}, "20000000",
                     1200 * MiB - 200 * MiB};
        AddV1Group(&c.files, v1, kNoLimitV1, 3000 * MiB);
        AddV1Group(&c.files, v1 + "/a", kNoLimitV1, 2000 * MiB);
        AddV1Group(&c.files, v1 + "/a/b", 1200 * MiB, 200 * MiB);
        cases.push_back(c);
    }
    {
        // The parent leaves 1000 - 700 = 300 MiB although the own group is unlimited. The memory
        // controller shares its line with hugetlb, so it has to be found within a comma-separated
        // list.
        LimitsCase c{
            "version 1, parent group", std::string(kV1Mount), "11:memory,hugetlb:/a/b\n", {}, "20000000", 300 * MiB};
        AddV1Group(&c.files, v1 + "/a", 1000 * MiB, 700 * MiB);
        AddV1Group(&c.files, v1 + "/a/b", kNoLimitV1, 100 * MiB);
        cases.push_back(c);
    }
    {
        // Only the middle group has a limit, leaving 1024 - 512 = 512 MiB; "max" above and below
        // it must not end the walk.
        LimitsCase c{"version 2, parent group", std::string(kV2Mount), "0::/a/b/c\n", {}, "20000000", 512 * MiB};
        AddV2Group(&c.files, v2 + "/a", 0, 900 * MiB);
        AddV2Group(&c.files, v2 + "/a/b", 1024 * MiB, 512 * MiB);
        AddV2Group(&c.files, v2 + "/a/b/c", 0, 400 * MiB);
        cases.push_back(c);
    }
    {
        // 100 - 101 MiB would wrap to a huge unsigned number, so the result has to stop at 0.
        LimitsCase c{"version 2, usage above the limit", std::string(kV2Mount), "0::/a\n", {}, "20000000", 0};
        AddV2Group(&c.files, v2 + "/a", 100 * MiB, 101 * MiB);
        cases.push_back(c);
    }
    {
        // Version 1 leaves 800 - 400 = 400 MiB and version 2 leaves 500 - 250 = 250 MiB; both
        // apply at once.
        LimitsCase c{"both versions: the smaller headroom",
                     std::string(kV1Mount) + kV2Mount,
                     "4:memory:/x\n0::/y\n",
                     {},
                     "20000000",
                     250 * MiB};
        AddV1Group(&c.files, v1 + "/x", 800 * MiB, 400 * MiB);
        AddV2Group(&c.files, v2 + "/y", 500 * MiB, 250 * MiB);
        cases.push_back(c);
    }
    {
        // 102400 kB are 100 MiB, less than the 400 MiB the group would still allow.
        LimitsCase c{
            "MemAvailable below every headroom", std::string(kV1Mount), "4:memory:/x\n", {}, "102400", 100 * MiB};
        AddV1Group(&c.files, v1 + "/x", 800 * MiB, 400 * MiB);
        cases.push_back(c);
    }
    {
        // A container: its own group is the root of what is mounted, the path is the host's.
        LimitsCase c{"mount of a group below the hierarchy's root",
                     "35 31 0:32 /docker/c1 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
                     "4:memory:/docker/c1/job\n",
                     {},
                     "20000000",
                     64 * MiB};
        // The mounted root /docker/c1 is taken off the path /docker/c1/job, which leaves /job
        // below the mount point. The limit is on the mounted root itself: 256 - 192 = 64 MiB.
        AddV1Group(&c.files, v1, 256 * MiB, 192 * MiB);
        AddV1Group(&c.files, v1 + "/job", kNoLimitV1, 100 * MiB);
        cases.push_back(c);
    }
    {
        // /docker/c10 starts with the same characters as /docker/c1 but is not below it, so a
        // prefix counts only if it ends at a path separator or at the end.
        LimitsCase c{"group outside the mounted part is not read",
                     "35 31 0:32 /docker/c1 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
                     "4:memory:/docker/c10\n",
                     {},
                     "20000000",
                     20000000ull * 1024};
        // These files exist so that a wrong prefix match shows up as 64 MiB.
        AddV1Group(&c.files, v1, 256 * MiB, 192 * MiB);
        cases.push_back(c);
    }
    {
        // mountinfo writes a space in a path as the octal escape \040, so the directory to read is
        // "/cg mem".
        LimitsCase c{"escaped mount point",
                     "35 31 0:32 / /cg\\040mem rw - cgroup cgroup rw,memory\n",
                     "4:memory:/a\n",
                     {},
                     "20000000",
                     10 * MiB};
        AddV1Group(&c.files, "/cg mem/a", 20 * MiB, 10 * MiB);
        cases.push_back(c);
    }
    {
        LimitsCase c{"unreadable usage: that group is skipped",
                     std::string(kV1Mount),
                     "4:memory:/a/b\n",
                     {},
                     "20000000",
                     50 * MiB};
        // A limit of 10 MiB without a usage file. Taking the usage as 0 would give 10 MiB;
        // skipping the group leaves the parent's 100 - 50 = 50 MiB.
        c.files[v1 + "/a/b/memory.limit_in_bytes"] = "10485760\n";
        AddV1Group(&c.files, v1 + "/a", 100 * MiB, 50 * MiB);
        cases.push_back(c);
    }
    {
        // The caller's fallback of 40 MiB stands in for MemAvailable and is still bounded by the
        // group: 40 - 10 = 30 MiB.
        LimitsCase c{"without meminfo: the fallback, within the limits",
                     std::string(kV2Mount),
                     "0::/a\n",
                     {},
                     nullptr,
                     30 * MiB};
        AddV2Group(&c.files, v2 + "/a", 40 * MiB, 10 * MiB);
        cases.push_back(c);
    }
    return cases;
}

TEST(SysportMemoryLimits, EveryControlGroupLimitBoundsTheAvailableMemory)
{
    for (const LimitsCase& c : Cases())
    {
        SCOPED_TRACE(c.title);
        // A new root for every case, so no group file of an earlier case can be read by a later
        // one.
        acqtest::TempDir root;
        const std::filesystem::path base = root.path();
        std::filesystem::create_directories(base / "proc/self");
        acqtest::WriteFile(base / "proc/self/mountinfo", c.mountinfo);
        acqtest::WriteFile(base / "proc/self/cgroup", c.cgroup);
        // The lines before MemAvailable are decoys: reading MemFree instead would give only 1024
        // bytes.
        if (c.memAvailableKilobytes)
            acqtest::WriteFile(base / "proc/meminfo",
                               std::string("MemTotal:       24682088 kB\nMemFree:  1 kB\nMemAvailable:   ") +
                                   c.memAvailableKilobytes + " kB\n");
        for (const auto& [path, contents] : c.files)
        {
            // The leading slash must go, because joining an absolute path replaces the base and
            // the fixture would be written into the real /sys.
            const std::filesystem::path file = base / path.substr(1);
            std::filesystem::create_directories(file.parent_path());
            acqtest::WriteFile(file, contents);
        }
        EXPECT_EQ(sysport::AvailableMemoryUnder(base.string(), 40 * MiB), c.expected);
    }
}

// A child of this process's own memory group with a limit: a process in it sees no more than the
// limit leaves (its own usage counted).
TEST(SysportMemoryLimits, AProcessInALimitedGroupSeesItsHeadroom)
{
    acqtest::ControlGroup group(256 * MiB);
    // Making a group needs rights and a hierarchy that many machines do not offer; that is a
    // reason to skip, not a failure.
    if (!group.ok())
        GTEST_SKIP() << group.error();
    // One pipe holds the child back until it has been moved, the other brings its measurement
    // home.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        char go = 0;
        // Blocks until the parent sends its byte; a measurement before the move would describe the
        // wrong group.
        if (read(toChild[0], &go, 1) != 1)
            _exit(2);
        const uint64_t available = OS_GetAvailableMemory();
        // _exit() keeps the child from running the test program's exit handlers and from flushing
        // output buffers copied from the parent. The codes 2 and 3 tell a failed start from a
        // failed report.
        _exit(write(fromChild[1], &available, sizeof(available)) == sizeof(available) ? 0 : 3);
    }
    close(toChild[0]);
    // With the parent's copy of the writing end closed, the read below ends if the child dies
    // without reporting.
    close(fromChild[1]);
    const bool moved = group.Add(pid);
    // Not fatal, so that the child is still released and waited for when the move fails.
    EXPECT_TRUE(moved) << group.error();
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    uint64_t available = 0;
    EXPECT_EQ(read(fromChild[0], &available, sizeof(available)), static_cast<ssize_t>(sizeof(available)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(toChild[1]);
    close(fromChild[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A child that was not moved is not under this limit, so its figure says nothing about it.
    if (moved)
    {
        EXPECT_GT(available, 0u);
        EXPECT_LE(available, 256 * MiB) << "the group's limit less its usage";
    }
}

}  // namespace
