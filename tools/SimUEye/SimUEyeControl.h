// Test controls of libueye_sim.so, the uEye API stand-in: what a test needs beyond the scenario file
// to inject faults, read back the state a plugin left in a camera and check the frames it received.
// Cameras are numbered in scenario order (0 = the first [camera]), which is also the camera-list order.
//
// Scenario file (named by ACQ_SIMUEYE_SCENARIO; read by is_GetNumberOfCameras whenever no camera is
// open; without the variable the machine has no uEye camera):
//   # comment                  blank lines and '#' comments are ignored
//   [system]
//   fail = GetCameraList       calls of the camera list that fail (GetNumberOfCameras, GetCameraList)
//   [camera]                   one per camera, in list order
//   interface = usb            usb or gige (default usb)
//   device_id = 3              device ID (default: position + 1)
//   camera_id = 3              camera ID, the handle once opened (default: position + 1)
//   serial = 4103000001        texts of the camera list; they may fill their fields (16, 16 and 32
//   model = UI-3080CP-C        bytes) and are then stored without a terminator. Defaults
//   full_model = UI-3080CP-C-HQ  "41030000<n>", "UI-3000" and the model
//   mac = 00:07:30:a1:b2:c3    GigE MAC (default 00:07:30:00:00:<n+1>); a USB camera has none
//   in_use = on                the list reports the camera as opened elsewhere (default off)
//   sensor = bayer             mono or bayer (default mono)
//   bayer_start = 2            upper-left pixel of the mosaic, 0 RG, 1 GB, 2 BG, 3 GR (default 0)
//   width = 1280               sensor maximum (default 1280 x 1024) and size increments (default 8
//   height = 1024              and 2); an image is width x height pixels from the upper-left corner
//   width_step = 8
//   height_step = 2
//   converters = mono8, raw10  colour modes the camera delivers: mono8, mono10, mono12, raw8, raw10,
//                              raw12 (default the mono ones, and the raw ones on a Bayer sensor)
//   color_mode = raw8          colour mode at opening (default the first converter)
//   master_gain = on           the sensor has a master gain (default on); gain = 0..100 at opening
//   gamma = on                 hardware gamma (default off)
//   color_temperature = 2500, 10000, 100, 5000   minimum, maximum, step, value in K (default none)
//   test_images = 0x5          test-image mask (default 0)
//   pixel_clock = 10, 100, 1, 100   minimum, maximum, step, value in MHz; "off": a fixed 100 MHz
//                              clock without a range (default 10, 100, 1, 100)
//   fps = 25                   frame rate at opening (default 25)
//   exposure = on              exposure can be set (default on); 0.01 ms up to the frame time
//   blacklevel = 0, 255, 1, 0  minimum, maximum, step, value (default)
//   lose_connection_after = 10 the camera stops answering after this many images (default never)
//   fail = InitCamera=184*1, AOI:16, DeviceInfo
//                              calls that fail: <call>[:<command>][=<code>][*<count>], the call
//                              name without "is_", the command of the command-style calls; the call
//                              answers the code (default IS_NO_SUCCESS) `count` times (default
//                              always). An is_InitCamera with IS_ALLOW_FIRMWARE_UPLOAD is never
//                              answered 184.
//
// Timing model: the shortest frame time is width x height / (pixel clock x 1,000,000) s, the longest
// 1 s, the frame-time step 1 us; the frame rate and the longest exposure follow size and clock. While
// capturing, a frame thread makes one image per frame time into the next unlocked buffer of the
// sequence (none free: detail counter 0xA2), with the samples of tools/SimCamera's pattern generator
// (8-bit modes one byte per sample, 10 and 12 bits in 16-bit containers), frame number = the
// camera's image counter since opening, device timestamp = 10,000,000 + the sum of the frame times
// so far in units of 100 ns.
//
// Call log: every call that changes a camera, one line each, in call order:
//   "C<camera> is_<Call>(<arguments>)"   integers in decimal (the is_InitCamera handle in hex),
//                                        doubles %g, ", "-separated; " -> <result>" when it failed
//
// Threads: every control may be called from any thread; the frame threads are the stand-in's own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // The reason the last scenario could not be read ("" when it was read); result: the text's length.
    unsigned SimUEye_LoadError(char* text, unsigned size);
    // Closes every camera and reads the scenario again.
    void SimUEye_Reset(void);

    // Adds (on != 0) or removes a failure of the scenario's "fail =" form. 1 when the form is valid.
    int SimUEye_SetFailure(unsigned camera, const char* failure, int on);
    // The next is_WaitForNextImage of the camera answers `result` at once, whatever is queued.
    int SimUEye_InjectWaitResult(unsigned camera, int result);
    // The camera stops answering now.
    int SimUEye_LoseConnection(unsigned camera);
    // Adds to a detail counter of the capture status.
    int SimUEye_AddCaptureStatus(unsigned camera, unsigned index, unsigned count);

    // A camera's state by name: "open", "width", "height", "x", "y", "color_mode", "pixel_clock", "fps",
    // "exposure" (ms), "gain", "blacklevel", "gamma", "color_temperature", "rgb_model", "test_image",
    // "trigger", "trigger_delay", "registered" (buffers), "sequence" (buffers in it), "locked" (buffers
    // locked), "queued" (images waiting), "queue" (1 while the image queue is up), "capturing",
    // "images" (images made since opening). 1 when the camera and the name exist.
    int SimUEye_GetValue(unsigned camera, const char* name, double* value);
    // The camera's frame number of the image last written into `memory`. 1 when known.
    int SimUEye_FrameOfBuffer(unsigned camera, const void* memory, uint64_t* frame);

    // The call log as text, one line per call; result: the full length (copies at most size-1).
    unsigned SimUEye_CallLog(char* text, unsigned size);
    void SimUEye_ClearCallLog(void);

#ifdef __cplusplus
}
#endif
