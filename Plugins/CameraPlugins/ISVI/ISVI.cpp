/*
 * Adapts the generic camera control to cameras whose exposure may be an integer feature. Building
 * the records notes that case and turns the record into floating point; from then on reads, writes
 * and change reports of the exposure convert between the two forms. The frame-rate step works out
 * the longest exposure a rate allows and keeps it in m_maxExposure, which also bounds later
 * exposure writes. Initialisation sets up the trigger, its overlap and a timed exposure.
 */
#include "ISVI.h"

#include <cmath>
#include <cstdio>

#include "PluginFactory.h"

namespace
{

using MARK = GenericCamera::FEATURE_MARK;

constexpr MARK kMarks[] = {
    {"DigitalGain", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
    {"WhiteBalanceOnce", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceReset", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"RatioRed", SEMANTIC_WB_RED, SEMANTIC_GROUP_COLOR},
    {"RatioGreen", SEMANTIC_WB_GREEN, SEMANTIC_GROUP_COLOR},
    {"RatioBlue", SEMANTIC_WB_BLUE, SEMANTIC_GROUP_COLOR},
    {"GammaEn", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
};

using STEP = GenericCamera::INIT_STEP;

constexpr STEP kTrigger[] = {
    {.semantic = SEMANTIC_TRIGGER_MODE, .external = "On", .message = "Camera %u: Failed to set Trigger Mode"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "External",
     .other = "Internal",
     .message = "Camera %u: Failed to set Trigger Source"},
    {.kind = GenericCamera::INIT_IF_WRITABLE,
     .semantic = SEMANTIC_TRIGGER_ACTIVATION,
     .external = "RisingEdge",
     .message = "Camera %u: Failed to set Trigger Activation"},
};

double Clamped(double value, double min, double max)
{
    // NaN fails both comparisons and would pass through, so it is tested first and becomes the
    // minimum. With limits 10 and 100, 5 gives 10 and 250 gives 100.
    return std::isnan(value) || value < min ? min : value > max ? max : value;
}

}  // namespace

bool ISVI::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        const unsigned exposure = SemanticID(SEMANTIC_EXPOSURE);
        // The type must be noted before it is overwritten below: afterwards the record looks like
        // any float exposure, and only this flag tells that the camera takes integers.
        m_integerExposure = IsRecord(exposure) && Record(exposure).type == DPT_INT;
        if (m_integerExposure)
        {
            DEVICE_PARAMETER_DESC& record = Record(exposure);
            record.type = DPT_FLOAT;
            // The cells hold integers at this point, so each is read as one and stored back as a
            // double to match the record's new type.
            for (DeviceParameterCell* cell : {&record.value, &record.min, &record.max, &record.increment})
                cell->Store(LongDouble(static_cast<double>(cell->AsInt64())));
            // Kept because ParamUpdateCallback has to put the increment back after a refresh and
            // does not read it from the camera.
            m_exposureIncrement = record.increment.AsDouble();
        }
        ApplyMarks(kMarks);
        if (const unsigned gamma = Find("GammaEn"); IsRecord(gamma))
            std::snprintf(Record(gamma).displayName, sizeof(Record(gamma).displayName), "Gamma correction");
        return true;
    });
}

bool ISVI::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        if (!RunInitSequence(kTrigger))
            return false;
        // The delay is optional: a camera without it is accepted, and a refused 0 is only logged.
        if (const unsigned delay = FindFirst({"TriggerDelayTime", "TriggerDelay"}); IsRecord(delay))
            if (!m_access->SetInt(Record(delay).name, 0))
                Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Delay", m_cameraId);
        if (const unsigned overlap = Find("TriggerOverlap"); IsRecord(overlap))
            if (!m_access->SetEnum(overlap, "ReadOut") && !m_access->SetInt(Record(overlap).name, 1))
            {
                Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Overlap", m_cameraId);
                return false;
            }
        const unsigned mode = SemanticID(SEMANTIC_EXPOSURE_MODE);
        // The exposure mode, in contrast, must exist and be writable; it is again tried by name
        // and then as the number 0.
        if (!Writable(mode) || (!m_access->SetEnum(mode, "Timed") && !m_access->SetInt(Record(mode).name, 0)))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Exposure Mode", m_cameraId);
            return false;
        }
        return true;
    });
}

bool ISVI::IsIntegerExposure(unsigned id)
{
    // False for a float exposure, so the callers below leave that one to the generic methods.
    return m_integerExposure && IsRecord(id) && id == SemanticID(SEMANTIC_EXPOSURE);
}

bool ISVI::WriteExposure(const DEVICE_PARAMETER_DESC& exposure, double value)
{
    if (!m_integerExposure)
        return m_access->SetFloat(exposure.name, value);
    // The client's double is brought into the record's limits before it becomes an integer (the
    // record's maximum is the longest exposure the frame rate leaves).
    const int64_t micros = ClampedInteger(value, exposure.min.AsDouble(), m_maxExposure);
    return m_access->SetInt(exposure.name, static_cast<long>(micros));
}

double ISVI::ReadExposure(const DEVICE_PARAMETER_DESC& exposure)
{
    // Both forms come back as a double, so SetFrameRate need not know which one the camera uses.
    return m_integerExposure ? static_cast<double>(m_access->GetInt(exposure.name)) : m_access->GetFloat(exposure.name);
}

