// The IDS uEye API as libgrab_ueye uses it: camera list and device information, opening and closing,
// sensor and image-size queries, colour modes, timing (pixel clock, frame rate, exposure), analogue
// settings, test images, memory registration, the image sequence and image queue, image information
// and capture statistics. Only the calls, commands, result codes and record fields the plugin relies
// on are declared; the rest of each record is reserved. The CMake target sdk::ueye links the library
// that implements it (the stand-in libueye_sim.so unless ACQ_UEYE_LIBRARY names another one).
//
// Results: IS_SUCCESS (0) on success, another code on failure. A few calls answer a value instead
// (is_SetColorMode and is_SetHardwareGain with IS_GET_STATUS, is_SetHardwareGamma with its query
// modes); they say so below.
//
// Threads: the calls may come from any thread; the library serialises its own state.
// is_WaitForNextImage blocks the calling thread until an image is ready, the time-out passes or the
// queue is closed (is_ExitImageQueue, is_ExitCamera).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef uint32_t HIDS;  // camera handle; 0 means no camera

// ---- Result codes ----
#define IS_NO_SUCCESS (-1)
#define IS_SUCCESS 0
#define IS_CANT_COMMUNICATE 3          // the camera does not answer (see is_CaptureStatus)
#define IS_TIMED_OUT 122               // is_WaitForNextImage: no image within the time-out
#define IS_INVALID_PARAMETER 125       // a value out of range or a record too small
#define IS_FIRMWARE_UPLOAD_NEEDED 184  // is_InitCamera: open again with IS_ALLOW_FIRMWARE_UPLOAD

// ---- Camera selection and query modes ----
#define IS_USE_DEVICE_ID 0x8000u           // OR-ed into a device ID: address the device, not a camera ID
#define IS_ALLOW_FIRMWARE_UPLOAD 0x10000u  // OR-ed into the is_InitCamera handle: upload firmware first
#define IS_GET_STATUS 0x8000               // "read the current value" for the Set calls that take it
#define IS_GET_HW_SUPPORTED_GAMMA 0x8001   // is_SetHardwareGamma: 1 when the sensor has hardware gamma
#define IS_GET_FRAMERATE 32768.0           // is_SetFrameRate: read the current rate
#define IS_IGNORE_PARAMETER (-1)           // is_SetHardwareGain: leave this channel

// ---- Camera list (is_GetCameraList) ----
#define UEYE_CAMERA_INFO_SERIAL_SIZE 16
#define UEYE_CAMERA_INFO_MODEL_SIZE 16
#define UEYE_CAMERA_INFO_FULL_MODEL_SIZE 32

    // One camera of the list (112 bytes). The texts may fill their fields without a terminator.
    typedef struct UEYE_CAMERA_INFO
    {
        uint32_t cameraId;  // offset 0: the camera ID (a handle once opened)
        uint32_t deviceId;  // offset 4: the device ID, unique while the camera is connected
        uint32_t sensorId;  // offset 8
        uint32_t inUse;     // offset 12: non-zero when another program has opened the camera
        char serialNumber[UEYE_CAMERA_INFO_SERIAL_SIZE];       // offset 16
        char model[UEYE_CAMERA_INFO_MODEL_SIZE];               // offset 32
        uint32_t status;                                       // offset 48
        uint32_t reserved0[2];                                 // offset 52
        char fullModelName[UEYE_CAMERA_INFO_FULL_MODEL_SIZE];  // offset 60
        uint32_t reserved1[5];                                 // offset 92
    } UEYE_CAMERA_INFO;

    // The list: `count` is the number of entries the caller made room for on entry (the call fails with
    // IS_INVALID_PARAMETER when fewer cameras fit than are connected) and the number filled on return.
    typedef struct UEYE_CAMERA_LIST
    {
        uint32_t count;
        uint32_t reserved;
        UEYE_CAMERA_INFO info[1];  // `count` entries
    } UEYE_CAMERA_LIST;

// Bytes of a list with room for n cameras.
#define UEYE_CAMERA_LIST_SIZE(n) (offsetof(UEYE_CAMERA_LIST, info) + (size_t)(n) * sizeof(UEYE_CAMERA_INFO))

