// The test controls of the stand-in (SimUEyeControl.h).
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "SimUEyeControl.h"
#include "SimUEyeSystem.h"

// C linkage gives the plain names the header declares, and default visibility exports them even
// from a library built with hidden symbols.
#define SIMUEYE_CONTROL extern "C" __attribute__((visibility("default")))

using simueye::Camera;
using simueye::System;

namespace
{

// Returns the full length even when the copy is cut: ten characters into a buffer of size 4 give
// three characters, a terminator and the result 10. A null buffer or size 0 just asks for the
// length, and the check also keeps `size - 1` from wrapping.
unsigned CopyOut(const std::string& text, char* buffer, unsigned size)
{
    if (buffer && size > 0)
    {
        const size_t length = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
    }
    return static_cast<unsigned>(text.size());
}

// Runs `body` on camera `index` of the scenario with its lock held; 0 when there is no such camera.
template <typename Body>
int WithCamera(unsigned index, Body&& body)
{
    Camera* camera = nullptr;
    {
        // The table's lock is dropped before the camera's is taken, so waiting for a busy camera
        // does not block the table. The pointer outlives the lock because cameras are not
        // destroyed before the process ends.
        System& system = System::Instance();
        std::unique_lock<std::mutex> table = system.Lock();
        camera = system.At(index);
    }
    if (!camera)
        return 0;
    std::unique_lock<std::mutex> lock(camera->mutex);
    // A body that returns false gives the same 0 as a missing camera; callers cannot tell the two
    // apart.
    return body(*camera) ? 1 : 0;
}

using Reader = std::function<double(const Camera&)>;

// Built once on first use and not changed afterwards, so lookups need no lock. The readers
// themselves access camera fields and must run with that camera's mutex held.
const std::map<std::string, Reader>& Readers()
{
    static const std::map<std::string, Reader> readers = {
        {"open", [](const Camera& c) { return double(c.open); }},
        {"width", [](const Camera& c) { return double(c.width); }},
        {"height", [](const Camera& c) { return double(c.height); }},
        {"x", [](const Camera& c) { return double(c.x); }},
        {"y", [](const Camera& c) { return double(c.y); }},
        {"color_mode", [](const Camera& c) { return double(c.colorMode); }},
        {"pixel_clock", [](const Camera& c) { return double(c.pixelClock); }},
        {"fps", [](const Camera& c) { return c.fps; }},
        {"exposure", [](const Camera& c) { return c.exposureMs; }},
        {"gain", [](const Camera& c) { return double(c.gain); }},
        {"blacklevel", [](const Camera& c) { return double(c.blackLevel); }},
        {"gamma", [](const Camera& c) { return double(c.gammaOn); }},
        {"color_temperature", [](const Camera& c) { return double(c.temperature); }},
        {"rgb_model", [](const Camera& c) { return double(c.rgbModel); }},
        {"test_image", [](const Camera& c) { return double(c.testImage); }},
        {"trigger", [](const Camera& c) { return double(c.trigger); }},
        {"trigger_delay", [](const Camera& c) { return double(c.triggerDelay); }},
        {"registered", [](const Camera& c) { return double(c.memories.size()); }},
        {"sequence", [](const Camera& c) { return double(c.sequence.size()); }},
        {"locked",
         [](const Camera& c) {
             // Counted afresh from the buffers, so it covers locked buffers whether or not their
             // IDs are still in the queue.
             double locked = 0;
             for (const simueye::Memory& memory : c.memories)
                 locked += memory.locked ? 1 : 0;
             return locked;
         }},
        {"queued", [](const Camera& c) { return double(c.queue.size()); }},
        {"queue", [](const Camera& c) { return double(c.queueUp); }},
        {"capturing", [](const Camera& c) { return double(c.capturing); }},
        {"images", [](const Camera& c) { return double(c.images); }},
    };
    return readers;
}

}  // namespace

