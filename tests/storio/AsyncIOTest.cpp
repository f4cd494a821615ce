// Asynchronous requests (8 per handle, short transfers, signals during waits, close with requests
// in flight) and unbuffered direct I/O on a disk-backed directory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

#include "StorioTestSupport.h"

namespace
{

using storiotest::AlignedBuffer;
using storiotest::DiskTempDir;
using storiotest::RandomBytes;
using storiotest::WriteBytes;

// Submits all eight requests before the first wait, then waits from 7 down to 0. Each result must
// therefore follow its request number, not the order of submission or waiting.
TEST(StorioAsyncIO, EightConcurrentReadsOnOneHandle)
{
    DiskTempDir dir;
    const size_t block = 1 << 20;
    auto data = RandomBytes(8 * block, 1);
    WriteBytes(dir.file("f"), data);
    void* handle = strgOpenFileForReadAsync(dir.file("f").data(), true);
    ASSERT_NE(handle, nullptr);
    // The transfers hold raw pointers into the buffers, so each buffer sits behind a unique_ptr
    // and keeps its address while the vector grows.
    std::vector<std::unique_ptr<AlignedBuffer>> buffers;
    // Request n reads block 7 - n, so request numbers and offsets do not line up.
    for (unsigned request = 0; request < STRG_MAX_ASYNC_REQUESTS; ++request)
    {
        buffers.push_back(std::make_unique<AlignedBuffer>(block));
        ASSERT_TRUE(strgReadFileAsync(handle, request, buffers.back()->data(), (7 - request) * block, block))
            << request << ": " << OS_GetLastError();
    }
    // The counter is signed so that the loop can end at -1; an unsigned one would wrap round and
    // never fall below zero.
    for (int request = STRG_MAX_ASYNC_REQUESTS - 1; request >= 0; --request)
    {
        unsigned done = 0;
        ASSERT_TRUE(strgWaitAsyncFileOp(handle, request, &done)) << request << ": " << OS_GetLastError();
        EXPECT_EQ(done, block);
        EXPECT_EQ(std::memcmp(buffers[request]->data(), data.data() + (7 - request) * block, block), 0) << request;
    }
    // A finished request can be waited for again with the same result.
    EXPECT_TRUE(strgWaitAsyncFileOp(handle, 3));
    EXPECT_TRUE(strgCloseFile(handle, false));
}

// Separates two cases: a number outside 0 to 7 makes the call fail and leaves the last error
// alone, while a valid number with nothing submitted waits successfully with zero bytes.
TEST(StorioAsyncIO, RequestNumbersAboveSevenAreRefusedWithoutLastError)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "abc");
    void* handle = strgOpenFileForRead(dir.file("f").data(), false);
    ASSERT_NE(handle, nullptr);
    char buffer[8];
    // 8 is the first number out of range, and 0xFFFFFFFF would pass as -1 if the range were
    // checked with a signed comparison.
    for (unsigned request : {8u, 9u, 0xFFFFFFFFu})
    {
        OS_SetLastError(4242);
        EXPECT_FALSE(strgReadFileAsync(handle, request, buffer, 0, 3));
        EXPECT_FALSE(strgWriteFileAsync(handle, request, buffer, 0, 3));
        EXPECT_FALSE(strgWaitAsyncFileOp(handle, request));
        EXPECT_EQ(OS_GetLastError(), 4242u);
    }
    // Blocks never submitted count as complete.
    for (unsigned request = 0; request < STRG_MAX_ASYNC_REQUESTS; ++request)
    {
        // Starts at 7 so that the expected zero can only come from the call.
        unsigned done = 7;
        EXPECT_TRUE(strgWaitAsyncFileOp(handle, request, &done));
        EXPECT_EQ(done, 0u);
    }
    EXPECT_TRUE(strgCloseFile(handle, false));
}

// One read and what its wait must return: the result and the number of bytes that arrived.
struct ShortReadCase
{
    const char* name;
    uint64_t offset;
    unsigned size;
    bool result;
    unsigned done;
};

