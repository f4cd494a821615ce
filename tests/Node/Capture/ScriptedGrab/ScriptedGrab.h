// libgrab_scripted: a capture-hardware plugin for tests of the capture manager. It serves cameras and
// sensors and delivers no frames. Words in the entry's hardware name script it:
//   create-null      CreateCaptureHardware answers null
//   init-false       Init answers false
//   power-on-fails   SetPowerState(true) answers false;   power-off-fails likewise for false
//   clock-on-fails   SetClockState(true) answers false;   clock-off-fails likewise for false
//   detect=N         DetectDevices answers N (default: the expected count)
//   rate=N           GetMaxDataRate answers N bytes per second (default 1,000,000)
//   size=N           GetFrameSize answers N bytes (default 1,048,576)
//   model=WORD       the cameras' model name (default "Scripted"; "model=" alone: none)
//   variant=N        the cameras' table has its frame rate under another name (another table hash)
//   fps=N            the cameras' frame rate starts at N (default 100)
//   host=N           the cameras have a network interface: a host-address parameter of value N (the
//                    IPv4 address as a u32; default none)
//   open-fails=N     InitializeDevice answers false for the camera with hardware index N, after
//                    logging why ("Scripted: camera N is in use by another program")
//   buffers-fail=N   AllocateBuffers answers false for the camera with hardware index N, after logging
//                    why ("Scripted: no memory for the buffers of camera N")
//   acquire-fails=N  SetAcquisitionState(true) answers false for the camera with hardware index N
//   trigger          RegisterTriggerCallback keeps the callback and answers true (recorded as
//                    "<hardware name> trigger on|off"); ScriptedGrab_Trigger calls it from a thread of
//                    the plugin, and unregistering joins that thread, as a driver's event thread would be
//   trigger-on-stop  with trigger: unregistering first fires the trigger on that thread, then joins it
// Every power and clock call is recorded as "<hardware name> power|clock on|off"; the test takes the
// record with ScriptedGrab_TakeCalls (lines joined by '\n', the record emptied).
//
// Threads: the control thread only; the call record has its own lock.
#pragma once

#include <cstdint>

typedef uint32_t (*SCRIPTED_GRAB_TAKE_CALLS_FN)(char* text, uint32_t size);
// Fires the registered trigger callback on a plugin thread; false when none is registered.
typedef bool (*SCRIPTED_GRAB_TRIGGER_FN)();
