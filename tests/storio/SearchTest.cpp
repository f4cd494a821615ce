// Directory searches (masks, hidden names, links, special files, snapshots, out-arguments) and the
// listing of mount points of local block devices against mount tables made by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <tuple>

#include "StorioTestSupport.h"

namespace
{

using storiotest::DiskTempDir;

// One search result in a form that can be compared and kept in a set. Directories are expected
// with size 0.
struct Item
{
    std::string name;
    bool isDir;
    uint64_t size;
    bool operator<(const Item& other) const
    {
        // Compares name, then isDir, then size. The equality below uses the same three members, so
        // sets and direct comparisons agree on what counts as the same item.
        return std::tie(name, isDir, size) < std::tie(other.name, other.isDir, other.size);
    }
    bool operator==(const Item& other) const
    {
        return std::tie(name, isDir, size) == std::tie(other.name, other.isDir, other.size);
    }
};

// Lets the test framework print items readably when a comparison fails. It has to stay in the
// namespace of Item to be found.
std::ostream& operator<<(std::ostream& out, const Item& item)
{
    return out << "{" << item.name << (item.isDir ? ", dir" : ", file") << ", " << item.size << "}";
}

// Every item of a search in delivery order; empty when the search found nothing.
std::vector<Item> Search(const std::string& pattern)
{
    std::vector<Item> items;
    char name[2048];
    bool isDir = false;
    uint64_t size = 0;
    // The first call already delivers an item along with the handle, which is why the loop stores
    // before it asks for the next one. Without a handle there is nothing to store and nothing to
    // close.
    void* handle = strgFindFileFirst(pattern.c_str(), name, sizeof(name), &isDir, &size);
    if (!handle)
        return items;
    do
    {
        items.push_back({name, isDir, size});
    } while (strgFindFileNext(handle, name, sizeof(name), &isDir, &size));
    strgFindFileClose(handle);
    return items;
}

// The order in which a directory delivers its entries isn't fixed, so expectations are written as
// sets.
std::set<Item> SearchSet(const std::string& pattern)
{
    auto items = Search(pattern);
    return {items.begin(), items.end()};
}

// A directory with hidden names, files of several sizes, a subdirectory, links of every kind,
// a FIFO and a socket.
class StorioSearch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        acqtest::WriteFile(file(".hidden"), "h");
        acqtest::WriteFile(file("visible.meta"), "123");
        acqtest::WriteFile(file("other.meta"), "");
        acqtest::WriteFile(file("note.txt"), "hello");
        acqtest::WriteFile(file("a1"), "aa");
        acqtest::WriteFile(file("b2"), "bbbb");
        std::filesystem::create_directory(file("sub"));
        std::filesystem::create_directory(file(".git"));
        // The target is relative and resolves from the directory holding the link. Searches report
        // what a link leads to: "linkdir" counts as a directory, and "linkfile" has size 5, the
        // length of "hello", not the length of its target's name.
        std::filesystem::create_directory_symlink("sub", file("linkdir"));
        std::filesystem::create_symlink("note.txt", file("linkfile"));
        std::filesystem::create_symlink("missing", file("dangling"));
        ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
        m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(m_socket, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string socketPath = file("sock");
        // sun_path is a small fixed array. The path must be strictly shorter, leaving room for the
        // terminator that strcpy writes.
        ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // A device node (a copy of /dev/null) where privileges allow one.
        mknod(file("device").c_str(), S_IFCHR | 0600, makedev(1, 3));
    }
    void TearDown() override
    {
        // The framework calls TearDown even when SetUp stopped at a failed assertion, so the
        // socket may never have been opened and still be -1.
        if (m_socket >= 0)
            close(m_socket);
    }
    std::string file(const std::string& name) const { return m_dir.file(name); }

    DiskTempDir m_dir;
    int m_socket = -1;
};

