// CaptureProcessor: the contract between the node and an outside capture-processing plugin, the
// shared library named by the local configuration key CaptureProcessPluginName. During recordings in
// modes 1 and 2 the plugin receives the live frames of every recording device.
//
// Exports (C linkage):
//   CaptureProcessor* CreateCaptureProcessor(LOG_FUNCTION log, CAPTURE_PROCESSOR_RELEASE_CALLBACK release);
//   void DestroyCaptureProcessor(CaptureProcessor* processor);   // null when none was created
//
// Calling order during one recording: Start(records, count) after every device prepared its
// recording; ProcessFrame for every frame a recording device receives; Stop() after every device
// stopped and before the recordings are finished.
//
// ProcessFrame answers 2 when the plugin keeps the frame: it must hand it back later, from any of
// its threads, through the release callback, at the latest inside Stop. 1: the frame is not recorded.
// Any other answer: the frame is recorded. A kept frame's buffer stays lent to the node meanwhile,
// so the plugin neither writes into it nor keeps it past Stop.
//
// Threads: Start and Stop run on the node's control thread; ProcessFrame on the capture thread of the
// device's capture-hardware plugin (one thread per camera, concurrently for several cameras); the
// release callback may be called from any thread. No exception may leave the plugin.
//
// The layouts and the order of the virtual operations are a binary contract: never change them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CaptureDeviceType.h"
#include "ConfigurationRecords.h"
#include "FrameDesc.h"
#include "ImageFormat.h"
#include "LogLib/Log.h"

// One record per device position of the node handed to Start: cameras first, then sensors, each
// type in position order, placeholders of undetected devices included.
struct CAPTURE_PROCESSOR_START_RECORD
{
    uint32_t deviceType;  // CAPTURE_DEVICE_TYPE
    uint32_t globalDeviceID;
    uint64_t ticksPerSecond;  // timestamp rate of the device's clock domain; 0 until known
    CAPTURE_DEVICE_INFO info;
    IMAGE_FORMAT format;          // the camera's current image format; zero for a placeholder
    char path[CONFIG_PATH_SIZE];  // recording directory of the device, NUL-terminated
};
static_assert(offsetof(CAPTURE_PROCESSOR_START_RECORD, globalDeviceID) == 4);
static_assert(offsetof(CAPTURE_PROCESSOR_START_RECORD, ticksPerSecond) == 8);
static_assert(offsetof(CAPTURE_PROCESSOR_START_RECORD, info) == 16);
static_assert(offsetof(CAPTURE_PROCESSOR_START_RECORD, format) == 236);
static_assert(offsetof(CAPTURE_PROCESSOR_START_RECORD, path) == 304);
static_assert(sizeof(CAPTURE_PROCESSOR_START_RECORD) == 2352);

// ProcessFrame's answers.
enum CAPTURE_PROCESSOR_RESULT : int
{
    CAPTURE_PROCESSOR_RESULT__RECORD = 0,
    CAPTURE_PROCESSOR_RESULT__SKIP = 1,  // the frame is not recorded
    CAPTURE_PROCESSOR_RESULT__KEEP = 2,  // the plugin keeps the frame until it calls the release callback
};

class CaptureProcessor
{
public:
    // Slots 1 and 2: complete and deleting destructor.
    virtual ~CaptureProcessor() {}
    virtual bool Start(const CAPTURE_PROCESSOR_START_RECORD* records, uint32_t count) = 0;
    virtual void Stop() = 0;
    virtual int ProcessFrame(CAPTURE_DEVICE_TYPE type, uint32_t globalDeviceID, FRAME_DESC* frame) = 0;
};

// Hands a kept frame back to the node.
typedef void (*CAPTURE_PROCESSOR_RELEASE_CALLBACK)(CAPTURE_DEVICE_TYPE type, uint32_t globalDeviceID,
                                                   FRAME_DESC* frame);

typedef CaptureProcessor* (*CREATE_CAPTURE_PROCESSOR_FN)(LOG_FUNCTION log, CAPTURE_PROCESSOR_RELEASE_CALLBACK release);
typedef void (*DESTROY_CAPTURE_PROCESSOR_FN)(CaptureProcessor* processor);

inline constexpr const char* CREATE_CAPTURE_PROCESSOR_NAME = "CreateCaptureProcessor";
inline constexpr const char* DESTROY_CAPTURE_PROCESSOR_NAME = "DestroyCaptureProcessor";
