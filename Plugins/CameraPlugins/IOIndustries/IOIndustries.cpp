/*
 * Adapts the generic camera control to two camera families that are told apart by their model
 * text. Building the records decides whether the white-balance multipliers are integers, and that
 * decision later steers reads and writes of them. Initialisation finds the family first, because
 * the working settings and the sensor format depend on it. A write to the link configuration
 * raises a pending flag, and the next acquisition start repeats the working settings before it
 * goes on. Image sizes go to window features, which take effect through a closing command.
 */
#include "IOIndustries.h"

#include <cstdio>
#include <cstring>

#include "PluginFactory.h"
#include "sysport/sysport.h"

namespace
{

constexpr int COMMAND_TIMEOUT_MS = 2500;
// The camera's multiplier for a gain of 1.0.
constexpr double MULTIPLIER_UNIT = 4095.0;

// Ties a multiplier's feature name to its semantic. The same table serves both cases: marking the
// camera's own float records, or building float records beside integer ones.
struct MULTIPLIER
{
    const char* name;
    uint32_t semantic;
};
constexpr MULTIPLIER kMultipliers[] = {
    {"RedMultiplier", SEMANTIC_WB_RED},
    {"GreenMultiplier", SEMANTIC_WB_GREEN},
    {"BlueMultiplier", SEMANTIC_WB_BLUE},
};

using MARK = GenericCamera::FEATURE_MARK;

constexpr MARK kMarks[] = {
    {"DigitalGain", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG, DPF_PRIVATE},
    {"AWBCalc", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"AWB_FullImage", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"TWBSpeed", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"TrackingEnable", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"AutoExposureControl", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
    {"AutoExposure", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
    {"FramePeriod", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"AWB_Zones", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"ImageZones", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"ROI", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"Window", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"Trigger", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
};

using STEP = GenericCamera::INIT_STEP;
constexpr auto OPTIONAL = GenericCamera::INIT_OPTIONAL;

constexpr STEP kVictoremSettings[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE,
     .external = "Sequential_Edge_Triggered_Programmable",
     .message = "Camera %u: Failed to set Exposure Mode"},
};
constexpr STEP kVictoremOptions[] = {
    {.kind = OPTIONAL, .semantic = SEMANTIC_TRIGGER_ACTIVATION, .value = GenericCamera::INIT_INT, .number = 0},
    {.kind = OPTIONAL, .name = "ShortExposureMode", .external = "Normal"},
    {.kind = OPTIONAL, .name = "ROI_Window_Count", .value = GenericCamera::INIT_INT, .number = 1},
    {.kind = OPTIONAL, .name = "Subsample_Binning", .external = "Normal", .hide = true},
};
constexpr STEP kFlareSettings[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE,
     .value = GenericCamera::INIT_INT,
     .number = 1,
     .message = "Camera %u: Failed to set Exposure Mode"},
};
constexpr STEP kFlareActivation[] = {
    {.kind = OPTIONAL, .semantic = SEMANTIC_TRIGGER_ACTIVATION, .value = GenericCamera::INIT_INT, .number = 0},
};

constexpr const char* kZones[] = {"Zones_1_to_16", "Zones_17_to_32", "Zones_33_to_48", "Zones_49_to_64"};

// Integers beyond 16,777,216 are rounded to the nearest value a float can hold; smaller ones, such
// as 4095, pass unchanged.
float AsFloat(int64_t value)
{
    return static_cast<float>(value);
}

}  // namespace

bool IOIndustries::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        const unsigned red = Find("RedMultiplier");
        if (IsRecord(red))
        {
            // The red multiplier's type stands for all three. The result is kept because
            // SetDeviceParameters and GetDeviceParameter scale by 4095 only for integer
            // multipliers.
            m_integerMultipliers = Record(red).type == DPT_INT;
            if (m_integerMultipliers)
                AddMultipliers();
            else
                for (const MULTIPLIER& multiplier : kMultipliers)
                    Mark(multiplier.name, multiplier.semantic, SEMANTIC_GROUP_COLOR);
        }
        ApplyMarks(kMarks);
        return true;
    });
}