SIMUEYE_CONTROL unsigned SimUEye_LoadError(char* text, unsigned size)
{
    System& system = System::Instance();
    // Held until the text has been copied out, so that a reload cannot change it midway.
    std::unique_lock<std::mutex> table = system.Lock();
    return CopyOut(system.LoadError(), text, size);
}

SIMUEYE_CONTROL void SimUEye_Reset(void)
{
    System::Instance().Reset();
}

SIMUEYE_CONTROL int SimUEye_SetFailure(unsigned camera, const char* failure, int on)
{
    std::string key;
    simueye::Failure parsed;
    // Parsed before any lock is taken; a malformed text changes nothing and gives 0.
    if (!failure || !simueye::ParseFailure(failure, &key, &parsed))
        return 0;
    return WithCamera(camera, [&](Camera& c) {
        // Adding under an existing key replaces its code and remaining count. Removal goes by the
        // key alone, ignoring code and count, and succeeds even if no such failure was set.
        if (on)
            c.failures[key] = parsed;
        else
            c.failures.erase(key);
        return true;
    });
}

SIMUEYE_CONTROL int SimUEye_InjectWaitResult(unsigned camera, int result)
{
    return WithCamera(camera, [&](Camera& c) {
        // Holds a single result: a second injection before the first is taken replaces it, and
        // opening the camera discards it.
        c.injectedWait = result;
        c.imageReady.notify_all();
        return true;
    });
}

SIMUEYE_CONTROL int SimUEye_LoseConnection(unsigned camera)
{
    return WithCamera(camera, [](Camera& c) {
        // Sets the same flag and status as the scenario's own loss in MakeImage. `capturing` is
        // left alone, so it can still read 1 after the connection is gone.
        c.lost = true;
        c.deviceStatus = simueye::STATUS_CONNECTION_LOST;
        c.imageReady.notify_all();
        c.frameClock.notify_all();
        return true;
    });
}

SIMUEYE_CONTROL int SimUEye_AddCaptureStatus(unsigned camera, unsigned index, unsigned count)
{
    return WithCamera(camera, [&](Camera& c) {
        // The bound is the size of `detail`. Index 0xA2 (162) is the counter that MakeImage raises
        // when it finds no free buffer; an injected count adds to those real ones until the next
        // opening zeroes them.
        if (index >= 256)
            return false;
        c.detail[index] += count;
        return true;
    });
}

SIMUEYE_CONTROL int SimUEye_GetValue(unsigned camera, const char* name, double* value)
{
    // A null name takes the end iterator and so fails like an unknown one, before any camera is
    // locked; `value` then stays unwritten. Both lookups use the same static map, which makes the
    // iterators comparable.
    const auto reader = name ? Readers().find(name) : Readers().end();
    if (reader == Readers().end() || !value)
        return 0;
    return WithCamera(camera, [&](Camera& c) {
        *value = reader->second(c);
        return true;
    });
}

SIMUEYE_CONTROL int SimUEye_FrameOfBuffer(unsigned camera, const void* memory, uint64_t* frame)
{
    return WithCamera(camera, [&](Camera& c) {
        const simueye::Memory* registered = c.FindMemory(static_cast<const char*>(memory));
        // A registered buffer gives 0 until its first image, which keeps "nothing written" apart
        // from frame number 0. Numbers count lost images too: buffers holding 4 and 6 in
        // succession mean that image 5 found no free buffer.
        if (!registered || !registered->written || !frame)
            return false;
        *frame = registered->frame;
        return true;
    });
}

SIMUEYE_CONTROL unsigned SimUEye_CallLog(char* text, unsigned size)
{
    // The log can grow between a call that asks for the length and the one that copies, so compare
    // the second result with the buffer size as well.
    return CopyOut(System::Instance().CallLog(), text, size);
}

SIMUEYE_CONTROL void SimUEye_ClearCallLog(void)
{
    System::Instance().ClearCallLog();
}
