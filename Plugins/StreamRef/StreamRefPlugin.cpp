// Entry points of libstream_ref and its test hooks.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "RefStream.h"
#include "StreamPlan.h"
#include "StreamPlugin.h"
#include "StreamRef.h"
#include "StreamRefLog.h"
#include "TestHooks.h"

#define STREAM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// No hook acts.
REF_STREAM_TEST_HOOKS NoTestHooks()
{
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.SlowDownFactor = 1.0f;
    return hooks;
}

// Guards g_hooks, which is copied whole under it, so a reader never gets a mix of two settings.
std::mutex g_hooksLock;
REF_STREAM_TEST_HOOKS g_hooks = NoTestHooks();
}  // namespace

REF_STREAM_TEST_HOOKS CurrentTestHooks()
{
    std::lock_guard<std::mutex> lock(g_hooksLock);
    return g_hooks;
}

STREAM_PLUGIN_EXPORT bool RefStream_SetTestHooks(const REF_STREAM_TEST_HOOKS* hooks)
{
    // Tested before anything is stored: a mismatch leaves the current hooks in force.
    if (hooks && hooks->Size != sizeof(REF_STREAM_TEST_HOOKS))
        return false;
    std::lock_guard<std::mutex> lock(g_hooksLock);
    if (hooks)
        g_hooks = *hooks;
    else
        g_hooks = NoTestHooks();
    return true;
}

STREAM_PLUGIN_EXPORT bool CreateStreamer(LOG_FUNCTION log, void** info)
{
    if (!info)
        return false;
    SetStreamLog(log);
    // Zeroed, so whatever is not set below reaches the caller as 0; after success the caller holds
    // the only pointer to the block.
    auto* block = static_cast<STREAMER_INFO*>(std::calloc(1, sizeof(STREAMER_INFO)));
    if (!block)
        return false;
    // No GPU codecs here: every stage runs on the CPU.
    block->GPUCount = CurrentTestHooks().GPUCount;
    *info = block;
    return true;
}

STREAM_PLUGIN_EXPORT void DestroyStreamer()
{
    SetStreamLog(nullptr);
}

STREAM_PLUGIN_EXPORT Stream* CreateStream()
{
    // A failed allocation returns null instead of throwing through the C interface.
    return new (std::nothrow) RefStream();
}

STREAM_PLUGIN_EXPORT bool CheckParameters(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    if (!format || !parameters)
        return false;
    StreamPlan plan;
    std::string reason;
    // The stages are read only once the plan is built. One shared bit refuses it: stages 0x22
    // (scale, JPEG encode) against RefusedStages 0x20 leave 0x20, so false. The reason text is
    // dropped.
    return BuildStreamPlan(*format, *parameters, &plan, &reason) &&
           (plan.stages & CurrentTestHooks().RefusedStages) == 0;
}