// The count is whatever the file still holds from the offset, up to the size asked for. In a file
// of 10000 bytes, a read of 4096 at 8192 gets 10000 - 8192 = 1808 bytes and counts as a failure;
// asking for nothing and getting nothing is a success.
TEST(StorioAsyncIO, ShortReadIsReportedAsFailureWithTheByteCount)
{
    DiskTempDir dir;
    auto data = RandomBytes(10000, 2);
    WriteBytes(dir.file("f"), data);
    const ShortReadCase cases[] = {
        {"whole file", 0, 10000, true, 10000},
        {"tail exactly", 6000, 4000, true, 4000},
        {"past the end", 8192, 4096, false, 1808},
        {"starting at the end", 10000, 512, false, 0},
        {"zero bytes", 0, 0, true, 0},
    };
    void* handle = strgOpenFileForReadAsync(dir.file("f").data(), true);
    ASSERT_NE(handle, nullptr);
    AlignedBuffer buffer(16384);
    for (const ShortReadCase& c : cases)
    {
        // Submission succeeds even for the rows that come up short, because the shortfall is
        // reported only by the wait. That wait also finishes request 2, so the next row can use it
        // again.
        ASSERT_TRUE(strgReadFileAsync(handle, 2, buffer.data(), c.offset, c.size)) << c.name;
        // A count that no row expects, so a wait that leaves it unwritten is noticed.
        unsigned done = 12345;
        OS_SetLastError(0);
        EXPECT_EQ(strgWaitAsyncFileOp(handle, 2, &done), c.result) << c.name;
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(OS_GetLastError(), c.result ? 0u : static_cast<uint32_t>(ENODATA)) << c.name;
        if (c.done)
        {
            EXPECT_EQ(std::memcmp(buffer.data(), data.data() + c.offset, c.done), 0) << c.name;
        }
    }
    EXPECT_TRUE(strgCloseFile(handle, false));
}

// The refusal may come at submission or at the wait. Both branches demand the same error, and in
// either case the file must keep its contents.
TEST(StorioAsyncIO, FailedRequestReportsItsError)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "abc");
    void* handle = strgOpenFileForRead(dir.file("f").data(), false);
    ASSERT_NE(handle, nullptr);
    char buffer[4] = "xyz";
    // A read handle accepts the write request; the transfer itself fails.
    if (strgWriteFileAsync(handle, 0, buffer, 0, 3))
    {
        OS_SetLastError(0);
        EXPECT_FALSE(strgWaitAsyncFileOp(handle, 0));
        EXPECT_EQ(OS_GetLastError(), 9u);
    }
    else
    {
        EXPECT_EQ(OS_GetLastError(), 9u);
    }
    EXPECT_TRUE(strgCloseFile(handle, false));
    EXPECT_EQ(acqtest::ReadFile(dir.file("f")), "abc");
}

TEST(StorioAsyncIO, CloseWaitsForRequestsStillInFlight)
{
    DiskTempDir dir;
    const size_t block = 4 << 20;
    // Growing the outer vector moves the inner ones, which keep their storage, so the pointers
    // given to earlier requests stay valid. The blocks must outlive the close, since writes may
    // still be reading from them until then.
    std::vector<std::vector<uint8_t>> blocks;
    void* handle = strgOpenFileForWriteAsync(dir.file("f").data(), STRG_CREATE_NEW, false);
    ASSERT_NE(handle, nullptr);
    for (unsigned request = 0; request < STRG_MAX_ASYNC_REQUESTS; ++request)
    {
        // A different seed for each block makes a write that lands at the wrong offset show up in
        // the comparison.
        blocks.push_back(RandomBytes(block, 10 + request));
        ASSERT_TRUE(strgWriteFileAsync(handle, request, blocks.back().data(), request * block, block));
    }
    // No waits: close must let the writes finish before it closes and frees the slot.
    EXPECT_TRUE(strgCloseFile(handle, true));
    std::string content = acqtest::ReadFile(dir.file("f"));
    ASSERT_EQ(content.size(), 8 * block);
    for (unsigned request = 0; request < STRG_MAX_ASYNC_REQUESTS; ++request)
        EXPECT_EQ(std::memcmp(content.data() + request * block, blocks[request].data(), block), 0) << request;
}

