// The entry points of the GenTL producer stand-in. Each one answers from the Producer state and logs
// a line "<Function> <object> <arguments> -> <result>" to the call log (when the scenario names one).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "InfoAnswer.h"
#include "Producer.h"

// Turns the flat C calls of GenTL into work on the one Producer object. Entry points mostly put
// their own logic into a lambda and pass it to Call or StreamCall, which lock the producer, check
// that it is initialised, resolve the handle by its kind and log the outcome. A body usually
// checks its arguments, asks the scenario for a fault under a short key, and then changes state or
// answers through AnswerString or AnswerValue. The lock is a plain std::mutex held for the whole
// body, so a body must not call another entry point. EventGetData departs from this pattern
// because it waits and has to let other calls in meanwhile.
#define SIMGENTL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace simgentl;

namespace
{

// The ID that DevGetDataStreamID reports for index 0 and the only one DevOpenDataStream accepts,
// so both have to go on using this constant.
constexpr const char* STREAM_ID = "Stream0";

// The attribute lets the compiler check the arguments against the format: position 1 is the format
// string and position 2 the first variable argument. It sits on a separate declaration because GCC
// does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut, because vsnprintf writes at most the array size including
// the terminating zero. The results serve as parts of log lines, so a very long ID shortens the
// logged line but not the answer to the caller.
std::string Format(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// Hands `result` back unchanged, so that an entry point can end in one return statement that also
// logs. The call text goes in as an argument of "%s" and not as the format, so a percent sign in
// an ID or name is printed as it is.
GC_ERROR Finish(Producer& producer, GC_ERROR result, const std::string& call)
{
    producer.log.Write("%s -> %d", call.c_str(), result);
    return result;
}

// Under the producer's lock: the object of `handle`, then `body(producer, object, details)`, which
// answers the result and may add " <arguments>" to the logged line. Without a log the line is not
// built (register reads come by the ten thousand).
template <typename T, typename Body>
GC_ERROR Call(const char* call, void* handle, HandleKind kind, Body body)
{
    // The four-argument form needs T spelled out by the caller, since it cannot be deduced from an
    // untyped handle. T has to be the type registered for `kind`: DeviceState for both Device and
    // Port, DataStream for both Stream and Event, and char for the transport layer.
    Producer& producer = Producer::Instance();
    std::lock_guard<std::mutex> lock(producer.mutex);
    const bool logging = producer.log.IsOpen();
    // A call made before GCInitLib never reaches the lookup and is logged with "?" as its object.
    std::string name = "?", details;
    GC_ERROR result = GC_ERR_NOT_INITIALIZED;
    if (producer.initialized)
    {
        // The shared pointer is held until the body has returned, so a body that closes its own
        // object, as in DSClose or DevClose, does not lose it halfway. The name is only asked for
        // when there is a log to write it to. A lookup that finds nothing skips the body, so
        // bodies can rely on a valid object.
        const std::shared_ptr<T> object = producer.Lookup<T>(handle, kind, logging ? &name : nullptr);
        result = object ? body(producer, *object, details) : GC_ERR_INVALID_HANDLE;
    }
    // The line is put together after the body has run, since the body fills `details`, often with
    // output values. No separator is added between name and details, so details have to begin with
    // their own space: " #3" after "DSQueueBuffer" and the stream's name.
    return logging ? Finish(producer, result, std::string(call) + " " + name + details) : result;
}

// The same for calls that need no object.
template <typename Body>
GC_ERROR Call(const char* call, Body body)
{
    // Picked by the number of arguments, two instead of four. It serves the calls that have no
    // handle yet or none at all, TLOpen and GCCloseLib, and builds its line without looking
    // whether a log is open, which costs little for calls this rare.
    Producer& producer = Producer::Instance();
    std::lock_guard<std::mutex> lock(producer.mutex);
    std::string details;
    const GC_ERROR result = producer.initialized ? body(producer, details) : GC_ERR_NOT_INITIALIZED;
    return Finish(producer, result, call + details);
}

// Looks up the faults through the device's index into the scenario's device list. `call` is the
// scenario's short key, such as "read" for GCReadPort, and not the name of the entry point.
// Callers use `result` as the error code only when this answers true.
bool DeviceFails(Producer& producer, const DeviceState& device, const char* call, GC_ERROR* result)
{
    return Producer::Fails(producer.scenario.devices[device.device].faults, call, result);
}

// Gives single pieces of device information their own fault key, so that a scenario can fail the
// serial number and still answer the model. Commands without a key of their own, such as
// DEVICE_INFO_ID or the display name, share "deviceinfo". Only IFGetDeviceInfo uses this mapping;
// DevGetInfo has the one key "devinfo" for all commands.
const char* DeviceInfoFault(DEVICE_INFO_CMD command)
{
    switch (command)
    {
    case DEVICE_INFO_ACCESS_STATUS: return "access";
    case DEVICE_INFO_VENDOR: return "vendor";
    case DEVICE_INFO_MODEL: return "model";
    case DEVICE_INFO_SERIAL_NUMBER: return "serial";
    case DEVICE_INFO_TLTYPE: return "tltype";
    case DEVICE_INFO_TIMESTAMP_FREQUENCY: return "timestamp";
    default: return "deviceinfo";
    }
}

// Device information as the interface (fromInterface) or the open device answers it.
GC_ERROR AnswerDeviceInfo(Producer& producer, size_t index, bool fromInterface, DEVICE_INFO_CMD command,
                          INFO_DATATYPE* type, void* buffer, size_t* size)
{
    const SCENARIO_DEVICE& device = producer.scenario.devices[index];
    const bool sloppy = producer.Sloppy();
    // The sloppy setting reaches the string answers only; the numeric answers below go through
    // AnswerValue, which does not take it.
    auto text = [&](const std::string& value) { return AnswerString(value, type, buffer, size, sloppy); };
    switch (command)
    {
    case DEVICE_INFO_ID: return text(device.id);
    case DEVICE_INFO_VENDOR: return text(device.vendor);
    case DEVICE_INFO_MODEL: return text(device.model);
    case DEVICE_INFO_TLTYPE: return text(device.tlType);
    case DEVICE_INFO_DISPLAYNAME: return text(device.vendor + " " + device.model + " (" + device.serial + ")");
    case DEVICE_INFO_USER_DEFINED_NAME: return text("");
    case DEVICE_INFO_SERIAL_NUMBER: return text(device.serial);
    case DEVICE_INFO_VERSION: return text("1.0");
    case DEVICE_INFO_ACCESS_STATUS:
    {
        int32_t status = device.access;
        // A device open in this producer overrides the access status of the scenario. Opened with
        // DEVICE_ACCESS_READONLY it reports OPEN_READONLY, with any other flag OPEN_READWRITE;
        // once OpenState finds nothing for the index, the scenario's value shows again.
        if (const DeviceState* open = producer.OpenState(index))
            status = open->flags == DEVICE_ACCESS_READONLY ? DEVICE_ACCESS_STATUS_OPEN_READONLY
                                                           : DEVICE_ACCESS_STATUS_OPEN_READWRITE;
        return AnswerValue<int32_t>(INFO_DATATYPE_INT32, status, type, buffer, size);
    }
    case DEVICE_INFO_TIMESTAMP_FREQUENCY:
    {
        const TimestampSource source = device.timestampSource;
        // The scenario decides which side knows the frequency. With the source set to Device, a
        // query through the interface compares Device with Interface, finds them different and
        // answers GC_ERR_NOT_IMPLEMENTED, while DevGetInfo gets the value. With Both, either side
        // answers.
        if (source != TimestampSource::Both &&
            source != (fromInterface ? TimestampSource::Interface : TimestampSource::Device))
            return GC_ERR_NOT_IMPLEMENTED;
        return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, device.timestampFrequency, type, buffer, size);
    }
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

// Shared by TLGetInterfaceInfo, which finds the interface by ID, and IFGetInfo, which has it open,
// so that both give the same values. Faults are not looked at here; each caller checks its own key
// first.
GC_ERROR AnswerInterfaceInfo(Producer& producer, const SCENARIO_INTERFACE& item, INTERFACE_INFO_CMD command,
                             INFO_DATATYPE* type, void* buffer, size_t* size)
{
    const bool sloppy = producer.Sloppy();
    switch (command)
    {
    case INTERFACE_INFO_ID: return AnswerString(item.id, type, buffer, size, sloppy);
    case INTERFACE_INFO_DISPLAYNAME: return AnswerString(item.displayName, type, buffer, size, sloppy);
    case INTERFACE_INFO_TLTYPE: return AnswerString(item.tlType, type, buffer, size, sloppy);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

// A string into a caller's buffer, for the calls without a type argument.
GC_ERROR AnswerText(Producer& producer, const std::string& text, char* buffer, size_t* size)
{
    return AnswerString(text, nullptr, buffer, size, producer.Sloppy());
}

// The scenario interface listed under `id`, or null.
InterfaceState* ListedInterface(Producer& producer, const char* id)
{
    // Until TLUpdateInterfaceList has succeeded no ID is found, even one that the scenario
    // contains. A null ID ends here as well, before the comparison below could read it, and the
    // callers answer both cases with GC_ERR_INVALID_ID.
    if (!producer.interfacesListed || !id)
        return nullptr;
    // The ID has to match exactly, and the first match wins if the scenario gives two interfaces
    // the same one.
    for (const auto& item : producer.interfaces)
        if (item->profile->id == id)
            return item.get();
    return nullptr;
}

// For log lines only: "%s" must not be given a null pointer, and the caller's ID is logged before
// it is checked.
const char* Text(const char* text)
{
    return text ? text : "-";
}

}  // namespace

// Locks and logs by itself instead of using Call, because Call refuses everything until the
// library is initialised, whereas this query is answered before GCInitLib too.
SIMGENTL_EXPORT GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    Producer& producer = Producer::Instance();
    std::lock_guard<std::mutex> lock(producer.mutex);
    GC_ERROR result = GC_ERR_SUCCESS;
    const SCENARIO_PRODUCER& profile = producer.scenario.producer;
    // A fault that fires has already put its code into `result` and skips the switch. Otherwise
    // the success preset above is replaced in every branch of the switch, including the default.
    if (!Producer::Fails(producer.scenario.producer.faults, "GCGetInfo", &result))
    {
        auto text = [&](const std::string& value) {
            return AnswerString(value, piType, pBuffer, piSize, producer.Sloppy());
        };
        switch (iInfoCmd)
        {
        case TL_INFO_ID: result = text("SimGenTL"); break;
        case TL_INFO_VENDOR: result = text(profile.vendor); break;
        case TL_INFO_MODEL: result = text(profile.model); break;
        case TL_INFO_VERSION: result = text("1.5"); break;
        case TL_INFO_TLTYPE: result = text(profile.tlType); break;
        case TL_INFO_NAME: result = text("libsimgentl.cti"); break;
        case TL_INFO_DISPLAYNAME: result = text(profile.model); break;
        default: result = GC_ERR_NOT_IMPLEMENTED;
        }
    }
    return Finish(producer, result, Format("GCGetInfo %d", iInfoCmd));
}

// Cannot go through Call, which would answer GC_ERR_NOT_INITIALIZED to the very call that
// initialises. A repeated call while the library is initialised gets GC_ERR_RESOURCE_IN_USE, and
// Initialize does not run a second time.
SIMGENTL_EXPORT GC_ERROR GCInitLib(void)
{
    Producer& producer = Producer::Instance();
    std::lock_guard<std::mutex> lock(producer.mutex);
    return Finish(producer, producer.initialized ? GC_ERR_RESOURCE_IN_USE : producer.Initialize(), "GCInitLib");
}

SIMGENTL_EXPORT GC_ERROR GCCloseLib(void)
{
    auto body = [](Producer& producer, std::string&) -> GC_ERROR {
        // Call logs this call after the body has returned, so CloseLibrary has to leave the log
        // usable; closing the log in there would lose the line of GCCloseLib itself.
        producer.CloseLibrary();
        return GC_ERR_SUCCESS;
    };
    return Call("GCCloseLib", body);
}

SIMGENTL_EXPORT GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        // The check spares the formatting for the many register reads of a run without a log. The
        // size is read through a null check because this comes before the parameter check, so that
        // a refused call is logged with its address and a size of 0.
        if (producer.log.IsOpen())
            details = Format(" 0x%" PRIX64 " %zu", iAddress, piSize ? *piSize : 0);
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!pBuffer || !piSize)
            return GC_ERR_INVALID_PARAMETER;
        // The fault takes the place of the read: when "read" fires, the remote device is not asked
        // and the caller's buffer stays as it was.
        return DeviceFails(producer, device, "read", &result) ? result
                                                              : device.remote->Read(iAddress, pBuffer, *piSize);
    };
    return Call<DeviceState>("GCReadPort", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        details = Format(" 0x%" PRIX64 " %zu", iAddress, piSize ? *piSize : 0);
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!pBuffer || !piSize)
            return GC_ERR_INVALID_PARAMETER;
        if (DeviceFails(producer, device, "write", &result))
            return result;
        // Write describes in `note` what it did, and the text is added to the line already begun
        // with address and size. A write stopped by a bad argument or a fault never gets here and
        // is logged without a note.
        std::string note;
        result = device.remote->Write(iAddress, pBuffer, *piSize, &note);
        details += " " + note;
        return result;
    };
    return Call<DeviceState>("GCWritePort", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (DeviceFails(producer, device, "porturl", &result))
            return result;
        // Only the first URL is offered by this call; the others are reached through
        // GCGetPortURLInfo with an index. The count is tested first so that Url(0) is not asked of
        // a device that has none.
        return device.remote->UrlCount() ? AnswerText(producer, device.remote->Url(0), sURL, piSize)
                                         : GC_ERR_NOT_AVAILABLE;
    };
    return Call<DeviceState>("GCGetPortURL", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                       size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        if (DeviceFails(producer, device, "portinfo", &result))
            return result;
        const SCENARIO_DEVICE& profile = device.remote->Profile();
        auto text = [&](const std::string& value) {
            return AnswerString(value, piType, pBuffer, piSize, producer.Sloppy());
        };
        auto flag = [&](bool value) {
            // The flags answered below are constants and do not depend on how the device was
            // opened. They come in matching groups: little endian, read and write are true, and
            // their opposites big endian, NA and NI are false, so a change to one needs its
            // counterpart changed too.
            return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, value, piType, pBuffer, piSize);
        };
        switch (iInfoCmd)
        {
        // Derived from the device's ID so that port and device can be told apart: a device "cam1"
        // has the port "cam1.port".
        case PORT_INFO_ID: return text(profile.id + ".port");
        case PORT_INFO_VENDOR: return text(profile.vendor);
        case PORT_INFO_MODEL: return text(profile.model);
        case PORT_INFO_TLTYPE: return text(profile.tlType);
        case PORT_INFO_MODULE: return text("Device");
        case PORT_INFO_LITTLE_ENDIAN:
        case PORT_INFO_ACCESS_READ:
        case PORT_INFO_ACCESS_WRITE: return flag(true);
        case PORT_INFO_BIG_ENDIAN:
        case PORT_INFO_ACCESS_NA:
        case PORT_INFO_ACCESS_NI: return flag(false);
        case PORT_INFO_VERSION: return text("1.0");
        case PORT_INFO_PORTNAME: return text("Device");
        default: return GC_ERR_NOT_IMPLEMENTED;
        }
    };
    return Call<DeviceState>("GCGetPortInfo", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!piNumURLs)
            return GC_ERR_INVALID_PARAMETER;
        if (DeviceFails(producer, device, "numurls", &result))
            return result;
        *piNumURLs = static_cast<uint32_t>(device.remote->UrlCount());
        return GC_ERR_SUCCESS;
    };
    return Call<DeviceState>("GCGetNumPortURLs", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd,
                                          INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        details = Format(" %u %d", iURLIndex, iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        // The index is checked before the fault, so an index out of range gets
        // GC_ERR_INVALID_INDEX even when the scenario fails "urlinfo". It also protects the call
        // of Url below: with two URLs, 0 and 1 pass and 2 is refused.
        if (iURLIndex >= device.remote->UrlCount())
            return GC_ERR_INVALID_INDEX;
        if (DeviceFails(producer, device, "urlinfo", &result))
            return result;
        switch (iInfoCmd)
        {
        case URL_INFO_URL:
            return AnswerString(device.remote->Url(iURLIndex), piType, pBuffer, piSize, producer.Sloppy());
        // The same fixed versions hold for each URL, whatever the file behind it says: schema 1.1
        // from the two schema cases here, and file version 1.0.0 together with the two zero cases
        // below.
        case URL_INFO_SCHEMA_VER_MAJOR:
        case URL_INFO_SCHEMA_VER_MINOR:
        case URL_INFO_FILE_VER_MAJOR: return AnswerValue<int32_t>(INFO_DATATYPE_INT32, 1, piType, pBuffer, piSize);
        case URL_INFO_FILE_VER_MINOR:
        case URL_INFO_FILE_VER_SUBMINOR: return AnswerValue<int32_t>(INFO_DATATYPE_INT32, 0, piType, pBuffer, piSize);
        default: return GC_ERR_NOT_IMPLEMENTED;
        }
    };
    return Call<DeviceState>("GCGetPortURLInfo", hPort, HandleKind::Port, body);
}

