// Log library: level filter, line cutting, the ring's free-space rules, the file (header, per-instance
// names, rotation), ReadLog, the console copy and the writer thread's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogLib/Log.h"
#include "LogLib/LogState.h"
#include "TestSupport.h"

namespace
{

const char* const kServerLog = "/Velt/Log/Server/";

// Length of the start header "\n\n-----   HH:MM   D/M/YYYY   v.4.2.1   -----\n\n" at the start of
// `text`, or 0 when the text does not start with one.
size_t HeaderLength(const std::string& text)
{
    size_t pos = 0;
    auto literal = [&](const char* expected) {
        size_t length = strlen(expected);
        if (text.compare(pos, length, expected) != 0)
            return false;
        pos += length;
        return true;
    };
    auto digits = [&](size_t least, size_t most) {
        size_t count = 0;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])) && count < most)
            ++pos, ++count;
        return count >= least;
    };
    bool ok = literal("\n\n-----   ") && digits(2, 2) && literal(":") && digits(2, 2) && literal("   ") &&
              digits(1, 2) && literal("/") && digits(1, 2) && literal("/") && digits(4, 4) &&
              literal("   v.4.2.1   -----\n\n");
    return ok ? pos : 0;
}

// Points standard output at a file (or at a given descriptor) for the lifetime of the object.
class StdoutRedirect
{
public:
    explicit StdoutRedirect(const std::filesystem::path& file)
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Swap(fd);
        close(fd);
    }
    explicit StdoutRedirect(int fd) { Swap(fd); }
    ~StdoutRedirect()
    {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    void Swap(int fd)
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    int m_saved = -1;
};

// Splits text into lines (without their line feeds); a last piece without a line feed is kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Removes the start header at the beginning of a log file; fails the test when it is missing.
std::string WithoutHeader(const std::string& text)
{
    size_t length = HeaderLength(text);
    EXPECT_NE(length, 0u) << "no start header in: " << text.substr(0, 80);
    return text.substr(length);
}

// Waits up to `limit` until the ring has room for `bytes` more. False when it never had.
bool RingGetsRoom(uint64_t bytes, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_ullLogBufWr.load() - g_ullLogBufRd.load() > LOG_RING_SIZE - bytes)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until the ring has room for `bytes` more, so that a test can log without any line being cut.
void WaitForRingRoom(uint64_t bytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_ullLogBufWr.load() - g_ullLogBufRd.load() > LOG_RING_SIZE - bytes)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "log writer does not drain the ring";
        std::this_thread::yield();
    }
}

class LogLibFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(g_pBuf.load(), nullptr) << "log left open by an earlier test"; }
    void TearDown() override
    {
        CloseLog();
        g_LogLevel = 0;
    }
    std::filesystem::path LogFile(const char* name = "Log.txt") const { return m_data.logDir() / name; }
    std::string Body(const char* name = "Log.txt") const { return WithoutHeader(acqtest::ReadFile(LogFile(name))); }

    acqtest::TempProgramData m_data;
    acqtest::TempDir m_scratch{"acq-logtest"};
};

TEST_F(LogLibFile, WritesOnlyLevelsAtOrAboveTheMinimum)
{
    struct Case
    {
        LOG_LEVEL minimum;
        LOG_LEVEL level;
        bool written;
    };
    const Case cases[] = {
        {2, 1, false},
        {2, LOG_LEVEL_ALWAYS, true},
        {2, 2, true},
        {0, 0, true},
        {1, 0, false},
        {-5, -1, true},
        {-5, -6, false},
        {LOG_LEVEL_ALWAYS, 2, false},
        {LOG_LEVEL_ALWAYS, LOG_LEVEL_ALWAYS, true},
    };
    StdoutRedirect console(m_scratch.path() / "console.txt");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    std::string expected;
    int index = 0;
    for (const Case& c : cases)
    {
        g_LogLevel = c.minimum;
        Log(c.level, "case %d", index);
        if (c.written)
            expected += std::string(c.level == 2 ? "ERROR: " : "") + "case " + std::to_string(index) + "\n";
        ++index;
    }
    CloseLog();
    EXPECT_EQ(Body(), expected);
    // The console gets the same lines, without the header.
    EXPECT_EQ(acqtest::ReadFile(m_scratch.path() / "console.txt"), expected);
}