// Whether the first read is still running at the second submission is a race, so the test tries up
// to ten times and skips if it never catches one in flight.
TEST(StorioAsyncIO, ResubmittingABlockInFlightIsRefused)
{
    DiskTempDir dir;
    const size_t size = 64 << 20;
    {
        void* out = strgOpenFileForWrite(dir.file("f").data(), STRG_CREATE_NEW, false);
        ASSERT_NE(out, nullptr);
        // Reserving gives the file its 64 MiB without writing any data; only sizes are checked
        // here, not contents.
        ASSERT_TRUE(strgReserveFileSpace(out, size));
        ASSERT_TRUE(strgCloseFile(out, true));
    }
    void* handle = strgOpenFileForReadAsync(dir.file("f").data(), true);
    ASSERT_NE(handle, nullptr);
    AlignedBuffer first(size), second(size);
    bool observed = false;
    for (int attempt = 0; attempt < 10 && !observed; ++attempt)
    {
        ASSERT_TRUE(strgReadFileAsync(handle, 4, first.data(), 0, size));
        OS_SetLastError(0);
        if (!strgReadFileAsync(handle, 4, second.data(), 0, size))
        {
            observed = true;
            EXPECT_EQ(OS_GetLastError(), static_cast<uint32_t>(EBUSY));
        }
        unsigned done = 0;
        // One wait serves both outcomes. After a refusal it shows that the first read was left
        // undisturbed; if the second read was accepted, it waits for that one, which has the same
        // size.
        EXPECT_TRUE(strgWaitAsyncFileOp(handle, 4, &done));
        EXPECT_EQ(done, size);
    }
    EXPECT_TRUE(strgCloseFile(handle, false));
    if (!observed)
        GTEST_SKIP() << "every read finished before it could be resubmitted";
}

// Globals, because a signal handler gets no context argument, and atomics, because the handler and
// the test code both use them.
std::atomic<bool> g_inWait{false};
std::atomic<int> g_signalsDuringWait{0};

void CountSignal(int)
{
    if (g_inWait.load())
        g_signalsDuringWait.fetch_add(1);
}

// A second thread keeps signalling this one while it waits for reads. Each interrupted wait must
// carry on and still report the full size, not return early with an error.
TEST(StorioAsyncIO, WaitsInterruptedBySignalsAreResumed)
{
    DiskTempDir dir;
    const size_t size = 16 << 20;
    auto data = RandomBytes(size, 3);
    WriteBytes(dir.file("f"), data);
    struct sigaction action = {}, previous = {};
    action.sa_handler = CountSignal;  // no SA_RESTART: a blocked aio_suspend returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_signalsDuringWait = 0;

    // Taken here because pthread_self inside the lambda would name the sender. A signal sent with
    // pthread_kill goes to this thread alone, whereas one sent to the whole process could be
    // handled by another thread.
    pthread_t waiter = pthread_self();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load())
        {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    void* handle = strgOpenFileForReadAsync(dir.file("f").data(), true);
    ASSERT_NE(handle, nullptr);
    // A descriptor of the test's own, needed only for the cache advice below, since the storio
    // handle does not expose one.
    int descriptor = open(dir.file("f").c_str(), O_RDONLY);
    AlignedBuffer buffer(size);
    // Stops once three signals have hit a wait, or after 100 attempts on a machine where the reads
    // finish too quickly.
    for (int attempt = 0; attempt < 100 && g_signalsDuringWait.load() < 3; ++attempt)
    {
        // Drop the cached pages so the read has to go to the disk and the wait lasts.
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
        ASSERT_TRUE(strgReadFileAsync(handle, 1, buffer.data(), 0, size));
        // Raised only around the wait, so signals that arrive during submission or cache dropping
        // are not counted.
        g_inWait = true;
        unsigned done = 0;
        bool ok = strgWaitAsyncFileOp(handle, 1, &done);
        g_inWait = false;
        ASSERT_TRUE(ok) << "attempt " << attempt << ": last error " << OS_GetLastError();
        ASSERT_EQ(done, size);
    }
    // The sender must have ended before the previous action is restored below: the default action
    // of SIGUSR1 ends the process.
    stop = true;
    sender.join();
    close(descriptor);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data(), size), 0);
    EXPECT_TRUE(strgCloseFile(handle, false));
    sigaction(SIGUSR1, &previous, nullptr);
    if (g_signalsDuringWait.load() == 0)
        GTEST_SKIP() << "no signal arrived during a wait";
}

