// Runs one libstorio check inside a private mount namespace of its own. Started as a fresh
// process by storio_test: glibc's asynchronous I/O cannot be used in a forked copy of a process
// that already used it, and a multi-threaded test process cannot enter a namespace itself.
//
//   storio_namespace_check tmpfs-local <dir>
//       mounts a tmpfs on dir and prints "local=0" or "local=1" (strgIsLocalDisk).
//   storio_namespace_check storage-full <dir>
//       fills a 1 MiB tmpfs on dir; prints nothing when every failure was storage full (code 2).
//   storio_namespace_check copy-full <source> <dir>
//       mounts a 1 MiB tmpfs on dir holding a file "dst" and copies source (larger) onto it; prints
//       nothing when the copy failed as storage full and left "dst" alone in dir, as it was.
//   storio_namespace_check mount-list <root> <mtab file> <device name> <major> <minor> <nodes 0|1>
//       chroots into a tmpfs on root holding the given /etc/mtab, the real /sys and /proc and (nodes = 1)
//       /dev/<device name> and /dev/mapper/vg-lv with that number; prints each listed mount point.
// Exit status: 0 done, 1 check failed (message on standard output), 2 cannot run here (reason).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

class Tmpfs
{
public:
    Tmpfs(const std::string& directory, const char* options)
        : m_mounted(mount("tmpfs", directory.c_str(), "tmpfs", 0, options) == 0)
    {}
    bool mounted() const { return m_mounted; }

private:
    bool m_mounted;
};

std::string Code()
{
    return std::to_string(OS_GetLastError());
}

int Fail(const std::string& message)
{
    std::printf("%s\n", message.c_str());
    return 1;
}

int TmpfsLocal(const std::string& directory)
{
    Tmpfs tmpfs(directory, "size=1m");
    if (!tmpfs.mounted())
        return Fail("mounting tmpfs failed");
    std::printf("local=%d\n", strgIsLocalDisk(directory.c_str()) ? 1 : 0);
    return 0;
}

// Synchronous writes, a reservation and an asynchronous write on a full file system all fail with
// storage full; a failed reservation leaves the file as it was; a reservation that fits claims the
// space at once.
int StorageFull(const std::string& directory)
{
    Tmpfs tmpfs(directory, "size=1m");
    if (!tmpfs.mounted())
        return Fail("mounting tmpfs failed");
    std::string path = directory + "/big";
    void* handle = strgOpenFileForWrite(path.data(), STRG_CREATE_NEW, false);
    if (!handle)
        return Fail("open failed: " + Code());
    std::vector<char> block(64 << 10, 'x');
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i)
    {
        unsigned done = 0;
        if (strgWriteFile(handle, block.data(), static_cast<unsigned>(block.size()), &done))
            continue;
        if (strgGetLastError() != STRG_ERROR_STORAGE_FULL)
            return Fail("write failed with " + Code());
        full = true;
    }
    if (!full)
        return Fail("1 MiB tmpfs never filled");
    uint64_t before = 0, after = 0;
    strgGetFileSize(handle, &before);
    if (strgReserveFileSpace(handle, 8 << 20))
        return Fail("reservation beyond the free space succeeded");
    if (strgGetLastError() != STRG_ERROR_STORAGE_FULL)
        return Fail("reservation failed with " + Code());
    strgGetFileSize(handle, &after);
    if (after != before)
        return Fail("failed reservation changed the size from " + std::to_string(before) + " to " +
                    std::to_string(after));
    if (!strgWriteFileAsync(handle, 0, block.data(), before, static_cast<unsigned>(block.size())))
        return Fail("asynchronous write not submitted: " + Code());
    unsigned done = 0;
    if (strgWaitAsyncFileOp(handle, 0, &done))
        return Fail("asynchronous write to a full disk succeeded");
    if (strgGetLastError() != STRG_ERROR_STORAGE_FULL)
        return Fail("asynchronous write failed with " + Code());
    strgCloseFile(handle, true);

    strgDeleteFile(path.data());
    void* first = strgOpenFileForWrite((directory + "/a").data(), STRG_CREATE_NEW, false);
    void* second = strgOpenFileForWrite((directory + "/b").data(), STRG_CREATE_NEW, false);
    if (!first || !second)
        return Fail("open of a or b failed: " + Code());
    if (!strgReserveFileSpace(first, 768 << 10))
        return Fail("reservation of 768 KiB failed with " + Code());
    if (strgReserveFileSpace(second, 768 << 10))
        return Fail("second reservation of 768 KiB succeeded on 1 MiB");
    if (strgGetLastError() != STRG_ERROR_STORAGE_FULL)
        return Fail("second reservation failed with " + Code());
    strgCloseFile(first, false);
    strgCloseFile(second, false);
    return 0;
}

