// StorageWrite: the recording writer of one device. It owns the device's three files in the current
// recording's scene directory on the device's recording disk:
// - data "<stem>.data.<id>[.<suffix>]": raw frames back to back from offset 0 (direct I/O), or a
//   container: header (data start bytes), compressed frames, trailer; in triggered mode a ring of
//   fixed slots that the device rewinds whenever it fills;
// - timestamps "<stem>.ts.<id>": DATA_TS records, written in batches, trimmed to the records written;
// - metadata "<stem>.meta.<id>": DEVICE_METADATA_HEADER and the device's tail, exactly 332 + tail
//   bytes, written at the start with frame count and timestamps 0 and again at the finish. A
//   recording that is never finished (the node killed mid-recording) thus keeps readable metadata;
//   its frame count of 0 tells the reader and the repair (RecordingRepair) to take the timestamp
//   records written so far. Until the finish the file may also hold, behind the tail, the record
//   that a repair needs to rebuild the container (RECORDING_REPAIR_RECORD); the finish cuts it off.
//
// Use by a device (one writer per device, reused for every recording):
//   prepare:  Init, CreateFiles, WriteInitialMetadata, in triggered mode ReserveSpace_Ring,
//             IncreaseReservedSpace_TS
//             (batch capacity x 32; the capacity is GetTimestampBatchRecords() unless the device needs
//             its own), then start the storage thread;
//   per buffer (storage thread): WriteCaptureDevice_Data (frames x padded size, buffer aligned to
//             Storage::GetRecordingSectorSize when unbuffered), in triggered mode Rewind_Data when
//             the ring fills, WriteCaptureDevice_TS when the record batch is full (not in triggered
//             mode); between full batches, at least once a period (TimestampFlushTimer),
//             WriteCaptureDevice_TSAhead with the records of the batch filled so far (in triggered
//             mode the timestamp file holds one record slot per frame slot of the ring: before each
//             buffer, the slots written since the last time and the buffer's own slots, zeroed);
//   finish:   the remaining records (WriteCaptureDevice_TS; in triggered mode the ring's records in
//             time order, over its slots from the start of the file), CloseTSFile, CloseDataFile, in
//             triggered mode with ring slots left without a frame TriggeredModeTrim_Data (slots x
//             padded size) and TriggeredModeTrim_TS (records x 32), then CloseMetadataFiles.
// The per-buffer calls allocate nothing and make one system call each (two after a failure).
//
// Positions: the writer keeps its own count of data bytes written since the data start (or since
// the last rewind) and of timestamp bytes written. A failed or partial write never moves them: the
// data file is put back at data start + bytes written (and cut there, unless a reservation holds
// its length), and the next timestamp batch is written at the timestamp bytes written, so the
// offsets in later records stay true; a batch written again after a failure lands where it belongs.
// The timestamp file is opened buffered: records written ahead of a full batch need no alignment.
//
// Failures are reported through the node's error report (code 2) with messages that begin with the
// device type's word and the global ID ("Camera 3: ..."); storage full also sets the node status's
// recording-storage-full flag. Creation failures remove only the files this writer created: other
// devices may go on recording into the same scene.
//
// Threads: the preparation and finish calls run on the thread that starts and stops recordings, the
// per-buffer calls on the device's storage thread, never at the same time (the finish joins the
// storage thread first). The writer takes no lock of its own; the error report takes the error lock.
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "CtrlProtocol.h"
#include "MediaRecords.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"

class StorageWrite
{
public:
    static constexpr uint32_t DefaultTimestampBatchRecords = 65536;

    StorageWrite() = default;
    // Closes files still open (a recording that was never finished) without flushing them.
    ~StorageWrite();
    StorageWrite(const StorageWrite&) = delete;
    StorageWrite& operator=(const StorageWrite&) = delete;

    // Records of one timestamp batch: 65,536, or fewer when the environment variable
    // ACQ_TS_BATCH_RECORDS holds a number from 1 to 65,535 (read at every call: once per recording).
    static uint32_t GetTimestampBatchRecords();