// Float records stand for the integer multipliers; the camera's own records keep their place and get
// no semantic.
void IOIndustries::AddMultipliers()
{
    for (const MULTIPLIER& multiplier : kMultipliers)
    {
        // A colour the camera lacks is skipped, so fewer than three float records may be added.
        const unsigned id = Find(multiplier.name);
        if (!IsRecord(id))
            continue;
        // The new record carries the camera's feature name together with the semantic.
        // IsMultiplier therefore recognises the new record, and a write through its name still
        // reaches the integer feature.
        DEVICE_PARAMETER_DESC record =
            MakeRecord(DPK_PARAMETER, DPT_FLOAT, multiplier.name, "", DPF_HIDDEN, multiplier.semantic, 0);
        long min = 0, max = 0;
        m_access->GetIntMinMax(multiplier.name, &min, &max);
        // The limits stay in the camera's units, not divided by 4095, because SetDeviceParameters
        // compares them with the value it has already scaled.
        record.min = LongDouble(static_cast<double>(AsFloat(min)));
        record.max = LongDouble(static_cast<double>(AsFloat(max)));
        record.value = LongDouble(static_cast<double>(AsFloat(Record(id).value.AsInt64())));
        record.increment = LongDouble(static_cast<double>(AsFloat(Record(id).increment.AsInt64())));
        Append(record);
    }
}

bool IOIndustries::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        const unsigned model = SemanticID(SEMANTIC_MODEL);
        if (!IsRecord(model))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot determine camera model", m_cameraId);
            return false;
        }
        // The precision of 255 leaves room for the terminating zero in the 256 bytes; a longer
        // description is cut.
        char name[256];
        std::snprintf(name, sizeof(name), "%.255s", Record(model).description);
        // Lower case makes the family match independent of how the camera spells its model. Flare
        // is tested first and would win if both words occurred.
        strlwr(name);
        if (std::strstr(name, "flare"))
            m_family = FAMILY_FLARE;
        else if (std::strstr(name, "victorem"))
            m_family = FAMILY_VICTOREM;
        else
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Unknown camera model (%s)", m_cameraId, name);
            return false;
        }
        // Init chooses its sequence by m_family, so it can run only after the match above.
        if (!Init())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set working settings", m_cameraId);
            return false;
        }

        // The window features set the size: the records stay writable up to the sensor.
        for (const auto& [semantic, max] :
             {std::pair{SEMANTIC_WIDTH, m_maxWidth}, std::pair{SEMANTIC_HEIGHT, m_maxHeight}})
            if (const unsigned id = SemanticID(semantic); IsRecord(id))
            {
                Record(id).flags &= ~unsigned(DPF_READ_ONLY);
                Record(id).max.Store(LongDouble::FromInt64(max));
            }

        // Zone statistics are not used; a zone the camera refuses to clear costs nothing else.
        for (const char* zone : kZones)
            if (const unsigned id = Find(zone); IsRecord(id))
            {
                if (!m_access->SetInt(zone, 0))
                    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, zone);
                Hide(id);
            }
        return true;
    });
}

// Runs at initialisation and again from SetAcquisitionState after a link change, so what it calls
// must bear repetition. Until a family has been found it returns false and writes nothing.
bool IOIndustries::Init()
{
    switch (m_family)
    {
    case FAMILY_FLARE: return Init_Flare();
    case FAMILY_VICTOREM: return Init_Victorem();
    default: return false;
    }
}

bool IOIndustries::SetTriggerSource()
{
    const unsigned source = SemanticID(SEMANTIC_TRIGGER_SOURCE);
    // The source is written by number: 1 when an external camera gives the sync, 0 in every other
    // sync mode.
    if (Writable(source) && m_access->SetInt(Record(source).name, m_syncMode == SYNC_EXTERNAL_CAMERA ? 1 : 0))
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Source", m_cameraId);
    return false;
}

