// Opening with each disposition, synchronous transfers, positioning, space reservation and
// trimming, closing, and the path forwarders with their storage error codes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include "StorioTestSupport.h"

namespace
{

using storiotest::DiskTempDir;

// One row of the disposition table. lastError is compared only when the open fails, so the 0 in
// the opening rows is a filler. contentAfter is compared after failed opens too, which is how a
// refused open is shown to leave "old contents" intact.
struct OpenCase
{
    const char* name;
    bool existing;  // the file exists before the open, holding "old contents"
    unsigned disposition;
    bool opens;
    uint32_t lastError;        // after a failed open (the value set beforehand when untouched)
    const char* contentAfter;  // file contents after a successful open and close (nullptr: no file)
};

// Runs each row twice, through the synchronous and the asynchronous opener, since both must treat
// dispositions alike. Each run gets its own directory, so a file created by one run can't turn a
// "missing" row into an "existing" one.
TEST(StorioFileIO, WriteDispositions)
{
    // A marker stored before each open. The rows for dispositions 0 and 4 expect to find it again:
    // an unknown disposition is refused without setting a last error, whereas a refusal by the
    // system leaves 17 or 2.
    const uint32_t untouched = 4242;
    const OpenCase cases[] = {
        {"create new, missing", false, STRG_CREATE_NEW, true, 0, ""},
        {"create new, existing", true, STRG_CREATE_NEW, false, 17, "old contents"},
        {"create always, missing", false, STRG_CREATE_ALWAYS, true, 0, ""},
        {"create always, existing truncates", true, STRG_CREATE_ALWAYS, true, 0, ""},
        {"open existing keeps contents", true, STRG_OPEN_EXISTING, true, 0, "old contents"},
        {"open existing, missing", false, STRG_OPEN_EXISTING, false, 2, nullptr},
        {"disposition 0", true, 0, false, untouched, "old contents"},
        {"disposition 4", false, 4, false, untouched, nullptr},
    };
    for (const OpenCase& c : cases)
    {
        for (bool async : {false, true})
        {
            DiskTempDir dir;
            std::string path = dir.file("f");
            if (c.existing)
                acqtest::WriteFile(path, "old contents");
            // Set after the file is prepared and right before the open, so that neither the setup
            // nor the previous run can supply the value compared below.
            OS_SetLastError(untouched);
            void* handle = async ? strgOpenFileForWriteAsync(path.data(), c.disposition, false)
                                 : strgOpenFileForWrite(path.data(), c.disposition, false);
            EXPECT_EQ(handle != nullptr, c.opens) << c.name;
            if (handle)
            {
                EXPECT_TRUE(strgCloseFile(handle, true)) << c.name;
            }
            else
            {
                EXPECT_EQ(OS_GetLastError(), c.lastError) << c.name;
            }
            // An empty string and nullptr mean different things here: "" demands a file of length
            // zero, nullptr demands that no file was created at all.
            if (c.contentAfter)
            {
                EXPECT_EQ(acqtest::ReadFile(path), c.contentAfter) << c.name;
            }
            else
            {
                EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
            }
            if (c.opens)
            {
                struct stat info;
                ASSERT_EQ(stat(path.c_str(), &info), 0);
                // An existing file keeps the mode it was created with by the test, so the
                // permission bits are looked at only when this open made the file.
                if (!c.existing)
                {
                    EXPECT_EQ(info.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0)))) << c.name;
                }
            }
        }
    }
}

// Checks the path from a failed open to the code of strgGetLastError, which translates the stored
// last error. Nothing may run between the two calls that could replace that value.
TEST(StorioFileIO, StorageErrorCodesOfFailedOpens)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("exists"), "x");
    struct Case
    {
        const char* name;
        // Deferred so that each open runs inside the loop, directly before its code is read. The
        // temporary path string lives until the end of the full call expression, long enough for
        // the raw pointer passed to it.
        std::function<void*()> open;
        unsigned code;
    };
    const Case cases[] = {
        {"create new over existing",
         [&] { return strgOpenFileForWrite(dir.file("exists").data(), STRG_CREATE_NEW, false); },
         STRG_ERROR_ALREADY_EXISTS},
        {"open existing, missing",
         [&] { return strgOpenFileForWrite(dir.file("missing").data(), STRG_OPEN_EXISTING, false); },
         STRG_ERROR_NOT_FOUND},
        {"read missing", [&] { return strgOpenFileForRead(dir.file("missing").data(), false); }, STRG_ERROR_NOT_FOUND},
        {"read async missing", [&] { return strgOpenFileForReadAsync(dir.file("missing").data(), true); },
         STRG_ERROR_NOT_FOUND},
        {"missing directory",
         [&] { return strgOpenFileForWrite(dir.file("no/such").data(), STRG_CREATE_ALWAYS, false); },
         STRG_ERROR_NOT_FOUND},
        {"a directory for writing", [&] { return strgOpenFileForWrite(dir.str().data(), STRG_OPEN_EXISTING, false); },
         STRG_ERROR_OTHER},
        {"null path", [&] { return strgOpenFileForRead(nullptr, false); }, STRG_ERROR_OTHER},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.open(), nullptr) << c.name;
        EXPECT_EQ(strgGetLastError(), c.code) << c.name;
    }
}

