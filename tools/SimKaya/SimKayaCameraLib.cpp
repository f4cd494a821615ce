// The camera side of the stand-in's KYFGLib functions (opening, camera features, streams, buffers,
// acquisition) and the test controls of cameras: each takes the system's lock, finds its camera and
// leaves the work to System, Camera and the camera's feature table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#pragma GCC visibility push(default)
#include "KYFGLib.h"
#include "SimKayaControl.h"
#pragma GCC visibility pop

#include "FeatureTable.h"
#include "SimKayaSystem.h"

namespace
{

using simkaya::Camera;
using simkaya::Grabber;
using simkaya::Stream;
using simkaya::StreamBuffer;
using simkaya::System;

// The camera of a handle on an open grabber; null when there is none.
Camera* OpenGrabberCamera(CAMHANDLE handle)
{
    Grabber* grabber = nullptr;
    Camera* camera = nullptr;
    // Finding the camera is not enough: it counts as reachable only while its grabber has a
    // non-zero handle. The lookup comes first in the condition, so grabber is not dereferenced
    // when it fails.
    if (!System::Instance().CameraOf(handle, &grabber, &camera) || !grabber->handle)
        return nullptr;
    return camera;
}

// The camera of a handle that is open; null when there is none.
Camera* OpenCamera(CAMHANDLE handle)
{
    Camera* camera = OpenGrabberCamera(handle);
    // The pointer is only good while the caller holds the system lock, so the lock has to be taken
    // before this call and kept until the camera is no longer used.
    return camera && camera->open ? camera : nullptr;
}

// Runs body(lock, camera) with the system locked for a camera that is open.
template <typename Body>
FGSTATUS WithOpenCamera(CAMHANDLE handle, Body&& body)
{
    // The lock is taken before the handle is resolved and held until body returns, so the open
    // check still holds while body works. Body receives the lock itself because some System calls,
    // such as StopCamera and WaitWhileDelivering, need it passed on.
    auto lock = System::Lock();
    Camera* camera = OpenCamera(handle);
    return camera ? body(lock, *camera) : FGSTATUS_INVALID_HANDLE;
}

// Runs body(lock, camera, stream) with the system locked for an existing stream.
template <typename Body>
FGSTATUS WithStream(STREAM_HANDLE handle, Body&& body)
{
    auto lock = System::Lock();
    Camera* camera = nullptr;
    Stream* stream = System::Instance().StreamOf(handle, &camera);
    // The stream's existence is the only condition here; unlike WithOpenCamera, nothing tests
    // whether the camera is open.
    return stream ? body(lock, *camera, *stream) : FGSTATUS_INVALID_HANDLE;
}

// A camera feature write: the table decides, the event thread reports what changed.
template <typename Write>
FGSTATUS WriteCameraFeature(CAMHANDLE handle, const char* name, Write&& write)
{
    // This has to come before the std::string below is built, since constructing one from a null
    // pointer is undefined. It also means a null name is reported ahead of a bad handle.
    if (!name)
        return FGSTATUS_INVALID_ARGUMENT;
    return WithOpenCamera(handle, [&](std::unique_lock<std::mutex>&, Camera& camera) {
        // The table's setter answers only yes or no, so every refusal reaches the caller as the
        // same FGSTATUS_INVALID_VALUE, whatever its cause.
        const bool written = write(camera.Table(), std::string(name));
        // Woken after a refused write too, and still under the lock.
        System::Instance().Wake();
        return written ? FGSTATUS_OK : FGSTATUS_INVALID_VALUE;
    });
}

// A readable camera feature, copied; false when there is none.
bool ReadCameraFeature(CAMHANDLE handle, const char* name, FEATURE* feature)
{
    if (!name)
        return false;
    auto lock = System::Lock();
    Camera* camera = OpenCamera(handle);
    if (!camera)
        return false;
    const size_t index = camera->Table().Find(name);
    if (index == FeatureTable::NPOS)
        return false;
    *feature = camera->Table().Snapshot(index);
    // The snapshot is a copy, so callers can go on using it after the lock is released on return.
    // It has already been filled when an unreadable feature gives false, so callers must go by the
    // result and not by the contents.
    return feature->Readable();
}

// Answers an info query with one 64-bit value. On entry size holds the room at out, on success the
// bytes written: a caller offering 16 gets 8 back, while one offering 4 gets
// FGSTATUS_INVALID_ARGUMENT and finds both out and size unchanged.
FGSTATUS WriteInfo(uint64_t value, void* out, uint64_t* size)
{
    if (!out || !size || *size < sizeof(value))
        return FGSTATUS_INVALID_ARGUMENT;
    // Copied bytewise because out is an untyped pointer with no promise of alignment.
    std::memcpy(out, &value, sizeof(value));
    *size = sizeof(value);
    return FGSTATUS_OK;
}

// A camera of the simulated machine by device and index (open or not).
Camera* CameraAt(unsigned device, unsigned index)
{
    Grabber* grabber = System::Instance().Device(device);
    return grabber ? grabber->CameraAt(index) : nullptr;
}

// Turns a feature's current value into text. Booleans come out as their integer value, which
// WriteFeatureText accepts back, and enumerations as the name of the current entry.
std::string FeatureText(const FEATURE& feature)
{
    switch (feature.kind)
    {
    case FeatureKind::Integer:
    case FeatureKind::Boolean: return std::to_string(feature.intValue);
    case FeatureKind::Float: return simkaya::FormatFloat(feature.floatValue);
    case FeatureKind::Enumeration:
        // The entry is an index into entries, so it is checked against the size first; an index
        // outside the list gives an empty text.
        return feature.entry < feature.entries.size() ? feature.entries[feature.entry].name : "";
    case FeatureKind::String: return feature.text;
    default: return "";
    }
}

// A write of a value given as text, by the feature's kind, as the camera's own change.
bool WriteFeatureText(FeatureTable& table, const FEATURE& feature, const std::string& value)
{
    char* end = nullptr;
    switch (feature.kind)
    {
    case FeatureKind::Integer:
    case FeatureKind::Boolean:
    {
        // Base 0 lets the prefix choose the number base: "16" and "0x10" both give 16, while "010"
        // gives 8. Text left over after the number, as in "12x", leaves end short of the
        // terminator and the write is refused.
        const long long parsed = std::strtoll(value.c_str(), &end, 0);
        return end && *end == 0 && table.SetInt(feature.name, parsed);
    }
    case FeatureKind::Float:
    {
        const double parsed = std::strtod(value.c_str(), &end);
        return end && *end == 0 && table.SetFloat(feature.name, parsed);
    }
    case FeatureKind::Enumeration: return table.SetEnum(feature.name, value);
    // Kinds without a case are refused, strings among them, although FeatureText can read those.
    default: return false;
    }
}

}  // namespace

