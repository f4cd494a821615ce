// The device's parameter table: borrowed from the plugin, with one state record per parameter and the
// semantic map. Setting values, the parameter list and the update notifications to the client come
// with the device-parameter commands; until then a set is refused and changes are only gathered.
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Capture/Device.h"
#include "Node/ErrorReport.h"

bool Device::InitParameters()
{
    std::vector<DEVICE_PARAMETER_DESC>* table = nullptr;
    if (!m_captureHardware->QueryDeviceParameters(m_hardwareIndex, &table) || !table || table->empty())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %d: Failed to get hw device parameter list",
                    static_cast<int>(m_globalDeviceID));
        return false;
    }
    AddSoftFeaturesParameters();

    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    FreeParameterState();
    m_parameterTable = table;
    const uint32_t count = static_cast<uint32_t>(table->size());
    m_parameterStates = new PARAMETER_STATE[count];
    m_semanticPerParameter = new uint32_t[count];
    m_groupPerParameter = new uint32_t[count];
    m_parameterCount = count;
    std::fill(std::begin(m_semanticMap), std::end(m_semanticMap), INVALID_PARAMETER_ID);
    for (uint32_t id = 0; id < count; ++id)
    {
        const DEVICE_PARAMETER_DESC& record = (*table)[id];
        const uint32_t flags = record.flags.load();
        PARAMETER_STATE& state = m_parameterStates[id];
        state = PARAMETER_STATE{};
        state.deferred = (flags & DPF_DEFERRED) != 0;
        state.reallocationClass = flags & DPF_CLASS_MASK;
        const uint32_t semantic = record.semantic;
        if (semantic >= 1 && semantic < SemanticMapSize)
            m_semanticMap[semantic] = id;  // a later record with the same semantic wins
        m_semanticPerParameter[id] = semantic;
        m_groupPerParameter[id] = record.semanticGroup;
    }
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
    m_shared->parameterTotal += count - 1;
    m_holdNotifications.store(false);
    return true;
}

// The plugin's update threads read the table under the parameter-update lock.
void Device::FreeParameterState()
{
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    delete[] m_parameterStates;
    delete[] m_semanticPerParameter;
    delete[] m_groupPerParameter;
    m_parameterStates = nullptr;
    m_semanticPerParameter = nullptr;
    m_groupPerParameter = nullptr;
    m_parameterCount = 0;
    m_parameterTable = nullptr;
    m_changedSet.clear();
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
}

bool Device::GetDeviceParameter(DEVICE_PARAMETER__SETTING* in, DEVICE_PARAMETER__SETTING* out, bool cache)
{
    const uint32_t id = in->id;
    const bool known = m_parameterTable && id < m_parameterCount;
    if (cache && known)
        m_parameterStates[id].cached = false;
    const bool read = GetDeviceParameterImm(in);
    if (read && cache && known)
    {
        m_parameterStates[id].currentValue = in->value;
        m_parameterStates[id].cached = true;
    }
    else if (!read && id != INVALID_PARAMETER_ID)
    {
        Log(LOG_LEVEL_ERROR, "%s %u: Cannot get parameter %s", TypeName(), m_globalDeviceID,
            known ? (*m_parameterTable)[id].displayName : "");
    }
    if (out && known)
    {
        const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
        if (record.type == DPT_ENUM)
        {
            const int64_t entry = in->value.AsInt64();
            if (entry >= 0 && static_cast<uint64_t>(entry) < m_parameterCount)
            {
                out->id = id;
                out->value = DeviceParameterLoad((*m_parameterTable)[entry].value);
            }
        }
        else
        {
            *out = *in;
        }
    }
    return read;
}

bool Device::SetDeviceParameter(DEVICE_PARAMETER__SETTING*, bool)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Setting device parameters is not available", TypeName(),
                m_globalDeviceID);
    return false;
}

void Device::GetSaveLoadParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    if (!m_parameterTable)
        return;
    GetSyncParameters(settings);
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
        if (!(record.flags.load() & DPF_STORED))
            continue;
        bool listed = false;
        for (const DEVICE_PARAMETER__SETTING& setting : *settings)
            listed = listed || setting.id == id;
        if (!listed)
            settings->push_back(DEVICE_PARAMETER__SETTING{id, DeviceParameterLoad(record.value)});
    }
}

void Device::ParameterUpdate(std::vector<unsigned>* ids)
{
    if (!ids || ids->empty())
        return;
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    if (m_parameterTable)
    {
        for (unsigned id : *ids)
        {
            if (id >= m_parameterCount)
                continue;
            DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
            record.flags &= ~uint32_t(DPF_SETTING);
            if (!(record.flags.load() & DPF_HIDDEN))
                m_changedSet.insert(id);
        }
    }
    if (!m_holdNotifications.load())
        SendParameterUpdate();
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
}

// The changed parameters stay gathered (at most one entry per parameter) until the notifications to
// the client exist.
void Device::SendParameterUpdate() {}

void Device::ParameterUpdateCacheFlush()
{
    m_holdNotifications.store(false);
    SendParameterUpdate();
}

bool Device::ReadSemanticValue(uint32_t semantic, double* value)
{
    if (semantic >= SemanticMapSize || m_semanticMap[semantic] == INVALID_PARAMETER_ID || !m_parameterTable)
        return false;
    const uint32_t id = m_semanticMap[semantic];
    DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
    if (!GetDeviceParameterImm(&setting))
        return false;
    const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
    switch (record.type)
    {
    case DPT_FLOAT:
        *value = setting.value.AsDouble();
        return true;
    case DPT_ENUM:
    {
        const int64_t entry = setting.value.AsInt64();
        if (entry < 0 || static_cast<uint64_t>(entry) >= m_parameterCount)
            return false;
        *value = static_cast<double>(DeviceParameterLoad((*m_parameterTable)[entry].value).AsInt64());
        return true;
    }
    default:
        *value = static_cast<double>(setting.value.AsInt64());
        return true;
    }
}

void Device::ReadSemanticString(uint32_t semantic, char* out, size_t size)
{
    out[0] = 0;
    if (semantic >= SemanticMapSize || m_semanticMap[semantic] == INVALID_PARAMETER_ID || !m_parameterTable || size == 0)
        return;
    const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[m_semanticMap[semantic]];
    const size_t length = strnlen(record.description, sizeof(record.description));
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(out, record.description, kept);
    out[kept] = 0;
}
