/*
 * Offers fixed image sizes as one enumeration and keeps the frame-rate limit in step with the
 * chosen size. The semantic pass finds the model code first, because the preset tables are indexed
 * by it, and then appends the enumeration record with its entries. From then on a preset travels
 * as the record index of its entry: SetDeviceParameters turns it into a camera command,
 * GetDeviceParameter and the update callback work it out again from width and height.
 * Initialisation reads the trigger mask and sync mode, so NegotiateTriggerMode must come before
 * it.
 */
#include "CIS.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PluginFactory.h"

namespace
{

constexpr int COMMAND_TIMEOUT_MS = 2500;

// Model codes 1 to 6 by a text the model name holds; the first match wins.
constexpr const char* kModelNames[] = {"SXCXP3", "2CXP2", "5CXP3", "12CXP1", "25CXP1", "120CXP1"};

struct PRESET_SIZE
{
    uint32_t width;
    uint32_t height;
};
// Indexed by model code. A count must match the filled part of the model's row in kPresets and
// _cis_max_fps, and codes with a count above 0 must be those HasPresets accepts.
constexpr unsigned kPresetCounts[CIS::MODEL_COUNT] = {0, 6, 6, 8, 0, 0, 0};
// The order is part of the camera protocol: position 0 runs ROIQuickChangeOff and position k runs
// ROIQuickChangePattern k. On model 3, position 2 (1920 x 1200) runs ROIQuickChangePattern2.
// Sorting or inserting sizes would make entries run the wrong command.
constexpr PRESET_SIZE kPresets[CIS::MODEL_COUNT][CIS::PRESET_COUNT] = {
    {},
    {{1280, 1024}, {1280, 960}, {1024, 1024}, {1024, 768}, {800, 600}, {640, 480}},
    {{1984, 1264}, {1600, 1200}, {1280, 1024}, {1024, 1024}, {800, 600}, {640, 480}},
    {{2592, 2048}, {2048, 2048}, {1920, 1200}, {1600, 1200}, {1280, 1024}, {1024, 1024}, {800, 600}, {640, 480}},
};

// The camera's own quick-change features: the plugin applies the presets itself.
constexpr const char* kQuickChangeSizes[] = {
    "ROIQuickChange4096x4096", "ROIQuickChange4096x3072", "ROIQuickChange3840x2896", "ROIQuickChange3840x2160",
    "ROIQuickChange2560x2048", "ROIQuickChange2048x2048", "ROIQuickChange1920x1440", "ROIQuickChange1920x1200",
    "ROIQuickChange1920x1080", "ROIQuickChange1280x1024", "ROIQuickChange8192x4096",
};
constexpr unsigned QUICK_CHANGE_PATTERNS = 16;

using MARK = GenericCamera::FEATURE_MARK;

// In this order: where a camera has both a gain and a ratio feature of a colour, both carry the
// semantic and the lower record wins.
constexpr MARK kMarks[] = {
    {"BalanceWhiteControl", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR},
    {"BalanceWhiteOnePush", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"BalanceWhiteGainRed", SEMANTIC_WB_RED},
    {"BalanceWhiteGainBlue", SEMANTIC_WB_BLUE},
    {"BalanceRatioRed", SEMANTIC_WB_RED},
    {"BalanceRatioBlue", SEMANTIC_WB_BLUE},
    {"BlackOffset", SEMANTIC_BLACK_LEVEL},
    {"TestImageMode", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE},
    {"UserSetSave", SEMANTIC_USER_SET_SAVE},
};

// The pulse-width bit alone does not count as a grabber trigger; it only refines one of the two
// modes.
bool GrabberTriggered(unsigned mask)
{
    return (mask & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)) != 0;
}

}  // namespace

// Columns follow kPresets: model 3, preset 2 is 1920 x 1200 and has a limit of 179. Unused places
// are 0.
const float CIS::_cis_max_fps[MODEL_COUNT][PRESET_COUNT] = {
    {}, {167, 178, 198, 260, 386, 536}, {84, 102, 138, 158, 297, 399}, {85, 101, 179, 204, 274, 313, 585, 799}, {}, {},
    {},
};

