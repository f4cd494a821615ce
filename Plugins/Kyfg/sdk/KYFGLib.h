// The KYFGLib interface as libgrab_kyfg uses it: grabber discovery and opening, grabber and camera
// feature access by name, feature definitions and changes through a callback, camera discovery,
// information and opening, acquisition streams with their buffers, and the auxiliary-data (I/O
// event) callback. Only the record fields the plugin reads are named; the rest of each record is
// reserved. The CMake target sdk::kyfg links the library that implements it (the stand-in
// libkyfg_sim.so unless ACQ_KYFG_LIBRARY names another one).
//
// Every call that returns an FGSTATUS answers FGSTATUS_OK (0x3000) on success. The value getters
// return 0, false or 0.0 when the feature cannot be read. The grabber feature calls take either a
// grabber handle or a camera handle: a camera handle addresses the grabber features of that camera
// (its pixel handling, trigger input, segments per buffer and counters). The camera feature calls
// (KYFG_...CameraValue...) address the camera's own features.
//
// Threads: the calls may come from any thread. A definition callback runs inside the definition
// request on the calling thread; change notifications (kind NODE_NOTIFY_CHANGE), stream buffer
// callbacks and auxiliary-data callbacks run on a library thread. Once the call that removes a
// callback has returned (KYFG_AuxDataCallbackUnregister, KYFG_SetCameraConfigurationParameterCallback
// with null, KYFG_StreamBufferCallbackUnregister, KYFG_StreamDelete, KYFG_CameraStop,
// KYFG_CameraClose, KYFG_Close), that callback is neither running nor called again for what the
// call removed or stopped.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

typedef uint32_t FGSTATUS;
typedef uint32_t FGHANDLE;              // grabber handle; 0 and INVALID_FGHANDLE mean no grabber
typedef uint32_t CAMHANDLE;             // camera handle; 0 means no camera
typedef uint32_t STREAM_HANDLE;         // acquisition stream of a camera; 0 means none
typedef uint64_t STREAM_BUFFER_HANDLE;  // buffer announced to a stream; 0 means none

#define INVALID_FGHANDLE 0xFFFFFFFFu

// Status values.
#define FGSTATUS_OK 0x3000u
#define FGSTATUS_INVALID_HANDLE 0x3001u
#define FGSTATUS_DEVICE_NOT_FOUND 0x3002u
#define FGSTATUS_DEVICE_BUSY 0x3003u
#define FGSTATUS_UNKNOWN_FEATURE 0x3004u
#define FGSTATUS_FEATURE_TYPE_MISMATCH 0x3005u
#define FGSTATUS_INVALID_VALUE 0x3006u
#define FGSTATUS_NOT_WRITABLE 0x3007u
#define FGSTATUS_INVALID_ARGUMENT 0x3008u
#define FGSTATUS_OPERATION_FAILED 0x3009u
#define FGSTATUS_NO_CALLBACK 0x300Au
#define FGSTATUS_RETRY 0x300Fu                  // the operation asks to be repeated a little later
#define FGSTATUS_BUFFER_ALREADY_QUEUED 0x3106u  // counts as success where a buffer is queued

// KYFG_StreamGetInfo items (64-bit values).
#define KY_STREAM_INFO_PAYLOAD_SIZE 7u    // bytes one buffer must hold (every segment of it)
#define KY_STREAM_INFO_BUF_ALIGNMENT 13u  // alignment the stream needs of buffer memory
// KYFG_BufferGetInfo items (64-bit values).
#define KY_STREAM_BUFFER_INFO_USER_PTR 2u   // the user context given at announce
#define KY_STREAM_BUFFER_INFO_TIMESTAMP 3u  // time of the buffer's first frame, in nanoseconds

// Grabber information of KY_DeviceInfo (280 bytes).
#define KY_DEVICE_DISPLAY_NAME_SIZE 256
typedef struct KY_DEVICE_INFO
{
    uint32_t reserved0;
    char displayName[KY_DEVICE_DISPLAY_NAME_SIZE];  // offset 4; may fill the field without a NUL
    uint8_t reserved1[20];
} KY_DEVICE_INFO;

