// The KYFGLib functions of the stand-in and its test controls: each takes the system's lock, finds
// its grabber and leaves the work to System and Grabber.
#include <algorithm>
#include <cstring>
#include <string>

#pragma GCC visibility push(default)
#include "KYFGLib.h"
#include "SimKayaControl.h"
#pragma GCC visibility pop

#include "SimKayaSystem.h"

using simkaya::FeatureKind;
using simkaya::FeatureValue;
using simkaya::Grabber;
using simkaya::System;

namespace
{

// Reserved bytes of the records KYFGLib fills are not zero: a reader that runs past a text field
// which has no terminator picks them up.
constexpr int RESERVED_FILL = 'X';

// Copies a text into a fixed record field as the hardware does: cut at the field's size, and without
// a terminator when it fills the field.
template <size_t N>
void FillField(char (&field)[N], const std::string& text)
{
    // Zeroing the field first supplies the terminator for shorter text and overwrites the fill
    // bytes KYFG_CameraInfo and KY_DeviceInfo put there. A 3-character text in an 8-byte field
    // ends in five zeros; one of 8 or more characters leaves none.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Common path of the setters for integer, float, boolean and enumeration numbers. The caller fills
// the member of value that matches kind (real for Float, integer otherwise) and passes the text
// form, which serves both the "set:" failure match and the write log. The lock is held from the
// handle lookup to the log entry, so the grabber's state and the log order stay consistent.
FGSTATUS WriteFeature(uint32_t handle, const char* name, FeatureKind kind, const FeatureValue& value,
                      const std::string& text)
{
    // Must come before name is turned into a std::string, which is undefined for a null pointer.
    if (!name)
        return FGSTATUS_INVALID_ARGUMENT;
    auto lock = System::Lock();
    System& system = System::Instance();
    // -1 addresses the grabber's own features; FeatureOwner gets the address so that a camera's
    // handle can select that camera's features instead.
    int camera = -1;
    Grabber* grabber = system.FeatureOwner(handle, &camera);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS status = grabber->Write(name, kind, value, text, camera);
    // Refused writes are logged as well, together with their status. A call with a null name or an
    // unknown handle returns earlier and leaves no entry.
    system.Record(grabber->Device(), camera, std::string(name) + "=" + text, status);
    system.Wake();  // a timer or a trigger route may have changed
    return status;
}

// On false, value and kind may be unset, so callers must test the result before they look at
// either. Besides a null name or an unknown handle, an unknown feature or a command also gives
// false.
bool ReadFeature(uint32_t handle, const char* name, FeatureValue* value, FeatureKind* kind)
{
    if (!name)
        return false;
    auto lock = System::Lock();
    int camera = -1;
    Grabber* grabber = System::Instance().FeatureOwner(handle, &camera);
    return grabber && grabber->Read(name, value, kind, camera);
}

// Finds a grabber by device index rather than by handle, so it also reaches one that is not open.
// The caller must already hold the system's lock and keep it while using the pointer.
Grabber* DeviceOrNull(unsigned device)
{
    return System::Instance().Device(device);
}

}  // namespace

int KYFG_Scan(uint32_t* productIDs, int capacity)
{
    auto lock = System::Lock();
    return System::Instance().Scan(productIDs, capacity);
}

FGSTATUS KY_DeviceInfo(int deviceIndex, KY_DEVICE_INFO* info)
{
    // A negative index has to be refused before the cast to unsigned, which would turn -1 into a
    // huge index.
    if (!info || deviceIndex < 0)
        return FGSTATUS_INVALID_ARGUMENT;
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(static_cast<unsigned>(deviceIndex));
    if (!grabber)
        return FGSTATUS_DEVICE_NOT_FOUND;
    if (grabber->Fails("info"))
        return FGSTATUS_OPERATION_FAILED;
    // The fill must precede the text field: done afterwards it would wipe the name.
    std::memset(info, RESERVED_FILL, sizeof(*info));
    FillField(info->displayName, grabber->Profile().name);
    return FGSTATUS_OK;
}

FGHANDLE KYFG_Open(int deviceIndex)
{
    if (deviceIndex < 0)
        return INVALID_FGHANDLE;
    auto lock = System::Lock();
    return System::Instance().Open(static_cast<unsigned>(deviceIndex));
}

FGSTATUS KYFG_Close(FGHANDLE grabber)
{
    auto lock = System::Lock();
    // Close receives the lock object itself and so is able to release it; do not rely on state
    // read before such a call still holding after it.
    return System::Instance().Close(lock, grabber);
}

// A float feature is cut towards zero, so 2.9 reads as 2 and -2.9 as -2. A failed read also
// returns 0, which a caller cannot tell from a stored 0.
int64_t KYFG_GetGrabberValueInt(uint32_t handle, const char* name)
{
    FeatureValue value;
    FeatureKind kind;
    if (!ReadFeature(handle, name, &value, &kind))
        return 0;
    return kind == FeatureKind::Float ? static_cast<int64_t>(value.real) : value.integer;
}

bool KYFG_GetGrabberValueBool(uint32_t handle, const char* name)
{
    FeatureValue value;
    FeatureKind kind;
    // A float feature reads as false whatever its value; for the other kinds any non-zero integer
    // is true.
    return ReadFeature(handle, name, &value, &kind) && kind != FeatureKind::Float && value.integer != 0;
}

double KYFG_GetGrabberValueFloat(uint32_t handle, const char* name)
{
    FeatureValue value;
    FeatureKind kind;
    if (!ReadFeature(handle, name, &value, &kind))
        return 0.0;
    return kind == FeatureKind::Float ? value.real : static_cast<double>(value.integer);
}

FGSTATUS KYFG_SetGrabberValueInt(uint32_t handle, const char* name, int64_t value)
{
    return WriteFeature(handle, name, FeatureKind::Integer, {value, 0.0}, std::to_string(value));
}

FGSTATUS KYFG_SetGrabberValueFloat(uint32_t handle, const char* name, double value)
{
    return WriteFeature(handle, name, FeatureKind::Float, {0, value}, simkaya::FormatFloat(value));
}

FGSTATUS KYFG_SetGrabberValueBool(uint32_t handle, const char* name, bool value)
{
    return WriteFeature(handle, name, FeatureKind::Boolean, {value ? 1 : 0, 0.0}, value ? "true" : "false");
}

FGSTATUS KYFG_SetGrabberValueEnum(uint32_t handle, const char* name, int64_t value)
{
    // The "#" keeps a write by number apart in the log: value 3 is logged as name=#3, while the
    // by-name setter logs name=entry.
    return WriteFeature(handle, name, FeatureKind::Enumeration, {value, 0.0}, "#" + std::to_string(value));
}

FGSTATUS KYFG_SetGrabberValueEnum_ByValueName(uint32_t handle, const char* name, const char* valueName)
{
    if (!name || !valueName)
        return FGSTATUS_INVALID_ARGUMENT;
    auto lock = System::Lock();
    System& system = System::Instance();
    int camera = -1;
    Grabber* grabber = system.FeatureOwner(handle, &camera);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS status = grabber->WriteEnumByName(name, valueName, camera);
    system.Record(grabber->Device(), camera, std::string(name) + "=" + valueName, status);
    system.Wake();
    return status;
}

// Runs commands only. The buffer behind value must hold at least eight readable bytes, taken as an
// int64_t; memcpy makes its alignment irrelevant.
FGSTATUS KYFG_SetGrabberValue(uint32_t handle, const char* name, const void* value)
{
    if (!name || !value)
        return FGSTATUS_INVALID_ARGUMENT;
    int64_t execute = 0;
    std::memcpy(&execute, value, sizeof(execute));
    auto lock = System::Lock();
    System& system = System::Instance();
    Grabber* grabber = system.ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    // Any number but 1 is refused without reaching Execute, yet the attempt is still logged, in
    // the form name().
    const FGSTATUS status = execute == 1 ? grabber->Execute(name) : FGSTATUS_INVALID_VALUE;
    system.Record(grabber->Device(), -1, std::string(name) + "()", status);
    return status;
}

FGSTATUS KYFG_SetGrabberConfigurationParameterCallback(FGHANDLE handle, KYFG_PARAMETER_CALLBACK callback, void* context)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    // One callback is kept per grabber, so a second call replaces the first, and a null callback
    // makes the definitions call return FGSTATUS_NO_CALLBACK.
    grabber->parameterCallback = callback;
    grabber->parameterContext = context;
    return FGSTATUS_OK;
}