FGSTATUS KYFG_CameraOpen2(CAMHANDLE handle, const char*)
{
    auto lock = System::Lock();
    Grabber* grabber = nullptr;
    Camera* camera = nullptr;
    // The lookup is spelled out instead of using OpenGrabberCamera because the grabber itself is
    // needed below to ask about link power.
    if (!System::Instance().CameraOf(handle, &grabber, &camera) || !grabber->handle)
        return FGSTATUS_INVALID_HANDLE;
    // Tested before the simulated failure and the link, so a camera that is already open reports
    // busy even when "open" is set to fail.
    if (camera->open)
        return FGSTATUS_DEVICE_BUSY;
    if (camera->Fails("open") || !grabber->LinkPowered(camera->Profile().link))
        return FGSTATUS_DEVICE_NOT_FOUND;
    camera->open = true;
    return FGSTATUS_OK;
}

FGSTATUS KYFG_CameraClose(CAMHANDLE handle)
{
    auto lock = System::Lock();
    // Only the grabber has to be open here. A camera that is not open still reaches CloseCamera,
    // which decides the result.
    Camera* camera = OpenGrabberCamera(handle);
    if (!camera)
        return FGSTATUS_INVALID_HANDLE;
    return System::Instance().CloseCamera(lock, *camera);
}

FGSTATUS KYFG_SetCameraConfigurationParameterCallback(CAMHANDLE handle, KYFG_PARAMETER_CALLBACK callback, void* context)
{
    return WithOpenCamera(handle, [&](std::unique_lock<std::mutex>& lock, Camera& camera) {
        camera.parameterCallback = callback;
        // A null callback removes the registration, and its context goes with it so that no stale
        // pointer stays behind.
        camera.parameterContext = callback ? context : nullptr;
        // Removal also waits for deliveries, with the lock handed to the wait. The fields are
        // cleared first, so code that reads them from then on finds no callback.
        if (!callback)
            System::Instance().WaitWhileDelivering(lock);
        return FGSTATUS_OK;
    });
}

