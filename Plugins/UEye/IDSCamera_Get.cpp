// IDSCamera: reading parameters (the camera-control plugin's value, then the SDK's), frame sizes,
// data rate and capture statistics.
#include <cmath>
#include <strings.h>

#include "IDSCamera.h"

// Answers parameter reads in two layers: the control plugin must accept the request first, then a
// value read from the SDK replaces its answer and is stored in the record. ReadFromCamera maps a
// record to its SDK query, and Answered turns the SDK's result into a SdkRead. GetFrameSize and
// GetMaxDataRate build on these reads and use 0 for an unknown size or rate, while
// GetCaptureStatistic asks the SDK directly.
bool IDSCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    DEVICE_PARAMETER_DESC* record = Record(setting->id);
    if (!record)
        return false;
    // The rate of an outside signal is not the camera's to tell.
    if (record->semantic == SEMANTIC_FRAME_RATE && SyncModeIsExternal(m_syncMode))
    {
        // With external sync the read succeeds with 0, and neither the plugin nor the SDK is
        // asked.
        setting->value = LongDouble(0.0);
        return true;
    }
    CameraHW* control = m_plugin.Camera();
    if (!control || !control->GetDeviceParameter(setting))
        return false;
    LongDouble value;
    // Both Failed and NotRead keep the plugin's value, and the call still succeeds.
    if (ReadFromCamera(*record, &value) == SdkRead::Read)
    {
        // Keeps the record in step for code that reads it directly, as AllocateBuffers does with
        // width and height.
        record->value.Store(value);
        setting->value = value;
    }
    return true;
}

// The caller passes the value it read before the result is checked; on an error it is dropped and
// *value stays untouched. The failure text must take the camera number as %u and then the result
// as %d.
IDSCamera::SdkRead IDSCamera::Answered(int result, const char* failure, LongDouble read, LongDouble* value) const
{
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, failure, m_globalId, result);
        return SdkRead::Failed;
    }
    *value = read;
    return SdkRead::Read;
}

// Looks at the semantic first and at the name for records the switch does not cover. NotRead means
// there is no SDK query for the record, which differs from a query that failed.
IDSCamera::SdkRead IDSCamera::ReadFromCamera(const DEVICE_PARAMETER_DESC& record, LongDouble* value)
{
    const HIDS handle = m_handle.load();
    switch (record.semantic)
    {
    case SEMANTIC_WIDTH:
    case SEMANTIC_HEIGHT:
    {
        IS_SIZE_2D size{};
        const int result = is_AOI(handle, IS_AOI_IMAGE_GET_SIZE, &size, sizeof(size));
        return Answered(result, "Camera %u: Cannot get current resolution (%d)",
                        LongDouble::FromInt64(record.semantic == SEMANTIC_WIDTH ? size.width : size.height), value);
    }
    case SEMANTIC_FRAME_RATE:
    {
        double fps = 0;
        const int result = is_SetFrameRate(handle, IS_GET_FRAMERATE, &fps);
        return Answered(result, "Camera %u: Cannot get frame rate (%d)", LongDouble(fps), value);
    }
    case SEMANTIC_EXPOSURE:
    {
        double exposureMs = 0;
        const int result = is_Exposure(handle, IS_EXPOSURE_CMD_GET, &exposureMs, sizeof(exposureMs));
        // The SDK counts exposure in milliseconds and the record in microseconds: 20.5 ms is
        // reported as 20500.
        return Answered(result, "Camera %u: Cannot get exposure (%d)", LongDouble(1000.0 * exposureMs), value);
    }
    case SEMANTIC_GAIN:
    {
        // The gain is answered as the result; a negative one is an error code.
        const int gain =
            is_SetHardwareGain(handle, IS_GET_STATUS, IS_IGNORE_PARAMETER, IS_IGNORE_PARAMETER, IS_IGNORE_PARAMETER);
        // Unlike the other queries, this failure is not logged.
        if (gain < 0)
            return SdkRead::Failed;
        *value = LongDouble::FromInt64(gain);
        return SdkRead::Read;
    }
    case SEMANTIC_BLACK_LEVEL:
    {
        int32_t offset = 0;
        const int result = is_Blacklevel(handle, IS_BLACKLEVEL_CMD_GET_OFFSET, &offset, sizeof(offset));
        return Answered(result, "Camera %u: Cannot get blacklevel (%d)", LongDouble::FromInt64(offset), value);
    }
    default: break;
    }

    if (strcasecmp(record.name, "PixelClock") == 0)
    {
        uint32_t clock = 0;
        const int result = is_PixelClock(handle, IS_PIXELCLOCK_CMD_GET, &clock, sizeof(clock));
        return Answered(result, "Camera %u: Cannot get pixel clock (%d)", LongDouble::FromInt64(clock), value);
    }
    // Any answer other than 1, error codes included, reads as off, so this branch does not report
    // a failure.
    if (strcasecmp(record.name, "SensorGamma") == 0)
    {
        *value = LongDouble::FromInt64(is_SetHardwareGamma(handle, IS_GET_STATUS) == 1 ? 1 : 0);
        return SdkRead::Read;
    }
    if (strcasecmp(record.name, "ColorTemperature") == 0)
    {
        uint32_t kelvin = 0;
        const int result =
            is_ColorTemperature(handle, IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE, &kelvin, sizeof(kelvin));
        return Answered(result, "Camera %u: Cannot get color temperature (%d)", LongDouble::FromInt64(kelvin), value);
    }
    return SdkRead::NotRead;
}

