/*
 * Answers the Device interface without touching any hardware: lifecycle and setting calls report
 * success, sizes and rates are zero, and output arguments get fixed values. Two methods do more:
 * PrepareToRecord can end a post-trigger phase, and GetParameterList writes a terminated list with
 * no entries. The class keeps no state of its own, so its calls need no particular order.
 */
#include "Node/Capture/PhantomDev.h"

#include <cstring>

PhantomDev::PhantomDev(CAPTURE_DEVICE_TYPE type, uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex,
                       CAPTURE_SHARED* shared)
    : Device(type, localIndex, hardware, hardwareIndex, shared)
{}

bool PhantomDev::Init()
{
    return true;
}
bool PhantomDev::DeInit()
{
    return true;
}
bool PhantomDev::SetRecordingFormat()
{
    return true;
}
bool PhantomDev::PrepareToStart()
{
    return true;
}

// The placeholder never delivers post-trigger frames: the abort must not wait for it.
bool PhantomDev::PrepareToRecord(const GUID*, const GUID*, const GUID*)
{
    // Only a camera position ends the phase, and only when the shared trigger is already set;
    // other device types leave it alone.
    if (m_shared->triggered.load() && m_deviceType == CAPTURE_DEVICE_TYPE__CAMERA)
        FinishPostTrigger();
    return true;
}

bool PhantomDev::Start()
{
    return true;
}
bool PhantomDev::InitStream(const PREVIEW_STREAM_PARAMETERS*, uint32_t)
{
    return true;
}
bool PhantomDev::SetStreamParameters(const PREVIEW_STREAM_PARAMETERS*)
{
    return true;
}

// One end token (kind 2).
bool PhantomDev::GetParameterList(Buffer& buffer, uint32_t& offset)
{
    const int32_t endToken = 2;
    // The sum is 64-bit, so an offset near the 32-bit limit cannot wrap to a small size. With
    // offset 12 the buffer grows to 16 and the token fills bytes 12 to 15. A failed Grow leaves
    // offset unchanged.
    if (!buffer.Grow(static_cast<uint64_t>(offset) + sizeof(endToken)))
        return false;
    std::memcpy(buffer.data + offset, &endToken, sizeof(endToken));
    offset += sizeof(endToken);
    return true;
}

void PhantomDev::GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>*) {}
bool PhantomDev::SetDeviceParameter(DEVICE_PARAMETER__SETTING*, bool)
{
    return true;
}
bool PhantomDev::SetDeviceParameterImm(DEVICE_PARAMETER__SETTING*)
{
    return true;
}
bool PhantomDev::ApplyDeferredParameters()
{
    return true;
}
bool PhantomDev::IsBufferReallocationRequired()
{
    return false;
}
bool PhantomDev::AllocateBuffers(uint32_t)
{
    return true;
}
bool PhantomDev::FreeBuffers()
{
    return true;
}

bool PhantomDev::GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting)
{
    // The setting's ID is not looked at: whichever parameter is asked for reads as integer zero,
    // with success.
    setting->value = LongDouble::FromInt64(0);
    return true;
}

void PhantomDev::GetMainParameters(void*) {}
void PhantomDev::GetMetadata(void*) {}
uint32_t PhantomDev::GetMetadataSize()
{
    return 0;
}

// Both pointers are written unconditionally and must be valid, unlike those of GetTelemetry.
void PhantomDev::GetFixedDurationMetrics(float, uint64_t* frames, uint64_t* bytes)
{
    *frames = 0;
    *bytes = 0;
}

uint64_t PhantomDev::GetCurrentDataRate()
{
    return 0;
}
uint64_t PhantomDev::GetMaxDataRate()
{
    return 0;
}
uint32_t PhantomDev::GetFrameSize()
{
    return 0;
}
uint32_t PhantomDev::GetPaddedFrameSize()
{
    return 0;
}

void PhantomDev::GetTelemetry(uint32_t* freeBuffers, uint64_t* frames, uint64_t* lost, uint64_t* written,
                              uint64_t* other)
{
    if (freeBuffers)
        *freeBuffers = 0xFFFFFFFFu;
    // Each counter may be null when the caller does not want it.
    for (uint64_t* counter : {frames, lost, written, other})
        if (counter)
            *counter = 0;
}

float PhantomDev::GetCompressionPerf(const COMPRESSION_SETTINGS*, bool* gpu)
{
    if (gpu)
        *gpu = false;
    return 0.0f;
}

bool PhantomDev::GenerateMediaContainer()
{
    return true;
}
void PhantomDev::DeliverPreviewStreamOutput(FRAME_DESC*) {}
void PhantomDev::InsertReorderedTS(DATA_TS*) {}
void PhantomDev::MoveTStoWriteOutBuffer() {}