FGSTATUS KYFG_GetCameraConfigurationParameterDefinitions(CAMHANDLE handle)
{
    // Callback, context and definitions are copied out under the lock, then used after it is
    // released. Calling back with the lock held would deadlock as soon as the callback used
    // another KYFG function, because the mutex is not recursive. When the status is a failure,
    // definitions stays empty, so the loop does nothing and the null callback is not called.
    KYFG_PARAMETER_CALLBACK callback = nullptr;
    void* context = nullptr;
    std::vector<simkaya::Definition> definitions;
    const FGSTATUS status = WithOpenCamera(handle, [&](std::unique_lock<std::mutex>&, Camera& camera) {
        if (camera.Fails("definitions"))
            return FGSTATUS_OPERATION_FAILED;
        if (!camera.parameterCallback)
            return FGSTATUS_NO_CALLBACK;
        callback = camera.parameterCallback;
        context = camera.parameterContext;
        definitions = camera.FeatureDefinitions();
        return FGSTATUS_OK;
    });
    // The callback runs on the calling thread, without the lock.
    for (simkaya::Definition& definition : definitions)
        callback(context, definition.Descriptor(), 0);
    return status;
}

FGSTATUS KYFG_SetCameraValueBool(CAMHANDLE camera, const char* name, bool value)
{
    return WriteCameraFeature(
        camera, name, [&](FeatureTable& table, const std::string& feature) { return table.SetBool(feature, value); });
}

FGSTATUS KYFG_SetCameraValueInt(CAMHANDLE camera, const char* name, int64_t value)
{
    return WriteCameraFeature(
        camera, name, [&](FeatureTable& table, const std::string& feature) { return table.SetInt(feature, value); });
}

FGSTATUS KYFG_SetCameraValueFloat(CAMHANDLE camera, const char* name, double value)
{
    return WriteCameraFeature(
        camera, name, [&](FeatureTable& table, const std::string& feature) { return table.SetFloat(feature, value); });
}

FGSTATUS KYFG_SetCameraValueEnum_ByValueName(CAMHANDLE camera, const char* name, const char* valueName)
{
    if (!valueName)
        return FGSTATUS_INVALID_ARGUMENT;
    return WriteCameraFeature(camera, name, [&](FeatureTable& table, const std::string& feature) {
        return table.SetEnum(feature, valueName);
    });
}

// Serves commands only. The value must point to at least eight readable bytes holding the 64-bit
// integer 1; a 0 or a 2 is turned down before the camera is even looked up.
FGSTATUS KYFG_SetCameraValue(CAMHANDLE camera, const char* name, const void* value)
{
    if (!value)
        return FGSTATUS_INVALID_ARGUMENT;
    int64_t execute = 0;
    std::memcpy(&execute, value, sizeof(execute));
    if (execute != 1)
        return FGSTATUS_INVALID_VALUE;
    return WriteCameraFeature(camera, name,
                              [](FeatureTable& table, const std::string& feature) { return table.Execute(feature); });
}

// The value getters have no status to return: a closed camera, an unknown or unreadable feature
// and one of another kind all give false or 0, which a caller cannot tell from a real false or 0.
bool KYFG_GetCameraValueBool(CAMHANDLE camera, const char* name)
{
    FEATURE feature;
    return ReadCameraFeature(camera, name, &feature) && feature.kind == FeatureKind::Boolean && feature.intValue != 0;
}

int64_t KYFG_GetCameraValueInt(CAMHANDLE camera, const char* name)
{
    FEATURE feature;
    if (!ReadCameraFeature(camera, name, &feature))
        return 0;
    // Booleans can be read as integers too, but a float feature gives 0 and is not rounded.
    return feature.kind == FeatureKind::Integer || feature.kind == FeatureKind::Boolean ? feature.intValue : 0;
}

double KYFG_GetCameraValueFloat(CAMHANDLE camera, const char* name)
{
    FEATURE feature;
    return ReadCameraFeature(camera, name, &feature) && feature.kind == FeatureKind::Float ? feature.floatValue : 0.0;
}

int64_t KYFG_GetCameraValueEnum(CAMHANDLE camera, const char* name)
{
    FEATURE feature;
    if (!ReadCameraFeature(camera, name, &feature) || feature.kind != FeatureKind::Enumeration ||
        feature.entry >= feature.entries.size())
        return 0;
    // This is the number the entry stands for, not its position in the list.
    return feature.entries[feature.entry].value;
}

