// Capture: saved device parameter sets (MEDIA_PARAMETERS_SAVE and _LOAD, the last used settings of a
// power-off) and the synchronisation of cameras of one model at power-on. Control thread only.
#include <cstring>
#include <strings.h>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Capture/ParameterSetStore.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"

namespace
{

// Moves whole sets of parameter values between devices and a store, and from one device to others
// like it. Saving reads each device's current values and hands them to the store under a set name
// and two hashes, one for the device's identity and one for its parameter table; loading asks with
// the same pair and writes the values back. Synchronising copies one device's values to every
// later match, then may load the last used set on top. All of it walks the device table by type
// and local position, where empty positions are normal.
enum TypeWord : uint32_t
{
    SingularCapital = 0,
    SingularLower = 1,
};

const char* TypeWord(uint32_t type, TypeWord word)
{
    // An out-of-range type falls back to row 0, so a message still gets a word instead of a read
    // past the table.
    return g_DeviceTypeName[type < CAPTURE_DEVICE_TYPE__COUNT ? type : 0][word];
}

// The recording storage's saved-set files.
class StorageParameterSetStore : public ParameterSetStore
{
public:
    bool Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
              std::vector<DEVICE_PARAMETER__SETTING>* settings) override
    {
        return g_Storage.DeviceParameters_Save(setName, type, deviceHash, listHash, settings);
    }
    bool Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
              std::vector<DEVICE_PARAMETER__SETTING>* settings) override
    {
        return g_Storage.DeviceParameters_Load(setName, type, deviceHash, listHash, settings);
    }
};

// The default store, used while no other has been set.
StorageParameterSetStore g_storageParameterSets;

// Sets the per-thread error suppression for a scope and restores what was there.
class SuppressErrors
{
public:
    // The earlier value is kept rather than assumed false, so a nested scope does not end the
    // suppression of the outer one.
    SuppressErrors() : m_before(g_bDontSetAnyErrors) { g_bDontSetAnyErrors = true; }
    ~SuppressErrors() { g_bDontSetAnyErrors = m_before; }
    SuppressErrors(const SuppressErrors&) = delete;
    SuppressErrors& operator=(const SuppressErrors&) = delete;

private:
    bool m_before;
};

}  // namespace

void Capture::SetParameterSetStore(ParameterSetStore* store)
{
    // Only the pointer is kept, so the store must outlive its use here; null brings the default
    // store back.
    m_parameterSetStore = store;
}

ParameterSetStore& Capture::ParameterSets()
{
    return m_parameterSetStore ? *m_parameterSetStore : g_storageParameterSets;
}

// Stops at the first device that fails, and the sets already saved for lower positions stay saved.
bool Capture::SaveParameters(CAPTURE_DEVICE_TYPE type, const char* setName)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return false;
    for (uint32_t position = 0; position < MaxPositions; ++position)
    {
        Device* device = m_devices[type][position];
        if (!device)
            continue;
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        device->GetSaveLoadParameters(&settings);
        // A device with nothing to save is passed over and does not count as a failure.
        if (settings.empty())
            continue;
        const uint32_t listHash = device->GetParametersHash();
        const uint32_t deviceHash = g_Config.GetDeviceIDHash(type, position);
        // A zero hash means the device or its table cannot be identified, so a set saved under it
        // could not be matched again.
        if (listHash == 0 || deviceHash == 0)
            return false;
        for (DEVICE_PARAMETER__SETTING& setting : settings)
            device->GetDeviceParameter(&setting, nullptr, false);
        if (!ParameterSets().Save(setName, type, deviceHash, listHash, &settings))
            return false;
    }
    return true;
}

