// Child processes: command-line splitting (checked by the arguments a real child receives),
// the argument-vector start, waiting, termination and priority classes.
#include "sysport/sysport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the wall clock cannot bend a result. The cast drops
// the fraction: 249.9 ms reads as 249, which is one reason the lower bounds in the tests leave
// some slack.
long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Splits a record in which each entry ends with a NUL byte. An empty entry between two NULs is
// kept, so an empty argument stays visible: "a\0\0b\0" gives "a", "" and "b". Text after the last
// NUL is dropped, and empty text gives an empty vector.
std::vector<std::string> SplitAtNul(const std::string& text)
{
    std::vector<std::string> entries;
    size_t begin = 0;
    // For "ab\0c\0" the NULs lie at 2 and 4, so begin goes 0, 3, 5. The search from 5, the end of
    // the text, finds nothing and ends the loop.
    for (size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        entries.push_back(text.substr(begin, end - begin));
    return entries;
}

// Runs each case in a temporary current directory, where the echo helper leaves its record.
class SysportProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The current directory belongs to the whole process and is inherited by children. The
        // relative record names used in Collect therefore mean the same files here and in the
        // child. The old directory has to be saved before the switch.
        m_previousDirectory = fs::current_path();
        fs::current_path(m_directory.path());
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time m_directory goes away.
    void TearDown() override { fs::current_path(m_previousDirectory); }

    // Most command lines insert this path unquoted, so it must hold no blank; otherwise the
    // splitter would cut the program's path itself. QuotedProgramPath covers the quoted form.
    static std::string Echo() { return (acqtest::OutputDir() / "sysport_argv_echo").string(); }

    // What the child saw on its side: its arguments including argv[0], and its environment
    // entries.
    struct Record
    {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };

    // Takes the record of a started echo child and waits for the child to end.
    std::optional<Record> Collect(OS_HANDLE child)
    {
        // The appearance of argv_echo.args is taken as the sign that the child has started and
        // that both files are ready to read. The limit keeps a child that never writes from
        // blocking the test run.
        auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!fs::exists("argv_echo.args") && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!fs::exists("argv_echo.args"))
        {
            // A child without a record is ended and then waited for, so that it neither runs on
            // into the next case nor stays behind as a zombie.
            OS_TerminateProcess(child);
            OS_WaitForProcessToFinish(child, OS_INFINITE);
            // A fatal assertion cannot be used in a function that returns a value. The failure is
            // only recorded here, and callers stop on the empty optional with ASSERT_TRUE.
            ADD_FAILURE() << "the child wrote no record";
            return std::nullopt;
        }
        // Both files must be read before either is removed, because removing the first lets the
        // child go on.
        Record record{SplitAtNul(acqtest::ReadFile("argv_echo.args")), SplitAtNul(acqtest::ReadFile("argv_echo.env"))};
        fs::remove("argv_echo.args");  // lets the child end
        fs::remove("argv_echo.env");
        // With both files gone and the child ended, the next case in a loop starts from a clean
        // directory. A leftover argv_echo.args would be mistaken for the next child's record.
        EXPECT_EQ(OS_WaitForProcessToFinish(child, 10000), 1);
        return record;
    }

    acqtest::TempDir m_directory{"sysport-process"};
    fs::path m_previousDirectory;
};

using Args = std::vector<std::string>;

// One command line and the argument list a real child must report for it. An empty list and an
// absent one differ: the first expects a child with argv[0] alone, the second expects no child at
// all.
struct SplitCase
{
    const char* name;
    std::string arguments;                             // the command line after the program's path
    std::optional<std::vector<std::string>> expected;  // after argv[0]; none: the start fails
};