TEST_F(LogLibFile, CutsLongLinesAt2047CharactersIncludingThePrefix)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    std::string text(3000, 'x');
    Log(1, "%s", text.c_str());
    Log(2, "%s", text.c_str());
    Log(2, "short %d", 7);
    CloseLog();
    std::vector<std::string> lines = Lines(Body());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(2047, 'x'));
    EXPECT_EQ(lines[1], "ERROR: " + std::string(2040, 'x'));
    EXPECT_EQ(lines[2], "ERROR: short 7");
}

TEST_F(LogLibFile, LoggedTextIsNeverTakenAsAFormat)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    Log(1, "%s", "100% %s %n %x");
    CloseLog();
    EXPECT_EQ(Body(), "100% %s %n %x\n");
}

TEST_F(LogLibFile, StartsEveryOpenWithAHeaderLine)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    Log(1, "first run");
    CloseLog();
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    Log(1, "second run");
    CloseLog();

    std::string text = acqtest::ReadFile(LogFile());
    std::string rest = WithoutHeader(text);
    ASSERT_EQ(rest.rfind("first run\n", 0), 0u) << rest;
    EXPECT_EQ(WithoutHeader(rest.substr(strlen("first run\n"))), "second run\n");
    // The header goes to the file only.
    EXPECT_EQ(acqtest::ReadFile(m_scratch.path() / "console.txt"), "first run\nsecond run\n");
}

TEST_F(LogLibFile, NamesTheFileAfterTheInstance)
{
    struct Case
    {
        unsigned instance;
        const char* file;
    };
    StdoutRedirect console(m_scratch.path() / "console.txt");
    for (Case c :
         {Case{0, "Log.txt"}, Case{1, "Log.txt"}, Case{2, "Log2.txt"}, Case{3, "Log3.txt"}, Case{12, "Log12.txt"}})
    {
        std::filesystem::remove(LogFile(c.file));
        ASSERT_EQ(OpenLog(kServerLog, c.instance), 1);
        Log(1, "instance %u", c.instance);
        CloseLog();
        EXPECT_EQ(Body(c.file), "instance " + std::to_string(c.instance) + "\n") << c.file;
    }
}

TEST_F(LogLibFile, DropsMessagesWhileNotOpen)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    Log(LOG_LEVEL_ALWAYS, "before open");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    Log(1, "while open");
    CloseLog();
    Log(LOG_LEVEL_ALWAYS, "after close");
    EXPECT_EQ(Body(), "while open\n");
    EXPECT_EQ(acqtest::ReadFile(m_scratch.path() / "console.txt"), "while open\n");
}

TEST_F(LogLibFile, FailsWithAMessageWhenTheDirectoryIsMissing)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    EXPECT_EQ(OpenLog("/No/Such/Dir/", 1), 0);
    EXPECT_EQ(g_pBuf.load(), nullptr);
    Log(LOG_LEVEL_ALWAYS, "dropped");
    fflush(stdout);
    std::string expected = "Cannot create log file " + m_data.path().string() + "/No/Such/Dir/Log.txt (2)\n";
    EXPECT_EQ(acqtest::ReadFile(m_scratch.path() / "console.txt"), expected);
}

