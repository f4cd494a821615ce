// IDSCamera: applying the node's settings. The camera-control plugin goes first (through the
// _DeviceHWAccess it writes the records only); then the first setting, or the first pair, goes to the
// SDK. When the SDK refuses, the records the write was about get their earlier values back.
#include <algorithm>
#include <strings.h>

#include "IDSCamera.h"
#include "PixelFormat.h"
#include "UEyeParameterTables.h"

namespace
{

// Saturates instead of wrapping, since the SDK calls take 32-bit integers: 3000000000 becomes
// 2147483647, where a bare cast would give a negative number.
int32_t ToInt32(const LongDouble& value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value.AsInt64(), INT32_MIN, INT32_MAX));
}

// The values of the records a write is about, taken before the camera-control plugin changes them.
class RecordSnapshot
{
public:
    // An id outside the list is skipped, which covers GetParameterID finding no record for a
    // semantic. Every id that gets saved is therefore a valid index for Restore, as long as the
    // list keeps its size.
    void Take(std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned id)
    {
        if (id < parameters.size() && m_count < MAX)
            m_saved[m_count++] = {id, parameters[id].value.Load()};
    }
    // Puts the values back, except that of `keep` (a record that holds what the camera took).
    void Restore(std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned keep = INVALID_PARAMETER_ID) const
    {
        // A record taken twice does no harm, because both copies were read before the plugin wrote
        // anything and hold the same value.
        for (unsigned i = 0; i < m_count; ++i)
            if (m_saved[i].id != keep)
                parameters[m_saved[i].id].value.Store(m_saved[i].value);
    }

private:
    // Two settings plus the hardware pixel format. Take silently drops whatever exceeds this, so
    // raise it when a write has to cover more records.
    static constexpr unsigned MAX = 3;
    struct Saved
    {
        unsigned id;
        LongDouble value;
    };
    Saved m_saved[MAX] = {};
    unsigned m_count = 0;
};

}  // namespace

// Checks all ids, saves the affected values, lets the plugin write the records, then sends the
// result to the SDK. The order matters: a snapshot taken after the plugin ran would hold the new
// values and Restore would undo nothing.
bool IDSCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (count == 0)
        return false;
    // All ids are checked before the first one is used, because the code below and the methods it
    // calls index m_parameters without a check of their own.
    for (unsigned i = 0; i < count; ++i)
        if (settings[i].id >= m_parameters.size())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID %u (SetDeviceParameters)", m_globalId,
                settings[i].id);
            return false;
        }
    RecordSnapshot before;
    before.Take(m_parameters, settings[0].id);
    if (count > 1)
        before.Take(m_parameters, settings[1].id);
    // Saved although the request need not name it: the plugin can change this record while it
    // handles a family or component size.
    before.Take(m_parameters, GetParameterID(SEMANTIC_HW_PIXEL_FORMAT));

    CameraHW* control = m_plugin.Camera();
    // The settings are passed as a mutable array, so WriteToCamera sends them to the SDK as the
    // plugin leaves them.
    if (!control || !control->SetDeviceParameters(settings, count))
        return false;
    // Stays invalid unless the frame rate was accepted. With rate and exposure requested and only
    // the exposure refused, Restore skips the rate record and puts the exposure back.
    unsigned taken = INVALID_PARAMETER_ID;
    if (WriteToCamera(settings, count, &taken))
        return true;
    before.Restore(m_parameters, taken);
    return false;
}