// Checks the splitter through its effect: each line starts the echo helper, and the arguments it
// records are compared with the table. Malformed quoting must refuse the whole line instead of
// passing on a best guess.
TEST_F(SysportProcess, CommandLineSplitting)
{
    // Read the rows with the C++ escapes removed. The line "a\"b" in quotes yields the four
    // characters a, backslash, quote, b: the backslash keeps the quote from closing the argument
    // but is itself passed on. In "x y"z the closing quote ends the argument, so z becomes one of
    // its own.
    const SplitCase cases[] = {
        {"blanks before, between and after; quoted blank", "   -o    \"a b\"   ", Args{"-o", "a b"}},
        {"quote inside an unquoted argument", " ab\"cd", std::nullopt},
        {"quote at the end of an unquoted argument", " ab\"", std::nullopt},
        {"quoted argument not closed", " \"abc", std::nullopt},
        {"empty quoted argument adds nothing", " \"\" next", Args{"next"}},
        {"only an empty quoted argument", " \"\"", Args{}},
        {"backslash-quote inside quotes is kept", " \"a\\\"b\"", Args{"a\\\"b"}},
        {"backslash-quote outside quotes is kept", " a\\\"b", Args{"a\\\"b"}},
        {"backslash-quote at the start opens nothing", " \\\"x y", Args{"\\\"x", "y"}},
        {"backslash-quote does not close quotes", " \"a\\\"", std::nullopt},
        {"character after a closing quote starts the next argument", " \"x y\"z", Args{"x y", "z"}},
        {"tab does not separate", " a\tb", Args{"a\tb"}},
        {"other characters are plain", " $(id) ;|&* 'q'", Args{"$(id)", ";|&*", "'q'"}},
    };
    for (const SplitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string line = "   " + Echo() + c.arguments;  // blanks before the program too
        // Cleared so that the number printed when the start fails belongs to this call and not to
        // an earlier row.
        OS_SetLastError(0);
        OS_HANDLE child = OS_CreateProcess(line.c_str());
        if (!c.expected)
        {
            EXPECT_EQ(child, nullptr);
            // The null handle alone would not show that a program was started all the same. The
            // pause gives such a child time to leave its record before the check.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(fs::exists("argv_echo.args")) << "a malformed line started a program";
            continue;
        }
        ASSERT_NE(child, nullptr) << "last error " << OS_GetLastError();
        std::optional<Record> record = Collect(child);
        ASSERT_TRUE(record);
        // argv[0] is expected to be the bare path, without the blanks that were put in front of it
        // on the line.
        std::vector<std::string> expected{Echo()};
        expected.insert(expected.end(), c.expected->begin(), c.expected->end());
        EXPECT_EQ(record->arguments, expected);
        EXPECT_TRUE(record->environment.empty()) << "the child must get no environment";
    }
}

TEST_F(SysportProcess, QuotedProgramPath)
{
    // The quotes around the program's path must be removed both for the start and in argv[0],
    // where the child has to see the plain path.
    std::string line = "  \"" + Echo() + "\" one";
    OS_HANDLE child = OS_CreateProcess(line.c_str());
    ASSERT_NE(child, nullptr);
    std::optional<Record> record = Collect(child);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, (std::vector<std::string>{Echo(), "one"}));
}

TEST_F(SysportProcess, LinesWithoutArgumentsStartNothing)
{
    // 1234 is a marker: it can still be read afterwards only if the call does not write to the
    // last error.
    OS_SetLastError(1234);
    EXPECT_EQ(OS_CreateProcess(""), nullptr);
    EXPECT_EQ(OS_GetLastError(), 1234u) << "an empty line leaves the last error untouched";
    EXPECT_EQ(OS_CreateProcess("    "), nullptr);
    EXPECT_EQ(OS_CreateProcess(nullptr), nullptr);
    OS_SetLastError(0);
}

// Arguments given as a vector must arrive byte for byte. Unlike the command-line splitter, which
// drops an empty quoted argument, this start has to keep the empty string as an entry, and quotes,
// backslashes and shell characters mean nothing.
TEST_F(SysportProcess, ArgumentVectorIsPassedWithoutSplitting)
{
    std::string echo = Echo();
    // The array is ended by a null pointer. It points into echo, so that string has to live until
    // the start call has returned.
    const char* argv[] = {echo.c_str(), "a b", "\"quoted\"", "", "; rm -rf /", "$(id)", "back\\\"slash", nullptr};
    OS_HANDLE child = OS_CreateProcessArgv(argv);
    ASSERT_NE(child, nullptr) << "last error " << OS_GetLastError();
    std::optional<Record> record = Collect(child);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{echo, "a b", "\"quoted\"", "", "; rm -rf /", "$(id)", "back\\\"slash"}));
    EXPECT_TRUE(record->environment.empty());

    // A vector whose first entry is already the terminator names no program. It is refused with
    // 22, which is EINVAL.
    const char* empty[] = {nullptr};
    EXPECT_EQ(OS_CreateProcessArgv(empty), nullptr);
    EXPECT_EQ(OS_GetLastError(), 22u);
    EXPECT_EQ(OS_CreateProcessArgv(nullptr), nullptr);
}

