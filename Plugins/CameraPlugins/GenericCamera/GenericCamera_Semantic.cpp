// GenericCamera: semantic generation. Recognises the standard feature names, gives them semantics and
// presentation groups, hides what the plugin drives itself, synthesises the records the camera lacks
// and learns the sensor maxima.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "GenericCamera.h"
#include "sysport/sysport.h"

namespace
{

// The white-balance gain increment is the double nearest the single-precision 0.05.
constexpr double WB_GAIN_INCREMENT = static_cast<double>(0.05f);

// Tells packed layouts by their name: the word "packed" in any case, or a single lowercase p at
// the end, as in "Mono10p". A double p is excluded so that names ending in "bpp" do not count.
// CollectPixelFormats uses the answer to order its lists.
bool IsPackedName(const char* name)
{
    const size_t length = std::strlen(name);
    if (GenericCamera::ContainsNoCase(name, "packed"))
        return true;
    // The length test comes first because it keeps the index length - 2 inside the string for very
    // short names.
    return length > 2 && name[length - 1] == 'p' && name[length - 2] != 'p';
}

// One row of arguments for Mark; a row with SEMANTIC_NONE and group 0 brings no meaning of its own
// and is there for the hiding.
struct HIDDEN_FEATURE
{
    const char* name;
    uint32_t semantic;
    uint32_t group;
};

// Features the plugin takes over: hidden, some with a semantic.
constexpr HIDDEN_FEATURE kDrivenFeatures[] = {
    {"DeviceReset", SEMANTIC_NONE, 0},
    {"RegionSelector", SEMANTIC_NONE, 0},
    {"RegionDestination", SEMANTIC_NONE, 0},
    {"BinningSelector", SEMANTIC_NONE, 0},
    {"BinningHorizontalMode", SEMANTIC_NONE, 0},
    {"BinningVerticalMode", SEMANTIC_NONE, 0},
    {"DecimationHorizontalMode", SEMANTIC_NONE, 0},
    {"DecimationVerticalMode", SEMANTIC_NONE, 0},
    {"AcquisitionAbort", SEMANTIC_NONE, 0},
    {"AcquisitionArm", SEMANTIC_NONE, 0},
    {"AcquisitionFrameCount", SEMANTIC_NONE, 0},
    {"AcquisitionBurstFrameCount", SEMANTIC_NONE, 0},
    {"PixelFormatInfoSelector", SEMANTIC_NONE, 0},
    {"PixelFormatInfoID", SEMANTIC_NONE, 0},
    {"PixelColorFilter", SEMANTIC_NONE, 0},
    {"OffsetX", SEMANTIC_OFFSET_X, 0},
    {"OffsetY", SEMANTIC_OFFSET_Y, 0},
    {"ReverseX", SEMANTIC_REVERSE_X, 0},
    {"ReverseY", SEMANTIC_REVERSE_Y, 0},
    {"RegionMode", SEMANTIC_REGION_MODE, 0},
    {"BinningHorizontal", SEMANTIC_BINNING_H, SEMANTIC_GROUP_IMAGE},
    {"BinningVertical", SEMANTIC_BINNING_V, SEMANTIC_GROUP_IMAGE},
    {"DecimationHorizontal", SEMANTIC_DECIMATION_H, SEMANTIC_GROUP_IMAGE},
    {"DecimationVertical", SEMANTIC_DECIMATION_V, SEMANTIC_GROUP_IMAGE},
    {"AcquisitionMode", SEMANTIC_ACQUISITION_MODE, 0},
    {"AcquisitionStart", SEMANTIC_ACQUISITION_START, 0},
    {"AcquisitionStop", SEMANTIC_ACQUISITION_STOP, 0},
    {"PixelFormat", SEMANTIC_HW_PIXEL_FORMAT, 0},
    {"PixelCoding", SEMANTIC_PIXEL_CODING, 0},
    {"PixelSize", SEMANTIC_HW_PIXEL_SIZE, 0},
};

// Applied in the same way as the table above, but in a later step of GenerateSemantics, after
// exposure, gain and white balance have been marked.
constexpr HIDDEN_FEATURE kTriggerFeatures[] = {
    {"TriggerSelector", SEMANTIC_TRIGGER_SELECTOR, 0}, {"TriggerMode", SEMANTIC_TRIGGER_MODE, 0},
    {"TriggerSource", SEMANTIC_TRIGGER_SOURCE, 0},     {"TriggerActivation", SEMANTIC_TRIGGER_ACTIVATION, 0},
    {"TriggerDelay", SEMANTIC_TRIGGER_DELAY, 0},
};

}  // namespace

// Builds a record by value and does not add it to the camera's list; the caller fills in value,
// range and parent and then passes it to Append. Both names are copied, so the arguments may point
// into another record.
DEVICE_PARAMETER_DESC GenericCamera::MakeRecord(uint32_t kind, uint32_t type, const char* name, const char* displayName,
                                                uint32_t flags, uint32_t semantic, uint32_t group)
{
    DEVICE_PARAMETER_DESC record;
    record.kind = kind;
    record.type = type;
    // Printed through "%s" so that a percent sign in a camera's name is taken literally; a name
    // that is too long is cut and still terminated.
    std::snprintf(record.name, sizeof(record.name), "%s", name);
    std::snprintf(record.displayName, sizeof(record.displayName), "%s", displayName);
    record.flags = flags;
    record.semantic = semantic;
    record.semanticGroup = group;
    return record;
}

