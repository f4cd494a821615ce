/*
 * Implements a camera control whose device access goes through the DeviceHWAccess and the
 * parameter list handed to the constructor. A parameter's ID is its index in that list.
 * GenerateParametersSemantic links known feature names to semantics and has to run first, because
 * initialization, ID lookup and the data rate all depend on the map it fills. Settings are written
 * to and read from the device access, whereas the data rate comes from the values stored in the
 * records.
 */
#include "TestCamera.h"

#include <cstring>
#include <stdexcept>

#include "PluginFactory.h"

ACQ_CAMERA_CONTROL_PLUGIN(TestCamera)

namespace
{

struct SEMANTIC_NAME
{
    const char* feature;
    DEVICE_PARAMETER_SEMANTIC semantic;
};

constexpr SEMANTIC_NAME kSemanticNames[] = {
    {"DeviceVendorName", SEMANTIC_VENDOR},
    {"DeviceModelName", SEMANTIC_MODEL},
    {"DeviceSerialNumber", SEMANTIC_SERIAL},
    {"PayloadSize", SEMANTIC_PAYLOAD_SIZE},
    {"Width", SEMANTIC_WIDTH},
    {"Height", SEMANTIC_HEIGHT},
    {"_PIXEL_FORMAT_", SEMANTIC_PIXEL_FORMAT},
    {"_COMPONENT_SIZE_", SEMANTIC_COMPONENT_SIZE},
    {"_PIXEL_SIZE_", SEMANTIC_PIXEL_SIZE},
    {"AcquisitionFrameRate", SEMANTIC_FRAME_RATE},
    {"ExposureTime", SEMANTIC_EXPOSURE},
    {"Gain", SEMANTIC_GAIN},
    {"AcquisitionMode", SEMANTIC_ACQUISITION_MODE},
};

}  // namespace

TestCamera::TestCamera(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                       CAMERA_INTERFACE_INFO* info)
    : m_cameraId(globalId), m_interface(info ? *info : CAMERA_INTERFACE_INFO{}), m_access(access),
      m_parameters(parameters)
{
    // Index 0 is a valid parameter ID, so empty slots need the explicit invalid marker.
    for (unsigned& slot : m_semanticMap)
        slot = INVALID_PARAMETER_ID;
    if (FindByName("_TestThrowOnCreate_") != INVALID_PARAMETER_ID)
        throw std::runtime_error("test camera asked to fail");
}

// Returns the index of the first record with that exact name, which serves as its ID; a missing
// list counts as not found.
unsigned TestCamera::FindByName(const char* name) const
{
    if (!m_parameters)
        return INVALID_PARAMETER_ID;
    for (size_t id = 0; id < m_parameters->size(); ++id)
        if (std::strcmp((*m_parameters)[id].name, name) == 0)
            return static_cast<unsigned>(id);
    return INVALID_PARAMETER_ID;
}

unsigned TestCamera::NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode)
{
    m_syncMode = mode;
    // The result replaces the stored mask, so later calls can only narrow it: a mask of 6 and a
    // request of 3 leave 2. An external camera sync sets it to 0, and it stays 0 from then on.
    m_triggerMask = mode == SYNC_EXTERNAL_CAMERA ? 0 : (requestedMask & m_triggerMask);
    return m_triggerMask;
}

bool TestCamera::GenerateParametersSemantic()
{
    if (!m_parameters || FindByName("_TestRefuseCamera_") != INVALID_PARAMETER_ID)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Test camera refuses the camera", m_cameraId);
        return false;
    }
    for (const SEMANTIC_NAME& entry : kSemanticNames)
    {
        const unsigned id = FindByName(entry.feature);
        // Absent features are skipped without an error and their map slot stays invalid, so users
        // of the map must check for that.
        if (id == INVALID_PARAMETER_ID)
            continue;
        (*m_parameters)[id].semantic = entry.semantic;
        m_semanticMap[entry.semantic] = id;
    }
    return true;
}

bool TestCamera::InitializeDevice()
{
    // Switching to continuous acquisition is best effort: a missing or read-only parameter is
    // passed over, and a failed write is logged without failing initialization.
    const unsigned mode = m_semanticMap[SEMANTIC_ACQUISITION_MODE];
    if (mode != INVALID_PARAMETER_ID && !(*m_parameters)[mode].flags.Any(DPF_NOT_WRITABLE) && m_access &&
        !m_access->SetEnum(mode, "Continuous"))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s", m_cameraId, (*m_parameters)[mode].name);
    return true;
}

bool TestCamera::ShutdownDevice()
{
    return true;
}

