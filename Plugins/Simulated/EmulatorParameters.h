// The emulator's fixed parameter table: 21 records whose index is the parameter identifier. Each
// camera copies it into its own parameter vector at initialisation and fills the values that depend
// on the camera (size, pixel format, frame rate, serial number, overlays).
//
// Threads: built once when the library is loaded and only read afterwards.
#pragma once

#include <vector>

#include "DeviceParameter.h"

enum EMULATOR_PARAMETER : unsigned
{
    EP_ROOT = 0,
    EP_IMAGE_FORMAT = 1,
    EP_WIDTH = 2,
    EP_HEIGHT = 3,
    EP_PIXEL_FORMAT = 4,
    EP_MONO = 5,
    EP_COLOR = 6,
    EP_BPP = 7,
    EP_PHOTOMETRICS = 8,
    EP_FRAME_RATE = 9,
    EP_EXPOSURE = 10,
    EP_INFO = 11,
    EP_VENDOR = 12,
    EP_DEVICE = 13,
    EP_SERIAL = 14,
    EP_OVERLAY = 15,
    EP_OVERLAY_CAMERA_NUMBER = 16,
    EP_OVERLAY_TIMECODE = 17,
    EP_OVERLAY_LINE = 18,
    EP_BURST = 19,
    EP_PIXEL_SIZE = 20,
    EP_COUNT = 21,
};

extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters;
