// The slot table: 511 handles shared by files, searches and copies, first-in first-out reuse,
// and handles that are zero, out of range, released or of the wrong kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "StorioTestSupport.h"

namespace
{

using storiotest::DiskTempDir;

// A handle is a slot number carried in a pointer. It is never dereferenced here, only converted
// back for comparing and printing.
uintptr_t Index(void* handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

// The reverse of Index, used to build handles that no open ever returned.
void* Handle(uintptr_t index)
{
    return reinterpret_cast<void*>(index);
}

// Needs a separate program because the order of free slots depends on everything opened before.
// Other tests in this process may already have moved index 1 to the back, while a new process
// starts with the untouched queue.
TEST(StorioSlotTable, FreshProcessHandsOutOneThenQueuesTheFreedIndexAtTheBack)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("probe"), "x");
    std::string command = (acqtest::OutputDir() / "storio_fresh_probe").string() + " " + dir.file("probe");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
    EXPECT_EQ(pclose(pipe), 0);
    // open -> 1, close 1, open -> 2, search -> 3, copy -> 4
    EXPECT_STREQ(line, "1 2 3 4\n");
}

// The order counts: AllSlotsTakenThenEnomemAndFifoReuse turns i % 3 into a kind.
enum class Kind
{
    File,
    Search,
    Copy
};

struct Held
{
    Kind kind;
    void* handle;
};

// Expects a file "f" in the directory. The file kind opens it, and the search kind needs at least
// one match, as a search without results returns no handle.
void* OpenKind(Kind kind, const DiskTempDir& dir)
{
    switch (kind)
    {
    case Kind::File: return strgOpenFileForRead(dir.file("f").data(), false);
    case Kind::Search: return strgFindFileFirst((dir.str() + "/*").c_str(), nullptr, 0, nullptr, nullptr);
    case Kind::Copy: return strgCreateFastFileCopy();
    }
    return nullptr;
}

void CloseKind(const Held& held)
{
    switch (held.kind)
    {
    case Kind::File: EXPECT_TRUE(strgCloseFile(held.handle, false)); break;
    case Kind::Search: strgFindFileClose(held.handle); break;
    case Kind::Copy: strgCloseFastFileCopy(held.handle); break;
    }
}

TEST(StorioSlotTable, AllSlotsTakenThenEnomemAndFifoReuse)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "data");
    std::vector<Held> held;
    // Files, searches and copies draw from the same 511 slots.
    for (int i = 0; i < 511; ++i)
    {
        // Rotates through the kinds: of 511 opens, 171 are files, 170 searches and 170 copies.
        Kind kind = static_cast<Kind>(i % 3);
        void* handle = OpenKind(kind, dir);
        ASSERT_NE(handle, nullptr) << "open " << i << " failed, last error " << OS_GetLastError();
        held.push_back({kind, handle});
    }
    // 511 different values with smallest 1 and largest 511 can only be every index from 1 to 511,
    // each handed out once.
    std::set<uintptr_t> indices;
    for (const Held& h : held)
        indices.insert(Index(h.handle));
    EXPECT_EQ(indices.size(), 511u);
    EXPECT_EQ(*indices.begin(), 1u);
    EXPECT_EQ(*indices.rbegin(), 511u);

    using Opener = std::function<void*()>;
    const std::vector<std::pair<const char*, Opener>> openers = {
        {"file", [&] { return OpenKind(Kind::File, dir); }},
        {"write file", [&] { return strgOpenFileForWrite(dir.file("g").data(), STRG_CREATE_ALWAYS, false); }},
        {"search", [&] { return OpenKind(Kind::Search, dir); }},
        {"fast copy", [&] { return OpenKind(Kind::Copy, dir); }},
    };
    for (const auto& [name, open] : openers)
    {
        OS_SetLastError(0);
        EXPECT_EQ(open(), nullptr) << name;
        // 12 is ENOMEM. It has no storage code of its own, so the translated code is the general
        // one.
        EXPECT_EQ(OS_GetLastError(), 12u) << name;
        EXPECT_EQ(strgGetLastError(), STRG_ERROR_OTHER) << name;
    }

    // Release three slots in the order 20, 10, 30: the next opens get them back in that order,
    // whatever kind they held before.
    const size_t order[] = {20, 10, 30};
    // These are positions in held, not slot numbers. They are out of numeric order so that a table
    // handing out the lowest free index would fail.
    for (size_t i : order)
        CloseKind(held[i]);
    // held[20] was a copy, held[10] a search and held[30] a file. The new kinds make the last two
    // slots change their kind.
    const Kind next[] = {Kind::Copy, Kind::File, Kind::Search};
    for (int n = 0; n < 3; ++n)
    {
        void* handle = OpenKind(next[n], dir);
        EXPECT_EQ(Index(handle), Index(held[order[n]].handle));
        // Records the new kind, so the cleanup below closes the slot with the matching call.
        held[order[n]] = {next[n], handle};
    }
    for (const Held& h : held)
        CloseKind(h);
    // Every slot is free again.
    std::vector<Held> again;
    // Takes slots until none is left. A slot lost during the reuse above would make the count fall
    // short of 511.
    while (void* handle = OpenKind(Kind::Copy, dir))
        again.push_back({Kind::Copy, handle});
    EXPECT_EQ(again.size(), 511u);
    for (const Held& h : again)
        CloseKind(h);
}

