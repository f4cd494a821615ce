// FFMpegExport: the outside encoder of one camera export job. When the node's own pipeline cannot
// produce an output, the job's processing stream converts each recorded frame to an uncompressed
// frame of the recorded size and this object hands it to an FFmpeg process over a loopback TCP
// connection; FFmpeg scales, converts and encodes it. The listener takes 127.0.0.1, port 5560 + job
// slot, where that port is free, else a port the system picks (two nodes on one machine have the same
// slots); the encoder is told the port that was bound, so no other program can take it in between.
//
// The encoder is started from an argument vector, never a command string: the export root comes
// from the client, so nothing in it may be parsed into options. It is `<node executable
// directory>/ffmpeg`, or the program that the environment variable ACQ_FFMPEG names (tests).
// Only a connection whose other end is a socket of the encoder process is taken; every other local
// connection to the port is closed.
//
// An encoder export that fails (the encoder ends with another code than 0 or by a signal, names a
// system error in its last error line although it exited with 0 (FFmpeg does when it cannot write
// its file's end on a full disk), is ended by the node, or a frame cannot be handed to it) is
// reported with its exit status and that line, which carries the system's reason. What the encoder
// wrote for this camera goes: the video file, or the pictures of the sequence, only those that are
// new or changed since the encoder started (an earlier export's files there stay as they were).
//
// Threads: Listen, Start, TerminateExtTool and End run on the job's threads one after the other (start, its
// reader thread, its de-initialisation); SendToExportConnection runs on the job's single writer
// thread. The listener thread only accepts and signals the connection event; it polls with a
// bounded wait, so it ends within about 100 ms of its stop flag, and the starter joins it before it
// reads the connection. The encoder's process ID for the peer check is an atomic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "Node/Export/EncoderProcess.h"
#include "sysport/sysport.h"

// The bounded waits of the encoder path (milliseconds).
struct FFMPEG_EXPORT_TIMINGS
{
    uint32_t ConnectMs = 15000;    // for the encoder to connect after its start
    uint32_t SendMs = 240000;      // for one frame to be taken by the encoder
    uint32_t FinishMs = 60000;     // for the encoder to end once its input closed
    uint32_t StopFinishMs = 5000;  // the same after the job was stopped or failed
    uint32_t TerminateMs = 3000;   // from SIGTERM to SIGKILL
};

// What the encoder's argument vector is made from: the job's copy of the recorded format and the
// request.
struct FFMPEG_COMMAND_INPUT
{
    uint32_t DeviceNumber = 0;
    uint16_t Port = 0;  // the listener's (Listen)
    std::string Program;
    uint32_t PixelFormat = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
    float FrameRate = 0.0f;
    uint32_t Container = 0;
    uint8_t OutputCompression = 0;
    uint32_t Level = 0;  // quality level; above 2 counts as 2
    bool Monochrome = false;
    bool SixteenBit = false;  // the job's 16-bit output flag
    uint64_t FrameCount = 0;  // recorded frames
    float Scale = 1.0f;
    uint64_t FirstFrameNumber = 0;  // image sequences: the first file number
    std::string OutputDirectory;    // without a trailing slash
    std::string DeviceFileName;     // video files
    std::string NumberWidth;        // image sequences, e.g. "05"
};

struct FFMPEG_COMMAND
{
    std::vector<std::string> Arguments;  // program path first
    bool SixteenBit = false;             // the 16-bit flag after the input format's rule
    uint64_t FrameBytes = 0;             // one raw input frame as the encoder reads it
    // Where the encoder writes: the directory, and the video file's name in it, or for an image
    // sequence the pictures' extension (the directory is the camera's own, its names frame numbers).
    std::string OutputDirectory;
    std::string OutputFile;
    std::string SequenceExtension;
};

class FFMpegExport
{
public:
    static constexpr uint16_t BasePort = 5560;

    // Process-wide waits; tests shorten them.
    static FFMPEG_EXPORT_TIMINGS& Timings();
    // ACQ_FFMPEG when set, else the executable directory followed by "ffmpeg".
    static std::string EncoderProgram();
    // The argument vector and input frame size; false with the error text (the node's message).
    static bool BuildCommand(const FFMPEG_COMMAND_INPUT& input, FFMPEG_COMMAND* command, std::string* error);

