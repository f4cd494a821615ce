// Device: the node's object for one configured device position (a camera or sensor slot of this
// node). Capture creates one per position: a Camera for a detected camera, a PhantomDev placeholder
// for a position whose device was not detected. A device binds one camera of a capture-hardware
// plugin, receives every filled buffer through the plugin's data-ready callback, decides which parties
// hold each frame (the holder bits of FRAME_DESC), queues raw frames for its storage writer, feeds the
// compression and preview streams, hands frames to the capture-processing plugin and returns each
// buffer to the plugin when its last holder lets go. It also runs the start and stop sequence that
// Capture drives.
//
// Frame path (DeliverCaptureBuffer): the capture bit is set and the buffers-with-the-plugin count
// lowered outside the device lock; the classification of the frame runs under it; the capture bit is
// cleared again outside it. Whoever clears the last holder bit (the capture thread, the storage writer,
// a stream's input release, the capture-processing plugin, a sampler) returns the buffer to the plugin
// and raises the count, on whatever thread that is. The path allocates nothing.
//
// Threads and locks:
// - Lifecycle calls (Init, DeInit, AllocateBuffers, FreeBuffers, PrepareToStart, Start, Stop,
//   StartStream, StopStream) come from the control thread under the node's start/stop lock.
// - DeliverCaptureBuffer runs on the plugin's streaming thread; ReleaseCaptureBuffer on any thread.
// - m_deviceLock (recursive) serialises the frame classification with Stop (which sets stopping under
//   it) and StopStream (which clears preview on under it); it also guards the preview stream pointer
//   and the camera's preview parameters (written by the control thread and the frame path). Taken after the start/stop lock, before a
//   list's own lock and before the error lock; never held while a buffer goes back to the plugin.
// - m_parameterUpdateLock (recursive) guards the changed-parameter set and the table pointer the
//   plugin's update threads read, and is held while a parameter list is written (the writers rename
//   descriptors that a 302 reads). Never held together with the device lock.
// - m_previewPacketsLock is taken last and briefly: a preview packet's return lowers the count of
//   packets on the data stream under it, so that the stop's bounded wait is woken, not polled.
// - The parameter states, the semantic map and the deferred work list belong to the control thread
//   (requests, power-on); a descriptor's flags word changes only by atomic operations, its value
//   cells are read and written atomically.
// - The storage thread (one per recording device, from PrepareToRecord to FinishRecord) is the only
//   consumer of the storage queue and the only user of the writer, the timestamp buffer, the reorder
//   table and the timestamp flush timer meanwhile; FinishRecord joins it before it touches them. Producers: the capture thread (raw
//   frames) and the compression stream's output thread (compressed outputs).
// - Flags read by the capture thread and written by the control thread (stopping, preview on,
//   recording on, compression on, storage failed) and the counters read for telemetry are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "CaptureHardware.h"
#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "MediaRecords.h"
#include "Node/Capture/CaptureShared.h"
#include "Node/NodeStatus.h"
#include "Node/Storage/Read/StorageRead.h"
#include "Node/Storage/Write/StorageWrite.h"
#include "Node/Storage/Write/TimestampFlushTimer.h"
#include "TSList.h"
#include "sysport/sysport.h"

class MTStream;
class MediaContainer;
struct MEDIA_CONTAINER_INPUT;
class ParamBuf;

class Device
{
public:
    // Entries of the semantic map (semantics 0 to 39); 0xFFFFFFFF = none.
    static constexpr uint32_t SemanticMapSize = 40;
    // Longest wait for the buffers still lent out before a recording is finished or the buffers freed.
    static constexpr uint32_t BufferReturnWaitMilliseconds = 2000;
    // Longest wait for preview packets still on the data stream before the preview stream goes: a
    // packet's two sends give up after 5.5 s at most, and a failed send ends the connection.
    static constexpr uint32_t PreviewPacketWaitMilliseconds = 10000;

    // Per-parameter state of the parameter table.
    struct PARAMETER_STATE
    {
        bool deferred = false;
        bool pending = false;
        uint32_t reallocationClass = 0;
        LongDouble pendingValue;
        bool cached = false;
        LongDouble currentValue;
        uint32_t semanticGroup = 0;  // the record's, copied when the table is taken
    };