// Compares one dimension, so the other may differ from the preset: on model 3 a size of 1920 x
// 1080 still gives preset 2. Models without presets give -1.
int CIS::GetResIDFromWH(uint64_t width, uint64_t height)
{
    if (!HasPresets())
        return -1;
    // Model 1 has two presets 1024 high: the one 1024 wide, and the other for any other width.
    if (m_model == 1 && height == 1024)
        return width == 1024 ? 2 : 0;
    for (unsigned preset = 0; preset < kPresetCounts[m_model]; ++preset)
    {
        const PRESET_SIZE& size = kPresets[m_model][preset];
        if (m_model == 1 ? height == size.height : width == size.width)
            return static_cast<int>(preset);
    }
    return -1;
}

bool CIS::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        // The model code comes first: HasPresets and the table lookups in AddResolution depend on
        // it.
        DetectModel();
        if (HasPresets())
            AddResolution();

        for (const char* name : {"ROIQuickChange", "ROIQuickChangeOff"})
            if (const unsigned id = Find(name); IsRecord(id))
                Hide(id);
        for (unsigned pattern = 1; pattern <= QUICK_CHANGE_PATTERNS; ++pattern)
        {
            char name[32];
            std::snprintf(name, sizeof(name), "ROIQuickChangePattern%u", pattern);
            if (const unsigned id = Find(name); IsRecord(id))
                Hide(id);
        }
        for (const char* name : kQuickChangeSizes)
            if (const unsigned id = Find(name); IsRecord(id))
                Hide(id);

        ApplyMarks(kMarks);

        const unsigned resolution = SemanticID(SEMANTIC_RESOLUTION);
        // The value is the record index of the current entry, not the preset number: with
        // _Resolution_ at index 200, preset 2 is stored as 203.
        if (IsRecord(resolution))
            Record(resolution).value.Store(LongDouble::FromInt64(resolution + 1 + CurrentPreset()));
        return true;
    });
}

// Reads the model name from the record's description, where string parameters hold their text. An
// unknown name is logged but is no failure: m_model stays 0 and the camera runs without presets.
void CIS::DetectModel()
{
    const unsigned model = SemanticID(SEMANTIC_MODEL);
    const char* name = IsRecord(model) ? Record(model).description : nullptr;
    if (name)
        for (unsigned code = 1; code <= std::size(kModelNames) && m_model == 0; ++code)
            if (std::strstr(name, kModelNames[code - 1]))
                m_model = code;
    if (m_model == 0)
        Log(LOG_LEVEL_ERROR, "Camera %u: Unknown model (%s) - plugin may not work correctly", m_cameraId,
            name ? name : "?");
}

void CIS::AddResolution()
{
    // The record and its entries go to the end of the vector, so the entry of preset k is the
    // record's index + 1 + k.
    const unsigned index = static_cast<unsigned>(m_parameters->size());
    DEVICE_PARAMETER_DESC resolution =
        MakeRecord(DPK_PARAMETER, DPT_ENUM, "_Resolution_", "Resolution", DPF_CLASS_FORMAT | DPF_DEFERRED,
                   SEMANTIC_RESOLUTION, SEMANTIC_GROUP_IMAGE);
    std::snprintf(resolution.description, sizeof(resolution.description), "Resolution");
    resolution.parent = 0;
    // The child indices are written before the entries exist. They hold only if the record and
    // then its entries are appended with nothing in between, and they must be filled in before
    // Append, which stores a copy.
    for (unsigned preset = 0; preset < kPresetCounts[m_model]; ++preset)
        resolution.children.push_back(index + 1 + preset);
    Append(resolution);

    for (unsigned preset = 0; preset < kPresetCounts[m_model]; ++preset)
    {
        char name[32], displayName[32];
        if (preset == 0)
            std::snprintf(name, sizeof(name), "ROIQuickChangeOff");
        else
            std::snprintf(name, sizeof(name), "ROIQuickChangePattern%u", preset);
        std::snprintf(displayName, sizeof(displayName), "%u x %u", kPresets[m_model][preset].width,
                      kPresets[m_model][preset].height);
        // Choosing the entry runs the camera command of its name.
        DEVICE_PARAMETER_DESC entry =
            MakeRecord(DPK_ENTRY, DPT_COMMAND, name, displayName, 0, SEMANTIC_NONE, SEMANTIC_GROUP_NONE);
        entry.parent = index;
        Append(entry);
    }
}