// ---- Device information (is_DeviceInfo) ----
#define IS_DEVICE_INFO_CMD_GET_DEVICE_INFO 0x02010001u
#define UEYE_DEVICE_INFO_SIZE 640
#define UEYE_DEVICE_INFO_MAC_OFFSET 40  // six bytes, the first one most significant; all 0 on USB

    typedef struct UEYE_DEVICE_INFO
    {
        uint8_t reserved0[UEYE_DEVICE_INFO_MAC_OFFSET];
        uint8_t mac[6];
        uint8_t reserved1[UEYE_DEVICE_INFO_SIZE - UEYE_DEVICE_INFO_MAC_OFFSET - 6];
    } UEYE_DEVICE_INFO;

// ---- Sensor information (is_GetSensorInfo) ----
#define IS_COLORMODE_MONOCHROME 1
#define IS_COLORMODE_BAYER 2

// Upper-left pixel of the Bayer mosaic.
#define IS_BAYER_START_RED 0         // RG
#define IS_BAYER_START_GREEN_BLUE 1  // GB
#define IS_BAYER_START_BLUE 2        // BG
#define IS_BAYER_START_GREEN_RED 3   // GR

    typedef struct UEYE_SENSOR_INFO
    {
        uint16_t sensorId;    // offset 0
        char sensorName[32];  // offset 2
        char colorMode;       // offset 34: IS_COLORMODE_*
        uint8_t reserved0;
        uint32_t maxWidth;         // offset 36
        uint32_t maxHeight;        // offset 40
        int32_t masterGain;        // offset 44: non-zero when the sensor has a master gain
        int32_t reserved1[4];      // offset 48
        char upperLeftBayerPixel;  // offset 64: IS_BAYER_START_*
        uint8_t reserved2[31];
    } UEYE_SENSOR_INFO;

// ---- Image size (is_AOI) ----
#define IS_AOI_IMAGE_SET_POS 3        // IS_POINT_2D
#define IS_AOI_IMAGE_SET_SIZE 5       // IS_SIZE_2D
#define IS_AOI_IMAGE_GET_SIZE 6       // IS_SIZE_2D
#define IS_AOI_IMAGE_GET_SIZE_MAX 16  // IS_SIZE_2D
#define IS_AOI_IMAGE_GET_SIZE_INC 18  // IS_SIZE_2D

    typedef struct IS_POINT_2D
    {
        int32_t x;
        int32_t y;
    } IS_POINT_2D;

    typedef struct IS_SIZE_2D
    {
        int32_t width;
        int32_t height;
    } IS_SIZE_2D;

// ---- Colour modes (is_SetColorMode, is_GetColorConverter) ----
#define IS_CM_MONO8 6
#define IS_CM_MONO10 34
#define IS_CM_MONO12 26
#define IS_CM_SENSOR_RAW8 11
#define IS_CM_SENSOR_RAW10 33
#define IS_CM_SENSOR_RAW12 27

// Bit of is_GetColorConverter's supported-modes output: the mode can be delivered.
#define IS_CONV_MODE_SUPPORTED 0x100

// ---- Exposure (is_Exposure; times in milliseconds as doubles) ----
#define IS_EXPOSURE_CMD_GET_CAPS 1   // uint32_t caps
#define IS_EXPOSURE_CMD_GET_RANGE 6  // double[3]: minimum, maximum, step
#define IS_EXPOSURE_CMD_GET 7        // double
#define IS_EXPOSURE_CMD_SET 12       // double, in and out: the exposure in effect is written back
#define IS_EXPOSURE_CAP_EXPOSURE 0x1

// ---- Pixel clock (is_PixelClock; MHz) ----
#define IS_PIXELCLOCK_CMD_GET_RANGE 3  // uint32_t[3]: minimum, maximum, step
#define IS_PIXELCLOCK_CMD_GET 5        // uint32_t
#define IS_PIXELCLOCK_CMD_SET 6        // uint32_t

