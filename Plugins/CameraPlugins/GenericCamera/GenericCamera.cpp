// GenericCamera: construction, trigger negotiation, initialisation, the update callback, the data rate
// and the record helpers shared by the other parts.
#include "GenericCamera.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// Bytes per second of one CoaXPress link by speed code.
uint64_t CoaXPressLinkRate(uint32_t speedCode)
{
    switch (speedCode)
    {
    case 0x28: return 131072000ull;
    case 0x30: return 262144000ull;
    case 0x38: return 327680000ull;
    case 0x40: return 524288000ull;
    case 0x48: return 655360000ull;
    case 0x50: return 1048576000ull;
    case 0x58: return 1258291200ull;
    // An unlisted speed code is treated like 0x48.
    default: return 655360000ull;
    }
}

}  // namespace

// A null info gives a default interface description. The capability becomes the first trigger
// mask, which NegotiateTriggerMode then narrows. Access and parameters may be null:
// InitializeDevice, the update callback and GetMaxDataRate test for what they use.
GenericCamera::GenericCamera(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                             CAMERA_INTERFACE_INFO* info, unsigned capability)
    : m_cameraId(globalId), m_interface(info ? *info : CAMERA_INTERFACE_INFO{}), m_triggerMask(capability),
      m_access(access), m_parameters(parameters)
{
    // Index 0 is a real record, the root, so an empty slot needs the invalid ID instead of zero.
    for (unsigned& slot : m_semanticMap)
        slot = INVALID_PARAMETER_ID;
}

GenericCamera::~GenericCamera() = default;

// Grants the modes that are both requested and still in the mask: a request for grabber trigger 1
// and pulse width on a camera capable of trigger 1 alone yields trigger 1. The result replaces the
// mask, so a later call can narrow it but not widen it. Must run before InitializeDevice, which
// reads the mask.
unsigned GenericCamera::NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode)
{
    m_syncMode = mode;
    // In mode 4 each camera takes the outside signal on its own input line: no grabber trigger.
    m_triggerMask = mode == SYNC_EXTERNAL_CAMERA ? 0 : (requestedMask & m_triggerMask);
    return m_triggerMask;
}

// A feature that is missing, not writable or refused does not fail the initialisation; refusals of
// the three modes are logged. False comes from a missing access or parameter list, or from
// Guarded.
bool GenericCamera::InitializeDevice()
{
    if (!m_access || !m_parameters)
        return false;
    return Guarded("InitializeDevice", false, [&] {
        const unsigned mode = SemanticID(SEMANTIC_ACQUISITION_MODE);
        if (IsRecord(mode) && Writable(mode) && !m_access->SetEnum(mode, "Continuous"))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, Record(mode).name);

        const unsigned rateEnabled = Find("AcquisitionFrameRateEnabled");
        if (IsRecord(rateEnabled) && Writable(rateEnabled) && !m_access->SetBool("AcquisitionFrameRateEnabled", true))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, Record(rateEnabled).name);

        const unsigned exposureMode = SemanticID(SEMANTIC_EXPOSURE_MODE);
        // Timed exposure is set only when no grabber trigger was granted; with one, the exposure
        // mode is left as it is.
        if (m_triggerMask == 0 && IsRecord(exposureMode) && Writable(exposureMode) &&
            !m_access->SetEnum(exposureMode, "Timed"))
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, Record(exposureMode).name);

        // The colour records carry the names of the selector's entries, so a record's name is what
        // gets written to the selector. The loop leaves the selector on the last colour present.
        if (m_wbByRatio || m_wbByGain)
        {
            const char* selector = m_wbByRatio ? "BalanceRatioSelector" : "GainSelector";
            for (unsigned semantic : {SEMANTIC_WB_RED, SEMANTIC_WB_GREEN, SEMANTIC_WB_BLUE})
            {
                const unsigned id = SemanticID(semantic);
                if (IsRecord(id))
                    m_access->SetEnum(selector, Record(id).name);
            }
            // GainSelector also serves the ordinary gain, so the entry remembered in
            // m_gainSelectorRestore is put back after the walk through the colours.
            if (m_wbByGain && IsRecord(m_gainSelectorRestore))
                m_access->SetEnum("GainSelector", Record(m_gainSelectorRestore).name);
        }
        return true;
    });
}

