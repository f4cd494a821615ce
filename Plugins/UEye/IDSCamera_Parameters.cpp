// IDSCamera: the parameter list from the group tables and the SDK's answers, the frame-rate and
// exposure ranges, and the record lookups.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <tuple>

#include "IDSCamera.h"
#include "UEyeParameterTables.h"

namespace
{

// Builds m_parameters for the opened camera by copying rows from constant group tables, leaving
// out what the camera lacks, and filling in ranges and values from the SDK. EnumParameters drives
// the steps in a fixed order, because each one looks up records that an earlier table brought in.
// A parameter's id is its index in the vector, so records are appended and refer to each other by
// id, with the root at 0. UpdateRanges can also refresh the frame-rate and exposure limits later
// and notify the client.
void SetRange(DEVICE_PARAMETER_DESC& record, LongDouble minimum, LongDouble maximum, LongDouble increment)
{
    record.min.Store(minimum);
    record.max.Store(maximum);
    record.increment.Store(increment);
}

// Names must match exactly, including case; with an empty list nothing is left out.
bool Leaves(std::initializer_list<const char*> leftOut, const char* name)
{
    return std::any_of(leftOut.begin(), leftOut.end(), [&](const char* out) { return std::strcmp(out, name) == 0; });
}

}  // namespace

// Appends the rows as children of the root, whatever parent the table gives them. Rows named in
// leftOut get no id at all, so ids can differ from camera to camera.
void IDSCamera::AddTable(const std::vector<DEVICE_PARAMETER_DESC>& table, std::initializer_list<const char*> leftOut)
{
    for (const DEVICE_PARAMETER_DESC& row : table)
    {
        if (Leaves(leftOut, row.name))
            continue;
        const unsigned id = static_cast<unsigned>(m_parameters.size());
        m_parameters.push_back(row);
        m_parameters.back().parent = 0;
        m_parameters[0].children.push_back(id);
    }
}

// Adds one choice to an enumeration parameter and returns its id. The append may move the vector,
// so references to records taken before the call must not be used after it.
unsigned IDSCamera::AddEntry(unsigned parent, const char* name, const char* displayName, int64_t value)
{
    DEVICE_PARAMETER_DESC entry;
    entry.kind = DPK_ENTRY;
    entry.type = DPT_ENUM;
    // Names too long for the field are cut and still terminated.
    std::snprintf(entry.name, sizeof(entry.name), "%s", name);
    std::snprintf(entry.displayName, sizeof(entry.displayName), "%s", displayName);
    entry.value = LongDouble::FromInt64(value);
    entry.parent = parent;
    const unsigned id = static_cast<unsigned>(m_parameters.size());
    m_parameters.push_back(entry);
    m_parameters[parent].children.push_back(id);
    return id;
}

