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
// Every power and clock call is recorded as "<hardware name> power|clock on|off"; the test takes the
// record with ScriptedGrab_TakeCalls (lines joined by '\n', the record emptied).
//
// Threads: the control thread only; the call record has its own lock.
#pragma once

#include <cstdint>

typedef uint32_t (*SCRIPTED_GRAB_TAKE_CALLS_FN)(char* text, uint32_t size);
