// Helpers of the GenTL tests: a scenario for the producer stand-in in a temporary directory (with the
// environment that points the plugin and the stand-in at it), the stand-in's call log, and the
// stand-in loaded directly with its entry points bound.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GenTLApi.h"
#include "TestSupport.h"
#include "sysport/sysport.h"

namespace gentltest
{

// Unsets an environment variable for the lifetime of the object.
class ScopedUnset
{
public:
    explicit ScopedUnset(const char* name) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        unsetenv(name);
    }
    ~ScopedUnset()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
    }
    ScopedUnset(const ScopedUnset&) = delete;
    ScopedUnset& operator=(const ScopedUnset&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A scenario file (with a call log next to it) named by ACQ_SIMGENTL_SCENARIO, and the producer search
// path set to the build's output directory only.
class Scenario
{
public:
    explicit Scenario(const std::string& body)
        : m_dir("acq-simgentl"), m_scenario("ACQ_SIMGENTL_SCENARIO", (m_dir.path() / "scenario.txt").string()),
          m_search("GENICAM_GENTL64_PATH", acqtest::OutputDir().string()), m_bgapi("BGAPI2_SDK_PATH"), m_path("Path")
    {
        Write(body);
    }

    // Replaces the scenario (the stand-in reads it at its next GCInitLib).
    void Write(const std::string& body)
    {
        acqtest::WriteFile(m_dir.path() / "scenario.txt", "producer calllog=" + CallLogPath().string() + "\n" + body);
    }
    void AddFile(const std::string& name, const std::string& content)
    {
        acqtest::WriteFile(m_dir.path() / name, content);
    }

    std::filesystem::path Directory() const { return m_dir.path(); }
    std::filesystem::path CallLogPath() const { return m_dir.path() / "calls.log"; }

    std::vector<std::string> Calls() const
    {
        std::vector<std::string> lines;
        std::istringstream text(acqtest::ReadFile(CallLogPath()));
        std::string line;
        while (std::getline(text, line))
            lines.push_back(line);
        return lines;
    }
    // Calls whose line starts with `prefix`, in order.
    std::vector<std::string> Calls(const std::string& prefix) const
    {
        std::vector<std::string> matching;
        for (const std::string& line : Calls())
            if (line.rfind(prefix, 0) == 0)
                matching.push_back(line);
        return matching;
    }
    size_t Count(const std::string& prefix) const { return Calls(prefix).size(); }
    void ClearCalls() const { acqtest::WriteFile(CallLogPath(), ""); }

private:
    acqtest::TempDir m_dir;
    acqtest::ScopedEnv m_scenario;
    acqtest::ScopedEnv m_search;
    ScopedUnset m_bgapi;
    ScopedUnset m_path;
};

// The index of the first line that starts with `prefix` at or after `from`, or npos.
inline size_t FindCall(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

// The producer's calls up to its release, and its "unload" when the release ends the library at once
// (a sanitizer build keeps it mapped until the process ends, and its end is logged only then).
inline std::vector<std::string> WithUnload(std::vector<std::string> calls)
{
    if (!OS_LibrariesStayLoaded())
        calls.push_back("unload");
    return calls;
}

// The stand-in loaded with dlopen, every export bound into a GTL_ENTRY_POINTS.
class Producer
{
public:
    explicit Producer(const std::string& file = "libsimgentl.cti")
    {
        m_library = dlopen((acqtest::OutputDir() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            return;
#define BIND(name) gtl.name = reinterpret_cast<P##name>(dlsym(m_library, #name))
        BIND(GCGetInfo);
        BIND(GCInitLib);
        BIND(GCCloseLib);
        BIND(GCReadPort);
        BIND(GCWritePort);
        BIND(GCGetPortURL);
        BIND(GCGetPortInfo);
        BIND(GCRegisterEvent);
        BIND(GCUnregisterEvent);
        BIND(EventGetData);
        BIND(EventGetDataInfo);
        BIND(EventGetInfo);
        BIND(EventFlush);
        BIND(EventKill);
        BIND(TLOpen);
        BIND(TLClose);
        BIND(TLGetNumInterfaces);
        BIND(TLGetInterfaceID);
        BIND(TLGetInterfaceInfo);
        BIND(TLOpenInterface);
        BIND(TLUpdateInterfaceList);
        BIND(IFClose);
        BIND(IFGetInfo);
        BIND(IFGetNumDevices);
        BIND(IFGetDeviceID);
        BIND(IFUpdateDeviceList);
        BIND(IFGetDeviceInfo);
        BIND(IFOpenDevice);
        BIND(DevGetPort);
        BIND(DevGetNumDataStreams);
        BIND(DevGetDataStreamID);
        BIND(DevOpenDataStream);
        BIND(DevGetInfo);
        BIND(DevClose);
        BIND(DSAnnounceBuffer);
        BIND(DSAllocAndAnnounceBuffer);
        BIND(DSFlushQueue);
        BIND(DSStartAcquisition);
        BIND(DSStopAcquisition);
        BIND(DSGetInfo);
        BIND(DSClose);
        BIND(DSRevokeBuffer);
        BIND(DSQueueBuffer);
        BIND(DSGetBufferInfo);
        BIND(GCGetNumPortURLs);
        BIND(GCGetPortURLInfo);
#undef BIND
    }
    ~Producer()
    {
        if (m_library)
            dlclose(m_library);
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    bool Loaded() const
    {
        return m_library != nullptr;
    }
    void* Symbol(const char* name) const
    {
        return dlsym(m_library, name);
    }

    // GCInitLib, TLOpen and the interface list; false at the first failing step.
    bool Open()
    {
        bool8_t changed = 0;
        return gtl.GCInitLib() == GC_ERR_SUCCESS && gtl.TLOpen(&tl) == GC_ERR_SUCCESS &&
               gtl.TLUpdateInterfaceList(tl, &changed, 1000) == GC_ERR_SUCCESS;
    }
    void Close()
    {
        if (tl)
            gtl.TLClose(tl);
        tl = nullptr;
        gtl.GCCloseLib();
    }

    // Opens interface `id` and updates its device list once.
    IF_HANDLE OpenInterface(const char* id)
    {
        IF_HANDLE handle = nullptr;
        bool8_t changed = 0;
        if (gtl.TLOpenInterface(tl, id, &handle) != GC_ERR_SUCCESS ||
            gtl.IFUpdateDeviceList(handle, &changed, 1000) != GC_ERR_SUCCESS)
            return nullptr;
        return handle;
    }

    // A string answer of an info function taking (type, buffer, size).
    template <typename Call>
    static std::string Text(Call call, GC_ERROR* error = nullptr)
    {
        char text[512] = {};
        size_t size = sizeof(text);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        const GC_ERROR result = call(&type, text, &size);
        if (error)
            *error = result;
        return result == GC_ERR_SUCCESS ? std::string(text) : std::string();
    }
    // An 8-byte (or smaller) value answer.
    template <typename Call>
    static uint64_t Value(Call call, GC_ERROR* error = nullptr, size_t* answered = nullptr)
    {
        uint64_t value = 0;
        size_t size = sizeof(value);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        const GC_ERROR result = call(&type, &value, &size);
        if (error)
            *error = result;
        if (answered)
            *answered = size;
        return value;
    }

    GTL_ENTRY_POINTS gtl{};
    TL_HANDLE tl = nullptr;

private:
    void* m_library = nullptr;
};

}  // namespace gentltest
