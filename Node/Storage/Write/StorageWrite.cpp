/*
 * Carries one device's data, timestamp and metadata files from creation to the finish, with two
 * handles that stay open in between and a metadata handle that lives within a single call.
 * CreateFiles resets the byte counters, the write calls advance them after whole writes, and the
 * finish calls cut the files to them, so the counters and not the file sizes say what was
 * recorded. Paths outlive the handles, which lets the metadata rewrite and the triggered-mode
 * trims open closed files again. Failure paths read the system error before they clean up, because
 * a cleanup call can replace it, and most then report through ReportFailure.
 */
#include "Node/Storage/Write/StorageWrite.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

using StorageFile::Failure;
using StorageFile::Messages;

namespace
{

constexpr char kBatchVariable[] = "ACQ_TS_BATCH_RECORDS";

// Each pair holds the storage-full text, which takes the type word and global ID, and the text for
// other errors, which also takes the system error. ReportFailure passes exactly these arguments,
// so a changed placeholder has to match them.
constexpr Messages kCreate{"%s %u: Cannot create file - storage is full", "%s %u: Cannot create file (%x)"};
constexpr Messages kReserve{"%s %u: Cannot reserve file space - storage is full",
                            "%s %u: Cannot reserve file space (%x)"};
constexpr Messages kWriteData{"%s %u: Cannot write data file - storage is full", "%s %u: Cannot write data file (%d)"};
constexpr Messages kWriteTS{"%s %u: Cannot write time stamp file - storage is full",
                            "%s %u: Cannot write time stamp file (%d)"};
constexpr Messages kUpdateMetadata{"%s %u: Cannot update metadata file - storage is full",
                                   "%s %u: Cannot update metadata file (%d)"};

// The reason of a failed call on a handle; a missing handle is a bad one.
Failure FailureOf(const void* handle)
{
    // Without a handle no system call was made, so the last error would belong to something older;
    // EBADF stands in for it.
    return handle ? Failure::Now() : Failure{STRG_ERROR_OTHER, EBADF};
}

// Opens a closed file of this writer again to cut it; never makes it longer.
bool TrimClosedFile(const char* path, uint64_t bytes)
{
    // An empty path, as before the first CreateFiles, counts as a failure without touching the
    // disk. A size at or above the present one leaves the length as it is and still succeeds.
    void* handle = path[0] ? strgOpenFileForWrite(path, STRG_OPEN_EXISTING, false) : nullptr;
    if (!handle)
        return false;
    uint64_t size = 0;
    bool trimmed = strgGetFileSize(handle, &size);
    if (trimmed && bytes < size)
        trimmed = strgTrimFileSpace(handle, bytes);
    // Taken before the close, which may overwrite the system error. It is put back below only when
    // the trim failed; if just the close failed, the close's own error stays for the caller to
    // report.
    const Failure failure = Failure::Now();
    const bool closed = strgCloseFile(handle, true);
    if (!trimmed)
        OS_SetLastError(failure.system);
    return trimmed && closed;
}

}  // namespace

StorageWrite::~StorageWrite()
{
    CloseAll();
}

// Leaves both handles null, so it can run again at no cost: the destructor, the start of
// CreateFiles and its failure path all use it.
void StorageWrite::CloseAll()
{
    if (m_hData)
        strgCloseFile(m_hData, false);
    if (m_hTS)
        strgCloseFile(m_hTS, false);
    m_hData = m_hTS = nullptr;
}

uint32_t StorageWrite::GetTimestampBatchRecords()
{
    const char* text = std::getenv(kBatchVariable);
    if (!text || !text[0])
        return DefaultTimestampBatchRecords;
    char* end = nullptr;
    // strtoul signals overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number in range: "4096" gives 4096, while "4096x" stops at the x,
    // "0" and "65537" are out of range, and all three fall back to the default. The minus sign
    // needs its own test because strtoul accepts it and wraps the value into a large unsigned one.
    if (errno != 0 || *end != 0 || text[0] == '-' || value == 0 || value > DefaultTimestampBatchRecords)
    {
        Log(LOG_LEVEL_ERROR, "%s = '%s' ignored: expected 1 to %u records", kBatchVariable, text,
            DefaultTimestampBatchRecords);
        return DefaultTimestampBatchRecords;
    }
    return static_cast<uint32_t>(value);
}