bool GenericCamera::ShutdownDevice()
{
    return true;
}

bool GenericCamera::SetAcquisitionState(bool)
{
    return true;
}

unsigned GenericCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    return SemanticID(semantic);
}

// Corrects the records just refreshed from the camera so that they keep the plugin's own limits.
// Overrides in the makes call this first and build on the corrected records.
void GenericCamera::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool*)
{
    if (!changedIds || !m_parameters)
        return;
    Guarded("ParamUpdateCallback", 0, [&] {
        for (unsigned id : *changedIds)
        {
            DEVICE_PARAMETER_DESC& record = Record(id);
            const bool width = id == SemanticID(SEMANTIC_WIDTH);
            if (width || id == SemanticID(SEMANTIC_HEIGHT))
            {
                // Read-only is lifted unless the record was marked as read-only from the start.
                if (!record.flags.Any(DPF_READ_ONLY_AT_START))
                    record.flags &= ~unsigned(DPF_READ_ONLY);
                record.max.Store(LongDouble::FromInt64(width ? m_maxWidth : m_maxHeight));
                // Smallest steps are 16 for the width and 2 for the height: a reported width step
                // of 4 becomes 16, while 32 stays.
                const int64_t least = width ? 16 : 2;
                if (record.increment.AsInt64() < least)
                    record.increment.Store(LongDouble::FromInt64(least));
            }
            else if (id == SemanticID(SEMANTIC_FRAME_RATE))
            {
                if (!record.flags.Any(DPF_READ_ONLY_AT_START))
                    record.flags &= ~unsigned(DPF_READ_ONLY);
                // After a resize the camera recomputes its maximum for the new size: a smaller image
                // raises it, a larger one lowers it. A report that holds no usable rate leaves the
                // maximum known before.
                const bool pending = m_resizeReportPending.exchange(false);
                if (m_resizing.load() || pending)
                {
                    const double cameraMax = NumericValue(record, record.max.Load());
                    if (std::isfinite(cameraMax) && cameraMax > 0)
                        m_maxFrameRate.store(cameraMax);
                }
                // Outside a resize the maximum the camera reported is replaced by the one already
                // known.
                StoreFrameRateMax(record, m_maxFrameRate.load());
            }
            else if (id == SemanticID(SEMANTIC_TEST_PATTERN))
                record.flags &= ~unsigned(DPF_READ_ONLY);
            else if (id == SemanticID(SEMANTIC_EXPOSURE))
                record.max.Store(LongDouble(m_maxExposure.load()));
            // Printed last, so the log shows the corrected record.
            if (g_uiDebugOptions & 0x2)
                PrintParameter(id, true);
        }
        return 0;
    });
}

// Uses one of two sources: the speed of the configured CoaXPress links, when the frame-rate record
// is "_FrameRate_" and the link code is usable, or otherwise the largest image at the highest
// frame rate. Without access or parameters the result is 0.
uint64_t GenericCamera::GetMaxDataRate()
{
    if (!m_access || !m_parameters)
        return 0;
    return Guarded("GetMaxDataRate", uint64_t(0), [&]() -> uint64_t {
        const unsigned rate = SemanticID(SEMANTIC_FRAME_RATE);
        const unsigned link = SemanticID(SEMANTIC_LINK_CONFIGURATION);
        if (m_interface.interfaceType == CAMERA_INTERFACE_CXP && IsRecord(rate) &&
            std::strcmp(Record(rate).name, "_FrameRate_") == 0 && IsRecord(link))
        {
            const unsigned entry = m_access->GetEnum(link);
            if (IsRecord(entry))
            {
                const uint32_t code = static_cast<uint32_t>(Record(entry).value.AsInt64());
                // The upper 16 bits hold the number of links, the lower 16 the speed code:
                // 0x00040048 means 4 links of 655360000, together 2621440000 bytes per second. A
                // count outside 1 to 8 falls through to the image calculation.
                const uint32_t links = code >> 16;
                if (links >= 1 && links <= 8)
                    return links * CoaXPressLinkRate(code & 0xFFFF);
            }
        }
        // Widened to 64 bits before multiplying, then turned from bits into bytes: 2592 x 2048 at
        // 8 bits is 5308416 bytes, which at 85 frames gives 451215360 per second.
        const uint64_t bytesPerFrame = (uint64_t(m_maxWidth) * m_maxHeight * m_maxPixelBits) >> 3;
        // A rate that is no positive number gives no data rate instead of an undefined conversion.
        const double fps = m_maxFrameRate > 0 ? std::fmin(m_maxFrameRate, 1e12) : 0.0;
        // The fraction of the rate is dropped, so 29.97 counts as 29.
        return bytesPerFrame * static_cast<uint64_t>(fps);
    });
}

