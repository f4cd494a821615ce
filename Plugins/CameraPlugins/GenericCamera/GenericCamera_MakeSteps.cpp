// GenericCamera: steps that several make classes share (the non-RGB format selection, fixed
// initialisation sequences, reading a client's choice of entry, clamped integer conversion).
#include <cmath>

#include "GenericCamera.h"

// These shared steps turn a make's fixed tables and choices into camera writes through m_access,
// finding their records by semantic through the semantic map or by feature name. ApplyMarks gives
// features their semantics and rebuilds that map, so it has to run before the steps that look
// records up by semantic. RunInitSequence and SetLineTrigger also depend on m_syncMode, which must
// be settled before they run. SelectFirstEntry is the common way to try alternative spellings of
// an entry, while ChosenEntry and ClampedInteger only prepare values and write nothing.
bool GenericCamera::SelectNonRGBFormat()
{
    const unsigned pixelFormat = SemanticID(SEMANTIC_HW_PIXEL_FORMAT);
    if (!IsRecord(pixelFormat))
        return true;
    const unsigned current = m_access->GetEnum(pixelFormat);
    if (!IsRecord(current))
        return true;
    PIXEL_FORMAT format = PIXEL_FORMAT_NONE;
    // Relies on the enumerator order: everything up to PIXEL_FORMAT_BAYER_GB counts as acceptable
    // already, so a camera in such a format is left untouched.
    if (!ParsePixelFormatFromHWEnumValue(static_cast<unsigned>(Record(current).value.AsInt64()), Record(current).name,
                                         &format, nullptr, nullptr) ||
        format <= PIXEL_FORMAT_BAYER_GB)
        return true;

    // Iterates over a copy, so a change to the record's child list during SetEnum cannot
    // invalidate the loop.
    const std::vector<unsigned> entries = Record(pixelFormat).children;
    for (unsigned entry : entries)
    {
        PIXEL_FORMAT candidate = PIXEL_FORMAT_NONE;
        if (!ParsePixelFormatFromHWEnumValue(static_cast<unsigned>(Record(entry).value.AsInt64()), Record(entry).name,
                                             &candidate, nullptr, nullptr))
            continue;
        if (candidate >= PIXEL_FORMAT_MONO && candidate <= PIXEL_FORMAT_BAYER_GB &&
            m_access->SetEnum(pixelFormat, Record(entry).name))
            return true;
    }
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set non RGB mode", m_cameraId);
    return false;
}

bool GenericCamera::SelectFirstEntry(unsigned id, std::initializer_list<const char*> entries)
{
    if (!IsRecord(id))
        return false;
    // List order is preference order, and null names are skipped so that a caller can pass an
    // optional fallback unchecked.
    for (const char* entry : entries)
        if (entry && m_access->SetEnum(id, entry))
            return true;
    return false;
}

const DEVICE_PARAMETER_DESC* GenericCamera::ChosenEntry(const DEVICE_PARAMETER__SETTING& setting, uint32_t semantic)
{
    const unsigned id = SemanticID(semantic);
    if (!IsRecord(id) || setting.id != id)
        return nullptr;
    // A setting carries the entry's record ID, not its camera value. Comparing in 64 bits keeps
    // 4294967301 (2^32 + 5) from matching child 5. The returned pointer refers into the parameter
    // vector, so appending a record can invalidate it.
    const int64_t value = setting.value.AsInt64();
    for (unsigned child : Record(id).children)
        if (int64_t(child) == value && IsRecord(child))
            return &Record(child);
    return nullptr;
}

int64_t GenericCamera::ClampedInteger(double value, double min, double max)
{
    constexpr double LOWEST = -9223372036854775808.0;  // -2^63
    // 2^63 itself does not fit in int64_t, and doubles here are 1024 apart, so the limit is 2^63 -
    // 1024.
    constexpr double HIGHEST = 9223372036854774784.0;  // the largest double below 2^63
    const double low = std::isnan(min) ? LOWEST : std::fmax(min, LOWEST);
    double high = std::isnan(max) ? HIGHEST : std::fmin(max, HIGHEST);
    // With crossed limits the minimum wins: 7 in [10, 4] gives 10.
    if (high < low)
        high = low;
    if (std::isnan(value) || value < low)
        value = low;
    else if (value > high)
        value = high;
    return static_cast<int64_t>(std::trunc(value));
}