TEST_F(LogLibFile, RotatesPast4MiBAtALineEnd)
{
    acqtest::WriteFile(LogFile("Log.old"), "older generation\n");
    acqtest::WriteFile(LogFile(), "earlier text\n");
    StdoutRedirect console("/dev/null");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    const std::string padding(990, 'a');
    const unsigned count = 4300;  // about 4.3 MB
    for (unsigned i = 0; i < count; ++i)
    {
        WaitForRingRoom(1100);
        Log(1, "line %06u %s", i, padding.c_str());
    }
    CloseLog();

    std::string old = acqtest::ReadFile(LogFile("Log.old"));
    std::string current = acqtest::ReadFile(LogFile());
    EXPECT_EQ(old.find("older generation"), std::string::npos) << "the older generation must be replaced";
    ASSERT_EQ(old.rfind("earlier text\n", 0), 0u);
    EXPECT_GT(old.size(), 4194304u);
    EXPECT_LT(old.size(), 4194304u + LOG_RING_SIZE + 1100);
    EXPECT_FALSE(current.empty());
    EXPECT_EQ(HeaderLength(current), 0u) << "the new file starts without a header";

    // Every line is whole in exactly one of the files, in order.
    std::vector<std::string> lines = Lines(WithoutHeader(old.substr(strlen("earlier text\n"))));
    ASSERT_EQ(old.back(), '\n');
    size_t inOld = lines.size();
    for (const std::string& line : Lines(current))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), count);
    EXPECT_GT(inOld, 0u);
    EXPECT_LT(inOld, count);
    for (unsigned i = 0; i < count; ++i)
    {
        char expected[16];
        snprintf(expected, sizeof(expected), "line %06u ", i);
        ASSERT_EQ(lines[i], expected + padding) << "line " << i;
    }
}

