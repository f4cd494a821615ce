// ExportWriter: how one kind of export output is written: PNG, TIFF or JPEG pictures (one file per
// frame), the node's MP4 file, or the outside encoder's feed (its Y4M file, and every output the node's
// pipeline cannot make). An export job takes one writer, chosen once from the table of writers
// (ExportWriterTable) by its route and request, and passes every frame of its stream through it:
//
//   Open         at the job's start: what the output is; sets up what the stream delivers to it (the
//                encoder feed starts the encoder here)
//   OpenFrame    the output a frame goes to: a file of its own, or the export's one output
//   WriteFrame   the frame's bytes into it
//   CloseFrame   done with it (a picture file is closed; the export's one output stays open)
//   DiscardFrame after a failed write: what the write left goes (a video file: all of it)
//   RepeatFrame  a constant-rate output: the frame again for the empty grid points that follow it
//   Finish       after the last frame, when every frame was written: the video file's tables
//   Close        after the job's writer threads ended, whatever happened: the encoder is judged
//
// The output a frame goes to is the writer's own (a picture file's structures, the video file, the
// encoder's connection); the job passes it back unseen. Nothing is allocated per frame beyond what a
// picture file needs of its library and the MP4 file's list of frame sizes, and frames are written
// from the stream's buffers as they are.
//
// Threads: Open, Close and the destructor on the job's threads one after the other (its start, its
// reader thread, its de-initialisation). The frame calls and Finish on the job's writer threads:
// picture writers are called by several at once (each frame has its own file; the writer's state is
// set by Open before the writer threads start and only read afterwards); the MP4 file and the
// encoder feed have one writer thread. No lock inside a writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "CtrlProtocol.h"
#include "FrameDesc.h"
#include "ImageFormat.h"
#include "StreamPlugin.h"

// What a writer knows of its output when it opens it. The pointers are the job's and outlive the writer.
struct EXPORT_WRITER_FORMAT
{
    uint32_t DeviceNumber = 0;
    uint32_t Slot = 0;                           // the job's slot (the encoder's port)
    const EXPORT_PARAMETERS* Request = nullptr;  // container, compression, scale as asked
    const IMAGE_FORMAT* Recorded = nullptr;      // as the stream receives it, at the output's rate
    uint32_t Width = 0;                          // of the output's pictures
    uint32_t Height = 0;
    bool Monochrome = false;                  // gray pictures, else RGBA
    bool SixteenBit = false;                  // 16-bit samples asked, and the recording has them
    uint64_t FrameCount = 0;                  // pictures of the whole recording at the output's rate
    uint64_t FirstFrameNumber = 0;            // the first frame's number (image sequences' names)
    uint64_t Duration = 0;                    // of the range, in timestamp ticks
    uint64_t TicksPerSecond = 0;              // of the output's timestamps
    const char* Directory = nullptr;          // without a trailing slash
    const char* DeviceFileName = nullptr;     // the video file's name without its extension
    const char* NumberWidth = nullptr;        // image sequences: the printf width of the numbers
    const std::atomic<bool>* Stop = nullptr;  // the job was stopped
};

class ExportWriter
{
public:
    virtual ~ExportWriter() = default;
    ExportWriter() = default;
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;

    // The job's start: `stream` holds the output's geometry; the writer sets what it needs the
    // stream to deliver. False after reporting.
    virtual bool Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream) = 0;
    // The output of the frame numbered `fileNumber` in its file's name; null with the system's reason
    // in errno or OS_GetLastError.
    virtual void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) = 0;
    // False with the system's reason in errno or OS_GetLastError (or after reporting).
    virtual bool WriteFrame(void* output, const FRAME_DESC& frame) = 0;
    virtual bool CloseFrame(void* output) = 0;
    // True when the whole output went (the frames written before are gone too).
    virtual bool DiscardFrame(uint64_t fileNumber) = 0;
    // The frame numbered `fileNumber` again for the `repeats` grid points after it; *repeated counts
    // those written. False with the system's reason, as WriteFrame.
    virtual bool RepeatFrame(uint64_t fileNumber, uint64_t repeats, const FRAME_DESC& frame, uint64_t* repeated) = 0;
    // False after reporting.
    virtual bool Finish() { return true; }
    // `stopped`: the job was stopped or failed. False after reporting the output's failure.
    virtual bool Close(bool /*stopped*/) { return true; }

protected:
    // What a failed write left of an output file goes (logged when it cannot).
    static void RemovePartialFile(uint32_t deviceNumber, const char* path);
};