const char* StorageWrite::TypeWord() const
{
    return StoragePaths::TypeWord(m_Type);
}

void StorageWrite::ReportFailure(const Failure& failure, const Messages& messages) const
{
    if (failure.StorageFull())
    {
        // The status block may not exist; the error report goes out either way.
        if (g_pStatus)
            g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, messages.full, TypeWord(), m_uiGlobalID);
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, messages.other, TypeWord(), m_uiGlobalID, failure.system);
    }
}

bool StorageWrite::CloseWithFlush(void** handle, const Messages& messages) const
{
    // The handle is given up even when the flush fails, so a later CloseAll cannot close it a
    // second time.
    const bool flushed = strgCloseFile(*handle, true);
    *handle = nullptr;
    if (!flushed)
        ReportFailure(Failure::Now(), messages);
    return flushed;
}

void StorageWrite::Init(const GUID* media, const GUID* recording, const GUID* scene, CAPTURE_DEVICE_TYPE type,
                        uint32_t localIndex, const char* dataFileSuffix)
{
    m_Media = media ? *media : GUID{};
    m_Recording = recording ? *recording : GUID{};
    m_Scene = scene ? *scene : GUID{};
    m_Type = type;
    m_uiGlobalID = g_Config.GetGlobalDeviceID(type, localIndex);
    // Clearing all 8 bytes and copying at most 7 keeps the suffix terminated and leaves nothing of
    // the previous recording's longer suffix, which matters because the whole array is copied into
    // the metadata header.
    std::memset(m_szSuffix, 0, sizeof(m_szSuffix));
    if (dataFileSuffix)
        std::memcpy(m_szSuffix, dataFileSuffix, strnlen(dataFileSuffix, sizeof(m_szSuffix) - 1));
}

bool StorageWrite::CreateFiles(uint32_t dataStart, uint32_t tailLength, bool buffered)
{
    CloseAll();
    m_ullDataStart = dataStart;
    m_ullDataWritten = m_ullDataReserved = m_ullTSWritten = m_ullTSReserved = 0;
    // Paths are emptied first so that, if naming fails below, later calls do not reach the
    // previous recording's files.
    m_szDataPath[0] = m_szTSPath[0] = m_szMetaPath[0] = 0;

    char* scene = m_szScene;
    scene[0] = 0;
    // The order matters: the scene directory is filled in first and the three file names are built
    // from it.
    const bool named = g_Storage.GetMediaPath_CurrentConfig(scene, m_Type, m_uiGlobalID) &&
                       StoragePaths::DeviceFile(m_szDataPath, scene, StoragePaths::DEVICE_FILE__DATA, m_Type,
                                                m_uiGlobalID, m_szSuffix) &&
                       StoragePaths::DeviceFile(m_szTSPath, scene, StoragePaths::DEVICE_FILE__TIMESTAMPS, m_Type,
                                                m_uiGlobalID, nullptr) &&
                       StoragePaths::DeviceFile(m_szMetaPath, scene, StoragePaths::DEVICE_FILE__METADATA, m_Type,
                                                m_uiGlobalID, nullptr);

    void* metadata = nullptr;
    bool createdData = false, createdTS = false, createdMeta = false;
    bool ready = named;
    // No system call has set an error here, so one is chosen: a scene directory was found but a
    // name could not be built from it, or there was no directory at all.
    if (!named)
        OS_SetLastError(scene[0] ? ENAMETOOLONG : ENOENT);
    // Each created flag is set only by its own successful create-new. If the timestamp file
    // already exists, for example, createdData is true and createdTS false, so the cleanup deletes
    // the new data file and leaves the existing timestamp file.
    if (ready)
        ready = createdData = (m_hData = strgOpenFileForWrite(m_szDataPath, STRG_CREATE_NEW, !buffered)) != nullptr;
    if (ready)
        ready = createdTS = (m_hTS = strgOpenFileForWrite(m_szTSPath, STRG_CREATE_NEW, false)) != nullptr;
    if (ready)
        ready = createdMeta = (metadata = strgOpenFileForWrite(m_szMetaPath, STRG_CREATE_NEW, false)) != nullptr;
    // Seeking to dataStart leaves room for the container header, which CloseDataFile writes at
    // offset 0 once the frames are known. The sum is made in 64 bits so that a large tail length
    // cannot wrap.
    if (ready)
        ready = StorageFile::Seek(m_hData, dataStart) &&
                strgReserveFileSpace(metadata, static_cast<uint64_t>(tailLength) + sizeof(DEVICE_METADATA_HEADER));
    if (ready)
    {
        ready = strgCloseFile(metadata, true);
        // Cleared whether or not the close worked, so the failure path below does not close it
        // again.
        metadata = nullptr;
        if (ready)
            return true;
    }

    // Kept before the closes and deletes, which could replace the error that is to be reported.
    const Failure failure = Failure::Now();
    if (metadata)
        strgCloseFile(metadata, false);
    CloseAll();
    // Only this device's files, and only those this call made: the scene stays for the other devices
    // (failed devices may be allowed), and a file that was already there is not ours to remove.
    if (createdData)
        strgDeleteFile(m_szDataPath);
    if (createdTS)
        strgDeleteFile(m_szTSPath);
    if (createdMeta)
        strgDeleteFile(m_szMetaPath);
    ReportFailure(failure, kCreate);
    return false;
}