FGSTATUS KYFG_GetCameraValueStringCopy(CAMHANDLE camera, const char* name, char* buffer, size_t* size)
{
    // A null buffer is allowed only with a size of 0, which is how a caller asks for the length
    // needed.
    if (!size || (!buffer && *size > 0))
        return FGSTATUS_INVALID_ARGUMENT;
    FEATURE feature;
    if (!ReadCameraFeature(camera, name, &feature))
        return FGSTATUS_UNKNOWN_FEATURE;
    if (feature.kind != FeatureKind::String)
        return FGSTATUS_FEATURE_TYPE_MISMATCH;
    if (*size > 0)
    {
        // The size is at least 1 here, so the subtraction cannot wrap, and one byte stays free for
        // the terminator. With the text "Mono8" and a size of 4, the buffer receives "Mon" plus
        // the terminator, and size becomes 6. Truncation still returns FGSTATUS_OK, so the caller
        // has to compare the sizes.
        const size_t length = std::min(feature.text.size(), *size - 1);
        std::memcpy(buffer, feature.text.data(), length);
        buffer[length] = 0;
    }
    *size = feature.text.size() + 1;
    return FGSTATUS_OK;
}

FGSTATUS KYFG_StreamCreate(CAMHANDLE handle, STREAM_HANDLE* stream, uint32_t)
{
    if (!stream)
        return FGSTATUS_INVALID_ARGUMENT;
    return WithOpenCamera(handle, [&](std::unique_lock<std::mutex>&, Camera& camera) {
        if (camera.Fails("stream"))
            return FGSTATUS_OPERATION_FAILED;
        auto created = std::make_unique<Stream>();
        created->handle = System::Instance().NewStreamHandle();
        *stream = created->handle;
        // Streams are held through unique_ptr, so a Stream keeps its address when the vector
        // grows; the camera's running pointer depends on that.
        camera.streams.push_back(std::move(created));
        return FGSTATUS_OK;
    });
}

FGSTATUS KYFG_StreamDelete(STREAM_HANDLE handle)
{
    return WithStream(handle, [&](std::unique_lock<std::mutex>& lock, Camera& camera, Stream&) {
        return System::Instance().DeleteStream(lock, camera, handle);
    });
}

FGSTATUS KYFG_StreamBufferCallbackRegister(STREAM_HANDLE handle, KYFG_STREAM_BUFFER_CALLBACK callback, void* context)
{
    // Null is not a way to remove a callback; that goes through
    // KYFG_StreamBufferCallbackUnregister. Registering again replaces the previous callback and
    // context.
    if (!callback)
        return FGSTATUS_INVALID_ARGUMENT;
    return WithStream(handle, [&](std::unique_lock<std::mutex>&, Camera&, Stream& stream) {
        stream.callback = callback;
        stream.context = context;
        return FGSTATUS_OK;
    });
}

FGSTATUS KYFG_StreamBufferCallbackUnregister(STREAM_HANDLE handle, KYFG_STREAM_BUFFER_CALLBACK callback)
{
    return WithStream(handle, [&](std::unique_lock<std::mutex>& lock, Camera&, Stream& stream) {
        // A callback other than the registered one leaves the registration as it is, yet the call
        // still waits for deliveries and returns FGSTATUS_OK.
        if (stream.callback == callback)
        {
            stream.callback = nullptr;
            stream.context = nullptr;
        }
        System::Instance().WaitWhileDelivering(lock);
        return FGSTATUS_OK;
    });
}

FGSTATUS KYFG_StreamGetInfo(STREAM_HANDLE handle, uint32_t item, void* value, uint64_t* size, uint32_t* infoType)
{
    return WithStream(handle, [&](std::unique_lock<std::mutex>&, Camera& camera, Stream&) {
        if (infoType)
            *infoType = 0;
        simkaya::FrameGeometry geometry;
        switch (item)
        {
        case KY_STREAM_INFO_PAYLOAD_SIZE:
            // The geometry is worked out afresh from the feature table into a local, leaving the
            // one of a running acquisition alone. Without a usable size the query still succeeds
            // and reports a payload of 0.
            return WriteInfo(camera.Geometry(&geometry) ? geometry.payload : 0, value, size);
        case KY_STREAM_INFO_BUF_ALIGNMENT: return WriteInfo(camera.Profile().alignment, value, size);
        default: return FGSTATUS_INVALID_ARGUMENT;
        }
    });
}