bool GenericCamera::RunInitSequence(const INIT_STEP* steps, size_t count)
{
    const bool external = m_syncMode == SYNC_EXTERNAL_CAMERA;
    for (size_t i = 0; i < count; ++i)
    {
        const INIT_STEP& step = steps[i];
        // A step with a semantic is looked up only through the map; its name is no fallback for
        // the lookup.
        const unsigned id = step.semantic != SEMANTIC_NONE ? SemanticID(step.semantic) : Find(step.name);
        const bool present = IsRecord(id);
        const char* name = present ? Record(id).name : step.name ? step.name : "";
        bool attempt = true;
        switch (step.kind)
        {
        case INIT_REQUIRED:
        case INIT_LOGGED: attempt = present && Writable(id); break;
        case INIT_OPTIONAL:
            if (!present)
                continue;
            break;
        case INIT_IF_WRITABLE:
            if (!present || !Writable(id))
                continue;
            break;
        case INIT_BLIND: break;
        }
        // Hiding comes before the write, so a feature stays hidden even when the camera refuses
        // the value.
        if (step.hide && present)
            Hide(id);

        bool done = false;
        if (attempt)
        {
            const char* entry = external || !step.other ? step.external : step.other;
            switch (step.value)
            {
            case INIT_ENTRY:
                // Only a blind step gets here without a record; it writes the one entry by name
                // and ignores the fallback.
                done = present ? SelectFirstEntry(id, {entry, step.fallback}) : m_access->SetEnum(name, entry);
                break;
            case INIT_INT: done = m_access->SetInt(name, static_cast<long>(step.number)); break;
            case INIT_FLOAT: done = m_access->SetFloat(name, step.number); break;
            case INIT_BOOL: done = m_access->SetBool(name, step.number != 0); break;
            }
        }
        if (done || step.kind == INIT_BLIND)
            continue;
        if (step.message)
            Log(LOG_LEVEL_ERROR, step.message, m_cameraId, name);
        if (step.kind == INIT_REQUIRED)
            return false;
    }
    return true;
}

void GenericCamera::SetLineTrigger(const char* line, const char* delayEnable)
{
    const unsigned mode = SemanticID(SEMANTIC_TRIGGER_MODE);
    if (!IsRecord(mode))
        return;
    // In the other modes only TriggerMode is written; source, activation and delay keep their
    // values.
    Hide(mode);
    if (m_syncMode != SYNC_EXTERNAL_CAMERA)
    {
        if (!m_access->SetEnum(mode, "Off"))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set TriggerMode", m_cameraId);
        return;
    }
    if (!m_access->SetEnum(mode, "On"))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set TriggerMode", m_cameraId);
    const unsigned source = SemanticID(SEMANTIC_TRIGGER_SOURCE);
    if (IsRecord(source) && !m_access->SetEnum(source, line))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set TriggerSource", m_cameraId);
    const unsigned activation = SemanticID(SEMANTIC_TRIGGER_ACTIVATION);
    if (IsRecord(activation))
        m_access->SetEnum(activation, "RisingEdge");
    const unsigned delay = SemanticID(SEMANTIC_TRIGGER_DELAY);
    if (IsRecord(delay))
    {
        if (delayEnable)
            m_access->SetBool(delayEnable, false);
        m_access->SetFloat(Record(delay).name, 0.0);
    }
}

void GenericCamera::ApplyMarks(const FEATURE_MARK* marks, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const FEATURE_MARK& mark = marks[i];
        unsigned id = Mark(mark.name, mark.semantic, mark.group);
        if (!IsRecord(id) && mark.alternate)
            id = Mark(mark.alternate, mark.semantic, mark.group);
        // Flags are only added, so bits set earlier survive.
        if (IsRecord(id) && mark.flags)
            Record(id).flags |= mark.flags;
    }
    UpdateSemanticMapping();
}