    // Remembers the recording's identity, the device's global ID and the data-file suffix (at most 7
    // characters).
    void Init(const GUID* media, const GUID* recording, const GUID* scene, CAPTURE_DEVICE_TYPE type,
              uint32_t localIndex, const char* dataFileSuffix);
    // Creates the three files (create-new; data unbuffered unless buffered), positions the data file
    // at dataStart and reserves 332 + tailLength bytes of metadata.
    bool CreateFiles(uint32_t dataStart, uint32_t tailLength, bool buffered);
    // Right after CreateFiles: the header and its tail (bytes: 332 + tail) with the frame count and the
    // first and last timestamps set to 0 (whatever the header holds), at offset 0 of the metadata file,
    // followed by the repair record when there is one (the finish cuts it off again).
    bool WriteInitialMetadata(const DEVICE_METADATA_HEADER* header, uint32_t bytes, const void* repairRecord = nullptr,
                              uint32_t repairRecordBytes = 0);
    // Sets the data file's length (triggered mode: the whole ring).
    bool ReserveSpace_Data(uint64_t bytes);
    // Triggered mode: reserves a ring of ringFrames slots of paddedFrameSize bytes; a ring of 0 frames
    // is refused.
    bool ReserveSpace_Ring(uint64_t ringFrames, uint32_t paddedFrameSize);
    // Adds bytes to the timestamp file's reservation.
    bool IncreaseReservedSpace_TS(uint64_t bytes);
    bool WriteCaptureDevice_Data(const void* data, uint32_t bytes);
    // Back to the data start (triggered mode, ring full).
    bool Rewind_Data();
    bool WriteCaptureDevice_TS(const void* records, uint32_t bytes);
    // Records of the batch still being filled, at their place: `offset` bytes after the records
    // written so far. The count of bytes written does not move (the full batch goes there later).
    bool WriteCaptureDevice_TSAhead(const void* records, uint32_t bytes, uint64_t offset);
    // Trims the timestamp file to the bytes written and closes it with flush.
    bool CloseTSFile();
    // Writes the container's trailer at the end of the frames and its header at offset 0, cuts the file
    // after the trailer (or after the frames; never below a reservation of ReserveSpace_Data), then
    // closes it with flush. A container that could not be written is reported and the result is
    // still true (the frames are there); false only when the frames may not have reached the disk.
    bool CloseDataFile(const void* header, uint32_t headerSize, const void* trailer, uint32_t trailerSize);
    // Copies the suffix into the header, writes the header and its tail (bytes: 332 + tail) at offset
    // 0 of the metadata file and cuts the file to exactly that size.
    bool CloseMetadataFiles(DEVICE_METADATA_HEADER* header, uint32_t bytes);
    // Triggered mode, ring never filled: cut the closed files. The timestamp file is never cut beyond
    // the whole records written (pass records x 32); neither call grows a file. No report (the device
    // reports with the system error).
    bool TriggeredModeTrim_Data(uint64_t bytes);
    bool TriggeredModeTrim_TS(uint64_t bytes);
    // First u32 0, then the media, recording and scene GUIDs.
    MEDIA_ID GetCurrentMediaID() const;

    // Data bytes written since the data start or the last rewind; timestamp bytes written.
    uint64_t GetDataBytesWritten() const { return m_ullDataWritten; }
    uint64_t GetTimestampBytesWritten() const { return m_ullTSWritten; }
    // Whether the last CloseDataFile wrote all it was given (header and trailer).
    bool ContainerWritten() const { return m_bContainerWritten; }
    // The scene directory of the files CreateFiles made.
    const char* SceneDirectory() const { return m_szScene; }

private:
    const char* TypeWord() const;
    // Reports a failure with the storage-full form of the message (also setting the status flag) or
    // the other form, which shows the system error.
    void ReportFailure(const StorageFile::Failure& failure, const StorageFile::Messages& messages) const;
    // Closes with flush (the handle becomes null); a failed flush is reported.
    bool CloseWithFlush(void** handle, const StorageFile::Messages& messages) const;
    // Writes bytes of header and tail, then the extra bytes, at offset 0 of the metadata file and cuts
    // the file behind them.
    bool WriteMetadata(const DEVICE_METADATA_HEADER* header, uint32_t bytes, const void* extra = nullptr,
                       uint32_t extraBytes = 0);
    // After a failed data write: back to the end of the frames written, and the file cut there unless a
    // reservation holds its length (the bytes of the failed write would trail the frames).
    void RestoreDataEnd();
    void CloseAll();

    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
    CAPTURE_DEVICE_TYPE m_Type = CAPTURE_DEVICE_TYPE__CAMERA;
    uint32_t m_uiGlobalID = 0;
    char m_szSuffix[8] = {};

    void* m_hData = nullptr;
    void* m_hTS = nullptr;
    uint64_t m_ullDataStart = 0;
    uint64_t m_ullDataWritten = 0;
    uint64_t m_ullDataReserved = 0;
    uint64_t m_ullTSWritten = 0;
    uint64_t m_ullTSReserved = 0;
    bool m_bContainerWritten = false;
    char m_szScene[StoragePaths::Size] = {};
    char m_szDataPath[StoragePaths::Size] = {};
    char m_szTSPath[StoragePaths::Size] = {};
    char m_szMetaPath[StoragePaths::Size] = {};
};
