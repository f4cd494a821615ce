// EncoderProcess: one outside encoder run as a child process. It is started from an argument vector
// (no shell, no splitting, empty environment), waited for with a time-out, ended (SIGTERM, then
// SIGKILL) and always reaped, so that no path leaves a zombie or an orphan. Its exit status is kept.
//
// Threads: one owner thread at a time (the export job's start, its reader thread, its
// de-initialisation, which follow each other). No lock inside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class EncoderProcess
{
public:
    EncoderProcess() = default;
    // Ends and reaps a process still running (no grace).
    ~EncoderProcess();
    EncoderProcess(const EncoderProcess&) = delete;
    EncoderProcess& operator=(const EncoderProcess&) = delete;

    // Starts arguments[0] (a path, no search) with the arguments as given. False with the OS error
    // (OS_GetLastError) when it could not be started or ended at once.
    bool Start(const std::vector<std::string>& arguments);
    // True while a started process has not been reaped.
    bool Running() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }

    // Waits up to `milliseconds` for the process to end and reaps it. True when it has ended (also
    // when it had ended before); false when it still runs or none was started.
    bool Wait(uint32_t milliseconds);
    // Ends the process: SIGTERM, up to `graceMilliseconds` for it to end, then SIGKILL; reaped in
    // every case. Nothing to do when it is not running.
    void End(uint32_t graceMilliseconds);

    // After the process was reaped: true when it exited with code 0.
    bool Succeeded() const { return m_bReaped && m_iExitCode == 0; }
    // The exit code, or minus the signal that ended the process.
    int ExitCode() const { return m_iExitCode; }
    bool Reaped() const { return m_bReaped; }

    // True when one of the open descriptors of process `pid` is the socket with this inode.
    static bool ProcessOwnsSocket(pid_t pid, uint64_t inode);

private:
    // One non-blocking look; true when the process ended and was reaped now.
    bool Reap();

    pid_t m_Pid = -1;
    bool m_bReaped = false;
    int m_iExitCode = 0;
};
