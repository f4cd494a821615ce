/*
 * Puts maker-specific features into fixed states around the trigger set-up. The semantic pass
 * relabels the camera's own automatic exposure and groups the automatic white balance;
 * initialisation runs one table, sets the line trigger, then runs the second table. Results of the
 * tables are not checked, so the lambda returns true whatever the camera accepts.
 */
#include "Toshiba.h"

#include <cstdio>
#include <cstring>

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;
constexpr auto OPTIONAL = GenericCamera::INIT_OPTIONAL;

// Each feature only when the camera has it; each is then hidden (the plugin drives it).
constexpr STEP kBeforeTrigger[] = {
    {.kind = OPTIONAL, .name = "ImageFormatSelector", .external = "Format0", .hide = true},
    {.kind = OPTIONAL, .name = "ImageBufferMode", .external = "Off", .hide = true},
    {.kind = OPTIONAL,
     .name = "AcquisitionFrameRateControl",
     .external = "NoSpecify",
     .message = "Camera %u: Failed to set %s",
     .hide = true},
    {.kind = OPTIONAL,
     .name = "AcquisitionFrameRateEnable",
     .value = GenericCamera::INIT_BOOL,
     .number = 1,
     .message = "Camera %u: Failed to set %s",
     .hide = true},
};
// Kept apart from the first table because these steps run after SetLineTrigger.
constexpr STEP kAfterTrigger[] = {
    {.kind = OPTIONAL, .name = "GainControl", .external = "Manual", .hide = true},
    {.kind = OPTIONAL, .name = "PixelEndian", .external = "LittleEndian", .hide = true},
    {.kind = OPTIONAL, .name = "BayerProcessingMode", .external = "Full", .hide = true},
};

}  // namespace

bool Toshiba::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        if (const unsigned autoExposure = Find("ExposureAuto"); IsRecord(autoExposure))
        {
            DEVICE_PARAMETER_DESC& record = Record(autoExposure);
            const size_t length = std::strlen(record.displayName);
            // Writes at the terminating zero, so the suffix is appended in place: "Exposure Auto"
            // would become "Exposure Auto (Camera)". The size passed is the room left in the
            // array, so a long name gets a cut suffix and stays terminated.
            std::snprintf(record.displayName + length, sizeof(record.displayName) - length, " (Camera)");
            record.semanticGroup = SEMANTIC_GROUP_EXPOSURE_AUTO;
        }
        Mark("WhiteBalanceAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO);
        // Comes after both group changes, so the refreshed mapping is made from the final records.
        UpdateSemanticMapping();
        return true;
    });
}

bool Toshiba::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        RunInitSequence(kBeforeTrigger);
        // No delay-enable feature is named here, hence the null second argument.
        SetLineTrigger("Line0", nullptr);
        RunInitSequence(kAfterTrigger);
        return true;
    });
}

ACQ_CAMERA_CONTROL_PLUGIN(Toshiba)
