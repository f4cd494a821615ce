// The entries of a PROCESS_START body: what is taken, what is refused, and the parser on random and
// hostile bodies. Every body lies in a heap block of exactly its size, so that AddressSanitizer sees
// a read past it (run under -DACQ_ASAN=ON). bin/ProcessEntriesFuzzer (clang builds) runs the same
// target under libFuzzer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ProcessEntriesFuzzTarget.h"
#include "Node/Process/ProcessEntries.h"

namespace
{

// Lays out one entry as the parser reads it: the fixed RECORDED_DEVICE_INFO with type at offset 0
// and number at 4, then the path and its NUL. The path "/a/b" adds 5 bytes to the fixed part; fill
// sets the fixed bytes that are not written here.
std::vector<uint8_t> EntryBytes(uint32_t type, uint32_t number, const std::string& path, uint8_t fill = 0)
{
    std::vector<uint8_t> bytes(sizeof(RECORDED_DEVICE_INFO) + path.size() + 1, fill);
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 4, &number, 4);
    std::memcpy(bytes.data() + sizeof(RECORDED_DEVICE_INFO), path.data(), path.size());
    bytes.back() = 0;
    return bytes;
}

struct ParseCase
{
    const char* title;
    std::vector<std::vector<uint8_t>> entries;
    std::vector<uint8_t> trailing;
    // Handed to Parse as it is, so it may disagree with the number of entries.
    uint32_t count;
    bool accepted;
    std::vector<std::string> paths;  // when accepted
};

// gtest prints a failing parameter through this, giving the title instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ParseCase& c)
{
    return out << c.title;
}

class ProcessEntriesParse : public ::testing::TestWithParam<ParseCase>
{};

TEST_P(ProcessEntriesParse, TakesOnlyWhatLiesInTheBody)
{
    const ParseCase& c = GetParam();
    std::vector<uint8_t> body;
    for (const std::vector<uint8_t>& entry : c.entries)
        body.insert(body.end(), entry.begin(), entry.end());
    body.insert(body.end(), c.trailing.begin(), c.trailing.end());
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() ? body.size() : 1]);
    if (!body.empty())
        std::memcpy(exact.get(), body.data(), body.size());

    // Starts with three leftover devices: a refusal has to clear them, and an accepted body has to
    // replace them, not append to them.
    std::vector<PROCESS_DEVICE> devices(3);
    EXPECT_EQ(ProcessEntries::Parse(exact.get(), c.count, body.size(), &devices), c.accepted);
    if (!c.accepted)
    {
        EXPECT_TRUE(devices.empty());
        return;
    }
    // Fatal, because the loop indexes c.paths by the device's position.
    ASSERT_EQ(devices.size(), c.paths.size());
    for (size_t i = 0; i < devices.size(); ++i)
    {
        EXPECT_EQ(devices[i].path, c.paths[i]);
        // Accepted cases must number their entries from 1 in order.
        EXPECT_EQ(devices[i].deviceNumber, i + 1);
        EXPECT_FALSE(devices[i].remote);
    }
}

// Accepted paths come back normalized: backslashes turn into slashes and runs of slashes shrink to
// one. The 2047 and 2048 character cases sit on both sides of the length limit, where the NUL
// takes the last place. The 600-character path leaves plenty of bytes in the body, so the cut
// second entry has to be found by walking the entries.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessEntriesParse,
    ::testing::Values(
        ParseCase{"two entries", {EntryBytes(0, 1, "/a/b"), EntryBytes(0, 2, "c")}, {}, 2, true, {"/a/b", "c"}},
        ParseCase{"backslashes and doubled separators",
                  {EntryBytes(0, 1, "\\\\host\\share//scene\\")},
                  {},
                  1,
                  true,
                  {"/host/share/scene/"}},
        ParseCase{"empty path", {EntryBytes(1, 1, "")}, {}, 1, true, {""}},
        ParseCase{"no entries", {}, {1, 2, 3}, 0, true, {}},
        ParseCase{
            "bytes after the counted entries", {EntryBytes(0, 1, "x"), EntryBytes(0, 2, "y")}, {}, 1, true, {"x"}},
        ParseCase{"path of 2047 characters",
                  {EntryBytes(0, 1, std::string(2047, 'p'))},
                  {},
                  1,
                  true,
                  {std::string(2047, 'p')}},
        ParseCase{"path of 2048 characters", {EntryBytes(0, 1, std::string(2048, 'p'))}, {}, 1, false, {}},
        ParseCase{"count beyond the body", {EntryBytes(0, 1, "x")}, {}, 2, false, {}},
        ParseCase{"count that wraps 32 bits", {EntryBytes(0, 1, "x")}, {}, 0xFFFFFFFFu, false, {}},
        ParseCase{"second entry's fixed part cut",
                  {EntryBytes(0, 1, std::string(600, 'a')), std::vector<uint8_t>(300, 7)},
                  {},
                  2,
                  false,
                  {}},
        ParseCase{
            "path without a NUL", {std::vector<uint8_t>(sizeof(RECORDED_DEVICE_INFO) + 20, 'z')}, {}, 1, false, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // gtest allows only letters, digits and underscores in a name, so "two entries" becomes
        // "two_entries". Titles must stay distinct after this replacement.
        std::string name;
        for (const char* c = info.param.title; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(ProcessEntriesFuzz, RandomBodiesWithPathsCountsAndCuts)
{
    // The fixed seed repeats the same inputs on each run. The test has no expectations of its own:
    // a broken check aborts inside the target.
    std::mt19937 random(9105);
    for (int round = 0; round < 20000; ++round)
    {
        std::vector<uint8_t> input;
        const size_t length = random() % 3000;
        // About one byte in five is forced to zero, so that NULs turn up often enough to end
        // paths.
        for (size_t i = 0; i < length; ++i)
            input.push_back(static_cast<uint8_t>(random() % 5 ? random() : 0));
        RunProcessEntriesFuzzInput(input.data(), input.size());
    }
}

// Starts from valid entries so that the parser gets past the first checks, then damages each
// non-empty body once. An empty body is left alone, as the modulo by its size would divide by
// zero.
TEST(ProcessEntriesFuzz, WellFormedBodiesWithHostileCountsAndBytes)
{
    std::mt19937 random(4310);
    const uint32_t hostile[] = {0, 1, 2, 3, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<uint8_t> body;
        const uint32_t entries = random() % 4;
        for (uint32_t e = 0; e < entries; ++e)
        {
            // Lengths run from 0 to 2099, so a few paths exceed the 2047 characters the parser
            // takes.
            const std::vector<uint8_t> entry =
                EntryBytes(random() % 3, random(), std::string(random() % 2100, char('a' + random() % 26)));
            body.insert(body.end(), entry.begin(), entry.end());
        }
        // Cut the end, or break one byte.
        if (!body.empty() && random() % 2)
            body.resize(random() % body.size());
        else if (!body.empty())
            body[random() % body.size()] = static_cast<uint8_t>(random());
        std::vector<uint8_t> input(4 + body.size());
        // Two rounds in three keep the true count, so the parser meets the damaged bytes; the
        // others draw from the table, which may also hit the true count.
        const uint32_t count = random() % 3 ? entries : hostile[random() % std::size(hostile)];
        std::memcpy(input.data(), &count, 4);
        if (!body.empty())
            std::memcpy(input.data() + 4, body.data(), body.size());
        RunProcessEntriesFuzzInput(input.data(), input.size());
    }
}

}  // namespace