int CopyFull(const std::string& source, const std::string& directory)
{
    Tmpfs tmpfs(directory, "size=1m");
    if (!tmpfs.mounted())
        return Fail("mounting tmpfs failed");
    const std::string destination = directory + "/dst";
    const std::string before(512 << 10, 'd');
    std::ofstream(destination, std::ios::binary) << before;
    void* copy = strgCreateFastFileCopy();
    if (!copy)
        return Fail("no copy handle: " + Code());
    const bool copied = strgFastFileCopy(copy, source.c_str(), destination.c_str(), 0, nullptr, nullptr, nullptr);
    const unsigned error = strgGetLastError();
    strgCloseFastFileCopy(copy);
    if (copied)
        return Fail("the copy onto a full storage succeeded");
    if (error != STRG_ERROR_STORAGE_FULL)
        return Fail("the copy failed with " + Code());
    std::ifstream in(destination, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != before)
        return Fail("dst changed: " + std::to_string(after.size()) + " bytes");
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename() != "dst")
            return Fail("left behind: " + entry.path().filename().string());
    return 0;
}

int MountList(const std::string& root, const std::string& table, const std::string& device, dev_t number, bool nodes)
{
    Tmpfs tmpfs(root, "size=1m");
    if (!tmpfs.mounted())
        return Fail("mounting tmpfs failed");
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/sys");
    std::filesystem::create_directories(root + "/proc");
    std::filesystem::create_directories(root + "/dev/mapper");
    std::filesystem::copy_file(table, root + "/etc/mtab");
    // udev reads /sys; /proc is there for the sanitizers' exit checks.
    for (const char* tree : {"/sys", "/proc"})
        if (mount(tree, (root + tree).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(std::string("bind mount of ") + tree + " failed");
    if (nodes)
    {
        std::string node = root + "/dev/" + device;
        std::filesystem::create_directories(std::filesystem::path(node).parent_path());
        if (mknod(node.c_str(), S_IFBLK | 0600, number) != 0 ||
            mknod((root + "/dev/mapper/vg-lv").c_str(), S_IFBLK | 0600, number) != 0)
            return Fail(std::string("mknod failed: ") + std::strerror(errno));
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
        return Fail("chroot failed");
    char name[2048];
    void* handle = strgFindFileFirst("", name, sizeof(name), nullptr, nullptr);
    if (!handle)
        return strgGetLastError() == STRG_ERROR_NO_MORE_FILES ? 0 : Fail("search failed with " + Code());
    do
        std::printf("%s\n", name);
    while (strgFindFileNext(handle, name, sizeof(name), nullptr, nullptr));
    strgFindFileClose(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Fail("no check named");
    if (geteuid() != 0)
    {
        std::printf("needs root for a private mount namespace\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        std::printf("mount namespace refused: %s\n", std::strerror(errno));
        return 2;
    }
    if (args[0] == "tmpfs-local" && args.size() == 2)
        return TmpfsLocal(args[1]);
    if (args[0] == "storage-full" && args.size() == 2)
        return StorageFull(args[1]);
    if (args[0] == "copy-full" && args.size() == 3)
        return CopyFull(args[1], args[2]);
    if (args[0] == "mount-list" && args.size() == 7)
        return MountList(
            args[1], args[2], args[3],
            makedev(std::strtoul(args[4].c_str(), nullptr, 10), std::strtoul(args[5].c_str(), nullptr, 10)),
            args[6] == "1");
    return Fail("unknown check or wrong arguments: " + args[0]);
}
