// Node-wide globals of AcqNode: the status record, the last-error text and code with their lock
// and suppression flag, the start/stop lock, the progress counter and the small machine figures. The
// error report itself is in Node/ErrorReport.h, progress in Node/Progress.h, notifications in
// Node/Notify.h.
//
// State that one floor publishes lives with that floor, not here, so that a lower floor's inputs show
// in its interface: the network's addresses and the bound of a parameter exchange are the network's
// (Node/Network/Network.h; the configuration list is given the addresses, Storage asks through its
// local-client source, Capture hands the bound over through its parameter-count sink, both installed
// by NodeMain); the GPU count is the stream front-end's (Node/Streamer/MTStream.h).
//
// Threads and locks:
// - g_gsErrorSync (recursive) guards g_szLastErrorText, g_LastErrorCode and the error fields of
//   g_pStatus. Any thread may take it; nothing else is taken while it is held except the log's ring
//   lock (through Log).
// - g_gsStartStopSync (recursive) serialises starting and stopping of preview, recording, streams,
//   clock, power, playback, export, upload and post-processing. It may be held while reporting an
//   error (start/stop lock before error lock, never the other way round).
// - g_bDontSetAnyErrors is per thread: a thread that synchronises device parameters silences only its
//   own failures.
// - The state and the flag bytes of g_pStatus are atomics written without a lock (Node/NodeStatus.h).
// - InitGlobals and DeinitGlobals run on the main thread while no other node thread exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "CtrlProtocol.h"
#include "Node/NodeStatus.h"

// Size of both last-error buffers: a text holds at most 8,191 characters and its NUL.
constexpr uint32_t g_uiErrorTextMaxLength = 8192;

extern NodeStatus* g_pStatus;
extern char* g_szLastErrorText;      // messages of the current request joined by "\n"
extern char* g_szLastErrorText_tmp;  // scratch: one message formatted before it is appended
extern uint32_t g_LastErrorCode;     // ERROR_CODE; sent in the error entry of every reply
extern thread_local bool g_bDontSetAnyErrors;
extern pthread_mutex_t g_gsErrorSync;
extern pthread_mutex_t g_gsStartStopSync;
extern uint32_t g_uiCPUCount;
extern uint64_t g_ullRDTCSFreq;
extern uint32_t g_uiCurVer;

// Creates the status record (state OFFLINE) and the globals, then initialises the configuration
// library for the instance.
void InitGlobals(uint32_t instance);
// Deletes both locks, frees the text buffers and the status record, de-initialises the
// configuration library.
void DeinitGlobals();

// Writes the node state; takes no lock and sends nothing.
void SetState(GENERAL_STATE state);

// Node version word 0x04020100.
uint32_t GetNodeVersion();

// Host name, always NUL-terminated within size.
void GetMachineName(char* out, uint32_t size);