// Dispatches on the semantic of the first setting only. The three pair methods return directly
// because they look after their own records; the other cases break out to the common store at the
// end, which is reached only after the SDK accepted the value.
bool IDSCamera::WriteToCamera(DEVICE_PARAMETER__SETTING* settings, unsigned count, unsigned* taken)
{
    const HIDS handle = m_handle.load();
    DEVICE_PARAMETER__SETTING& setting = settings[0];
    DEVICE_PARAMETER_DESC& record = m_parameters[setting.id];
    int result = IS_SUCCESS;
    switch (record.semantic)
    {
    case SEMANTIC_WIDTH: return SetImageSize(settings, count);
    case SEMANTIC_PIXEL_FORMAT: return SetColorFormat(settings, count);
    case SEMANTIC_FRAME_RATE: return SetFrameRateAndExposure(settings, count, taken);
    case SEMANTIC_EXPOSURE:
    {
        // The record holds microseconds, the SDK wants milliseconds: 20000 becomes 20.0.
        double exposureMs = setting.value.AsDouble() / 1000.0;
        result = is_Exposure(handle, IS_EXPOSURE_CMD_SET, &exposureMs, sizeof(exposureMs));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set exposure (%d)", m_globalId, result);
            return false;
        }
        break;
    }
    case SEMANTIC_GAIN:
        // Only the master gain changes; IS_IGNORE_PARAMETER leaves the red, green and blue
        // channels as they are.
        result = is_SetHardwareGain(handle, ToInt32(setting.value), IS_IGNORE_PARAMETER, IS_IGNORE_PARAMETER,
                                    IS_IGNORE_PARAMETER);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set gain (%d)", m_globalId, result);
            return false;
        }
        break;
    case SEMANTIC_BLACK_LEVEL:
    {
        int32_t offset = ToInt32(setting.value);
        result = is_Blacklevel(handle, IS_BLACKLEVEL_CMD_SET_OFFSET, &offset, sizeof(offset));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set blacklevel (%d)", m_globalId, result);
            return false;
        }
        break;
    }
    case SEMANTIC_TEST_PATTERN:
    {
        // The value is the chosen entry's record; the camera takes the entry's image bit.
        const int64_t entry = setting.value.AsInt64();
        const std::vector<unsigned>& entries = record.children;
        // The comparison is made in 64 bits, so 4294967301 is not cut down to 5 and taken for
        // entry 5. Membership in the children must be settled before the value is used as an index
        // below.
        if (entry < 0 || std::find(entries.begin(), entries.end(), uint64_t(entry)) == entries.end())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set test image (%d)", m_globalId, IS_INVALID_PARAMETER);
            return false;
        }
        result = is_SetSensorTestImage(handle, static_cast<int>(m_parameters[entry].value.AsInt64()), 0);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set test image (%d)", m_globalId, result);
            return false;
        }
        break;
    }
    // Semantics without a case land here, among them a height or component size sent as the first
    // setting. WriteByName knows no such names and refuses them.
    default:
        if (!WriteByName(&setting))
            return false;
    }
    record.value.Store(setting.value);
    return true;
}

// Handles parameters that have no case in WriteToCamera, by their names in the group tables.
// Renaming a row there without changing the string here makes the setting fail.
bool IDSCamera::WriteByName(DEVICE_PARAMETER__SETTING* setting)
{
    const HIDS handle = m_handle.load();
    DEVICE_PARAMETER_DESC& record = m_parameters[setting->id];
    int result = IS_SUCCESS;
    if (strcasecmp(record.name, "PixelClock") == 0)
    {
        uint32_t clock = static_cast<uint32_t>(std::clamp<int64_t>(setting->value.AsInt64(), 0, UINT32_MAX));
        result = is_PixelClock(handle, IS_PIXELCLOCK_CMD_SET, &clock, sizeof(clock));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set pixel clock (%d)", m_globalId, result);
            return false;
        }
        // Stored ahead of UpdateRanges so that the refresh finds the new clock in the record. The
        // refresh is needed because the possible frame rates and exposures depend on the pixel
        // clock.
        record.value.Store(setting->value);
        UpdateRanges(true);
        return true;
    }
    if (strcasecmp(record.name, "SensorGamma") == 0)
    {
        // Reduced to 0 or 1 because is_SetHardwareGamma treats other modes as queries:
        // IS_GET_STATUS would read the state instead of switching it.
        result = is_SetHardwareGamma(handle, setting->value.AsInt64() != 0 ? 1 : 0);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set sensor gamma (%d)", m_globalId, result);
            return false;
        }
        return true;
    }
    if (strcasecmp(record.name, "ColorTemperature") == 0)
    {
        uint32_t kelvin = static_cast<uint32_t>(std::clamp<int64_t>(setting->value.AsInt64(), 0, UINT32_MAX));
        result = is_ColorTemperature(handle, IS_COLOR_TEMPERATURE_CMD_SET_TEMPERATURE, &kelvin, sizeof(kelvin));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set color temperature (%d)", m_globalId, result);
            return false;
        }
        return true;
    }
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_globalId, record.name);
    return false;
}

