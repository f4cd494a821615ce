// Small helpers shared by the tests: temporary directories, the program-data override,
// and paths of the build's output directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#ifndef ACQ_TEST_SLOWDOWN
#error "ACQ_TEST_SLOWDOWN comes from tests/CMakeLists.txt"
#endif

namespace acqtest
{

// The one factor of every wait a test makes for a program, a frame or a file (CTest's time-outs have
// it too): 1 in a plain build, more under the sanitizers or on a machine set up as slower. A test
// waits for the condition it needs, up to its base deadline times this; never for a fixed window.
inline constexpr int kSlowdown = ACQ_TEST_SLOWDOWN;
static_assert(kSlowdown >= 1);

// Base deadline `base` stretched by kSlowdown.
template <typename Duration>
constexpr Duration Scaled(Duration base)
{
    return base * kSlowdown;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "acq-test")
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// ACQ_STREAM_BENCH for tests that start a node: the processing benchmark on 64 x 64 frames, two rounds,
// 1 MiB per worker, each video encoder measured once.
inline constexpr char kReducedBenchmark[] = "64,2,1,1";

// A temporary program-data directory, exported through ACQ_PROGRAM_DATA, with the
// Velt/Config/Server and Velt/Log/{Server,Manager} folders the programs expect.
class TempProgramData
{
public:
    TempProgramData() : m_dir("acq-programdata"), m_env("ACQ_PROGRAM_DATA", m_dir.str())
    {
        for (const char* sub : {"Velt/Config/Server", "Velt/Log/Server", "Velt/Log/Manager"})
            std::filesystem::create_directories(m_dir.path() / sub);
    }
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path configDir() const { return m_dir.path() / "Velt/Config/Server"; }
    std::filesystem::path logDir(const char* program = "Server") const { return m_dir.path() / "Velt/Log" / program; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// The build's output directory (programs, plugins, test helpers); tests run from there.
inline std::filesystem::path OutputDir()
{
    if (const char* dir = std::getenv("ACQ_OUTPUT_DIR"))
        return dir;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return std::filesystem::current_path();
    exe[n] = 0;
    return std::filesystem::path(exe).parent_path();
}

// The repository's source directory (fixtures live under tests/).
inline std::filesystem::path SourceDir()
{
    if (const char* dir = std::getenv("ACQ_TEST_SOURCE_DIR"))
        return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace acqtest