TEST_F(LogLibFile, EightThreadsAcrossARotationKeepLinesWholeAndInOrder)
{
    constexpr int kThreads = 8;
    constexpr unsigned kLinesPerThread = 2900;
    const std::string padding(180, 'p');  // lines of 192 bytes: about 4.45 MB in all
    std::filesystem::path consoleFile = m_scratch.path() / "console.txt";
    {
        StdoutRedirect console(consoleFile);
        ASSERT_EQ(OpenLog(kServerLog, 1), 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([t, &padding] {
                for (unsigned i = 0; i < kLinesPerThread; ++i)
                {
                    // Room for one line of every thread: none of them is ever cut.
                    WaitForRingRoom(kThreads * 200);
                    Log(1, "T%d %06u %s", t, i, padding.c_str());
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        CloseLog();  // drains what is still queued
    }

    std::string old = acqtest::ReadFile(LogFile("Log.old"));
    std::string current = acqtest::ReadFile(LogFile());
    ASSERT_FALSE(old.empty()) << "no rotation happened";
    std::vector<std::string> lines = Lines(WithoutHeader(old));
    ASSERT_EQ(old.back(), '\n') << "Log.old must end with a whole line";
    for (const std::string& line : Lines(current))
        lines.push_back(line);

    unsigned next[kThreads] = {};
    for (const std::string& line : lines)
    {
        // "T<thread> <six digits> <padding>", nothing more and nothing less.
        int thread = -1;
        unsigned sequence = 0;
        int consumed = 0;
        ASSERT_EQ(sscanf(line.c_str(), "T%1d %6u %n", &thread, &sequence, &consumed), 2)
            << "broken line: " << line.substr(0, 40);
        ASSERT_TRUE(thread >= 0 && thread < kThreads && consumed == 10 && line.substr(10) == padding)
            << "broken line: " << line.substr(0, 40);
        ASSERT_EQ(sequence, next[thread]) << "thread " << thread << " out of order";
        next[thread] = sequence + 1;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
    // The console saw the same lines in the same order.
    EXPECT_EQ(acqtest::ReadFile(consoleFile), WithoutHeader(old) + current);
}

TEST_F(LogLibFile, FailedRotationStopsTheFileButNeverBlocksTheCallers)
{
    std::filesystem::path consoleFile = m_scratch.path() / "console.txt";
    std::filesystem::path moved = m_data.path() / "Velt/Log/Moved";
    const std::string padding(990, 'b');
    {
        StdoutRedirect console(consoleFile);
        ASSERT_EQ(OpenLog(kServerLog, 1), 1);
        // With the directory gone, the rotation cannot create the new file.
        std::filesystem::rename(m_data.logDir(), moved);
        // Past 4 MiB the rotation fails and the writer ends: from then on nothing drains the ring.
        bool writerEnded = false;
        for (unsigned i = 0; i < 6000 && !writerEnded; ++i)
        {
            writerEnded = !RingGetsRoom(1100, std::chrono::milliseconds(2000));
            if (!writerEnded)
                Log(1, "line %06u %s", i, padding.c_str());
        }
        ASSERT_TRUE(writerEnded);
        // The writer has ended: the ring fills up and further lines are dropped at once.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            Log(1, "dropped %d %s", i, padding.c_str());
        CloseLog();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
    }
    std::string console = acqtest::ReadFile(consoleFile);
    std::string message = "Cannot create log file " + m_data.logDir().string() + "/Log.txt (2)\n";
    EXPECT_NE(console.find(message), std::string::npos);
    EXPECT_GT(acqtest::ReadFile(moved / "Log.txt").size(), 4194304u);
}

TEST_F(LogLibFile, ReadLogReturnsTheFileAfterTheCallersHeadroom)
{
    StdoutRedirect console(m_scratch.path() / "console.txt");
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    std::string content;
    for (int i = 0; content.size() < 1000; ++i)
        content += "text line " + std::to_string(i) + "\n";
    content.resize(1000);
    acqtest::WriteFile(LogFile(), content);

    char* block = nullptr;
    ASSERT_EQ(ReadLog(&block, 8), 1001u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block + 8, 1000), content);
    EXPECT_EQ(block[1008], 0);
    free(block);

    acqtest::WriteFile(LogFile(), "");
    ASSERT_EQ(ReadLog(&block, 8), 1u);
    EXPECT_EQ(block[8], 0);
    free(block);
}

TEST_F(LogLibFile, ReadLogWithoutAFileLogsTheDirectoryAndLeavesTheOutputAlone)
{
    // A directory name with format characters must come out literally.
    std::filesystem::create_directories(m_data.path() / "Velt/Log/100% %s %n");
    std::filesystem::path consoleFile = m_scratch.path() / "console.txt";
    {
        StdoutRedirect console(consoleFile);
        ASSERT_EQ(OpenLog("/Velt/Log/100% %s %n/", 1), 1);
        std::filesystem::remove(m_data.path() / "Velt/Log/100% %s %n/Log.txt");
        char marker = 0;
        char* block = &marker;
        EXPECT_EQ(ReadLog(&block, 8), 0u);
        EXPECT_EQ(block, &marker);
        CloseLog();
    }
    std::string expected =
        "ERROR: Config: Cannot open config file '" + m_data.path().string() + "/Velt/Log/100% %s %n/' (2)\n";
    EXPECT_EQ(acqtest::ReadFile(consoleFile), expected);
}

TEST_F(LogLibFile, ClosedStdoutTurnsTheConsoleOffInsteadOfKillingTheProcess)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody will ever read: writes fail with EPIPE
    auto oldHandler = signal(SIGPIPE, SIG_DFL);
    {
        StdoutRedirect console(fds[1]);
        ASSERT_EQ(OpenLog(kServerLog, 1), 1);
        Log(1, "first");
        WaitForRingRoom(LOG_RING_SIZE);
        Log(1, "second");
        CloseLog();
    }
    close(fds[1]);
    signal(SIGPIPE, oldHandler);
    EXPECT_EQ(g_hLogConsole.load(), -1);
    EXPECT_EQ(Body(), "first\nsecond\n");
}

TEST_F(LogLibFile, CloseLogEndsAWriterBlockedOnAFullConsole)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // Fill the pipe, then leave its write end blocking: the writer's console write will hang.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'f');
    while (write(fds[1], chunk.data(), chunk.size()) > 0)
    {}
    fcntl(fds[1], F_SETFL, 0);

    auto start = std::chrono::steady_clock::now();
    {
        StdoutRedirect console(fds[1]);
        ASSERT_EQ(OpenLog(kServerLog, 1), 1);
        Log(1, "reaches the file before the console blocks");
        CloseLog();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fds[0]);
    close(fds[1]);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(Body(), "reaches the file before the console blocks\n");

    // The cancelled writer held no lock: stdio and a new log still work.
    printf("%s", "");
    fflush(stdout);
    ASSERT_EQ(OpenLog(kServerLog, 1), 1);
    Log(1, "after restart");
    CloseLog();
    EXPECT_NE(acqtest::ReadFile(LogFile()).find("after restart\n"), std::string::npos);
}

// The ring's free-space rules, checked without a writer thread: the test owns the ring and sets
// the positions so that the free space and the write index are as the case needs.
class LogLibRing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_pBuf.load(), nullptr);
        g_LogLevel = 0;
        memset(m_ring, '#', sizeof(m_ring));
    }
    void TearDown() override
    {
        g_pBuf = nullptr;
        g_ullLogBufWr = 0;
        g_ullLogBufRd = 0;
    }
    // Queues `text` at `level` with `freeBytes` free and the write index at `writeIndex`; returns
    // the bytes that entered the ring.
    std::string Queue(LOG_LEVEL level, const char* text, uint64_t freeBytes, uint64_t writeIndex)
    {
        uint64_t write = 3 * LOG_RING_SIZE + writeIndex;
        g_ullLogBufWr = write;
        g_ullLogBufRd = write - (LOG_RING_SIZE - freeBytes);
        g_pBuf = m_ring;
        Log(level, "%s", text);
        g_pBuf = nullptr;
        uint64_t queued = g_ullLogBufWr - write;
        std::string bytes;
        for (uint64_t i = 0; i < queued; ++i)
            bytes += m_ring[(write + i) & (LOG_RING_SIZE - 1)];
        return bytes;
    }

    char m_ring[LOG_RING_SIZE];
};