// The order of the names is the order of preference; the first one the camera has is returned.
unsigned GenericCamera::FindFirst(std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        const unsigned id = Find(name);
        if (IsRecord(id))
            return id;
    }
    return INVALID_PARAMETER_ID;
}

void GenericCamera::Hide(unsigned id)
{
    Record(id).flags |= DPF_HIDDEN;
}

// Changes only what is passed: SEMANTIC_NONE or SEMANTIC_GROUP_NONE leaves the present value, so a
// group can be set without touching the semantic. A name the camera lacks changes nothing. The
// lookup table is not refreshed here; UpdateSemanticMapping does that.
unsigned GenericCamera::Mark(const char* name, uint32_t semantic, uint32_t group, bool hide)
{
    const unsigned id = Find(name);
    if (!IsRecord(id))
        return INVALID_PARAMETER_ID;
    DEVICE_PARAMETER_DESC& record = Record(id);
    if (semantic != SEMANTIC_NONE)
        record.semantic = semantic;
    if (group != SEMANTIC_GROUP_NONE)
        record.semanticGroup = group;
    if (hide)
        record.flags |= DPF_HIDDEN;
    return id;
}

// Falls back to a scan of the records, which also finds one marked since the last
// UpdateSemanticMapping.
unsigned GenericCamera::MakeSemanticRecord(uint32_t semantic) const
{
    if (IsRecord(SemanticID(semantic)))
        return SemanticID(semantic);
    for (size_t id = 0; id < m_parameters->size(); ++id)
        if ((*m_parameters)[id].semantic == semantic)
            return static_cast<unsigned>(id);
    return INVALID_PARAMETER_ID;
}

// Stores a copy and returns its index. The vector may move its storage, so references to records
// taken earlier must not be used afterwards; indices stay valid. Parent and child links are left
// to the caller.
unsigned GenericCamera::Append(const DEVICE_PARAMETER_DESC& record)
{
    m_parameters->push_back(record);
    return static_cast<unsigned>(m_parameters->size() - 1);
}

// Does not remove the record from an earlier parent's children; MoveToNewParent is for records
// that already have one.
void GenericCamera::AddToRoot(unsigned id)
{
    Record(id).parent = 0;
    Record(0).children.push_back(id);
}

void GenericCamera::MoveToNewParent(unsigned id, unsigned newParent)
{
    DEVICE_PARAMETER_DESC& record = Record(id);
    DEVICE_PARAMETER_DESC& target = Record(newParent);
    // Unlinked before the new link is made: with the same parent on both sides the record moves to
    // the end of the list instead of appearing twice.
    if (IsRecord(record.parent))
    {
        std::vector<unsigned>& siblings = Record(record.parent).children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it)
            if (*it == id)
            {
                siblings.erase(it);
                break;
            }
    }
    record.parent = newParent;
    target.children.push_back(id);
}