bool TestCamera::SetAcquisitionState(bool)
{
    return true;
}

// Expects the caller to have checked the pointers and the ID, as SetDeviceParameters does.
bool TestCamera::WriteSetting(const DEVICE_PARAMETER__SETTING& setting)
{
    const DEVICE_PARAMETER_DESC& record = (*m_parameters)[setting.id];
    switch (record.type)
    {
    case DPT_BOOL: return m_access->SetBool(record.name, setting.value.AsInt64() != 0);
    case DPT_INT: return m_access->SetInt(record.name, static_cast<long>(setting.value.AsInt64()));
    case DPT_FLOAT: return m_access->SetFloat(record.name, setting.value.AsDouble());
    case DPT_ENUM:
    {
        // An enum value is the ID of the entry's own record, whose name is what gets written. The
        // unsigned cast turns a negative value into a huge one, so the single bound check refuses
        // it too.
        const uint64_t entry = static_cast<uint64_t>(setting.value.AsInt64());
        if (entry >= m_parameters->size())
            return false;
        return m_access->SetEnum(setting.id, (*m_parameters)[entry].name);
    }
    case DPT_COMMAND: return m_access->ExecuteCommand(record.name, 1000);
    default: return false;
    }
}

bool TestCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!m_parameters || !m_access || (!settings && count))
        return false;
    bool allWritten = true;
    for (unsigned i = 0; i < count; ++i)
    {
        if (settings[i].id >= m_parameters->size())
            return false;
        // Pairs travel together: the first of a pair without its second is refused.
        const uint32_t second = DeviceParameterPairedSemantic((*m_parameters)[settings[i].id].semantic);
        // The count is tested first so that the next element is read only if it exists. The
        // partner is not written here but in its own pass. Settings written before a refusal stay
        // written.
        if (second != SEMANTIC_NONE && (i + 1 >= count || settings[i + 1].id >= m_parameters->size() ||
                                        (*m_parameters)[settings[i + 1].id].semantic != second))
            return false;
        // WriteSetting stands left of the && so that it still runs after an earlier write has
        // failed.
        allWritten = WriteSetting(settings[i]) && allWritten;
    }
    return allWritten;
}

bool TestCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (!setting || !m_parameters || !m_access || setting->id >= m_parameters->size())
        return false;
    const DEVICE_PARAMETER_DESC& record = (*m_parameters)[setting->id];
    switch (record.type)
    {
    case DPT_BOOL: setting->value = LongDouble::FromInt64(m_access->GetBool(record.name) ? 1 : 0); return true;
    case DPT_INT: setting->value = LongDouble::FromInt64(m_access->GetInt(record.name)); return true;
    case DPT_FLOAT: setting->value = LongDouble(m_access->GetFloat(record.name)); return true;
    case DPT_ENUM:
    {
        const unsigned entry = m_access->GetEnum(setting->id);
        // A valid entry ID is returned as a number, the same form WriteSetting accepts for an
        // enum.
        if (entry == INVALID_PARAMETER_ID)
            return false;
        setting->value = LongDouble(entry);
        return true;
    }
    default: return false;
    }
}

unsigned TestCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    return semantic < SEMANTIC_COUNT ? m_semanticMap[semantic] : INVALID_PARAMETER_ID;
}

void TestCamera::ParamUpdateCallback(std::vector<unsigned>*, bool*) {}

// Gives 0 for a semantic that has no parameter, which makes the whole data rate 0. The semantic
// must be below SEMANTIC_COUNT, as the index is not checked here.
double TestCamera::NumericValue(unsigned semantic) const
{
    const unsigned id = m_semanticMap[semantic];
    if (id == INVALID_PARAMETER_ID)
        return 0;
    const DEVICE_PARAMETER_DESC& record = (*m_parameters)[id];
    return record.type == DPT_FLOAT ? record.value.AsDouble() : static_cast<double>(record.value.AsInt64());
}

uint64_t TestCamera::GetMaxDataRate()
{
    // The pixel size is in bits, and dividing after the multiplication keeps sizes such as 12
    // exact: 1280 x 1024 x 12 / 8 is 1966080 bytes, or 49152000 per second at 25 frames.
    const uint64_t bytes = static_cast<uint64_t>(NumericValue(SEMANTIC_WIDTH)) *
                           static_cast<uint64_t>(NumericValue(SEMANTIC_HEIGHT)) *
                           static_cast<uint64_t>(NumericValue(SEMANTIC_PIXEL_SIZE)) / 8;
    return bytes * static_cast<uint64_t>(NumericValue(SEMANTIC_FRAME_RATE));
}
