/*
 * Gives a camera-control plugin access by feature name to the device parameters of one camera.
 * Each operation fetches the parameter array from the camera again, so no array pointer is kept
 * between calls. Setters reduce the SDK result to a bool, while getters have no separate error
 * channel and answer a fallback value when the array, the name or the read fails. Commands are the
 * exception in timing, since they may block the calling thread while completion is polled.
 */
#include "eBusDeviceHWAccess.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "eBusCamera.h"

PvGenParameterArray* _DeviceHWAccess::Array() const
{
    return m_camera->DeviceParameters();
}

bool _DeviceHWAccess::SetBool(const char* name, bool value)
{
    PvGenParameterArray* array = Array();
    return array && name && array->SetBooleanValue(name, value).IsOK();
}

bool _DeviceHWAccess::SetInt(const char* name, long value)
{
    PvGenParameterArray* array = Array();
    return array && name && array->SetIntegerValue(name, value).IsOK();
}

bool _DeviceHWAccess::SetFloat(const char* name, double value)
{
    PvGenParameterArray* array = Array();
    return array && name && array->SetFloatValue(name, value).IsOK();
}

bool _DeviceHWAccess::SetEnum(const char* name, const char* entry)
{
    PvGenParameterArray* array = Array();
    return array && name && entry && array->SetEnumValue(name, PvString(entry)).IsOK();
}

// With a time-out of 0 or less, true means only that the command was accepted, not that it has
// finished.
bool _DeviceHWAccess::ExecuteCommand(const char* name, int timeoutMs)
{
    PvGenParameterArray* array = Array();
    PvGenCommand* command = array && name ? array->GetCommand(name) : nullptr;
    if (!command || command->Execute().IsFailure())
        return false;
    if (timeoutMs <= 0)
        return true;
    auto done = [&] {
        bool finished = false;
        return command->IsDone(finished).IsOK() && finished;
    };
    // Checks before each sleep, so a quick command returns without waiting. A time-out of 120 runs
    // with 120, 70 and 20 remaining, which makes three sleeps of 50 ms, about 150 ms in all,
    // before the final check.
    for (int remaining = timeoutMs; remaining > 0; remaining -= COMMAND_POLL_MS)
    {
        if (done())
            return true;
        OS_Sleep(COMMAND_POLL_MS);
    }
    // The time-out is used up: only a command that has completed by now counts as done.
    return done();
}

// False can mean either a false value or a failed read.
bool _DeviceHWAccess::GetBool(const char* name)
{
    PvGenParameterArray* array = Array();
    bool value = false;
    return array && name && array->GetBooleanValue(name, value).IsOK() && value;
}

// A failed read gives -1, which a caller cannot tell from a stored -1.
long _DeviceHWAccess::GetInt(const char* name)
{
    PvGenParameterArray* array = Array();
    int64_t value = 0;
    if (!array || !name || array->GetIntegerValue(name, value).IsFailure())
        return -1;
    return static_cast<long>(value);
}

double _DeviceHWAccess::GetFloat(const char* name)
{
    PvGenParameterArray* array = Array();
    double value = 0.0;
    if (!array || !name || array->GetFloatValue(name, value).IsFailure())
        return 0.0;
    return value;
}

bool _DeviceHWAccess::ReadEnumValue(const char* name, int64_t* value)
{
    PvGenParameterArray* array = Array();
    // The int64_t argument selects the overload that yields the entry's number instead of its
    // name.
    return array && array->GetEnumValue(name, *value).IsOK();
}

void _DeviceHWAccess::GetString(const char* name, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // Terminating the buffer first leaves an empty string on each failure path below.
    buffer[0] = 0;
    PvGenParameterArray* array = Array();
    PvGenString* parameter = array && name ? array->GetString(name) : nullptr;
    PvString value;
    if (!parameter || !parameter->IsReadable() || parameter->GetValue(value).IsFailure())
        return;
    // One byte is kept for the terminator: a 10-character value in a buffer of 8 is cut to 7
    // characters plus the zero.
    const size_t length = std::min<size_t>(value.GetLength(), size - 1);
    std::memcpy(buffer, value.GetAscii(), length);
    buffer[length] = 0;
}

void _DeviceHWAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    double low = FLT_MIN, high = FLT_MAX;
    PvGenParameterArray* array = Array();
    if (array && name)
        array->GetFloatRange(name, low, high);
    // Either output may be null when the caller wants only one limit.
    if (min)
        *min = low;
    if (max)
        *max = high;
}

void _DeviceHWAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    // Without an array or a name these presets are the answer, narrowed to long below.
    int64_t low = INT64_MIN, high = INT64_MAX;
    PvGenParameterArray* array = Array();
    if (array && name)
        array->GetIntegerRange(name, low, high);
    if (min)
        *min = static_cast<long>(low);
    if (max)
        *max = static_cast<long>(high);
}