// Asks the camera itself for its size, not the records, so the answer does not depend on a record
// refresh.
int CIS::CurrentPreset()
{
    const long width = m_access->GetInt("Width");
    const long height = m_access->GetInt("Height");
    const int preset = GetResIDFromWH(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
    if (preset >= 0)
        return preset;
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get current resolution", m_cameraId);
    return 0;
}

bool CIS::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        const bool external = m_syncMode == SYNC_EXTERNAL_CAMERA;
        const unsigned selector = Find("TriggerSelectorAndActivation");
        // This feature is required: without it initialisation fails, while a missing trigger
        // source is accepted below.
        if (!IsRecord(selector))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set TriggerSelectorAndActivation", m_cameraId);
            return false;
        }
        const char* trigger = external ? "FrameStartRisingEdge" : "AcquisitionMode";
        // Sync mode 4 clears the trigger mask, so this branch and the external case do not meet
        // after a negotiation. With the pulse-width bit the camera follows the level of the pulse,
        // otherwise its rising edge.
        if (GrabberTriggered(m_triggerMask))
        {
            trigger = (m_triggerMask & TRIGGER_PULSE_WIDTH) ? "FrameStartLevelHigh" : "FrameStartRisingEdge";
            // Triggered by the grabber, the exposure is the node's to set whatever the camera reports.
            if (const unsigned exposure = SemanticID(SEMANTIC_EXPOSURE); IsRecord(exposure))
                Record(exposure).flags &= ~unsigned(DPF_READ_ONLY);
        }
        const bool triggerSet = m_access->SetEnum(selector, trigger);
        // Hidden before the result is checked, so the feature is out of sight even when the write
        // was refused.
        Hide(selector);
        if (!triggerSet)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set TriggerSelectorAndActivation", m_cameraId);
            return false;
        }

        const unsigned source = SemanticID(SEMANTIC_TRIGGER_SOURCE);
        if (IsRecord(source) && !m_access->SetEnum(source, external ? "Line0" : "LinkTrigger0"))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Source", m_cameraId);
            return false;
        }

        const unsigned sequencer = Find("SequencerActivation");
        // Two spellings of the entry are tried in turn. The result is kept aside so that the
        // record is hidden before a failure ends the initialisation.
        const bool sequencerOff = SelectFirstEntry(sequencer, {"Off", "OFF"});
        if (IsRecord(sequencer))
            Hide(sequencer);
        if (!sequencerOff)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set SequencerActivation", m_cameraId);
            return false;
        }

        // Optional: a camera without this feature, or one that refuses the value, still
        // initialises.
        if (const unsigned subsampling = Find("SubsamplingMode"); IsRecord(subsampling))
        {
            m_access->SetEnum(subsampling, "Subsampling_Off");
            Hide(subsampling);
        }

        const int preset = CurrentPreset();
        const unsigned rate = SemanticID(SEMANTIC_FRAME_RATE);
        if (HasPresets() && IsRecord(rate))
        {
            // The limit is the preset's, not the camera's frame-rate feature's.
            DEVICE_PARAMETER_DESC& record = Record(rate);
            // Only the record changes here; no rate is sent to the camera. A model 1 camera
            // standing at 640 x 480 gets the range 1 to 536 with 30 as its value.
            record.min.Store(LongDouble(1.0));
            record.value.Store(LongDouble(30.0));
            record.max.Store(LongDouble(static_cast<double>(_cis_max_fps[m_model][preset])));
        }
        return true;
    });
}

// Looks at the first setting's ID to choose the path. The user-set save and the resolution are
// handled here and do not reach GenericCamera; other IDs go on to it unchanged.
bool CIS::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!settings || count == 0 || !m_access || !m_parameters)
        return false;
    const unsigned id = settings[0].id;
    const unsigned userSetSave = SemanticID(SEMANTIC_USER_SET_SAVE);
    // The IsRecord test keeps an absent feature, whose ID is invalid, from matching a setting that
    // carries the same invalid ID.
    if (IsRecord(userSetSave) && id == userSetSave)
    {
        // Saved once, when the camera is shut down, however often it is asked for.
        m_userSetSavePending = true;
        return true;
    }
    const unsigned resolution = SemanticID(SEMANTIC_RESOLUTION);
    if (IsRecord(resolution) && id == resolution)
        return Guarded("SetDeviceParameters", false, [&] { return ApplyPreset(settings[0].value.AsInt64()); });
    return GenericCamera::SetDeviceParameters(settings, count);
}