TEST_F(StorioSearch, MasksSelectNamesAndSkipHiddenAndSpecialFiles)
{
    // What a search for all names must deliver. Names starting with a dot, the dangling link, the
    // FIFO, the socket and the device node are absent.
    const std::set<Item> everything = {
        {"visible.meta", false, 3}, {"other.meta", false, 0}, {"note.txt", false, 5}, {"a1", false, 2},
        {"b2", false, 4},           {"sub", true, 0},         {"linkdir", true, 0},   {"linkfile", false, 5},
    };
    struct Case
    {
        const char* suffix;  // appended to the directory
        std::set<Item> expected;
    };
    const Case cases[] = {
        {"/*", everything},
        {"/", everything},
        {"/*.meta", {{"visible.meta", false, 3}, {"other.meta", false, 0}}},
        {"/note.txt", {{"note.txt", false, 5}}},
        {"/note", {}},
        {"/[ab]?", {{"a1", false, 2}, {"b2", false, 4}}},
        {"/?1", {{"a1", false, 2}}},
        {"/*.META", {}},
        {"/.hidden", {}},
        {"/.*", {}},
        {"/link*", {{"linkdir", true, 0}, {"linkfile", false, 5}}},
        {"/dangling", {}},
        {"/fifo", {}},
        {"/sock", {}},
        {"/device", {}},
        {"/sub/*", {}},
        {"/missing-dir/*", {}},
    };
    for (const Case& c : cases)
    {
        std::string pattern = m_dir.str() + c.suffix;
        OS_SetLastError(0);
        EXPECT_EQ(SearchSet(pattern), c.expected) << c.suffix;
        // A mask without matches and a directory that doesn't exist end alike: no handle and last
        // error 20, so callers can't tell them apart by the code.
        if (c.expected.empty())
        {
            EXPECT_EQ(OS_GetLastError(), 20u) << c.suffix;
            EXPECT_EQ(strgGetLastError(), STRG_ERROR_NO_MORE_FILES) << c.suffix;
        }
    }
}

TEST_F(StorioSearch, PatternWithoutDirectorySearchesTheCurrentDirectory)
{
    // The current directory belongs to the whole process. Both searches finish and the old
    // directory is restored before anything is compared.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    auto found = SearchSet("*.meta");
    // A plain name selects the directory itself as an item; its contents aren't listed.
    auto sub = SearchSet("sub");
    std::filesystem::current_path(previous);
    EXPECT_EQ(found, (std::set<Item>{{"visible.meta", false, 3}, {"other.meta", false, 0}}));
    EXPECT_EQ(sub, (std::set<Item>{{"sub", true, 0}}));
}