// Four threads each write, read back and search five times, every thread with its own file and
// handles. Failures go into an atomic counter that is checked once all threads have joined.
TEST(StorioAsyncIO, ThreadsOnTheirOwnHandlesAtOnce)
{
    DiskTempDir dir;
    const size_t block = 256 << 10;
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int round = 0; round < 5; ++round)
        {
            std::string path = dir.file("t" + std::to_string(id));
            // Later rounds open the same path again, so an existing file must be accepted.
            void* out = strgOpenFileForWriteAsync(path.data(), STRG_CREATE_ALWAYS, false);
            if (!out)
            {
                ++failures;
                return;
            }
            std::vector<std::vector<uint8_t>> blocks;
            for (unsigned r = 0; r < STRG_MAX_ASYNC_REQUESTS; ++r)
            {
                // No two blocks share a seed: thread 2, round 3, request 4 gives 234, and rounds
                // stay below 5 and requests below 8, so the digits never run into each other. Data
                // from another thread or an earlier round would not match.
                blocks.push_back(RandomBytes(block, id * 100 + round * 10 + r));
                if (!strgWriteFileAsync(out, r, blocks[r].data(), r * block, block))
                    ++failures;
            }
            for (unsigned r = 0; r < STRG_MAX_ASYNC_REQUESTS; ++r)
                if (!strgWaitAsyncFileOp(out, r))
                    ++failures;
            if (!strgCloseFile(out, true))
                ++failures;
            void* in = strgOpenFileForReadAsync(path.data(), true);
            if (!in)
            {
                ++failures;
                return;
            }
            // One buffer is enough because each read is waited for and compared before the next is
            // submitted.
            std::vector<uint8_t> back(block);
            for (unsigned r = 0; r < STRG_MAX_ASYNC_REQUESTS; ++r)
            {
                unsigned done = 0;
                if (!strgReadFileAsync(in, r, back.data(), r * block, block) || !strgWaitAsyncFileOp(in, r, &done) ||
                    done != block || back != blocks[r])
                    ++failures;
            }
            if (!strgCloseFile(in, false))
                ++failures;
            // Opens a search handle while other threads open and close file handles. This thread's
            // own file matches the pattern, so finding nothing is a failure.
            void* search = strgFindFileFirst((dir.str() + "/t*").c_str(), nullptr, 0, nullptr, nullptr);
            if (!search)
                ++failures;
            strgFindFileClose(search);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(worker, id);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- Direct I/O ----

bool IsPowerOfTwo(uint64_t value)
{
    // Subtracting one flips the lowest set bit and those below it, so the AND is zero only if
    // there was a single bit: 4096 & 4095 is 0, but 6144 & 6143 is 4096. Zero would pass that test
    // and is ruled out first.
    return value != 0 && (value & (value - 1)) == 0;
}

TEST(StorioDirectIO, SectorSizeCoversBlockSizeAndKernelAlignment)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "x");
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.str().c_str(), &fs), 0);
    for (const std::string& path : {dir.str(), dir.file("f")})
    {
        // A successful query must reset the last error to 0, so it starts from another value.
        OS_SetLastError(4242);
        unsigned sector = strgGetSectorSize(path.c_str());
        EXPECT_EQ(OS_GetLastError(), 0u);
        EXPECT_TRUE(IsPowerOfTwo(sector)) << path << ": " << sector;
        EXPECT_GE(sector, fs.f_bsize) << path;
#ifdef STATX_DIOALIGN
        struct statx info;
        // The mask tells whether the kernel filled in the alignment fields; without that bit they
        // say nothing and are not compared.
        if (statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &info) == 0 && (info.stx_mask & STATX_DIOALIGN))
        {
            EXPECT_GE(sector, info.stx_dio_offset_align) << path;
            EXPECT_GE(sector, info.stx_dio_mem_align) << path;
        }
#endif
    }
    OS_SetLastError(0);
    EXPECT_EQ(strgGetSectorSize(dir.file("missing").c_str()), 0u);
    EXPECT_EQ(strgGetLastError(), STRG_ERROR_NOT_FOUND);
}