// Camera information of KYFG_CameraInfo. The texts may fill their fields without a NUL.
#define KY_CAMERA_INFO_TEXT_SIZE 64
typedef struct KYFGCAMERA_INFO
{
    uint8_t masterLink;  // offset 0: link the camera is attached to by its master connection
    uint8_t reserved0[76];
    char deviceVendorName[KY_CAMERA_INFO_TEXT_SIZE];  // offset 77
    uint8_t reserved1[66];
    char deviceModelName[KY_CAMERA_INFO_TEXT_SIZE];  // offset 207
    uint8_t reserved2;
    char deviceSerialNumber[KY_CAMERA_INFO_TEXT_SIZE];  // offset 272
} KYFGCAMERA_INFO;

// Auxiliary data of an I/O event.
#define KYFG_AUX_DATA_TYPE_IO 11u
typedef struct _KYFG_AUX_DATA
{
    uint32_t messageType;  // offset 0; KYFG_AUX_DATA_TYPE_IO for line events
    uint8_t reserved0[9];
    uint8_t ioActive;  // offset 13: non-zero for an active (triggering) edge
    uint8_t reserved1[18];
} KYFG_AUX_DATA;

// Feature descriptor of the definition and change callbacks. Texts are valid during the call only.
#define NODE_NOTIFY_DEFINITION 0u
#define NODE_NOTIFY_CHANGE 3u  // a change of a feature defined earlier

// Interface types (the GenICam codes).
#define NODE_TYPE_INTEGER 2u
#define NODE_TYPE_BOOLEAN 3u
#define NODE_TYPE_COMMAND 4u
#define NODE_TYPE_FLOAT 5u
#define NODE_TYPE_STRING 6u
#define NODE_TYPE_CATEGORY 8u
#define NODE_TYPE_ENUMERATION 9u
#define NODE_TYPE_ENUM_ENTRY 10u

// Integer representations shown other than in decimal.
#define NODE_REPRESENTATION_HEX 4u
#define NODE_REPRESENTATION_IPV4 5u
#define NODE_REPRESENTATION_MAC 6u

typedef struct NodeDescriptor
{
    uint32_t notification;   // NODE_NOTIFY_DEFINITION or NODE_NOTIFY_CHANGE
    uint32_t interfaceType;  // NODE_TYPE_*
    const char* name;
    const char* displayName;
    const char* description;
    bool available;
    bool writable;
    bool isSelector;
    uint32_t representation;  // integers: NODE_REPRESENTATION_* or 0
    // Integers; enumerations and entries: intValue is the hardware value of the (current) entry.
    int64_t intValue;
    int64_t intMin;
    int64_t intMax;
    int64_t intIncrement;
    double floatValue;
    double floatMin;
    double floatMax;
    double floatIncrement;
    bool boolValue;
    const char* stringValue;
    const char* selectorName;  // the selector that governs the feature; null when none
    // Category path: categories[1] names the category (for an entry: the enumeration) the node
    // belongs to; null with a count of 0 for the root.
    const char* const* categories;
    uint32_t categoryCount;
} NodeDescriptor;

typedef void (*KYFG_PARAMETER_CALLBACK)(void* context, NodeDescriptor* descriptor, int grouping);
typedef void (*KYFG_AUX_DATA_CALLBACK)(KYFG_AUX_DATA* data, void* context);
// A filled buffer of the stream (all its segments); the buffer is the caller's until queued again.
typedef void (*KYFG_STREAM_BUFFER_CALLBACK)(STREAM_BUFFER_HANDLE buffer, void* context);