TEST_F(StorioSearch, OutArgumentsAreOptionalAndNamesTruncated)
{
    std::string pattern = m_dir.str() + "/visible.meta";
    // Room for four characters and the terminator, so "visible.meta" is cut to "visi". isDir
    // starts as true below, so the false expected later must have been written by the call.
    char name[5] = "????";
    bool isDir = true;
    uint64_t size = 0;
    void* handle = strgFindFileFirst(pattern.c_str(), name, sizeof(name), &isDir, &size);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(name, "visi");
    EXPECT_FALSE(isDir);
    EXPECT_EQ(size, 3u);
    strgFindFileClose(handle);

    // With a size of 0 nothing may be written, not even a terminator, although the pointer is
    // valid.
    char untouched[4] = "abc";
    handle = strgFindFileFirst(pattern.c_str(), untouched, 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(untouched, "abc");
    strgFindFileClose(handle);

    handle = strgFindFileFirst((m_dir.str() + "/*.meta").c_str(), nullptr, 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    // A size of 1 leaves room for the terminator alone.
    char one[1] = {'x'};
    EXPECT_TRUE(strgFindFileNext(handle, one, sizeof(one), nullptr, nullptr));
    EXPECT_EQ(one[0], 0);
    OS_SetLastError(4242);
    // Two files match and both have been delivered. Asking again stays harmless: each call returns
    // false and keeps the last error, unlike a first call without matches, which sets 20.
    EXPECT_FALSE(strgFindFileNext(handle, one, sizeof(one), nullptr, nullptr));
    EXPECT_FALSE(strgFindFileNext(handle, one, sizeof(one), nullptr, nullptr));
    EXPECT_EQ(OS_GetLastError(), 4242u);
    strgFindFileClose(handle);
}

TEST_F(StorioSearch, SnapshotIgnoresLaterChanges)
{
    void* handle = strgFindFileFirst((m_dir.str() + "/*.meta").c_str(), nullptr, 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    acqtest::WriteFile(file("new.meta"), "n");
    std::filesystem::remove(file("visible.meta"));
    std::filesystem::remove(file("other.meta"));
    int more = 0;
    while (strgFindFileNext(handle, nullptr, 0, nullptr, nullptr))
        ++more;
    // Two files matched at the start and the first call delivered one. One remains, though both
    // were deleted and "new.meta" was added since.
    EXPECT_EQ(more, 1);
    strgFindFileClose(handle);
    EXPECT_EQ(SearchSet(m_dir.str() + "/*.meta"), (std::set<Item>{{"new.meta", false, 1}}));
}

// ---- Mount points of local block devices ----

TEST(StorioMountList, ListedMountPointsAreDirectoriesOnLocalDisks)
{
    // An empty pattern lists mount points instead of directory entries.
    auto items = Search("");
    if (items.empty())
    {
        EXPECT_EQ(strgGetLastError(), STRG_ERROR_NO_MORE_FILES);
        GTEST_SKIP() << "no block device is mounted in this environment";
    }
    // insert reports false in its second member if the name was already there, which exposes a
    // mount point listed twice.
    std::set<std::string> seen;
    for (const Item& item : items)
    {
        EXPECT_TRUE(item.isDir) << item.name;
        EXPECT_EQ(item.size, 0u) << item.name;
        EXPECT_EQ(item.name.front(), '/') << item.name;
        EXPECT_TRUE(seen.insert(item.name).second) << "listed twice: " << item.name;
    }
}

// A block device udev knows: its node name and number.
struct KnownDevice
{
    std::string name;  // below /dev
    dev_t number = 0;
};

// Entries of /sys/dev/block are named by device number, for example "8:1" for major 8 and minor 1.
// The first one whose uevent file has a DEVNAME line is used; for "DEVNAME=sda1" the name is what
// follows the eight characters of the key.
std::optional<KnownDevice> FindKnownBlockDevice()
{
    std::error_code error;
    // With the error code a missing directory yields no entries instead of an exception, and the
    // caller then skips its test.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/dev/block", error))
    {
        unsigned major = 0, minor = 0;
        if (std::sscanf(entry.path().filename().c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        std::ifstream uevent(entry.path() / "uevent");
        std::string line;
        while (std::getline(uevent, line))
            if (line.rfind("DEVNAME=", 0) == 0)
                return KnownDevice{line.substr(8), makedev(major, minor)};
    }
    return std::nullopt;
}

struct MountTableCase
{
    const char* name;
    const char* table;  // DEV: the device's udev name, ALIAS: /dev/mapper/vg-lv with the same number
    bool createNodes;   // make both device nodes inside the fake root
    std::vector<std::string> expected;
};

// Fills in the device paths: for device "sda1", "DEV /data" becomes "/dev/sda1 /data".
std::string Expand(std::string text, const std::string& device)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"DEV", "/dev/" + device},
                                     std::pair<std::string, std::string>{"ALIAS", "/dev/mapper/vg-lv"}})
    {
        // Continues behind the inserted text, so a value is never searched for its own key and the
        // loop ends.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST(StorioMountList, MatchesDevicesByNameAndNumberLaterLinesWin)
{
    auto device = FindKnownBlockDevice();
    if (!device)
        GTEST_SKIP() << "no block device in /sys/dev/block";
    // A line naming the device as udev does matches without a node. The alias has a different name
    // and can match only through the number of its node, so it is lost when no nodes are made.
    // Both spellings mean one device, hence the later line replaces the earlier one in either
    // order.
    const MountTableCase cases[] = {
        {"empty table", "", true, {}},
        {"only virtual file systems",
         "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
         true,
         {}},
        {"device by its udev name",
         "tmpfs /run tmpfs rw 0 0\nDEV /data ext4 rw 0 0\nproc /proc proc rw 0 0\n",
         true,
         {"/data"}},
        {"name match without a device node", "DEV /byname ext4 rw 0 0\n", false, {"/byname"}},
        {"mounted twice: later line", "DEV /first ext4 rw 0 0\nDEV /second ext4 rw 0 0\n", true, {"/second"}},
        {"device-mapper name by device number", "ALIAS /lvm xfs rw 0 0\n", true, {"/lvm"}},
        {"alias after udev name", "DEV /a ext4 rw 0 0\nALIAS /b ext4 rw 0 0\n", true, {"/b"}},
        {"udev name after alias", "ALIAS /b ext4 rw 0 0\nDEV /a ext4 rw 0 0\n", true, {"/a"}},
        {"alias without a node", "ALIAS /lvm xfs rw 0 0\n", false, {}},
    };
    for (const MountTableCase& c : cases)
    {
        DiskTempDir work;
        std::filesystem::create_directory(work.path() / "root");
        acqtest::WriteFile(work.path() / "mtab", Expand(c.table, device->name));
        // The check gets the fake root, the table, the device's name and number, and the flag for
        // creating nodes. It returns a status and its output, which should be one mount point per
        // line.
        auto check = storiotest::RunNamespaceCheck(
            {"mount-list", (work.path() / "root").string(), (work.path() / "mtab").string(), device->name,
             std::to_string(major(device->number)), std::to_string(minor(device->number)), c.createNodes ? "1" : "0"});
        // Status 2 skips the whole test with the check's output as the reason; other nonzero
        // values count as failures below.
        if (check.status == 2)
            GTEST_SKIP() << check.output;
        EXPECT_EQ(check.status, 0) << c.name << ": " << check.output;
        std::string expected;
        for (const auto& name : c.expected)
            expected += name + "\n";
        EXPECT_EQ(check.output, expected) << c.name;
    }
}

}  // namespace