    FFMpegExport() = default;
    ~FFMpegExport();
    FFMpegExport(const FFMpegExport&) = delete;
    FFMpegExport& operator=(const FFMpegExport&) = delete;

    // The port of a job slot where it is free.
    static uint16_t SlotPort(uint32_t slot) { return static_cast<uint16_t>(BasePort + slot); }

    // Creates the listener of the encoder's feed on 127.0.0.1: SlotPort(slot) where it is free, else a
    // port the system picks (logged); the port bound in *port. False after reporting the failure with
    // the port and the system's reason (error code 2).
    bool Listen(uint32_t deviceNumber, uint32_t slot, uint16_t* port);
    // After Listen: starts the encoder and waits for its connection, no longer once `stop` is set. False
    // after reporting the failure (error code 2), or at once when stopped (no report); nothing is left
    // running then, nor anything the encoder wrote.
    bool Start(const FFMPEG_COMMAND& command, const std::atomic<bool>& stop);
    // True from a successful Start until End.
    bool Running() const { return m_bRunning; }
    // Sends one whole frame: a frame begun is never cut by a stop, which only shortens the wait for the
    // encoder to take the rest (StopFinishMs). False after reporting a time-out or a lost connection
    // (the output then goes at the end).
    bool SendToExportConnection(const uint8_t* data, uint32_t size, const std::atomic<bool>& stop);
    void CloseExportConnection();
    // End of the job's input: closes the connection (on a frame's edge: a stopped job's encoder finishes
    // a file of the frames it got) and waits for the encoder (a short wait when `stopped`), ending it
    // when it does not finish. An encoder that did not succeed, or that did not get every frame sent,
    // leaves nothing it wrote, nor one that got no frame. False after reporting such a failure.
    bool TerminateExtTool(bool stopped);
    // Any path: listener, connection and encoder are gone (the encoder ended and reaped; what an
    // encoder ended here wrote is removed).
    void End();
    pid_t EncoderPid() const { return m_Encoder.Pid(); }

private:
    // Listener, connection event and listener thread; false with the reason (empty when reported).
    bool PrepareExportConnection(std::string* reason);
    static void* ListenThreadProc(void* self);
    void ListenLoop();
    bool WaitForExportModuleConnection(uint32_t milliseconds, const std::atomic<bool>& stop);
    bool IsEncoderPeer(const Socket& connection) const;
    void CloseListener();

    // One output file as it was before the encoder started.
    struct OUTPUT_FILE
    {
        std::string name;
        uint64_t inode, size;
        int64_t changed;  // status change time, nanoseconds
    };
    // The output files there are now (the video file, or every picture of the sequence's directory).
    std::vector<OUTPUT_FILE> OutputFiles() const;
    // Removes the output files that are new or changed since the encoder started; their count.
    uint32_t RemoveOutput();
    // "" when the reaped encoder succeeded; else why it failed: "(<exit status>)" and, when there is
    // one, ": <its last error line>".
    std::string EncoderFailure() const;

    // Values of m_EncoderPid besides a process ID.
    static constexpr pid_t NoEncoder = -1;
    static constexpr pid_t EncoderStarting = 0;

    uint32_t m_uiDeviceNumber = 0;
    uint32_t m_uiSlot = 0;
    Socket m_Listener;
    Socket m_Connection;
    OS_HANDLE m_hConnectEvent = nullptr;
    OS_HANDLE m_hListenThread = nullptr;
    std::atomic<bool> m_bListenerStop{false};
    std::atomic<pid_t> m_EncoderPid{NoEncoder};
    EncoderProcess m_Encoder;
    bool m_bRunning = false;
    bool m_bSendFailed = false;    // a frame was not taken: the output misses it
    uint64_t m_ullFramesSent = 0;  // whole frames the encoder took
    std::string m_OutputDirectory, m_OutputFile, m_SequenceExtension;
    std::vector<OUTPUT_FILE> m_OutputBefore;  // the output files before the encoder started
    bool m_bOutputKnown = false;              // from the start until the encoder's output is judged
};