// The first SDK queries run before the list is touched, so if they fail the former list survives.
// A later failure leaves a partly built list with updates switched off.
bool IDSCamera::EnumParameters()
{
    // Keeps UpdateRanges from notifying the client about ids while the list is being rebuilt.
    m_updatesOn.store(false);
    const HIDS handle = m_handle.load();
    UEYE_SENSOR_INFO sensor{};
    IS_SIZE_2D maximum{}, increment{}, current{};
    int result = is_GetSensorInfo(handle, &sensor);
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get sensor info (%d)", m_globalId, result);
        return false;
    }
    result = is_AOI(handle, IS_AOI_IMAGE_GET_SIZE_MAX, &maximum, sizeof(maximum));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get max resolution (%d)", m_globalId, result);
        return false;
    }
    result = is_AOI(handle, IS_AOI_IMAGE_GET_SIZE_INC, &increment, sizeof(increment));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get resolution step (%d)", m_globalId, result);
        return false;
    }
    // The size the camera opened with; a camera that cannot tell starts at its maximum.
    if (is_AOI(handle, IS_AOI_IMAGE_GET_SIZE, &current, sizeof(current)) != IS_SUCCESS)
        current = maximum;

    // Replaces the whole list, so ids and record pointers from an earlier enumeration no longer
    // hold.
    m_parameters = g_DeviceParameters_Root;
    m_parameters[0].parent = INVALID_PARAMETER_ID;
    int testImages = 0;
    // A failed query counts as no test images, and the parameter is then left out.
    if (is_GetSupportedTestImages(handle, &testImages) != IS_SUCCESS)
        testImages = 0;
    if (testImages != 0)
        AddTable(g_DeviceParameters_ImageFormat);
    else
        AddTable(g_DeviceParameters_ImageFormat, {"TestImage"});
    for (auto [semantic, sensorMax, sensorStep, value] :
         {std::tuple{SEMANTIC_WIDTH, maximum.width, increment.width, current.width},
          std::tuple{SEMANTIC_HEIGHT, maximum.height, increment.height, current.height}})
    {
        // The result is dereferenced directly, so the image format table must hold a width and a
        // height record.
        DEVICE_PARAMETER_DESC& record = *RecordOf(semantic);
        record.max = LongDouble::FromInt64(sensorMax);
        // The coarser of the two steps wins: a table step of 8 with a sensor step of 4 stays 8.
        record.increment = LongDouble::FromInt64(std::max<int64_t>(record.increment.AsInt64(), sensorStep));
        record.value = LongDouble::FromInt64(value);
    }

    if (!AddPixelFormats(sensor))
        return false;
    if (testImages != 0)
        AddTestImages(static_cast<uint32_t>(testImages));
    if (!AddShutter())
        return false;
    // Runs after AddShutter, which adds the records that receive these ranges. If a range cannot
    // be read, enumeration fails before the pixel clock is tried.
    const bool ranges = UpdateRanges(false);
    if (!ranges || !AddPixelClock())
        return false;
    // The remaining steps return nothing, so problems in them do not fail the enumeration.
    AddAnalog(sensor);
    AddColorTemperature();
    AddInfo();
    // Switched on last, when the ids the client would be told about are final.
    m_updatesOn.store(true);
    return ranges;
}

// Offers the formats the SDK can convert to and makes the parameter's value the id of the chosen
// entry, not its format code. Bayer formats are listed ahead of mono ones, so on a Bayer sensor a
// supported one is preferred as the fallback.
bool IDSCamera::AddPixelFormats(const UEYE_SENSOR_INFO& sensor)
{
    const HIDS handle = m_handle.load();
    const unsigned pixelFormat = FindParameter("PixelFormat");
    std::vector<const UEYE_PIXEL_FORMAT_ENTRY*> candidates;
    // Stays null for a sensor that is not Bayer; the loop below then adds nothing and the mono
    // formats remain.
    const UEYE_PIXEL_FORMAT_ENTRY* bayer =
        sensor.colorMode == IS_COLORMODE_BAYER ? UEyeBayerFormatEntries(sensor.upperLeftBayerPixel) : nullptr;
    for (unsigned i = 0; bayer && i < UEYE_FORMAT_ENTRIES_PER_FAMILY; ++i)
        candidates.push_back(&bayer[i]);
    for (const UEYE_PIXEL_FORMAT_ENTRY& mono : g_UEyeMonoFormatEntries)
        candidates.push_back(&mono);

    // With IS_GET_STATUS this call returns the current mode and changes nothing.
    const int currentMode = is_SetColorMode(handle, IS_GET_STATUS);
    bool chosen = false;
    for (const UEYE_PIXEL_FORMAT_ENTRY* candidate : candidates)
    {
        int current = 0, supported = 0, defaultMode = 0;
        const int result = is_GetColorConverter(handle, candidate->colorMode, &current, &supported, &defaultMode);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get color mode (%d)", m_globalId, result);
            return false;
        }
        if (!(supported & IS_CONV_MODE_SUPPORTED))
            continue;
        const unsigned entry = AddEntry(pixelFormat, candidate->name, candidate->name, candidate->code);
        // Keeps the SDK's color mode with the entry, so that an entry id can be turned back into
        // the mode to set, as the fallback below does.
        m_parameters[entry].aux[UEYE_COLOR_MODE_AUX] = LongDouble::FromInt64(candidate->colorMode);
        // The first entry with the camera's current mode wins; a later one with the same mode does
        // not replace it.
        if (!chosen && candidate->colorMode == currentMode)
        {
            m_parameters[pixelFormat].value = LongDouble::FromInt64(entry);
            chosen = true;
        }
    }
    const std::vector<unsigned>& entries = m_parameters[pixelFormat].children;
    if (entries.empty())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: No supported color formats found", m_globalId);
        return false;
    }
    if (chosen)
        return true;
    // The camera's current mode is not among the entries, so the camera is switched to the first
    // entry to make it agree with the list.
    const unsigned first = entries.front();
    m_parameters[pixelFormat].value = LongDouble::FromInt64(first);
    const int result =
        is_SetColorMode(handle, static_cast<int>(m_parameters[first].aux[UEYE_COLOR_MODE_AUX].AsInt64()));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot set pixel format (%d)", m_globalId, result);
        return false;
    }
    return true;
}