bool ISVI::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (settings && count > 0 && m_access && IsIntegerExposure(settings[0].id))
        return Guarded("SetDeviceParameters", false, [&] {
            const DEVICE_PARAMETER_DESC& exposure = Record(settings[0].id);
            const double value = Clamped(settings[0].value.AsDouble(), exposure.min.AsDouble(), m_maxExposure);
            // The bounded value is handed back before the write, so the caller sees what was
            // really asked of the camera.
            settings[0].value = LongDouble(value);
            if (WriteExposure(exposure, value))
                return true;
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, exposure.name);
            return false;
        });
    return GenericCamera::SetDeviceParameters(settings, count);
}

bool ISVI::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (setting && m_access && IsIntegerExposure(setting->id))
        return Guarded("GetDeviceParameter", false, [&] {
            const long micros = m_access->GetInt(Record(setting->id).name);
            setting->value = LongDouble(static_cast<double>(micros));
            // A reading of 1 or less is reported as a failure, although the setting already holds
            // it.
            return micros > 1;
        });
    return GenericCamera::GetDeviceParameter(setting);
}

void ISVI::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag)
{
    // The capture plugin refreshes the record in the camera's integer form, or only its flags: the
    // value and limits are read from the camera and stored as doubles either way.
    if (changedIds && m_access)
        Guarded("ParamUpdateCallback", 0, [&] {
            // Only an integer exposure is touched. This runs before the generic callback, so that
            // callback already finds the record in floating-point form.
            for (unsigned id : *changedIds)
                if (IsIntegerExposure(id))
                {
                    DEVICE_PARAMETER_DESC& exposure = Record(id);
                    long min = 0, max = 0;
                    m_access->GetIntMinMax(exposure.name, &min, &max);
                    exposure.value.Store(LongDouble(static_cast<double>(m_access->GetInt(exposure.name))));
                    exposure.min.Store(LongDouble(static_cast<double>(min)));
                    exposure.max.Store(LongDouble(static_cast<double>(max)));
                    // The increment comes from the value saved when the records were built, since
                    // a refresh may have left the cell in integer form.
                    exposure.increment.Store(LongDouble(m_exposureIncrement));
                }
            return 0;
        });
    GenericCamera::ParamUpdateCallback(changedIds, reportFlag);
}

// The camera runs at the rate asked for even when a grabber triggers it (no frame per second above).
bool ISVI::SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const unsigned rateId = SemanticID(SEMANTIC_FRAME_RATE);
    const unsigned exposureId = SemanticID(SEMANTIC_EXPOSURE);
    // The request must hold the rate first and the exposure second, as both are adjusted together;
    // anything else is refused before the camera or a record changes.
    if (count < 2 || !IsRecord(rateId) || !IsRecord(exposureId) || settings[1].id != exposureId)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetFrameRate request", m_cameraId);
        return false;
    }
    DEVICE_PARAMETER_DESC& rate = Record(rateId);
    DEVICE_PARAMETER_DESC& exposure = Record(exposureId);
    const double rateMin = NumericValue(rate, rate.min.Load());

    const double fps = ClampedFrameRate(settings[0].value.AsDouble(), rateMin, m_maxFrameRate);
    settings[0].value = LongDouble(fps);
    m_maxExposure = ExposureForRate(fps);
    // fmin returns the other operand when one is NaN, so an exposure that is no number ends up as
    // the longest one allowed.
    double exposureValue = std::fmin(m_maxExposure, settings[1].value.AsDouble());
    // The camera refuses a rate that the current exposure does not leave room for.
    if (exposure.value.AsDouble() > m_maxExposure)
        WriteExposure(exposure, m_maxExposure);

    bool result = false;
    if (Writable(rateId))
    {
        if (m_access->SetFloat(rate.name, fps))
        {
            // The rate is read back because the camera may settle on a slightly different one, and
            // the exposure limit below has to fit the rate in use.
            settings[0].value = LongDouble(ClampedFrameRate(m_access->GetFloat(rate.name), rateMin, m_maxFrameRate));
            result = true;
        }
        else
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, rate.name);
    }
    rate.value.Store(settings[0].value);

    // Worked out a second time from the rate read back. If the camera took a higher rate than
    // asked for, less time is left for each frame and the exposure shrinks with it.
    m_maxExposure = ExposureForRate(settings[0].value.AsDouble());
    exposureValue = std::fmin(m_maxExposure, exposureValue);
    settings[1].value = LongDouble(exposureValue);
    if (Writable(exposureId))
    {
        result = WriteExposure(exposure, exposureValue);
        // The exposure is read back as well, so the setting and the record show what the camera
        // accepted.
        if (result)
            settings[1].value = LongDouble(ReadExposure(exposure));
        else
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, exposure.name);
    }
    exposure.value.Store(settings[1].value);
    // The record's maximum follows the new limit, so the client is shown the same bound that later
    // exposure writes are held to.
    exposure.max.Store(LongDouble(m_maxExposure));
    return result;
}

ACQ_CAMERA_CONTROL_PLUGIN(ISVI)
