// Test controls of libkyfg_sim.so, the KYFGLib stand-in: what a test needs to set up the simulated
// grabbers beyond the scenario file, to read back what a plugin wrote and to raise I/O events.
// Devices are numbered as KYFG_Scan reports them (0 = first [grabber] of the scenario).
//
// Scenario file (named by ACQ_SIMKAYA_SCENARIO; read by KYFG_Scan whenever no grabber is open):
//   # comment                      blank lines and '#' comments are ignored
//   [system]
//   loopback = on                  the synchronisation module: every grabber's clock-in line follows
//                                  the clock-out lines of all grabbers (default off)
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
//   fail = info                    KYFG_CameraInfo fails
//
// Write log: every feature write and command through KYFGLib, one line each, in call order:
//   "FG<device> <name>=<value>"    enumerations by entry name, booleans true/false, floats %g
//   "FG<device> <name>=#<value>"   enumerations by hardware value
//   "FG<device> <name>()"          commands
// followed by " !<status in hex>" when the call failed.
//
// Threads: every control may be called from any thread; aux-data callbacks run on the stand-in's
// event thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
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
// Waits until every queued aux-data record has been delivered (bounded). 1 when idle.
int SimKaya_WaitAuxIdle(unsigned timeoutMs);

// The write log as text, one line per write; result: the full length (copies at most size-1).
unsigned SimKaya_WriteLog(char* text, unsigned size);
void SimKaya_ClearWriteLog(void);

#ifdef __cplusplus
}
#endif
