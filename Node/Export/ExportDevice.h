// ExportDevice: one export job (one recorded device). A reader thread reads the frames of the range
// into N recycled, page-aligned read buffers (from the owner's store when it has one, so that the jobs
// of an export share them), two reads in flight, and hands them to a processing stream (MTStream);
// the stream returns each read buffer through the input release and delivers its outputs to the
// write queue, from which M writer threads store them through the job's file operations.
//
// Threads: Init, Start, DeInit on the export job thread; Stop from any thread (a flag). The reader
// thread, the writer threads and the stream's workers (the two callbacks). The free list and the
// write queue lock themselves; the reader event is signalled whenever a read buffer comes back; the
// writer semaphore counts waiting outputs; flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Common/Buffer.h"
#include "FrameDesc.h"
#include "Node/Export/ExportTypes.h"
#include "Node/Storage/Read/StorageRead.h"
#include "TSList.h"
#include "sysport/sysport.h"

class ExportBufferStore;
class MTStream;

// What a job reports to the export that runs it (Export is one). A job sees no more of the export
// than this. Called from the job's threads.
class ExportJobOwner
{
public:
    // The progress (0 to 1) of the job in the slot.
    virtual void Progress(uint32_t slot, float value) = 0;
    // The job ended (its running flag already clear).
    virtual void JobEnded() = 0;
    // The job of the device failed: the export stops.
    virtual void Abort(uint32_t deviceNumber) = 0;
    virtual const char* ExportRoot() const = 0;
    // Where the job takes its read buffers from and leaves them at its end; null: its own.
    virtual ExportBufferStore* ReadBufferStore() { return nullptr; }

protected:
    ~ExportJobOwner() = default;
};

class ExportDevice
{
public:
    static constexpr uint32_t OpenAttempts = 4;
    static constexpr uint32_t OpenRetryMilliseconds = 1000;

    ExportDevice(ExportJobOwner* owner, uint32_t slot, uint32_t type, uint32_t number);
    virtual ~ExportDevice();
    ExportDevice(const ExportDevice&) = delete;
    ExportDevice& operator=(const ExportDevice&) = delete;

    virtual bool Init(const MEDIA_ID* id, const ClusterTopology* topology, uint64_t first, uint64_t last,
                      const EXPORT_PARAMETERS* parameters, _EXPORT_HW_RES_USAGE* usage);
    virtual void DeInit();
    virtual bool Start() = 0;
    virtual void Stop() { m_bStop.store(true); }
    virtual void* OpenOutputFile(FRAME_DESC* frame) = 0;
    virtual bool WriteOutputFile(void* handle, FRAME_DESC* frame) = 0;
    // False when the close failed, with the system's reason in errno or OS_GetLastError: what was
    // written may not be in the file.
    virtual bool CloseOutputFile(void* handle) = 0;
    // After the last frame, when every frame was written: finishes the job's one video file. False
    // after reporting why; the file that could not be finished is removed.
    virtual bool CloseOutputVideoFile() = 0;
    // False when the outside encoder did not end cleanly.
    virtual bool TerminateExtTool() = 0;
    // After a failed write or close: removes what the write left of the frame's file, which is no
    // output of the export. True when the job's whole output went with it (a video file).
    virtual bool DiscardOutputFile(FRAME_DESC*) { return false; }
    // After the output was written: repeats it where the output needs it more than once; false after
    // reporting a failure.
    virtual bool RepeatOutput(FRAME_DESC*) { return true; }

    bool IsRunning() const { return m_bRunning.load(); }
    uint32_t DeviceNumber() const { return m_uiDeviceNumber; }
    uint64_t FramesWritten() const { return m_ullFramesWritten.load(); }
    uint64_t FramesRepeated() const { return m_ullFramesRepeated.load(); }
    // Written, then removed with an output that could not be finished.
    uint64_t FramesRemoved() const { return m_ullFramesRemoved.load(); }
    uint64_t StartTimestamp() const { return m_ullStartTS; }
    uint64_t EndTimestamp() const { return m_ullEndTS; }
    const char* TypeWord() const;

