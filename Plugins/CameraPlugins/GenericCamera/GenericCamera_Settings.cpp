// GenericCamera: writing the node's settings into the camera's features and reading them back.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "GenericCamera.h"

namespace
{

constexpr int COMMAND_TIMEOUT_MS = 2500;

// One of the two bits is enough. SetFrameRate uses the answer to decide whether the camera's own
// rate is written exactly or with some headroom.
bool GrabberTriggered(unsigned mask)
{
    return (mask & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)) != 0;
}

}  // namespace

// Accepts an entry only if it is listed among the record's children and is itself a valid record.
// The comparison runs in 64 bits, so a negative or oversized client value cannot match by
// truncation, and callers may cast an accepted value to unsigned without loss. The ID of the
// enumeration itself is not checked here: callers must pass a valid one.
bool GenericCamera::IsEntryOf(unsigned id, uint64_t entry)
{
    const DEVICE_PARAMETER_DESC& record = Record(id);
    for (unsigned child : record.children)
        if (child == entry && IsRecord(child))
            return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Invalid value for '%s'", m_cameraId, record.name);
    return false;
}

// The ID of the first setting picks the path. Image format requests are tried first, then the
// special cases for exposure, link configuration and frame rate, then white balance, and whatever
// is left goes to PlainWrite. Each step reports done, failed or not handled, and only the last
// lets the next step run. Values that had to be limited are written back into the settings array,
// so the caller can see what was used.
bool GenericCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // Without a setting there is nothing to act on (and nothing to read).
    if (!settings || count == 0 || !m_access || !m_parameters)
        return false;
    return Guarded("SetDeviceParameters", false, [&] {
        const unsigned id = settings[0].id;
        if (!IsRecord(id))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID %u", m_cameraId, id);
            return false;
        }
        const bool width = id == SemanticID(SEMANTIC_WIDTH);
        if (width)
        {
            const unsigned rate = SemanticID(SEMANTIC_FRAME_RATE);
            // A long exposure must not cap the frame rate the camera offers for the new size.
            const unsigned exposure = SemanticID(SEMANTIC_EXPOSURE);
            if (IsRecord(exposure))
                m_access->SetFloat(Record(exposure).name, Record(exposure).min.AsDouble());
            // The camera's frame-rate reports during the resize carry its maximum for the new size
            // (ParamUpdateCallback). A plugin may deliver them only after SetDeviceParameters has
            // returned: without one during the resize, the first later report does; until then the
            // known maximum stays.
            m_resizeReportPending.store(IsRecord(rate));
            m_resizing.store(IsRecord(rate));
        }
        const int format = ImageFormatStep(settings, count);
        // Cleared before the result is looked at, so a rejected size request also ends the resize
        // phase.
        if (width)
            m_resizing.store(false);
        if (format != STEP_NOT_HANDLED)
            return format == STEP_DONE;

        DEVICE_PARAMETER_DESC& record = Record(id);
        switch (record.semantic)
        {
        case SEMANTIC_EXPOSURE:
            // The negated comparison also catches NaN, for which every ordered comparison is
            // false. With a limit of 10000, a request of 25000 and a NaN both become 10000, while
            // 8000 passes unchanged. The limit is the one SetFrameRate last derived from the frame
            // rate. It is applied ahead of the pulse width check, so the caller gets the limited
            // value back even when nothing is written.
            if (!(settings[0].value.AsDouble() <= m_maxExposure))
                settings[0].value = LongDouble(m_maxExposure);
            // The trigger pulse width sets the exposure.
            if (m_triggerMask & TRIGGER_PULSE_WIDTH)
                return true;
            break;
        case SEMANTIC_LINK_CONFIGURATION:
            // GetEnum returns the record ID of the current entry, the same kind of value the
            // client sends, so the two can be compared directly. A request for the entry already
            // active succeeds without a write.
            if (record.type == DPT_ENUM && int64_t(m_access->GetEnum(id)) == settings[0].value.AsInt64())
                return true;
            break;
        // Handled completely in SetFrameRate, because rate and exposure limit each other and have
        // to be written as a pair.
        case SEMANTIC_FRAME_RATE: return SetFrameRate(settings, count);
        default: break;
        }

        const int balance = WhiteBalanceStep(settings);
        if (balance != STEP_NOT_HANDLED)
            return balance == STEP_DONE;
        return PlainWrite(settings);
    });
}