SIMGENTL_EXPORT GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent)
{
    Producer& producer = Producer::Instance();
    {
        // This lock ends with the block, before Call takes the same mutex again. A std::mutex must
        // not be locked twice by one thread, so the two steps cannot be merged by widening this
        // scope.
        std::lock_guard<std::mutex> lock(producer.mutex);
        // Only streams are event sources here; another module's handle is a known, unsupported source.
        auto known = producer.handles.find(hEventSrc);
        // Only a handle that is known and of another kind is answered here. An unknown handle, or
        // a library not yet initialised, falls through to Call, which gives GC_ERR_INVALID_HANDLE
        // or GC_ERR_NOT_INITIALIZED.
        if (producer.initialized && known != producer.handles.end() && known->second.kind != HandleKind::Stream)
            return Finish(producer, GC_ERR_NOT_IMPLEMENTED,
                          Format("GCRegisterEvent %s %d", known->second.name.c_str(), iEventID));
    }
    auto body = [&](Producer& producer, DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iEventID);
        if (iEventID != EVENT_NEW_BUFFER)
            return GC_ERR_NOT_IMPLEMENTED;
        if (!phEvent)
            return GC_ERR_INVALID_PARAMETER;
        const GC_ERROR result = stream.RegisterEvent(phEvent);
        // Enters the event handle in the producer's table with the stream as its object, which is
        // how the Event calls get from an event handle to a DataStream. It has to follow
        // RegisterEvent, which supplies the handle in *phEvent, and is left out when the stream
        // refuses.
        if (result == GC_ERR_SUCCESS)
            producer.Register(*phEvent, HandleKind::Event, stream.Name() + ".NewBuffer", producer.StreamObject(stream));
        return result;
    };
    return Call<DataStream>("GCRegisterEvent", hEventSrc, HandleKind::Stream, body);
}