// Width and height travel in one SDK call, so the height must come second in the request; a width
// alone is refused before the camera is touched.
bool IDSCamera::SetImageSize(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (count < 2 || m_parameters[settings[1].id].semantic != SEMANTIC_HEIGHT)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetWidth/SetHeight request", m_globalId);
        return false;
    }
    IS_SIZE_2D size{ToInt32(settings[0].value), ToInt32(settings[1].value)};
    const int result = is_AOI(m_handle.load(), IS_AOI_IMAGE_SET_SIZE, &size, sizeof(size));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set width (%d)", m_globalId, result);
        return false;
    }
    m_parameters[settings[0].id].value.Store(settings[0].value);
    m_parameters[settings[1].id].value.Store(settings[1].value);
    UpdateRanges(true);
    return true;
}

bool IDSCamera::SetColorFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // Both values are entry records chosen by the client: the family's and the component size's.
    auto chosenEntry = [&](const DEVICE_PARAMETER__SETTING& setting) -> const DEVICE_PARAMETER_DESC* {
        // Yields null unless the value is one of the setting's own children, so an entry of
        // another enumeration cannot be used as a family or size.
        const std::vector<unsigned>& entries = m_parameters[setting.id].children;
        const int64_t entry = setting.value.AsInt64();
        if (entry < 0 || std::find(entries.begin(), entries.end(), uint64_t(entry)) == entries.end())
            return nullptr;
        return Record(static_cast<unsigned>(entry));
    };
    const bool paired = count >= 2 && m_parameters[settings[1].id].semantic == SEMANTIC_COMPONENT_SIZE;
    const DEVICE_PARAMETER_DESC* family = paired ? chosenEntry(settings[0]) : nullptr;
    const DEVICE_PARAMETER_DESC* size = paired ? chosenEntry(settings[1]) : nullptr;
    // A missing pair, an unknown entry and an unsupported size all end as mode 0 and share one
    // error exit. Mono with 12 bits gives IS_CM_MONO12; any family other than mono gets the raw
    // sensor mode.
    const int mode =
        family && size ? UEyeColorMode(family->value.AsInt64() == PIXEL_FORMAT_MONO, size->value.AsInt64()) : 0;
    if (mode == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetFormat request", m_globalId);
        return false;
    }
    const int result = is_SetColorMode(m_handle.load(), mode);
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set pixel format (%d)", m_globalId, result);
        return false;
    }
    UpdateRanges(true);
    return true;
}

// Sets the rate first, then the exposure, because the frame time limits how long an exposure can
// be. It can fail halfway, and `taken` tells the caller which record must then keep its new value.
bool IDSCamera::SetFrameRateAndExposure(DEVICE_PARAMETER__SETTING* settings, unsigned count, unsigned* taken)
{
    if (count < 2 || m_parameters[settings[1].id].semantic != SEMANTIC_EXPOSURE)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetFrameRate request", m_globalId);
        return false;
    }
    const HIDS handle = m_handle.load();
    double applied = 0;
    int result = is_SetFrameRate(handle, settings[0].value.AsDouble(), &applied);
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set frame rate (%d)", m_globalId, result);
        return false;
    }
    // The rate in effect stays, even when the exposure after it is refused.
    settings[0].value = LongDouble(applied);
    m_parameters[settings[0].id].value.Store(LongDouble(applied));
    *taken = settings[0].id;
    UpdateRanges(true);
    double exposureMs = settings[1].value.AsDouble() / 1000.0;
    result = is_Exposure(handle, IS_EXPOSURE_CMD_SET, &exposureMs, sizeof(exposureMs));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set exposure (%d)", m_globalId, result);
        return false;
    }
    // is_Exposure wrote the exposure in effect back into exposureMs. If 5000 was asked for and the
    // camera settled on 4.98 ms, the record gets 4980.
    m_parameters[settings[1].id].value.Store(LongDouble(1000.0 * exposureMs));
    return true;
}