// Substring search on lowercased copies. Just the first 256 characters of either argument take
// part, and an empty word is found in any text.
bool GenericCamera::ContainsNoCase(const char* text, const char* word)
{
    char lowerText[257] = {};
    char lowerWord[257] = {};
    std::strncpy(lowerText, text, 256);
    std::strncpy(lowerWord, word, 256);
    strlwr(lowerText);
    strlwr(lowerWord);
    return std::strstr(lowerText, lowerWord) != nullptr;
}

bool GenericCamera::GenerateParametersSemantic()
{
    return Guarded("GenerateParametersSemantic", false, [&] { return GenerateSemantics(); });
}

// Runs in a fixed order: standard names get their semantics, then the frame rate and from it the
// exposure limit, then the white balance; the mapping is refreshed, the required features are
// checked, the maxima are found and the extra records are appended. Later steps look records up by
// semantic, so a new step that sets one belongs before UpdateSemanticMapping. A false result does
// not undo changes already made to the records.
bool GenericCamera::GenerateSemantics()
{
    if (!m_access || !m_parameters || m_parameters->empty())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera has no parameters", m_cameraId);
        return false;
    }
    // Bit 0 of the debug options lists the records here, before this pass has changed any of them.
    if (g_uiDebugOptions & 0x1)
    {
        Log(LOG_LEVEL_INFO, "Camera %u: Dumping parameters", m_cameraId);
        for (size_t id = 0; id < m_parameters->size(); ++id)
            PrintParameter(static_cast<unsigned>(id), false);
    }
    // The pixel-bit maximum must restart at 0: FindMaxPixelBits can only raise it and falls back
    // to the PixelSize feature only while it is 0, so a value from an earlier run would stick.
    m_maxWidth = m_maxHeight = m_maxPixelBits = 0;
    m_maxFrameRate = m_maxExposure = 0;

    // Identity.
    if (!IsRecord(Mark("DeviceVendorName", SEMANTIC_VENDOR)))
        Mark("DeviceManufacturerInfo", SEMANTIC_VENDOR);
    Mark("DeviceModelName", SEMANTIC_MODEL);
    if (!IsRecord(Mark("DeviceSerialNumber", SEMANTIC_SERIAL)))
        Mark("DeviceID", SEMANTIC_SERIAL);

    // Image size.
    for (const auto& [name, semantic, least] :
         {std::tuple{"Width", SEMANTIC_WIDTH, 16}, std::tuple{"Height", SEMANTIC_HEIGHT, 2}})
    {
        // Mark's result is tested because the size feature may be absent; that case is refused
        // later by RefuseMissingFeatures rather than here.
        const unsigned id = Mark(name, semantic, SEMANTIC_GROUP_IMAGE);
        if (!IsRecord(id))
            continue;
        DEVICE_PARAMETER_DESC& record = Record(id);
        record.flags |= DPF_CLASS_FORMAT | DPF_DEFERRED;
        // Raises a finer step to 16 for the width and 2 for the height and leaves a coarser one
        // alone: a width step of 4 becomes 16, a step of 32 stays 32.
        if (record.increment.AsInt64() < least)
            record.increment = LongDouble::FromInt64(least);
        // Remembers that the feature was read-only at this moment, as a flag separate from
        // DPF_READ_ONLY.
        if (record.flags.Any(DPF_READ_ONLY))
            record.flags |= DPF_READ_ONLY_AT_START;
    }

    for (const HIDDEN_FEATURE& feature : kDrivenFeatures)
        Mark(feature.name, feature.semantic, feature.group, true);

    // Has to come before MapExposure, which takes its upper limit from the m_maxExposure computed
    // here.
    if (!MapFrameRate())
        return false;
    MapExposure();

    Mark("ExposureAuto", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO);
    // The names are alternatives in order of preference. The && chain stops at the first one the
    // camera has, so a camera with both Gain and AnalogGain gets the gain semantic on Gain alone.
    if (!IsRecord(Mark("Gain", SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG)) &&
        !IsRecord(Mark("GainLevel", SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG)) &&
        !IsRecord(Mark("AnalogGain", SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG)))
        Mark("AnalogGainLevel", SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG);
    if (!IsRecord(Mark("GainAuto", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO)))
        Mark("AnalogGainAuto", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO);
    if (!IsRecord(Mark("BlackLevel", SEMANTIC_BLACK_LEVEL, SEMANTIC_GROUP_ANALOG)))
        Mark("AnalogBlackLevel", SEMANTIC_BLACK_LEVEL, SEMANTIC_GROUP_ANALOG);
    Mark("Gamma", SEMANTIC_GAMMA, SEMANTIC_GROUP_ANALOG);
    if (!IsRecord(Mark("BalanceWhiteAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO)))
        Mark("GainAutoBalance", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO);

    for (const HIDDEN_FEATURE& feature : kTriggerFeatures)
        Mark(feature.name, feature.semantic, feature.group, true);

    const unsigned link = FindFirst({"CxpLinkConfiguration", "ConnectionConfig", "LinkConfig"});
    if (IsRecord(link))
    {
        // The semantic is written straight into the record that FindFirst returned, so the three
        // link names share one meaning whichever of them the camera uses.
        Record(link).flags |= DPF_DEFERRED;
        Record(link).semantic = SEMANTIC_LINK_CONFIGURATION;
    }
    for (const char* name : {"DeviceLinkThroughputLimitMode", "DeviceLinkThroughputLimit"})
        if (const unsigned id = Find(name); IsRecord(id))
            Record(id).flags |= DPF_DEFERRED;
    Mark("UserSetLoad", SEMANTIC_NONE, 0, true);
    Mark("PayloadSize", SEMANTIC_PAYLOAD_SIZE, 0, true);
    Mark("TestPattern", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE);

    // Works on the display name and runs after the other groups were assigned, so a match replaces
    // an earlier group: anything with "focus" in its label, such as "Autofocus", lands in the lens
    // group. The first matching word is enough, since all five lead to the same group.
    for (DEVICE_PARAMETER_DESC& record : *m_parameters)
    {
        char lower[257] = {};
        std::strncpy(lower, record.displayName, 256);
        strlwr(lower);
        for (const char* word : {"lens", "iris", "aperture", "focus", "focal"})
            if (std::strstr(lower, word))
            {
                record.semanticGroup = SEMANTIC_GROUP_LENS;
                break;
            }
    }
    for (const char* category : {"ImageFormatControl", "AcquisitionControl", "SequencerControl", "EventControl"})
        Mark(category, SEMANTIC_NONE, 0, true);

    // Comes before the mapping is refreshed because it still assigns semantics to the selector,
    // the ratio and the colour entries.
    MapWhiteBalanceRatio();
    UpdateSemanticMapping();

    if (!RefuseMissingFeatures())
        return false;
    // No check for a missing record is needed: once MapFrameRate has returned true, a frame-rate
    // record exists, synthesised if the camera had none.
    if (SyncModeIsExternal(m_syncMode))
        Record(SemanticID(SEMANTIC_FRAME_RATE)).flags |= DPF_VALUE_HIDDEN | DPF_LOCKED;

    // Depends on RefuseMissingFeatures having passed, because it reads the width and height
    // records without testing them.
    FindSensorMaxima();
    FindMaxPixelBits();
    // Last check on the maxima: width and height within 256 to 65534, pixel bits within 8 to 64.
    // It is needed after FindSensorMaxima because the fallback to the size feature's own maximum
    // is not limited there, and it also catches a camera from whose formats no pixel size could be
    // decoded, where the maximum is still 0.
    if (m_maxWidth < 256 || m_maxWidth > 65534 || m_maxHeight < 256 || m_maxHeight > 65534 || m_maxPixelBits < 8 ||
        m_maxPixelBits > 64)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot determine major maximum camera parameters", m_cameraId);
        return false;
    }
    return AddSpecialParameters();
}

// Finds the frame-rate record in three steps: the camera's AcquisitionFrameRate, then whatever
// MakeSemanticRecord supplies, then a synthetic one. Whichever it is, its range sets
// m_maxFrameRate and its current value sets m_maxExposure. It fails in one case, a camera feature
// that is not a float.
bool GenericCamera::MapFrameRate()
{
    unsigned id = Find("AcquisitionFrameRate");
    if (IsRecord(id))
    {
        DEVICE_PARAMETER_DESC& record = Record(id);
        record.semantic = SEMANTIC_FRAME_RATE;
        record.semanticGroup = SEMANTIC_GROUP_TIMING;
        record.flags |= DPF_CLASS_FORMAT | DPF_DEFERRED;
        if (record.type != DPT_FLOAT)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Camera frame rate parameter is not float", m_cameraId);
            return false;
        }
        double min = record.min.AsDouble();
        double max = record.max.AsDouble();
        const double value = record.value.AsDouble();
        // Repairs an unusable range. A lower limit that is NaN or above the current value is
        // dropped, then the limit is raised to at least 1; an upper limit that is NaN or below the
        // lower one becomes the current value. With both limits NaN and a value of 60 the range is
        // 1 to 60.
        if (std::isnan(min) || min > value)
            min = 0;
        min = std::fmax(min, 1.0);
        if (std::isnan(max) || max < min)
            max = value;
        record.min = LongDouble(min);
        record.max = LongDouble(max);
        // With a grabber trigger the camera's own value is replaced by 30, moved into the range: a
        // maximum of 20 gives 20, a minimum of 50 gives 50. The read-only flag is lifted here, and
        // this has to precede the test below, which would otherwise mark the record as read-only
        // at start.
        if (m_triggerMask & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2))
        {
            record.value = LongDouble(std::fmin(max, std::fmax(min, 30.0)));
            record.increment = LongDouble(1.0);
            record.flags &= ~unsigned(DPF_READ_ONLY);
        }
        if (record.flags.Any(DPF_READ_ONLY))
            record.flags |= DPF_READ_ONLY_AT_START;
    }
    else if (id = MakeSemanticRecord(SEMANTIC_FRAME_RATE); IsRecord(id))
    {
        // Semantic and group are set here because the record may not carry them yet; the last
        // lines of the method need the id, not the way it was found.
        Record(id).semantic = SEMANTIC_FRAME_RATE;
        Record(id).semanticGroup = SEMANTIC_GROUP_TIMING;
    }
    else
    {
        // Synthetic record for a camera without a frame-rate feature: 30 frames per second,
        // adjustable from 1 to 100000 in steps of 1.
        DEVICE_PARAMETER_DESC record =
            MakeRecord(DPK_PARAMETER, DPT_FLOAT, "_FrameRate_", "Frame rate", DPF_CLASS_FORMAT | DPF_DEFERRED,
                       SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING);
        std::snprintf(record.description, sizeof(record.description), "Frames per second");
        record.value = LongDouble(30.0);
        record.min = LongDouble(1.0);
        record.max = LongDouble(100000.0);
        record.increment = LongDouble(1.0);
        id = Append(record);
    }
    // Entered in the map by hand, since UpdateSemanticMapping runs much later in
    // GenerateSemantics.
    m_semanticMap[SEMANTIC_FRAME_RATE] = id;
    const DEVICE_PARAMETER_DESC& record = Record(id);
    const double max = NumericValue(record, record.max.Load());
    m_maxFrameRate = max;
    // The exposure limit follows from the current rate, clamped to the record's range, and not
    // from the highest rate the camera allows.
    m_maxExposure = ExposureForRate(
        ClampedFrameRate(NumericValue(record, record.value.Load()), NumericValue(record, record.min.Load()), max));
    return true;
}

