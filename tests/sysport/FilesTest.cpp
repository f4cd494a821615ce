// Files and directories, FIFO channels and dynamic libraries.
#include "sysport/sysport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// There is no call that only reads the file mode mask, since umask() returns the old value while
// it sets a new one. The mask is therefore set to 0 and put back at once.
mode_t CurrentUmask()
{
    // Between these two calls the whole process has a mask of 0, so a file created by another
    // thread at that moment would get its full mode. The tests that call this start no threads of
    // their own.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(SysportFiles, FailuresLeaveTheSystemErrorNumber)
{
    acqtest::TempDir dir("sysport-files");
    const std::string existingDir = dir.str() + "/existing";
    const std::string fullDir = dir.str() + "/full";
    const std::string missing = dir.str() + "/missing";
    fs::create_directory(existingDir);
    fs::create_directory(fullDir);
    acqtest::WriteFile(fullDir + "/file", "x");

    // One failing call. The lambdas capture nothing, so they convert to a plain function pointer;
    // the second parameter is the temporary directory, which only the move case needs to build its
    // target.
    struct FailureCase
    {
        const char* name;
        int (*call)(const std::string&, const std::string&);
        std::string argument;
        uint32_t error;
    };
    // The expected numbers are Linux errno values: 2 no such entry, 17 already exists, 21 is a
    // directory, 39 directory not empty.
    const FailureCase cases[] = {
        {"delete a missing file", [](const std::string& p, const std::string&) { return OS_DeleteFile(p.c_str()); },
         missing, 2},
        {"create an existing directory",
         [](const std::string& p, const std::string&) { return OS_CreateDirectory(p.c_str(), nullptr); }, existingDir,
         17},
        {"create below a missing parent",
         [](const std::string& p, const std::string&) { return OS_CreateDirectory(p.c_str(), nullptr); },
         missing + "/child", 2},
        {"remove a directory that is not empty",
         [](const std::string& p, const std::string&) { return OS_RemoveDirectory(p.c_str()); }, fullDir, 39},
        {"remove a missing directory",
         [](const std::string& p, const std::string&) { return OS_RemoveDirectory(p.c_str()); }, missing, 2},
        {"move a missing file",
         [](const std::string& p, const std::string& d) { return OS_MoveFile(p.c_str(), (d + "/target").c_str()); },
         missing, 2},
        {"delete a directory as a file",
         [](const std::string& p, const std::string&) { return OS_DeleteFile(p.c_str()); }, existingDir, 21},
    };
    // Each call is expected to fail, so the cases leave the directory tree as they found it and
    // can share it in any order.
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(c.argument, dir.str()), 0);
        EXPECT_EQ(OS_GetLastError(), c.error);
    }
    // A null path must be refused with 22 (invalid argument), not passed on as a name.
    EXPECT_EQ(OS_DeleteFile(nullptr), 0);
    EXPECT_EQ(OS_GetLastError(), 22u);
}

TEST(SysportFiles, SuccessesResetTheLastError)
{
    acqtest::TempDir dir("sysport-files");
    const std::string sub = dir.str() + "/sub";
    // 99 is a marker: finding 0 after the call shows that success itself cleared the number.
    OS_SetLastError(99);
    ASSERT_EQ(OS_CreateDirectory(sub.c_str(), nullptr), 1);
    EXPECT_EQ(OS_GetLastError(), 0u);
    struct stat info;
    ASSERT_EQ(stat(sub.c_str(), &info), 0);
    // The requested mode is 0775 and the kernel removes the bits of the mask: with a mask of 022
    // the directory gets 0755.
    EXPECT_EQ(info.st_mode & 0777, 0775u & ~CurrentUmask());

    // The two files differ in content, so reading the target back shows which of them survived the
    // move.
    const std::string source = sub + "/new.cfg", target = sub + "/old.cfg";
    acqtest::WriteFile(source, "new");
    acqtest::WriteFile(target, "old");
    OS_SetLastError(99);
    ASSERT_EQ(OS_MoveFile(source.c_str(), target.c_str()), 1) << "an existing target is replaced";
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(acqtest::ReadFile(target), "new");
    EXPECT_FALSE(fs::exists(source));

    // The file has to go first, as a directory that still has an entry cannot be removed.
    ASSERT_EQ(OS_DeleteFile(target.c_str()), 1);
    ASSERT_EQ(OS_RemoveDirectory(sub.c_str()), 1);
    EXPECT_FALSE(fs::exists(sub));
}

