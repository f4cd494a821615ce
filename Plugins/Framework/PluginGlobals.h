// Data exported by every plugin (capture-hardware and camera-control alike) and the reporting of
// caller faults. Each plugin holds its own copy of these symbols, so two plugins loaded into one
// process each log through the function their own factory received.
//
// Threads: Log and g_uiDebugOptions are written once by the factory, before the plugin creates any
// thread, and only read afterwards.
#pragma once

#include "LogLib/Log.h"

#define ACQ_PLUGIN_EXPORT __attribute__((visibility("default")))

// The node's debug-option bits, passed on unchanged to every camera-control plugin.
extern unsigned g_uiDebugOptions;

// Stores the host's log function (a null one is replaced by a function that drops every line) and
// the debug options. First step of every factory.
void PluginSetHost(LOG_FUNCTION log, unsigned debugOptions);

// A caller broke the plugin's contract (a release below zero, a null object to destroy, a frame of
// another camera): the message goes to the log at level 2 and the call is ignored. Debug builds also
// break into the debugger, so the fault is seen where it happens.
void PluginContractBreak(const char* format, ...) __attribute__((format(printf, 1, 2)));