TEST(StorioFileIO, ReadOpenIgnoresDispositionAndBufferingAndIsReadOnly)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "hello");
    // Disposition 0 makes an open for writing fail, yet this open must succeed because reading
    // doesn't look at the disposition.
    void* handle = strgCreateFileInternal(true, dir.file("f").data(), 0, false, true, true);
    ASSERT_NE(handle, nullptr);
    // Zero-filled, so the five bytes read are followed by a terminator and can be compared as a C
    // string.
    char buffer[16] = {};
    unsigned done = 0;
    EXPECT_TRUE(strgReadFile(handle, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 5u);
    EXPECT_STREQ(buffer, "hello");
    // The read at the end still returns true. Callers must recognise the end of the file by a
    // count of 0, not by the result.
    EXPECT_TRUE(strgReadFile(handle, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 0u);  // end of file
    OS_SetLastError(0);
    EXPECT_FALSE(strgWriteFile(handle, "x", 1, &done));
    EXPECT_EQ(OS_GetLastError(), 9u);  // EBADF from the system: opened read-only
    EXPECT_TRUE(strgCloseFile(handle, true));
}

TEST(StorioFileIO, SequentialWriteReadAndPositioning)
{
    DiskTempDir dir;
    std::string path = dir.file("f");
    void* out = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    ASSERT_NE(out, nullptr);
    unsigned done = 0;
    ASSERT_TRUE(strgWriteFile(out, "0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    // Overwrites in place: "ab" replaces "23" and gives "01ab456789", leaving the position at 4.
    // Without the move to the end that follows, "Z" would replace the "4" instead of becoming the
    // eleventh byte.
    ASSERT_TRUE(strgSetFilePos(out, 2));
    ASSERT_TRUE(strgWriteFile(out, "ab", 2, &done));
    ASSERT_TRUE(strgSetFilePos(out, -1));  // end of file
    // The count argument is optional; a null pointer must be accepted.
    ASSERT_TRUE(strgWriteFile(out, "Z", 1, nullptr));
    uint64_t size = 0;
    EXPECT_TRUE(strgGetFileSize(out, &size));
    EXPECT_EQ(size, 11u);
    EXPECT_TRUE(strgCloseFile(out, true));
    EXPECT_EQ(acqtest::ReadFile(path), "01ab456789Z");

    void* in = strgOpenFileForRead(path.data(), false);
    ASSERT_NE(in, nullptr);
    char buffer[8] = {};
    // Position 8 of 11 leaves three bytes, fewer than the eight the buffer can take.
    ASSERT_TRUE(strgSetFilePos(in, 8));
    EXPECT_TRUE(strgReadFile(in, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 3u);  // short read at the end: success with the count
    EXPECT_EQ(std::string(buffer, done), "89Z");
    OS_SetLastError(4242);
    EXPECT_FALSE(strgSetFilePos(in, INT64_MAX));  // refused by the system, last error left alone
    EXPECT_EQ(OS_GetLastError(), 4242u);
    EXPECT_TRUE(strgCloseFile(in, false));
}

// Disk space in use, as opposed to the length of the file. st_blocks counts units of 512 bytes
// whatever the block size of the file system is, so a sparse file reports far less than its
// length. A failed stat gives 0.
uint64_t AllocatedBytes(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

// Reads at most count bytes, so that checking the start of a file with a large reservation doesn't
// load all of it. The string is cut to the bytes really read; a shorter file therefore gives a
// shorter string, without the '?' filler.
std::string ReadHead(const std::string& path, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(count, '?');
    in.read(head.data(), static_cast<std::streamsize>(count));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// Follows one handle through growing to 64 MiB, shrinking to 4096 and shrinking to 0, then checks
// growth over existing data. Length and allocated blocks are checked separately because a file can
// have the length without owning the blocks.
TEST(StorioFileIO, ReserveAllocatesBlocksAndShrinksKeepingThePosition)
{
    DiskTempDir dir;
    std::string path = dir.file("f");
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(strgWriteFile(handle, "head", 4, nullptr));
    const uint64_t reserved = 64ull << 20;
    ASSERT_TRUE(strgReserveFileSpace(handle, reserved)) << OS_GetLastError();
    uint64_t size = 0;
    EXPECT_TRUE(strgGetFileSize(handle, &size));
    EXPECT_EQ(size, reserved);
    // Really allocated, not a sparse file.
    EXPECT_GE(AllocatedBytes(path), reserved);
    // The position did not move: the next write lands after "head".
    ASSERT_TRUE(strgWriteFile(handle, "next", 4, nullptr));
    // The length 9 is spelled out because a string built from the literal alone would stop at the
    // zero byte. That ninth byte shows that the reserved space after "headnext" reads as zero.
    EXPECT_EQ(ReadHead(path, 9), std::string("headnext\0", 9));
    ASSERT_TRUE(strgReserveFileSpace(handle, 4096));
    EXPECT_TRUE(strgGetFileSize(handle, &size));
    EXPECT_EQ(size, 4096u);
    // The limit is 1 MiB and not 4096 because file systems may allocate in larger units; it only
    // has to prove that the 64 MiB were given back.
    EXPECT_LT(AllocatedBytes(path), 1u << 20);
    ASSERT_TRUE(strgReserveFileSpace(handle, 0));
    EXPECT_TRUE(strgGetFileSize(handle, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(strgCloseFile(handle, true));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // Growing a file with data keeps the data and zero-fills the rest.
    acqtest::WriteFile(path, "data");
    handle = strgOpenFileForWrite(path.data(), STRG_OPEN_EXISTING, false);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(strgReserveFileSpace(handle, 8192));
    EXPECT_TRUE(strgCloseFile(handle, true));
    std::string content = acqtest::ReadFile(path);
    ASSERT_EQ(content.size(), 8192u);
    EXPECT_EQ(content.substr(0, 4), "data");
    // The search starts behind "data" and finds nothing, so all 8188 bytes from offset 4 to 8191
    // are zero.
    EXPECT_EQ(content.find_first_not_of('\0', 4), std::string::npos);
}

TEST(StorioFileIO, TrimSetsLengthAndPositionsAtTheEnd)
{
    DiskTempDir dir;
    std::string path = dir.file("f");
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(strgReserveFileSpace(handle, 1 << 20));
    ASSERT_TRUE(strgWriteFile(handle, "abcdef", 6, nullptr));
    // Six bytes were written, so the position is 6 when the file is cut to "abc". Trimming must
    // also move it to 3; otherwise "XY" would land at offset 6 and leave three zero bytes in
    // between.
    ASSERT_TRUE(strgTrimFileSpace(handle, 3));
    ASSERT_TRUE(strgWriteFile(handle, "XY", 2, nullptr));  // appended at the new end
    EXPECT_TRUE(strgCloseFile(handle, true));
    EXPECT_EQ(acqtest::ReadFile(path), "abcXY");

    handle = strgOpenFileForRead(path.data(), false);
    ASSERT_NE(handle, nullptr);
    OS_SetLastError(0);
    EXPECT_FALSE(strgTrimFileSpace(handle, 1));  // not writable: refused, nothing changes
    // Only demands that some error is reported, without fixing its number.
    EXPECT_NE(OS_GetLastError(), 0u);
    EXPECT_TRUE(strgCloseFile(handle, false));
    EXPECT_EQ(acqtest::ReadFile(path), "abcXY");
}

// The descriptor behind a handle, found through /proc/self/fd.
int DescriptorOfPath(const std::string& path)
{
    // The links in /proc/self/fd show resolved absolute paths, so the wanted path is resolved as
    // well; a temporary directory reached through a symbolic link would never match otherwise. The
    // file must exist, since canonical throws if it doesn't.
    std::string wanted = std::filesystem::canonical(path).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        // A descriptor can disappear between being listed and being read. With the error code such
        // an entry is skipped instead of ending the test with an exception.
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == wanted)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

TEST(StorioFileIO, CloseReleasesTheSlotEvenWhenCloseFails)
{
    DiskTempDir dir;
    std::string path = dir.file("f");
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    ASSERT_NE(handle, nullptr);
    int descriptor = DescriptorOfPath(path);
    ASSERT_GE(descriptor, 0);
    // The descriptor has close-on-exec set, so encoder processes do not inherit recording files.
    EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(close(descriptor), 0);  // behind the library's back
    OS_SetLastError(0);
    EXPECT_FALSE(strgCloseFile(handle, false));
    EXPECT_EQ(OS_GetLastError(), 9u);
    // The slot is free again: its index comes back once every other free index was handed out.
    std::vector<void*> all;
    // A freed index joins the back of the free queue, so one more open wouldn't return it. Taking
    // slots until none is left must bring up the same handle value somewhere.
    while (void* copy = strgCreateFastFileCopy())
        all.push_back(copy);
    EXPECT_NE(std::find(all.begin(), all.end(), handle), all.end());
    // Gives all slots back; later tests in this process would find none otherwise.
    for (void* copy : all)
        strgCloseFastFileCopy(copy);
}

TEST(StorioFileIO, FailedFlushOnCloseIsReported)
{
    DiskTempDir dir;
    std::string path = dir.file("f");
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    ASSERT_NE(handle, nullptr);
    int descriptor = DescriptorOfPath(path);
    ASSERT_GE(descriptor, 0);
    // Put a pipe where the file was: fsync on a pipe fails (EINVAL), as a flush to a failing disk would.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // dup2 makes the same descriptor number refer to the pipe, so the handle keeps its number
    // while its flush goes to something that can't be flushed.
    ASSERT_EQ(dup2(pipeEnds[1], descriptor), descriptor);
    close(pipeEnds[1]);
    OS_SetLastError(0);
    // The second argument asks for the flush. Its failure must reach the caller both as the result
    // and as the last error, since the data may not have reached the disk.
    EXPECT_FALSE(strgCloseFile(handle, true));
    EXPECT_EQ(OS_GetLastError(), static_cast<uint32_t>(EINVAL));
    close(pipeEnds[0]);
}

// The steps depend on their order, each one working on what the previous ones left: "sub" is
// created, filled, refused for deletion, emptied by moving its file to "g", then deleted. Moving
// or dropping a step changes what later ones should return.
TEST(StorioFileIO, PathForwardersAndTheirErrorCodes)
{
    // Marks the step that only prepares a file. It makes no library call, so there is no code to
    // compare.
    const unsigned kNotChecked = 0xFFFFFFFFu;
    DiskTempDir dir;
    std::string sub = dir.file("sub");
    struct Step
    {
        const char* name;
        std::function<bool()> call;
        bool result;
        unsigned code;
    };
    const Step steps[] = {
        {"create directory", [&] { return strgCreateDirectory(sub.data()); }, true, STRG_ERROR_NONE},
        {"create it again", [&] { return strgCreateDirectory(sub.data()); }, false, STRG_ERROR_ALREADY_EXISTS},
        {"create in missing parent", [&] { return strgCreateDirectory(dir.file("a/b").data()); }, false,
         STRG_ERROR_NOT_FOUND},
        {"move missing file", [&] { return strgMoveFile(dir.file("x").data(), dir.file("y").data()); }, false,
         STRG_ERROR_NOT_FOUND},
        {"write a file",
         [&] {
             acqtest::WriteFile(sub + "/f", "1");
             return true;
         },
         true, kNotChecked},
        {"delete non-empty directory", [&] { return strgDeleteDirectory(sub.data()); }, false, STRG_ERROR_OTHER},
        {"move file", [&] { return strgMoveFile((sub + "/f").data(), dir.file("g").data()); }, true, STRG_ERROR_NONE},
        {"delete directory", [&] { return strgDeleteDirectory(sub.data()); }, true, STRG_ERROR_NONE},
        {"delete file", [&] { return strgDeleteFile(dir.file("g").data()); }, true, STRG_ERROR_NONE},
        {"delete it again", [&] { return strgDeleteFile(dir.file("g").data()); }, false, STRG_ERROR_NOT_FOUND},
    };
    for (const Step& step : steps)
    {
        // Also set before the steps that succeed. They expect STRG_ERROR_NONE, so a successful
        // call has to replace this value and not merely leave it alone.
        OS_SetLastError(4242);
        EXPECT_EQ(step.call(), step.result) << step.name;
        if (step.code != kNotChecked)
        {
            EXPECT_EQ(strgGetLastError(), step.code) << step.name;
        }
    }
}

// The numbers are Linux errno values. Two of them, 28 (ENOSPC) and 122 (EDQUOT), give the same
// "full" code, and 20 is what a search without results stores. Values without a code of their own
// become STRG_ERROR_OTHER.
TEST(StorioFileIO, LastErrorTranslation)
{
    const std::pair<uint32_t, unsigned> table[] = {
        {0, STRG_ERROR_NONE},           {17, STRG_ERROR_ALREADY_EXISTS}, {28, STRG_ERROR_STORAGE_FULL},
        {122, STRG_ERROR_STORAGE_FULL}, {2, STRG_ERROR_NOT_FOUND},       {20, STRG_ERROR_NO_MORE_FILES},
        {12, STRG_ERROR_OTHER},         {9, STRG_ERROR_OTHER},           {61, STRG_ERROR_OTHER},
        {0xFFFFFFFF, STRG_ERROR_OTHER},
    };
    for (const auto& [error, code] : table)
    {
        OS_SetLastError(error);
        EXPECT_EQ(strgGetLastError(), code) << error;
    }
}

}  // namespace