bool StorageWrite::ReserveSpace_Data(uint64_t bytes)
{
    if (m_hData && strgReserveFileSpace(m_hData, bytes))
    {
        // Remembered only on success. RestoreDataEnd and CloseDataFile compare the end of the data
        // with it to decide whether the file may be cut; without a reservation it is 0 and cutting
        // is allowed.
        m_ullDataReserved = bytes;
        return true;
    }
    ReportFailure(FailureOf(m_hData), kReserve);
    return false;
}

bool StorageWrite::ReserveSpace_Ring(uint64_t ringFrames, uint32_t paddedFrameSize)
{
    // The ring position is a frame count modulo the ring's frames: a ring without frames has none.
    if (ringFrames == 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot record into a ring of 0 frames", TypeWord(),
                    m_uiGlobalID);
        return false;
    }
    // Dividing the limit avoids the overflow that multiplying first could cause. With slots of
    // 4,096 bytes, up to 2^51 - 1 frames pass. The test for a zero size guards the division.
    if (paddedFrameSize && ringFrames > static_cast<uint64_t>(INT64_MAX) / paddedFrameSize)
    {
        ReportFailure(Failure{STRG_ERROR_OTHER, EFBIG}, kReserve);
        return false;
    }
    return ReserveSpace_Data(ringFrames * paddedFrameSize);
}

bool StorageWrite::IncreaseReservedSpace_TS(uint64_t bytes)
{
    // The file call takes the new total, not the increase: two calls with 2,097,152 bytes (65,536
    // records x 32) reserve 2,097,152 and then 4,194,304. A sum below the old total has wrapped
    // and is refused, and the total moves only on success.
    const uint64_t reserved = m_ullTSReserved + bytes;
    if (m_hTS && reserved >= m_ullTSReserved && strgReserveFileSpace(m_hTS, reserved))
    {
        m_ullTSReserved = reserved;
        return true;
    }
    ReportFailure(FailureOf(m_hTS), kReserve);
    return false;
}

bool StorageWrite::WriteCaptureDevice_Data(const void* data, uint32_t bytes)
{
    if (m_hData && StorageFile::WriteAll(m_hData, data, bytes))
    {
        m_ullDataWritten += bytes;
        return true;
    }
    // Must come before RestoreDataEnd, whose own file calls can change the system error.
    const Failure failure = FailureOf(m_hData);
    RestoreDataEnd();
    ReportFailure(failure, kWriteData);
    return false;
}

void StorageWrite::RestoreDataEnd()
{
    if (!m_hData)
        return;
    // Part of the buffer may have reached the file: the next buffer belongs where this one began, and
    // on a full disk the bytes that did fit are the room the container's trailer needs at the finish.
    const uint64_t end = m_ullDataStart + m_ullDataWritten;
    uint64_t size = 0;
    // With data start 4,096, 10,000 bytes written and no reservation, a file that a partial write
    // grew to 20,000 is cut to 14,096. In a ring that is not yet full the end lies below the
    // reservation, so only the position is put back.
    if (end >= m_ullDataReserved && strgGetFileSize(m_hData, &size) && size > end)
        strgTrimFileSpace(m_hData, end);
    StorageFile::Seek(m_hData, end);
}

