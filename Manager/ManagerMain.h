// The manager program: start-up, the main loop until a recovery request, shutdown.
//
// Threads: runs on the process's main thread; starts the discovery echo thread and the log writer.
#pragma once

class Echo;
class Manager;

extern Echo g_EchoDaemon;
extern Manager g_Manager;

// The whole program. Exit code: 10 when another instance holds the lock, else 1.
int ManagerMain();

// The usage text of AcqHub --help.
const char* ManagerUsage();
