// Fast copies: contents, a destination that stood before (replaced only by a whole copy), progress
// series, cancellation, a source that shrinks during the copy, a full storage, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>

#include "StorioTestSupport.h"

namespace
{

using storiotest::DiskTempDir;
using storiotest::RandomBytes;
using storiotest::WriteBytes;

struct Progress
{
    std::vector<float> fractions;
    std::function<void(Progress&)> onReport;
};

void RecordProgress(void* context, float fraction)
{
    auto* progress = static_cast<Progress*>(context);
    progress->fractions.push_back(fraction);
    if (progress->onReport)
        progress->onReport(*progress);
}

// A sparse source of the given size: the copy still moves every byte.
void MakeSparse(const std::string& path, uint64_t size)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(size)), 0);
    close(descriptor);
}

// The names in a directory, sorted, one a line: a partial copy left behind shows.
std::string Listing(const std::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    return text;
}

class StorioFastCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_copy = strgCreateFastFileCopy();
        ASSERT_NE(m_copy, nullptr);
    }
    void TearDown() override { strgCloseFastFileCopy(m_copy); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

    DiskTempDir m_dir;
    void* m_copy = nullptr;
};

TEST_F(StorioFastCopy, CopiesContentsAndTruncatesALongerDestination)
{
    auto data = RandomBytes(3 << 20, 5);
    WriteBytes(file("src"), data);
    acqtest::WriteFile(file("dst"), std::string(5 << 20, 'z'));  // longer than the source
    Progress progress;
    EXPECT_TRUE(
        strgFastFileCopy(m_copy, file("src").data(), file("dst").data(), 0, nullptr, RecordProgress, &progress));
    EXPECT_EQ(acqtest::ReadFile(file("dst")), std::string(data.begin(), data.end()));
    EXPECT_TRUE(progress.fractions.empty());  // one chunk: no report after the last one

    // The same handle serves further copies; an empty source gives an empty destination.
    acqtest::WriteFile(file("empty"), "");
    EXPECT_TRUE(strgFastFileCopy(m_copy, file("empty").data(), file("dst").data(), 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(std::filesystem::exists(file("dst")));
    EXPECT_EQ(std::filesystem::file_size(file("dst")), 0u);
}

struct SeriesCase
{
    const char* name;
    uint64_t size;
    std::vector<float> fractions;
};

TEST_F(StorioFastCopy, ProgressSeries)
{
    const SeriesCase cases[] = {
        // 16 MiB chunks: six reports, none after the last chunk.
        {"100 MiB", 100ull << 20, {0.16f, 0.32f, 0.48f, 0.64f, 0.80f, 0.96f}},
        // A tenth of the file once that reaches 16 MiB: nine reports.
        {"170 MiB", 170ull << 20, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}},
        {"16 MiB", 16ull << 20, {}},
        {"16 MiB + 1", (16ull << 20) + 1, {16777216.0f / 16777217.0f}},
    };
    for (const SeriesCase& c : cases)
    {
        MakeSparse(file("src"), c.size);
        Progress progress;
        EXPECT_TRUE(
            strgFastFileCopy(m_copy, file("src").data(), file("dst").data(), 0, nullptr, RecordProgress, &progress))
            << c.name;
        EXPECT_EQ(std::filesystem::file_size(file("dst")), c.size) << c.name;
        ASSERT_EQ(progress.fractions.size(), c.fractions.size()) << c.name;
        for (size_t i = 0; i < c.fractions.size(); ++i)
            EXPECT_NEAR(progress.fractions[i], c.fractions[i], 1e-5) << c.name << " #" << i;
        std::filesystem::remove(file("dst"));
    }
}

TEST_F(StorioFastCopy, CancelEndsAfterTheCurrentChunkAndDeletesTheDestination)
{
    MakeSparse(file("src"), 100ull << 20);
    struct Case
    {
        const char* name;
        int reportsBeforeCancel;  // 0: flag set before the copy starts
        size_t expectedReports;
    };
    const Case cases[] = {{"set before the copy", 0, 1}, {"set at the third report", 3, 3}};
    for (const Case& c : cases)
    {
        int cancel = 0;
        Progress progress;
        if (c.reportsBeforeCancel == 0)
            cancel = 1;
        else
            progress.onReport = [&](Progress& p) {
                if (static_cast<int>(p.fractions.size()) == c.reportsBeforeCancel)
                    std::atomic_ref<int>(cancel).store(1);
            };
        EXPECT_TRUE(
            strgFastFileCopy(m_copy, file("src").data(), file("dst").data(), 0, &cancel, RecordProgress, &progress))
            << c.name;
        EXPECT_EQ(progress.fractions.size(), c.expectedReports) << c.name;
        EXPECT_FALSE(std::filesystem::exists(file("dst"))) << c.name;
        EXPECT_TRUE(std::filesystem::exists(file("src"))) << c.name;
    }
    // Without a progress callback the flag still stops the copy.
    int cancel = 1;
    EXPECT_TRUE(strgFastFileCopy(m_copy, file("src").data(), file("dst").data(), 0, &cancel, nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(file("dst")));
}

TEST_F(StorioFastCopy, SourceShrinkingDuringTheCopyFailsInsteadOfLooping)
{
    MakeSparse(file("src"), 64ull << 20);
    Progress progress;
    std::string source = file("src");
    progress.onReport = [&](Progress&) { ASSERT_EQ(truncate(source.c_str(), 20ull << 20), 0); };
    OS_SetLastError(0);
    EXPECT_FALSE(strgFastFileCopy(m_copy, source.data(), file("dst").data(), 0, nullptr, RecordProgress, &progress));
    EXPECT_EQ(OS_GetLastError(), static_cast<uint32_t>(ENODATA));
    EXPECT_LE(progress.fractions.size(), 2u);
    // The partial copy went with the failure.
    EXPECT_FALSE(std::filesystem::exists(file("dst")));
    EXPECT_EQ(Listing(m_dir.path()), "src\n");
}

// A destination that stood before the copy keeps every byte after a cancel and a failure, and the
// directory holds nothing of the partial copy; only a whole copy replaces it.
TEST_F(StorioFastCopy, ADestinationThatStoodBeforeStaysAsItWasUnlessTheCopyIsWhole)
{
    const std::string before = "the file of an earlier copy";
    struct Case
    {
        const char* name;
        bool cancel;  // at the first report; otherwise the source shrinks then (a failure)
    };
    for (const Case& c : {Case{"cancelled", true}, Case{"failed", false}})
    {
        MakeSparse(file("src"), 64ull << 20);
        acqtest::WriteFile(file("dst"), before);
        int cancel = 0;
        Progress progress;
        const std::string source = file("src");
        progress.onReport = [&](Progress&) {
            if (c.cancel)
                std::atomic_ref<int>(cancel).store(1);
            else
                ASSERT_EQ(truncate(source.c_str(), 20ull << 20), 0);
        };
        EXPECT_EQ(
            strgFastFileCopy(m_copy, file("src").data(), file("dst").data(), 0, &cancel, RecordProgress, &progress),
            c.cancel)
            << c.name;
        EXPECT_FALSE(progress.fractions.empty()) << c.name;
        EXPECT_EQ(acqtest::ReadFile(file("dst")), before) << c.name;
        EXPECT_EQ(Listing(m_dir.path()), "dst\nsrc\n") << c.name;
    }
    // A link at the destination stays a link: the whole copy replaces the file it names.
    acqtest::WriteFile(file("src"), "new contents");
    std::filesystem::create_symlink("dst", file("link"));
    EXPECT_TRUE(strgFastFileCopy(m_copy, file("src").data(), file("link").data(), 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(std::filesystem::is_symlink(file("link")));
    EXPECT_EQ(acqtest::ReadFile(file("dst")), "new contents");
    EXPECT_EQ(Listing(m_dir.path()), "dst\nlink\nsrc\n");
}

// A copy onto a full storage fails as storage full and leaves the destination that stood there.
TEST(StorioFastCopyFull, FullStorageLeavesTheDestinationAsItWas)
{
    DiskTempDir dir;
    std::filesystem::create_directory(dir.file("full"));
    MakeSparse(dir.file("src"), 4ull << 20);
    STORIO_EXPECT_NAMESPACE_CHECK_OK(storiotest::RunNamespaceCheck({"copy-full", dir.file("src"), dir.file("full")}));
}

TEST_F(StorioFastCopy, Failures)
{
    acqtest::WriteFile(file("src"), "source data");
    struct Case
    {
        const char* name;
        std::string source, destination;
        unsigned code;
    };
    const Case cases[] = {
        {"missing source", file("missing"), file("dst"), STRG_ERROR_NOT_FOUND},
        {"destination in a missing directory", file("src"), file("no/dst"), STRG_ERROR_NOT_FOUND},
        {"destination is a directory", file("src"), m_dir.str(), STRG_ERROR_OTHER},
        {"copy onto itself", file("src"), file("src"), STRG_ERROR_OTHER},
    };
    for (const Case& c : cases)
    {
        OS_SetLastError(0);
        EXPECT_FALSE(strgFastFileCopy(m_copy, const_cast<char*>(c.source.c_str()),
                                      const_cast<char*>(c.destination.c_str()), 0, nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(strgGetLastError(), c.code) << c.name;
    }
    // Copying onto itself must not have destroyed the source.
    EXPECT_EQ(acqtest::ReadFile(file("src")), "source data");
    std::filesystem::create_symlink("src", file("alias"));
    EXPECT_FALSE(strgFastFileCopy(m_copy, file("src").data(), file("alias").data(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(acqtest::ReadFile(file("src")), "source data");
    // A zero handle fails without a last error; the handle's slot returns to the table on close.
    OS_SetLastError(4242);
    EXPECT_FALSE(strgFastFileCopy(nullptr, file("src").data(), file("dst").data(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(OS_GetLastError(), 4242u);
}

}  // namespace
