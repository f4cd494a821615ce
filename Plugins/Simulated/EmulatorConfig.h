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

#include "ImageFormat.h"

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
