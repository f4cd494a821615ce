/*
 * Adapts the generic camera control to cameras on CoaXPress, GigE Vision or USB. Parameter
 * generation first seeds semantic mappings from older feature names, then lets the generic mapping
 * run, then keeps two feature ids and applies the marks. Initialisation branches on the interface
 * type: CoaXPress gets a strict trigger sequence with regions and sequencers turned off, the
 * others a line trigger and frame rate control. SetFormat and SetFrameRate depend on the ids kept,
 * so parameters must be generated before them.
 */
#include "AlliedVision.h"

#include <cmath>
#include <cstdio>

#include "PluginFactory.h"

namespace
{

using MARK = GenericCamera::FEATURE_MARK;

// A fifth value gives a shorter name for a long feature, as GainAutoAdjustTol does for
// GainAutoAdjustTolerance; the 0 before it just fills the flags position.
constexpr MARK kMarks[] = {
    {"SensorShutterMode", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_DEFERRED},
    {"GainAutoControl", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GainAutoMin", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GainAutoMax", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GainAutoRate", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GainAutoOutliers", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GainAutoAdjustTolerance", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO, 0, "GainAutoAdjustTol"},
    {"Hue", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"Saturation", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"ExposureAutoControl", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
    {"BalanceWhiteAutoRate", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"BalanceWhiteAutoAdjustTolerance", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, 0, "BalanceWhiteAutoAdjustTol"},
    {"LensControl", SEMANTIC_NONE, SEMANTIC_GROUP_LENS},
    {"EFLensControl", SEMANTIC_NONE, SEMANTIC_GROUP_LENS},
    {"Color Transformation Control", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"Trigger", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"ImageMode", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"ImageFormat", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"Acquisition", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
};

using STEP = GenericCamera::INIT_STEP;
constexpr auto OPTIONAL = GenericCamera::INIT_OPTIONAL;

// InitializeDevice_CXP gives up when this sequence fails, so regions and sequencers are not
// touched after a failed trigger set-up.
constexpr STEP kCoaXPressTrigger[] = {
    {.semantic = SEMANTIC_TRIGGER_MODE,
     .external = "On",
     .fallback = "ON",
     .message = "Camera %u: Failed to set Trigger Mode"},
    {.semantic = SEMANTIC_EXPOSURE_MODE, .external = "Timed", .message = "Camera %u: Failed to set Exposure Mode"},
    {.semantic = SEMANTIC_TRIGGER_SELECTOR,
     .external = "FrameStart",
     .message = "Camera %u: Failed to set Trigger Selector"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "Line0",
     .other = "LinkTrigger0",
     .message = "Camera %u: Failed to set Trigger Source"},
    {.semantic = SEMANTIC_TRIGGER_ACTIVATION,
     .external = "RisingEdge",
     .message = "Camera %u: Failed to set Trigger Activation"},
    {.semantic = SEMANTIC_TRIGGER_DELAY,
     .value = GenericCamera::INIT_FLOAT,
     .number = 0.0,
     .message = "Camera %u: Failed to set Trigger Delay"},
};
constexpr STEP kCoaXPressSequencers[] = {
    {.kind = OPTIONAL,
     .name = "SequencerMode",
     .external = "Off",
     .message = "Camera %u: Failed to set %s",
     .hide = true},
    {.kind = OPTIONAL,
     .name = "MultipleROIEnable",
     .value = GenericCamera::INIT_INT,
     .number = 0,
     .message = "Camera %u: Failed to set %s",
     .hide = true},
    {.kind = OPTIONAL,
     .name = "SequencerConfigurationMode",
     .external = "Off",
     .message = "Camera %u: Failed to set %s",
     .hide = true},
};
constexpr STEP kFrameRateControl[] = {
    {.kind = OPTIONAL,
     .name = "AcquisitionFrameRateEnable",
     .value = GenericCamera::INIT_BOOL,
     .number = 1,
     .message = "Camera %u: Failed to set %s"},
    {.kind = OPTIONAL,
     .name = "AcquisitionFrameRateMode",
     .external = "Basic",
     .message = "Camera %u: Failed to set %s"},
};

constexpr unsigned REGION_COUNT = 8;

}  // namespace

// The null test guards the read of the interface type; without info, or on another link, the
// trigger capability is 0.
AlliedVision::AlliedVision(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                           CAMERA_INTERFACE_INFO* info)
    // Only a frame grabber on a CoaXPress link can trigger these cameras.
    : GenericCamera(globalId, access, parameters, info,
                    info && info->interfaceType == CAMERA_INTERFACE_CXP ? TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2 : 0)
{}

// Older cameras name the exposure, the frame rate and the balance ratio with "Abs": the generic
// mapping takes a seeded record in place of the missing standard one.
void AlliedVision::SeedOlderNames()
{
    static constexpr struct
    {
        const char* standard;
        const char* older;
        uint32_t semantic;
    } kOlderNames[] = {
        {"ExposureTime", "ExposureTimeAbs", SEMANTIC_EXPOSURE},
        {"AcquisitionFrameRate", "AcquisitionFrameRateAbs", SEMANTIC_FRAME_RATE},
        {"BalanceRatio", "BalanceRatioAbs", SEMANTIC_BALANCE_RATIO},
    };
    // The older name counts only when the standard one is missing, so ExposureTimeAbs is passed
    // over on a camera that also has ExposureTime.
    for (const auto& name : kOlderNames)
        if (!IsRecord(Find(name.standard)))
            m_semanticMap[name.semantic] = Find(name.older);
}

bool AlliedVision::GenerateParametersSemantic()
{
    // Seeding comes before the generic call in the next statement, which takes the seeded records.
    // The value returned by Guarded is dropped and has no say in the result.
    if (m_access && m_parameters)
        Guarded("GenerateParametersSemantic", 0, [&] {
            SeedOlderNames();
            return 0;
        });
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        m_sensorReadoutMode = Find("SensorReadoutMode");
        m_exposureAutoMax = Find("ExposureAutoMax");
        ApplyMarks(kMarks);
        return true;
    });
}

bool AlliedVision::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        return m_interface.interfaceType == CAMERA_INTERFACE_CXP ? InitializeDevice_CXP() : InitializeDevice_USB_GigE();
    });
}