FGSTATUS KYFG_GetGrabberConfigurationParameterDefinitions(FGHANDLE handle)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    if (grabber->Fails("definitions"))
        return FGSTATUS_OPERATION_FAILED;
    if (!grabber->parameterCallback)
        return FGSTATUS_NO_CALLBACK;
    // Callback, context and definitions are copied while the lock is held, because another thread
    // may replace them once it is released.
    const KYFG_PARAMETER_CALLBACK callback = grabber->parameterCallback;
    void* context = grabber->parameterContext;
    std::vector<simkaya::Definition> definitions = grabber->FeatureDefinitions();
    // The callbacks run without the lock, so they can call the library themselves and a slow one
    // does not hold up other threads. They run on the caller's thread, and all have finished when
    // the function returns.
    lock.unlock();
    for (simkaya::Definition& definition : definitions)
        callback(context, definition.Descriptor(), 0);
    return FGSTATUS_OK;
}

FGSTATUS KYFG_CameraScan(FGHANDLE handle, CAMHANDLE* cameraHandles, int* count)
{
    // count is the capacity on entry and the number of handles on return. A null array is accepted
    // only with a capacity of zero or less, which is passed on as 0.
    if (!count || (!cameraHandles && *count > 0))
        return FGSTATUS_INVALID_ARGUMENT;
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    if (grabber->Fails("camera_scan"))
        return FGSTATUS_OPERATION_FAILED;
    *count = static_cast<int>(grabber->Scan(cameraHandles, *count > 0 ? static_cast<unsigned>(*count) : 0));
    return FGSTATUS_OK;
}