#ifdef __cplusplus
extern "C"
{
#endif

    // Number of grabbers in the machine; the PCI product IDs of the first `capacity` go to productIDs in
    // device order. The result may exceed capacity.
    int KYFG_Scan(uint32_t* productIDs, int capacity);
    FGSTATUS KY_DeviceInfo(int deviceIndex, KY_DEVICE_INFO* info);
    // A grabber handle, or 0 / INVALID_FGHANDLE when the grabber cannot be opened.
    FGHANDLE KYFG_Open(int deviceIndex);
    FGSTATUS KYFG_Close(FGHANDLE grabber);

    int64_t KYFG_GetGrabberValueInt(uint32_t handle, const char* name);
    bool KYFG_GetGrabberValueBool(uint32_t handle, const char* name);
    double KYFG_GetGrabberValueFloat(uint32_t handle, const char* name);
    FGSTATUS KYFG_SetGrabberValueInt(uint32_t handle, const char* name, int64_t value);
    FGSTATUS KYFG_SetGrabberValueFloat(uint32_t handle, const char* name, double value);
    FGSTATUS KYFG_SetGrabberValueBool(uint32_t handle, const char* name, bool value);
    // Enumerations by the hardware value of an entry, or by the entry's name.
    FGSTATUS KYFG_SetGrabberValueEnum(uint32_t handle, const char* name, int64_t value);
    FGSTATUS KYFG_SetGrabberValueEnum_ByValueName(uint32_t handle, const char* name, const char* valueName);
    // Executes a command feature when `value` points to a 64-bit integer holding 1.
    FGSTATUS KYFG_SetGrabberValue(uint32_t handle, const char* name, const void* value);

    FGSTATUS KYFG_SetGrabberConfigurationParameterCallback(FGHANDLE grabber, KYFG_PARAMETER_CALLBACK callback,
                                                           void* context);
    // Calls the registered callback once per grabber feature before it returns.
    FGSTATUS KYFG_GetGrabberConfigurationParameterDefinitions(FGHANDLE grabber);

    // Cameras found on the grabber: *count holds the capacity of cameraHandles on entry and the number of
    // handles written on return.
    FGSTATUS KYFG_CameraScan(FGHANDLE grabber, CAMHANDLE* cameraHandles, int* count);
    FGSTATUS KYFG_CameraInfo(CAMHANDLE camera, KYFGCAMERA_INFO* info);

    // Opens a camera found by KYFG_CameraScan (xmlFile: null for the camera's own description); closing
    // stops it, removes its callback and deletes its streams. Close may answer FGSTATUS_RETRY: try again
    // a little later. Closing a camera that is not open succeeds.
    FGSTATUS KYFG_CameraOpen2(CAMHANDLE camera, const char* xmlFile);
    FGSTATUS KYFG_CameraClose(CAMHANDLE camera);

    // The camera's feature callback (null removes it); the definition request calls it once per camera
    // feature before it returns, and afterwards it receives NODE_NOTIFY_CHANGE for features that changed.
    FGSTATUS KYFG_SetCameraConfigurationParameterCallback(CAMHANDLE camera, KYFG_PARAMETER_CALLBACK callback,
                                                          void* context);
    FGSTATUS KYFG_GetCameraConfigurationParameterDefinitions(CAMHANDLE camera);

    // Camera features by name. Enumerations by the name of an entry; their getter answers the hardware
    // value of the current entry. KYFG_SetCameraValue executes a command when `value` points to a 64-bit
    // integer holding 1. The string copy writes at most *size - 1 characters and a terminator and sets
    // *size to the text's length + 1.
    FGSTATUS KYFG_SetCameraValueBool(CAMHANDLE camera, const char* name, bool value);
    FGSTATUS KYFG_SetCameraValueInt(CAMHANDLE camera, const char* name, int64_t value);
    FGSTATUS KYFG_SetCameraValueFloat(CAMHANDLE camera, const char* name, double value);
    FGSTATUS KYFG_SetCameraValueEnum_ByValueName(CAMHANDLE camera, const char* name, const char* valueName);
    FGSTATUS KYFG_SetCameraValue(CAMHANDLE camera, const char* name, const void* value);
    bool KYFG_GetCameraValueBool(CAMHANDLE camera, const char* name);
    int64_t KYFG_GetCameraValueInt(CAMHANDLE camera, const char* name);
    double KYFG_GetCameraValueFloat(CAMHANDLE camera, const char* name);
    int64_t KYFG_GetCameraValueEnum(CAMHANDLE camera, const char* name);
    FGSTATUS KYFG_GetCameraValueStringCopy(CAMHANDLE camera, const char* name, char* buffer, size_t* size);

    // Acquisition streams. A stream's buffers are announced with the caller's memory and user context,
    // queued for filling, filled segment by segment (the camera's grabber feature "SegmentsPerBuffer"
    // frames per buffer) and handed to the stream's callback when full. Queuing a buffer that is queued
    // already answers FGSTATUS_BUFFER_ALREADY_QUEUED. Info calls write *size (at least 8) bytes; infoType
    // may be null.
    FGSTATUS KYFG_StreamCreate(CAMHANDLE camera, STREAM_HANDLE* stream, uint32_t streamIndex);
    FGSTATUS KYFG_StreamDelete(STREAM_HANDLE stream);
    FGSTATUS KYFG_StreamBufferCallbackRegister(STREAM_HANDLE stream, KYFG_STREAM_BUFFER_CALLBACK callback,
                                               void* context);
    FGSTATUS KYFG_StreamBufferCallbackUnregister(STREAM_HANDLE stream, KYFG_STREAM_BUFFER_CALLBACK callback);
    FGSTATUS KYFG_StreamGetInfo(STREAM_HANDLE stream, uint32_t item, void* value, uint64_t* size, uint32_t* infoType);
    FGSTATUS KYFG_BufferAnnounce(STREAM_HANDLE stream, void* data, uint64_t size, void* userContext,
                                 STREAM_BUFFER_HANDLE* buffer);
    FGSTATUS KYFG_BufferToQueue(STREAM_BUFFER_HANDLE buffer, uint32_t queue);
    FGSTATUS KYFG_BufferGetInfo(STREAM_BUFFER_HANDLE buffer, uint32_t item, void* value, uint64_t* size,
                                uint32_t* infoType);
    // Starts the camera into the stream for `frames` frames (0: until stopped); the camera then sends a
    // frame at each trigger, or at its own frame rate when its grabber feature "CameraTriggerMode" is Off.
    FGSTATUS KYFG_CameraStart(CAMHANDLE camera, STREAM_HANDLE stream, uint32_t frames);
    FGSTATUS KYFG_CameraStop(CAMHANDLE camera);

    // One callback per function and grabber; registering the same function again replaces its context.
    // Unregistering a function that is not registered succeeds.
    FGSTATUS KYFG_AuxDataCallbackRegister(FGHANDLE grabber, KYFG_AUX_DATA_CALLBACK callback, void* context);
    FGSTATUS KYFG_AuxDataCallbackUnregister(FGHANDLE grabber, KYFG_AUX_DATA_CALLBACK callback);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(KY_DEVICE_INFO) == 280, "KY_DEVICE_INFO is 280 bytes");
static_assert(offsetof(KY_DEVICE_INFO, displayName) == 4, "display name at offset 4");
static_assert(offsetof(KYFGCAMERA_INFO, masterLink) == 0, "link at offset 0");
static_assert(offsetof(KYFGCAMERA_INFO, deviceVendorName) == 77, "vendor name at offset 77");
static_assert(offsetof(KYFGCAMERA_INFO, deviceModelName) == 207, "model name at offset 207");
static_assert(offsetof(KYFGCAMERA_INFO, deviceSerialNumber) == 272, "serial number at offset 272");
static_assert(offsetof(KYFG_AUX_DATA, messageType) == 0, "type at offset 0");
static_assert(offsetof(KYFG_AUX_DATA, ioActive) == 13, "event byte at offset 13");
#endif