// Looks for the exposure record in the same three steps as MapFrameRate does for the rate, and
// uses the m_maxExposure left by it. It has no failure case: at worst a synthetic record is
// appended.
void GenericCamera::MapExposure()
{
    Mark("ExposureMode", SEMANTIC_EXPOSURE_MODE, 0, true);
    unsigned id = Find("ExposureTime");
    if (IsRecord(id))
    {
        DEVICE_PARAMETER_DESC& record = Record(id);
        record.semantic = SEMANTIC_EXPOSURE;
        record.semanticGroup = SEMANTIC_GROUP_TIMING;
        // With a pulse-width trigger the camera's reported maximum gives way to the limit derived
        // from the frame rate, and the record becomes writable even if the camera calls it
        // read-only.
        if (m_triggerMask & TRIGGER_PULSE_WIDTH)
        {
            record.max = LongDouble(m_maxExposure);
            record.flags &= ~unsigned(DPF_READ_ONLY);
        }
    }
    else if (id = MakeSemanticRecord(SEMANTIC_EXPOSURE); IsRecord(id))
    {
        Record(id).semantic = SEMANTIC_EXPOSURE;
        Record(id).semanticGroup = SEMANTIC_GROUP_TIMING;
    }
    else
    {
        // The synthetic exposure starts at its maximum, the longest exposure for the current frame
        // rate, with a lower limit of 100 and steps of 1000.
        DEVICE_PARAMETER_DESC record = MakeRecord(DPK_PARAMETER, DPT_FLOAT, "_ExposureTime_", "Exposure Time", 0,
                                                  SEMANTIC_EXPOSURE, SEMANTIC_GROUP_TIMING);
        std::snprintf(record.description, sizeof(record.description), "Exposure time");
        record.value = LongDouble(m_maxExposure);
        record.min = LongDouble(100.0);
        record.max = LongDouble(m_maxExposure);
        record.increment = LongDouble(1000.0);
        id = Append(record);
    }
    m_semanticMap[SEMANTIC_EXPOSURE] = id;
}