TEST_F(SysportProcess, ProgramIsNotSearchedAlongPath)
{
    // PATH points at the helper's directory, so a start that searched PATH would succeed. The
    // current directory is still empty, so both start functions must fail with 2, ENOENT.
    acqtest::ScopedEnv path("PATH", acqtest::OutputDir().string());
    EXPECT_EQ(OS_CreateProcess("sysport_argv_echo x"), nullptr);
    EXPECT_EQ(OS_GetLastError(), 2u);
    const char* argv[] = {"sysport_argv_echo", nullptr};
    EXPECT_EQ(OS_CreateProcessArgv(argv), nullptr);
    EXPECT_EQ(OS_GetLastError(), 2u);

    // A bare name is a path relative to the current directory.
    fs::copy_file(Echo(), "sysport_argv_echo");
    // The same line now works because the file lies in the current directory. The child's argv[0]
    // stays the bare name as written and is not expanded to a full path.
    OS_HANDLE child = OS_CreateProcess("sysport_argv_echo x");
    ASSERT_NE(child, nullptr);
    std::optional<Record> record = Collect(child);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, (std::vector<std::string>{"sysport_argv_echo", "x"}));
}

// Takes one child through the states of a wait: still running with a zero time-out, still running
// after a real time-out, ended and reaped, and finally gone. The steps build on each other, so
// their order matters.
TEST_F(SysportProcess, WaitTimesOutPollsAndReaps)
{
    // A minute of sleep is far longer than both timed waits, so the child cannot end by itself
    // while they are being checked.
    std::string line = Echo() + " --sleep-ms 60000";
    OS_HANDLE child = OS_CreateProcess(line.c_str());
    ASSERT_NE(child, nullptr);

    auto start = Clock::now();
    EXPECT_EQ(OS_WaitForProcessToFinish(child, 0), 0);
    EXPECT_LT(MillisecondsSince(start), 1000) << "a zero time-out checks once";

    start = Clock::now();
    EXPECT_EQ(OS_WaitForProcessToFinish(child, 250), 0);
    long long elapsed = MillisecondsSince(start);
    // Five milliseconds below the requested 250 are allowed for rounding. The wide upper bound
    // only catches a wait that ignores its time-out.
    EXPECT_GE(elapsed, 245);
    EXPECT_LT(elapsed, 5000);

    EXPECT_EQ(OS_TerminateProcess(child), 1);
    // A terminated child counts as finished just like one that exits, and the successful wait
    // leaves the last error at 0.
    EXPECT_EQ(OS_WaitForProcessToFinish(child, OS_INFINITE), 1);
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(OS_CloseProcessHandle(child), 1);

    EXPECT_EQ(OS_WaitForProcessToFinish(child, 100), 0) << "the child was reaped already";
    // 10 is ECHILD: once reaped, the process id no longer names a child of this process.
    EXPECT_EQ(OS_GetLastError(), 10u);
}

// A result of 1 means that the child has ended; it says nothing about success. Codes other than 0
// must give the same result, whether the child ends during the wait or before it.
TEST_F(SysportProcess, EndedChildrenAreReportedWhateverTheirExitCode)
{
    struct ExitCase
    {
        const char* code;
        bool waitLate;  // the child has ended before the wait begins
    };
    for (ExitCase c : {ExitCase{"0", false}, ExitCase{"7", false}, ExitCase{"255", true}, ExitCase{"3", true}})
    {
        SCOPED_TRACE(std::string("exit code ") + c.code + (c.waitLate ? ", already ended" : ""));
        std::string line = Echo() + " --exit-after-ms 300 " + c.code;
        OS_HANDLE child = OS_CreateProcess(line.c_str());
        ASSERT_NE(child, nullptr);
        if (c.waitLate)
        {
            // Until the child has ended, without reaping it.
            const id_t pid = static_cast<id_t>(reinterpret_cast<intptr_t>(child));
            auto giveUp = Clock::now() + std::chrono::seconds(10);
            for (;;)
            {
                // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed
                // structure makes the two outcomes distinct: si_pid stays 0 until there is an
                // ended child. WNOWAIT leaves that child unreaped, so that the call under test can
                // still collect it.
                siginfo_t info{};
                ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG), 0);
                // Giving up only leaves the loop. If the child is still running then, the zero
                // time-out wait below returns 0 and fails the test.
                if (info.si_pid != 0 || Clock::now() > giveUp)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            auto start = Clock::now();
            // A zero time-out is enough here because the child's end is already waiting to be
            // collected.
            EXPECT_EQ(OS_WaitForProcessToFinish(child, 0), 1);
            EXPECT_LT(MillisecondsSince(start), 1000);
        }
        else
        {
            EXPECT_EQ(OS_WaitForProcessToFinish(child, 10000), 1);
        }
    }
}

