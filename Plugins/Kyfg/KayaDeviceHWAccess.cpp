/*
 * Forwards the camera-control plugin's feature reads and writes to KYFGLib, asking the KayaCamera
 * for its handle at each call so that no handle is cached here. Writes reduce the library's status
 * to true or false, while reads hand on the library's value without a status. The two range
 * queries do not ask the camera: they answer from the parameter records.
 */
#include "KayaDeviceHWAccess.h"

#include <cfloat>
#include <cstdint>

#include "KayaCamera.h"

bool _DeviceHWAccess::SetBool(const char* name, bool value)
{
    return KYFG_SetCameraValueBool(m_camera->CameraHandle(), name, value) == FGSTATUS_OK;
}

bool _DeviceHWAccess::SetInt(const char* name, long value)
{
    return KYFG_SetCameraValueInt(m_camera->CameraHandle(), name, value) == FGSTATUS_OK;
}

bool _DeviceHWAccess::SetFloat(const char* name, double value)
{
    return KYFG_SetCameraValueFloat(m_camera->CameraHandle(), name, value) == FGSTATUS_OK;
}

bool _DeviceHWAccess::SetEnum(const char* name, const char* entry)
{
    return KYFG_SetCameraValueEnum_ByValueName(m_camera->CameraHandle(), name, entry) == FGSTATUS_OK;
}

bool _DeviceHWAccess::ExecuteCommand(const char* name, int)
{
    // A command is run by writing 1 to it; the untyped setter takes the address of the value.
    const int64_t execute = 1;
    return KYFG_SetCameraValue(m_camera->CameraHandle(), name, &execute) == FGSTATUS_OK;
}

bool _DeviceHWAccess::GetBool(const char* name)
{
    return KYFG_GetCameraValueBool(m_camera->CameraHandle(), name);
}

long _DeviceHWAccess::GetInt(const char* name)
{
    return KYFG_GetCameraValueInt(m_camera->CameraHandle(), name);
}

double _DeviceHWAccess::GetFloat(const char* name)
{
    return KYFG_GetCameraValueFloat(m_camera->CameraHandle(), name);
}

bool _DeviceHWAccess::ReadEnumValue(const char* name, int64_t* value)
{
    *value = KYFG_GetCameraValueEnum(m_camera->CameraHandle(), name);
    return true;
}

void _DeviceHWAccess::GetString(const char* name, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // Emptied first, so the caller has a valid string even when the copy writes nothing.
    buffer[0] = 0;
    // The library takes the capacity by address, so it gets a copy and size stays intact for the
    // terminator.
    size_t capacity = size;
    KYFG_GetCameraValueStringCopy(m_camera->CameraHandle(), name, buffer, &capacity);
    buffer[size - 1] = 0;
}

void _DeviceHWAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    *min = FLT_MIN;
    *max = FLT_MAX;
    // A name without a record leaves the defaults above in place.
    const unsigned id = FindParameterID(name);
    if (id == INVALID_PARAMETER_ID)
        return;
    const DEVICE_PARAMETER_DESC& record = m_records[id];
    *min = record.min.AsDouble();
    *max = record.max.AsDouble();
}

void _DeviceHWAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    *min = INT64_MIN;
    *max = INT64_MAX;
    const unsigned id = FindParameterID(name);
    if (id == INVALID_PARAMETER_ID)
        return;
    const DEVICE_PARAMETER_DESC& record = m_records[id];
    *min = record.min.AsInt64();
    *max = record.max.AsInt64();
}