// Finds the descriptor through the links in /proc/self/fd and reads its open flags from fdinfo.
// The first descriptor on the file decides; if none is open, the answer is false.
bool OpenedWithDirect(const std::string& path)
{
    // The links hold resolved paths, so a path that goes through a symbolic link would never
    // compare equal.
    std::string wanted = std::filesystem::canonical(path).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        // A descriptor can be gone by the time its link is read; the error code overload lets the
        // loop pass over it without an exception.
        if (std::filesystem::read_symlink(entry.path(), error) != wanted || error)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key, value;
        while (info >> key >> value)
            if (key == "flags:")
                return (std::stoul(value, nullptr, 8) & O_DIRECT) != 0;
    }
    return false;
}

TEST(StorioDirectIO, AlignedTransfersSucceedUnalignedOnesFail)
{
    DiskTempDir dir;
    if (dir.onTmpfs())
        GTEST_SKIP() << "build tree on tmpfs: direct I/O is not checked there";
    const unsigned sector = strgGetSectorSize(dir.str().c_str());
    // Also keeps zero out of the division below, which rounds up to whole sectors: 2076672 is
    // already 507 sectors of 4096, while sectors of 8192 make it 254 of them, 2080768 bytes.
    ASSERT_GE(sector, 512u);
    // A camera frame padded to whole sectors, as the recorder writes them.
    const unsigned frame = (2076672 + sector - 1) / sector * sector;
    std::string path = dir.file("data");
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, true);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(OpenedWithDirect(path));
    ASSERT_TRUE(strgReserveFileSpace(handle, 4ull * frame));
    // The extra sector keeps a whole frame inside the buffer even when it is read from one byte
    // further on.
    AlignedBuffer buffer(frame + sector, sector);
    auto pattern = RandomBytes(frame + sector, 4);
    std::memcpy(buffer.data(), pattern.data(), pattern.size());

    unsigned done = 0;
    EXPECT_TRUE(strgWriteFile(handle, buffer.data(), frame, &done)) << OS_GetLastError();
    EXPECT_EQ(done, frame);
    EXPECT_TRUE(strgWriteFileAsync(handle, 0, buffer.data(), frame, frame));
    EXPECT_TRUE(strgWaitAsyncFileOp(handle, 0, &done)) << OS_GetLastError();
    EXPECT_EQ(done, frame);

    struct Unaligned
    {
        const char* name;
        const uint8_t* data;
        unsigned size;
        int64_t position;
    };
    // Each row breaks one of the three alignment rules and keeps the other two, so a failure
    // points to a single cause. All of them aim past the two good frames, within the reserved
    // space.
    const Unaligned cases[] = {
        {"buffer address off by one", buffer.data() + 1, frame, 2 * static_cast<int64_t>(frame)},
        {"length not whole sectors", buffer.data(), frame - 100, 2 * static_cast<int64_t>(frame)},
        {"position inside a sector", buffer.data(), sector, 2 * static_cast<int64_t>(frame) + 100},
    };
    for (const Unaligned& c : cases)
    {
        // strgWriteFile takes no offset and writes at the handle's position, so each row sets its
        // own.
        ASSERT_TRUE(strgSetFilePos(handle, c.position));
        OS_SetLastError(0);
        EXPECT_FALSE(strgWriteFile(handle, c.data, c.size, &done)) << c.name;
        EXPECT_EQ(OS_GetLastError(), static_cast<uint32_t>(EINVAL)) << c.name;
        // The variable still holds a whole frame from the writes above, so the first failing call
        // has to reset it.
        EXPECT_EQ(done, 0u) << c.name;
    }
    // Cuts the four reserved frames down to the two written, which the size check below relies on.
    ASSERT_TRUE(strgTrimFileSpace(handle, 2ull * frame));
    EXPECT_TRUE(strgCloseFile(handle, true));

    std::string content = acqtest::ReadFile(path);
    ASSERT_EQ(content.size(), 2ull * frame);
    EXPECT_EQ(std::memcmp(content.data(), pattern.data(), frame), 0);
    // Both writes came from the start of the same buffer, so the second frame is compared with the
    // same pattern.
    EXPECT_EQ(std::memcmp(content.data() + frame, pattern.data(), frame), 0);
}

}  // namespace