bool StorageWrite::Rewind_Data()
{
    if (m_hData && StorageFile::Seek(m_hData, m_ullDataStart))
    {
        // Reset only after the seek worked, so that count and file position stay in step.
        m_ullDataWritten = 0;
        return true;
    }
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot rewind data file (%d)", TypeWord(), m_uiGlobalID,
                static_cast<int>(m_hData ? OS_GetLastError() : EBADF));
    return false;
}

bool StorageWrite::WriteCaptureDevice_TS(const void* records, uint32_t bytes)
{
    // Written at the count of bytes written so far, which only whole successful batches advance.
    if (m_hTS && StorageFile::Seek(m_hTS, m_ullTSWritten) && StorageFile::WriteAll(m_hTS, records, bytes))
    {
        m_ullTSWritten += bytes;
        return true;
    }
    ReportFailure(FailureOf(m_hTS), kWriteTS);
    return false;
}

bool StorageWrite::WriteCaptureDevice_TSAhead(const void* records, uint32_t bytes, uint64_t offset)
{
    // With 3,200 bytes written and an offset of 320, the records land at 3,520. This moves the
    // file position but not the count, which is why WriteCaptureDevice_TS seeks before it writes.
    // The comparison below refuses a sum that wrapped.
    const uint64_t at = m_ullTSWritten + offset;
    if (m_hTS && at >= offset && StorageFile::Seek(m_hTS, at) && StorageFile::WriteAll(m_hTS, records, bytes))
        return true;
    ReportFailure(FailureOf(m_hTS), kWriteTS);
    return false;
}

bool StorageWrite::CloseTSFile()
{
    if (!m_hTS)
        return true;
    // Cuts unused reservation and also records that were only written ahead, so the remaining
    // records must go through WriteCaptureDevice_TS first. A failed trim is reported, but the
    // result depends on the flush alone.
    if (!strgTrimFileSpace(m_hTS, m_ullTSWritten))
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot trim time stamp file", TypeWord(), m_uiGlobalID);
    return CloseWithFlush(&m_hTS, kWriteTS);
}

bool StorageWrite::CloseDataFile(const void* header, uint32_t headerSize, const void* trailer, uint32_t trailerSize)
{
    // Cleared before the early return, so a call without an open file does not keep the answer of
    // an earlier recording.
    m_bContainerWritten = false;
    if (!m_hData)
        return true;
    bool container = true;
    // The trailer goes right behind the last whole frame: whatever a failed write left there is cut.
    uint64_t end = m_ullDataStart + m_ullDataWritten;
    if (trailerSize)
    {
        container = trailer && StorageFile::Seek(m_hData, end) && StorageFile::WriteAll(m_hData, trailer, trailerSize);
        // Grows only for a trailer written whole, so the cut below removes a partial one. With
        // data start 4,096, 10,000 frame bytes and a trailer of 500, the file ends at 14,596.
        if (container)
            end += trailerSize;
    }
    // The header is tried even when the trailer failed; testing container last keeps that earlier
    // failure in the result.
    if (headerSize)
        container =
            header && StorageFile::Seek(m_hData, 0) && StorageFile::WriteAll(m_hData, header, headerSize) && container;
    m_bContainerWritten = container;
    if (!container)
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to write output data file (container)", TypeWord(),
                    m_uiGlobalID);
    // Nothing after the trailer (or the frames); a ring keeps the length it was given.
    uint64_t size = 0;
    if (end >= m_ullDataReserved && strgGetFileSize(m_hData, &size) && size > end && !strgTrimFileSpace(m_hData, end))
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to trim data file (%u)", TypeWord(), m_uiGlobalID,
                    static_cast<unsigned>(OS_GetLastError()));
    // Direct writes are on the disk already, but a buffered file (a container) may still sit in the
    // page cache: the finish is the last chance to hear of a full disk.
    return CloseWithFlush(&m_hData, kWriteData);
}

