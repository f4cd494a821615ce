/*
 * Turns one byte string into a call of one of g_Config's two binary parsers and aborts if the
 * parser accepts a body whose own counts do not fit its length. Preparation writes and loads a
 * small cluster once; after that the inputs run against the same global Config with no reset
 * between them. A refused body needs no further check.
 */
#include "ConfigPushFuzzTarget.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "TestSupport.h"

namespace
{

// The groups and settings an accepted setting push announced lie in its body.
bool PushIsWhole(const uint8_t* body, size_t size)
{
    uint32_t groups = 0;
    if (size < 4)
        return false;
    std::memcpy(&groups, body, 4);
    // 64 bits, because a group may claim 0xFFFFFFFF settings: times 12 that is about 51.5 billion,
    // which would wrap in 32 bits.
    uint64_t offset = 4;
    for (uint32_t g = 0; g < groups; ++g)
    {
        uint32_t head[2];
        if (offset + 8 > size)
            return false;
        std::memcpy(head, body + offset, 8);
        offset += 8 + uint64_t(head[1]) * 12;
        if (offset > size || head[0] > 64)
            return false;
    }
    return groups != 0;
}

}  // namespace

void PrepareConfigPushFuzzing()
{
    // Removed at the program's exit.
    static acqtest::TempProgramData programData;
    InitGlobals(0);
    acqtest::WriteFile(
        programData.configDir() / "global.cfg",
        "ClusterName = \"Fuzz\"\nNodeCount = 2\nCamerasConnectedToNode1 = 1\nCamerasConnectedToNode2 = 2\n");
    acqtest::WriteFile(programData.configDir() / "local.cfg",
                       "NodeID = 2\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                       "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
    g_Config.LoadConfig();
}

void RunConfigPushFuzzInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const bool deviceInfo = data[0] & 1;
    ++data;
    --size;
    // An empty body still gets one byte, so the parser receives a valid pointer with size 0.
    const std::unique_ptr<uint8_t[]> body(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(body.get(), data, size);
    ClearLastError();
    if (deviceInfo)
    {
        uint32_t count = 0;
        const bool accepted = g_Config.SetDevicesInfo(body.get(), static_cast<uint32_t>(size));
        if (size >= 4)
            std::memcpy(&count, body.get(), 4);
        // Bytes after the records are allowed, as the device map follows them; records reaching
        // past the end abort.
        if (accepted && (size < 4 || 4 + uint64_t(count) * 228 > size))
            std::abort();
        return;
    }
    const bool accepted = g_Config.PushNewConfig_Bin(reinterpret_cast<const CTRL_PACKET__CONFIG_PUSH__BIN*>(body.get()),
                                                     static_cast<uint32_t>(size), 0);
    if (accepted && !PushIsWhole(body.get(), size))
        std::abort();
}
