// Test controls of libkyfg_sim.so, the KYFGLib stand-in: what a test needs to set up the simulated
// grabbers and cameras beyond the scenario file, to read back what a plugin wrote and to raise I/O
// events. Devices are numbered as KYFG_Scan reports them (0 = first [grabber] of the scenario), cameras
// by their place under their grabber (0 = first [camera] of it).
//
// Scenario file (named by ACQ_SIMKAYA_SCENARIO; read by KYFG_Scan whenever no grabber is open):
//   # comment                      blank lines and '#' comments are ignored
//   [system]
//   loopback = on                  the synchronisation module: every grabber's clock-in line follows
//                                  the clock-out lines of all grabbers (default off)
//   write_log = writes.txt         every write-log line is also appended to this file (relative to the
//                                  scenario's directory), for a test that reads it from another process
//   [grabber]                      one per grabber, in device order
//   product = 0x200                PCI product ID (required)
//   name = Komodo CXP              display name (default "KAYA grabber <n>")
//   serial = 1001                  "SerialNumber" (default 1000 + n)
//   links = 4                      "MaxLinks" (default 4, at most 8)
//   timers = 4                     grabber timers Timer0.. (default 8, at most 8)
//   defines = CRCErrorCounter, FEC_CorruptedPackets, PoCXPAutoAvailable
//                                  optional features, defined in this order
//   pocxp = on                     "PoCXP<i>" and the PoCXP commands exist (default on)
//   pocxp_auto_active = on         value of "PoCXPAutoActive" (defined with PoCXPAutoAvailable)
//   power = on                     links powered at start (default on)
//   sync_out = KY_TTL_3            line that drives the module (default KY_TTL_3)
//   sync_in = KY_TTL_1             line the module drives (default KY_TTL_1)
//   fail = open, info, definitions, camera_scan, aux_register, set:Name, set:Name=Value
//                                  calls that fail (set: a write of that feature, or of that value)
//   [camera]                       a camera on the grabber of the last [grabber]
//   vendor = KAYA                  texts of KYFG_CameraInfo (defaults "KAYA", "Camera", "SN<n>")
//   model = Iron 2000
//   serial = 12345
//   link = 0                       master link; the camera is found while that link is powered
//   first_scan = 2                 found from the grabber's n-th camera scan on (default 1)
//   features = mono.features       the camera's own features: a feature table (tools/SimCamera format;
//                                  relative to the scenario's directory); default a built-in Mono camera
//                                  of 640 x 480 with PixelFormat Mono8/10/12/14 (CoaXPress codes 0x0101..
//                                  0x0104), AcquisitionFrameRate 100, ExposureTime, Gain
//   selector = GainSelector: Gain, BlackLevel
//                                  GainSelector is defined as a selector and governs the listed features
//                                  (their definitions name it); repeatable
//   containers = on                9- to 15-bit samples arrive in 16-bit containers whatever the grabber
//                                  feature PackedDataMode says (default: containers unless it is 1)
//   alignment = 4096               buffer alignment the stream asks for (default 64)
//   segments_max = 16              "SegmentsPerBuffer" is cut to this (default 256)
//   payload_extra = 100            bytes the stream's payload has beyond its frames (default 0)
//   fail = info, open, close_retry, definitions, timestamp, stream, announce, queue, start
//                                  KYFG_CameraInfo, KYFG_CameraOpen2 or the definition request fails;
//                                  the first KYFG_CameraClose answers FGSTATUS_RETRY; buffer time stamps
//                                  cannot be read; KYFG_StreamCreate, KYFG_BufferAnnounce,
//                                  KYFG_BufferToQueue or KYFG_CameraStart fails (FGSTATUS_OPERATION_FAILED)
//
// Cameras: an open camera's features come from its table (definitions depth first from the root; the
// members of a category that is not implemented are defined without it); a write that changes
// features (the written one and what the table couples to it) brings NODE_NOTIFY_CHANGE descriptors of
// them on the event thread. A started camera sends a frame at each tick of its trigger source (grabber
// feature CameraTriggerSource while CameraTriggerMode is On): a timer output KY_TIMER_ACTIVE_<t>, or a
// line such as the clock-in line. A timer runs while its TimerTriggerSource is KY_CONTINUOUS, ticking
// every TimerDelay + TimerDuration microseconds, or ticks once per tick of the signal it is triggered
// by; a grabber's sync-out line driven by a timer output passes each tick through the module (loopback
// on) into the sync-in line of every open grabber; a rising level set on an input line ticks it once.
// With CameraTriggerMode Off the camera runs free at its AcquisitionFrameRate. Frames go segment by
// segment (SegmentsPerBuffer) into the queued buffers; a full buffer goes to the stream's callback
// with the nanosecond time of its first frame (the nominal time of the tick, on the steady clock); a
// frame without a queued buffer counts in DropFrameCounter, every frame in RXFrameCounter. Pixels are
// the pattern of PatternGenerator.h (tools/SimCamera) with seed 16 x device + camera, frames counted
// from the camera's start (dropped ones not counted): 8-bit samples, 9 to 16 bits in 16-bit containers
// or packed, pixels above 16 bits as that many whole bytes of 8-bit samples.
//
// Write log: every feature write and command through KYFGLib, one line each, in call order:
//   "FG<device> <name>=<value>"    enumerations by entry name, booleans true/false, floats %g
//   "FG<device> <name>=#<value>"   enumerations by hardware value
//   "FG<device> <name>()"          commands
//   "CAM<device>.<camera> <name>=<value>"  grabber features of a camera (written with its handle)
// followed by " !<status in hex>" when the call failed. Camera features (KYFG_SetCameraValue...) are
// not in the log: read them back with SimKaya_GetCameraFeature.
//
// Threads: every control may be called from any thread; aux-data, change-notification and buffer
// callbacks run on the stand-in's event thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // The reason the last scenario could not be read ("" when it was read); result: the text's length.
    unsigned SimKaya_LoadError(char* text, unsigned size);

    // A feature's value as text (see the write log for the forms), under the given selector entry (null
    // or "" for the current selection). 1 when the feature exists.
    int SimKaya_GetFeature(unsigned device, const char* name, const char* selectorEntry, char* text, unsigned size);
    // Writes a feature without a write-log line (set-up by the test). 1 when written.
    int SimKaya_SetFeature(unsigned device, const char* name, const char* selectorEntry, const char* value);

    // Adds (on != 0) or removes a failure of the scenario's "fail =" forms. 1 when the form is known.
    int SimKaya_SetFailure(unsigned device, const char* failure, int on);
    // Switches the synchronisation module's loop-back.
    void SimKaya_SetLoopback(int on);
    // Level driven into an input line from outside; a rising edge on a line whose "LineEventMode" is
    // RisingEdge or AnyEdge (falling: FallingEdge or AnyEdge) raises an I/O aux-data event.
    int SimKaya_SetInputLevel(unsigned device, const char* line, int level);

    // 1 while the device is open, 0 when closed, -1 for an unknown device.
    int SimKaya_IsOpen(unsigned device);
    // 1 when the link is powered, 0 when not, -1 for an unknown device or link.
    int SimKaya_LinkPower(unsigned device, unsigned link);
    // Number of aux-data callbacks registered on the device.
    unsigned SimKaya_AuxCallbackCount(unsigned device);

    // Queues an aux-data record (type, byte 13) for the device's callbacks. 1 when the device is open.
    int SimKaya_InjectAuxData(unsigned device, uint32_t type, uint8_t ioActive);
    // Waits until every queued aux-data record, line edge and change notification has been delivered
    // (bounded). 1 when idle.
    int SimKaya_WaitIdle(unsigned timeoutMs);

    // The write log as text, one line per write; result: the full length (copies at most size-1).
    unsigned SimKaya_WriteLog(char* text, unsigned size);
    void SimKaya_ClearWriteLog(void);

    // A camera feature (from its table) as text: integers and booleans in decimal, floats %g, the entry
    // name of an enumeration, a string's text. 1 when the feature exists.
    int SimKaya_GetCameraFeature(unsigned device, unsigned camera, const char* name, char* text, unsigned size);
    // Writes a camera feature as the camera itself would (the table's rules and couplings apply, and the
    // change is notified). 1 when written.
    int SimKaya_SetCameraFeature(unsigned device, unsigned camera, const char* name, const char* value);
    // The camera changes a float feature's value and maximum by itself (notified). 1 when it exists.
    int SimKaya_SetCameraFloatLimits(unsigned device, unsigned camera, const char* name, double value, double max);
    // A grabber feature of a camera as text (the forms of SimKaya_GetFeature); 1 when it exists.
    int SimKaya_GetCameraGrabberFeature(unsigned device, unsigned camera, const char* name, char* text, unsigned size);
    // Sets a grabber feature of a camera without a write-log line (counters included). 1 when written.
    int SimKaya_SetCameraGrabberFeature(unsigned device, unsigned camera, const char* name, const char* value);
    // Adds or removes a camera failure of the scenario's "fail =" forms. 1 when the form is known.
    int SimKaya_SetCameraFailure(unsigned device, unsigned camera, const char* failure, int on);
    // 0 closed, 1 open, 2 started; -1 for an unknown camera.
    int SimKaya_CameraState(unsigned device, unsigned camera);
    // Buffers of the camera's streams that are queued for filling (the one being filled included).
    unsigned SimKaya_QueuedBuffers(unsigned device, unsigned camera);

#ifdef __cplusplus
}
#endif
