// Shared pieces of the configurator tests: a temporary tree of fake mounts listed in a mount
// table file of its own, and a path set that points the configurator at it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "configurator/ConfiguratorPaths.h"

namespace configuratortest
{

// Mount directories made under a temporary root and listed, in order, in <root>/mtab.
class FakeMounts
{
public:
    FakeMounts() : m_root("acq-configurator") {}

    const std::filesystem::path& Root() const { return m_root.path(); }
    std::string MountTable() const { return (m_root.path() / "mtab").string(); }

    // Adds a mount line for <root>/<relative>; the directory is made unless `create` is false.
    // Blanks are written as the mount table writes them (\040).
    std::string Add(const std::string& relative, bool create = true)
    {
        std::filesystem::path directory = m_root.path() / relative;
        if (create)
            std::filesystem::create_directories(directory);
        std::string escaped;
        for (char c : directory.string())
            escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        m_lines += "tmpfs " + escaped + " tmpfs rw 0 0\n";
        acqtest::WriteFile(MountTable(), m_lines);
        return directory.string();
    }
    // A mount line for a directory outside the temporary root (never offered unless it has
    // /mnt or /media in it).
    void AddForeign(const std::string& directory)
    {
        m_lines += "proc " + directory + " proc rw 0 0\n";
        acqtest::WriteFile(MountTable(), m_lines);
    }

private:
    acqtest::TempDir m_root;
    std::string m_lines;
};

// The program's own path set (ACQ_PROGRAM_DATA already points at a temporary directory) with the
// desktop entries and the mount table moved into the fake tree.
inline ConfiguratorPaths PathsFor(const FakeMounts& mounts)
{
    ConfiguratorPaths paths = ConfiguratorPaths::ForProgramData();
    paths.autostartSource = (mounts.Root() / "applications/StartAcqNode.desktop").string();
    paths.autostartEntry = (mounts.Root() / "autostart/StartAcqNode.desktop").string();
    paths.mountTable = mounts.MountTable();
    std::filesystem::create_directories(mounts.Root() / "applications");
    std::filesystem::create_directories(mounts.Root() / "autostart");
    return paths;
}

}  // namespace configuratortest