// Sets up white balance through a ratio selector. Records from MakeSemanticRecord are preferred,
// the standard names come second, and both the selector and the ratio must exist. Otherwise
// m_wbByRatio is left alone, and AddSpecialParameters_WB may later use the gain selector instead.
void GenericCamera::MapWhiteBalanceRatio()
{
    unsigned selector = MakeSemanticRecord(SEMANTIC_BALANCE_RATIO_SELECTOR);
    if (!IsRecord(selector))
        selector = Mark("BalanceRatioSelector", SEMANTIC_BALANCE_RATIO_SELECTOR);
    unsigned ratio = MakeSemanticRecord(SEMANTIC_BALANCE_RATIO);
    if (!IsRecord(ratio))
        ratio = Mark("BalanceRatio", SEMANTIC_BALANCE_RATIO);
    if (!IsRecord(selector) || !IsRecord(ratio))
        return;
    Record(selector).semantic = SEMANTIC_BALANCE_RATIO_SELECTOR;
    Record(ratio).semantic = SEMANTIC_BALANCE_RATIO;

    static constexpr struct
    {
        const char* word;
        uint32_t semantic;
    } kColours[] = {{"Red", SEMANTIC_WB_RED}, {"Green", SEMANTIC_WB_GREEN}, {"Blue", SEMANTIC_WB_BLUE}};
    const std::vector<unsigned> entries = Record(selector).children;
    // Each colour entry of the selector becomes the holder of that colour's value and range.
    // Reading them means switching the camera's selector, since the single ratio feature shows the
    // values of the selected colour; the selector is not switched back in this method.
    for (unsigned entryId : entries)
    {
        DEVICE_PARAMETER_DESC& entry = Record(entryId);
        // An entry takes the first colour whose word occurs in its name, and the break keeps it
        // from being read again for another one.
        for (const auto& colour : kColours)
        {
            if (!ContainsNoCase(entry.name, colour.word))
                continue;
            entry.semantic = colour.semantic;
            // The colour word is selected, not the entry's own name.
            ReadWhiteBalanceRange(m_access->SetEnum(selector, colour.word), ratio, 1.0, entry);
            // The step is fixed and does not come from the camera, whichever way the range was
            // obtained.
            entry.increment = LongDouble(0.05);
            break;
        }
    }
    // Set as soon as selector and ratio exist, even if no entry named a colour; from then on the
    // gain-selector method is ruled out.
    m_wbByRatio = true;
}

// Fills value and range of one colour. The caller switches the selector while building the first
// argument, so the camera already shows the right colour when the reads below run. The feature id
// is used only when that argument is true, so a caller without the feature may pass any id along
// with false.
void GenericCamera::ReadWhiteBalanceRange(bool selected, unsigned feature, double fallbackMin,
                                          DEVICE_PARAMETER_DESC& record)
{
    if (!selected)
    {
        record.min = LongDouble(fallbackMin);
        record.max = LongDouble(3.0);
        record.value = LongDouble(1.0);
        return;
    }
    // Start at 0 so that the record gets defined numbers even if the call below does not write
    // them.
    double min = 0, max = 0;
    m_access->GetFloatMinMax(Record(feature).name, &min, &max);
    record.min = LongDouble(min);
    record.max = LongDouble(max);
    record.value = LongDouble(m_access->GetFloat(Record(feature).name));
}

