// Capture: the deferred apply of device parameters (DEVICE_PARAMETERS_APPLY_DEFERRED, reply 205, and
// the initial apply at power-on) with the buffer reallocation it may need, and the node's compression
// capabilities that follow each apply. Control thread only.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Progress.h"
#include "Node/Storage/Container/MediaContainer.h"

namespace
{

const char* CapitalisedName(uint32_t type)
{
    return g_DeviceTypeName[type < CAPTURE_DEVICE_TYPE__COUNT ? type : 0][0];
}

// The reply body: the 8-byte head, then one group per applied device with the values its apply
// changed, read back from the camera.
bool BuildApplyReply(CAPTURE_DEVICE_TYPE type, const std::vector<Device*>& devices, std::vector<uint8_t>* body)
{
    const CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head{static_cast<uint32_t>(type),
                                                       static_cast<uint32_t>(devices.size())};
    const auto append = [body](const void* data, size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        body->insert(body->end(), bytes, bytes + size);
    };
    append(&head, sizeof(head));
    for (Device* device : devices)
    {
        std::vector<uint32_t>& changed = device->DeferredWorkList();
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        settings.reserve(changed.size());
        for (const uint32_t id : changed)
        {
            DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
            if (device->GetDeviceParameter(&setting, nullptr, true))
                settings.push_back(setting);
            else
                Log(LOG_LEVEL_ERROR, "Cannot get parameter after Apply");
        }
        changed.clear();
        const CTRL_PACKET__DEVICE_PARAMETERS_GROUP group{device->GetGlobalDeviceID(),
                                                         static_cast<uint32_t>(settings.size())};
        append(&group, sizeof(group));
        append(settings.data(), settings.size() * sizeof(DEVICE_PARAMETER__SETTING));
    }
    return true;
}

}  // namespace

bool Capture::ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE type, const uint64_t* deviceMask, uint8_t** body,
                                            uint32_t* size, bool initial)
{
    if (body)
        *body = nullptr;
    if (size)
        *size = 0;
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid request: Unknown device type (%u)",
                    static_cast<uint32_t>(type));
        return false;
    }

    std::vector<Device*> reallocations, applies;
    for (uint32_t position = 0; position < MaxPositions; ++position)
    {
        Device* device = m_devices[type][position];
        if (!device || !DeviceMaskSelects(deviceMask, Capture::MaxPositions, device->GetGlobalDeviceID()) ||
            !g_pStatus->GetDeviceFlag(type, position, NODE_STATUS_DEVICE__DEFERRED))
            continue;
        // At power-on a device without buffers gets them even when none of its pending values would
        // call for new ones (a camera without sync parameters): it could not start otherwise.
        const bool reallocate = device->IsBufferReallocationRequired() || (initial && device->GetBufferCount() == 0);
        (reallocate ? reallocations : applies).push_back(device);
    }
    if (!reallocations.empty() && g_pStatus->GetState() != IDLE)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid request: System should be idle for this change");
        return false;
    }

    if (!Reallocate(type, reallocations, initial))
        return false;
    for (Device* device : applies)
        if (!device->ApplyDeferredParameters())
            return false;

    std::vector<Device*> applied = reallocations;
    applied.insert(applied.end(), applies.begin(), applies.end());
    std::vector<uint8_t> reply;
    BuildApplyReply(type, applied, &reply);
    if (body && size)
    {
        *body = static_cast<uint8_t*>(std::malloc(reply.size()));
        if (*body)
        {
            std::memcpy(*body, reply.data(), reply.size());
            *size = static_cast<uint32_t>(reply.size());
        }
    }
    UpdateCompressionCaps(type);
    return true;
}