bool StorageWrite::WriteInitialMetadata(const DEVICE_METADATA_HEADER* header, uint32_t bytes, const void* repairRecord,
                                        uint32_t repairRecordBytes)
{
    // Passing null lets WriteMetadata refuse and report the bad input in one place, before
    // anything is copied from it.
    if (!header || bytes < sizeof(DEVICE_METADATA_HEADER))
        return WriteMetadata(nullptr, bytes);
    // Works on a copy because the caller's header and tail are const and keep their values, while
    // the file needs zeros and the suffix.
    std::vector<uint8_t> image(reinterpret_cast<const uint8_t*>(header),
                               reinterpret_cast<const uint8_t*>(header) + bytes);
    auto* initial = reinterpret_cast<DEVICE_METADATA_HEADER*>(image.data());
    initial->Frames = 0;
    initial->FirstTimestamp = 0;
    initial->LastTimestamp = 0;
    std::memcpy(initial->DataFileSuffix, m_szSuffix, sizeof(initial->DataFileSuffix));
    return WriteMetadata(initial, bytes, repairRecord, repairRecord ? repairRecordBytes : 0);
}

bool StorageWrite::CloseMetadataFiles(DEVICE_METADATA_HEADER* header, uint32_t bytes)
{
    // Unlike the initial write, this changes the caller's own header. The size test keeps the copy
    // inside the caller's buffer; a header that is too short is then refused by WriteMetadata.
    if (header && bytes >= sizeof(DEVICE_METADATA_HEADER))
        std::memcpy(header->DataFileSuffix, m_szSuffix, sizeof(header->DataFileSuffix));
    return WriteMetadata(header, bytes);
}

bool StorageWrite::WriteMetadata(const DEVICE_METADATA_HEADER* header, uint32_t bytes, const void* extra,
                                 uint32_t extraBytes)
{
    // Opens the file that CreateFiles made and does not create one, so a missing file or an empty
    // path ends in the report below.
    void* handle = header && bytes >= sizeof(DEVICE_METADATA_HEADER) && m_szMetaPath[0]
                       ? strgOpenFileForWrite(m_szMetaPath, STRG_OPEN_EXISTING, false)
                       : nullptr;
    if (!handle || !StorageFile::Seek(handle, 0))
    {
        if (handle)
            strgCloseFile(handle, false);
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot update metadata file", TypeWord(), m_uiGlobalID);
        return false;
    }
    // The file is exactly the header and its tail (and the extra bytes), whatever was there before.
    if (!StorageFile::WriteAll(handle, header, bytes) ||
        (extraBytes && !StorageFile::WriteAll(handle, extra, extraBytes)) ||
        !strgTrimFileSpace(handle, uint64_t(bytes) + extraBytes))
    {
        // Reported before the close, so the message shows the error of the write or trim.
        ReportFailure(Failure::Now(), kUpdateMetadata);
        strgCloseFile(handle, false);
        return false;
    }
    return CloseWithFlush(&handle, kUpdateMetadata);
}

bool StorageWrite::TriggeredModeTrim_Data(uint64_t bytes)
{
    return TrimClosedFile(m_szDataPath, bytes);
}

bool StorageWrite::TriggeredModeTrim_TS(uint64_t bytes)
{
    // Whole records only, and none that were never written (a trim by frames would add zeroed
    // records where buffers held several frames).
    const uint64_t written = m_ullTSWritten - m_ullTSWritten % sizeof(DATA_TS);
    // With 3,200 bytes written, a request for 1,000 is rounded down to 992 (31 records of 32
    // bytes), and a request for 4,000 is held at 3,200. It relies on the written count, which
    // stays valid after CloseTSFile until the next CreateFiles.
    const uint64_t limit = bytes < written ? bytes - bytes % sizeof(DATA_TS) : written;
    return TrimClosedFile(m_szTSPath, limit);
}

MEDIA_ID StorageWrite::GetCurrentMediaID() const
{
    MEDIA_ID id{};
    id.location = MEDIA_LOCATION__RECORDING_STORAGE;
    id.media = m_Media;
    id.recording = m_Recording;
    id.scene = m_Scene;
    return id;
}