SIMGENTL_EXPORT GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID)
{
    auto body = [&](Producer& producer, DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iEventID);
        if (iEventID != EVENT_NEW_BUFFER)
            return GC_ERR_INVALID_ID;
        const GC_ERROR result = stream.UnregisterEvent();
        // The handle leaves the table only after the stream has given up the event. If the stream
        // refuses, the handle goes on resolving, so that table and stream keep agreeing on whether
        // the event exists.
        if (result == GC_ERR_SUCCESS)
            producer.Unregister(stream.EventHandle());
        return result;
    };
    return Call<DataStream>("GCUnregisterEvent", hEventSrc, HandleKind::Stream, body);
}

SIMGENTL_EXPORT GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout)
{
    // The wait runs without the producer's lock; the stream stays alive through the shared pointer.
    Producer& producer = Producer::Instance();
    std::string name = "?";
    std::shared_ptr<DataStream> stream;
    GC_ERROR result = GC_ERR_NOT_INITIALIZED;
    {
        std::lock_guard<std::mutex> lock(producer.mutex);
        if (producer.initialized)
        {
            stream = producer.Lookup<DataStream>(hEvent, HandleKind::Event, &name);
            // Success is only provisional here: with a stream in hand, the result of WaitEvent
            // replaces it below. Without one, the error is what the caller gets.
            result = stream ? GC_ERR_SUCCESS : GC_ERR_INVALID_HANDLE;
        }
    }
    std::string buffer = "-";
    if (stream)
    {
        result = stream->WaitEvent(pBuffer, piSize, iTimeout);
        // Reading *piSize is left until the wait has succeeded. An answer too short to hold a
        // buffer handle is logged as "-", as is a wait that failed or timed out.
        if (result == GC_ERR_SUCCESS && *piSize >= sizeof(BUFFER_HANDLE))
        {
            BUFFER_HANDLE handle = nullptr;
            // Copied byte by byte because the caller's buffer is untyped memory that need not be
            // aligned for a pointer. The handle is only used to name the buffer in the log.
            std::memcpy(&handle, pBuffer, sizeof(handle));
            buffer = stream->BufferName(handle);
        }
    }
    // The line is written when the wait is over, so its place in the log shows when the event was
    // handed out and not when the call came in. Calls made by other threads during the wait stand
    // before it.
    return Finish(producer, result, "EventGetData " + name + " " + buffer);
}

