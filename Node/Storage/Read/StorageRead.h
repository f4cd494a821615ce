// StorageRead: the recording reader of one recorded device. It loads the device's metadata and
// timestamp files, finds frames by time with bisections over the timestamp records (runs), honours a
// playback step (frames closer together than the step are skipped) or a filter that picks the
// frames (an export's), and reads frames, or whole groups of pictures of compressed recordings, into
// the caller's frame buffers with asynchronous reads, so that disk access overlaps with decoding and
// sending. Export and playback own one reader per device; the container writer and the recording
// code use the static ReadTS.
//
// Terms. A run is one DATA_TS record: frames first .. first + count - 1. Frame k of run r has the
// timestamp ts(r) + interval(r) x (k - first(r)), interval(r) = span(r) / (count(r) - 1) in integer
// arithmetic (0 for a single frame). Raw recordings keep frame f at data start + f x frame size;
// compressed ones at data start + the run's data offset.
//
// Use:
//   OpenMedia, OpenDataAndTSFiles; for compressed recordings SetKeyFramePeriod and
//   GetContainerSpecificInfo / ReadContainerData; then per request RequestRange, followed by
//   ReadNextFrame / WaitTillFrameReady pairs until ReadNextFrame gives 0 or GetNextFrameNumber gives
//   NoFrame; UpdateStep may change the step of a running request; CloseMedia (or the destructor).
//   Before each ReadNextFrame the caller sets the descriptor's framesInBuffer to the frame slots it
//   provides and paddedFrameSize to the bytes of its buffer; the read replaces both with what was read.
//   Request numbers: 0 and 1 for frame reads (double buffering, each on a descriptor of its own so
//   that both copy at once), 2 for ReadContainerData.
//
// Recordings that were never finished (the node died while recording) carry a frame count of 0 in
// their metadata header and a timestamp file that ends in the zeroed records not written yet. The
// node's start repairs them (RecordingRepair); one that it could not repair is refused when its frames
// are of variable size. Of a raw one the reader takes the records before the first all-zero record as
// the recording (a warning is logged) and fills in the header's frame count and first and last
// timestamps from them.
//
// What the files hold decides the frame count, not the header alone: OpenDataAndTSFiles counts the
// frames of the timestamp records whose bytes lie wholly in the data file (of an MP4 file, in its
// media data, which its index must follow to the file's end), from frame 0 up to the first that does
// not. The count is what a whole read delivers, taken in time order: a loop recording numbers its
// frames by ring slot, so a ring with an empty slot (a repaired one) is counted frame by frame, not
// by its highest number. A header that claims more, an MP4 index that does not follow its media
// data, or an unfinished raw recording read from its records is damage: the reader delivers the
// frames held, GetDamage says why, and the reason is reported as a tolerated failure (code 1). A
// compressed frame may depend on every frame stored before it, so the frames held end where the
// first frame stored that is not in the file starts. H.264 and H.265 frames decode only with the parameter sets that the MP4 index
// holds: the reader takes them from the index where it finds it (behind the media data, or moved up
// behind what is left of it); without them no frame counts as held. Sets that are whole in form may
// still be wrong in content: the reader has the first frame decoded with them (through the decode
// check that playback installs, which owns the decoders) and counts no frame held when it does not
// decode; the reason says whether the frame or the sets are damaged (the next group's key frame,
// decoded with the same sets, tells). What a file's first frame gave is kept for that file while it
// is unchanged on disk, so a list of many scenes decodes each recording once, and a recording counts
// by its own frames whatever was opened before. Media information,
// the media list (counts and durations), playback and export all take what they report from here,
// so they agree.
//
// Failures: every failure is an error report with its reason, code 2 (quiet opens: code 1, a
// tolerated failure of one device among others; ReportToLogOnly: only logged). The reader stays open
// and can be positioned again.
//
// Threads: a reader is used by one thread at a time (an export read thread or a playback device
// thread); UpdateStep may come from another thread (the step is atomic). Readers share only the
// decode check (atomic) and what it found per data file (under its own lock), which the opens use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "CompressionCodecInfo.h"
#include "CtrlProtocol.h"
#include "FrameDesc.h"
#include "ImageFormat.h"
#include "MediaRecords.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"

// Which frames of a request the reader delivers, when the step is not enough to say (an export at a
// fixed rate keeps the recorded frame nearest to each point of its grid). Asked once for each frame of
// the range in time order, with the timestamp of the range's frame after it (hasNext false for the
// range's last); a frame it refuses is passed over without being read. Called on the thread that
// positions and reads, from RequestRange and ReadNextFrame.
class StorageReadFilter
{
public:
    virtual bool Delivers(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next) = 0;

protected:
    ~StorageReadFilter() = default;
};