// Makes one entry per supported pattern, with the mask bit itself as its value: a mask of 5 gives
// Off with 0, then entries with 1 and 4. Bits from UEYE_TEST_IMAGE_BITS upward are ignored.
void IDSCamera::AddTestImages(uint32_t mask)
{
    const unsigned testImage = FindParameter("TestImage");
    const unsigned off = AddEntry(testImage, "", "Off", 0);
    for (unsigned bit = 0; bit < UEYE_TEST_IMAGE_BITS; ++bit)
        if (mask & (1u << bit))
            AddEntry(testImage, "", g_UEyeTestImageNames[bit], int64_t(1) << bit);
    m_parameters[testImage].value = LongDouble::FromInt64(off);
    // Turns the test image off in the camera to match the Off entry just selected.
    is_SetSensorTestImage(m_handle.load(), 0, 0);
}

// Reads the frame rate and the exposure before adding the table, so a failed query adds no shutter
// records. Without the exposure capability the exposure record is left out and the rate is still
// offered.
bool IDSCamera::AddShutter()
{
    const HIDS handle = m_handle.load();
    double fps = 0;
    int result = is_GetFramesPerSecond(handle, &fps);
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get frame rate range (%d)", m_globalId, result);
        return false;
    }
    uint32_t caps = 0;
    result = is_Exposure(handle, IS_EXPOSURE_CMD_GET_CAPS, &caps, sizeof(caps));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get exposure caps (%d)", m_globalId, result);
        return false;
    }
    const bool exposure = (caps & IS_EXPOSURE_CAP_EXPOSURE) != 0;
    double exposureMs = 0;
    if (exposure)
    {
        result = is_Exposure(handle, IS_EXPOSURE_CMD_GET, &exposureMs, sizeof(exposureMs));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get exposure (%d)", m_globalId, result);
            return false;
        }
        AddTable(g_DeviceParameters_Shutter);
        // Converted from the SDK's milliseconds to microseconds, the same unit GetDeviceParameter
        // reports.
        RecordOf(SEMANTIC_EXPOSURE)->value = LongDouble(1000.0 * exposureMs);
    }
    else
        AddTable(g_DeviceParameters_Shutter, {"ExposureTime"});
    RecordOf(SEMANTIC_FRAME_RATE)->value = LongDouble(fps);
    return true;
}

bool IDSCamera::AddPixelClock()
{
    const HIDS handle = m_handle.load();
    DEVICE_PARAMETER_DESC& record = m_parameters[FindParameter("PixelClock")];
    uint32_t range[3] = {};
    // A camera without a usable clock range is not an error: the record stays in the list, so ids
    // do not shift, but is hidden. Once there is a range, failing to read the current clock does
    // fail the enumeration.
    if (is_PixelClock(handle, IS_PIXELCLOCK_CMD_GET_RANGE, range, sizeof(range)) != IS_SUCCESS || range[1] == 0)
    {
        record.flags = DPF_HIDDEN;
        return true;
    }
    SetRange(record, LongDouble::FromInt64(range[0]), LongDouble::FromInt64(range[1]), LongDouble::FromInt64(range[2]));
    uint32_t clock = 0;
    const int result = is_PixelClock(handle, IS_PIXELCLOCK_CMD_GET, &clock, sizeof(clock));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get pixel clock (%d)", m_globalId, result);
        return false;
    }
    record.value = LongDouble::FromInt64(clock);
    return true;
}