// A parameter the camera lacks gives 0 and leaves *ok alone; a failed read clears it. *ok is never
// set to true here, so a caller can collect several reads in one flag.
uint64_t IDSCamera::ReadSize(DEVICE_PARAMETER_SEMANTIC semantic, bool* ok)
{
    DEVICE_PARAMETER__SETTING setting{GetParameterID(semantic), LongDouble()};
    if (setting.id == INVALID_PARAMETER_ID)
        return 0;
    if (!GetDeviceParameter(&setting))
    {
        *ok = false;
        return 0;
    }
    const int64_t value = setting.value.AsInt64();
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Gives the packed size without alignment padding: 1920 x 1080 x 12 / 8 = 3110400 bytes. A missing
// parameter makes the product 0, the same answer as a failed read.
unsigned IDSCamera::GetFrameSize()
{
    bool ok = true;
    const uint64_t width = ReadSize(SEMANTIC_WIDTH, &ok);
    const uint64_t height = ReadSize(SEMANTIC_HEIGHT, &ok);
    const uint64_t pixelBits = ReadSize(SEMANTIC_PIXEL_SIZE, &ok);
    // Sizes are taken whole only when they fit: a camera never reports 2^16 x 2^16 x 64 bits.
    if (!ok || width > 0xFFFF || height > 0xFFFF || pixelBits > 64)
        return 0;
    // With the limits above the product stays far below 2^64; a result too big for 32 bits is
    // reported as 0 instead of being cut.
    const uint64_t bytes = width * height * pixelBits / 8;
    return bytes > UINT32_MAX ? 0 : static_cast<unsigned>(bytes);
}

// Multiplies the record's maximum frame rate by the current frame size, giving bytes per second:
// 100 frames of 3110400 bytes make 311040000.
uint64_t IDSCamera::GetMaxDataRate()
{
    const DEVICE_PARAMETER_DESC* rate = RecordOf(SEMANTIC_FRAME_RATE);
    if (!rate)
        return 0;
    const double maximum = rate->max.AsDouble();
    const double bytes = maximum * double(GetFrameSize());
    // An unbounded or invalid maximum tells nothing about the rate.
    if (!(bytes >= 0) || bytes >= 18446744073709551616.0)
        return 0;
    // The cast is defined only below 2^64, the bound tested above; the negated comparison there
    // also catches NaN.
    return static_cast<uint64_t>(bytes);
}

// The outputs are written only if the status query succeeds. Losses are summed in 64 bits, so the
// counters cannot wrap when added. SetAcquisitionState asks the SDK to reset the capture status at
// each start it gets as far as capturing.
bool IDSCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other)
{
    const HIDS handle = m_handle.load();
    UEYE_CAPTURE_STATUS_INFO status{};
    if (is_CaptureStatus(handle, IS_CAPTURE_STATUS_INFO_CMD_GET, &status, sizeof(status)) != IS_SUCCESS)
        return false;
    long interrupts = 0, frameSyncs = 0;
    // The result is not checked; if the call leaves the zeros in place, the frame count is
    // reported as 0.
    is_GetVsyncCount(handle, &interrupts, &frameSyncs);
    *frames = interrupts > 0 ? static_cast<uint64_t>(interrupts) : 0;
    *lost = uint64_t(status.detail[IS_CAP_STATUS_API_NO_DEST_MEM]) + status.detail[IS_CAP_STATUS_DRV_OUT_OF_BUFFERS] +
            status.detail[IS_CAP_STATUS_DEV_FRAME_CAPTURE_FAILED];
    *other = status.detail[IS_CAP_STATUS_USB_TRANSFER_FAILED];
    return true;
}