// Last stop for settings without special handling: the record's type alone selects the access
// call. The caller must have checked the ID. Types not listed in the switch fail without a log
// entry.
bool GenericCamera::PlainWrite(DEVICE_PARAMETER__SETTING* setting)
{
    const DEVICE_PARAMETER_DESC& record = Record(setting->id);
    const LongDouble value = setting->value;
    char text[32];
    switch (record.type)
    {
    case DPT_BOOL:
        if (m_access->SetBool(record.name, value.AsInt64() != 0))
            return true;
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set '%s' to %u", m_cameraId, record.name,
            static_cast<unsigned>(value.AsInt64()));
        return false;
    case DPT_INT:
    case DPT_FLOAT:
    {
        const bool isFloat = record.type == DPT_FLOAT;
        if (isFloat ? m_access->SetFloat(record.name, value.AsDouble())
                    : m_access->SetInt(record.name, static_cast<long>(value.AsInt64())))
            return true;
        ParamValue2Str(isFloat, value, text, sizeof(text));
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set '%s' to %s", m_cameraId, record.name, text);
        return false;
    }
    case DPT_ENUM:
    {
        // The value is a record ID from the client: only an entry of this enumeration is written.
        if (!IsEntryOf(setting->id, static_cast<uint64_t>(value.AsInt64())))
            return false;
        // The camera is addressed by the entry's name, not by its record ID. The narrowing cast is
        // exact because IsEntryOf has already matched the full 64-bit value.
        const char* entry = Record(static_cast<unsigned>(value.AsInt64())).name;
        if (m_access->SetEnum(record.name, entry))
            return true;
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set '%s' to '%s'", m_cameraId, record.name, entry);
        return false;
    }
    case DPT_COMMAND:
        // A command carries no value, so the one in the setting is ignored.
        if (m_access->ExecuteCommand(record.name, COMMAND_TIMEOUT_MS))
            return true;
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to execute '%s'", m_cameraId, record.name);
        return false;
    default: return false;
    }
}

// Takes only requests that start with the width or the pixel format. A width must be followed
// directly by the height, since both belong to one size change. A height sent on its own is not
// handled here and goes on to the caller's later steps.
int GenericCamera::ImageFormatStep(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const unsigned id = settings[0].id;
    if (id == SemanticID(SEMANTIC_WIDTH))
    {
        if (count < 2 || settings[1].id != SemanticID(SEMANTIC_HEIGHT))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetImageFormat request", m_cameraId);
            return STEP_FAILED;
        }
        // The height is not attempted when the width fails. SetWidth and SetHeight share SetSize
        // and differ only in the axis.
        return SetWidth(&settings[0]) && SetHeight(&settings[1]) ? STEP_DONE : STEP_FAILED;
    }
    if (id == SemanticID(SEMANTIC_PIXEL_FORMAT))
        return SetFormat(settings, count) ? STEP_DONE : STEP_FAILED;
    return STEP_NOT_HANDLED;
}

bool GenericCamera::SetWidth(DEVICE_PARAMETER__SETTING* setting)
{
    return SetSize(setting, true);
}

bool GenericCamera::SetHeight(DEVICE_PARAMETER__SETTING* setting)
{
    return SetSize(setting, false);
}