// Gain and gamma are supported independently, hence the four cases; the black level is kept in
// each of them. Black level errors are just logged and leave the table's own range or value in
// place.
void IDSCamera::AddAnalog(const UEYE_SENSOR_INFO& sensor)
{
    const HIDS handle = m_handle.load();
    const bool gain = sensor.masterGain != 0;
    const bool gamma = is_SetHardwareGamma(handle, IS_GET_HW_SUPPORTED_GAMMA) == 1;
    if (gain && gamma)
        AddTable(g_DeviceParameters_Analog);
    else if (gain)
        AddTable(g_DeviceParameters_Analog, {"SensorGamma"});
    else if (gamma)
        AddTable(g_DeviceParameters_Analog, {"Gain"});
    else
        AddTable(g_DeviceParameters_Analog, {"Gain", "SensorGamma"});

    if (gain)
        RecordOf(SEMANTIC_GAIN)->value = LongDouble::FromInt64(
            is_SetHardwareGain(handle, IS_GET_STATUS, IS_IGNORE_PARAMETER, IS_IGNORE_PARAMETER, IS_IGNORE_PARAMETER));

    // Looked up after AddTable, since appending rows may move the records.
    DEVICE_PARAMETER_DESC& blackLevel = *RecordOf(SEMANTIC_BLACK_LEVEL);
    IS_RANGE_S32 range{};
    int result = is_Blacklevel(handle, IS_BLACKLEVEL_CMD_GET_OFFSET_RANGE, &range, sizeof(range));
    if (result != IS_SUCCESS)
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get blacklevel range (%d)", m_globalId, result);
    else
        SetRange(blackLevel, LongDouble::FromInt64(range.minimum), LongDouble::FromInt64(range.maximum),
                 LongDouble::FromInt64(range.increment));
    int32_t offset = 0;
    result = is_Blacklevel(handle, IS_BLACKLEVEL_CMD_GET_OFFSET, &offset, sizeof(offset));
    if (result != IS_SUCCESS)
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get blacklevel (%d)", m_globalId, result);
    else
        blackLevel.value = LongDouble::FromInt64(offset);

    if (gamma)
        m_parameters[FindParameter("SensorGamma")].value =
            LongDouble::FromInt64(is_SetHardwareGamma(handle, IS_GET_STATUS) == 1 ? 1 : 0);
}

// Adds the parameter only if minimum, maximum, step and current temperature can all be read and
// are not 0; otherwise the list stays as it was.
void IDSCamera::AddColorTemperature()
{
    const HIDS handle = m_handle.load();
    uint32_t models = 0;
    if (is_ColorTemperature(handle, IS_COLOR_TEMPERATURE_CMD_GET_SUPPORTED_RGB_COLOR_MODELS, &models, sizeof(models)) ==
            IS_SUCCESS &&
        (models & IS_RGB_COLOR_MODEL_SRGB))
    {
        // Selects sRGB, where supported, before the temperatures are queried, so they are read
        // with that model set.
        uint32_t model = IS_RGB_COLOR_MODEL_SRGB;
        is_ColorTemperature(handle, IS_COLOR_TEMPERATURE_CMD_SET_RGB_COLOR_MODEL, &model, sizeof(model));
    }
    uint32_t values[4] = {};
    const unsigned commands[4] = {
        IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MIN, IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MAX,
        IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_INC, IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE};
    for (unsigned i = 0; i < 4; ++i)
        if (is_ColorTemperature(handle, commands[i], &values[i], sizeof(values[i])) != IS_SUCCESS || values[i] == 0)
            return;
    AddTable(g_DeviceParameters_Color);
    DEVICE_PARAMETER_DESC& record = m_parameters.back();  // the table's one record
    SetRange(record, LongDouble::FromInt64(values[0]), LongDouble::FromInt64(values[1]),
             LongDouble::FromInt64(values[2]));
    record.value = LongDouble::FromInt64(values[3]);
}