bool GenericCamera::RefuseMissingFeatures()
{
    if (!IsRecord(SemanticID(SEMANTIC_WIDTH)) || !IsRecord(SemanticID(SEMANTIC_HEIGHT)))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera width/height parameters are not found", m_cameraId);
        return false;
    }
    const bool format = IsRecord(Find("PixelFormat"));
    const bool coding = IsRecord(Find("PixelCoding"));
    const bool size = IsRecord(Find("PixelSize"));
    // Accepts PixelFormat alone or with PixelSize, PixelCoding together with PixelSize, or all
    // three. Refused are cameras with neither a format nor the coding and size pair, and those
    // that have PixelFormat and PixelCoding but no PixelSize.
    if ((!format && !(coding && size)) || (format && coding && !size))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera pixel format parameter is not found", m_cameraId);
        return false;
    }
    return true;
}

// Takes each maximum from the sensor size, or from WidthMax or HeightMax if the camera has no such
// feature, and otherwise from the size feature's own upper limit.
void GenericCamera::FindSensorMaxima()
{
    struct AXIS
    {
        const char* sensor;
        const char* limit;
        unsigned semantic;
        // Points at the member that receives the result, so one loop body serves both axes.
        uint32_t* max;
    };
    for (const AXIS& axis : {AXIS{"SensorWidth", "WidthMax", SEMANTIC_WIDTH, &m_maxWidth},
                             AXIS{"SensorHeight", "HeightMax", SEMANTIC_HEIGHT, &m_maxHeight}})
    {
        const unsigned id = FindFirst({axis.sensor, axis.limit});
        // A missing feature counts as 0 and so takes the same fallback as an unbelievable size:
        // with a SensorWidth of 40000 the maximum of Width is used.
        const int64_t value = IsRecord(id) ? Record(id).value.AsInt64() : 0;
        // A sensor size of 0 or beyond 32766 is not believed; the size feature's maximum is used.
        *axis.max = value > 0 && value <= 32766
                        ? static_cast<uint32_t>(value)
                        : static_cast<uint32_t>(Record(SemanticID(axis.semantic)).max.AsInt64());
    }
}

// Goes through the format entries and keeps the largest pixel size. PixelCoding is preferred as
// the source; its entries carry no size, so they only reveal whether the camera has Bayer formats,
// and the sizes then come from the PixelSize entries.
void GenericCamera::FindMaxPixelBits()
{
    const unsigned coding = Find("PixelCoding");
    const unsigned source = IsRecord(coding) ? coding : Find("PixelFormat");
    bool bayerSeen = false;
    auto raise = [&](int bits) {
        // The test for a positive number precedes the cast, which would turn a negative one into a
        // huge maximum. Once a Bayer entry has been met, sizes above 16 no longer count: Bayer at
        // 12 bits followed by RGB at 24 leaves 12.
        if (bits > 0 && static_cast<uint32_t>(bits) > m_maxPixelBits && (!bayerSeen || bits <= 16))
            m_maxPixelBits = static_cast<uint32_t>(bits);
    };
    // An unavailable source is skipped as a whole, which leaves the maximum at 0 and sends the
    // search to PixelSize.
    if (IsRecord(source) && !Record(source).flags.Any(DPF_NOT_AVAILABLE))
    {
        const std::vector<unsigned> entries = Record(source).children;
        for (unsigned entryId : entries)
        {
            DEVICE_PARAMETER_DESC& entry = Record(entryId);
            PIXEL_FORMAT format = PIXEL_FORMAT_NONE;
            int pixelBits = 0;
            // PixelCoding entries contribute their format only, no size.
            const bool decoded = source == coding
                                     ? ParsePixelFormatFromHWEnumValue_Str(entry.name, &format, nullptr, nullptr)
                                     : ParsePixelFormatFromHWEnumValue(static_cast<unsigned>(entry.value.AsInt64()),
                                                                       entry.name, &format, nullptr, &pixelBits);
            if (!decoded)
                continue;
            // Noted before the size is raised, so that the limit of 16 applies to this entry too.
            if (PixelFormatIsBayer(format))
                bayerSeen = true;
            raise(pixelBits);
        }
    }
    const unsigned size = Find("PixelSize");
    // Reached with a maximum of 0 when no entry gave a size. With the names Bpp8, Bpp12 and Bpp24
    // the result is 24, or 12 if a Bayer coding was seen above.
    if (m_maxPixelBits == 0 && IsRecord(size))
    {
        const std::vector<unsigned> entries = Record(size).children;
        for (unsigned entryId : entries)
        {
            int pixelBits = 0;
            if (ParsePixelFormatFromHWEnumValue_Str(Record(entryId).name, nullptr, nullptr, &pixelBits))
                raise(pixelBits);
        }
    }
}