SIMGENTL_EXPORT GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                          EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                          size_t* piOutSize)
{
    // Works only on the bytes the caller passes in and leaves the stream alone. The event handle
    // is still resolved by Call, so a closed or unknown event is refused even though the data
    // could be decoded without it.
    auto body = [&](Producer&, DataStream&, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        EVENT_NEW_BUFFER_DATA data{};
        if (!pInBuffer || iInSize < sizeof(BUFFER_HANDLE))
            return GC_ERR_INVALID_PARAMETER;
        // Takes at most the size of the structure and accepts less. Given only a handle's worth of
        // bytes, the user pointer keeps the null of the initialiser, and the size test for
        // EVENT_DATA_VALUE below makes sure that this null is not passed off as an answer: that
        // request gets GC_ERR_NOT_IMPLEMENTED.
        std::memcpy(&data, pInBuffer, iInSize < sizeof(data) ? iInSize : sizeof(data));
        if (iInfoCmd == EVENT_DATA_ID)
            return AnswerValue<void*>(INFO_DATATYPE_PTR, data.BufferHandle, piType, pOutBuffer, piOutSize);
        if (iInfoCmd == EVENT_DATA_VALUE && iInSize >= sizeof(data))
            return AnswerValue<void*>(INFO_DATATYPE_PTR, data.pUserPointer, piType, pOutBuffer, piOutSize);
        return GC_ERR_NOT_IMPLEMENTED;
    };
    return Call<DataStream>("EventGetDataInfo", hEvent, HandleKind::Event, body);
}