TEST_F(LogLibRing, CutsOrDropsWhatDoesNotFit)
{
    struct Case
    {
        LOG_LEVEL level;
        uint64_t freeBytes;
        uint64_t writeIndex;
        const char* queued;
    };
    const char* text = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
    const Case cases[] = {
        {1, LOG_RING_SIZE, 0, "ABCDEFGHIJKLMNOPQRST\n"},
        {1, 22, 100, "ABCDEFGHIJKLMNOPQRST\n"},
        {1, 21, 100, "ABCDEFGHIJKLMNOPQRS\n"},
        {1, 10, 100, "ABCDEFGH\n"},
        {1, 3, 100, "A\n"},
        {1, 2, 100, "\n"},
        {1, 1, 100, "\n"},
        {1, 0, 100, ""},
        {2, 10, 100, "ERROR: A\n"},
        {1, 30, LOG_RING_SIZE - 4, "ABCDEFGHIJKLMNOPQRST\n"},  // wraps around the storage end
        {1, 10, LOG_RING_SIZE - 1, "ABCDEFGH\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Queue(c.level, text, c.freeBytes, c.writeIndex), c.queued)
            << "free " << c.freeBytes << " at index " << c.writeIndex;
        // At least one byte stays free whenever the line could be given its line feed.
        if (c.freeBytes >= 2)
        {
            EXPECT_GE(LOG_RING_SIZE + g_ullLogBufRd - g_ullLogBufWr, 1u);
        }
    }
}

TEST_F(LogLibRing, WrappedLineLandsAtTheEndAndTheStartOfTheStorage)
{
    EXPECT_EQ(Queue(1, "ABCDEFGHIJKLMNOPQRST", 30, LOG_RING_SIZE - 4), "ABCDEFGHIJKLMNOPQRST\n");
    EXPECT_EQ(std::string(m_ring + LOG_RING_SIZE - 4, 4), "ABCD");
    EXPECT_EQ(std::string(m_ring, 17), "EFGHIJKLMNOPQRST\n");
    EXPECT_EQ(m_ring[17], '#');
}

}  // namespace