// Appends the records that the camera does not have itself. The pixel format comes first because
// it alone can fail, in which case nothing after it is added; the final mapping refresh covers the
// white balance, address and alignment records.
bool GenericCamera::AddSpecialParameters()
{
    if (!AddSpecialParameters_PixelFormat())
        return false;
    AddSpecialParameters_WB();
    if (m_interface.interfaceType == CAMERA_INTERFACE_GEV)
    {
        // The two address records exist for GigE Vision cameras only; they are hidden and
        // read-only, and no value is assigned here.
        Append(MakeRecord(DPK_PARAMETER, DPT_INT, "_IP_", "", DPF_READ_ONLY | DPF_HIDDEN, SEMANTIC_IP, 0));
        Append(MakeRecord(DPK_PARAMETER, DPT_INT, "_IPHOST_", "", DPF_READ_ONLY | DPF_HIDDEN, SEMANTIC_IP_HOST, 0));
    }
    // The alignments 16 and 2 are the same numbers that GenerateSemantics uses as the smallest
    // width and height steps; keep the two places in agreement.
    for (const auto& [name, semantic, alignment] : {std::tuple{"_Width_alignment_", SEMANTIC_WIDTH_ALIGNMENT, 16},
                                                    std::tuple{"_Height_alignment_", SEMANTIC_HEIGHT_ALIGNMENT, 2}})
    {
        DEVICE_PARAMETER_DESC record =
            MakeRecord(DPK_PARAMETER, DPT_INT, name, "", DPF_NODE_SIDE | DPF_HIDDEN, semantic, 0);
        record.value = LongDouble::FromInt64(alignment);
        record.min = LongDouble::FromInt64(1);
        record.max = LongDouble::FromInt64(1);
        record.increment = LongDouble::FromInt64(1);
        record.children = {1};
        Append(record);
    }
    UpdateSemanticMapping();
    return true;
}

// Replaces the camera's format features by three records: the family (mono or colour), the
// component size and the pixel size. The entries are sorted into lists first, because the counts
// and sizes found there decide which choices the new records offer.
bool GenericCamera::AddSpecialParameters_PixelFormat()
{
    const unsigned pixelFormat = Find("PixelFormat");
    const unsigned pixelCoding = Find("PixelCoding");
    unsigned source = IsRecord(pixelFormat) ? pixelFormat : pixelCoding;
    // True when PixelFormat exists but cannot be written while PixelCoding is present. The coding
    // entries are then decoded from their names alone, and the sizes have to come from PixelSize.
    const bool byName = IsRecord(pixelFormat) && !Writable(pixelFormat) && IsRecord(pixelCoding);
    if (byName)
        source = pixelCoding;
    if (!IsRecord(source) || Record(source).type != DPT_ENUM)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Format field is not enum", m_cameraId);
        return false;
    }

    // A bit set of component sizes in which bit n - 1 stands for n bits: a camera with 8 and 12
    // bits gives 0x80 | 0x800 = 0x880.
    uint64_t sizesSeen = 0;
    unsigned monoCount = 0, colorCount = 0;
    CollectPixelFormats(source, byName, &sizesSeen, &monoCount, &colorCount);
    if (!AddPixelFormatFamily(monoCount, colorCount))
        return false;
    // Zero means that the entries gave formats but no sizes, as happens when they are decoded by
    // name.
    if (sizesSeen == 0)
        sizesSeen = ComponentSizesOfPixelSize();
    AddComponentSizes(sizesSeen);

    const unsigned pixelSizeId =
        Append(MakeRecord(DPK_PARAMETER, DPT_INT, "_PIXEL_SIZE_", "", DPF_READ_ONLY | DPF_HIDDEN, SEMANTIC_PIXEL_SIZE,
                          SEMANTIC_GROUP_IMAGE));
    AddToRoot(pixelSizeId);
    // Must run before the reads below, which find the three new records through their semantics.
    UpdateSemanticMapping();

    // The texts serve as format strings for Log and each takes the camera number, so a new row
    // needs exactly one %u.
    static constexpr struct
    {
        unsigned semantic;
        const char* failure;
    } kReads[] = {{SEMANTIC_PIXEL_FORMAT, "Camera %u: Cannot get current pixel format"},
                  {SEMANTIC_COMPONENT_SIZE, "Camera %u: Cannot get current pixel component size"},
                  {SEMANTIC_PIXEL_SIZE, "Camera %u: Cannot get current pixel size"}};
    // Reads each new record once, so that a camera whose current state cannot be expressed in them
    // is refused now and not at first use.
    for (const auto& read : kReads)
    {
        DEVICE_PARAMETER__SETTING setting{SemanticID(read.semantic), LongDouble()};
        if (!GetDeviceParameter(&setting))
        {
            Log(LOG_LEVEL_ERROR, read.failure, m_cameraId);
            return false;
        }
    }
    return true;
}

// Sorts the available entries into mono, Bayer and other colour lists, one set of lists per
// component size. Entries decoded by name have no size and are filed under 0, where
// ComponentSizesOfPixelSize looks for them. Entries that cannot be decoded are skipped without
// failing the camera.
void GenericCamera::CollectPixelFormats(unsigned source, bool byName, uint64_t* sizesSeen, unsigned* monoCount,
                                        unsigned* colorCount)
{
    // The ids are copied, so the loop holds no reference into the record while other calls work on
    // the list.
    const std::vector<unsigned> entries = Record(source).children;
    for (unsigned entryId : entries)
    {
        DEVICE_PARAMETER_DESC& entry = Record(entryId);
        if (entry.flags.Any(DPF_NOT_AVAILABLE))
            continue;
        PIXEL_FORMAT format = PIXEL_FORMAT_NONE;
        int bits = 0;
        const bool decoded = byName ? ParsePixelFormatFromHWEnumValue_Str(entry.name, &format, nullptr, nullptr)
                                    : ParsePixelFormatFromHWEnumValue(static_cast<unsigned>(entry.value.AsInt64()),
                                                                      entry.name, &format, &bits, nullptr);
        if (!decoded)
            continue;
        // The size selects a set of lists and becomes a shift count below, so it must be in range
        // before either use.
        if (bits < 0 || bits > int(MAX_COMPONENT_BITS))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Pixel format component size > %u", m_cameraId, MAX_COMPONENT_BITS);
            continue;
        }
        FORMAT_LISTS& lists = FormatListsFor(static_cast<unsigned>(bits));
        if (format != PIXEL_FORMAT_NONE)
        {
            const _Available_PF_ available{entryId, format, IsPackedName(entry.name), false};
            // Everything that is neither mono nor Bayer goes to the colour list, RGB and YUV
            // alike.
            std::vector<_Available_PF_>& list = format == PIXEL_FORMAT_MONO  ? lists.mono
                                                : PixelFormatIsBayer(format) ? lists.bayer
                                                                             : lists.color;
            // Packed layouts go first, so that they are tried first.
            if (available.packed)
                list.insert(list.begin(), available);
            else
                list.push_back(available);
            // Counted over all sizes, with Bayer as colour. Emptying colour lists at the end does
            // not lower the count, so the camera still offers colour, through Bayer.
            if (format == PIXEL_FORMAT_MONO)
                ++*monoCount;
            else
                ++*colorCount;
        }
        // Size 0 stands for unknown and has to be left out, since it would shift by -1.
        if (bits != 0)
            *sizesSeen |= uint64_t(1) << (bits - 1);
    }
    // A camera that offers Bayer at a size is recorded through Bayer only at that size.
    for (std::unique_ptr<FORMAT_LISTS>& lists : m_formatLists)
        if (lists && !lists->bayer.empty())
            lists->color.clear();
}

