// System queries and small services: paths, GUIDs, aligned memory, lower-casing, the
// performance counter, memory information, key state and the debug break.
#include "sysport/sysport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

// Allocation failures must come back as null here instead of ending the sanitized test.
extern "C" const char* __asan_default_options()
{
    // The AddressSanitizer runtime looks up this function by name at start-up. By default it ends
    // the process on an impossible allocation size, which the realloc test asks for on purpose.
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options()
{
    // The same setting for ThreadSanitizer, whose runtime has a hook of its own.
    return "allocator_may_return_null=1";
}

namespace
{

// The array is copied into the returned string, so the result outlives the local buffer. A failed
// query is recorded but does not stop the calling test.
std::string ProgramDataPath()
{
    char buffer[4096];
    EXPECT_EQ(OS_GetProgramDataPath(buffer, sizeof(buffer)), 1);
    return buffer;
}

TEST(SysportProgramData, EtcUnlessTheOverrideIsSet)
{
    acqtest::ScopedEnv restore("ACQ_PROGRAM_DATA", "");
    // Unset and empty are tested apart, because getenv() returns null for the first and an empty
    // string for the second.
    unsetenv("ACQ_PROGRAM_DATA");
    EXPECT_EQ(ProgramDataPath(), "/etc");
    setenv("ACQ_PROGRAM_DATA", "", 1);
    EXPECT_EQ(ProgramDataPath(), "/etc") << "an empty override counts as unset";

    // Two different directories, so that a value remembered from the first call would be noticed.
    acqtest::TempDir first("sysport-pd"), second("sysport-pd");
    setenv("ACQ_PROGRAM_DATA", first.str().c_str(), 1);
    EXPECT_EQ(ProgramDataPath(), first.str());
    setenv("ACQ_PROGRAM_DATA", second.str().c_str(), 1);
    EXPECT_EQ(ProgramDataPath(), second.str()) << "the variable is read at every call";
}

TEST(SysportProgramData, APathThatDoesNotFitIsNotCut)
{
    acqtest::ScopedEnv override("ACQ_PROGRAM_DATA", "/tmp/some/program/data");
    // Filled beforehand, so an empty string afterwards proves that the call cleared the buffer
    // when it failed.
    char buffer[8] = "garbage";
    EXPECT_EQ(OS_GetProgramDataPath(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "") << "a cut path names another directory";
    unsetenv("ACQ_PROGRAM_DATA");
    // Four characters and the terminator: the smallest buffer that holds "/etc" must be enough.
    char exact[5];
    EXPECT_EQ(OS_GetProgramDataPath(exact, sizeof(exact)), 1);
    EXPECT_STREQ(exact, "/etc");
}

TEST(SysportExePath, DirectoryOfTheRunningProgramWithSeparator)
{
    char buffer[4096];
    OS_GetExePath(buffer, sizeof(buffer));
    char exe[PATH_MAX];
    // readlink() adds no terminator, which is why the string below is built from the returned
    // size.
    ssize_t size = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(size, 0);
    std::string program(exe, static_cast<size_t>(size));
    // The + 1 keeps the separator: "/a/b/test" gives "/a/b/".
    std::string expected = program.substr(0, program.rfind('/') + 1);
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(expected.back(), '/');

    // The directory must fit in length - 1 characters.
    std::string exact(expected.size() + 1, 'x');
    // One byte more than the text, for the terminator. The 'x' filling would show if none were
    // written.
    OS_GetExePath(exact.data(), static_cast<uint32_t>(exact.size()));
    EXPECT_STREQ(exact.c_str(), expected.c_str());
    // One byte less than needed: the result must be empty, not a directory name without its end.
    std::string tooShort(expected.size(), 'x');
    OS_GetExePath(tooShort.data(), static_cast<uint32_t>(tooShort.size()));
    EXPECT_STREQ(tooShort.c_str(), "");
}

TEST(SysportGuid, TextFormAndEquality)
{
    GUID known{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0xA5, 0xB6, 0xC7, 0xD8}};
    char text[OS_GUID_TEXT_SIZE];
    ASSERT_EQ(OS_GUIDToText(&known, text, sizeof(text)), 1);
    // The first three fields are printed as numbers, highest digit first; the last eight bytes
    // follow in memory order, split into two and six.
    EXPECT_STREQ(text, "12345678-9ABC-DEF0-0102-0304A5B6C7D8");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&known);
    // So the first byte in memory is 0x78 although the text begins with 12, and dumping the bytes
    // in order would give a different text.
    EXPECT_EQ(bytes[0], 0x78) << "Data1 is little-endian in memory";
    // One byte too few for the text and its terminator.
    char small[OS_GUID_TEXT_SIZE - 1];
    EXPECT_EQ(OS_GUIDToText(&known, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");

    GUID copy = known;
    EXPECT_TRUE(copy == known);
    // Changes one bit in each of the 16 bytes in turn, so a comparison that leaves out a field or
    // a byte is caught.
    for (size_t i = 0; i < sizeof(GUID); ++i)
    {
        GUID changed = known;
        reinterpret_cast<unsigned char*>(&changed)[i] ^= 0x10;
        EXPECT_FALSE(changed == known) << "byte " << i;
    }
}

TEST(SysportGuid, GeneratedGuidsAreRandomRfc4122)
{
    // 8-4-4-4-12 upper-case hexadecimal digits; version 4 (random), variant 10xx.
    auto wellFormed = [](const std::string& text) {
        // 32 digits and 4 dashes.
        if (text.size() != 36)
            return false;
        for (size_t i = 0; i < text.size(); ++i)
        {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == '-'))
                return false;
            if (!dash && !std::isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'A' || text[i] > 'F'))
                return false;
        }
        // Index 14 is the first digit of the third group and holds the version. Index 19 starts
        // the fourth group, where the variant bits 10xx allow 8, 9, A or B. strchr() would also
        // match a terminator, but the loop has already refused anything that is not a digit there.
        return text[14] == '4' && std::strchr("89AB", text[19]) != nullptr;
    };
    // Duplicates collapse in the set, so 100 entries mean 100 different GUIDs.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        GUID guid;
        OS_CreateGUID(&guid);
        char text[OS_GUID_TEXT_SIZE];
        OS_GUIDToText(&guid, text, sizeof(text));
        EXPECT_TRUE(wellFormed(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(SysportAlignedMemory, AddressesAreMultiplesOfTheAlignment)
{
    struct Case
    {
        unsigned long size, alignment;
    };
    // Includes alignments smaller than a pointer (1 and 2), which posix_memalign() does not accept
    // as they are, and alignments larger than the block.
    for (Case c : {Case{100, 64}, Case{1, 4096}, Case{4096, 16}, Case{10, 1}, Case{3, 2}, Case{1 << 20, 2 << 20}})
    {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.alignment));
        void* block = _aligned_malloc(c.size, c.alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        // Writes the whole block, so that a sanitizer reports one that is shorter than requested.
        std::memset(block, 0x5A, c.size);
        _aligned_free(block);
    }
    // 48 is 32 + 16. Such an alignment must give null and not be rounded.
    EXPECT_EQ(_aligned_malloc(100, 48), nullptr) << "not a power of two";
    EXPECT_EQ(_aligned_malloc(100, 0), nullptr);
    _aligned_free(nullptr);
}

TEST(SysportAlignedMemory, ReallocKeepsContentsAndAlignment)
{
    unsigned char* block = static_cast<unsigned char*>(_aligned_malloc(256, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 256; ++i)
        block[i] = static_cast<unsigned char>(i);

    // Grows the block and raises its alignment from 64 to 4096 at once. After success only the new
    // pointer may be used.
    unsigned char* grown = static_cast<unsigned char*>(_aligned_realloc(block, 100000, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 4096, 0u);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(grown[i], i) << "byte " << i;

    // When shrinking, only the bytes that still fit can be kept, so 16 are compared.
    unsigned char* shrunk = static_cast<unsigned char*>(_aligned_realloc(grown, 16, 32));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(shrunk) % 32, 0u);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(shrunk[i], i);

    // A failed realloc returns null and leaves the old block valid.
    EXPECT_EQ(_aligned_realloc(shrunk, ULONG_MAX / 2, 64), nullptr);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(shrunk[i], i);
    // The failed call did not take the block over, so it is still the caller's to free.
    _aligned_free(shrunk);

    // A null block makes the call a plain allocation.
    void* fresh = _aligned_realloc(nullptr, 64, 128);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 128, 0u);
    _aligned_free(fresh);
}

TEST(SysportStrlwr, LowerCasesInPlace)
{
    // An array and not a pointer to a literal, because the text is changed in place.
    char text[] = "MiXeD Case-123 ÄÖ\t";
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "mixed case-123 ÄÖ\t") << "bytes outside ASCII stay as they are in the C locale";
    EXPECT_EQ(strlwr(nullptr), nullptr);
}

TEST(SysportPerformanceCounter, MonotonicAtTheStatedFrequency)
{
    uint64_t frequency = OS_QueryPerformanceFrequency();
    ASSERT_GT(frequency, 0u);
    // The frequency must not change, or differences between counter values could not be converted
    // to seconds.
    EXPECT_EQ(OS_QueryPerformanceFrequency(), frequency);

    uint64_t previous = OS_QueryPerformanceCounter();
    for (int i = 0; i < 100000; ++i)
    {
        uint64_t now = OS_QueryPerformanceCounter();
        // Equal values are allowed, as two reads can fall within the same tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
    uint64_t start = OS_QueryPerformanceCounter();
    OS_Sleep(200);
    double seconds = static_cast<double>(OS_QueryPerformanceCounter() - start) / static_cast<double>(frequency);
    // The lower bound is slightly under the 200 ms slept to allow for rounding; the wide upper
    // bound tolerates a loaded machine but would expose a frequency wrong by a factor of 1000.
    EXPECT_GE(seconds, 0.19);
    EXPECT_LT(seconds, 5.0);
}

TEST(SysportMemoryInfo, TotalAndFreeInBytes)
{
    unsigned long total = 0, available = 0;
    OS_GetPhysicalMemoryInfo(&total, &available);
    EXPECT_GT(total, 64ul << 20);
    EXPECT_GT(available, 0ul);
    EXPECT_LE(available, total);
}

TEST(SysportMemoryInfo, AvailableMemoryIsTheKernelsEstimateWithinTheMachine)
{
    unsigned long total = 0;
    // The second result is not wanted here, so null must be accepted for it.
    OS_GetPhysicalMemoryInfo(&total, nullptr);
    const uint64_t available = OS_GetAvailableMemory();
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, uint64_t(total));
    // MemAvailable counts reclaimable caches that free memory leaves out; it moves between reads.
    uint64_t estimate = 0;
    std::ifstream meminfo("/proc/meminfo");
    // Reads word by word until the key turns up and then takes the number after it, which is in
    // units of 1024 bytes.
    for (std::string key; meminfo >> key;)
        if (key == "MemAvailable:" && meminfo >> estimate)
            break;
    ASSERT_GT(estimate, 0u);
    // The 64 MiB are slack for the time between the two reads. Only an upper bound is checked,
    // since control group limits may push the result far below the estimate.
    EXPECT_LE(available, estimate * 1024 + (64ull << 20));
}

TEST(SysportKeyboard, EveryKeyReadsAsNotPressed)
{
    for (int key : {0, 0x1B, 0x41, 0xFF})
        EXPECT_EQ(OS_GetAsyncKeyState(key), 0);
}

TEST(SysportDebugBreakDeathTest, EndsTheProcessWithTheInterruptSignal)
{
    // In this style the child runs the test program anew instead of going on from a bare fork,
    // which is unreliable once other threads exist. The second case below installs a handler that
    // merely returns: if the signal were delivered to it, the child would reach _Exit(0) and the
    // check for death by SIGINT would fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OS_DebugBreak(), ::testing::KilledBySignal(SIGINT), "");
    // Also in a program that takes SIGINT as a request to end normally.
    EXPECT_EXIT(
        {
            signal(SIGINT, [](int) {});
            OS_DebugBreak();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
