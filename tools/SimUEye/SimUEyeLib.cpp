// The uEye API calls of the stand-in (see uEyeApi.h for the contract and SimUEyeControl.h for the
// simulated behaviour).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "SimUEyeSystem.h"
#include "uEyeApi.h"

// C linkage keeps the function names unmangled, so a caller built against the C API finds them by
// name. Default visibility exports them even when the library is built with hidden symbols.
#define SIMUEYE_API extern "C" __attribute__((visibility("default")))

using simueye::Camera;
using simueye::Memory;
using simueye::Number;
using simueye::System;

namespace
{

// Runs `body` on the open camera of `handle` with its lock held, unless a failure of the call (and
// command; -1 for none) answers first. A non-empty `logText` goes to the call log with the result.
template <typename Body>
int OnCamera(HIDS handle, const char* call, int command, const std::string& logText, Body&& body)
{
    // A handle without a camera, or one whose camera is not open, ends here with IS_NO_SUCCESS and
    // leaves no log entry, because the log text is used further down.
    Camera* camera = System::Instance().ByHandle(handle);
    if (!camera)
        return IS_NO_SUCCESS;
    // A unique_lock rather than a lock_guard, because the body receives it: is_WaitForNextImage
    // has to release it while it sleeps on a condition variable. Bodies that do not wait leave the
    // argument unnamed.
    std::unique_lock<std::mutex> lock(camera->mutex);
    if (!camera->open)
        return IS_NO_SUCCESS;
    int result = IS_SUCCESS;
    // A failure taken here replaces the body completely, so the camera state stays as it was and
    // the caller's output arguments are not written. It also comes before the argument checks
    // inside the body, so a null pointer does not hide it.
    if (!camera->TakeFailure(call, command, &result))
        result = body(*camera, lock);
    // The entry is written after the body, since it carries the result, and a call answered by a
    // failure is logged as well. Read-only calls pass an empty text to stay out of the log.
    if (!logText.empty())
        System::Instance().LogCall(camera->index, logText, result);
    return result;
}

// Builds the log form of a call, with the prefix added here and the arguments joined by a comma
// and a space. Text("AOI", {"1", "2"}) gives "is_AOI(1, 2)", and an empty list gives
// "is_ExitCamera()" for "ExitCamera".
std::string Text(const char* call, std::initializer_list<std::string> arguments)
{
    std::string text = std::string("is_") + call + "(";
    bool first = true;
    for (const std::string& argument : arguments)
    {
        text += (first ? "" : ", ") + argument;
        first = false;
    }
    return text + ")";
}

// The 64-bit parameter takes int and uint32_t alike without changing the value, so a uint32_t of
// 3000000000 is logged as that number and not as a negative one.
std::string Int(int64_t value)
{
    return std::to_string(value);
}

// Copies a scenario text into a record field; a text as long as the field fills it without a NUL.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text)
{
    // Clearing first makes the rest of the field zero bytes after a short text, so no earlier
    // content of the caller's record shows through. In a field of 16, a text of 3 characters is
    // followed by 13 zeros, and one of 20 is cut to its first 16.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Tells whether the caller's buffer exists and is at least as large as needed; a larger one is
// accepted. It has to hold before `param` is cast and read, also when that is done just to build a
// log text.
bool Fits(unsigned size, size_t needed, const void* param)
{
    return param && size >= needed;
}

}  // namespace

// Refreshes the camera table and counts it under one hold of the table lock, so the number matches
// the table just read. The refresh runs even when a failure then answers, and in that case `count`
// is left untouched.
SIMUEYE_API int is_GetNumberOfCameras(int* count)
{
    if (!count)
        return IS_INVALID_PARAMETER;
    System& system = System::Instance();
    std::unique_lock<std::mutex> table = system.Lock();
    system.Refresh();
    int code = IS_SUCCESS;
    if (system.TakeSystemFailure("GetNumberOfCameras", &code))
        return code;
    *count = static_cast<int>(system.Count());
    return IS_SUCCESS;
}

// Fills the caller's list from the table as it stands, without a refresh of its own. `count` is
// the capacity on entry and the number of cameras on return: with 2 cameras, a capacity of 5 comes
// back as 2, while a capacity of 1 is refused before anything is written.
SIMUEYE_API int is_GetCameraList(UEYE_CAMERA_LIST* list)
{
    if (!list)
        return IS_INVALID_PARAMETER;
    System& system = System::Instance();
    std::unique_lock<std::mutex> table = system.Lock();
    int code = IS_SUCCESS;
    if (system.TakeSystemFailure("GetCameraList", &code))
        return code;
    if (list->count < system.Count())
        return IS_INVALID_PARAMETER;
    list->count = system.Count();
    for (unsigned i = 0; i < system.Count(); ++i)
    {
        Camera& camera = *system.At(i);
        // The camera lock is taken inside the table lock. Code that needs both has to keep this
        // order, or two threads could block each other.
        std::lock_guard<std::mutex> guard(camera.mutex);
        UEYE_CAMERA_INFO& info = list->info[i];
        std::memset(&info, 0, sizeof(info));
        info.cameraId = camera.profile.cameraId;
        info.deviceId = camera.profile.deviceId;
        // The same numbering as in is_GetSensorInfo; the two must change together, or a camera
        // would report different sensors in the list and after opening.
        info.sensorId = camera.profile.bayer ? 2 : 1;
        // The conditional applies to the whole `||` expression: the camera counts as in use when
        // it is open through this library or when its profile says so.
        info.inUse = camera.open || camera.profile.inUse ? 1 : 0;
        CopyField(info.serialNumber, camera.profile.serial);
        CopyField(info.model, camera.profile.model);
        CopyField(info.fullModelName, camera.profile.fullModel);
    }
    return IS_SUCCESS;
}

// Does not go through OnCamera, because a camera may be asked for its device information before it
// is opened. The flag bit is masked off, so a device id is accepted with or without it. The call
// is not logged.
SIMUEYE_API int is_DeviceInfo(HIDS deviceId, unsigned command, void* param, unsigned size)
{
    Camera* camera = System::Instance().ByDeviceId(deviceId & ~IS_USE_DEVICE_ID);
    if (!camera)
        return IS_NO_SUCCESS;
    std::lock_guard<std::mutex> guard(camera->mutex);
    int code = IS_SUCCESS;
    if (camera->TakeFailure("DeviceInfo", -1, &code))
        return code;
    if (command != IS_DEVICE_INFO_CMD_GET_DEVICE_INFO || !Fits(size, sizeof(UEYE_DEVICE_INFO), param))
        return IS_INVALID_PARAMETER;
    UEYE_DEVICE_INFO* info = static_cast<UEYE_DEVICE_INFO*>(param);
    std::memset(info, 0, sizeof(*info));
    // Writes the address with the highest byte first: i = 0 shifts by 40 bits and i = 5 by 0. A
    // profile value of 0x010203040506 gives mac[0] = 0x01 and mac[5] = 0x06.
    for (unsigned i = 0; i < 6; ++i)
        info->mac[i] = static_cast<uint8_t>(camera->profile.mac >> (8 * (5 - i)));
    return IS_SUCCESS;
}

// Opens a camera and so cannot use OnCamera, which demands an open one. `handle` goes in as an id
// combined with flags and comes back as the camera id that later calls pass; on failure it keeps
// the request.
SIMUEYE_API int is_InitCamera(HIDS* handle, void*)
{
    if (!handle)
        return IS_INVALID_PARAMETER;
    // Copied before anything is written, because `*handle` is overwritten on success while the
    // flags and the log entry still need the requested value.
    const HIDS request = *handle;
    System& system = System::Instance();
    // The low 15 bits carry the id, and the flag decides whether it is looked up as a device id or
    // as a camera id. An id that matches no camera returns without a log entry, as there is no
    // camera to log it under.
    Camera* camera =
        request & IS_USE_DEVICE_ID ? system.ByDeviceId(request & 0x7FFF) : system.ByCameraId(request & 0x7FFF);
    if (!camera)
        return IS_NO_SUCCESS;
    std::lock_guard<std::mutex> guard(camera->mutex);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", request);
    int result = IS_SUCCESS;
    // A camera that wants its firmware is opened once the caller allows the upload.
    const auto failure = camera->failures.find("InitCamera");
    // True when the caller allows the upload and the pending failure is the request for firmware.
    // With any other failure code the flag changes nothing, and the failure is taken as usual
    // below.
    const bool uploadAnswered = (request & IS_ALLOW_FIRMWARE_UPLOAD) != 0 && failure != camera->failures.end() &&
                                failure->second.code == IS_FIRMWARE_UPLOAD_NEEDED;
    // The short circuit skips TakeFailure when the upload was allowed, so this call neither
    // reports nor takes that entry. The open can still be refused if the camera is already open,
    // is marked in use by its profile or is not present.
    if (uploadAnswered || !camera->TakeFailure("InitCamera", -1, &result))
        result = camera->open || camera->profile.inUse || !camera->present ? IS_NO_SUCCESS : IS_SUCCESS;
    if (result == IS_SUCCESS)
    {
        // The state is reset before the camera is marked open. Both happen under the camera lock,
        // so another call cannot find an open camera with settings from an earlier session.
        camera->ResetForOpen();
        camera->open = true;
        *handle = camera->profile.cameraId;
    }
    // Refused opens are logged too, with the request in hexadecimal so that its flag bits can be
    // read.
    system.LogCall(camera->index, Text("InitCamera", {hex}), result);
    return result;
}

SIMUEYE_API int is_ExitCamera(HIDS handle)
{
    // Close receives the held lock itself, as StopCapture does in is_StopLiveVideo. The log entry
    // is still written afterwards, although the camera was closed in between.
    return OnCamera(handle, "ExitCamera", -1, Text("ExitCamera", {}), [](Camera& camera, auto& lock) {
        camera.Close(lock);
        return IS_SUCCESS;
    });
}

// Changes no state. The index doubles as the command, so a failure can be aimed at one status
// index. The value is logged as a signed number, so an unsigned long with all bits set appears as
// -1.
SIMUEYE_API int is_CameraStatus(HIDS handle, int index, unsigned long value)
{
    return OnCamera(handle, "CameraStatus", index, Text("CameraStatus", {Int(index), Int(long(value))}),
                    [](Camera&, auto&) { return IS_SUCCESS; });
}

// Accepted and logged without any effect on the camera.
SIMUEYE_API int is_EnableAutoExit(HIDS handle, int mode)
{
    return OnCamera(handle, "EnableAutoExit", -1, Text("EnableAutoExit", {Int(mode)}),
                    [](Camera&, auto&) { return IS_SUCCESS; });
}

SIMUEYE_API int is_GetSensorInfo(HIDS handle, UEYE_SENSOR_INFO* info)
{
    // The check for a null `info` sits inside the body, so a closed camera or a pending failure
    // answers before it. The same order holds for the other calls that check their pointers in the
    // body.
    return OnCamera(handle, "GetSensorInfo", -1, "", [&](Camera& camera, auto&) {
        if (!info)
            return IS_INVALID_PARAMETER;
        // Cleared first, so fields that are not set below read as zero.
        std::memset(info, 0, sizeof(*info));
        info->sensorId = camera.profile.bayer ? 2 : 1;
        std::snprintf(info->sensorName, sizeof(info->sensorName), "%s", camera.profile.bayer ? "SIMC" : "SIMM");
        info->colorMode = camera.profile.bayer ? IS_COLORMODE_BAYER : IS_COLORMODE_MONOCHROME;
        info->maxWidth = static_cast<uint32_t>(camera.profile.width);
        info->maxHeight = static_cast<uint32_t>(camera.profile.height);
        info->masterGain = camera.profile.masterGain ? 1 : 0;
        info->upperLeftBayerPixel = static_cast<char>(camera.profile.bayerStart);
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_AOI(HIDS handle, unsigned command, void* param, unsigned size)
{
    // The text is built before OnCamera runs, so `param` must be checked here as well as in the
    // body. A set with a buffer that is missing or too small gets no log entry and is then refused
    // by the body.
    const bool sets = command == IS_AOI_IMAGE_SET_POS || command == IS_AOI_IMAGE_SET_SIZE;
    std::string text;
    if (sets && Fits(size, sizeof(IS_SIZE_2D), param))
    {
        const int32_t* pair = static_cast<const int32_t*>(param);
        text = Text("AOI", {Int(command), Int(pair[0]), Int(pair[1])});
    }
    return OnCamera(handle, "AOI", int(command), text, [&](Camera& camera, auto&) {
        if (!Fits(size, sizeof(IS_SIZE_2D), param))
            return IS_INVALID_PARAMETER;
        // The buffer is treated as two consecutive 32-bit numbers, x and y for a position, width
        // and height for a size, in that order for sets and gets.
        int32_t* pair = static_cast<int32_t*>(param);
        switch (command)
        {
        case IS_AOI_IMAGE_SET_POS:
            // The position is checked against the current size: on a sensor 1000 wide with an area
            // 400 wide, x = 600 is accepted and x = 601 refused. A caller that wants a smaller
            // area further to the right has to set the size first.
            if (pair[0] < 0 || pair[1] < 0 || pair[0] + camera.width > camera.profile.width ||
                pair[1] + camera.height > camera.profile.height)
                return IS_INVALID_PARAMETER;
            camera.x = pair[0];
            camera.y = pair[1];
            return IS_SUCCESS;
        case IS_AOI_IMAGE_SET_SIZE:
            // A size must be a whole multiple of the profile's steps and fit the sensor; it is
            // refused rather than rounded. With a width step of 8, 640 passes and 644 does not.
            if (pair[0] <= 0 || pair[1] <= 0 || pair[0] > camera.profile.width || pair[1] > camera.profile.height ||
                pair[0] % camera.profile.widthStep != 0 || pair[1] % camera.profile.heightStep != 0)
                return IS_INVALID_PARAMETER;
            camera.width = pair[0];
            camera.height = pair[1];
            // Growing the area can push it over the sensor's edge, so the position is pulled back.
            // On a sensor 1000 wide, an area at x = 600 that becomes 800 wide moves to x = 200.
            // This keeps position plus size within the sensor, as the position command also
            // requires.
            camera.x = std::min(camera.x, camera.profile.width - camera.width);
            camera.y = std::min(camera.y, camera.profile.height - camera.height);
            // The setters for image size, pixel clock and frame rate call FollowTiming once the
            // new value is stored. A new setter that affects timing needs the same call in the
            // same place.
            camera.FollowTiming();
            return IS_SUCCESS;
        case IS_AOI_IMAGE_GET_SIZE:
            pair[0] = camera.width;
            pair[1] = camera.height;
            return IS_SUCCESS;
        case IS_AOI_IMAGE_GET_SIZE_MAX:
            pair[0] = camera.profile.width;
            pair[1] = camera.profile.height;
            return IS_SUCCESS;
        case IS_AOI_IMAGE_GET_SIZE_INC:
            pair[0] = camera.profile.widthStep;
            pair[1] = camera.profile.heightStep;
            return IS_SUCCESS;
        default: return IS_INVALID_PARAMETER;
        }
    });
}

// Only "disabled" is accepted, so there is nothing to store; another mode is refused but still
// logged. is_SetDisplayMode treats its one accepted mode the same way.
SIMUEYE_API int is_SetBinning(HIDS handle, int mode)
{
    return OnCamera(handle, "SetBinning", -1, Text("SetBinning", {Int(mode)}),
                    [&](Camera&, auto&) { return mode == IS_BINNING_DISABLE ? IS_SUCCESS : IS_INVALID_PARAMETER; });
}

SIMUEYE_API int is_SetDisplayMode(HIDS handle, int mode)
{
    return OnCamera(handle, "SetDisplayMode", -1, Text("SetDisplayMode", {Int(mode)}),
                    [&](Camera&, auto&) { return mode == IS_SET_DM_DIB ? IS_SUCCESS : IS_INVALID_PARAMETER; });
}

SIMUEYE_API int is_SetColorMode(HIDS handle, int mode)
{
    // A query shares this entry point with the setter and is kept out of the log by its empty
    // text.
    const std::string text = mode == IS_GET_STATUS ? "" : Text("SetColorMode", {Int(mode)});
    return OnCamera(handle, "SetColorMode", -1, text, [&](Camera& camera, auto&) {
        // A query returns the mode itself in place of a status code. The lambda's return type is
        // deduced, so `colorMode` must keep the type of the codes returned beside it.
        if (mode == IS_GET_STATUS)
            return camera.colorMode;
        const std::vector<int>& modes = camera.profile.converters;
        // Only modes listed among the profile's converters can be set, the same list
        // is_GetColorConverter reports from.
        if (std::find(modes.begin(), modes.end(), mode) == modes.end())
            return IS_INVALID_PARAMETER;
        camera.colorMode = mode;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_GetColorConverter(HIDS handle, int colorMode, int* current, int* supported, int* defaultMode)
{
    // The colour mode is passed as the command, so a failure can be tied to the query for a single
    // mode.
    return OnCamera(handle, "GetColorConverter", colorMode, "", [&](Camera& camera, auto&) {
        // A mode with no known bit depth is an error, whereas a known mode that the profile does
        // not offer succeeds and reports 0. Callers can therefore probe modes one by one.
        if (!current || !supported || !defaultMode || simueye::ColorModeBits(colorMode) == 0)
            return IS_INVALID_PARAMETER;
        const std::vector<int>& modes = camera.profile.converters;
        const bool offered = std::find(modes.begin(), modes.end(), colorMode) != modes.end();
        *current = *defaultMode = offered ? IS_CONV_MODE_SUPPORTED : 0;
        *supported = offered ? IS_CONV_MODE_SUPPORTED : 0;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_PixelClock(HIDS handle, unsigned command, void* param, unsigned size)
{
    // `sets` guards the read of `param` in the next statement. It does not decide whether the set
    // succeeds; the body checks the buffer again.
    const bool sets = command == IS_PIXELCLOCK_CMD_SET && Fits(size, sizeof(uint32_t), param);
    const std::string text = sets ? Text("PixelClock", {Int(command), Int(*static_cast<uint32_t*>(param))}) : "";
    return OnCamera(handle, "PixelClock", int(command), text, [&](Camera& camera, auto&) {
        uint32_t* values = static_cast<uint32_t*>(param);
        const simueye::ValueRange& range = camera.profile.pixelClock;
        switch (command)
        {
        case IS_PIXELCLOCK_CMD_GET_RANGE:
            // The range needs room for three values, minimum, maximum and step, so 12 bytes; a
            // buffer that is large enough for the plain get is refused here.
            if (!Fits(size, 3 * sizeof(uint32_t), param))
                return IS_INVALID_PARAMETER;
            // A camera without a clock range refuses this query with IS_NO_SUCCESS and a set with
            // IS_INVALID_PARAMETER, while the current clock can still be read.
            if (!camera.profile.pixelClockRange)
                return IS_NO_SUCCESS;
            values[0] = uint32_t(range.minimum);
            values[1] = uint32_t(range.maximum);
            values[2] = uint32_t(range.step);
            return IS_SUCCESS;
        case IS_PIXELCLOCK_CMD_GET:
            if (!Fits(size, sizeof(uint32_t), param))
                return IS_INVALID_PARAMETER;
            values[0] = uint32_t(camera.pixelClock);
            return IS_SUCCESS;
        case IS_PIXELCLOCK_CMD_SET:
        {
            if (!Fits(size, sizeof(uint32_t), param) || !camera.profile.pixelClockRange)
                return IS_INVALID_PARAMETER;
            const int64_t value = values[0];
            // At least 1, because the step is used as a divisor below. A profile step of 0 thus
            // lets every whole number within the range pass.
            const int64_t step = std::max<int64_t>(range.step, 1);
            // Steps are counted from the minimum and not from zero: with a minimum of 7 and a step
            // of 5, 12 is accepted and 10 refused.
            if (value < range.minimum || value > range.maximum || (value - range.minimum) % step != 0)
                return IS_INVALID_PARAMETER;
            camera.pixelClock = value;
            camera.FollowTiming();
            return IS_SUCCESS;
        }
        default: return IS_INVALID_PARAMETER;
        }
    });
}

SIMUEYE_API int is_GetFrameTimeRange(HIDS handle, double* minimum, double* maximum, double* interval)
{
    // The shortest time is asked from the camera at each call, as its settings may have moved it,
    // and is capped at the longest one so that the minimum reported never exceeds the maximum.
    return OnCamera(handle, "GetFrameTimeRange", -1, "", [&](Camera& camera, auto&) {
        if (!minimum || !maximum || !interval)
            return IS_INVALID_PARAMETER;
        *minimum = std::min(camera.ShortestFrameTime(), simueye::LONGEST_FRAME_TIME);
        *maximum = simueye::LONGEST_FRAME_TIME;
        *interval = simueye::FRAME_TIME_STEP;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_GetFramesPerSecond(HIDS handle, double* fps)
{
    return OnCamera(handle, "GetFramesPerSecond", -1, "", [&](Camera& camera, auto&) {
        if (!fps)
            return IS_INVALID_PARAMETER;
        *fps = camera.fps;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_SetFrameRate(HIDS handle, double fps, double* newFps)
{
    // One special rate value turns the call into a query, which is not logged and changes nothing.
    const bool reads = fps == IS_GET_FRAMERATE;
    return OnCamera(handle, "SetFrameRate", -1, reads ? "" : Text("SetFrameRate", {Number(fps)}),
                    [&](Camera& camera, auto&) {
                        // Written as a negated comparison so that NaN is refused along with zero
                        // and negative rates. A query passes through the same test, so
                        // IS_GET_FRAMERATE has to be a positive number. Without `newFps` a set is
                        // refused before the rate changes.
                        if (!newFps || !(fps > 0))
                            return IS_INVALID_PARAMETER;
                        if (!reads)
                        {
                            camera.fps = fps;
                            // Runs before the rate is handed back, so `newFps` receives the
                            // camera's rate as it stands after the timing was updated.
                            camera.FollowTiming();
                        }
                        *newFps = camera.fps;
                        return IS_SUCCESS;
                    });
}

SIMUEYE_API int is_Exposure(HIDS handle, unsigned command, void* param, unsigned size)
{
    const bool sets = command == IS_EXPOSURE_CMD_SET && Fits(size, sizeof(double), param);
    // Logs the exposure as requested, before the body limits it; the value applied goes back to
    // the caller through `param`.
    const std::string text = sets ? Text("Exposure", {Int(command), Number(*static_cast<double*>(param))}) : "";
    return OnCamera(handle, "Exposure", int(command), text, [&](Camera& camera, auto&) {
        switch (command)
        {
        case IS_EXPOSURE_CMD_GET_CAPS:
            if (!Fits(size, sizeof(uint32_t), param))
                return IS_INVALID_PARAMETER;
            *static_cast<uint32_t*>(param) = camera.profile.exposure ? IS_EXPOSURE_CAP_EXPOSURE : 0;
            return IS_SUCCESS;
        case IS_EXPOSURE_CMD_GET_RANGE:
        {
            if (!Fits(size, 3 * sizeof(double), param))
                return IS_INVALID_PARAMETER;
            double* range = static_cast<double*>(param);
            range[0] = simueye::SHORTEST_EXPOSURE_MS;
            // Computed at the time of the call, so a caller should ask again after changing
            // settings that affect timing instead of keeping an old limit.
            range[1] = camera.LongestExposureMs();
            range[2] = simueye::EXPOSURE_STEP_MS;
            return IS_SUCCESS;
        }
        case IS_EXPOSURE_CMD_GET:
            if (!Fits(size, sizeof(double), param))
                return IS_INVALID_PARAMETER;
            *static_cast<double*>(param) = camera.exposureMs;
            return IS_SUCCESS;
        case IS_EXPOSURE_CMD_SET:
        {
            if (!Fits(size, sizeof(double), param) || !camera.profile.exposure)
                return IS_INVALID_PARAMETER;
            // A reference into the caller's buffer: it is the request now and receives the applied
            // exposure below.
            double& value = *static_cast<double*>(param);
            // Refuses negative values and NaN, which would pass through the clamp unchanged. Zero
            // is allowed and becomes the shortest exposure.
            if (!(value >= 0))
                return IS_INVALID_PARAMETER;
            // Out-of-range requests are limited instead of refused: with a longest exposure of 20
            // ms, a request for 50 stores and returns 20. std::clamp needs its lower bound to be
            // no greater than the upper one, so LongestExposureMs must not fall below
            // SHORTEST_EXPOSURE_MS.
            camera.exposureMs = std::clamp(value, simueye::SHORTEST_EXPOSURE_MS, camera.LongestExposureMs());
            value = camera.exposureMs;
            return IS_SUCCESS;
        }
        default: return IS_INVALID_PARAMETER;
        }
    });
}

SIMUEYE_API int is_SetExternalTrigger(HIDS handle, int mode)
{
    // The mode is stored as given, with no check against the profile; is_SetTriggerDelay treats
    // its delay the same way.
    return OnCamera(handle, "SetExternalTrigger", -1, Text("SetExternalTrigger", {Int(mode)}),
                    [&](Camera& camera, auto&) {
                        camera.trigger = mode;
                        return IS_SUCCESS;
                    });
}

SIMUEYE_API int is_SetTriggerDelay(HIDS handle, int delayUs)
{
    return OnCamera(handle, "SetTriggerDelay", -1, Text("SetTriggerDelay", {Int(delayUs)}), [&](Camera& camera, auto&) {
        camera.triggerDelay = delayUs;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_SetHardwareGain(HIDS handle, int master, int red, int green, int blue)
{
    // The master value doubles as the query switch, so IS_GET_STATUS must lie outside the valid
    // gains of 0 to 100.
    const bool reads = master == IS_GET_STATUS;
    const std::string text = reads ? "" : Text("SetHardwareGain", {Int(master), Int(red), Int(green), Int(blue)});
    return OnCamera(handle, "SetHardwareGain", -1, text, [&](Camera& camera, auto&) {
        // The gain comes back as the return value. This stands before the profile check, so a
        // camera without a master gain still answers the query.
        if (reads)
            return camera.gain;
        if (!camera.profile.masterGain)
            return IS_NO_SUCCESS;
        // Only the master gain is checked and kept; red, green and blue appear in the log entry
        // but do not change the camera.
        if (master < 0 || master > 100)
            return IS_INVALID_PARAMETER;
        camera.gain = master;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_Blacklevel(HIDS handle, unsigned command, void* param, unsigned size)
{
    // As with the other set commands that take a buffer, the value is read for the log only once
    // the buffer is known to hold it.
    const bool sets = command == IS_BLACKLEVEL_CMD_SET_OFFSET && Fits(size, sizeof(int32_t), param);
    const std::string text = sets ? Text("Blacklevel", {Int(command), Int(*static_cast<int32_t*>(param))}) : "";
    return OnCamera(handle, "Blacklevel", int(command), text, [&](Camera& camera, auto&) {
        const simueye::ValueRange& range = camera.profile.blackLevel;
        switch (command)
        {
        case IS_BLACKLEVEL_CMD_GET_OFFSET_RANGE:
        {
            if (!Fits(size, sizeof(IS_RANGE_S32), param))
                return IS_INVALID_PARAMETER;
            IS_RANGE_S32* answer = static_cast<IS_RANGE_S32*>(param);
            *answer = {int32_t(range.minimum), int32_t(range.maximum), int32_t(range.step)};
            return IS_SUCCESS;
        }
        case IS_BLACKLEVEL_CMD_GET_OFFSET:
            if (!Fits(size, sizeof(int32_t), param))
                return IS_INVALID_PARAMETER;
            *static_cast<int32_t*>(param) = int32_t(camera.blackLevel);
            return IS_SUCCESS;
        case IS_BLACKLEVEL_CMD_SET_OFFSET:
        {
            if (!Fits(size, sizeof(int32_t), param))
                return IS_INVALID_PARAMETER;
            const int32_t value = *static_cast<int32_t*>(param);
            // Both ends of the range are valid, and a value outside it is refused instead of being
            // limited as an exposure would be.
            if (value < range.minimum || value > range.maximum)
                return IS_INVALID_PARAMETER;
            camera.blackLevel = value;
            return IS_SUCCESS;
        }
        default: return IS_INVALID_PARAMETER;
        }
    });
}

SIMUEYE_API int is_SetHardwareGamma(HIDS handle, int mode)
{
    // Two mode values are queries, one for whether gamma is supported and one for whether it is
    // on. Both are answered as 1 or 0 through the return value.
    const bool reads = mode == IS_GET_STATUS || mode == IS_GET_HW_SUPPORTED_GAMMA;
    return OnCamera(handle, "SetHardwareGamma", -1, reads ? "" : Text("SetHardwareGamma", {Int(mode)}),
                    [&](Camera& camera, auto&) {
                        if (mode == IS_GET_HW_SUPPORTED_GAMMA)
                            return camera.profile.gamma ? 1 : 0;
                        if (mode == IS_GET_STATUS)
                            return camera.gammaOn ? 1 : 0;
                        // Placed after the queries, so a camera without gamma can still say so;
                        // only an attempt to switch it is refused.
                        if (!camera.profile.gamma)
                            return IS_NO_SUCCESS;
                        if (mode != 0 && mode != 1)
                            return IS_INVALID_PARAMETER;
                        camera.gammaOn = mode == 1;
                        return IS_SUCCESS;
                    });
}

SIMUEYE_API int is_ColorTemperature(HIDS handle, unsigned command, void* param, unsigned size)
{
    // The two set commands are logged with their value; reads of the temperature, its limits and
    // the colour models are not.
    const bool sets = (command == IS_COLOR_TEMPERATURE_CMD_SET_TEMPERATURE ||
                       command == IS_COLOR_TEMPERATURE_CMD_SET_RGB_COLOR_MODEL) &&
                      Fits(size, sizeof(uint32_t), param);
    const std::string text = sets ? Text("ColorTemperature", {Int(command), Int(*static_cast<uint32_t*>(param))}) : "";
    return OnCamera(handle, "ColorTemperature", int(command), text, [&](Camera& camera, auto&) {
        // One size check serves the whole switch, because each of its commands passes a single
        // 32-bit value. A command with a larger record would need a check of its own.
        if (!Fits(size, sizeof(uint32_t), param))
            return IS_INVALID_PARAMETER;
        // Stands before the switch, so a camera without colour temperature refuses the queries as
        // well as the sets.
        if (!camera.profile.colorTemperature)
            return IS_NO_SUCCESS;
        // The same reference is the input of the set commands and the output of the get commands.
        uint32_t& value = *static_cast<uint32_t*>(param);
        const simueye::ValueRange& range = camera.profile.temperature;
        switch (command)
        {
        case IS_COLOR_TEMPERATURE_CMD_SET_TEMPERATURE:
            if (value < range.minimum || value > range.maximum)
                return IS_INVALID_PARAMETER;
            camera.temperature = value;
            return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_SET_RGB_COLOR_MODEL:
            if (value != IS_RGB_COLOR_MODEL_SRGB)
                return IS_INVALID_PARAMETER;
            camera.rgbModel = value;
            return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_GET_SUPPORTED_RGB_COLOR_MODELS:
            value = IS_RGB_COLOR_MODEL_SRGB | 0x1;
            return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE: value = uint32_t(camera.temperature); return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MIN: value = uint32_t(range.minimum); return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MAX: value = uint32_t(range.maximum); return IS_SUCCESS;
        case IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_INC: value = uint32_t(range.step); return IS_SUCCESS;
        default: return IS_INVALID_PARAMETER;
        }
    });
}

// Accepts any command without looking at the buffer, whose parameter is unnamed; the log shows its
// size alone. The command is passed on, so a failure can still be aimed at one of them.
SIMUEYE_API int is_AutoParameter(HIDS handle, unsigned command, void*, unsigned size)
{
    return OnCamera(handle, "AutoParameter", int(command), Text("AutoParameter", {Int(command), Int(size)}),
                    [](Camera&, auto&) { return IS_SUCCESS; });
}

SIMUEYE_API int is_GetSupportedTestImages(HIDS handle, int* mask)
{
    return OnCamera(handle, "GetSupportedTestImages", -1, "", [&](Camera& camera, auto&) {
        if (!mask)
            return IS_INVALID_PARAMETER;
        *mask = static_cast<int>(camera.profile.testImages);
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_SetSensorTestImage(HIDS handle, int image, int param)
{
    return OnCamera(handle, "SetSensorTestImage", -1, Text("SetSensorTestImage", {Int(image), Int(param)}),
                    [&](Camera& camera, auto&) {
                        // Unsigned, so that subtracting 1 in the single-bit test is well defined
                        // for every bit pattern.
                        const uint32_t bits = static_cast<uint32_t>(image);
                        // The image must be 0 or exactly one bit that the profile supports; `bits
                        // & (bits - 1)` is nonzero when more than one bit is set. With supported
                        // images 0x5, 4 is accepted, 2 is refused as unsupported and 5 because it
                        // holds two bits.
                        if (bits != 0 && ((bits & (bits - 1)) != 0 || (bits & camera.profile.testImages) == 0))
                            return IS_INVALID_PARAMETER;
                        camera.testImage = image;
                        return IS_SUCCESS;
                    });
}

// Registers a buffer that the caller has allocated. Just its address and format are recorded, so
// the caller keeps ownership and must keep the buffer alive until it is freed here or the camera
// is closed.
SIMUEYE_API int is_SetAllocatedImageMem(HIDS handle, int width, int height, int bitsPerPixel, char* memory,
                                        int* memoryId)
{
    return OnCamera(handle, "SetAllocatedImageMem", -1,
                    Text("SetAllocatedImageMem", {Int(width), Int(height), Int(bitsPerPixel)}),
                    [&](Camera& camera, auto&) {
                        // Depths are whole bytes, so 8, 16, 24 and 32 pass and 12 does not. A
                        // buffer already registered is refused, because is_UnlockSeqBuf finds a
                        // memory by its address and needs that to be unique.
                        if (!memory || !memoryId || width <= 0 || height <= 0 || bitsPerPixel < 8 ||
                            bitsPerPixel > 32 || bitsPerPixel % 8 != 0 || camera.FindMemory(memory))
                            return IS_INVALID_PARAMETER;
                        Memory registered;
                        registered.data = memory;
                        // The id comes from a counter and not from the position in the list, since
                        // freeing a memory shifts the positions of those behind it.
                        registered.id = camera.nextMemoryId++;
                        registered.width = width;
                        registered.height = height;
                        registered.bitsPerPixel = bitsPerPixel;
                        // Adding or erasing an entry can move the others, so a pointer from
                        // FindMemory or FindMemoryId is good only until the list changes. The
                        // sequence and the queue hold ids for that reason.
                        camera.memories.push_back(registered);
                        *memoryId = registered.id;
                        return IS_SUCCESS;
                    });
}

SIMUEYE_API int is_FreeImageMem(HIDS handle, char* memory, int memoryId)
{
    return OnCamera(handle, "FreeImageMem", -1, Text("FreeImageMem", {Int(memoryId)}), [&](Camera& camera, auto&) {
        Memory* registered = camera.FindMemoryId(memoryId);
        // Address and id must belong to the same registration; a mismatch is refused and frees
        // nothing.
        if (!registered || registered->data != memory)
            return IS_INVALID_PARAMETER;
        // Drops every mention of the id along with the memory. is_WaitForNextImage looks up a
        // queued id and uses the result without a null check, so an id left in the queue would
        // make it follow a null pointer.
        std::erase(camera.sequence, memoryId);
        std::erase(camera.queue, memoryId);
        // The entry's distance from the start of the list gives the iterator to erase.
        // `registered` must not be used after this line.
        camera.memories.erase(camera.memories.begin() + (registered - camera.memories.data()));
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_ClearSequence(HIDS handle)
{
    return OnCamera(handle, "ClearSequence", -1, Text("ClearSequence", {}), [](Camera& camera, auto&) {
        camera.sequence.clear();
        // The cursor goes back with the sequence it refers to. The memories stay registered and
        // can be added again.
        camera.cursor = 0;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_AddToSequence(HIDS handle, char* memory, int memoryId)
{
    return OnCamera(handle, "AddToSequence", -1, Text("AddToSequence", {Int(memoryId)}), [&](Camera& camera, auto&) {
        Memory* registered = camera.FindMemoryId(memoryId);
        if (!registered || registered->data != memory)
            return IS_INVALID_PARAMETER;
        // Memories are used by id, in the order they were added; the memory must have been
        // registered before.
        camera.sequence.push_back(memoryId);
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_InitImageQueue(HIDS handle, int mode)
{
    return OnCamera(handle, "InitImageQueue", -1, Text("InitImageQueue", {Int(mode)}), [](Camera& camera, auto&) {
        // Starting the queue also empties it, so images from an earlier run are not delivered.
        // Calling it again while the queue is up restarts it empty.
        camera.queue.clear();
        camera.queueUp = true;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_ExitImageQueue(HIDS handle)
{
    return OnCamera(handle, "ExitImageQueue", -1, Text("ExitImageQueue", {}), [](Camera& camera, auto&) {
        // Closing a queue that is not up is an error, so a second call in a row reports
        // IS_NO_SUCCESS.
        if (!camera.queueUp)
            return IS_NO_SUCCESS;
        camera.CloseQueue();
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_WaitForNextImage(HIDS handle, unsigned timeoutMs, char** memory, int* memoryId)
{
    return OnCamera(handle, "WaitForNextImage", -1, "", [&](Camera& camera, auto& lock) {
        if (!memory || !memoryId)
            return IS_INVALID_PARAMETER;
        // An injected answer is used once and comes before the queue check, so it is returned at
        // once even when no queue is up.
        if (camera.injectedWait)
        {
            // Read out before the reset, which destroys the stored value.
            const int result = *camera.injectedWait;
            camera.injectedWait.reset();
            return result;
        }
        if (!camera.queueUp)
            return IS_NO_SUCCESS;
        // The lock is released during the wait, so other calls on this camera can go on and images
        // can arrive. The condition is tested before sleeping and after each wake-up: a waiting
        // image returns at once, a spurious wake-up does not end the wait, and a timeout of 0
        // merely polls.
        camera.imageReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return !camera.queue.empty() || !camera.queueUp || camera.lost || !camera.open;
        });
        // The state may have changed during the wait, so it is examined again in a fixed order. A
        // queued image wins, which means images that arrived before the camera was lost are still
        // delivered.
        if (!camera.queue.empty())
        {
            const int id = camera.queue.front();
            camera.queue.pop_front();
            *memory = camera.FindMemoryId(id)->data;
            *memoryId = id;
            return IS_SUCCESS;
        }
        // A closed queue or camera is reported ahead of a lost one; if none of these holds, the
        // wait simply ran out of time.
        if (!camera.queueUp || !camera.open)
            return IS_NO_SUCCESS;
        return camera.lost ? IS_CANT_COMMUNICATE : IS_TIMED_OUT;
    });
}

SIMUEYE_API int is_UnlockSeqBuf(HIDS handle, int, char* memory)
{
    // The memory is found by its address and the id argument is ignored. Unlocking a memory that
    // is not locked succeeds as well.
    return OnCamera(handle, "UnlockSeqBuf", -1, "", [&](Camera& camera, auto&) {
        Memory* registered = camera.FindMemory(memory);
        if (!registered)
            return IS_INVALID_PARAMETER;
        registered->locked = false;
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_GetImageInfo(HIDS handle, int memoryId, UEYE_IMAGE_INFO* info, unsigned size)
{
    return OnCamera(handle, "GetImageInfo", -1, "", [&](Camera& camera, auto&) {
        const Memory* registered = camera.FindMemoryId(memoryId);
        // Besides a valid id, the memory must have received an image; before that it has no
        // timestamp or frame number to report.
        if (!info || size < sizeof(UEYE_IMAGE_INFO) || !registered || !registered->written)
            return IS_INVALID_PARAMETER;
        std::memset(info, 0, sizeof(*info));
        info->deviceTimestamp = registered->timestamp;
        info->frameNumber = registered->frame;
        // Width and height are those given when the memory was registered, not the camera's
        // current image size.
        info->width = static_cast<uint32_t>(registered->width);
        info->height = static_cast<uint32_t>(registered->height);
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_CaptureVideo(HIDS handle, int wait)
{
    return OnCamera(handle, "CaptureVideo", -1, Text("CaptureVideo", {Int(wait)}), [](Camera& camera, auto&) {
        // A lost camera cannot start capturing, whereas is_StopLiveVideo has no such check, so a
        // caller can still stop it. In both calls `wait` is logged and otherwise unused.
        if (camera.lost)
            return IS_CANT_COMMUNICATE;
        camera.StartCapture();
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_StopLiveVideo(HIDS handle, int wait)
{
    return OnCamera(handle, "StopLiveVideo", -1, Text("StopLiveVideo", {Int(wait)}), [](Camera& camera, auto& lock) {
        camera.StopCapture(lock);
        return IS_SUCCESS;
    });
}

SIMUEYE_API int is_CaptureStatus(HIDS handle, unsigned command, void* param, unsigned size)
{
    const bool resets = command == IS_CAPTURE_STATUS_INFO_CMD_RESET;
    // Resets are logged because they change the counters; reading them is not.
    return OnCamera(handle, "CaptureStatus", int(command), resets ? Text("CaptureStatus", {Int(command)}) : "",
                    [&](Camera& camera, auto&) {
                        // Handled before the buffer check, so a reset may come without a buffer.
                        // It clears the counters and leaves the device status as it is.
                        if (resets)
                        {
                            std::fill(std::begin(camera.detail), std::end(camera.detail), 0u);
                            return IS_SUCCESS;
                        }
                        if (command != IS_CAPTURE_STATUS_INFO_CMD_GET ||
                            !Fits(size, sizeof(UEYE_CAPTURE_STATUS_INFO), param))
                            return IS_INVALID_PARAMETER;
                        UEYE_CAPTURE_STATUS_INFO* info = static_cast<UEYE_CAPTURE_STATUS_INFO*>(param);
                        // The total below is built up with `+=`, so the record has to start from
                        // zero.
                        std::memset(info, 0, sizeof(*info));
                        for (unsigned i = 0; i < 256; ++i)
                        {
                            info->detail[i] = camera.detail[i];
                            // The total is summed from the counters being copied, so the two
                            // agree: counts of 2 and 1 in two entries give 3. No separate total
                            // has to be kept or reset.
                            info->totalCount += camera.detail[i];
                        }
                        info->deviceStatus = camera.deviceStatus;
                        return IS_SUCCESS;
                    });
}

SIMUEYE_API int is_GetVsyncCount(HIDS handle, long* interruptCount, long* frameSyncCount)
{
    // Both counts come from the camera's one image counter and are therefore equal.
    return OnCamera(handle, "GetVsyncCount", -1, "", [&](Camera& camera, auto&) {
        if (!interruptCount || !frameSyncCount)
            return IS_INVALID_PARAMETER;
        *interruptCount = *frameSyncCount = static_cast<long>(camera.images);
        return IS_SUCCESS;
    });
}
