// Fixtures shared by the libstorio tests: a disk-backed scratch directory, aligned buffers,
// and the runner of storio_namespace_check (checks inside a private mount namespace).
#pragma once

#include <aio.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/magic.h>
#include <memory>
#include <random>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "storio/AioWorkers.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace storiotest
{

// Started from a test thread, before the first request.
inline const bool g_singleAioWorkerUnderTsan = [] {
    storio::UseOneAioWorkerUnderThreadSanitizer();
    return true;
}();

inline bool IsTmpfs(const std::string& path)
{
    struct statfs info;
    return statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// A scratch directory under the build tree, which lies on the disk the sources are on; /tmp may
// be a tmpfs, whose direct I/O and allocation behave differently.
class DiskTempDir
{
public:
    DiskTempDir() : m_base("TMPDIR", acqtest::OutputDir().parent_path().string()), m_dir("storio-test") {}
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::string str() const { return m_dir.str(); }
    std::string file(const std::string& name) const { return (m_dir.path() / name).string(); }
    bool onTmpfs() const { return IsTmpfs(str()); }

private:
    acqtest::ScopedEnv m_base;
    acqtest::TempDir m_dir;
};

// Page-aligned (4 KiB) heap buffer for direct I/O.
class AlignedBuffer
{
public:
    explicit AlignedBuffer(size_t size, size_t alignment = 4096)
        : m_data(static_cast<uint8_t*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment))),
          m_size(size)
    {
        std::memset(m_data, 0, size);
    }
    ~AlignedBuffer() { std::free(m_data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    uint8_t* m_data;
    size_t m_size;
};

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    acqtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Outcome of storio_namespace_check: exit status 0 done, 1 failed, 2 cannot run here (not root,
// namespaces refused), 3 did not finish in time; output is what it printed.
struct NamespaceCheck
{
    int status = 1;
    std::string output;
};

// Runs storio_namespace_check from the output directory with the given arguments as a fresh
// process (it enters its own mount namespace, so its mounts vanish with it). Bounded: a check
// still running after 60 s is killed.
inline NamespaceCheck RunNamespaceCheck(const std::vector<std::string>& args)
{
    std::string program = (acqtest::OutputDir() / "storio_namespace_check").string();
    std::vector<char*> argv = {program.data()};
    std::vector<std::string> copies = args;
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return {1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    if (spawned != 0)
    {
        close(channel[0]);
        return {1, "cannot start " + program + ": " + std::strerror(spawned)};
    }
    NamespaceCheck result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timedOut = false;
    for (;;)
    {
        pollfd readable = {channel[0], POLLIN, 0};
        int ready = poll(&readable, 1, 200);
        if (ready > 0)
        {
            char chunk[512];
            ssize_t count = read(channel[0], chunk, sizeof(chunk));
            if (count <= 0)
                break;
            result.output.append(chunk, static_cast<size_t>(count));
        }
        else if (std::chrono::steady_clock::now() > deadline)
        {
            kill(child, SIGKILL);
            timedOut = true;
            break;
        }
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (timedOut)
        result.status = 3;
    else
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return result;
}

// Skips the test when the check cannot run here; otherwise expects it to have passed.
#define STORIO_EXPECT_NAMESPACE_CHECK_OK(check)    \
    do                                             \
    {                                              \
        ::storiotest::NamespaceCheck c_ = (check); \
        if (c_.status == 2)                        \
            GTEST_SKIP() << c_.output;             \
        EXPECT_EQ(c_.status, 0) << c_.output;      \
        EXPECT_EQ(c_.output, "");                  \
    } while (0)

}  // namespace storiotest