// What the decode check found of a recording's first frame with its parameter sets.
enum STORAGE_DECODE
{
    STORAGE_DECODE__DECODES,
    STORAGE_DECODE__FAILS,    // why: the reason, a text for the client
    STORAGE_DECODE__UNKNOWN,  // no decoder to ask (no stream plugin, or it takes no such stream)
};
// Decodes one stored frame of the camera's recorded format with the parameter sets, as playback
// would. Called on the thread that opens the reader.
using STORAGE_DECODE_CHECK = STORAGE_DECODE (*)(const IMAGE_FORMAT* format, const COMPRESSION_CODEC_INFO* sets,
                                                FRAME_DESC* frame, uint32_t number, char* why, size_t whySize);

class StorageRead
{
public:
    static constexpr uint64_t NoFrame = 0xFFFFFFFFFFFFFFFFull;
    static constexpr uint32_t ContainerRequest = 2;
    // What the decode check found is kept only for a data file unchanged for this long before it was
    // opened (see DecodeResults).
    static constexpr uint64_t DecodeResultSettledSeconds = 2;

    // A data file as it stands on disk: a change of its content changes one of these.
    struct DATA_FILE_IDENTITY
    {
        uint64_t device, inode, size;
        uint64_t modified, changed;  // nanoseconds of the epoch
        bool operator==(const DATA_FILE_IDENTITY&) const = default;
    };

    StorageRead() = default;
    ~StorageRead();
    StorageRead(const StorageRead&) = delete;
    StorageRead& operator=(const StorageRead&) = delete;

    // Loads the device's metadata file (header and tail) into meta (grown to fit). A device whose
    // node the recorded topology does not know is refused (logged). quiet: no last error code.
    bool OpenMedia(const MEDIA_ID* id, const ClusterTopology* recorded, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                   Buffer* meta, bool quiet);
    // Opens the data file for asynchronous reads, loads and checks the timestamp records and counts
    // the frames the files hold (see above).
    bool OpenDataAndTSFiles(bool quiet);
    // Failures and damage of the opens go to the log only (a check whose caller reports on its own).
    void ReportToLogOnly(bool logOnly) { m_bLogOnly = logOnly; }
    // The check that H.264/H.265 parameter sets decode the first frame; null: none (the sets are
    // taken as they are read). Installed for every reader of the process; what an earlier check found
    // is forgotten.
    static void SetDecodeCheck(STORAGE_DECODE_CHECK check);

    // The device's timestamp records from malloc (the caller frees them) and their count (file size
    // / 32); null with count 0 when the file cannot be read or is empty. The reason of a failure goes
    // to `reason` when one is given, else to the log.
    static DATA_TS* ReadTS(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                           const ClusterTopology* recorded, uint64_t* count, char* reason = nullptr,
                           size_t reasonSize = 0);

    // Positions on the first frame at or after start that lies before end. When there is none:
    // back takes the frame before (or the last frame), forward the next one, nearest the one nearest
    // to the middle of the range. 1 positioned, 0 nothing to deliver, -1 end before start.
    int RequestRange(uint64_t start, uint64_t end, uint64_t step, bool back, bool forward, bool nearest);
    void UpdateStep(uint64_t step);
    // From the next RequestRange on, the filter (not the step) decides which frames are delivered;
    // null: the step again. The filter outlives its use by the reader.
    void SetFilter(StorageReadFilter* filter) { m_pFilter = filter; }
    // Frames per group of pictures of a compressed recording; 0 counts as 1.
    void SetKeyFramePeriod(uint32_t period);

    // Starts the read of the next frame, or with sizes, timestamps and reorder (all given or all
    // null) of the whole group of pictures that holds it (nothing when that group is the one read
    // last: framesInBuffer is then 0), into frame->data through request `request`, and moves on by the
    // step. The arrays receive each frame's size, timestamp and reorder distance. 1 started (or
    // nothing needed reading), 0 nothing left in the range, -1 failure (reported).
    int ReadNextFrame(FRAME_DESC* frame, uint32_t request, uint32_t* sizes, uint64_t* timestamps, int32_t* reorder);
    // Waits for the read of the request; true only when every byte it asked for arrived.
    bool WaitTillFrameReady(uint32_t request);
    // The frame the next ReadNextFrame delivers, or NoFrame at the end of the range.
    uint64_t GetNextFrameNumber() const;