// Adds the choice between mono and colour, hidden if the camera has just one of them. The family
// record is appended before the check, so it remains in the list even when the camera has neither
// and false is returned.
bool GenericCamera::AddPixelFormatFamily(unsigned monoCount, unsigned colorCount)
{
    const bool both = monoCount && colorCount;
    DEVICE_PARAMETER_DESC family =
        MakeRecord(DPK_PARAMETER, DPT_ENUM, "_PIXEL_FORMAT_", "",
                   both ? DPF_CLASS_FORMAT | DPF_DEFERRED : DPF_CLASS_FORMAT | DPF_DEFERRED | DPF_HIDDEN,
                   SEMANTIC_PIXEL_FORMAT, SEMANTIC_GROUP_IMAGE);
    const unsigned familyId = Append(family);
    AddToRoot(familyId);
    if (!monoCount && !colorCount)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Not Mono and not Color camera", m_cameraId);
        return false;
    }
    for (const auto& [present, displayName, value] :
         {std::tuple{monoCount != 0, "Mono", uint32_t(PIXEL_FORMAT_MONO)}, std::tuple{colorCount != 0, "Color", 0u}})
    {
        if (!present)
            continue;
        DEVICE_PARAMETER_DESC entry = MakeRecord(DPK_ENTRY, DPT_ENUM, "", displayName, 0, SEMANTIC_NONE, 0);
        // The mono entry carries PIXEL_FORMAT_MONO and the colour entry 0, since colour names no
        // single format.
        entry.value = LongDouble::FromInt64(value);
        // The link is kept on both sides: the entry knows its parent, and its id is added to the
        // parent's children once Append has returned it.
        entry.parent = familyId;
        const unsigned entryId = Append(entry);
        Record(familyId).children.push_back(entryId);
    }
    // The value of an enum record is the id of the chosen entry, not the entry's own value. Mono
    // is added first, so it is the default when both exist. The list cannot be empty here because
    // one of the counts is non-zero.
    Record(familyId).value = LongDouble::FromInt64(Record(familyId).children.front());
    return true;
}

// Derives the component sizes from the names of the PixelSize entries, for cameras whose format
// entries gave none. Returns the same bit set that CollectPixelFormats builds; 0 is possible if no
// entry qualifies.
uint64_t GenericCamera::ComponentSizesOfPixelSize()
{
    const unsigned pixelSize = Find("PixelSize");
    // Without a PixelSize feature, or with no format filed under the unknown size, 8 bits (bit 7)
    // is assumed.
    if (!IsRecord(pixelSize) || !m_formatLists[0])
        return uint64_t(1) << 7;
    uint64_t sizesSeen = 0;
    const bool bayerByName = !m_formatLists[0]->bayer.empty();
    const std::vector<unsigned> sizeEntries = Record(pixelSize).children;
    for (unsigned entryId : sizeEntries)
    {
        int bits = 0;
        if (!ParsePixelFormatFromHWEnumValue_Str(Record(entryId).name, nullptr, nullptr, &bits))
            continue;
        // With Bayer formats filed by name, sizes above 12 are left out: Bpp8, Bpp12 and Bpp16
        // then give 0x880.
        if (bits > int(MAX_COMPONENT_BITS) || (bayerByName && bits > 12))
            continue;
        // Keeps the decoded size with the camera's own entry, so it can be had without parsing the
        // name again.
        Record(entryId).aux[0] = LongDouble::FromInt64(bits);
        // The shift cannot go negative, because the name decoder refuses a pixel size of 0.
        sizesSeen |= uint64_t(1) << (bits - 1);
    }
    return sizesSeen;
}