// ---- Black level (is_Blacklevel) ----
#define IS_BLACKLEVEL_CMD_GET_OFFSET_RANGE 6  // IS_RANGE_S32
#define IS_BLACKLEVEL_CMD_GET_OFFSET 7        // int32_t
#define IS_BLACKLEVEL_CMD_SET_OFFSET 8        // int32_t

    typedef struct IS_RANGE_S32
    {
        int32_t minimum;
        int32_t maximum;
        int32_t increment;
    } IS_RANGE_S32;

// ---- Colour temperature (is_ColorTemperature; Kelvin, uint32_t) ----
#define IS_COLOR_TEMPERATURE_CMD_SET_TEMPERATURE 0
#define IS_COLOR_TEMPERATURE_CMD_SET_RGB_COLOR_MODEL 1
#define IS_COLOR_TEMPERATURE_CMD_GET_SUPPORTED_RGB_COLOR_MODELS 2
#define IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE 3
#define IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MIN 5
#define IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_MAX 6
#define IS_COLOR_TEMPERATURE_CMD_GET_TEMPERATURE_INC 7
#define IS_RGB_COLOR_MODEL_SRGB 0x4  // the RGB model the plugin selects when offered

// ---- Set-up values ----
#define IS_DISABLE_AUTO_EXIT 0
#define IS_SET_TRIGGER_OFF 0
#define IS_SET_TRIGGER_EXTERNAL 0x1002  // each image started by the camera's trigger input
#define IS_SET_DM_DIB 1                 // images go to memory the application owns
#define IS_BINNING_DISABLE 0
#define IS_AUTOPARAMETER_DISABLE_ALL 0  // is_AutoParameter: every automatic function off
#define IS_CAMERA_STATUS_STANDBY 24     // is_CameraStatus before is_ExitCamera
#define IS_WAIT 1
#define IS_DONT_WAIT 0

// ---- Capture status (is_CaptureStatus) ----
#define IS_CAPTURE_STATUS_INFO_CMD_RESET 1
#define IS_CAPTURE_STATUS_INFO_CMD_GET 2