// Rebuilds the lookup from semantic to record. The lowest index wins when several records share a
// semantic, so the order of the vector matters. Semantics outside the table are skipped.
void GenericCamera::UpdateSemanticMapping()
{
    unsigned lowest[SEMANTIC_COUNT];
    for (unsigned& slot : lowest)
        slot = INVALID_PARAMETER_ID;
    for (size_t id = 0; id < m_parameters->size(); ++id)
    {
        const uint32_t semantic = (*m_parameters)[id].semantic;
        // Semantic 0 means no meaning: it is never looked up.
        if (semantic != SEMANTIC_NONE && semantic < SEMANTIC_COUNT && lowest[semantic] == INVALID_PARAMETER_ID)
            lowest[semantic] = static_cast<unsigned>(id);
    }
    // A slot that no record claims keeps what a make seeded into it.
    for (unsigned semantic = 1; semantic < SEMANTIC_COUNT; ++semantic)
        if (lowest[semantic] != INVALID_PARAMETER_ID)
            m_semanticMap[semantic] = lowest[semantic];
}

// Keeps a rate inside usable limits, even when a limit is NaN or the range is reversed. The lower
// limit is never below 1, and a maximum below it is raised to it. With limits 5 and 60, a rate of
// 100 gives 60 and NaN gives 5; with limits 5 and 3 the result is 5.
double GenericCamera::ClampedFrameRate(double rate, double min, double max)
{
    const double low = std::isnan(min) || min < 1.0 ? 1.0 : min;
    const double high = std::isnan(max) || max < low ? low : max;
    if (std::isnan(rate) || rate < low)
        return low;
    return rate > high ? high : rate;
}

uint32_t GenericCamera::ExposureForRate(double rate)
{
    // Callers pass a clamped rate of at least 1: the quotient fits.
    return static_cast<uint32_t>(std::trunc(960000.0 / rate));
}

// The record's type decides how the cell is read; types other than float are read as integers.
double GenericCamera::NumericValue(const DEVICE_PARAMETER_DESC& record, const LongDouble& cell)
{
    return record.type == DPT_FLOAT ? cell.AsDouble() : static_cast<double>(cell.AsInt64());
}

// Stores the limit in the record's own number type and pulls the current value down if it lies
// above: a value of 120 under a new maximum of 85 becomes 85, while 30 stays. The value is never
// raised.
void GenericCamera::StoreFrameRateMax(DEVICE_PARAMETER_DESC& rate, double max)
{
    const bool isFloat = rate.type == DPT_FLOAT;
    const LongDouble cell = isFloat ? LongDouble(max) : LongDouble::FromInt64(ClampedInteger(max, -DBL_MAX, DBL_MAX));
    rate.max.Store(cell);
    if (NumericValue(rate, rate.value.Load()) > NumericValue(rate, cell))
        rate.value.Store(cell);
}

// The lists for a bit depth are created on first use and owned by m_formatLists. The depth is used
// as the index unchecked, so callers must pass one that is in range.
GenericCamera::FORMAT_LISTS& GenericCamera::FormatListsFor(unsigned bits)
{
    if (!m_formatLists[bits])
        m_formatLists[bits] = std::make_unique<FORMAT_LISTS>();
    return *m_formatLists[bits];
}

// Limits at the ends of a number type are shown as infinity, because they stand for no limit.
void GenericCamera::ParamValue2Str(bool isFloat, LongDouble value, char* buffer, unsigned size)
{
    if (isFloat)
    {
        const double d = value.AsDouble();
        // DBL_MIN and FLT_MIN are the smallest normal positive numbers, not the most negative
        // ones; here they mark a missing lower limit.
        if (d == DBL_MIN || d == static_cast<double>(FLT_MIN))
            std::snprintf(buffer, size, "-inf");
        else if (d == DBL_MAX || d == static_cast<double>(FLT_MAX))
            std::snprintf(buffer, size, "+inf");
        else
            std::snprintf(buffer, size, "%.02f", d);
        return;
    }
    const int64_t v = value.AsInt64();
    if (v == INT32_MIN || v == INT64_MIN)
        std::snprintf(buffer, size, "-inf");
    else if (v == -1 || v == INT64_MAX || v == INT32_MAX || v == int64_t(UINT32_MAX))
        std::snprintf(buffer, size, "+inf");
    else
        std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(v));
}