// Runs the command named by the entry and then takes over that preset's frame-rate limit. The
// limits change only after the command succeeded, so a failed switch leaves the old ones in force.
bool CIS::ApplyPreset(int64_t entry)
{
    EndResizeReports();
    const unsigned resolution = SemanticID(SEMANTIC_RESOLUTION);
    // The value names the command to run: only the entries of _Resolution_ are presets; any other
    // record (DeviceReset, UserSetSave, ...) is refused.
    if (!IsEntryOf(resolution, static_cast<uint64_t>(entry)))
        return false;
    const DEVICE_PARAMETER_DESC& preset = Record(static_cast<unsigned>(entry));
    m_access->SetEnum("SubsamplingMode", "Subsampling_Off");
    if (!m_access->ExecuteCommand(preset.name, COMMAND_TIMEOUT_MS))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to execute '%s'", m_cameraId, preset.name);
        return false;
    }
    // Undoes the index rule of AddResolution: entry 203 of a _Resolution_ record at 200 gives 203
    // - 200 - 1 = preset 2.
    const int64_t index = entry - resolution - 1;
    const double max = _cis_max_fps[m_model][index];
    if (const unsigned rate = SemanticID(SEMANTIC_FRAME_RATE); IsRecord(rate))
        StoreFrameRateMax(Record(rate), max);
    // SetFrameRate clamps every later rate to it.
    m_maxFrameRate = max;
    return true;
}

// The resolution is worked out from the camera's present width and height, so it is right even if
// the size was changed without choosing a preset. The record itself is not updated here.
bool CIS::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (setting && m_access && m_parameters)
    {
        const unsigned resolution = SemanticID(SEMANTIC_RESOLUTION);
        if (IsRecord(resolution) && setting->id == resolution)
            return Guarded("GetDeviceParameter", false, [&] {
                setting->value = LongDouble::FromInt64(resolution + 1 + CurrentPreset());
                return true;
            });
    }
    return GenericCamera::GetDeviceParameter(setting);
}

void CIS::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag)
{
    // The base goes first because it corrects the width, height and exposure records; the steps
    // below then work on its results.
    GenericCamera::ParamUpdateCallback(changedIds, reportFlag);
    if (!changedIds || !m_parameters)
        return;
    Guarded("ParamUpdateCallback", 0, [&] {
        const unsigned width = SemanticID(SEMANTIC_WIDTH);
        const unsigned height = SemanticID(SEMANTIC_HEIGHT);
        const unsigned resolution = SemanticID(SEMANTIC_RESOLUTION);
        const unsigned alwaysWritable[] = {SemanticID(SEMANTIC_LINK_CONFIGURATION), SemanticID(SEMANTIC_EXPOSURE),
                                           SemanticID(SEMANTIC_USER_SET_SAVE)};
        // IDs appended below are not visited again.
        const size_t reported = changedIds->size();
        // Counts by index because push_back below may move the vector's storage, which would
        // invalidate iterators.
        for (size_t i = 0; i < reported; ++i)
        {
            const unsigned id = (*changedIds)[i];
            if (!IsRecord(id))
                continue;
            if (std::find(std::begin(alwaysWritable), std::end(alwaysWritable), id) != std::end(alwaysWritable))
            {
                // fetch_and hands back the flags as they were, so a report is requested only when
                // the read-only flag was really set.
                const unsigned before = Record(id).flags.fetch_and(~unsigned(DPF_READ_ONLY));
                if ((before & DPF_READ_ONLY) && reportFlag)
                    *reportFlag = true;
            }
            else if ((id == width || id == height) && IsRecord(resolution))
            {
                const int preset = GetResIDFromWH(static_cast<uint64_t>(Record(width).value.AsInt64()),
                                                  static_cast<uint64_t>(Record(height).value.AsInt64()));
                // A size that fits no preset leaves the resolution record at its last value.
                if (preset < 0)
                    continue;
                Record(resolution).value.Store(LongDouble::FromInt64(resolution + 1 + preset));
                // Width and height can both be in the list; the search keeps the resolution from
                // being added twice.
                if (std::find(changedIds->begin(), changedIds->end(), resolution) == changedIds->end())
                    changedIds->push_back(resolution);
                if (reportFlag)
                    *reportFlag = true;
            }
        }
        return 0;
    });
}

// The save has to run before the base shutdown. The flag is cleared whatever the command returns,
// so a second shutdown does not save again.
bool CIS::ShutdownDevice()
{
    if (m_userSetSavePending && m_access)
    {
        m_access->ExecuteCommand("UserSetSave", COMMAND_TIMEOUT_MS);
        m_userSetSavePending = false;
    }
    return GenericCamera::ShutdownDevice();
}

ACQ_CAMERA_CONTROL_PLUGIN(CIS)