// Every call with a bad handle: what it returns is checked by the case, the last error here.
struct BadHandleCase
{
    const char* name;
    std::function<bool(void*)> call;  // true when the call reported failure
};

std::vector<BadHandleCase> BadHandleCases()
{
    // Static because the returned lambdas use it after this function has ended.
    static char buffer[4096];
    return {
        {"strgCloseFile", [](void* h) { return !strgCloseFile(h, true); }},
        {"strgSetFilePos", [](void* h) { return !strgSetFilePos(h, 0); }},
        {"strgGetFileSize",
         [](void* h) {
             // Starts at a value other than 0, so the case passes only if the call clears the
             // output although it fails. The read and write cases do the same with their counts.
             uint64_t s = 7;
             return !strgGetFileSize(h, &s) && s == 0;
         }},
        {"strgReserveFileSpace", [](void* h) { return !strgReserveFileSpace(h, 4096); }},
        {"strgTrimFileSpace", [](void* h) { return !strgTrimFileSpace(h, 0); }},
        {"strgReadFile",
         [](void* h) {
             unsigned d = 7;
             return !strgReadFile(h, buffer, 16, &d) && d == 0;
         }},
        {"strgWriteFile",
         [](void* h) {
             unsigned d = 7;
             return !strgWriteFile(h, buffer, 16, &d) && d == 0;
         }},
        {"strgReadFileAsync", [](void* h) { return !strgReadFileAsync(h, 0, buffer, 0, 16); }},
        {"strgWriteFileAsync", [](void* h) { return !strgWriteFileAsync(h, 0, buffer, 0, 16); }},
        {"strgWaitAsyncFileOp", [](void* h) { return !strgWaitAsyncFileOp(h, 0); }},
        {"strgFindFileNext", [](void* h) { return !strgFindFileNext(h, buffer, 64, nullptr, nullptr); }},
        {"strgFastFileCopy",
         [](void* h) {
             return !strgFastFileCopy(h, "/nonexistent-a", "/nonexistent-b", 0, nullptr, nullptr, nullptr);
         }},
        {"strgFindFileClose",
         [](void* h) {
             // This call returns nothing to judge, so the case always passes; what counts is what
             // the tests check around it, such as the last error for a zero handle.
             strgFindFileClose(h);
             return true;
         }},
        {"strgCloseFastFileCopy",
         [](void* h) {
             strgCloseFastFileCopy(h);
             return true;
         }},
    };
}

TEST(StorioSlotTable, ZeroHandleFailsWithoutTouchingTheLastError)
{
    for (const auto& c : BadHandleCases())
    {
        // The zero handle is what a failed open returns. Calls on it fail quietly, so the error of
        // that open is still there to be read; other bad handles set 9.
        OS_SetLastError(4242);
        EXPECT_TRUE(c.call(nullptr)) << c.name;
        EXPECT_EQ(OS_GetLastError(), 4242u) << c.name;
    }
}