SIMGENTL_EXPORT GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer&, DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        return stream.EventInfo(iInfoCmd, piType, pBuffer, piSize);
    };
    return Call<DataStream>("EventGetInfo", hEvent, HandleKind::Event, body);
}

SIMGENTL_EXPORT GC_ERROR EventFlush(EVENT_HANDLE hEvent)
{
    return Call<DataStream>(
        "EventFlush", hEvent, HandleKind::Event,
        [&](Producer&, DataStream& stream, std::string&) -> GC_ERROR { return stream.FlushEvent(); });
}

// Has to take the producer's lock while another thread may be waiting in EventGetData. This works
// because that wait does not hold the lock; otherwise the kill would not reach the stream until
// the wait had ended by itself.
SIMGENTL_EXPORT GC_ERROR EventKill(EVENT_HANDLE hEvent)
{
    return Call<DataStream>(
        "EventKill", hEvent, HandleKind::Event,
        [&](Producer&, DataStream& stream, std::string&) -> GC_ERROR { return stream.KillEvent(); });
}

SIMGENTL_EXPORT GC_ERROR TLOpen(TL_HANDLE* phTL)
{
    auto body = [&](Producer& producer, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!phTL)
            return GC_ERR_INVALID_PARAMETER;
        // There is one transport layer, so a second TLOpen is refused until the first has been
        // closed. The test stands before the fault, so the caller gets this code even when the
        // scenario fails TLOpen.
        if (producer.transportLayerOpen)
            return GC_ERR_RESOURCE_IN_USE;
        if (Producer::Fails(producer.scenario.producer.faults, "TLOpen", &result))
            return result;
        // The handle given out afterwards is the address of a member of the producer. Nothing is
        // stored behind it, which is why the TL calls look it up as a plain char and ignore the
        // object.
        producer.OpenTransportLayer();
        *phTL = &producer.transportLayer;
        return GC_ERR_SUCCESS;
    };
    return Call("TLOpen", body);
}

SIMGENTL_EXPORT GC_ERROR TLClose(TL_HANDLE hTL)
{
    auto body = [](Producer& producer, char&, std::string&) -> GC_ERROR {
        producer.CloseTransportLayer();
        return GC_ERR_SUCCESS;
    };
    return Call<char>("TLClose", hTL, HandleKind::TransportLayer, body);
}

// Reports 0 until TLUpdateInterfaceList has succeeded, in line with TLGetInterfaceID, which
// refuses every index until then.
SIMGENTL_EXPORT GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces)
{
    auto body = [&](Producer& producer, char&, std::string& details) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!piNumIfaces)
            return GC_ERR_INVALID_PARAMETER;
        if (Producer::Fails(producer.scenario.producer.faults, "TLGetNumInterfaces", &result))
            return result;
        *piNumIfaces = producer.interfacesListed ? static_cast<uint32_t>(producer.interfaces.size()) : 0;
        details = Format(" %u", *piNumIfaces);
        return GC_ERR_SUCCESS;
    };
    return Call<char>("TLGetNumInterfaces", hTL, HandleKind::TransportLayer, body);
}

SIMGENTL_EXPORT GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize)
{
    auto body = [&](Producer& producer, char&, std::string& details) -> GC_ERROR {
        details = Format(" %u", iIndex);
        GC_ERROR result = GC_ERR_SUCCESS;
        // Must come before the fault check, since the fault belongs to the interface at this
        // index. With two listed interfaces, 0 and 1 pass and 2 gets GC_ERR_INVALID_INDEX.
        if (!producer.interfacesListed || iIndex >= producer.interfaces.size())
            return GC_ERR_INVALID_INDEX;
        const SCENARIO_INTERFACE& item = *producer.interfaces[iIndex]->profile;
        return Producer::Fails(producer.interfaces[iIndex]->profile->faults, "id", &result)
                   ? result
                   : AnswerText(producer, item.id, sID, piSize);
    };
    return Call<char>("TLGetInterfaceID", hTL, HandleKind::TransportLayer, body);
}