// Logs one parameter in two forms: with the camera prefix an enumeration shows just its current
// entry, without it the whole list of entries. Records of other kinds, such as entries, are
// skipped.
void GenericCamera::PrintParameter(unsigned id, bool prefixed)
{
    const DEVICE_PARAMETER_DESC& record = Record(id);
    if (record.kind != DPK_PARAMETER)
        return;
    char prefix[32] = "";
    if (prefixed)
        std::snprintf(prefix, sizeof(prefix), "Camera %u: ", m_cameraId);
    auto suffixOf = [](const DEVICE_PARAMETER_DESC& r, char* out, size_t size) {
        std::snprintf(out, size, "%s%s", r.flags.Any(DPF_READ_ONLY) ? " [RO]" : "",
                      r.flags.Any(DPF_NOT_AVAILABLE) ? " [NA]" : "");
    };
    // The longest suffix, " [RO] [NA]", takes 11 bytes with its terminator.
    char suffix[16];
    suffixOf(record, suffix, sizeof(suffix));

    switch (record.type)
    {
    case DPT_INT:
    case DPT_FLOAT:
    case DPT_BOOL:
    case DPT_MAC:
    case DPT_IPV4:
    {
        const bool isFloat = record.type == DPT_FLOAT;
        char value[32], min[32], max[32], increment[32];
        ParamValue2Str(isFloat, record.value.Load(), value, sizeof(value));
        ParamValue2Str(isFloat, record.min.Load(), min, sizeof(min));
        ParamValue2Str(isFloat, record.max.Load(), max, sizeof(max));
        ParamValue2Str(isFloat, record.increment.Load(), increment, sizeof(increment));
        // The plus-minus sign is the Latin-1 byte 0xB1.
        Log(LOG_LEVEL_ALWAYS, "%s%s ('%s') = %s [%s; %s; \xB1%s] %s", prefix, record.displayName, record.name, value,
            min, max, increment, suffix);
        break;
    }
    case DPT_ENUM:
    {
        const int64_t current = record.value.AsInt64();
        if (prefixed)
        {
            // An enumeration's value is the record index of its entry. The sign is tested before
            // the cast, which would turn a negative value into a large index.
            const bool known = current >= 0 && IsRecord(static_cast<unsigned>(current));
            char entrySuffix[16] = "";
            if (known)
                suffixOf(Record(static_cast<unsigned>(current)), entrySuffix, sizeof(entrySuffix));
            Log(LOG_LEVEL_ALWAYS, "%s%s %s = %s %s", prefix, record.displayName, suffix,
                known ? Record(static_cast<unsigned>(current)).displayName : "???", entrySuffix);
            break;
        }
        Log(LOG_LEVEL_ALWAYS, "%s%s ('%s') %s:", prefix, record.displayName, record.name, suffix);
        for (unsigned entry : record.children)
        {
            const bool known = IsRecord(entry);
            char entrySuffix[16] = "";
            if (known)
                suffixOf(Record(entry), entrySuffix, sizeof(entrySuffix));
            // The asterisk marks the current entry; a child index without a record prints as
            // question marks.
            Log(LOG_LEVEL_ALWAYS, "  %s ('%s') %s %c", known ? Record(entry).displayName : "???",
                known ? Record(entry).name : "???", entrySuffix, int64_t(entry) == current ? '*' : ' ');
        }
        break;
    }
    case DPT_COMMAND:
        Log(LOG_LEVEL_ALWAYS, "%s%s ('%s') <EXEC> %s", prefix, record.displayName, record.name, suffix);
        break;
    case DPT_STRING:
        // The text of a string parameter is kept in its description, not in the numeric value.
        Log(LOG_LEVEL_ALWAYS, "%s%s ('%s') = '%s'", prefix, record.displayName, record.name, record.description);
        break;
    default: break;
    }
}