    // The header's 32 bytes of container information (parameter-set locations as recorded).
    void GetContainerSpecificInfo(void* out) const;
    // The parameter sets of an H.264/H.265 recording, as the opens found them in its MP4 index; false
    // when it has none (raw, JPEG, or none could be read: then no frame is held either).
    bool GetParameterSets(COMPRESSION_CODEC_INFO* sets) const;
    // Reads size bytes at an absolute offset of the data file through request 2 and waits for them.
    bool ReadContainerData(uint64_t offset, void* buffer, uint32_t size);

    // Frees the records, closes the data file (waiting for reads in flight), frees the topology.
    void CloseMedia();

    // ---- What the opens found (valid after them) ----
    // The header as interpreted; for an unfinished recording with the frame count and the first and
    // last timestamps of the records that were written.
    const DEVICE_METADATA_HEADER& GetHeader() const { return m_Header; }
    bool IsUnfinished() const { return m_bUnfinished; }
    bool IsVariableSize() const { return m_bVariableSize; }
    uint64_t GetFrameCount() const { return m_ullFrames; }
    // Microseconds from the first to the last frame held (0 with none): a scene's duration.
    uint64_t GetDurationMicroseconds() const;
    // Why the files hold less than the header claims (see above); "" when they hold it all. Valid
    // after OpenDataAndTSFiles.
    const char* GetDamage() const { return m_szDamage; }
    // The last failure of an open, as reported.
    const char* GetFailure() const { return m_szFailure; }
    uint64_t GetRunCount() const { return m_ullRunCount; }
    // Timestamp of the first frame; the last record's timestamp plus its span.
    uint64_t GetFirstTimestamp() const { return m_ullFirstTS; }
    uint64_t GetEndTimestamp() const { return m_ullEndTS; }
    // Smallest difference between the first timestamps of consecutive records (NoFrame with one).
    uint64_t GetMinimumInterval() const { return m_ullMinimumInterval; }
    // Timestamp of the frame the next ReadNextFrame delivers.
    uint64_t GetCurrentTimestamp() const { return m_ullCurrentTS; }

private:
    const char* TypeWord() const;
    // The descriptor of a request (see m_hSecondData).
    void* DataHandle(uint32_t request) const { return request == 1 && m_hSecondData ? m_hSecondData : m_hData; }
    void CloseDataFiles();
    // The records of the timestamp file, cut at the first all-zero record of an unfinished
    // recording, each checked (frames in every record, strictly increasing timestamps). reason
    // (reasonSize bytes) receives why they cannot be used.
    bool LoadRuns(char* reason, size_t reasonSize);
    uint64_t RunFirst(uint64_t run) const { return m_pRuns[run].GetFrameIndex(); }
    uint64_t RunCount(uint64_t run) const { return m_pRuns[run].GetFrames(); }
    uint64_t RunEnd(uint64_t run) const { return m_pRuns[run].Timestamp + m_pRuns[run].GetSpan(); }
    // Timestamp of the frame at position j (0 .. count - 1) of the run.
    uint64_t FrameTimestamp(uint64_t run, uint64_t j) const;
    // The run holding frame number `frame`, or -1.
    int64_t RunOfFrame(uint64_t frame) const;
    // Moves (run, frame) to the following frame; false after the last frame.
    bool NextFrame(int64_t* run, uint64_t* frame) const;
    // Moves (run, frame) to the frame before; false before the first frame.
    bool PreviousFrame(int64_t* run, uint64_t* frame) const;
    void Position(int64_t run, uint64_t frame);
    void ClampRange(uint64_t start, uint64_t end);
    // Delivered: remember the frame and move on until the step or the range end is reached.
    void Advance();
    // Moves on from the current frame to the next one the step (or the filter) delivers, or to the
    // range's end.
    void MoveOn();
    // The filter takes the current frame.
    bool Filtered();
    // Start of the frame's bytes in the data file; false when it lies beyond what a file can hold.
    bool FilePosition(int64_t run, uint64_t frame, uint64_t* position) const;
    // Reports why an open failed: code 2, or code 1 for a quiet open.
    void FailOpen(bool quiet, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Sets m_ullFrames and the held end to the frames the files hold and m_szDamage to why they fall
    // short.
    void CountHeldFrames();
    // Steps of CountHeldFrames. The lowest frame number whose bytes do not lie wholly before `limit`.
    uint64_t FirstFrameNotInFile(uint64_t limit) const;
    // m_ullFrames and the held end: the frames below `bound`, in time order, at most `claimed`.
    void CountFramesBelow(uint64_t bound, uint64_t claimed);
    // The header's frame count and last timestamp for the frames held, and the damage reported.
    void ReportHeldFrames();
    // Whether a whole read delivers frame `frame` of run `run`: it lies before the held end.
    bool IsHeld(int64_t run, uint64_t frame) const
    {
        return run < m_iHeldEndRun || (run == m_iHeldEndRun && frame < m_ullHeldEndFrame);
    }
    // The end of an MP4 file's media data: where its index must start and run to the file's end.
    // When it does not, m_szDamage says so and the result is where the frames' bytes end at the most.
    // m_ullIndexStart: where the whole index was found (NoFrame: nowhere).
    uint64_t MediaDataEnd(uint64_t dataSize);
    // Reads the parameter sets of an H.264/H.265 stream from its index; false with the reason in
    // m_szDamage.
    bool LoadParameterSets(uint64_t dataSize);
    // Whether the first frame decodes with the sets read (true when no decoder can tell); false with
    // the reason in m_szDamage.
    bool FirstFrameDecodes();
    // Has the check decode frame `number` (held, its bytes in the file) with the sets read; UNKNOWN
    // when it cannot be read or no decoder can tell. why: the check's reason.
    STORAGE_DECODE DecodeStoredFrame(STORAGE_DECODE_CHECK check, uint64_t number, char* why, size_t whySize);
    // The reason of a first frame that does not decode (`why`: the check's), naming the frame or the
    // sets as the damaged one.
    void BlameFirstFrameOrSets(STORAGE_DECODE_CHECK check, const char* why, char* reason, size_t size);
    // The data file's end of the frames held: the media data's end, cut at the first frame stored
    // whose bytes are not in the file.
    uint64_t HeldDataEnd(uint64_t limit) const;

    MEDIA_ID m_Id{};
    CAPTURE_DEVICE_TYPE m_Type = CAPTURE_DEVICE_TYPE__CAMERA;
    uint32_t m_uiGlobalID = 0;
    std::unique_ptr<ClusterTopology> m_pTopology;  // own deep copy of the recorded topology
    bool m_bOnNode = false;
    char m_szScene[StoragePaths::Size] = {};
    DEVICE_METADATA_HEADER m_Header{};

    uint64_t m_ullRangeStart = 0;
    uint64_t m_ullRangeEnd = 0;
    std::atomic<uint64_t> m_ullStep{0};
    StorageReadFilter* m_pFilter = nullptr;
    uint64_t m_ullLastTS = 0;
    uint64_t m_ullCurrentTS = NoFrame;
    uint64_t m_ullLastFrame = NoFrame;
    uint64_t m_ullNextFrame = NoFrame;
    int64_t m_iRun = -1;

    void* m_hData = nullptr;
    // A second descriptor of the data file for request 1: the C library's aio queues the requests of
    // one descriptor on one worker, so two reads in flight on one descriptor copy one after the other.
    void* m_hSecondData = nullptr;
    DATA_TS* m_pRuns = nullptr;
    uint64_t m_ullRunCount = 0;
    uint64_t m_ullFirstTS = 0;
    uint64_t m_ullEndTS = 0;
    uint64_t m_ullFrames = 0;             // frames held: those before the held end
    int64_t m_iHeldEndRun = 0;            // the held end: the first frame in time order not delivered (run,
    uint64_t m_ullHeldEndFrame = 0;       // frame number), the run count when every frame is
    uint64_t m_ullRecordedFrames = 0;     // frames of the runs
    uint64_t m_ullFrameEnd = 0;           // the end of the frame numbers the runs hold
    uint64_t m_ullDataEnd = 0;            // file position where the bytes of the frames held end
    uint64_t m_ullIndexStart = NoFrame;   // file position of the MP4 index found
    DATA_FILE_IDENTITY m_DataIdentity{};  // of the data file opened, when m_bDataIdentity
    bool m_bDataIdentity = false;
    IMAGE_FORMAT m_Format{};     // a camera's recorded image format, zero when unknown
    uint8_t m_uCompression = 0;  // of a camera's frames (its image format), 0 when unknown
    bool m_bParameterSets = false;
    COMPRESSION_CODEC_INFO m_ParameterSets{};
    bool m_bVariableSize = false;
    bool m_bUnfinished = false;
    bool m_bIndicesAscend = true;  // frame indices grow with the records (not a wrapped ring)
    bool m_bLogOnly = false;
    char m_szDamage[256] = {};
    char m_szFailure[StoragePaths::Size + 256] = {};
    uint64_t m_ullMinimumInterval = NoFrame;
    uint32_t m_uiKeyFramePeriod = 1;
    uint32_t m_PendingBytes[STRG_MAX_ASYNC_REQUESTS] = {};  // bytes of the read in flight per request
};