FGSTATUS KYFG_CameraInfo(CAMHANDLE camera, KYFGCAMERA_INFO* info)
{
    unsigned device = 0;
    unsigned index = 0;
    // The handle itself carries device and index, so it can be split before the lock is taken. A
    // number that is no camera handle gives an invalid argument; a well-formed one without a
    // matching camera gives an invalid handle below.
    if (!info || !Grabber::SplitCameraHandle(camera, &device, &index))
        return FGSTATUS_INVALID_ARGUMENT;
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(device);
    // A camera is reachable only while its grabber is open, even if its handle was obtained
    // earlier.
    const simkaya::Camera* found = grabber && grabber->handle ? grabber->CameraAt(index) : nullptr;
    if (!found)
        return FGSTATUS_INVALID_HANDLE;
    if (found->Fails("info"))
        return FGSTATUS_OPERATION_FAILED;
    const simkaya::CameraProfile& profile = found->Profile();
    std::memset(info, RESERVED_FILL, sizeof(*info));
    info->masterLink = static_cast<uint8_t>(profile.link);
    FillField(info->deviceVendorName, profile.vendor);
    FillField(info->deviceModelName, profile.model);
    FillField(info->deviceSerialNumber, profile.serial);
    return FGSTATUS_OK;
}

FGSTATUS KYFG_AuxDataCallbackRegister(FGHANDLE handle, KYFG_AUX_DATA_CALLBACK callback, void* context)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    return System::Instance().RegisterAux(*grabber, callback, context);
}

FGSTATUS KYFG_AuxDataCallbackUnregister(FGHANDLE handle, KYFG_AUX_DATA_CALLBACK callback)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    return System::Instance().UnregisterAux(lock, *grabber, callback);
}

unsigned SimKaya_LoadError(char* text, unsigned size)
{
    auto lock = System::Lock();
    return simkaya::CopyText(System::Instance().LoadError(), text, size);
}