    static void _StreamInputBufferRelease(void* context, FRAME_DESC* frame);
    static void _StreamOutputCallback(void* context, FRAME_DESC* frame);

protected:
    bool PreStart();
    bool PostStart();
    // Fraction of the range up to the timestamp; 1 for an empty range.
    float ProgressAt(uint64_t timestamp) const;
    // ProgressAt, kept below the whole once a frame the stream could not process is missing.
    float WrittenProgress(uint64_t timestamp) const;

    ExportJobOwner* m_pOwner;
    MEDIA_ID m_Id{};
    uint32_t m_uiDeviceType;
    uint32_t m_uiDeviceNumber;
    uint32_t m_uiSlot;
    std::unique_ptr<Buffer> m_pMetadata;
    EXPORT_PARAMETERS m_Parameters{};
    float m_fFrameRateDivisor = 1.0f;
    std::atomic<uint64_t> m_ullFramesWritten{0};
    std::atomic<uint64_t> m_ullFramesRepeated{0};     // written again to keep later frames at their times
    std::atomic<uint64_t> m_ullFramesUnprocessed{0};  // outputs the stream failed on: nothing written
    std::atomic<uint64_t> m_ullFramesRemoved{0};      // written and repeated, then removed with their output
    _EXPORT_HW_RES_USAGE m_Usage{};

    OS_HANDLE m_hReadThread = nullptr;
    OS_HANDLE m_hReadEvent = nullptr;
    uint32_t m_uiReadBufferCount = 0;
    uint32_t m_uiReadBufferSize = 0;
    size_t m_ReadBufferBytes = 0;  // of each buffer in m_ReadDescs
    uint32_t m_uiWriterCount = 0;
    OS_HANDLE m_hWriteThreads[16] = {};
    uint32_t m_uiWriterReleaseCount = 0;
    OS_HANDLE m_hWriteSemaphore = nullptr;

    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bInputFinished{false};
    std::atomic<bool> m_bRunning{false};

    std::unique_ptr<MTStream> m_pStream;
    std::vector<FRAME_DESC> m_ReadDescs;  // sized once per start: the free list holds their addresses
    TSList<FRAME_DESC> m_FreeInputBufferDescList{"ExportDevice::FreeInputBufferDescList"};
    TSList<FRAME_DESC> m_WriteQueue{"ExportDevice::vWriteQueue"};

    uint64_t m_ullFirstUs = 0;  // the range as requested
    uint64_t m_ullLastUs = 0;
    uint64_t m_ullTicksPerSecond = 0;
    uint64_t m_ullFirstTS = 0;
    uint64_t m_ullStartTS = 0;
    uint64_t m_ullEndTS = 0;
    char m_szDeviceFileName[64] = {};
    char m_szOutputDirectory[2048] = {};
    char m_szNumberWidth[32] = {};
    StorageRead m_Reader;

private:
    static void* ReadThreadProc(void* self);
    static void* WriteThreadProc(void* self);
    void ReadLoop();
    // Starts the read of the next frame into a free buffer as request `request`: 1 started, 0 no
    // free buffer or nothing left to read (*result 0), -1 failed (reported).
    int StartRead(uint32_t request, FRAME_DESC** frame, int* result);
    void WriteLoop();
    // Opens, writes and closes one output; false after marking the job failed (its first failure reported).
    bool WriteOne(FRAME_DESC* output);
    void Fail(const char* what);
    // The job's one output (a video file, the encoder's files) was removed: its frames are not on disk.
    void OutputRemoved();
    void FreeReadBuffers();
    // Marks the input finished, wakes every writer and joins them.
    void JoinWriters();
    std::atomic<bool> m_bWriteFailed{false};
};