SIMGENTL_EXPORT GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                            INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer& producer, char&, std::string& details) -> GC_ERROR {
        details = Format(" %s %d", Text(sIfaceID), iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        // Found by its ID and not by a handle, so the interface can be queried without being open;
        // being listed is enough.
        InterfaceState* item = ListedInterface(producer, sIfaceID);
        if (!item)
            return GC_ERR_INVALID_ID;
        return Producer::Fails(item->profile->faults, "info", &result)
                   ? result
                   : AnswerInterfaceInfo(producer, *item->profile, iInfoCmd, piType, pBuffer, piSize);
    };
    return Call<char>("TLGetInterfaceInfo", hTL, HandleKind::TransportLayer, body);
}

SIMGENTL_EXPORT GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface)
{
    auto body = [&](Producer& producer, char&, std::string& details) -> GC_ERROR {
        details = Format(" %s", Text(sIfaceID));
        GC_ERROR result = GC_ERR_SUCCESS;
        InterfaceState* item = ListedInterface(producer, sIfaceID);
        if (!item)
            return GC_ERR_INVALID_ID;
        if (!phIface)
            return GC_ERR_INVALID_PARAMETER;
        if (item->open)
            return GC_ERR_RESOURCE_IN_USE;
        if (Producer::Fails(item->profile->faults, "open", &result))
            return result;
        // The handle returned is the address of this InterfaceState, so the object has to stay
        // where it is as long as the interface is open. The checks above run from the caller's
        // mistakes to the scenario's fault, and *phIface is written only once nothing can refuse
        // any more.
        producer.OpenInterface(*item);
        *phIface = item;
        return GC_ERR_SUCCESS;
    };
    return Call<char>("TLOpenInterface", hTL, HandleKind::TransportLayer, body);
}

SIMGENTL_EXPORT GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout)
{
    auto body = [&](Producer& producer, char&, std::string& details) -> GC_ERROR {
        details = Format(" timeout=%" PRIu64, iTimeout);
        GC_ERROR result = GC_ERR_SUCCESS;
        if (Producer::Fails(producer.scenario.producer.faults, "TLUpdateInterfaceList", &result))
            return result;
        // Has to be read before the flag is set below. The first successful call reports a change,
        // and a repeated one reports none while the flag stays set. The caller may pass null if it
        // does not want to know; the timeout is only logged.
        if (pbChanged)
            *pbChanged = !producer.interfacesListed;
        producer.interfacesListed = true;
        return GC_ERR_SUCCESS;
    };
    return Call<char>("TLUpdateInterfaceList", hTL, HandleKind::TransportLayer, body);
}