// A failure concerns one device only: it is reported unless quiet, the next device is still tried,
// and the result is true in every case.
bool Capture::LoadParameters(CAPTURE_DEVICE_TYPE type, const char* setName, bool quiet)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return true;
    for (uint32_t position = 0; position < MaxPositions; ++position)
    {
        Device* device = m_devices[type][position];
        if (!device)
            continue;
        const uint32_t globalID = device->GetGlobalDeviceID();
        const uint32_t listHash = device->GetParametersHash();
        const uint32_t deviceHash = g_Config.GetDeviceIDHash(type, position);
        if (listHash == 0 || deviceHash == 0)
        {
            if (!quiet)
                ReportError(ERROR_CODE__DEVICE_FAILURE, "%s %u: Failed", TypeWord(type, SingularCapital), globalID);
            continue;
        }
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        if (!ParameterSets().Load(setName, type, deviceHash, listHash, &settings))
        {
            if (!quiet)
                ReportError(ERROR_CODE__DEVICE_FAILURE, "%s %u: Failed to load saved settings",
                            TypeWord(type, SingularCapital), globalID);
            continue;
        }
        bool allSet = true;
        // The call stands before the && so that it still runs once allSet is false: after one
        // refused setting the rest are still applied.
        for (DEVICE_PARAMETER__SETTING& setting : settings)
            allSet = device->SetDeviceParameter(&setting, true) && allSet;
        if (!allSet && !quiet)
            ReportError(ERROR_CODE__DEVICE_FAILURE, "%s %u: Failed to set some parameters",
                        TypeWord(type, SingularCapital), globalID);
    }
    return true;
}

// Cameras take settings by parameter ID from another: only a camera of the same model whose table has
// the same hash (the same parameters under the same IDs) may. A camera without a model name ("Camera")
// syncs from itself only.
bool Capture::CanSyncParameters(CAPTURE_DEVICE_TYPE type, uint32_t from, uint32_t to)
{
    // Tested before the names, so that a camera without a model name still passes for itself.
    if (from == to)
        return true;
    CAPTURE_DEVICE_INFO source, target;
    g_Config.GetDeviceInfo(type, from, &source);
    g_Config.GetDeviceInfo(type, to, &target);
    const char* unnamed = TypeWord(type, SingularLower);
    if (strcasecmp(source.Model, target.Model) != 0 || strcasecmp(source.Model, unnamed) == 0 ||
        strcasecmp(target.Model, unnamed) == 0)
        return false;
    // Both positions must hold a device; the caller has checked this.
    return m_devices[type][from]->GetParametersHash() == m_devices[type][to]->GetParametersHash();
}

void Capture::SyncDeviceParameters(CAPTURE_DEVICE_TYPE type)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return;
    // Lasts to the end of the method, so it covers the loading of the last used settings too.
    SuppressErrors suppress;
    // One bit per position that has received values, which needs MaxPositions to be at most 64.
    // With cameras at 0, 1 and 2, where only 0 and 2 match, i = 0 sets bits 0 and 2 (value 5), i =
    // 1 adds its own bit (7), and i = 2 is skipped.
    uint64_t synced = 0;
    for (uint32_t i = 0; i < MaxPositions; ++i)
    {
        Device* source = m_devices[type][i];
        if (!source || (synced >> i) & 1)
            continue;
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        source->GetSyncParameters(&settings);
        std::vector<DEVICE_PARAMETER__SETTING> read;
        // Values that could not be read are dropped here, so they are not written to the other
        // devices.
        for (DEVICE_PARAMETER__SETTING& setting : settings)
            if (source->GetDeviceParameter(&setting, nullptr, false))
                read.push_back(setting);
        if (read.empty())
        {
            Log(LOG_LEVEL_ERROR, "%s %u: No sync parameters", TypeWord(type, SingularCapital),
                source->GetGlobalDeviceID());
            continue;
        }
        // Starts at i, not i + 1: the source is written with its own values as well and gets its
        // bit like the others.
        for (uint32_t j = i; j < MaxPositions; ++j)
        {
            Device* target = m_devices[type][j];
            if (!target || !CanSyncParameters(type, i, j))
                continue;
            for (const DEVICE_PARAMETER__SETTING& setting : read)
            {
                // Setting takes a non-const pointer and may change the value, so each target
                // starts from a fresh copy of what the source gave.
                DEVICE_PARAMETER__SETTING copy = setting;
                if (!target->SetDeviceParameter(&copy, true))
                    Log(LOG_LEVEL_ERROR, "%s %u -> %u: Failed to sync parameter (%u)", TypeWord(type, SingularCapital),
                        source->GetGlobalDeviceID(), target->GetGlobalDeviceID(), static_cast<uint32_t>(copy.id));
            }
            // Set even when single parameters failed, so this device does not become a source
            // later.
            synced |= uint64_t(1) << j;
        }
    }
    if (synced == 0)
        Log(LOG_LEVEL_ERROR, "No %s devices synced", TypeWord(type, SingularLower));
    // Comes after the copying so that a device's own saved values win over those taken from the
    // source.
    if (g_Config.CanLoadLastUsedConfig())
        LoadParameters(type, LastUsedSettings, true);
}