// Changes one axis in a fixed order: offset to zero, binning and decimation to one, then the size,
// then the offset that centres it. Only a refused size write makes the call fail; trouble with the
// other features is logged and the work goes on. A size feature that is not writable is left alone
// and does not count as a failure.
bool GenericCamera::SetSize(DEVICE_PARAMETER__SETTING* setting, bool horizontal)
{
    const unsigned offset = SemanticID(horizontal ? SEMANTIC_OFFSET_X : SEMANTIC_OFFSET_Y);
    const unsigned size = SemanticID(horizontal ? SEMANTIC_WIDTH : SEMANTIC_HEIGHT);
    const unsigned binning = SemanticID(horizontal ? SEMANTIC_BINNING_H : SEMANTIC_BINNING_V);
    const unsigned decimation = SemanticID(horizontal ? SEMANTIC_DECIMATION_H : SEMANTIC_DECIMATION_V);
    const uint32_t sensorMax = horizontal ? m_maxWidth : m_maxHeight;

    // An old offset would take room from the new size: on a sensor 1920 wide, an offset of 400
    // leaves 1520 columns, so a width of 1920 could not fit until the offset is back at zero.
    if (IsRecord(offset) && Writable(offset) && !m_access->SetInt(Record(offset).name, 0))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s to %d", m_cameraId, Record(offset).name, 0);

    const int64_t value = AlignedSize(setting->value.AsInt64(), horizontal);
    if (horizontal)
        setting->value = LongDouble::FromInt64(value);

    // Binning and decimation reduce the number of pixels available on the axis. With a factor of
    // 2, a sensor of 1920 columns yields 960, too few for a full-width request. This has to come
    // before the size is written.
    for (unsigned id : {binning, decimation})
        if (IsRecord(id) && Writable(id) && !m_access->SetInt(Record(id).name, 1))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, Record(id).name);

    if (Writable(size) && !m_access->SetInt(Record(size).name, static_cast<long>(value)))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s to %d", m_cameraId, Record(size).name,
            static_cast<int>(value));
        return false;
    }

    if (IsRecord(offset) && Writable(offset))
    {
        // Centre the region of interest on the sensor.
        int64_t step = static_cast<uint32_t>(Record(offset).increment.AsInt64());
        // A step of zero would divide by zero below, and one as large as the sensor would round
        // every offset down to zero.
        if (step == 0 || step >= int64_t(sensorMax))
            step = 1;
        // Half of the unused pixels go before the region, rounded down to the offset step. For a
        // sensor of 1936, a width of 1280 and a step of 16, half the rest is 328 and the offset
        // becomes 320. Rounding down keeps the far edge of the region on the sensor.
        int64_t centred = (int64_t(sensorMax) - value) / 2;
        centred = (centred / step) * step;
        if (!m_access->SetInt(Record(offset).name, static_cast<long>(centred)))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s to %d", m_cameraId, Record(offset).name,
                static_cast<int>(centred));
    }
    return true;
}

// Rounds the request up to a multiple of the alignment, then goes back one step if that passed the
// feature's maximum. With an alignment of 16, a request of 1000 becomes 1008; if the maximum is
// 1000, the result is 992. One step is enough for a request within the maximum, because rounding
// up adds less than one alignment.
int64_t GenericCamera::AlignedSize(int64_t requested, bool horizontal)
{
    const unsigned alignmentId = SemanticID(horizontal ? SEMANTIC_WIDTH_ALIGNMENT : SEMANTIC_HEIGHT_ALIGNMENT);
    const unsigned size = SemanticID(horizontal ? SEMANTIC_WIDTH : SEMANTIC_HEIGHT);
    // An alignment of 0 or below would divide by zero: 1 means none.
    int64_t alignment = IsRecord(alignmentId) ? Record(alignmentId).value.AsInt64() : 1;
    if (alignment <= 0)
        alignment = 1;
    // Requests far beyond any sensor are first brought into a range where the rounding cannot overflow.
    constexpr int64_t LIMIT = int64_t(1) << 40;
    requested = requested > LIMIT ? LIMIT : requested < -LIMIT ? -LIMIT : requested;
    int64_t value = alignment * ((requested + alignment - 1) / alignment);
    if (value > Record(size).max.AsInt64())
        value -= alignment;
    return value;
}