SIMGENTL_EXPORT GC_ERROR IFClose(IF_HANDLE hIface)
{
    auto body = [](Producer& producer, InterfaceState& item, std::string&) -> GC_ERROR {
        producer.CloseInterface(item);
        return GC_ERR_SUCCESS;
    };
    return Call<InterfaceState>("IFClose", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                   size_t* piSize)
{
    auto body = [&](Producer& producer, InterfaceState& item, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        // Only the display name can be made to fail here. The other commands are answered even
        // when the scenario has a "display" fault, so a client can be tested with just that one
        // piece missing.
        if (iInfoCmd == INTERFACE_INFO_DISPLAYNAME && Producer::Fails(item.profile->faults, "display", &result))
            return result;
        return AnswerInterfaceInfo(producer, *item.profile, iInfoCmd, piType, pBuffer, piSize);
    };
    return Call<InterfaceState>("IFGetInfo", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices)
{
    // Counts the entries of item.listed, the same list that IFGetDeviceID indexes, so an index
    // below the count stays valid until the list is updated again.
    auto body = [&](Producer&, InterfaceState& item, std::string& details) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!piNumDevices)
            return GC_ERR_INVALID_PARAMETER;
        if (Producer::Fails(item.profile->faults, "count", &result))
            return result;
        *piNumDevices = static_cast<uint32_t>(item.listed.size());
        details = Format(" %u", *piNumDevices);
        return GC_ERR_SUCCESS;
    };
    return Call<InterfaceState>("IFGetNumDevices", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize)
{
    auto body = [&](Producer& producer, InterfaceState& item, std::string& details) -> GC_ERROR {
        details = Format(" %u", iIndex);
        GC_ERROR result = GC_ERR_SUCCESS;
        if (iIndex >= item.listed.size())
            return GC_ERR_INVALID_INDEX;
        // Two steps of indexing: iIndex is a position in the interface's list, and the entry there
        // is an index into the scenario's devices. With listed holding {2, 0}, iIndex 0 means
        // devices[2] and iIndex 1 means devices[0].
        SCENARIO_DEVICE& device = producer.scenario.devices[item.listed[iIndex]];
        return Producer::Fails(device.faults, "id", &result) ? result
                                                             : AnswerText(producer, device.id, sIDeviceID, piSize);
    };
    return Call<InterfaceState>("IFGetDeviceID", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout)
{
    auto body = [&](Producer& producer, InterfaceState& item, std::string& details) -> GC_ERROR {
        details = Format(" timeout=%" PRIu64, iTimeout);
        GC_ERROR result = GC_ERR_SUCCESS;
        // Checked before anything is updated, so a failed update leaves the device list as it was.
        if (Producer::Fails(item.profile->faults, "update", &result))
            return result;
        // Kept in a local because the update has to run even when the caller passes null for
        // pbChanged.
        const bool changed = producer.UpdateDeviceList(item);
        if (pbChanged)
            *pbChanged = changed;
        return GC_ERR_SUCCESS;
    };
    return Call<InterfaceState>("IFUpdateDeviceList", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                         INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    auto body = [&](Producer& producer, InterfaceState& item, std::string& details) -> GC_ERROR {
        details = Format(" %s %d", Text(sDeviceID), iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        size_t index = 0;
        // `index` means something only when this answers true; the preset 0 would otherwise point
        // at the scenario's first device. The device need not be open, and the `true` passed below
        // marks the question as coming from the interface, which matters for the timestamp
        // frequency.
        if (!producer.ListedDevice(item, sDeviceID, &index))
            return GC_ERR_INVALID_ID;
        return Producer::Fails(producer.scenario.devices[index].faults, DeviceInfoFault(iInfoCmd), &result)
                   ? result
                   : AnswerDeviceInfo(producer, index, true, iInfoCmd, piType, pBuffer, piSize);
    };
    return Call<InterfaceState>("IFGetDeviceInfo", hIface, HandleKind::Interface, body);
}

SIMGENTL_EXPORT GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                                      DEV_HANDLE* phDevice)
{
    auto body = [&](Producer& producer, InterfaceState& item, std::string& details) -> GC_ERROR {
        details = Format(" %s %d", Text(sDeviceID), iOpenFlags);
        GC_ERROR result = GC_ERR_SUCCESS;
        size_t index = 0;
        // Exclusive and control access count as control; any other flag is treated as read-only.
        // This selects the fault key, "openex" or "openro", and whether a busy device is refused:
        // a busy device can still be opened read-only, provided it is not already open here.
        const bool control = iOpenFlags == DEVICE_ACCESS_EXCLUSIVE || iOpenFlags == DEVICE_ACCESS_CONTROL;
        if (!phDevice)
            return GC_ERR_INVALID_PARAMETER;
        if (!producer.ListedDevice(item, sDeviceID, &index))
            return GC_ERR_INVALID_ID;
        if (Producer::Fails(producer.scenario.devices[index].faults, control ? "openex" : "openro", &result))
            return result;
        // Opened elsewhere (busy) for control, or already open here.
        if ((control && producer.scenario.devices[index].busy) || producer.OpenState(index))
            return GC_ERR_RESOURCE_IN_USE;
        *phDevice = producer.OpenDevice(item, index, iOpenFlags);
        return GC_ERR_SUCCESS;
    };
    return Call<InterfaceState>("IFOpenDevice", hIface, HandleKind::Interface, body);
}

// The port handle is the address of a member of the DeviceState and so differs from the device
// handle. The port calls resolve it under HandleKind::Port to the same DeviceState that this call
// finds under HandleKind::Device.
SIMGENTL_EXPORT GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!phRemoteDevice)
            return GC_ERR_INVALID_PARAMETER;
        if (DeviceFails(producer, device, "port", &result))
            return result;
        *phRemoteDevice = &device.port;
        return GC_ERR_SUCCESS;
    };
    return Call<DeviceState>("DevGetPort", hDevice, HandleKind::Device, body);
}

SIMGENTL_EXPORT GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        if (!piNumDataStreams)
            return GC_ERR_INVALID_PARAMETER;
        if (DeviceFails(producer, device, "streams", &result))
            return result;
        *piNumDataStreams = 1;
        return GC_ERR_SUCCESS;
    };
    return Call<DeviceState>("DevGetNumDataStreams", hDevice, HandleKind::Device, body);
}

SIMGENTL_EXPORT GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        details = Format(" %u", iIndex);
        GC_ERROR result = GC_ERR_SUCCESS;
        // Zero is the only index because DevGetNumDataStreams reports exactly one stream; the two
        // have to change together.
        if (iIndex != 0)
            return GC_ERR_INVALID_INDEX;
        return DeviceFails(producer, device, "streamid", &result)
                   ? result
                   : AnswerText(producer, STREAM_ID, sDataStreamID, piSize);
    };
    return Call<DeviceState>("DevGetDataStreamID", hDevice, HandleKind::Device, body);
}

SIMGENTL_EXPORT GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string&) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        // The null test comes first because strcmp must not be given a null pointer. Both a null
        // and an unknown ID are answered with GC_ERR_INVALID_ID.
        if (!sDataStreamID || std::strcmp(sDataStreamID, STREAM_ID) != 0)
            return GC_ERR_INVALID_ID;
        if (!phDataStream)
            return GC_ERR_INVALID_PARAMETER;
        // A device has at most one open stream. The next one can be opened only after
        // device.stream has been cleared.
        if (device.stream)
            return GC_ERR_RESOURCE_IN_USE;
        if (DeviceFails(producer, device, "openstream", &result))
            return result;
        *phDataStream = producer.OpenStream(device, STREAM_ID);
        return GC_ERR_SUCCESS;
    };
    return Call<DeviceState>("DevOpenDataStream", hDevice, HandleKind::Device, body);
}

SIMGENTL_EXPORT GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                    size_t* piSize)
{
    auto body = [&](Producer& producer, DeviceState& device, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        GC_ERROR result = GC_ERR_SUCCESS;
        // The `false` marks the question as coming from the open device, so the timestamp
        // frequency is answered only if the scenario places it with the device or with both.
        return DeviceFails(producer, device, "devinfo", &result)
                   ? result
                   : AnswerDeviceInfo(producer, device.device, false, iInfoCmd, piType, pBuffer, piSize);
    };
    return Call<DeviceState>("DevGetInfo", hDevice, HandleKind::Device, body);
}