bool IOIndustries::Init_Flare()
{
    // The exposure mode and trigger source are required, and the first failure ends the sequence.
    // The trigger activation that follows is optional, so its result is dropped.
    if (!RunInitSequence(kFlareSettings) || !SetTriggerSource())
        return false;
    RunInitSequence(kFlareActivation);
    unsigned delay = SemanticID(SEMANTIC_TRIGGER_DELAY);
    // Without a record for the trigger delay semantic, the feature is looked up by name and hidden
    // from the client, since it is to stay at 0.
    if (!IsRecord(delay))
    {
        delay = Find("DelayTrigger");
        if (IsRecord(delay))
            Hide(delay);
    }
    // The delay is required here: a record that is not writable, or a camera that refuses 0, makes
    // the whole initialisation fail.
    if (Writable(delay) && m_access->SetInt(Record(delay).name, 0))
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Delay", m_cameraId);
    return false;
}

bool IOIndustries::Init_Victorem()
{
    if (!RunInitSequence(kVictoremSettings) || !SetTriggerSource())
        return false;
    // Unlike the Flare sequence, the result of the optional steps is passed on and decides whether
    // Init succeeds.
    return RunInitSequence(kVictoremOptions);
}

bool IOIndustries::SetAcquisitionState(bool on)
{
    // A new link configuration resets the camera's trigger settings: they are applied again first.
    if (on && m_workingSettingsPending.load())
    {
        // A failure returns before the flag is cleared, so the next start tries the settings
        // again. Stopping skips this block and leaves the flag as it is.
        if (!Guarded("SetAcquisitionState", false, [&] { return Init(); }))
            return false;
        m_workingSettingsPending.store(false);
    }
    return GenericCamera::SetAcquisitionState(on);
}

bool IOIndustries::IsMultiplier(unsigned id)
{
    // The record check comes first: an id that is no record must not match a semantic the camera
    // does not have.
    return IsRecord(id) && (id == SemanticID(SEMANTIC_WB_RED) || id == SemanticID(SEMANTIC_WB_GREEN) ||
                            id == SemanticID(SEMANTIC_WB_BLUE));
}

bool IOIndustries::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!settings || count == 0 || !m_access || !m_parameters)
        return false;
    const unsigned id = settings[0].id;
    const unsigned link = SemanticID(SEMANTIC_LINK_CONFIGURATION);
    // The flag is raised before the write and stays up if the write fails; the price is one
    // needless repeat of the working settings at the next start.
    if (IsRecord(link) && id == link)
        m_workingSettingsPending.store(true);
    // Only the first setting is looked at, and a multiplier is handled here without the generic
    // path, which would not apply the factor. A client value of 2.0 becomes 4095 * 2.0 = 8190;
    // with a camera maximum of 8000 it would be written as 8000.
    if (m_integerMultipliers && IsMultiplier(id))
        return Guarded("SetDeviceParameters", false, [&] {
            const DEVICE_PARAMETER_DESC& record = Record(id);
            // The client's value is brought into the camera's limits before it becomes an integer.
            const int64_t scaled = ClampedInteger(MULTIPLIER_UNIT * settings[0].value.AsDouble(), record.min.AsDouble(),
                                                  record.max.AsDouble());
            if (m_access->SetInt(record.name, static_cast<long>(scaled)))
                return true;
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set '%s' to %lld", m_cameraId, record.name,
                static_cast<long long>(scaled));
            return false;
        });
    return GenericCamera::SetDeviceParameters(settings, count);
}

bool IOIndustries::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (setting && m_access && m_parameters && m_integerMultipliers && IsMultiplier(setting->id))
        return Guarded("GetDeviceParameter", false, [&] {
            // The inverse of the write, read from the camera and not from the record: 8190 /
            // 4095.0 gives 2.0. The divisor is a double, so fractions are kept.
            setting->value = LongDouble(m_access->GetInt(Record(setting->id).name) / MULTIPLIER_UNIT);
            return true;
        });
    return GenericCamera::GetDeviceParameter(setting);
}

