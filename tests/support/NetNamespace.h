// Private network namespaces for tests: fixed ports and broadcasts never collide with other tests
// or with the machine, and no packet leaves it.
//
// Creating a namespace needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and the `ip` tool (iproute2).
// Tests that need one start with ACQ_REQUIRE_NETNS(), which skips the test with the reason when
// namespaces cannot be made here.
//
//   TEST(Example, Discovery) {
//       ACQ_REQUIRE_NETNS();
//       // Loopback up, plus a veth pair whose ends both stay in the namespace; each end gets its
//       // address and the derived broadcast address ("10.0.0.5/24" -> broadcast 10.0.0.255).
//       acqtest::NetNamespace ns({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
//       ASSERT_TRUE(ns.ok()) << ns.error();
//
//       // 1. A test body on a thread inside the namespace. Sockets, getifaddrs and any thread or
//       //    process started from the body live in the namespace. Assertions work as usual;
//       //    exceptions are passed back to the caller.
//       ns.Run([&] { ... });
//
//       // 2. A program inside the namespace (no shell, no PATH search; argv[0] is the path). The
//       //    child is killed when the test process dies. Wait for it or kill it yourself:
//       pid_t pid = ns.Spawn({(acqtest::OutputDir() / "AcqHub").string()});
//       ...
//       acqtest::NetNamespace::StopProcess(pid, 5000);   // SIGTERM, then SIGKILL after 5 s
//
//       // 3. A shell command inside the namespace, run to completion: exit status or -1.
//       int status = ns.System("ip addr show");
//
//       // 4. For scripts: prefix a command line with ns.ExecPrefix() ("ip netns exec <name> ").
//   }
//
// Several processes started with Spawn share the namespace, so a node and a manager can find
// each other there by broadcast. The namespace is deleted with the object; programs still running
// inside keep it alive until they end (stop them first). Names are "acqtest-<pid>-<n>"; leftovers
// of test processes that died are removed when the next namespace is made.
//
// Threads: a NetNamespace object belongs to one test thread; Run and Spawn may be called from it
// while other namespaces exist. No lock inside.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace acqtest
{

class NetNamespace
{
public:
    // A veth pair created inside the namespace: `name` gets `address` (CIDR, e.g. "10.0.0.5/24"),
    // `peerName` gets `peerAddress` (may be empty: no address). Both ends are brought up.
    struct VethPair
    {
        std::string name;
        std::string address;
        std::string peerName;
        std::string peerAddress;
    };

    explicit NetNamespace(std::vector<VethPair> veths = {}, bool loopbackUp = true)
    {
        static int counter = 0;
        RemoveStale();
        m_name = "acqtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        if (!IpCommand({"netns", "add", m_name}))
            return;
        m_created = true;
        if (loopbackUp && !IpCommand({"-n", m_name, "link", "set", "lo", "up"}))
            return;
        for (const VethPair& veth : veths)
        {
            if (!IpCommand({"-n", m_name, "link", "add", veth.name, "type", "veth", "peer", "name", veth.peerName}))
                return;
            if (!veth.address.empty() &&
                !IpCommand({"-n", m_name, "addr", "add", veth.address, "broadcast", "+", "dev", veth.name}))
                return;
            if (!veth.peerAddress.empty() &&
                !IpCommand({"-n", m_name, "addr", "add", veth.peerAddress, "broadcast", "+", "dev", veth.peerName}))
                return;
            if (!IpCommand({"-n", m_name, "link", "set", veth.name, "up"}) ||
                !IpCommand({"-n", m_name, "link", "set", veth.peerName, "up"}))
                return;
        }
        m_ok = true;
    }

    ~NetNamespace()
    {
        if (m_created)
            IpCommand({"netns", "del", m_name});
    }

    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }
    std::string path() const { return "/run/netns/" + m_name; }
    std::string ExecPrefix() const { return "ip netns exec " + m_name + " "; }

    // Moves link `link` of this namespace (an end of one of its veth pairs) into `other`, gives it
    // `address` there (CIDR; none when empty) and brings it up: the two namespaces are then joined as
    // two machines by a cable. False with the reason in error().
    bool MoveLinkTo(const std::string& link, const NetNamespace& other, const std::string& address)
    {
        if (!IpCommand({"-n", m_name, "link", "set", link, "netns", other.name()}))
            return false;
        if (!address.empty() && !IpCommand({"-n", other.name(), "addr", "add", address, "broadcast", "+", "dev", link}))
            return false;
        return IpCommand({"-n", other.name(), "link", "set", link, "up"});
    }

    // Sets a link of this namespace up or down. A link set down drops what is sent over it without a
    // word to either end (no reset): a cable pulled, a machine without power.
    bool SetLinkUp(const std::string& link, bool up)
    {
        return IpCommand({"-n", m_name, "link", "set", link, up ? "up" : "down"});
    }

    // Runs `body` on a new thread that has entered the namespace, and waits for it.
    void Run(const std::function<void()>& body) const
    {
        std::exception_ptr failure;
        std::string enterError;
        std::thread worker([&] {
            int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            {
                enterError = "cannot enter " + path() + ": " + strerror(errno);
                if (fd >= 0)
                    close(fd);
                return;
            }
            close(fd);
            try
            {
                body();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (!enterError.empty())
            ADD_FAILURE() << enterError;
        if (failure)
            std::rethrow_exception(failure);
    }

    // Starts argv[0] with its arguments inside the namespace. Result: the child's process ID, or
    // -1. The child gets SIGKILL when the calling thread ends (so call it from the test's own
    // thread, not from inside Run) or the test process dies.
    pid_t Spawn(const std::vector<std::string>& argv) const
    {
        if (argv.empty())
            return -1;
        int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            if (setns(fd, CLONE_NEWNET) != 0)
                _exit(127);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fd);
        return pid;
    }

    // Runs a shell command inside the namespace to completion. Result: its exit status, or -1.
    int System(const std::string& command) const
    {
        pid_t pid = Spawn({"/bin/sh", "-c", command});
        if (pid < 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits up to `timeoutMs` for a child to end. Result: its wait status, or -1 when it is still
    // running (or is no child of this process).
    static int WaitProcess(pid_t pid, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return status;
            if (done < 0 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Ends a child: SIGTERM, then SIGKILL when it is still running after `graceMs`. Result: its wait
    // status (-1 when it could not be reaped).
    static int StopProcess(pid_t pid, int graceMs = 5000)
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int status = WaitProcess(pid, graceMs);
        if (status != -1)
            return status;
        kill(pid, SIGKILL);
        return WaitProcess(pid, 5000);
    }

    // Whether StopProcess's result says that SIGTERM did not end the child: AcqHub and AcqNode end
    // normally on it, and one that had to be killed ran no check at its exit (LeakSanitizer's). A
    // child already reaped elsewhere (-1) was not.
    static bool Killed(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

    // Whether namespaces can be made here; the reason when not. Probed once per process.
    static bool Supported(std::string* reason)
    {
        static const std::string probeResult = Probe();
        if (reason)
            *reason = probeResult;
        return probeResult.empty();
    }

private:
    static std::string Probe()
    {
        if (geteuid() != 0)
            return "network namespaces need root";
        if (IpPath().empty())
            return "the ip tool (iproute2) is not installed";
        NetNamespace probe;
        if (!probe.ok())
            return "cannot create a network namespace: " + probe.error();
        return "";
    }

    static std::string IpPath()
    {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(candidate, X_OK) == 0)
                return candidate;
        return "";
    }

    // Runs the ip tool with `args`; on failure keeps its message in m_error.
    bool IpCommand(std::initializer_list<std::string> args)
    {
        std::string output;
        int status = RunIp(std::vector<std::string>(args), &output);
        if (status == 0)
            return true;
        std::string command = "ip";
        for (const std::string& arg : args)
            command += " " + arg;
        m_error = command + " failed (" + std::to_string(status) + "): " + output;
        return false;
    }

    // Result: exit status of ip, or -1 when it could not run; its output in *output.
    static int RunIp(const std::vector<std::string>& args, std::string* output)
    {
        std::string ip = IpPath();
        if (ip.empty())
        {
            *output = "ip not found";
            return -1;
        }
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return -1;
        std::vector<char*> argv{const_cast<char*>(ip.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0)
        {
            dup2(pipeFds[1], STDOUT_FILENO);
            dup2(pipeFds[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        char chunk[512];
        ssize_t got;
        while ((got = read(pipeFds[0], chunk, sizeof(chunk))) != 0)
        {
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            output->append(chunk, static_cast<size_t>(got));
        }
        close(pipeFds[0]);
        if (pid < 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Deletes namespaces left by test processes that died before their destructor ran.
    static void RemoveStale()
    {
        DIR* dir = opendir("/run/netns");
        if (!dir)
            return;
        std::vector<std::string> stale;
        while (dirent* entry = readdir(dir))
        {
            int pid = 0, n = 0;
            if (sscanf(entry->d_name, "acqtest-%d-%d", &pid, &n) != 2 || pid <= 0)
                continue;
            if (kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(entry->d_name);
        }
        closedir(dir);
        std::string ignored;
        for (const std::string& name : stale)
            RunIp({"netns", "del", name}, &ignored);
    }

    std::string m_name;
    std::string m_error;
    bool m_created = false;
    bool m_ok = false;
};

}  // namespace acqtest

// Skips the current test, with the reason, when network namespaces cannot be made here.
#define ACQ_REQUIRE_NETNS()                                                          \
    do                                                                               \
    {                                                                                \
        std::string acqNetnsReason;                                                  \
        if (!acqtest::NetNamespace::Supported(&acqNetnsReason))                      \
            GTEST_SKIP() << "needs a private network namespace: " << acqNetnsReason; \
    } while (0)