bool AlliedVision::InitializeDevice_CXP()
{
    if (!RunInitSequence(kCoaXPressTrigger))
        return false;
    const unsigned selector = Find("RegionSelector");
    if (IsRecord(selector))
    {
        // The region mode acts on the region selected at the moment, so each one is selected and
        // then switched off. The first name the camera refuses ends the loop: with three regions,
        // Region0 to Region2 are handled and Region3 stops it.
        for (unsigned region = 0; region < REGION_COUNT; ++region)
        {
            char name[64];
            std::snprintf(name, sizeof(name), "Region%u", region);
            if (!m_access->SetEnum(selector, name))
                break;
            RunInitSequence(&g_InitStepRegionModeOff, 1);
        }
        Hide(selector);
    }
    return RunInitSequence(kCoaXPressSequencers);
}

// The results of the trigger and frame rate steps are not passed on: this path returns true
// whatever the camera accepts, unlike the CoaXPress path.
bool AlliedVision::InitializeDevice_USB_GigE()
{
    // Switched off on GigE Vision alone, and only where the camera has the feature.
    if (m_interface.interfaceType == CAMERA_INTERFACE_GEV)
        for (const char* name : {"ChunkModeActive", "StreamFrameRateConstrain"})
            if (IsRecord(Find(name)))
                m_access->SetBool(name, false);
    SetLineTrigger("Line1", nullptr);
    RunInitSequence(kFrameRateControl);
    return true;
}

// The readout mode is set before the generic format: a component size of 8, 10 or 12 selects
// Readout10Bits, 14 selects Readout12Bits. Its outcome does not change the return value.
bool AlliedVision::SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // The sensor reads out 10 bits for sizes up to 12, and 12 bits beyond.
    if (count == 2 && IsRecord(m_sensorReadoutMode))
        if (const DEVICE_PARAMETER_DESC* size = ChosenEntry(settings[1], SEMANTIC_COMPONENT_SIZE))
            m_access->SetEnum(m_sensorReadoutMode, size->value.AsInt64() <= 12 ? "Readout10Bits" : "Readout12Bits");
    return GenericCamera::SetFormat(settings, count);
}

// The generic call sets the rate first; if it fails, the exposure limit stays. Otherwise the limit
// is 960000 divided by the rate, cut to a whole number: 30 gives 32000 and 7 gives 137142, so a
// faster rate means a lower limit.
bool AlliedVision::SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const bool result = GenericCamera::SetFrameRate(settings, count);
    // The camera's automatic exposure must not stretch a frame beyond what the rate leaves.
    if (result && IsRecord(m_exposureAutoMax))
        m_access->SetFloat(Record(m_exposureAutoMax).name, std::trunc(960000.0 / settings[0].value.AsDouble()));
    return result;
}

ACQ_CAMERA_CONTROL_PLUGIN(AlliedVision)
