// EncoderProcess: one outside encoder run as a child process. It is started from an argument vector
// (no shell, no splitting, empty environment), waited for with a time-out, ended (SIGTERM, then
// SIGKILL) and always reaped, so that no path leaves a zombie or an orphan. Its exit status is kept,
// and what it writes to its standard error goes to an anonymous file in memory (never a pipe, which
// would stall an encoder that nobody reads), whose last error line says why it failed.
//
// Threads: one owner thread at a time (the export job's start, its reader thread, its
// de-initialisation, which follow each other). No lock inside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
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
    // (OS_GetLastError) when it could not be started.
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
    // The line of the process's standard error that says why it failed: the last one that ends with
    // a system error's text, else the last one whose message (after FFmpeg's "[component @ address] "
    // prefixes) begins with "Error" (progress and summary lines do neither); "" when there is none.
    // At most 256 characters, control characters blanked.
    std::string LastErrorLine() const;
    // The error line of the text (as LastErrorLine; lines end with '\n' or '\r').
    static std::string ErrorLineOf(std::string_view text);
    // True when the line ends with the C library's text of a system error ("...: No space left on
    // device"): the encoder met a failure of the system, whatever its exit code says.
    static bool EndsWithSystemError(std::string_view line);

    // True when one of the open descriptors of process `pid` is the socket with this inode.
    static bool ProcessOwnsSocket(pid_t pid, uint64_t inode);

private:
    // One non-blocking look; true when the process ended and was reaped now.
    bool Reap();

    void CloseErrorOutput();

    pid_t m_Pid = -1;
    int m_iErrorOutput = -1;  // the standard error of the last process started
    bool m_bReaped = false;
    int m_iExitCode = 0;
};
