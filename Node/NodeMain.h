// The node program's frame: command line, processor check, single-instance lock, globals, log, the
// benchmark mode and the service loop that starts and stops every subsystem once per configuration.
//
// Exit codes: 10 normal end after QUIT or a stop signal (SIGTERM, SIGINT), processor without AVX2,
// lock not obtained, configuration not loadable; 0 network start failure, or benchmark mode when the
// stream front-end cannot start; 1 benchmark done.
//
// Threads: runs on the main thread; the network main loop and the dispatcher run inside it.
#pragma once

int NodeMain(int argc, char** argv);