    Device(CAPTURE_DEVICE_TYPE type, uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex,
           CAPTURE_SHARED* shared);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // ---- Virtual operations, in their fixed order ----
    virtual ~Device();
    virtual bool Init();
    virtual bool DeInit();
    virtual bool SetRecordingFormat() = 0;
    virtual bool PrepareToStart();
    virtual bool PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene);
    virtual bool Start();
    virtual bool Stop();
    virtual void FinishRecord();
    virtual void StopCleanup() {}
    virtual bool InitStream(const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value) = 0;
    virtual bool StartStream(uint64_t clientStreamID, const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value);
    virtual bool StopStream();
    virtual bool SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters) = 0;
    // Appends the device's parameter-list tokens to the buffer at `offset` and advances it.
    virtual bool GetParameterList(Buffer& buffer, uint32_t& offset) = 0;
    virtual void GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings) = 0;
    virtual void GetSaveLoadParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings);
    // A client's value that the parameter's type or range cannot hold: reported with the parameter,
    // the value and the range, the setting then holding the value in effect. A deferred parameter's
    // range is the camera's to apply (it clamps). Saved sets and the sync of cameras keep their own
    // path: a stored value the camera held stays loadable.
    bool RefuseValueOutside(DEVICE_PARAMETER__SETTING* setting);
    virtual bool SetDeviceParameter(DEVICE_PARAMETER__SETTING* setting, bool deferred);
    virtual bool SetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) = 0;
    virtual bool ApplyDeferredParameters() = 0;
    virtual bool IsBufferReallocationRequired() = 0;
    virtual bool AllocateBuffers(uint32_t count);
    virtual bool FreeBuffers();
    virtual bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* in, DEVICE_PARAMETER__SETTING* out, bool cache);
    virtual bool GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) = 0;
    // The camera's 68-byte IMAGE_FORMAT.
    virtual void GetMainParameters(void* out) = 0;
    virtual void GetMetadata(void* out) = 0;
    virtual uint32_t GetMetadataSize() = 0;
    virtual void GetFixedDurationMetrics(float seconds, uint64_t* frames, uint64_t* bytes) = 0;
    virtual uint64_t GetCurrentDataRate() = 0;
    virtual uint64_t GetMaxDataRate();
    virtual uint32_t GetFrameSize();
    virtual uint32_t GetPaddedFrameSize();
    virtual void GetTelemetry(uint32_t* freeBuffers, uint64_t* frames, uint64_t* lost, uint64_t* written,
                              uint64_t* other);
    virtual float GetCompressionPerf(const COMPRESSION_SETTINGS* settings, bool* gpu);
    virtual bool GenerateMediaContainer() = 0;
    virtual void DeliverCaptureBuffer(FRAME_DESC* frame);
    virtual void DeliverCompressedStorageStreamOutput(FRAME_DESC* frame);
    virtual void DeliverPreviewStreamOutput(FRAME_DESC* frame) = 0;
    virtual void ParameterUpdate(std::vector<unsigned>* ids);
    virtual void StorageThreadProc();
    virtual bool InitParameters();
    virtual void AddSoftFeaturesParameters() {}
    virtual void ProcessCaptureBuffer(FRAME_DESC*) {}
    virtual bool FeedCompressionStreamer(FRAME_DESC* frame);
    virtual bool FeedPreviewStreamer(FRAME_DESC* frame);
    virtual void InsertReorderedTS(DATA_TS* record) = 0;
    virtual void MoveTStoWriteOutBuffer() = 0;
    // The records of the batch filled so far, put in presentation order into the write-out buffer
    // as MoveTStoWriteOutBuffer would, while the batch goes on filling (the records written ahead of
    // the full batch). Answers the first position in the buffer that may differ from the last copy,
    // whose first `copiedBefore` records (in storing order) it held.
    virtual uint32_t CopyTStoWriteOutBuffer(uint32_t copiedBefore) { return copiedBefore; }
    // A compressed recording's container input, all but its frames (false: no container).
    virtual bool GetContainerInput(MEDIA_CONTAINER_INPUT*) { return false; }
    // Hands a compressed output back to the compression stream (once written, or when dropped).
    virtual void ReleaseCompressedStorageStreamOutput(FRAME_DESC* frame);

    // ---- Callbacks handed to plugins and streams ----
    static void _DeliverCaptureBuffer(void* device, FRAME_DESC* frame);
    static void _ReleaseCaptureBufferCallback_Compression(void* device, FRAME_DESC* frame);
    static void _DeliverCompressedStorageStreamOutput(void* device, FRAME_DESC* frame);
    static void _ReleaseCaptureBuffer_PreviewStream(void* device, FRAME_DESC* frame);
    static void _DeliverPreviewStreamOutput(void* device, FRAME_DESC* frame);
    static void _ReleasePreviewStreamOutputBuffer(void* device, FRAME_DESC* frame);
    // Completion of a preview packet on the data stream: the output goes back to the stream.
    static void _ReturnPreviewPacket(void* device, FRAME_DESC* frame);
    static void _ParameterUpdate(void* device, std::vector<unsigned>* ids);
    static void* _StorageThreadProc(void* device);
    void ReleasePreviewStreamOutputBuffer(FRAME_DESC* frame);

    // Parameter-update notifications: while any holder holds them, reported changes are only gathered.
    // Hold notifications is a counter, so that one holder letting go (the auto-exposure, Start, an
    // immediate set) cannot release what another (a deferred apply) still holds. The flush lets go of
    // one hold and sends what was gathered once nobody holds.
    void SendParameterUpdate();
    void ParameterUpdateCacheFlush();
    void HoldNotifications() { m_holdNotifications.fetch_add(1); }

    // ---- Parameter table (DeviceParameters.cpp) ----
    // Repairs an unusable increment of an integer or float parameter: one divisor-th of the next power
    // of ten above the maximum; 1 when the maximum is not above 0.
    static void FixStep(DEVICE_PARAMETER_DESC* record, uint32_t divisor);
    // crc32 from 0xDEADBEEF over n x 256 bytes holding each internal name at 256 x ID; 0 without a table.
    uint32_t GetParametersHash();
    // The body of notification 302 for the gathered changes (device type, global ID, one setting per
    // changed parameter, an end token); empties the changed set. False when nothing was gathered or the
    // buffer cannot grow.
    bool TakeParameterUpdate(Buffer& body, uint32_t* size);
    bool AddEntryWithSemantic(ParamBuf& list, uint32_t semantic, const char* displayName, bool privacy);
    bool AddEntriesInSemanticGroup(ParamBuf& list, uint32_t group, const char* groupName, bool privacy);
    void PropogateGroupSemanticAndPrivacy(DEVICE_PARAMETER_DESC* group);
    // Some parameter of the device has a value waiting for the deferred apply.
    bool AnyParameterPending() const;
    // Parameter IDs sent by the last deferred applies, in sending order (Capture empties it).
    std::vector<uint32_t>& DeferredWorkList() { return m_deferredWorkList; }
    const PARAMETER_STATE* GetParameterState(uint32_t id) const
    {
        return id < m_parameterCount ? &m_parameterStates[id] : nullptr;
    }
    uint32_t GetParameterCount() const { return m_parameterCount; }

    // A holder lets go of `bits`; the party that clears the last bit returns the buffer to the plugin.
    // Answers what the clearing did (NotHeld when none of the bits were held: nothing changes).
    FrameHolderRelease ReleaseCaptureBuffer(FRAME_DESC* frame, uint32_t bits);
    // Ticks per second of the device's clock domain.
    uint64_t GetTimeStampResolution() const;

    // Waits (bounded) until every buffer is back with the plugin; false after logging the buffers
    // still lent out. Called before a recording is finished and before the buffers are freed.
    bool WaitForCaptureBuffers(uint32_t milliseconds);
    // Triggered recordings: the device has all its post-trigger frames; clears its pending bit, and the
    // device that clears the last bit sets the abort event. Idempotent.
    void FinishPostTrigger();
    // Triggered recordings: the trigger came. A device that expects no post-trigger frames is done.
    void OnTrigger();

    // ---- Identity and state for Capture ----
    CAPTURE_DEVICE_TYPE GetDeviceType() const { return m_deviceType; }
    uint32_t GetGlobalDeviceID() const { return m_globalDeviceID; }
    uint32_t GetLocalIndex() const { return m_localIndex; }
    uint32_t GetHardwareIndex() const { return m_hardwareIndex; }
    uint32_t GetBufferCount() const { return m_bufferCount; }
    int32_t GetBuffersWithPlugin() const { return m_buffersWithPlugin.load(); }
    bool IsStarted() const { return m_started; }
    bool IsPreviewOn() const { return m_previewOn.load(); }
    // Performance-counter value of the latest frame arrival.
    uint64_t GetLastArrivalTime() const { return m_lastArrivalTime.load(); }
    uint32_t GetClockDomainIndex() const { return m_clockDomainIndex; }
    const uint32_t* GetSemanticMap() const { return m_semanticMap; }
    // "Camera" or "Sensor": the capitalised singular type name used in messages.
    const char* TypeName() const;