bool IOIndustries::SetWidth(DEVICE_PARAMETER__SETTING* setting)
{
    return SetWindow(setting, true);
}

bool IOIndustries::SetHeight(DEVICE_PARAMETER__SETTING* setting)
{
    return SetWindow(setting, false);
}

// Sets the size and centred start of one axis, then has the camera take over the windows. The
// features are written in that order, and the command comes last because it applies them.
bool IOIndustries::SetWindow(DEVICE_PARAMETER__SETTING* setting, bool horizontal)
{
    const int64_t size = AlignedSize(setting->value.AsInt64(), horizontal);
    // The aligned size goes back to the caller before anything is written, so it is there even
    // when a later step fails.
    setting->value = LongDouble::FromInt64(size);

    const char* window = horizontal ? "ROI_1_HR" : "ROI_1_VR";
    const char* singleWindow = horizontal ? "ROI_HR" : "ROI_VR";
    const char* start = horizontal ? "ROI_1_HR_Start" : "ROI_1_VR_Start";
    // The numbered window is preferred and the plain one is the fallback. The start feature below
    // exists under the numbered name only and is required in both cases.
    const unsigned id = FindFirst({window, singleWindow});
    if (!IsRecord(id))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, singleWindow);
        return false;
    }
    if (!m_access->SetInt(Record(id).name, static_cast<long>(size)))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s to %d", m_cameraId, Record(id).name, static_cast<int>(size));
        return false;
    }
    if (!IsRecord(Find(start)))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, start);
        return false;
    }
    // The window is centred on the sensor, its offset a multiple of 16, counted from 1.
    const int64_t sensor = horizontal ? m_maxWidth : m_maxHeight;
    // Dividing the free space by 32 and multiplying by 16 halves it and rounds down to a multiple
    // of 16 in one step. A sensor of 5120 and a size of 5000 leave 120: 120 / 32 = 3, 3 * 16 = 48,
    // and the start is 49. A full-sensor window starts at 1.
    const int64_t offset = (sensor - size) / 32 * 16 + 1;
    // A refused start is only logged. The command still runs and alone decides the result, so the
    // new size can take effect with the old start.
    if (!m_access->SetInt(start, static_cast<long>(offset)))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s to %d", m_cameraId, start, static_cast<int>(offset));
    if (m_access->ExecuteCommand("ROI_Set_Windows", COMMAND_TIMEOUT_MS))
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set ROI Windows", m_cameraId);
    return false;
}

bool IOIndustries::SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // The first setting must choose the pixel format and the second the component size; with fewer
    // settings, or another family, only the generic step runs.
    if (m_family == FAMILY_VICTOREM && count >= 2)
    {
        const DEVICE_PARAMETER_DESC* family = ChosenEntry(settings[0], SEMANTIC_PIXEL_FORMAT);
        const DEVICE_PARAMETER_DESC* size = ChosenEntry(settings[1], SEMANTIC_COMPONENT_SIZE);
        if (family && size)
        {
            // The sensor's own format follows: Mono, or the sensor's Bayer pattern.
            char format[16];
            // A component size of 10 gives Mono10 for the mono format and BayerRG10 for every
            // other one.
            const unsigned bits = static_cast<unsigned>(size->value.AsInt64());
            if (family->value.AsInt64() == PIXEL_FORMAT_MONO)
                std::snprintf(format, sizeof(format), "Mono%u", bits);
            else
                std::snprintf(format, sizeof(format), "BayerRG%u", bits);
            // The sensor format is written before the generic step sets the output format. A
            // refusal is logged and does not stop that step.
            if (!m_access->SetEnum("ADCPixelFormat", format))
                Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set ADCPixelFormat", m_cameraId);
        }
    }
    return GenericCamera::SetFormat(settings, count);
}

ACQ_CAMERA_CONTROL_PLUGIN(IOIndustries)
