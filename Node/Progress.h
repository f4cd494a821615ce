// Progress of long operations (powering devices on, synchronising device parameters), sent to the
// manager as progress notifications.
//
// Threads: ProgressInit runs before the operation's workers start; ProgressStep and ProgressSet may be
// called from any thread (the counter is atomic, notifications serialise themselves).
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_uiProgressStep;   // steps done
extern std::atomic<uint32_t> g_uiProgressSteps;  // steps of the current operation

// Starts an operation of `steps` steps with the counter at 0.
void ProgressInit(uint32_t steps);
// Adds n steps and sends the fraction done (at most 1.0).
void ProgressStep(uint32_t n);
// Sets the counter to ceil(steps x fraction) and sends the fraction as given.
void ProgressSet(float fraction);