// Needs the frame rate first and the exposure second, in one request. The rate is settled first,
// and the exposure is then cut to what that rate leaves room for. Both settings and both records
// end up with the resulting values, and the exposure limit stays in m_maxExposure for later
// exposure requests.
bool GenericCamera::SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const unsigned rateId = SemanticID(SEMANTIC_FRAME_RATE);
    const unsigned exposureId = SemanticID(SEMANTIC_EXPOSURE);
    if (count < 2 || !IsRecord(exposureId) || settings[1].id != exposureId)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid SetFrameRate request", m_cameraId);
        return false;
    }
    DEVICE_PARAMETER_DESC& rate = Record(rateId);
    DEVICE_PARAMETER_DESC& exposure = Record(exposureId);
    const double rateMin = NumericValue(rate, rate.min.Load());

    // A rate of zero, below zero or NaN never reaches the division.
    double fps = ClampedFrameRate(settings[0].value.AsDouble(), rateMin, m_maxFrameRate);
    settings[0].value = LongDouble(fps);
    m_maxExposure = ExposureForRate(fps);
    // When one argument is NaN, fmin returns the other, so a NaN exposure turns into the longest
    // one the rate allows.
    double exposureValue = std::fmin(m_maxExposure, settings[1].value.AsDouble());
    settings[1].value = LongDouble(exposureValue);

    // The camera refuses a rate that the current exposure does not leave room for.
    if (m_maxExposure < exposure.value.AsDouble())
        m_access->SetFloat(exposure.name, m_maxExposure);

    bool result = true;
    // Holds the rate that the records and the exposure limit are based on. It differs from the
    // request only after a successful write has been read back.
    double applied = fps;
    const bool triggered = GrabberTriggered(m_triggerMask);
    // With a rate of 30 and a maximum of 100 the camera is set to 31; with a maximum of 30.4 it is
    // set to 30.4. The caller and the record still get 30, the rate that was asked for.
    if (triggered)
    {
        // Up to one frame per second faster than the trigger, so the camera is always ready for it.
        m_access->SetFloat(rate.name, std::fmin(fps + std::fmin(1.0, m_maxFrameRate - fps), m_maxFrameRate));
    }
    else if (rate.flags.Any(DPF_NOT_WRITABLE))
        result = false;
    else if (m_access->SetFloat(rate.name, fps))
    {
        // The camera may settle on a rate near the requested one, so its answer is read back and
        // clamped to the same range before the exposure limit is derived from it.
        applied = ClampedFrameRate(m_access->GetFloat(rate.name), rateMin, m_maxFrameRate);
        settings[0].value = LongDouble(applied);
    }
    else
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, rate.name);
        result = false;
    }

    rate.value.Store(LongDouble(applied));
    // The limit is worked out again because the applied rate can differ from the one used above.
    // The exposure can only get shorter here: a limit that has grown does not bring back what the
    // first cut removed.
    m_maxExposure = ExposureForRate(applied);
    exposureValue = std::fmin(m_maxExposure, exposureValue);
    settings[1].value = LongDouble(exposureValue);

    // In triggered operation the outcome of the camera writes is not reported: the call succeeds
    // with the calculated values.
    if (triggered)
    {
        m_access->SetFloat(exposure.name, exposureValue);
        result = true;
    }
    else if (!exposure.flags.Any(DPF_NOT_WRITABLE))
    {
        if (m_access->SetFloat(exposure.name, exposureValue))
        {
            exposureValue = m_access->GetFloat(exposure.name);
            settings[1].value = LongDouble(exposureValue);
        }
        else
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, exposure.name);
            result = false;
        }
    }
    // The record's maximum moves with the frame rate, so the range it shows agrees with the limit
    // that SetDeviceParameters applies to a later exposure request.
    exposure.value.Store(LongDouble(exposureValue));
    exposure.max.Store(LongDouble(m_maxExposure));
    return result;
}

// The order of the list is the order of preference: entries are offered to the camera until it
// takes one. Disabled entries are skipped, and a refusal is not logged because the next entry may
// still work. The output is written only on success.
bool GenericCamera::SelectFirstAccepted(unsigned target, const std::vector<_Available_PF_>& list,
                                        _Available_PF_* chosen)
{
    for (const _Available_PF_& available : list)
    {
        if (available.disabled)
            continue;
        if (m_access->SetEnum(target, Record(available.id).name))
        {
            *chosen = available;
            return true;
        }
    }
    return false;
}

