// Node-wide globals of AcqNode: the status record, the last-error text and code with their lock
// and suppression flag, the start/stop lock, the progress counter, the small machine figures, the
// addresses the network side found and the bound of a parameter exchange. The error report itself is
// in Node/ErrorReport.h, progress in Node/Progress.h, notifications in Node/Notify.h.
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
// - The state and the flag bytes of g_pStatus are atomics written without a lock (NodeStatus.h).
// - The addresses are atomics written by the network side only; the parameter-exchange bound is an
//   atomic written at power-on; any thread reads them.
// - InitGlobals and DeinitGlobals run on the main thread while no other node thread exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "CtrlProtocol.h"
#include "NodeStatus.h"

// Size of both last-error buffers: a text holds at most 8,191 characters and its NUL.
constexpr uint32_t g_uiErrorTextMaxLength = 8192;

extern NodeStatus* g_pStatus;
extern char* g_szLastErrorText;     // messages of the current request joined by "\n"
extern char* g_szLastErrorText_tmp; // scratch: one message formatted before it is appended
extern uint32_t g_LastErrorCode;    // ERROR_CODE; sent in the error entry of every reply
extern thread_local bool g_bDontSetAnyErrors;
extern pthread_mutex_t g_gsErrorSync;
extern pthread_mutex_t g_gsStartStopSync;
extern uint32_t g_uiCPUCount;
extern uint64_t g_ullRDTCSFreq;
extern uint32_t g_uiCurVer;
extern std::atomic<uint32_t> g_uiGPUCount; // set by the stream front-end

// Addresses in network byte order, published by the network side (0 = not known).
extern std::atomic<uint32_t> g_uiCtrlIP;          // this machine's end of the control connection
extern std::atomic<uint32_t> g_uiStreamingIP;     // bind address of the data stream; 0 = every address
extern std::atomic<uint32_t> g_uiManagerIP;       // the cluster manager
extern std::atomic<uint32_t> g_uiStreamClientIP;  // the data-stream client; 0 = no client
// Upper body bound of DEVICE_PARAMETERS_SET and _GET in bytes (0 until the devices are powered on).
extern std::atomic<uint32_t> g_uiMaxParameterExchange;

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

// True when the data-stream client's address equals the streaming bind address.
bool IsLocalConnection();
// Host name, always NUL-terminated within size.
void GetMachineName(char* out, uint32_t size);
// The parameter-exchange bound for n parameters: 28 x n bytes, at most 2^32 - 1.
void SetMaxParameterExchangeSize(uint32_t n);