// The memory stays the caller's: only its address is kept, so it must remain valid for as long as
// the stream may use the buffer.
FGSTATUS KYFG_BufferAnnounce(STREAM_HANDLE handle, void* data, uint64_t size, void* userContext,
                             STREAM_BUFFER_HANDLE* buffer)
{
    if (!data || size == 0 || !buffer)
        return FGSTATUS_INVALID_ARGUMENT;
    return WithStream(handle, [&](std::unique_lock<std::mutex>&, Camera& camera, Stream& stream) {
        if (camera.Fails("announce"))
            return FGSTATUS_OPERATION_FAILED;
        StreamBuffer announced;
        // The upper half is the stream handle and the lower half the buffer's position counted
        // from 1: the third buffer of stream 5 gets 0x500000003. Handles stay unique only as long
        // as buffers are appended and not removed one by one.
        announced.handle = (uint64_t(handle) << 32) | (stream.buffers.size() + 1);
        announced.data = static_cast<uint8_t*>(data);
        announced.size = size;
        announced.userContext = userContext;
        // Growing the vector can move its elements, so a StreamBuffer pointer must not be kept
        // across an announcement. The queue and the current buffer are indices for that reason
        // safe to keep.
        stream.buffers.push_back(announced);
        *buffer = announced.handle;
        return FGSTATUS_OK;
    });
}

FGSTATUS KYFG_BufferToQueue(STREAM_BUFFER_HANDLE handle, uint32_t)
{
    auto lock = System::Lock();
    Stream* stream = nullptr;
    StreamBuffer* buffer = System::Instance().BufferOf(handle, &stream);
    Camera* camera = nullptr;
    // The buffer lookup yields only the stream, so the camera is found through the stream's
    // handle. The short circuit matters, since stream is still null when no buffer was found.
    if (!buffer || !System::Instance().StreamOf(stream->handle, &camera))
        return FGSTATUS_INVALID_HANDLE;
    if (camera->Fails("queue"))
        return FGSTATUS_OPERATION_FAILED;
    // The distance from the start of the vector is the index, which is valid because buffer points
    // into this same stream's buffers.
    const size_t index = static_cast<size_t>(buffer - stream->buffers.data());
    // Keeps one buffer from being in use twice, which would have two fills write to the same
    // memory.
    if (stream->Holds(index))
        return FGSTATUS_BUFFER_ALREADY_QUEUED;
    stream->queue.push_back(index);
    return FGSTATUS_OK;
}

FGSTATUS KYFG_BufferGetInfo(STREAM_BUFFER_HANDLE handle, uint32_t item, void* value, uint64_t* size, uint32_t* infoType)
{
    auto lock = System::Lock();
    Stream* stream = nullptr;
    StreamBuffer* buffer = System::Instance().BufferOf(handle, &stream);
    Camera* camera = nullptr;
    if (!buffer || !System::Instance().StreamOf(stream->handle, &camera))
        return FGSTATUS_INVALID_HANDLE;
    if (infoType)
        *infoType = 0;
    switch (item)
    {
    case KY_STREAM_BUFFER_INFO_USER_PTR:
        // The pointer is widened to 64 bits, so the caller needs eight bytes of room even where
        // pointers are smaller.
        return WriteInfo(reinterpret_cast<uintptr_t>(buffer->userContext), value, size);
    case KY_STREAM_BUFFER_INFO_TIMESTAMP:
        if (camera->Fails("timestamp"))
            return FGSTATUS_OPERATION_FAILED;
        // Nanoseconds; the value is 0 until a timestamp has been set.
        return WriteInfo(buffer->timestamp, value, size);
    default: return FGSTATUS_INVALID_ARGUMENT;
    }
}

FGSTATUS KYFG_CameraStart(CAMHANDLE handle, STREAM_HANDLE streamHandle, uint32_t frames)
{
    return WithOpenCamera(handle, [&](std::unique_lock<std::mutex>&, Camera& camera) {
        Stream* stream = camera.FindStream(streamHandle);
        // The simulated failure applies only to a stream that exists on this camera, so a wrong
        // stream handle gives FGSTATUS_INVALID_HANDLE even when "start" is set to fail.
        if (stream && camera.Fails("start"))
            return FGSTATUS_OPERATION_FAILED;
        return stream ? System::Instance().StartCamera(camera, *stream, frames) : FGSTATUS_INVALID_HANDLE;
    });
}