// Gives each test a directory of its own and a channel path in it at which nothing exists yet.
// m_path is built from m_dir, so m_dir must stay declared before it.
class SysportChannel : public ::testing::Test
{
protected:
    acqtest::TempDir m_dir{"sysport-fifo"};
    std::string m_path = m_dir.str() + "/channel";
};

// A read that returns 0 is ambiguous, and the last error tells the cases apart: 0 means no writer
// (end of file), 11 means a writer is connected but has sent nothing. The test walks one channel
// through both states, a transfer, and back to end of file.
TEST_F(SysportChannel, ReadWriteAndTheNoDataAndNoWriterCases)
{
    OS_HANDLE reader = OS_IPC_CreateChannel(m_path.c_str(), 4096);
    ASSERT_NE(reader, nullptr) << "last error " << OS_GetLastError();
    struct stat info;
    // lstat() looks at the entry itself, so a link to a FIFO would not pass.
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~CurrentUmask());

    char buffer[64];
    OS_SetLastError(99);
    EXPECT_EQ(OS_IPC_Read(reader, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(OS_GetLastError(), 0u) << "no writer: end of file";

    OS_HANDLE writer = OS_IPC_OpenChannel(m_path.c_str());  // a reader is open: no block
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(OS_IPC_Read(reader, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(OS_GetLastError(), 11u) << "a writer but no data";

    EXPECT_EQ(OS_IPC_Write(writer, "hello", 5), 5);
    EXPECT_EQ(OS_GetLastError(), 0u);
    ASSERT_EQ(OS_IPC_Read(reader, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The only writer goes away after its five bytes were read, so the next read must report end
    // of file again, not 11.
    OS_IPC_CloseChannel(writer);
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(OS_IPC_Read(reader, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(OS_GetLastError(), 0u);

    OS_IPC_CloseChannel(reader);
    // Set after the reader is closed, because closing a channel can itself reset the number, as
    // seen with the writer above.
    OS_SetLastError(55);
    OS_IPC_DestroyChannel(m_path.c_str());
    EXPECT_EQ(OS_GetLastError(), 55u) << "destroy must not touch the last error";
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_path)));
    // Leaves no marker behind for later tests in the same process.
    OS_SetLastError(0);
}

TEST_F(SysportChannel, OpenBlocksUntilAReaderComes)
{
    // The FIFO is made directly, because OS_IPC_CreateChannel would also open the reading end and
    // the open under test would not block.
    ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
    std::atomic<OS_HANDLE> writer{nullptr};
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        writer = OS_IPC_OpenChannel(m_path.c_str());
        opened = true;
    });
    // Time for the thread to start and reach the open. On a slow machine a late thread only leaves
    // the flag false, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened.load()) << "opened without a reader";
    // With O_NONBLOCK the reading end opens at once whether or not a writer is waiting, and its
    // arrival releases the blocked thread.
    int reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    opener.join();
    ASSERT_NE(writer.load(), nullptr);
    EXPECT_EQ(OS_IPC_Write(writer.load(), "ab", 2), 2);
    char buffer[4] = {};
    // Four bytes are asked for and two arrive: a pipe returns what it holds without waiting to
    // fill the buffer.
    EXPECT_EQ(read(reader, buffer, sizeof(buffer)), 2);
    OS_IPC_CloseChannel(writer.load());
    close(reader);
}

// Writing to a FIFO without a reader raises SIGPIPE, which by default ends the process. The call
// must turn this into a return of 0 and error 32 (broken pipe).
TEST_F(SysportChannel, WriteToAVanishedReaderFailsWithoutSignal)
{
    OS_HANDLE reader = OS_IPC_CreateChannel(m_path.c_str(), 0);
    OS_HANDLE writer = OS_IPC_OpenChannel(m_path.c_str());
    ASSERT_NE(writer, nullptr);
    // The reader had to exist until now, since opening the writer would otherwise have blocked.
    OS_IPC_CloseChannel(reader);
    EXPECT_EQ(OS_IPC_Write(writer, "x", 1), 0) << "the process is still alive";
    EXPECT_EQ(OS_GetLastError(), 32u);
    sigset_t pending;
    // A signal raised while it is blocked stays pending and would strike once it is unblocked, so
    // surviving the write is not proof enough.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a broken-pipe signal was left pending";
    OS_IPC_CloseChannel(writer);
}

TEST_F(SysportChannel, CreationReplacesOnlyAnOldFifo)
{
    // The old FIFO gets 0644 and a new one is expected to have 0600, so the mode reveals whether
    // it was really replaced.
    ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
    OS_HANDLE reader = OS_IPC_CreateChannel(m_path.c_str(), 0);
    ASSERT_NE(reader, nullptr) << "an old FIFO must be replaced";
    struct stat info;
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~CurrentUmask()) << "the old FIFO was kept";
    OS_IPC_CloseChannel(reader);
    OS_IPC_DestroyChannel(m_path.c_str());

    // Target of the symbolic link case: code that followed the link would damage this file.
    const std::string precious = m_dir.str() + "/precious.cfg";
    acqtest::WriteFile(precious, "keep me");
    struct RefusedCase
    {
        const char* name;
        void (*make)(const std::string& path, const std::string& precious);
    };
    const RefusedCase cases[] = {
        {"regular file", [](const std::string& p, const std::string&) { acqtest::WriteFile(p, "data"); }},
        {"symbolic link to a file", [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); }},
        {"dangling symbolic link",
         [](const std::string& p, const std::string&) { fs::create_symlink("/nonexistent/x", p); }},
        {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
    };
    for (const RefusedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.make(m_path, precious);
        // symlink_status() does not follow links, so a link is compared as a link, and a dangling
        // one does not count as missing.
        fs::file_status before = fs::symlink_status(m_path);
        EXPECT_EQ(OS_IPC_CreateChannel(m_path.c_str(), 0), nullptr);
        EXPECT_EQ(OS_GetLastError(), 17u);
        EXPECT_EQ(fs::symlink_status(m_path).type(), before.type()) << "the file was replaced";
        OS_IPC_DestroyChannel(m_path.c_str());
        EXPECT_EQ(fs::symlink_status(m_path).type(), before.type()) << "destroy removed a non-FIFO";
        // Removes a link and not its target, which frees the path for the next case.
        fs::remove(m_path);
    }
    EXPECT_EQ(acqtest::ReadFile(precious), "keep me");
}

// With the parent directories missing, opening must fail at once with 2 instead of waiting for a
// reader.
TEST_F(SysportChannel, MissingPathsFail)
{
    const std::string missing = m_dir.str() + "/no/such/channel";
    EXPECT_EQ(OS_IPC_CreateChannel(missing.c_str(), 0), nullptr);
    EXPECT_EQ(OS_GetLastError(), 2u);
    EXPECT_EQ(OS_IPC_OpenChannel(missing.c_str()), nullptr);
    EXPECT_EQ(OS_GetLastError(), 2u);
}

TEST(SysportLibrary, LoadsFromTheExecutableDirectory)
{
    char directory[4096];
    OS_GetExePath(directory, sizeof(directory));
    // The directory already ends in a separator, so the file name is appended directly. The
    // library must lie beside the test program.
    std::string path = std::string(directory) + "lib" + "sysport_testlib" + ".so";

    // Unlike the file calls, loading and symbol lookup must leave this marker alone on success and
    // on failure.
    OS_SetLastError(1234);
    OS_HANDLE library = OS_LoadLibrary(path.c_str());
    ASSERT_NE(library, nullptr) << path;
    EXPECT_EQ(OS_GetLastError(), 1234u);

    auto value = reinterpret_cast<int (*)()>(OS_GetProcAddress(library, "SysportTestLibraryValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 4242);
    // RTLD_DEFAULT searches the global scope, where the symbol would turn up if the library had
    // been loaded with RTLD_GLOBAL.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "SysportTestLibraryValue"), nullptr) << "symbols must stay local";
    EXPECT_EQ(OS_GetProcAddress(library, "NoSuchSymbol"), nullptr);
    EXPECT_EQ(OS_GetLastError(), 1234u) << "a missing symbol leaves the last error";

    // From here on the function pointer in value must not be called, as its code may be unmapped.
    EXPECT_EQ(OS_UnloadLibrary(library), 1);
    OS_SetLastError(0);
}

TEST(SysportLibrary, FailuresAndNullHandles)
{
    OS_SetLastError(1234);
    EXPECT_EQ(OS_LoadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(OS_GetLastError(), 1234u) << "a failed load leaves the last error";

    // With glibc a null handle given to dlsym() means the global scope, where malloc would be
    // found; the null check has to come first.
    EXPECT_EQ(OS_GetProcAddress(nullptr, "malloc"), nullptr) << "null must not search every library";
    EXPECT_EQ(OS_GetLastError(), 22u);
    // Cleared so that the 22 expected next cannot be left over from the lookup.
    OS_SetLastError(0);
    EXPECT_EQ(OS_UnloadLibrary(nullptr), 0);
    EXPECT_EQ(OS_GetLastError(), 22u);
}

}  // namespace