TEST(StorioSlotTable, OutOfRangeReleasedAndWrongKindHandlesFailWithEbadf)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "0123456789");
    void* released = strgOpenFileForRead(dir.file("f").data(), false);
    ASSERT_NE(released, nullptr);
    // The freed index goes to the back of the queue, so the three opens below take other slots and
    // this one stays free while the bad calls run.
    ASSERT_TRUE(strgCloseFile(released, false));
    // A live file and a live search whose state must survive every bad call.
    void* file = strgOpenFileForWrite(dir.file("f").data(), STRG_OPEN_EXISTING, false);
    void* search = strgFindFileFirst((dir.str() + "/*").c_str(), nullptr, 0, nullptr, nullptr);
    void* copy = strgCreateFastFileCopy();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(search, nullptr);
    ASSERT_NE(copy, nullptr);

    // 512 is the first value above the table, and the huge one has all bits set, which would
    // expose a range check done after narrowing.
    const std::vector<std::pair<const char*, void*>> handles = {
        {"512", Handle(512)},
        {"huge", Handle(~uintptr_t(0))},
        {"released", released},
    };
    for (const auto& [handleName, handle] : handles)
    {
        for (const auto& c : BadHandleCases())
        {
            OS_SetLastError(0);
            EXPECT_TRUE(c.call(handle)) << c.name << " on " << handleName;
            // The two closing calls without a result are left out, as no last error is demanded of
            // them.
            if (std::string(c.name) != "strgFindFileClose" && std::string(c.name) != "strgCloseFastFileCopy")
            {
                EXPECT_EQ(OS_GetLastError(), 9u) << c.name << " on " << handleName;
            }
        }
    }
    // File calls on a search or copy handle, search calls on a file handle.
    OS_SetLastError(0);
    EXPECT_FALSE(strgCloseFile(search, false));
    EXPECT_EQ(OS_GetLastError(), 9u);
    OS_SetLastError(0);
    EXPECT_FALSE(strgWriteFile(copy, "x", 1, nullptr));
    EXPECT_EQ(OS_GetLastError(), 9u);
    OS_SetLastError(0);
    EXPECT_FALSE(strgFindFileNext(file, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(OS_GetLastError(), 9u);
    strgFindFileClose(file);        // must not close the file
    strgCloseFastFileCopy(search);  // must not release the search

    // The live handles still work.
    unsigned done = 0;
    // The file was never moved from position 0 by the refused calls, so "AB" replaces "01" and the
    // other eight bytes stay.
    EXPECT_TRUE(strgWriteFile(file, "AB", 2, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_TRUE(strgCloseFile(file, true));
    EXPECT_EQ(acqtest::ReadFile(dir.file("f")), "AB23456789");
    char name[64];
    EXPECT_FALSE(strgFindFileNext(search, name, sizeof(name), nullptr, nullptr));  // one item only, already delivered
    strgFindFileClose(search);
    strgCloseFastFileCopy(copy);
    // A second close of the same handle is refused.
    OS_SetLastError(0);
    // Nothing was opened since the close, so the slot is still empty and the old handle must be
    // refused.
    EXPECT_FALSE(strgCloseFile(file, false));
    EXPECT_EQ(OS_GetLastError(), 9u);
}

TEST(StorioSlotTable, FreeFileIdxRefusesLiveAndQueuedIndices)
{
    DiskTempDir dir;
    acqtest::WriteFile(dir.file("f"), "x");
    void* file = strgOpenFileForRead(dir.file("f").data(), false);
    ASSERT_NE(file, nullptr);
    FreeFileIdx(Index(file));  // live: refused, the next opener must not get it
    // 0 and 600 lie outside the range of 1 to 511 and must not enter the free queue.
    FreeFileIdx(0);
    FreeFileIdx(600);
    std::set<uintptr_t> seen;
    std::vector<void*> all;
    while (void* h = strgCreateFastFileCopy())
    {
        // An index queued twice would be given to two owners; the set notices the second one.
        EXPECT_TRUE(seen.insert(Index(h)).second) << "index handed out twice: " << Index(h);
        all.push_back(h);
    }
    // One of the 511 slots is held by the file, leaving 510. Had the live index been queued, the
    // count would be higher and the file's slot would be among those seen.
    EXPECT_EQ(all.size(), 510u);
    EXPECT_EQ(seen.count(Index(file)), 0u);
    for (void* h : all)
        strgCloseFastFileCopy(h);
    // Closing succeeds only if the refused release left the slot in use.
    EXPECT_TRUE(strgCloseFile(file, false));
}

}  // namespace