// Detail counters, indices into UEYE_CAPTURE_STATUS_INFO::detail.
#define IS_CAP_STATUS_API_NO_DEST_MEM 0xA2           // no free buffer in the sequence: image lost
#define IS_CAP_STATUS_DEV_FRAME_CAPTURE_FAILED 0xB2  // the camera could not deliver the image
#define IS_CAP_STATUS_USB_TRANSFER_FAILED 0xC7       // transfer error, image damaged
#define IS_CAP_STATUS_DRV_OUT_OF_BUFFERS 0xE5        // the driver had no transfer buffer: image lost

    typedef struct UEYE_CAPTURE_STATUS_INFO
    {
        uint32_t totalCount;    // sum of the detail counters
        uint32_t deviceStatus;  // non-zero once the connection to the camera is lost
        uint8_t reserved[56];
        uint32_t detail[256];
    } UEYE_CAPTURE_STATUS_INFO;

    // ---- Image information (is_GetImageInfo) ----
    typedef struct UEYE_IMAGE_INFO
    {
        uint32_t status;
        uint32_t reserved0;
        uint64_t deviceTimestamp;  // offset 8: units of 100 ns on the camera's clock
        uint64_t frameNumber;      // offset 16: the camera's image counter
        uint32_t width;
        uint32_t height;
        uint8_t reserved1[32];
    } UEYE_IMAGE_INFO;

    // ---- Calls ----

    // Cameras and devices.
    int is_GetNumberOfCameras(int* count);
    int is_GetCameraList(UEYE_CAMERA_LIST* list);
    int is_DeviceInfo(HIDS deviceId, unsigned command, void* param, unsigned size);

    // Opening: *handle holds the device ID OR IS_USE_DEVICE_ID on entry (plus IS_ALLOW_FIRMWARE_UPLOAD
    // when asked) and the camera handle on return. The window is not used.
    int is_InitCamera(HIDS* handle, void* window);
    int is_ExitCamera(HIDS handle);
    int is_CameraStatus(HIDS handle, int index, unsigned long value);
    int is_EnableAutoExit(HIDS handle, int mode);

    // Sensor, image size and colour mode.
    int is_GetSensorInfo(HIDS handle, UEYE_SENSOR_INFO* info);
    int is_AOI(HIDS handle, unsigned command, void* param, unsigned size);
    int is_SetBinning(HIDS handle, int mode);
    int is_SetDisplayMode(HIDS handle, int mode);
    // mode IS_GET_STATUS answers the current colour mode; another mode sets it.
    int is_SetColorMode(HIDS handle, int mode);
    int is_GetColorConverter(HIDS handle, int colorMode, int* current, int* supported, int* defaultMode);

    // Timing.
    int is_PixelClock(HIDS handle, unsigned command, void* param, unsigned size);
    int is_GetFrameTimeRange(HIDS handle, double* minimum, double* maximum, double* interval);
    int is_GetFramesPerSecond(HIDS handle, double* fps);
    // Sets the rate (or reads it with IS_GET_FRAMERATE); *newFps receives the rate in effect.
    int is_SetFrameRate(HIDS handle, double fps, double* newFps);
    int is_Exposure(HIDS handle, unsigned command, void* param, unsigned size);
    int is_SetExternalTrigger(HIDS handle, int mode);
    int is_SetTriggerDelay(HIDS handle, int delayUs);

    // Analogue settings and test images.
    // master IS_GET_STATUS answers the current master gain (0..100); otherwise the channels are set.
    int is_SetHardwareGain(HIDS handle, int master, int red, int green, int blue);
    int is_Blacklevel(HIDS handle, unsigned command, void* param, unsigned size);
    // mode IS_GET_HW_SUPPORTED_GAMMA answers 1 when supported, IS_GET_STATUS the state (1 on); 0 and 1
    // switch it.
    int is_SetHardwareGamma(HIDS handle, int mode);
    int is_ColorTemperature(HIDS handle, unsigned command, void* param, unsigned size);
    int is_AutoParameter(HIDS handle, unsigned command, void* param, unsigned size);
    int is_GetSupportedTestImages(HIDS handle, int* mask);
    int is_SetSensorTestImage(HIDS handle, int image, int param);

    // Memory, sequence and image queue. Registered memory holds width x height pixels of bitsPerPixel
    // (a multiple of 8) each; the library fills the sequence's buffers in order and locks each filled
    // buffer until is_UnlockSeqBuf.
    int is_SetAllocatedImageMem(HIDS handle, int width, int height, int bitsPerPixel, char* memory, int* memoryId);
    int is_FreeImageMem(HIDS handle, char* memory, int memoryId);
    int is_ClearSequence(HIDS handle);
    int is_AddToSequence(HIDS handle, char* memory, int memoryId);
    int is_InitImageQueue(HIDS handle, int mode);
    int is_ExitImageQueue(HIDS handle);
    int is_WaitForNextImage(HIDS handle, unsigned timeoutMs, char** memory, int* memoryId);
    int is_UnlockSeqBuf(HIDS handle, int number, char* memory);
    int is_GetImageInfo(HIDS handle, int memoryId, UEYE_IMAGE_INFO* info, unsigned size);

    // Acquisition and statistics.
    int is_CaptureVideo(HIDS handle, int wait);
    int is_StopLiveVideo(HIDS handle, int wait);
    int is_CaptureStatus(HIDS handle, unsigned command, void* param, unsigned size);
    int is_GetVsyncCount(HIDS handle, long* interruptCount, long* frameSyncCount);

#ifdef __cplusplus
}

static_assert(sizeof(UEYE_CAMERA_INFO) == 112, "camera information record");
static_assert(offsetof(UEYE_CAMERA_INFO, fullModelName) == 60, "camera information record");
static_assert(sizeof(UEYE_DEVICE_INFO) == UEYE_DEVICE_INFO_SIZE, "device information record");
static_assert(offsetof(UEYE_SENSOR_INFO, colorMode) == 34, "sensor information record");
static_assert(offsetof(UEYE_SENSOR_INFO, upperLeftBayerPixel) == 64, "sensor information record");
static_assert(offsetof(UEYE_IMAGE_INFO, deviceTimestamp) == 8, "image information record");
#endif
