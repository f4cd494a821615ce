// eBusCamera: parameter operations, sizes, statistics.
#include <algorithm>

#include "CaptureHardwareBase.h"
#include "PluginGlobals.h"
#include "eBusCamera.h"

namespace
{

// Runs a camera-control call; an exception counts as false.
template <typename Call>
bool Guarded(Call&& call)
{
    try
    {
        return call();
    }
    catch (...)
    {
        return false;
    }
}

}  // namespace

// The ids are checked first, so a request that fails SettingIdsValid never reaches the camera. The
// camera call runs before m_updateMutex is taken, which keeps a slow device from holding up other
// users of that mutex.
bool eBusCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!SettingIdsValid(m_parameters, settings, count, m_globalId))
        return false;
    CameraHW* camera = m_plugin.Camera();
    if (!camera || !Guarded([&] { return camera->SetDeviceParameters(settings, count); }))
        return false;
    // Testing count first matters: an empty request has no settings[0] to look at.
    if (count > 0 && m_parameters[settings[0].id].semantic == SEMANTIC_FRAME_RATE)
    {
        // The exposure range follows the frame rate.
        std::lock_guard<std::mutex> lock(m_updateMutex);
        // The callback runs with m_updateMutex held, so it must not lock that mutex again on the
        // same thread; std::mutex is not recursive.
        if (m_parameterUpdate)
        {
            // Either id can be INVALID_PARAMETER_ID when the lookup fails. The vector lives only
            // for this call, so the receiver must not keep the pointer.
            std::vector<unsigned> ids{GetParameterID(SEMANTIC_FRAME_RATE), GetParameterID(SEMANTIC_EXPOSURE)};
            m_parameterUpdate(&ids);
        }
    }
    return true;
}

bool eBusCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    // Guards the m_parameters index used after the camera call.
    if (setting->id >= m_parameters.size())
        return false;
    CameraHW* camera = m_plugin.Camera();
    if (!camera || !Guarded([&] { return camera->GetDeviceParameter(setting); }))
        return false;
    if (m_parameters[setting->id].semantic == SEMANTIC_FRAME_RATE)
    {
        // An outside signal sets the pace: no frame rate of the camera's own.
        if (m_syncMode == SYNC_EXTERNAL_CAMERA)
            setting->value = LongDouble(0.0);
        // Reading the frame rate also refreshes the cached m_frameRate, which becomes 0.0 under
        // external sync.
        m_frameRate = setting->value.AsDouble();
    }
    return true;
}

// Leaves *value untouched on failure. Going through GetDeviceParameter means the frame-rate
// handling there applies here too.
bool eBusCamera::ReadSemantic(DEVICE_PARAMETER_SEMANTIC semantic, LongDouble* value)
{
    DEVICE_PARAMETER__SETTING setting{GetParameterID(semantic), LongDouble()};
    if (setting.id == INVALID_PARAMETER_ID || !GetDeviceParameter(&setting))
        return false;
    *value = setting.value;
    return true;
}

// Computes bytes from the image geometry: 1920 x 1080 at 12 bits gives 24883200 bits, so 3110400
// bytes. An unreadable width or height counts as 0 and makes the result 0.
uint64_t eBusCamera::EstimatedFrameSize()
{
    LongDouble width, height, pixelSize;
    const bool widthRead = ReadSemantic(SEMANTIC_WIDTH, &width);
    const bool heightRead = ReadSemantic(SEMANTIC_HEIGHT, &height);
    if (!ReadSemantic(SEMANTIC_PIXEL_SIZE, &pixelSize))
        return 0;
    const uint64_t w = widthRead ? static_cast<uint64_t>(std::clamp<int64_t>(width.AsInt64(), 0, 0xFFFFFFFF)) : 0;
    const uint64_t h = heightRead ? static_cast<uint64_t>(std::clamp<int64_t>(height.AsInt64(), 0, 0xFFFFFFFF)) : 0;
    const uint64_t bits = static_cast<uint64_t>(std::clamp<int64_t>(pixelSize.AsInt64(), 0, 64));
    return w * h * bits / 8;
}

unsigned eBusCamera::GetFrameSize()
{
    // A camera that has a payload parameter is asked for nothing else: if reading it fails the
    // answer is 0, not the estimate.
    if (GetParameterID(SEMANTIC_PAYLOAD_SIZE) != INVALID_PARAMETER_ID)
    {
        LongDouble payload;
        if (!ReadSemantic(SEMANTIC_PAYLOAD_SIZE, &payload))
            return 0;
        return static_cast<unsigned>(std::clamp<int64_t>(payload.AsInt64(), 0, 0xFFFFFFFF));
    }
    return static_cast<unsigned>(std::min<uint64_t>(EstimatedFrameSize(), 0xFFFFFFFFu));
}

uint64_t eBusCamera::GetMaxDataRate()
{
    CameraHW* camera = m_plugin.Camera();
    if (!camera)
        return 0;
    // Guarded only carries a bool, so this call needs its own handler to turn an exception into 0.
    try
    {
        return camera->GetMaxDataRate();
    }
    catch (...)
    {
        return 0;
    }
}

void eBusCamera::GetTimeStampInfo(unsigned*, uint64_t* ticksPerSecond, unsigned* flags)
{
    *ticksPerSecond = m_ticksPerSecond;
    *flags = 0;
}

bool eBusCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* errors)
{
    *frames = m_counters.Frames();
    *lost = m_counters.Lost();
    // Stays 0 unless the stream parameters exist and the counter can be read; the method still
    // reports success then.
    int64_t imageErrors = 0;
    *errors = m_streamParameters && m_streamParameters->GetIntegerValue("ResultImageError", imageErrors).IsOK()
                  ? static_cast<uint64_t>(imageErrors)
                  : 0;
    return true;
}

// Overwrites whatever count was requested with 1 and accepts it, so callers must read *frames
// back.
bool eBusCamera::SetFrameAccumulation(unsigned* frames)
{
    *frames = 1;
    return true;
}

// Hands out the camera's own vector, not a copy, so the pointer is valid only while the camera
// lives.
bool eBusCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = &m_parameters;
    return true;
}

unsigned eBusCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    CameraHW* camera = m_plugin.Camera();
    if (!camera)
        return INVALID_PARAMETER_ID;
    try
    {
        return camera->GetParameterID(semantic);
    }
    catch (...)
    {
        return INVALID_PARAMETER_ID;
    }
}

DEVICE_PARAMETER_SEMANTIC eBusCamera::GetParameterSemantic(unsigned id)
{
    return ParameterSemanticOf(m_parameters, id, m_globalId);
}