SIMGENTL_EXPORT GC_ERROR DevClose(DEV_HANDLE hDevice)
{
    auto body = [&](Producer& producer, DeviceState&, std::string&) -> GC_ERROR {
        producer.CloseDevice(hDevice);
        return GC_ERR_SUCCESS;
    };
    return Call<DeviceState>("DevClose", hDevice, HandleKind::Device, body);
}

namespace
{

// A stream call under the producer's lock, unless the device's fault `fault` fires (null: none).
template <typename Body>
GC_ERROR StreamCall(const char* call, DS_HANDLE handle, const char* fault, Body body)
{
    // Adapts a body that takes only stream and details to the form Call expects. The producer is
    // not passed on, so calls that need it, such as DSClose, use Call directly.
    auto checked = [&](Producer&, DataStream& stream, std::string& details) -> GC_ERROR {
        GC_ERROR result = GC_ERR_SUCCESS;
        // When the fault fires, the body does not run and `details` stays empty. A DSQueueBuffer
        // failed by "queue" is therefore logged with the stream but without the buffer's name.
        return fault && stream.Fails(fault, &result) ? result : body(stream, details);
    };
    return Call<DataStream>(call, handle, HandleKind::Stream, checked);
}

}  // namespace

SIMGENTL_EXPORT GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                          BUFFER_HANDLE* phBuffer)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        const GC_ERROR result = stream.Announce(pBuffer, iSize, pPrivate, phBuffer);
        // The name can only be asked for after the announcement, which creates the handle, and
        // *phBuffer is read on success alone. The temporary string behind c_str() lives until the
        // end of the whole statement, so Format can still read it.
        details = Format(" %s %zu", result == GC_ERR_SUCCESS ? stream.BufferName(*phBuffer).c_str() : "-", iSize);
        return result;
    };
    return StreamCall("DSAnnounceBuffer", hDataStream, "announce", body);
}

SIMGENTL_EXPORT GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate,
                                                  BUFFER_HANDLE* phBuffer)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        const GC_ERROR result = stream.AllocAndAnnounce(iSize, pPrivate, phBuffer);
        details = Format(" %s %zu", result == GC_ERR_SUCCESS ? stream.BufferName(*phBuffer).c_str() : "-", iSize);
        return result;
    };
    return StreamCall("DSAllocAndAnnounceBuffer", hDataStream, "alloc", body);
}

SIMGENTL_EXPORT GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iOperation);
        return stream.Flush(iOperation);
    };
    return StreamCall("DSFlushQueue", hDataStream, "flush", body);
}

SIMGENTL_EXPORT GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        // The flags are only logged and have no influence on the stream; the number of frames is
        // passed to Start but does not appear in the log.
        details = Format(" %d", iStartFlags);
        return stream.Start(iNumToAcquire);
    };
    return StreamCall("DSStartAcquisition", hDataStream, "start", body);
}

SIMGENTL_EXPORT GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iStopFlags);
        return stream.Stop();
    };
    return StreamCall("DSStopAcquisition", hDataStream, "stop", body);
}

SIMGENTL_EXPORT GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, size_t* piSize)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %d", iInfoCmd);
        return stream.Info(iInfoCmd, piType, pBuffer, piSize);
    };
    return StreamCall("DSGetInfo", hDataStream, "streaminfo", body);
}

SIMGENTL_EXPORT GC_ERROR DSClose(DS_HANDLE hDataStream)
{
    // Uses Call because CloseStream belongs to the producer, so this call has no fault key. A
    // thread still waiting in EventGetData holds its own shared pointer to the stream, which
    // therefore outlives the close until that wait returns.
    auto body = [](Producer& producer, DataStream& stream, std::string&) -> GC_ERROR {
        producer.CloseStream(stream);
        return GC_ERR_SUCCESS;
    };
    return Call<DataStream>("DSClose", hDataStream, HandleKind::Stream, body);
}

SIMGENTL_EXPORT GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        // Named before the revocation, because afterwards the stream no longer knows the handle
        // and would answer "?". The null fault key means that the scenario cannot fail a
        // revocation through StreamCall.
        details = " " + stream.BufferName(hBuffer);
        return stream.Revoke(hBuffer, ppBuffer, ppPrivate);
    };
    return StreamCall("DSRevokeBuffer", hDataStream, nullptr, body);
}

SIMGENTL_EXPORT GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        // Set before the attempt, so that the log names the buffer even when Queue refuses it. A
        // handle that is not a buffer of this stream shows as "?".
        details = " " + stream.BufferName(hBuffer);
        return stream.Queue(hBuffer);
    };
    return StreamCall("DSQueueBuffer", hDataStream, "queue", body);
}

SIMGENTL_EXPORT GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                         INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    auto body = [&](DataStream& stream, std::string& details) -> GC_ERROR {
        details = Format(" %s %d", stream.BufferName(hBuffer).c_str(), iInfoCmd);
        return stream.BufferInfo(hBuffer, iInfoCmd, piType, pBuffer, piSize);
    };
    return StreamCall("DSGetBufferInfo", hDataStream, "bufferinfo", body);
}

// Unloading the library (dlclose by its last user, or the end of the process) closes what is still
// open and notes it in the call log.
__attribute__((destructor)) static void SimGenTLUnload()
{
    // Runs whether or not the client called GCCloseLib, so Destroy has to cope with a producer
    // that is still initialised as well as with one already closed.
    Producer::Destroy();
}