// The camera's texts go into the description fields, not the values.
void IDSCamera::AddInfo()
{
    AddTable(g_DeviceParameters_Info);
    // The list's texts may fill their fields without a terminator.
    DEVICE_PARAMETER_DESC& model = *RecordOf(SEMANTIC_MODEL);
    std::snprintf(model.description, sizeof(model.description), "%.*s", int(sizeof(m_info.model)), m_info.model);
    DEVICE_PARAMETER_DESC& serial = *RecordOf(SEMANTIC_SERIAL);
    std::snprintf(serial.description, sizeof(serial.description), "%.*s", int(sizeof(m_info.serialNumber)),
                  m_info.serialNumber);
}

// Refreshes the two ranges independently: if one query fails, the other range is still updated and
// the result is false. A record the camera lacks is skipped without counting as a failure.
bool IDSCamera::UpdateRanges(bool notify)
{
    const HIDS handle = m_handle.load();
    bool complete = true;
    std::vector<unsigned> changed;

    double shortest = 0, longest = 0, interval = 0;
    int result = is_GetFrameTimeRange(handle, &shortest, &longest, &interval);
    // Frame times of 0 or below would give infinite or negative rates.
    if (result == IS_SUCCESS && !(shortest > 0 && longest >= shortest))
        result = IS_NO_SUCCESS;
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get frame rate range (%d)", m_globalId, result);
        complete = false;
    }
    else if (DEVICE_PARAMETER_DESC* rate = RecordOf(SEMANTIC_FRAME_RATE))
    {
        // Rates are reciprocals of frame times, so the ends swap: times from 0.01 s to 0.5 s give
        // rates from 2 to 100.
        SetRange(*rate, LongDouble(1.0 / longest), LongDouble(1.0 / shortest), LongDouble(std::fmax(1.0, interval)));
        changed.push_back(GetParameterID(SEMANTIC_FRAME_RATE));
    }

    double exposure[3] = {};
    result = is_Exposure(handle, IS_EXPOSURE_CMD_GET_RANGE, exposure, sizeof(exposure));
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot get exposure range (%d)", m_globalId, result);
        complete = false;
    }
    else if (DEVICE_PARAMETER_DESC* record = RecordOf(SEMANTIC_EXPOSURE))
    {
        // The SDK fills the array with minimum, maximum and step in milliseconds; a minimum of
        // 0.05 is stored as 50 microseconds.
        SetRange(*record, LongDouble(1000.0 * exposure[0]), LongDouble(1000.0 * exposure[1]),
                 LongDouble(1000.0 * exposure[2]));
        changed.push_back(GetParameterID(SEMANTIC_EXPOSURE));
    }

    // The client gets the ids whose ranges were written, even if the numbers are the same as
    // before. The list is a local, so its address is good only during the call.
    if (notify && m_parameterUpdate && m_updatesOn.load() && !changed.empty())
        m_parameterUpdate(&changed);
    return complete;
}

unsigned IDSCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic) const
{
    // Records without a role carry SEMANTIC_NONE, so searching for it would return an arbitrary
    // one of them.
    if (semantic == SEMANTIC_NONE)
        return INVALID_PARAMETER_ID;
    // A linear search in list order; if two records shared a semantic, the one with the lower id
    // would be returned.
    for (size_t id = 0; id < m_parameters.size(); ++id)
        if (m_parameters[id].semantic == semantic)
            return static_cast<unsigned>(id);
    return INVALID_PARAMETER_ID;
}

// The id is a position in the current list, so one kept from before the last EnumParameters may
// now name another record.
DEVICE_PARAMETER_SEMANTIC IDSCamera::GetParameterSemantic(unsigned id) const
{
    return ParameterSemanticOf(m_parameters, id, m_globalId);
}