// Turns a colour family and a component size into one hardware format. A usable hardware pixel
// format is written directly. If that feature is absent, the pixel coding is written instead. If
// it is read-only, the coding and the pixel size are written one after the other.
bool GenericCamera::SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (count != 2)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Format (Param count < 2)", m_cameraId);
        return false;
    }
    const unsigned familyId = SemanticID(SEMANTIC_PIXEL_FORMAT);
    const unsigned sizeId = SemanticID(SEMANTIC_COMPONENT_SIZE);
    // Both values are record IDs from the client: only entries of the two enumerations are taken.
    if (settings[0].id != familyId || !IsEntryOf(familyId, static_cast<uint64_t>(settings[0].value.AsInt64())))
        return false;
    if (settings[1].id != sizeId || !IsEntryOf(sizeId, static_cast<uint64_t>(settings[1].value.AsInt64())))
        return false;
    const DEVICE_PARAMETER_DESC& sizeEntry = Record(static_cast<unsigned>(settings[1].value.AsInt64()));
    // The client sends the ID of the entry; the number of bits is the value stored in that entry.
    // It serves as a list index below, hence the range check.
    const int64_t bits = sizeEntry.value.AsInt64();
    if (bits < 0 || bits > int64_t(MAX_COMPONENT_BITS))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid value for '%s'", m_cameraId, Record(sizeId).name);
        return false;
    }
    const bool mono = Record(static_cast<unsigned>(settings[0].value.AsInt64())).value.AsInt64() == PIXEL_FORMAT_MONO;

    const unsigned pixelFormat = SemanticID(SEMANTIC_HW_PIXEL_FORMAT);
    const unsigned pixelCoding = SemanticID(SEMANTIC_PIXEL_CODING);
    const bool codingRoute = IsRecord(pixelFormat) && Record(pixelFormat).flags.Any(DPF_READ_ONLY);
    unsigned target = pixelFormat;
    unsigned listIndex = static_cast<unsigned>(bits);
    if (!IsRecord(pixelFormat))
        target = pixelCoding;
    else if (codingRoute)
    {
        target = pixelCoding;
        // On this route the coding is picked without regard to bit depth, which the pixel size
        // sets at the end, so list 0 is used instead of the one for the requested bits.
        listIndex = 0;
    }
    FORMAT_LISTS* lists = FormatLists(listIndex);
    if (!IsRecord(target) || !lists)
        return false;

    _Available_PF_ chosen{};
    DEVICE_PARAMETER_DESC& family = Record(familyId);
    if (mono)
    {
        if (!SelectFirstAccepted(target, lists->mono, &chosen))
            return false;
        // The first entry of the family stands for mono and the last for colour. The list cannot
        // be empty here, because IsEntryOf has found the requested entry in it.
        family.value.Store(LongDouble::FromInt64(family.children.front()));
    }
    else
    {
        // Bayer formats take precedence; the colour list is tried only when the camera accepts
        // none of them.
        if (!SelectFirstAccepted(target, lists->bayer, &chosen) && !SelectFirstAccepted(target, lists->color, &chosen))
            return false;
        family.value.Store(LongDouble::FromInt64(family.children.back()));
        // The colour entry's own value records which format was accepted, while the family's value
        // holds the ID of that entry. ImageFormatRead keeps the same two values up to date.
        Record(family.children.back()).value.Store(LongDouble::FromInt64(chosen.format));
    }

    if (codingRoute)
    {
        // Second half of the coding route: the pixel size entry is found by comparing its aux[0]
        // with the requested bits, so 12 bits selects the first entry holding 12 there.
        const unsigned pixelSize = SemanticID(SEMANTIC_HW_PIXEL_SIZE);
        if (!IsRecord(pixelSize))
            return false;
        const std::vector<unsigned> entries = Record(pixelSize).children;
        for (unsigned entry : entries)
            if (Record(entry).aux[0].AsInt64() == bits)
                return m_access->SetEnum(pixelSize, Record(entry).name);
        return false;
    }
    return true;
}

// Shared by reading and writing. A result of done means only that a route exists; the transfer
// itself is left to the caller. On the ratio route the selector has already been moved to the
// requested colour and the ratio name is filled in. On the gain route the name is left untouched,
// so callers must start with a null pointer to tell the two apart. The range check relies on the
// white balance semantics being consecutive from red to blue.
int GenericCamera::WhiteBalanceRoute(unsigned id, const char** ratio)
{
    const DEVICE_PARAMETER_DESC& record = Record(id);
    if (record.semantic < SEMANTIC_WB_RED || record.semantic > SEMANTIC_WB_BLUE)
        return STEP_NOT_HANDLED;
    if (m_wbByRatio)
    {
        const unsigned selector = SemanticID(SEMANTIC_BALANCE_RATIO_SELECTOR);
        const unsigned ratioId = SemanticID(SEMANTIC_BALANCE_RATIO);
        if (!IsRecord(selector) || !IsRecord(ratioId) || !m_access->SetEnum(selector, record.name))
            return STEP_FAILED;
        *ratio = Record(ratioId).name;
        return STEP_DONE;
    }
    return m_wbByGain ? STEP_DONE : STEP_NOT_HANDLED;
}

