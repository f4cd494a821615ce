// emulator.cfg: the emulated cameras' image formats and bitmap files, read from the configuration
// directory (<program data>/Velt/Config/Server/emulator.cfg) by the emulator's Init.
//
// Lines (keys without case; blanks outside double quotes are dropped and letters lower-cased, so a
// path with capitals or blanks must be quoted):
//   CameraImagesPath=<directory>            images directory, for the CameraImage lines after it
//   CameraImageFormat=<w>,<h>,<bits>,<name> format of the CameraImage lines after it; name is one of
//                                           BayerRG BayerGR BayerBG BayerGB Mono yuv420p yuv422p
//                                           yuv444p yuv422
//   CameraImage<N>=<file>                   camera with global ID N (1 to 4096): directory + file
// Any other line is ignored.
//
// Threads: none. The table is process-wide within the plugin; it is written by Init and read by
// camera initialisation, both on the node's control thread.
#pragma once

#include <cstdint>
#include <vector>

// The 68-byte image format block that the node hands to the stream plugins; the emulator keeps one
// per camera and uses pixel format, bits, pixel size, width, height, frame rate and exposure.
struct IMAGE_FORMAT
{
    uint32_t PixelFormat;   // PIXEL_FORMAT
    uint32_t Bits;          // bits per component
    uint32_t PixelSize;     // stored bits per pixel
    uint8_t Compression;    // 1 uncompressed
    uint8_t KeyFramePeriod;
    uint8_t Quality;
    uint8_t BitDepth;
    uint32_t Width;
    uint32_t Height;
    float FrameRate;        // frames per second
    float Exposure;         // microseconds
    float Gain;
    uint8_t WhiteBalance[4];
    int16_t BlackLevel;
    uint16_t Reserved42;
    float Gamma;
    uint32_t Reserved48;
    float Semantic28;
    uint32_t Reserved56;
    float Semantic30;
    float Semantic29;
};
static_assert(sizeof(IMAGE_FORMAT) == 68, "IMAGE_FORMAT is a fixed 68-byte block");

inline constexpr unsigned EMULATOR_PATH_SIZE = 2048;
inline constexpr unsigned EMULATOR_MAX_CAMERA_ID = 4096;

// One camera's entry (2,116 bytes). A record whose pixel format is 0 does not exist.
struct EMULATOR_RECORD
{
    char Path[EMULATOR_PATH_SIZE];  // image file, NUL-terminated; empty for none
    IMAGE_FORMAT Format;
};
static_assert(sizeof(EMULATOR_RECORD) == 2116);

// Records indexed by camera number (the global device ID).
extern std::vector<EMULATOR_RECORD> g_vEmulatorConfig;

// Reads emulator.cfg: 2 when the file was read to its end, 1 when a line was refused (its message
// is logged at level 2 and reading stops there), 0 when the file cannot be opened.
unsigned ConfigLib_Load_Plugin_Emulator();

// The camera's record, or null after logging "Config: Camera %u is not defined in the emulator
// config" when it has none.
EMULATOR_RECORD* ConfigFile_GetStructPtr_Plugin_CameraEmulator(unsigned camera);