// Turns the bit set into an enum record with one entry per size, in ascending order. Sizes below 8
// bits get no entry, even if their bit is set.
void GenericCamera::AddComponentSizes(uint64_t sizesSeen)
{
    const unsigned sizeId =
        Append(MakeRecord(DPK_PARAMETER, DPT_ENUM, "_COMPONENT_SIZE_", "", DPF_CLASS_FORMAT | DPF_DEFERRED,
                          SEMANTIC_COMPONENT_SIZE, SEMANTIC_GROUP_IMAGE));
    AddToRoot(sizeId);
    for (unsigned bits = 8; bits <= MAX_COMPONENT_BITS; ++bits)
    {
        if (!(sizesSeen & (uint64_t(1) << (bits - 1))))
            continue;
        char name[16];
        std::snprintf(name, sizeof(name), "%u bits", bits);
        DEVICE_PARAMETER_DESC entry =
            MakeRecord(DPK_ENTRY, DPT_ENUM, name, name, 0, SEMANTIC_NONE, SEMANTIC_GROUP_IMAGE);
        // The entry's value is the number of bits, while the parent's value, set at the end, is
        // the id of an entry.
        entry.value = LongDouble::FromInt64(bits);
        entry.parent = sizeId;
        const unsigned entryId = Append(entry);
        Record(sizeId).children.push_back(entryId);
    }
    // With fewer than two sizes there is nothing to choose, so the record is hidden but still
    // exists for lookups by semantic.
    if (Record(sizeId).children.size() < 2)
        Record(sizeId).flags |= DPF_HIDDEN;
    // The default is the smallest size offered; with no entries the value stays as it was
    // constructed.
    if (!Record(sizeId).children.empty())
        Record(sizeId).value = LongDouble::FromInt64(Record(sizeId).children.front());
}

// Second way to white balance, for cameras without a ratio selector: the gains of the individual
// colours, reached through GainSelector. It adds one hidden record per colour and sets m_wbByGain,
// or leaves without error if the selector is missing, not writable, or lacks red or blue.
void GenericCamera::AddSpecialParameters_WB()
{
    if (m_wbByRatio)
        return;
    const unsigned selector = Find("GainSelector");
    if (!IsRecord(selector) || !Writable(selector) || Record(selector).children.empty())
        return;

    // RED, GREEN and BLUE must stay 0 to 2 in this order, because they index the name and semantic
    // tables below and bound the loop over the colours.
    enum COLOUR
    {
        RED,
        GREEN,
        BLUE,
        ALL,
        COLOUR_COUNT
    };
    // The order is a preference: the first kind that has both red and blue is used, so analog
    // gains win over digital ones.
    static constexpr const char* kKinds[] = {"Analog", "Digital", ""};
    constexpr size_t KIND_COUNT = std::size(kKinds);
    // Holds the selector entry for each kind and colour. Local arrays start undefined, hence the
    // loop that marks all slots as empty.
    unsigned found[KIND_COUNT][COLOUR_COUNT];
    for (auto& kind : found)
        for (unsigned& slot : kind)
            slot = INVALID_PARAMETER_ID;

    const std::vector<unsigned> entries = Record(selector).children;
    for (size_t kind = 0; kind < KIND_COUNT; ++kind)
        for (unsigned entryId : entries)
        {
            const char* name = Record(entryId).name;
            if (!ContainsNoCase(name, kKinds[kind]))
                continue;
            bool is[COLOUR_COUNT] = {};
            // Green is tested first and excludes the others, because Bayer cameras may name their
            // greens after the neighbouring colour: "GreenRed" must count as green and not as red.
            if (ContainsNoCase(name, "Green"))
                is[GREEN] = true;
            else
            {
                is[RED] = ContainsNoCase(name, "Red");
                is[BLUE] = ContainsNoCase(name, "Blue");
            }
            is[ALL] = ContainsNoCase(name, "all");
            // The first entry found keeps its slot, so of "GreenRed" and "GreenBlue" the one
            // listed earlier stands for green.
            for (unsigned colour = 0; colour < COLOUR_COUNT; ++colour)
                if (is[colour] && found[kind][colour] == INVALID_PARAMETER_ID)
                    found[kind][colour] = entryId;
        }

    // The entry to select again after the colour reads: the first one with "all" in its name,
    // looked for in order of kind, or else the selector's first entry.
    m_gainSelectorRestore = entries.front();
    for (const auto& kind : found)
        if (kind[ALL] != INVALID_PARAMETER_ID)
        {
            m_gainSelectorRestore = kind[ALL];
            break;
        }

    // Colours are never mixed between kinds. Red and blue are required, while green may be missing
    // and is then skipped below.
    const unsigned* chosen = nullptr;
    for (const auto& kind : found)
        if (kind[RED] != INVALID_PARAMETER_ID && kind[BLUE] != INVALID_PARAMETER_ID)
        {
            chosen = kind;
            break;
        }
    if (!chosen)
        return;

    static constexpr const char* kDisplayNames[] = {"Red", "Green", "Blue"};
    static constexpr uint32_t kSemantics[] = {SEMANTIC_WB_RED, SEMANTIC_WB_GREEN, SEMANTIC_WB_BLUE};
    const unsigned gain = SemanticID(SEMANTIC_GAIN);
    for (unsigned colour = RED; colour <= BLUE; ++colour)
    {
        if (chosen[colour] == INVALID_PARAMETER_ID)
            continue;
        // Points into the record list, so it is used only before Append adds to that list; the new
        // record holds its own copy of the name.
        const char* entryName = Record(chosen[colour]).name;
        DEVICE_PARAMETER_DESC record =
            MakeRecord(DPK_PARAMETER, DPT_FLOAT, entryName, kDisplayNames[colour], DPF_HIDDEN, kSemantics[colour], 0);
        // SetEnum runs before the gain is read, so value and range belong to this colour. If the
        // selection fails or there is no gain record, the fallback range from 0.5 to 3.0 is used.
        ReadWhiteBalanceRange(m_access->SetEnum(selector, entryName) && IsRecord(gain), gain, 0.5, record);
        record.increment = LongDouble(WB_GAIN_INCREMENT);
        Append(record);
    }
    // Needed because the loop left the camera on the last colour; without it, later access to the
    // gain would affect that colour alone.
    m_access->SetEnum(selector, Record(m_gainSelectorRestore).name);
    m_wbByGain = true;
}