int SimKaya_GetFeature(unsigned device, const char* name, const char* selectorEntry, char* text, unsigned size)
{
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(device);
    std::string value;
    // A null selectorEntry counts as "", the current selection. Only the grabber's own features
    // are reached, since no camera is passed.
    if (!grabber || !name || !grabber->ReadText(name, selectorEntry ? selectorEntry : "", &value))
        return 0;
    simkaya::CopyText(value, text, size);
    return 1;
}

int SimKaya_SetFeature(unsigned device, const char* name, const char* selectorEntry, const char* value)
{
    auto lock = System::Lock();
    Grabber* grabber = DeviceOrNull(device);
    const bool written =
        grabber && name && value && grabber->WriteText(name, selectorEntry ? selectorEntry : "", value);
    System::Instance().Wake();
    return written;
}

int SimKaya_SetFailure(unsigned device, const char* failure, int on)
{
    auto lock = System::Lock();
    Grabber* grabber = DeviceOrNull(device);
    // Checking the name here makes a misspelt failure return 0 instead of being stored without
    // effect.
    if (!grabber || !failure || !simkaya::IsGrabberFailure(failure))
        return 0;
    grabber->SetFailure(failure, on != 0);
    return 1;
}

void SimKaya_SetLoopback(int on)
{
    auto lock = System::Lock();
    System::Instance().SetLoopback(on != 0);
}

int SimKaya_SetInputLevel(unsigned device, const char* line, int level)
{
    auto lock = System::Lock();
    Grabber* grabber = DeviceOrNull(device);
    if (!grabber || !line || !grabber->HasLine(line))
        return 0;
    // Has to be worked out before SetInputLevel changes the line. On a line that is not inverted,
    // driving 1 onto a low input is a rise; driving 1 again is not, as the line already reads
    // high.
    const bool rising = level != 0 && !grabber->LineLevel(line);
    if (grabber->SetInputLevel(line, level != 0))
        System::Instance().QueueAux(device, KYFG_AUX_DATA_TYPE_IO, 1);
    // The edge is separate from the event above: it is passed on for a rise only, whether or not
    // the line reports events, and only while the grabber is open.
    if (rising && grabber->handle)
        System::Instance().LineEdge(device, line);
    return 1;
}

int SimKaya_IsOpen(unsigned device)
{
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(device);
    // Three results: 1 for open, 0 for closed and -1 for an unknown device.
    return grabber ? (grabber->handle != 0) : -1;
}

int SimKaya_LinkPower(unsigned device, unsigned link)
{
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(device);
    // Links count from 0, so a profile with 4 links accepts 0 to 3; anything else gives -1,
    // distinct from 0 for an unpowered link.
    if (!grabber || link >= grabber->Profile().links)
        return -1;
    return grabber->LinkPowered(link);
}

unsigned SimKaya_AuxCallbackCount(unsigned device)
{
    auto lock = System::Lock();
    const Grabber* grabber = DeviceOrNull(device);
    // An unknown device also gives 0, the same as a grabber without callbacks.
    return grabber ? static_cast<unsigned>(grabber->auxCallbacks.size()) : 0;
}

int SimKaya_InjectAuxData(unsigned device, uint32_t type, uint8_t ioActive)
{
    auto lock = System::Lock();
    return System::Instance().QueueAux(device, type, ioActive);
}

int SimKaya_WaitIdle(unsigned timeoutMs)
{
    auto lock = System::Lock();
    // The lock is handed over so that the wait can give it up; other threads need it to finish the
    // work being waited for.
    return System::Instance().WaitIdle(lock, timeoutMs);
}

unsigned SimKaya_WriteLog(char* text, unsigned size)
{
    auto lock = System::Lock();
    return simkaya::CopyText(System::Instance().WriteLog(), text, size);
}

void SimKaya_ClearWriteLog(void)
{
    auto lock = System::Lock();
    System::Instance().ClearWriteLog();
}
