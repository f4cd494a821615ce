// A memory control group for tests: a child of the test process's own group (so whatever limits the
// test process still limits it) with a memory limit of its own, in the version-1 memory hierarchy or,
// where the version-2 hierarchy has the memory controller for the process's group, in that one.
//
// Making one needs root and a writable hierarchy; tests check ok() and skip with error() otherwise.
//
//   acqtest::ControlGroup group(512ull << 20);
//   if (!group.ok()) GTEST_SKIP() << group.error();
//   group.Add(pid);                // before the process allocates (see SpawnInGroup)
//   ... group.PeakBytes(), group.LimitHits()
//
// The group is removed with the object; its processes must have ended by then. Leftovers of test
// processes that died are removed when the next group is made.
//
// Threads: an object belongs to one test thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "sysport/MemoryLimits.h"

namespace acqtest
{

class ControlGroup
{
public:
    explicit ControlGroup(uint64_t limitBytes)
    {
        if (geteuid() != 0)
        {
            m_error = "making a control group needs root";
            return;
        }
        std::string parent;
        if (!OwnGroup(&parent))
            return;
        RemoveStale(parent);
        static int counter = 0;
        m_path = parent + "/acqtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        if (mkdir(m_path.c_str(), 0755) != 0)
        {
            m_error = "cannot make " + m_path + ": " + std::strerror(errno);
            m_path.clear();
            return;
        }
        if (!Write(m_v1 ? "memory.limit_in_bytes" : "memory.max", std::to_string(limitBytes)))
            return;
        // Version 1 without swap accounting may swap instead of failing: the limit then binds memory
        // and swap together where it can.
        if (m_v1)
            Write("memory.memsw.limit_in_bytes", std::to_string(limitBytes), false);
        if (!m_v1)
            Write("memory.swap.max", "0", false);
        m_ok = true;
    }
    ~ControlGroup()
    {
        if (m_path.empty())
            return;
        for (int attempt = 0; attempt < 50 && rmdir(m_path.c_str()) != 0 && errno == EBUSY; ++attempt)
            usleep(100000);
    }
    ControlGroup(const ControlGroup&) = delete;
    ControlGroup& operator=(const ControlGroup&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& path() const { return m_path; }

    // Moves process `pid` into the group.
    bool Add(pid_t pid) { return Write("cgroup.procs", std::to_string(pid)); }
    // The group's cgroup.procs, for a child that moves itself before exec.
    std::string ProcsFile() const { return m_path + "/cgroup.procs"; }

    // The most memory the group ever used (0 when the kernel does not keep it).
    uint64_t PeakBytes() const
    {
        uint64_t value = 0;
        sysport::ReadNumberAfter(m_path + (m_v1 ? "/memory.max_usage_in_bytes" : "/memory.peak"), "", &value);
        return value;
    }
    // How often the group's usage reached its limit.
    uint64_t LimitHits() const
    {
        uint64_t value = 0;
        if (m_v1)
            sysport::ReadNumberAfter(m_path + "/memory.failcnt", "", &value);
        else
            sysport::ReadNumberAfter(m_path + "/memory.events", "max", &value);
        return value;
    }
    // Out-of-memory kills in the group (version 2, and version-1 kernels that count them).
    uint64_t OomKills() const
    {
        uint64_t value = 0;
        sysport::ReadNumberAfter(m_path + (m_v1 ? "/memory.oom_control" : "/memory.events"), "oom_kill", &value);
        return value;
    }

private:
    bool OwnGroup(std::string* directory)
    {
        using sysport::ControlGroupVersion;
        for (const sysport::ControlGroupMount& mount : sysport::ControlGroupMounts(""))
        {
            std::string path;
            if (!sysport::ProcessControlGroup("", mount.version, &path) || mount.root != "/")
                continue;
            const std::string candidate = mount.mountPoint + (path == "/" ? "" : path);
            if (mount.version == ControlGroupVersion::V1Memory)
            {
                *directory = candidate;
                m_v1 = true;
                return true;
            }
            // Version 2 gives its children the memory controller only where the group enables it.
            const std::string controllers = ReadFile(candidate + "/cgroup.subtree_control");
            if (controllers.find("memory") != std::string::npos)
            {
                *directory = candidate;
                m_v1 = false;
                return true;
            }
        }
        m_error = "no memory control group hierarchy that gives a child group its own limit here";
        return false;
    }
    static void RemoveStale(const std::string& parent)
    {
        DIR* dir = opendir(parent.c_str());
        if (!dir)
            return;
        while (dirent* entry = readdir(dir))
        {
            int pid = 0, n = 0;
            if (sscanf(entry->d_name, "acqtest-%d-%d", &pid, &n) == 2 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
                rmdir((parent + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    bool Write(const char* file, const std::string& value, bool required = true)
    {
        const std::string path = m_path + "/" + file;
        const int fd = open(path.c_str(), O_WRONLY);
        const bool written = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        const int error = errno;
        if (fd >= 0)
            close(fd);
        if (!written && required)
            m_error = "cannot write " + value + " to " + path + ": " + std::strerror(error);
        return written;
    }

    std::string m_path;
    std::string m_error;
    bool m_v1 = true;
    bool m_ok = false;
};

}  // namespace acqtest