protected:
    // Frame path steps.
    bool IsPostTriggerComplete() const;
    void ClassifyFrame(FRAME_DESC* frame);
    void CountPostTriggerFrames(const FRAME_DESC* frame);
    void ReturnToPlugin(FRAME_DESC* frame);
    // Streams (DeviceStream.cpp).
    void FlushCompressionStream();
    void FinishCompressionStream();
    void DestroyStreams();
    void DestroyPreviewStream();
    bool WaitForPreviewPackets();
    // Recording (DeviceRecording.cpp).
    // Stores the frame and the frames queued behind it that follow it in memory, in one write.
    void StoreFrame(FRAME_DESC* frame);
    // The frame, then those taken from the queue's head that continue it; returns the count.
    uint32_t TakeRun(FRAME_DESC* first, FRAME_DESC** run);
    void StoreOneFrame(FRAME_DESC* frame);
    // One write of the data file, timed for telemetry; false also for more than 4 GiB.
    bool WriteData(const void* data, uint64_t bytes);
    // Whether the storage thread's write in flight still advances (control thread, at a stop).
    bool WriteInFlightAdvances() const;
    // A frame whose data did not reach the file: released without a record.
    void LeaveOut(FRAME_DESC* frame);
    // The frame's timestamp record at the counts written so far.
    DATA_TS RecordOf(const FRAME_DESC* frame) const;
    void AddWritten(const FRAME_DESC* frame);
    void KeepTimestamp(DATA_TS* record);
    // The record's reorder distance (1) and the shortest interval between records so far.
    void NoteInterval(DATA_TS* record);
    bool WriteTimestamps(uint32_t first, uint32_t count);
    // Triggered mode: stores the buffer in the ring's next slots, its record kept at the first of them.
    void StoreRingFrame(FRAME_DESC* frame);
    // Back to the ring's first slot; `early`: the slots left at the end lose their records.
    bool WrapRing(bool early);
    // The record slots from the first one not yet in the timestamp file up to `end` (round the end
    // of the ring when it wrapped meanwhile) go to their places in the file.
    bool WriteRingRecords(uint64_t end);
    // At the finish: the ring's records, oldest first and without empty slots, at the buffer's start;
    // their count. Sets the first and last timestamps and the frames kept.
    uint64_t OrderRing();
    // Between full batches: the records kept since the last write go to their place in the timestamp
    // file, so that a node killed now keeps their frames.
    void WriteTimestampsAhead();
    void ReleaseStoredFrame(FRAME_DESC* frame);
    // Ends storing for the device; asks Capture to stop the recording unless failed devices are allowed.
    void FailStorage();
    // The header and the device's metadata tail (332 + GetMetadataSize() bytes) with the figures so far.
    void FillMetadataHeader(std::vector<uint8_t>* image);
    void FreeTimestampBuffer();
    // The steps of PrepareToRecord. A triggered recording's ring: its frames, its space reserved.
    bool ReserveRing(uint64_t* ringFrames);
    // The metadata a reader and the repair accept while the recording runs.
    bool WriteInitialMetadata(uint64_t ringFrames);
    // The ring's state and the timestamp buffer's capacity.
    void SetUpRing(uint64_t ringFrames);
    bool AllocateTimestampBuffer();
    bool StartStorageThread();
    // Parameters.
    void FreeParameterState();
    // Lets go of one hold of the notifications; the last one sends what was gathered.
    void ReleaseNotifications();
    void SetDeferredPending(bool on) { SetStatusFlag(NODE_STATUS_DEVICE__DEFERRED, on); }
    // The resolved value of parameter `id`: for an enumeration the value of the entry record that `raw`
    // names, else `raw`; false for an ID or entry outside the table.
    bool ResolveParameterValue(uint32_t id, const LongDouble& raw, LongDouble* resolved) const;
    // Value of the parameter that carries the semantic (an enumeration's numeric value); false when the
    // camera has none or it cannot be read.
    bool ReadSemanticValue(uint32_t semantic, double* value);
    // The string value of the semantic's parameter (third text field), at most size - 1 characters.
    void ReadSemanticString(uint32_t semantic, char* out, size_t size);
    void SetStatusFlag(NODE_STATUS_DEVICE_FLAG flag, bool on);

    CAPTURE_DEVICE_TYPE m_deviceType;
    CaptureHardware* m_captureHardware;
    CAPTURE_SHARED* m_shared;
    uint32_t m_globalDeviceID;
    uint32_t m_localIndex;
    uint32_t m_hardwareIndex;
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    pthread_mutex_t m_deviceLock;
    uint32_t m_bufferCount = 0;
    std::atomic<int32_t> m_buffersWithPlugin{0};
    uint32_t m_frameAccumulation = 0;
    DATA_TS* m_timestampBuffer = nullptr;
    uint32_t m_timestampCapacity = 0;
    uint32_t m_timestampCount = 0;
    uint64_t m_firstTimestamp = ~uint64_t(0);
    uint64_t m_lastTimestamp = 0;
    uint64_t m_minimumInterval = ~uint64_t(0);
    uint64_t m_previousTimestamp = 0;
    uint32_t m_clockDomainIndex = 0;
    bool m_reorderOn = false;
    uint64_t m_timestampFlushes = 0;
    // Records written ahead of the full batch (storage thread): when, and how many of the batch are on
    // the disk already (in triggered mode, the first ring slot not yet written). Tests give the timer
    // a clock of their own.
    TimestampFlushTimer m_timestampFlush;
    TimestampFlushTimer::CLOCK m_timestampClock = nullptr;
    uint32_t m_timestampsAhead = 0;
    std::atomic<uint64_t> m_framesDelivered{0};
    std::atomic<uint64_t> m_previewFrames{0};
    std::atomic<uint64_t> m_framesWritten{0};
    std::atomic<uint64_t> m_bytesWritten{0};
    // The storage thread's write in flight (steady clock ms when it began, 0: none; its bytes) and the
    // time its writes of this recording took: a stop's drain judges by them whether a long write of a
    // slow disk still advances.
    std::atomic<int64_t> m_writeSinceMs{0};
    std::atomic<uint64_t> m_writeBytes{0};
    std::atomic<uint64_t> m_writeNs{0};
    std::atomic<uint64_t> m_compressionDrops{0};
    // Frames the compression stream accepted, and its outputs (empty ones too): what a stop abandons
    // inside the stream is the difference, lost.
    std::atomic<uint64_t> m_compressionFed{0};
    std::atomic<uint64_t> m_compressionOutputs{0};
    // Frames of the recording the storage queue refused (a descriptor already in every list it can
    // join): lost like refused compression feeds.
    std::atomic<uint64_t> m_storageRefusals{0};
    uint64_t m_ringFrames = 0;  // triggered recording: frames of the ring; 0 in normal mode
    // Triggered recording (storage thread): the slot of the next buffer, the first slot whose record
    // may not be in the file yet, whether the ring wrapped since that record write, and at all.
    uint64_t m_ringPosition = 0;
    uint64_t m_ringAhead = 0;
    bool m_ringLapped = false;
    bool m_ringWrapped = false;
    uint64_t m_postTriggerFrames = 0;
    uint64_t m_postTriggerCount = 0;
    std::atomic<bool> m_previewOn{false};
    std::atomic<bool> m_previewFlag{false};
    uint64_t m_clientStreamID = 0;
    std::atomic<uint32_t> m_previewPacketsOut{0};  // outputs lent to the data stream
    std::mutex m_previewPacketsLock;               // wakes WaitForPreviewPackets
    std::condition_variable m_previewPacketsBack;  // the count reached 0
    std::unique_ptr<MTStream> m_previewStream;
    uint32_t m_previewPeriod = 0;
    uint32_t m_previewTolerance = 0;
    uint64_t m_lastPreviewTime = 0;
    std::atomic<bool> m_compressionOn{false};
    std::unique_ptr<MTStream> m_compressionStream;
    FRAME_DESC m_endOfStream;
    uint32_t m_largestCompressedFrame = 0;
    uint64_t m_lastCompressionPerformanceQuery = 0;
    bool m_groupOfPicturesOverOne = false;
    std::atomic<bool> m_recordingOn{false};
    std::atomic<bool> m_storageFailed{false};
    OS_HANDLE m_storageThread = nullptr;
    OS_HANDLE m_storageEvent = nullptr;
    std::atomic<bool> m_storageFinish{false};
    StorageWrite m_writer;
    StorageRead m_reader;
    char m_dataFileSuffix[8] = {};
    uint32_t m_bufferAlignment = 32;
    bool m_unaligned = false;
    std::unique_ptr<MediaContainer> m_mediaContainer;
    TSList<FRAME_DESC> m_storageQueue;

    // Parameter state.
    std::vector<DEVICE_PARAMETER_DESC>* m_parameterTable = nullptr;
    std::vector<PARAMETER_STATE> m_parameterStates;  // one per parameter ID
    uint32_t m_parameterCount = 0;                   // m_parameterStates.size()
    uint32_t m_semanticMap[SemanticMapSize];
    std::vector<uint32_t> m_deferredWorkList;
    std::unordered_set<uint32_t> m_changedSet;
    std::atomic<uint32_t> m_holdNotifications{0};
    pthread_mutex_t m_parameterUpdateLock;

    // Written by the capture thread, read by the auto-exposure's evaluate thread.
    std::atomic<uint64_t> m_lastArrivalTime{0};
};