int GenericCamera::WhiteBalanceStep(DEVICE_PARAMETER__SETTING* setting)
{
    const char* ratio = nullptr;
    const int route = WhiteBalanceRoute(setting->id, &ratio);
    if (route != STEP_DONE)
        return route;
    if (ratio)
        return m_access->SetFloat(ratio, setting->value.AsDouble()) ? STEP_DONE : STEP_FAILED;
    DEVICE_PARAMETER_DESC& record = Record(setting->id);
    const double min = record.min.AsDouble();
    const double max = record.max.AsDouble();
    double value = setting->value.AsDouble();
    // NaN is tested separately because it would slip through both comparisons. With a range of 1
    // to 4, a request of 6 becomes 4, and 0.5 or NaN becomes 1.
    value = std::isnan(value) || value < min ? min : value > max ? max : value;
    setting->value = LongDouble(value);
    // Gain acts on the channel currently selected, so the selector must be moved before the write.
    if (!m_access->SetEnum("GainSelector", record.name))
        return STEP_FAILED;
    const bool written = m_access->SetFloat("Gain", value);
    // Read back while the selector still points at this colour; after the restore below, Gain
    // would refer to the restored channel.
    if (written)
        record.value.Store(LongDouble(m_access->GetFloat("Gain")));
    // Runs after a failed write as well, so that later users of Gain do not find the selector on a
    // colour channel. That is why the result is returned only afterwards.
    if (IsRecord(m_gainSelectorRestore))
        m_access->SetEnum("GainSelector", Record(m_gainSelectorRestore).name);
    return written ? STEP_DONE : STEP_FAILED;
}

// Follows the order of the write path: image format, white balance, then a plain read by type.
// Enumerations come back as record IDs, the form SetDeviceParameters expects. Commands have
// nothing to read and fail.
bool GenericCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (!setting || !m_access || !m_parameters)
        return false;
    return Guarded("GetDeviceParameter", false, [&] {
        if (!IsRecord(setting->id))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID %u", m_cameraId, setting->id);
            return false;
        }
        const int format = ImageFormatRead(setting);
        if (format != STEP_NOT_HANDLED)
            return format == STEP_DONE;
        const int balance = WhiteBalanceRead(setting);
        if (balance != STEP_NOT_HANDLED)
            return balance == STEP_DONE;

        const DEVICE_PARAMETER_DESC& record = Record(setting->id);
        switch (record.type)
        {
        case DPT_BOOL: setting->value = LongDouble::FromInt64(m_access->GetBool(record.name) ? 1 : 0); return true;
        case DPT_INT: setting->value = LongDouble::FromInt64(m_access->GetInt(record.name)); return true;
        case DPT_FLOAT: setting->value = LongDouble(m_access->GetFloat(record.name)); return true;
        case DPT_ENUM: setting->value = LongDouble(m_access->GetEnum(setting->id)); return true;
        default: return false;
        }
    });
}