FGSTATUS KYFG_CameraStop(CAMHANDLE handle)
{
    return WithOpenCamera(handle, [&](std::unique_lock<std::mutex>& lock, Camera& camera) {
        System::Instance().StopCamera(lock, camera);
        // Stopping has no failure of its own: an open camera gets FGSTATUS_OK whether or not it
        // was started.
        return FGSTATUS_OK;
    });
}

int SimKaya_GetCameraFeature(unsigned device, unsigned index, const char* name, char* text, unsigned size)
{
    auto lock = System::Lock();
    Camera* camera = CameraAt(device, index);
    if (!camera || !name)
        return 0;
    const size_t feature = camera->Table().Find(name);
    if (feature == FeatureTable::NPOS)
        return 0;
    // Readable() is not consulted, so a test can see the value of a feature that the KYFG getters
    // refuse.
    simkaya::CopyText(FeatureText(camera->Table().Snapshot(feature)), text, size);
    return 1;
}

int SimKaya_SetCameraFeature(unsigned device, unsigned index, const char* name, const char* value)
{
    auto lock = System::Lock();
    Camera* camera = CameraAt(device, index);
    if (!camera || !name || !value)
        return 0;
    const size_t feature = camera->Table().Find(name);
    if (feature == FeatureTable::NPOS)
        return 0;
    // The snapshot supplies the kind that decides how the text is parsed, as well as the name to
    // write to.
    const bool written = WriteFeatureText(camera->Table(), camera->Table().Snapshot(feature), value);
    System::Instance().Wake();
    return written;
}

int SimKaya_SetCameraFloatLimits(unsigned device, unsigned index, const char* name, double value, double max)
{
    auto lock = System::Lock();
    Camera* camera = CameraAt(device, index);
    // Existence is checked up front because the call below reports nothing back that is used here.
    if (!camera || !name || camera->Table().Find(name) == FeatureTable::NPOS)
        return 0;
    camera->Table().SetFloatValueAndMax(name, value, max);
    System::Instance().Wake();
    return 1;
}

int SimKaya_GetCameraGrabberFeature(unsigned device, unsigned index, const char* name, char* text, unsigned size)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().Device(device);
    std::string value;
    // The value is read through the grabber, with an empty selector and the camera's index to pick
    // whose feature is meant. The tests run left to right, so the grabber and the name are known
    // to be non-null before they are used.
    if (!grabber || !name || !grabber->CameraAt(index) || !grabber->ReadText(name, "", &value, static_cast<int>(index)))
        return 0;
    simkaya::CopyText(value, text, size);
    return 1;
}

int SimKaya_SetCameraGrabberFeature(unsigned device, unsigned index, const char* name, const char* value)
{
    auto lock = System::Lock();
    Grabber* grabber = System::Instance().Device(device);
    // The chain stops at the first missing piece, so nothing is written unless the device, both
    // texts and the camera all exist.
    const bool written = grabber && name && value && grabber->CameraAt(index) &&
                         grabber->WriteText(name, "", value, static_cast<int>(index));
    System::Instance().Wake();
    return written;
}

int SimKaya_SetCameraFailure(unsigned device, unsigned index, const char* failure, int on)
{
    auto lock = System::Lock();
    Camera* camera = CameraAt(device, index);
    // Only known failure names are accepted, so a misspelt one returns 0 to the test and does not
    // become a failure that never triggers.
    if (!camera || !failure || !simkaya::IsCameraFailure(failure))
        return 0;
    // The failure stays in force until it is switched off; the calls that check it do not use it
    // up.
    camera->SetFailure(failure, on != 0);
    return 1;
}

int SimKaya_CameraState(unsigned device, unsigned index)
{
    auto lock = System::Lock();
    const Camera* camera = CameraAt(device, index);
    if (!camera)
        return -1;
    // Started is tested first and so wins over open: 2 is acquiring, 1 open, 0 closed, and -1
    // above means there is no such camera.
    return camera->started ? 2 : camera->open ? 1 : 0;
}

unsigned SimKaya_QueuedBuffers(unsigned device, unsigned index)
{
    auto lock = System::Lock();
    Camera* camera = CameraAt(device, index);
    if (!camera)
        return 0;
    unsigned queued = 0;
    // The buffer being filled is counted along with the waiting ones: three queued and one current
    // make 4. Index 0 is a real buffer, hence the test for >= 0. Buffers announced but not queued
    // are left out.
    for (const auto& stream : camera->streams)
        queued += static_cast<unsigned>(stream->queue.size()) + (stream->current >= 0 ? 1 : 0);
    return queued;
}