TEST_F(SysportProcess, StartFailuresLeaveTheErrorNumber)
{
    EXPECT_EQ(OS_CreateProcess("/nonexistent/sysport/program arg"), nullptr);
    EXPECT_EQ(OS_GetLastError(), 2u);

    acqtest::WriteFile("not-a-program", "plain text\n");
    // The execute permission is granted, so the start fails because of the file's contents and not
    // because of missing rights. The test asks only for some error number, not a particular one.
    fs::permissions("not-a-program", fs::perms::owner_all);
    EXPECT_EQ(OS_CreateProcess("./not-a-program"), nullptr);
    EXPECT_NE(OS_GetLastError(), 0u);
}

TEST_F(SysportProcess, HandlesThatNameNoChildAreRefused)
{
    // 0 would address the whole process group, -1 every process or any child.
    for (intptr_t value : {intptr_t{0}, intptr_t{-1}})
    {
        // The values are put into the handle unchanged, since a handle is a process id in pointer
        // form. They must be turned down before they reach a system call that gives them a wider
        // meaning.
        OS_HANDLE handle = reinterpret_cast<OS_HANDLE>(value);
        EXPECT_EQ(OS_TerminateProcess(handle), 0);
        EXPECT_NE(OS_GetLastError(), 0u);
        EXPECT_EQ(OS_WaitForProcessToFinish(handle, 0), 0);
        EXPECT_EQ(OS_WaitForProcessToFinish(handle, OS_INFINITE), 0);
    }
}

// Sets each class on a sleeping child and reads the result back with getpriority, so the check
// rests on the kernel's view and not only on the return value.
TEST_F(SysportProcess, PriorityClassesSetTheNiceness)
{
    std::string line = Echo() + " --sleep-ms 60000";
    OS_HANDLE child = OS_CreateProcess(line.c_str());
    ASSERT_NE(child, nullptr);
    const id_t pid = static_cast<id_t>(reinterpret_cast<intptr_t>(child));

    struct PriorityCase
    {
        uint32_t priorityClass;
        int niceness;
        bool needsPrivilege;  // lowering the niceness
    };
    const PriorityCase cases[] = {
        {0x4000, 10, false}, {0x40, 19, false},  {0x100000, 19, false}, {0x8000, -7, true},
        {0x80, -13, true},   {0x100, -20, true}, {0x20, 0, true},       {0x200000, 0, true},
    };
    // An effective user id of 0 is taken as the right to lower a niceness; without it the rows
    // that need this right are skipped.
    const bool privileged = geteuid() == 0;
    for (const PriorityCase& c : cases)
    {
        SCOPED_TRACE(c.priorityClass);
        if (c.needsPrivilege && !privileged)
            continue;
        EXPECT_EQ(OS_SetPriorityClass(child, c.priorityClass), 1);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, pid), c.niceness);
    }
    ASSERT_EQ(OS_SetPriorityClass(child, 0x4000), 1);
    OS_SetLastError(0);
    // An unknown class is refused with 0 while the last error stays clear. This lets a caller tell
    // a bad argument from a call the system rejected.
    EXPECT_EQ(OS_SetPriorityClass(child, 0x10), 0);
    EXPECT_EQ(OS_GetLastError(), 0u) << "an unknown class is no system failure";
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 10) << "an unknown class changed the niceness";
    if (!privileged)
    {
        EXPECT_EQ(OS_SetPriorityClass(child, 0x80), 0);
        EXPECT_NE(OS_GetLastError(), 0u);
    }

    OS_TerminateProcess(child);
    EXPECT_EQ(OS_WaitForProcessToFinish(child, 10000), 1);
}

// The current process's handle is its id in pointer form, the same scheme as for child handles. It
// is not a pointer to anything.
TEST(SysportCurrentProcess, HandleAndIdAreTheProcessId)
{
    EXPECT_EQ(OS_GetCurrentProcessID(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(reinterpret_cast<intptr_t>(OS_GetCurrentProcessHandle()), static_cast<intptr_t>(getpid()));
}

}  // namespace