// New buffers for devices whose pending values change the frame: the old ones go first (they count
// as free memory), then each device applies and gets its share of what is free now.
bool Capture::Reallocate(CAPTURE_DEVICE_TYPE type, std::vector<Device*>& devices, bool initial)
{
    if (devices.empty())
        return true;
    if (!initial)
    {
        ProgressInit(2 * static_cast<uint32_t>(devices.size()));
        for (Device* device : devices)
        {
            if (!device->FreeBuffers())
            {
                ReportError(ERROR_CODE__INIT_FAILURE, "%s %u: Can't free capture buffer memory", CapitalisedName(type),
                            device->GetGlobalDeviceID());
                return false;
            }
            ProgressStep(1);
        }
    }
    unsigned long total = 0, freeBytes = 0;
    OS_GetPhysicalMemoryInfo(&total, &freeBytes);
    const double memoryUse = g_Config.GetMaxMemUseAllowed();
    for (auto next = devices.begin(); next != devices.end();)
    {
        Device* device = *next;
        const ERROR_CODE codeBefore = GetLastErrorCode();
        std::string reasons;
        bool done;
        {
            const LogErrorCapture capture(&reasons);
            done = ReallocateDevice(type, device, memoryUse, freeBytes);
        }
        ProgressStep(1);
        if (done)
        {
            ++next;
            continue;
        }
        // At power-on a camera that cannot take its buffers is left out like one that cannot be
        // opened (it leaves the list: the placeholder took its place).
        if (!initial || !LeaveOutFailedDevice(type, device->GetLocalIndex(), device->GetHardwareIndex(), reasons,
                                              "Capture buffer allocation failed", codeBefore))
            return false;
        next = devices.erase(next);
    }
    return true;
}

bool Capture::ReallocateDevice(CAPTURE_DEVICE_TYPE type, Device* device, double memoryUse, uint64_t freeBytes)
{
    if (!device->ApplyDeferredParameters())
        return false;
    const uint32_t count =
        BufferCountFor(memoryUse, freeBytes, GetMemoryShare(type, device->GetLocalIndex()), device->GetFrameSize());
    if (count == 0)
    {
        // A frame of 0 bytes would size nothing: the device keeps no buffers rather than 16 empty ones.
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Frame size is 0 - capture buffers cannot be allocated",
                    CapitalisedName(type), device->GetGlobalDeviceID());
        return false;
    }
    if (!device->AllocateBuffers(count))
    {
        device->FreeBuffers();
        return false;
    }
    return true;
}

uint32_t Capture::BufferCountFor(double memoryUse, uint64_t freeBytes, float share, uint32_t frameSize)
{
    if (frameSize == 0)
        return 0;
    const double count = std::trunc(memoryUse * static_cast<double>(freeBytes) * share / frameSize);
    if (!(count >= MinBufferCount))
        return MinBufferCount;
    return count > MaxBufferCount ? MaxBufferCount : static_cast<uint32_t>(count);
}

void Capture::UpdateCompressionCaps(CAPTURE_DEVICE_TYPE type)
{
    if (type != CAPTURE_DEVICE_TYPE__CAMERA)
        return;
    constexpr uint32_t LevelGiven = 2;
    COMPRESSION_LOADS loads{};
    for (uint32_t codec = 0; codec < CompressionCodecs; ++codec)
    {
        COMPRESSION_SETTINGS probe{};
        probe.type = static_cast<uint8_t>(COMPRESSION_TYPE_JPEG + codec);
        probe.flags = LevelGiven;
        for (uint32_t level = 0; level < CompressionLevels; ++level)
        {
            probe.level = level;
            for (uint32_t position = 0; position < MaxPositions; ++position)
            {
                Device* device = m_devices[type][position];
                if (!device)
                    continue;
                bool usesGPU = false;
                const float load = device->GetCompressionPerf(&probe, &usesGPU);
                (usesGPU ? loads.gpu : loads.cpu)[codec][level] += load;
            }
        }
    }
    PublishCompressionCaps(loads, g_uiCPUCount);
}

void Capture::PublishCompressionCaps(const COMPRESSION_LOADS& loads, uint32_t cpuCount)
{
    static constexpr const char* Names[CompressionCodecs] = {"JPEG", "H264", "H265"};
    for (uint32_t codec = 0; codec < CompressionCodecs; ++codec)
    {
        uint8_t capability[CompressionLevels];
        uint32_t percent[CompressionLevels];
        for (uint32_t level = 0; level < CompressionLevels; ++level)
        {
            const double cpu = loads.cpu[codec][level], gpu = loads.gpu[codec][level];
            capability[level] = cpu == 0.0 && gpu == 0.0 ? 0 : (cpu > cpuCount || gpu > 1.0 ? 2 : 1);
            // JPEG runs on the processors, the video codecs on a GPU when there is one.
            const double load = codec == 0 ? cpu : gpu;
            percent[level] = load > 0.0 ? static_cast<uint32_t>(std::min(load * 100.0, 4294967295.0)) : 0;
            g_pStatus->SetCompression(codec, level, capability[level]);
        }
        Log(LOG_LEVEL_INFO, "Compression caps (%s): %u (%u %%) / %u (%u %%) / %u (%u %%)", Names[codec], capability[0],
            percent[0], capability[1], percent[1], capability[2], percent[2]);
    }
}
