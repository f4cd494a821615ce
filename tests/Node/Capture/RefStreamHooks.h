// RefHooks: libstream_ref's test hooks, reached through the library the stream front-end loaded.
// The hooks act on streams initialised after Set; the destructor restores the defaults.
//
// Threads: the test thread only.
#pragma once

#include <string>

#include "Plugins/StreamRef/StreamRef.h"
#include "TestSupport.h"
#include "sysport/sysport.h"

namespace capturetest
{

class RefHooks
{
public:
    RefHooks()
    {
        const std::string path = (acqtest::OutputDir() / "libstream_ref.so").string();
        m_library = OS_LoadLibrary(path.c_str());
        if (m_library)
            m_set = reinterpret_cast<REF_STREAM_SET_TEST_HOOKS_FN>(
                OS_GetProcAddress(m_library, REF_STREAM_SET_TEST_HOOKS_NAME));
    }
    ~RefHooks()
    {
        if (m_set)
            m_set(nullptr);
        if (m_library)
            OS_UnloadLibrary(m_library);
    }
    // Each frame waits up to `maxMicroseconds` before its work (holding its input); the work itself
    // takes `slowDown` times longer (after an encoder took the input).
    bool Set(uint32_t maxMicroseconds, float slowDown = 1.0f)
    {
        REF_STREAM_TEST_HOOKS hooks{};
        hooks.Size = sizeof(hooks);
        hooks.MaxDelayMicroseconds = maxMicroseconds;
        hooks.SlowDownFactor = slowDown;
        return m_set && m_set(&hooks);
    }
    // Every nth Process of each stream fails.
    bool SetFailEveryNth(uint32_t n)
    {
        REF_STREAM_TEST_HOOKS hooks{};
        hooks.Size = sizeof(hooks);
        hooks.FailEveryNth = n;
        return m_set && m_set(&hooks);
    }
    // Uncompressed outputs come out `bytes` short.
    bool SetShortOutput(uint32_t bytes)
    {
        REF_STREAM_TEST_HOOKS hooks{};
        hooks.Size = sizeof(hooks);
        hooks.ShortOutputBytes = bytes;
        return m_set && m_set(&hooks);
    }

private:
    OS_HANDLE m_library = nullptr;
    REF_STREAM_SET_TEST_HOOKS_FN m_set = nullptr;
};

}  // namespace capturetest
