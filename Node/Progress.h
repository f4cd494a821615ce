// Progress of long operations (powering devices on, synchronising device parameters), sent to the
// manager as progress notifications.
//
// A step that takes long without ending (a plugin parsing a large camera description at power-on)
// reports through ProgressWhileComputing, called while the request loop computes: a fraction beyond
// the last sent and below the step's end, so that the manager's bound on the action, renewed by each
// advance, follows work that goes on, and runs out on a step that stands still.
//
// Threads: ProgressInit runs before the operation's workers start; ProgressStep, ProgressSet and
// ProgressWhileComputing may be called from any thread (the counters are atomic; a lock keeps the
// fraction sent and the counters in one order).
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
// The current step goes on (its work computes): sends a fraction beyond the last one within the step,
// at most once a second; nothing once every step is done.
void ProgressWhileComputing();