// Answers three questions, colour family, component size and pixel size, from the format the
// camera reports now. The format comes from the hardware pixel format if that record exists,
// otherwise from coding and pixel size together.
int GenericCamera::ImageFormatRead(DEVICE_PARAMETER__SETTING* setting)
{
    DEVICE_PARAMETER_DESC& record = Record(setting->id);
    if (record.semantic != SEMANTIC_PIXEL_FORMAT && record.semantic != SEMANTIC_COMPONENT_SIZE &&
        record.semantic != SEMANTIC_PIXEL_SIZE)
        return STEP_NOT_HANDLED;
    // Set before anything can fail, so each failing return below leaves this value and not the
    // caller's old content.
    setting->value = LongDouble(0xFFFFFFFFu);

    PIXEL_FORMAT format = PIXEL_FORMAT_NONE;
    int componentBits = 0, pixelBits = 0;
    const unsigned pixelFormat = SemanticID(SEMANTIC_HW_PIXEL_FORMAT);
    if (IsRecord(pixelFormat))
    {
        const unsigned entry = m_access->GetEnum(pixelFormat);
        if (!IsRecord(entry))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: No enum matching HW value (GetDeviceParameter)", m_cameraId);
            return STEP_FAILED;
        }
        DEVICE_PARAMETER_DESC& current = Record(entry);
        if (!ParsePixelFormatFromHWEnumValue(static_cast<unsigned>(current.value.AsInt64()), current.name, &format,
                                             &componentBits, &pixelBits))
            return STEP_FAILED;
    }
    else
    {
        const unsigned coding = m_access->GetEnum(SemanticID(SEMANTIC_PIXEL_CODING));
        const unsigned size = m_access->GetEnum(SemanticID(SEMANTIC_HW_PIXEL_SIZE));
        if (!IsRecord(coding) || !IsRecord(size))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: No enum matching HW value (GetDeviceParameter)", m_cameraId);
            return STEP_FAILED;
        }
        // The coding name supplies only the format and the size name only the bits; null marks the
        // results that are not wanted from each call.
        if (!ParsePixelFormatFromHWEnumValue_Str(Record(coding).name, &format, nullptr, nullptr) ||
            !ParsePixelFormatFromHWEnumValue_Str(Record(size).name, nullptr, nullptr, &pixelBits) ||
            format < PIXEL_FORMAT_MONO || format > PIXEL_FORMAT_BAYER_GB)
            return STEP_FAILED;
        // Bits per pixel can stand for bits per component only where a pixel carries a single
        // component, as in mono and Bayer formats.
        componentBits = pixelBits;
    }

    LongDouble result;
    switch (record.semantic)
    {
    case SEMANTIC_COMPONENT_SIZE:
    {
        // The caller gets the ID of the matching entry, not the bit count: for 12 bits, the ID of
        // the first entry whose value is 12.
        unsigned match = INVALID_PARAMETER_ID;
        for (unsigned entry : record.children)
            if (Record(entry).value.AsInt64() == componentBits)
            {
                match = entry;
                break;
            }
        if (match == INVALID_PARAMETER_ID)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Unknown component size - %u (GetDeviceParameter)", m_cameraId,
                static_cast<unsigned>(componentBits));
            return STEP_FAILED;
        }
        result = LongDouble::FromInt64(match);
        break;
    }
    case SEMANTIC_PIXEL_SIZE: result = LongDouble::FromInt64(pixelBits); break;
    default:
    {
        if (record.children.empty())
            return STEP_FAILED;
        if (format != PIXEL_FORMAT_MONO)
            Record(record.children.back()).value.Store(LongDouble::FromInt64(format));
        // A family with one entry has no choice to make. Otherwise the first entry means mono and
        // the second colour.
        const unsigned chosen = record.children.size() == 1   ? record.children[0]
                                : format == PIXEL_FORMAT_MONO ? record.children[0]
                                                              : record.children[1];
        result = LongDouble::FromInt64(chosen);
    }
    }
    record.value.Store(result);
    setting->value = result;
    return STEP_DONE;
}

int GenericCamera::WhiteBalanceRead(DEVICE_PARAMETER__SETTING* setting)
{
    const char* ratio = nullptr;
    const int route = WhiteBalanceRoute(setting->id, &ratio);
    if (route == STEP_DONE && ratio)
        setting->value = LongDouble(m_access->GetFloat(ratio));
    // Everything except the gain route ends here: not handled, failed, or already read through the
    // ratio.
    if (route != STEP_DONE || ratio)
        return route;
    DEVICE_PARAMETER_DESC& record = Record(setting->id);
    if (!m_access->SetEnum("GainSelector", record.name))
        return STEP_FAILED;
    // The gain has to be read between selecting the colour and restoring the selector, as in
    // WhiteBalanceStep, or it would belong to another channel.
    const double gain = m_access->GetFloat("Gain");
    setting->value = LongDouble(gain);
    record.value.Store(LongDouble(gain));
    if (IsRecord(m_gainSelectorRestore))
        m_access->SetEnum("GainSelector", Record(m_gainSelectorRestore).name);
    return STEP_DONE;
}
