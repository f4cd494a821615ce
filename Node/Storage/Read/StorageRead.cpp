#include "Node/Storage/Read/StorageRead.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "Common/crc.h"
#include "ImageFormat.h"
#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Storage/Container/Mp4Index.h"
#include "Node/Storage/DeviceMetadataFile.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "sysport/sysport.h"

namespace
{

// The timestamp file is read in pieces of this size (a read call takes 32-bit sizes).
constexpr uint64_t kReadPiece = 1ull << 30;

bool IsAllZero(const DATA_TS& record)
{
    static const DATA_TS kZero{};
    return std::memcmp(&record, &kZero, sizeof(record)) == 0;
}

uint64_t Min(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

uint64_t Max(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

std::atomic<STORAGE_DECODE_CHECK> g_DecodeCheck{nullptr};

// What the decode check found of a recording's first frame, kept per data file: a listing of many
// scenes decodes each recording once, and each recording is judged by its own frames whatever was
// opened before. An entry is found again only while the file is unchanged (its identity on disk), and
// with the same frame, format and sets. A few thousand files at a time; the oldest makes room.
class DecodeResults
{
public:
    struct Key
    {
        StorageRead::DATA_FILE_IDENTITY file;
        uint64_t firstFramePosition;
        uint32_t firstFrameBytes;
        uint32_t setsCrc;
        uint32_t width, height, pixelFormat;
        uint8_t compression;
        bool operator==(const Key&) const = default;
    };
    struct Outcome
    {
        bool decodes;
        char why[200];  // when it does not: the reason after "<device>: No frame can be decoded: "
    };

    // *generation: what Add needs to keep what a decode finds from here on.
    bool Find(const Key& key, Outcome* outcome, uint64_t* generation)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        *generation = m_Generation;
        const auto found = m_Results.find(key);
        if (found == m_Results.end())
            return false;
        *outcome = found->second;
        return true;
    }
    // Nothing is kept when the results were cleared since the Find (the decode was another check's).
    void Add(const Key& key, const Outcome& outcome, uint64_t generation)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (generation != m_Generation || !m_Results.emplace(key, outcome).second)
            return;
        m_Order.push_back(key);
        if (m_Order.size() > Capacity)
        {
            m_Results.erase(m_Order.front());
            m_Order.pop_front();
        }
    }
    // Another decoder may judge differently.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Results.clear();
        m_Order.clear();
        ++m_Generation;
    }

private:
    static constexpr size_t Capacity = 4096;
    struct Hash
    {
        size_t operator()(const Key& key) const
        {
            const uint64_t parts[] = {key.file.device,  key.file.inode,         key.file.size, key.file.modified,
                                      key.file.changed, key.firstFramePosition, key.setsCrc};
            uint64_t hash = 1469598103934665603ull;
            for (uint64_t part : parts)
                hash = (hash ^ part) * 1099511628211ull;
            return static_cast<size_t>(hash);
        }
    };
    std::mutex m_Lock;
    std::unordered_map<Key, Outcome, Hash> m_Results;
    std::deque<Key> m_Order;
    uint64_t m_Generation = 0;
};

DecodeResults g_DecodeResults;

// The data file's identity as it stands now, or false when it cannot be told or the file changed too
// recently: a file system whose clock ticks coarsely (a second on some) could give a change made in
// the same tick the same times, so a result is kept only for a file left alone a while.
bool SettledIdentity(const char* path, StorageRead::DATA_FILE_IDENTITY* identity)
{
    struct stat file;
    timespec now{};
    if (stat(path, &file) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const auto nanoseconds = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    };
    const uint64_t modified = nanoseconds(file.st_mtim);
    const uint64_t changed = nanoseconds(file.st_ctim);
    const uint64_t settled = nanoseconds(now) - StorageRead::DecodeResultSettledSeconds * 1000000000ull;
    if (modified > settled || changed > settled)
        return false;
    *identity = {static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino),
                 static_cast<uint64_t>(file.st_size), modified, changed};
    return true;
}

}  // namespace

void StorageRead::SetDecodeCheck(STORAGE_DECODE_CHECK check)
{
    g_DecodeCheck.store(check);
    g_DecodeResults.Clear();
}

StorageRead::~StorageRead()
{
    CloseMedia();
}

const char* StorageRead::TypeWord() const
{
    return StoragePaths::TypeWord(m_Type);
}

void StorageRead::FailOpen(bool quiet, const char* format, ...)
{
    // The reason reaches the client with the reply: a quiet open (one device among others, which go on
    // without it) as a tolerated failure.
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(m_szFailure, sizeof(m_szFailure), format, arguments);
    va_end(arguments);
    if (m_bLogOnly)
        Log(LOG_LEVEL_ERROR, "%s", m_szFailure);
    else if (quiet)
        ReportTolerated("%s", m_szFailure);
    else
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", m_szFailure);
}

void StorageRead::CloseDataFiles()
{
    if (m_hSecondData)
        strgCloseFile(m_hSecondData, false);
    m_hSecondData = nullptr;
    if (m_hData)
        strgCloseFile(m_hData, false);
    m_hData = nullptr;
}

void StorageRead::CloseMedia()
{
    CloseDataFiles();
    std::free(m_pRuns);
    m_pRuns = nullptr;
    m_ullRunCount = 0;
    m_pTopology.reset();
    m_bOnNode = false;
    m_bUnfinished = false;
    m_bVariableSize = false;
    m_bIndicesAscend = true;
    m_ullFrames = m_ullRecordedFrames = m_ullFrameEnd = m_ullFirstTS = m_ullEndTS = m_ullDataEnd = 0;
    m_iHeldEndRun = 0;
    m_ullHeldEndFrame = 0;
    m_ullIndexStart = NoFrame;
    m_bDataIdentity = false;
    m_Format = IMAGE_FORMAT{};
    m_uCompression = 0;
    m_bParameterSets = false;
    m_ParameterSets = COMPRESSION_CODEC_INFO{};
    m_ullMinimumInterval = NoFrame;
    m_ullCurrentTS = m_ullLastFrame = m_ullNextFrame = NoFrame;
    m_ullRangeStart = m_ullRangeEnd = m_ullLastTS = 0;
    m_iRun = -1;
    m_szScene[0] = 0;
    m_szDamage[0] = 0;
    m_szFailure[0] = 0;
    m_Header = DEVICE_METADATA_HEADER{};
    std::memset(m_PendingBytes, 0, sizeof(m_PendingBytes));
}

// ---------------------------------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------------------------------

bool StorageRead::OpenMedia(const MEDIA_ID* id, const ClusterTopology* recorded, CAPTURE_DEVICE_TYPE type,
                            uint32_t globalID, Buffer* meta, bool quiet)
{
    CloseMedia();
    m_Type = type;
    m_uiGlobalID = globalID;
    if (!id || !recorded || !meta)
    {
        FailOpen(quiet, "%s %u: Cannot open metadata file (%d)", TypeWord(), globalID, EINVAL);
        return false;
    }
    m_Id = *id;
    m_pTopology.reset(new (std::nothrow) ClusterTopology(*recorded));
    const uint32_t node = g_Config.GetLocalNodeID();
    m_bOnNode = m_pTopology && m_pTopology->IsValid() && type < CAPTURE_DEVICE_TYPE__COUNT &&
                m_pTopology->GetFirstDeviceID(type, node) != ClusterTopology::NoID;
    if (!m_bOnNode)
    {
        FailOpen(quiet, "%s %u: Device was not recorded on this node", TypeWord(), globalID);
        return false;
    }

    char path[StoragePaths::Size];
    const MediaIdGuids ids(m_Id);  // pointers into the packed record could be misaligned
    if (!g_Storage.GetMediaPath_RecordedConfig(m_szScene, static_cast<MEDIA_LOCATION>(m_Id.location), &ids.media,
                                               &ids.recording, &ids.scene, type, globalID, m_pTopology.get()) ||
        !StoragePaths::DeviceFile(path, m_szScene, StoragePaths::DEVICE_FILE__METADATA, type, globalID, nullptr))
    {
        FailOpen(quiet, "%s %u: Cannot open metadata file (%d)", TypeWord(), globalID, ENOENT);
        return false;
    }
    const DeviceMetadataFile::READ_RESULT read = DeviceMetadataFile::Read(path, meta, 0, nullptr);
    if (read != DeviceMetadataFile::READ__OK)
    {
        const int error = static_cast<int>(OS_GetLastError());
        FailOpen(quiet,
                 read == DeviceMetadataFile::READ__NOT_OPENED ? "%s %u: Cannot open metadata file (%d): %s"
                                                              : "%s %u: Cannot read metadata file (%d): %s",
                 TypeWord(), globalID, error, std::strerror(error));
        return false;
    }
    std::memcpy(&m_Header, meta->data, sizeof(m_Header));
    m_bVariableSize = DeviceMetadataFile::Interpret(&m_Header);
    if (type == CAPTURE_DEVICE_TYPE__CAMERA && m_Header.TailLength >= sizeof(IMAGE_FORMAT))
    {
        std::memcpy(&m_Format, meta->data + DeviceMetadataFile::HeaderSize, sizeof(m_Format));
        m_uCompression = m_Format.Compression;
    }
    if (!DeviceMetadataFile::SuffixIsPlain(m_Header))
    {
        FailOpen(quiet, "%s %u: Cannot read metadata file (%d): %s", TypeWord(), globalID, EINVAL,
                 std::strerror(EINVAL));
        return false;
    }

    // A frame count of 0: the recording was never finished. The node's start repairs such a
    // recording; one that could not be repaired is read no further when its frames are of variable
    // size (neither their container nor their largest size is known). Raw frames are where their
    // records say: what the timestamp file holds is the recording, and the header the callers read
    // says so.
    m_bUnfinished = m_Header.Frames == 0;
    if (m_bUnfinished && m_bVariableSize)
    {
        FailOpen(quiet, "%s %u: Recording was not finished and could not be repaired", TypeWord(), globalID);
        return false;
    }
    if (m_bUnfinished)
    {
        char reason[StoragePaths::Size + 128];
        if (!LoadRuns(reason, sizeof(reason)))
        {
            FailOpen(quiet, "%s", reason);
            return false;
        }
        m_Header.Frames = m_ullRecordedFrames;
        m_Header.FirstTimestamp = m_pRuns[0].Timestamp;
        m_Header.LastTimestamp = m_pRuns[m_ullRunCount - 1].Timestamp;
    }
    std::memcpy(meta->data, &m_Header, sizeof(m_Header));
    return true;
}

bool StorageRead::OpenDataAndTSFiles(bool quiet)
{
    if (!m_bOnNode)
    {
        FailOpen(quiet, "%s %u: Device was not recorded on this node", TypeWord(), m_uiGlobalID);
        return false;
    }
    CloseDataFiles();
    std::memset(m_PendingBytes, 0, sizeof(m_PendingBytes));
    char path[StoragePaths::Size];
    const bool named = StoragePaths::DeviceFile(path, m_szScene, StoragePaths::DEVICE_FILE__DATA, m_Type, m_uiGlobalID,
                                                m_Header.DataFileSuffix);
    // Taken before the open: a file changed after it no longer matches what is kept of this one.
    m_bDataIdentity = named && SettledIdentity(path, &m_DataIdentity);
    m_hData = named ? strgOpenFileForReadAsync(path, false) : nullptr;
    if (!m_hData)
    {
        const int error = static_cast<int>(path[0] ? OS_GetLastError() : ENAMETOOLONG);
        FailOpen(quiet, "%s %u: Cannot open data file (%d): %s", TypeWord(), m_uiGlobalID, error, std::strerror(error));
        return false;
    }
    // Without the second descriptor both requests share the first: slower, not wrong.
    m_hSecondData = strgOpenFileForReadAsync(path, false);
    if (!m_hSecondData)
        Log(LOG_LEVEL_INFO, "%s %u: Cannot open data file a second time (%d): reads are serialised", TypeWord(),
            m_uiGlobalID, static_cast<int>(OS_GetLastError()));
    char reason[StoragePaths::Size + 128];
    if (!LoadRuns(reason, sizeof(reason)))
    {
        CloseDataFiles();
        FailOpen(quiet, "%s", reason);
        return false;
    }
    CountHeldFrames();
    return true;
}

uint64_t StorageRead::MediaDataEnd(uint64_t dataSize)
{
    // The header block ends with the media data box's header; the index follows the media data.
    const uint64_t start = m_Header.DataStart;
    uint8_t head[16];
    uint64_t end = 0;
    const bool media = start <= dataSize && ReadContainerData(start - sizeof(head), head, sizeof(head)) &&
                       Mp4Index::MediaDataEnd(head, sizeof(head), start - sizeof(head), &end) && end <= dataSize;
    uint8_t index[16];
    const uint64_t rest = media ? dataSize - end : 0;
    const uint32_t indexBytes = static_cast<uint32_t>(Min(rest, sizeof(index)));
    if (media && ReadContainerData(end, index, indexBytes) && Mp4Index::IsIndex(index, indexBytes, rest))
    {
        m_ullIndexStart = end;
        return end;
    }

    // The index that does not follow the media data may still end the file (the media data was cut
    // out of its middle): the bytes before it are the frames that are left.
    uint64_t limit = media && end < dataSize ? end : dataSize;
    const uint64_t scan = Min(Min(dataSize - Min(start, dataSize), 65536 + 64 * m_ullRunCount), 64ull << 20);
    std::unique_ptr<uint8_t[]> tail(scan ? new (std::nothrow) uint8_t[scan] : nullptr);
    if (tail && ReadContainerData(dataSize - scan, tail.get(), static_cast<uint32_t>(scan)))
    {
        const uint64_t found = Mp4Index::FindIndexAtEnd(tail.get(), scan);
        if (found < scan)
        {
            m_ullIndexStart = dataSize - scan + found;
            limit = Min(limit, m_ullIndexStart);
        }
    }
    std::snprintf(
        m_szDamage, sizeof(m_szDamage),
        "%s %u: The MP4 index does not follow its media data (%llu bytes of frames in a data file of %llu bytes)",
        TypeWord(), m_uiGlobalID, static_cast<unsigned long long>(limit - Min(start, limit)),
        static_cast<unsigned long long>(dataSize));
    return limit;
}

void StorageRead::CountHeldFrames()
{
    m_szDamage[0] = 0;
    const uint64_t claimed = m_Header.Frames;
    uint64_t dataSize = 0;
    if (!strgGetFileSize(m_hData, &dataSize))
    {
        const int error = static_cast<int>(OS_GetLastError());
        std::snprintf(m_szDamage, sizeof(m_szDamage), "%s %u: Cannot access data file (%d): %s", TypeWord(),
                      m_uiGlobalID, error, std::strerror(error));
        dataSize = 0;
    }
    const bool container = m_bVariableSize && m_Header.DataStart >= 16;
    const uint64_t limit = HeldDataEnd(container && !m_szDamage[0] ? MediaDataEnd(dataSize) : dataSize);
    m_ullDataEnd = limit;

    CountFramesBelow(FirstFrameNotInFile(limit), claimed);
    if (!m_szDamage[0] && claimed > m_ullFrames)
        std::snprintf(m_szDamage, sizeof(m_szDamage),
                      "%s %u: The metadata counts %llu frames, the timestamp and data files hold %llu", TypeWord(),
                      m_uiGlobalID, static_cast<unsigned long long>(claimed),
                      static_cast<unsigned long long>(m_ullFrames));
    if (!m_szDamage[0] && m_bUnfinished)
        std::snprintf(m_szDamage, sizeof(m_szDamage),
                      "%s %u: Recording was not finished and could not be repaired: %llu frames read from its records",
                      TypeWord(), m_uiGlobalID, static_cast<unsigned long long>(m_ullFrames));
    // Frames that no decoder can take are not held: the count says what playback delivers.
    const bool parameterSets = m_uCompression == COMPRESSION_TYPE_H264 || m_uCompression == COMPRESSION_TYPE_H265;
    if (parameterSets && (!LoadParameterSets(dataSize) || !FirstFrameDecodes()))
    {
        m_ullFrames = 0;
        m_iHeldEndRun = 0;
        m_ullHeldEndFrame = m_ullRunCount ? RunFirst(0) : 0;
    }
    if (m_szDamage[0])
        ReportHeldFrames();
}

uint64_t StorageRead::FirstFrameNotInFile(uint64_t limit) const
{
    // Frame numbers from 0 up to the first whose bytes are not wholly in the file. A loop recording's
    // frame numbers are its ring's slots: a slot that holds none of its frames (its node killed as it
    // wrote there) is numbered all the same.
    uint64_t bound = m_ullFrameEnd;
    for (uint64_t r = 0; r < m_ullRunCount; ++r)
    {
        const uint64_t first = RunFirst(r);
        const uint64_t count = RunCount(r);
        const uint64_t size = m_bVariableSize ? uint64_t(m_pRuns[r].FrameBytes) : uint64_t(m_Header.FrameSize);
        uint64_t position = 0;
        uint64_t fit = 0;
        if (FilePosition(static_cast<int64_t>(r), first, &position) && position <= limit)
            fit = size ? Min(count, (limit - position) / size) : count;
        if (fit < count)
            bound = Min(bound, first + fit);
    }
    return bound;
}

void StorageRead::CountFramesBelow(uint64_t bound, uint64_t claimed)
{
    // The frames held are those a whole read delivers: in time order from the first, up to the first
    // numbered at or above the bound (a ring's numbers wrap), and no more than the metadata counts.
    // What is counted is what is read, for a ring whichever slot is empty.
    uint64_t held = 0;
    m_iHeldEndRun = static_cast<int64_t>(m_ullRunCount);
    m_ullHeldEndFrame = 0;
    for (uint64_t r = 0; r < m_ullRunCount; ++r)
    {
        const uint64_t first = RunFirst(r);
        const uint64_t count = RunCount(r);
        const uint64_t taken = Min(first < bound ? Min(count, bound - first) : 0, claimed - Min(claimed, held));
        held += taken;
        if (taken < count)
        {
            m_iHeldEndRun = static_cast<int64_t>(r);
            m_ullHeldEndFrame = first + taken;
            break;
        }
    }
    m_ullFrames = held;
}

void StorageRead::ReportHeldFrames()
{
    // The header the callers read (the media information) counts the same frames.
    m_Header.Frames = m_ullFrames;
    if (m_ullFrames)
    {
        int64_t run = m_iHeldEndRun;
        uint64_t frame = m_ullHeldEndFrame;
        if (run >= static_cast<int64_t>(m_ullRunCount))
        {
            run = static_cast<int64_t>(m_ullRunCount - 1);
            frame = RunFirst(m_ullRunCount - 1) + RunCount(m_ullRunCount - 1);
        }
        if (PreviousFrame(&run, &frame))
            m_Header.LastTimestamp =
                FrameTimestamp(static_cast<uint64_t>(run), frame - RunFirst(static_cast<uint64_t>(run)));
    }
    if (m_bLogOnly)
        Log(LOG_LEVEL_ERROR, "%s", m_szDamage);
    else
        ReportTolerated("%s", m_szDamage);
}

uint64_t StorageRead::HeldDataEnd(uint64_t limit) const
{
    // An H.264/H.265 frame may refer to any frame stored before it: a frame that is not in the file
    // takes every frame stored after it along. (JPEG pictures are stored in the order they are
    // numbered, so this cuts none of those that count; raw frames are where their numbers say.)
    if (!m_bVariableSize)
        return limit;
    uint64_t end = limit;
    for (uint64_t r = 0; r < m_ullRunCount; ++r)
    {
        uint64_t position = 0;
        const uint64_t bytes = uint64_t(m_pRuns[r].FrameBytes) * RunCount(r);
        if (FilePosition(static_cast<int64_t>(r), RunFirst(r), &position) &&
            (position > limit || bytes > limit - position))
            end = Min(end, position);
    }
    return end;
}

bool StorageRead::LoadParameterSets(uint64_t dataSize)
{
    const char* codec = m_uCompression == COMPRESSION_TYPE_H265 ? "H.265" : "H.264";
    if (m_ullIndexStart == NoFrame || m_ullIndexStart >= dataSize)
    {
        std::snprintf(m_szDamage, sizeof(m_szDamage),
                      "%s %u: No frame can be decoded: the MP4 file has no whole index, the only place of its %s "
                      "parameter sets",
                      TypeWord(), m_uiGlobalID, codec);
        return false;
    }
    // The sample description with the sets comes first in the index; its sample tables are not needed.
    const uint64_t bytes = Min(dataSize - m_ullIndexStart, Mp4Index::DescriptionBytes);
    std::unique_ptr<uint8_t[]> index(new (std::nothrow) uint8_t[bytes]);
    const char* why = "the index cannot be read";
    if (!index || !ReadContainerData(m_ullIndexStart, index.get(), static_cast<uint32_t>(bytes)) ||
        !Mp4Index::ReadParameterSets(index.get(), bytes, m_uCompression, &m_ParameterSets, &why))
    {
        std::snprintf(m_szDamage, sizeof(m_szDamage),
                      "%s %u: No frame can be decoded: the %s parameter sets of the MP4 index cannot be read (%s)",
                      TypeWord(), m_uiGlobalID, codec, why);
        return false;
    }
    m_bParameterSets = true;
    return true;
}

STORAGE_DECODE StorageRead::DecodeStoredFrame(STORAGE_DECODE_CHECK check, uint64_t number, char* why, size_t whySize)
{
    const int64_t run = RunOfFrame(number);
    uint64_t position = 0;
    if (run < 0 || !IsHeld(run, number) || !FilePosition(run, number, &position))
        return STORAGE_DECODE__UNKNOWN;
    const uint32_t bytes = m_pRuns[run].FrameBytes;
    if (position > m_ullDataEnd || bytes > m_ullDataEnd - position)
        return STORAGE_DECODE__UNKNOWN;
    std::unique_ptr<uint8_t[]> data(bytes ? new (std::nothrow) uint8_t[bytes] : nullptr);
    if (!data || !ReadContainerData(position, data.get(), bytes))
        return STORAGE_DECODE__UNKNOWN;  // nothing to tell: the frames' own reads report what fails
    FRAME_DESC frame;
    frame.data = data.get();
    frame.frameSize = frame.paddedFrameSize = bytes;
    frame.framesInBuffer = 1;
    frame.frameNumber = number;
    frame.timestamp = FrameTimestamp(static_cast<uint64_t>(run), number - RunFirst(static_cast<uint64_t>(run)));
    std::snprintf(why, whySize, "the decoder gives no picture");
    return check(&m_Format, &m_ParameterSets, &frame, m_uiGlobalID, why, whySize);
}

bool StorageRead::FirstFrameDecodes()
{
    const STORAGE_DECODE_CHECK check = g_DecodeCheck.load();
    const int64_t run = m_ullFrames ? RunOfFrame(0) : -1;
    uint64_t position = 0;
    if (!check || run < 0 || !IsHeld(run, 0) || !FilePosition(run, 0, &position))
        return true;
    const DecodeResults::Key key{
        m_DataIdentity, position,        m_pRuns[run].FrameBytes, crc32(0, &m_ParameterSets, sizeof(m_ParameterSets)),
        m_Format.Width, m_Format.Height, m_Format.PixelFormat,    m_Format.Compression};
    DecodeResults::Outcome outcome{};
    uint64_t generation = 0;
    // A file whose identity is not known (or not settled) is decoded every time.
    const bool kept = g_DecodeResults.Find(key, &outcome, &generation) && m_bDataIdentity;
    if (!kept)
    {
        outcome = DecodeResults::Outcome{};
        // Frame 0 starts a group of pictures: it decodes with the sets alone.
        char why[96];
        const STORAGE_DECODE first = DecodeStoredFrame(check, 0, why, sizeof(why));
        if (first == STORAGE_DECODE__UNKNOWN)
            return true;
        outcome.decodes = first == STORAGE_DECODE__DECODES;
        if (!outcome.decodes)
            BlameFirstFrameOrSets(check, why, outcome.why, sizeof(outcome.why));
        if (m_bDataIdentity)
            g_DecodeResults.Add(key, outcome, generation);
    }
    if (outcome.decodes)
        return true;
    m_bParameterSets = false;
    std::snprintf(m_szDamage, sizeof(m_szDamage), "%s %u: No frame can be decoded: %s", TypeWord(), m_uiGlobalID,
                  outcome.why);
    return false;
}

void StorageRead::BlameFirstFrameOrSets(STORAGE_DECODE_CHECK check, const char* why, char* reason, size_t size)
{
    // The next group's key frame decodes with the same sets alone: whether it does says which of the
    // two is damaged.
    const char* codec = m_uCompression == COMPRESSION_TYPE_H265 ? "H.265" : "H.264";
    const uint64_t key = m_Format.KeyFramePeriod ? m_Format.KeyFramePeriod : 1;
    char keyWhy[96];
    switch (DecodeStoredFrame(check, key, keyWhy, sizeof(keyWhy)))
    {
    case STORAGE_DECODE__DECODES:
        std::snprintf(reason, size,
                      "its first frame is damaged (%s; the %s parameter sets of the MP4 index decode frame %llu)", why,
                      codec, static_cast<unsigned long long>(key));
        return;
    case STORAGE_DECODE__FAILS:
        std::snprintf(reason, size,
                      "the %s parameter sets of the MP4 index are damaged: neither frame 0 nor frame %llu decodes with "
                      "them (%s)",
                      codec, static_cast<unsigned long long>(key), why);
        return;
    case STORAGE_DECODE__UNKNOWN: break;
    }
    std::snprintf(reason, size,
                  "its first frame does not decode with the %s parameter sets of the MP4 index (%s), and no other key "
                  "frame tells which of the two is damaged",
                  codec, why);
}

bool StorageRead::GetParameterSets(COMPRESSION_CODEC_INFO* sets) const
{
    if (!m_bParameterSets || !sets)
        return false;
    *sets = m_ParameterSets;
    return true;
}

uint64_t StorageRead::GetDurationMicroseconds() const
{
    return m_ullFrames ? DeviceMetadataFile::DurationMicroseconds(m_Header) : 0;
}

DATA_TS* StorageRead::ReadTS(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                             const ClusterTopology* recorded, uint64_t* count, char* reason, size_t reasonSize)
{
    if (count)
        *count = 0;
    if (reason && reasonSize)
        reason[0] = 0;
    const char* word = StoragePaths::TypeWord(type);
    // The reason goes to the caller when it asks for it, else to the log.
    auto fail = [&](const char* format, int error) -> DATA_TS* {
        char message[StoragePaths::Size + 128];
        std::snprintf(message, sizeof(message), format, word, globalID, error, std::strerror(error));
        if (reason && reasonSize)
            std::snprintf(reason, reasonSize, "%s", message);
        else
            Log(LOG_LEVEL_ERROR, "%s", message);
        return nullptr;
    };
    char scene[StoragePaths::Size];
    char path[StoragePaths::Size];
    if (!id || !count)
        return fail("%s %u: Cannot open timestamp file (%d): %s", ENOENT);
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    if (!g_Storage.GetMediaPath_RecordedConfig(scene, static_cast<MEDIA_LOCATION>(id->location), &ids.media,
                                               &ids.recording, &ids.scene, type, globalID, recorded) ||
        !StoragePaths::DeviceFile(path, scene, StoragePaths::DEVICE_FILE__TIMESTAMPS, type, globalID, nullptr))
        return fail("%s %u: Cannot open timestamp file (%d): %s", ENOENT);
    void* handle = strgOpenFileForRead(path, false);
    if (!handle)
        return fail("%s %u: Cannot open timestamp file (%d): %s", static_cast<int>(OS_GetLastError()));
    uint64_t size = 0;
    if (!strgGetFileSize(handle, &size))
    {
        const int error = static_cast<int>(OS_GetLastError());
        strgCloseFile(handle, false);
        return fail("%s %u: Cannot access timestamp file (%d): %s", error);
    }
    const uint64_t records = size / sizeof(DATA_TS);
    if (records == 0)
    {
        strgCloseFile(handle, false);
        return fail("%s %u: Timestamp file is empty", 0);
    }
    const uint64_t bytes = records * sizeof(DATA_TS);
    auto* runs = bytes <= SIZE_MAX ? static_cast<DATA_TS*>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
    if (!runs)
    {
        strgCloseFile(handle, false);
        return fail("%s %u: Timestamp file is too big (%d): %s", ENOMEM);
    }
    auto* target = reinterpret_cast<uint8_t*>(runs);
    for (uint64_t done = 0; done < bytes; done += kReadPiece)
        if (!StorageFile::ReadAll(handle, target + done, static_cast<uint32_t>(Min(kReadPiece, bytes - done))))
        {
            const int error = static_cast<int>(OS_GetLastError());
            std::free(runs);
            strgCloseFile(handle, false);
            return fail("%s %u: Cannot read timestamp file (%d): %s", error);
        }
    strgCloseFile(handle, false);
    *count = records;
    return runs;
}

bool StorageRead::LoadRuns(char* reason, size_t reasonSize)
{
    if (m_pRuns)
        return true;
    uint64_t count = 0;
    DATA_TS* runs = ReadTS(&m_Id, m_Type, m_uiGlobalID, m_pTopology.get(), &count, reason, reasonSize);
    if (!runs)
        return false;
    if (m_bUnfinished)
    {
        // The batch being filled when the recording stopped was reserved but never written.
        uint64_t written = 0;
        while (written < count && !IsAllZero(runs[written]))
            ++written;
        Log(LOG_LEVEL_ERROR, "WARNING: %s %u: Recording was not finished; reading the %llu timestamp records written",
            TypeWord(), m_uiGlobalID, static_cast<unsigned long long>(written));
        count = written;
        if (count == 0)
        {
            std::free(runs);
            std::snprintf(reason, reasonSize, "%s %u: Timestamp file is empty", TypeWord(), m_uiGlobalID);
            return false;
        }
    }

    uint64_t minimum = NoFrame;
    uint64_t frames = 0;
    uint64_t recorded = 0;
    bool ascend = true;
    for (uint64_t r = 0; r < count; ++r)
    {
        // A record without frames would make the frame arithmetic of its run meaningless.
        const bool empty = runs[r].GetFrames() == 0;
        if (empty || (r && runs[r].Timestamp <= runs[r - 1].Timestamp))
        {
            std::free(runs);
            std::snprintf(reason, reasonSize, "%s %u: Invalid timestamp file", TypeWord(), m_uiGlobalID);
            return false;
        }
        if (r)
        {
            minimum = Min(minimum, runs[r].Timestamp - runs[r - 1].Timestamp);
            ascend = ascend && runs[r].GetFrameIndex() >= runs[r - 1].GetFrameIndex() + runs[r - 1].GetFrames();
        }
        frames = Max(frames, runs[r].GetFrameIndex() + runs[r].GetFrames());
        recorded += runs[r].GetFrames();
    }
    m_pRuns = runs;
    m_ullRunCount = count;
    m_ullMinimumInterval = minimum;
    m_bIndicesAscend = ascend;
    m_ullFrameEnd = frames;
    m_ullRecordedFrames = recorded;
    m_ullFirstTS = runs[0].Timestamp;
    m_ullEndTS = RunEnd(count - 1);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Frames and runs
// ---------------------------------------------------------------------------------------------------

uint64_t StorageRead::FrameTimestamp(uint64_t run, uint64_t j) const
{
    const uint64_t count = RunCount(run);
    const uint64_t interval = count > 1 ? m_pRuns[run].GetSpan() / (count - 1) : 0;
    return m_pRuns[run].Timestamp + interval * j;
}

int64_t StorageRead::RunOfFrame(uint64_t frame) const
{
    if (m_bIndicesAscend)
    {
        uint64_t low = 0, high = m_ullRunCount;
        while (low < high)
        {
            const uint64_t middle = low + (high - low) / 2;
            if (RunFirst(middle) + RunCount(middle) <= frame)
                low = middle + 1;
            else
                high = middle;
        }
        return low < m_ullRunCount && RunFirst(low) <= frame ? static_cast<int64_t>(low) : -1;
    }
    for (uint64_t r = 0; r < m_ullRunCount; ++r)
        if (frame >= RunFirst(r) && frame - RunFirst(r) < RunCount(r))
            return static_cast<int64_t>(r);
    return -1;
}

bool StorageRead::NextFrame(int64_t* run, uint64_t* frame) const
{
    const uint64_t r = static_cast<uint64_t>(*run);
    if (*frame - RunFirst(r) + 1 < RunCount(r))
    {
        ++*frame;
        return true;
    }
    if (r + 1 >= m_ullRunCount)
        return false;
    *run = static_cast<int64_t>(r + 1);
    *frame = RunFirst(r + 1);
    return true;
}

bool StorageRead::PreviousFrame(int64_t* run, uint64_t* frame) const
{
    const uint64_t r = static_cast<uint64_t>(*run);
    if (*frame > RunFirst(r))
    {
        --*frame;
        return true;
    }
    if (r == 0)
        return false;
    *run = static_cast<int64_t>(r - 1);
    *frame = RunFirst(r - 1) + RunCount(r - 1) - 1;
    return true;
}

void StorageRead::Position(int64_t run, uint64_t frame)
{
    m_iRun = run;
    m_ullNextFrame = frame;
    m_ullCurrentTS = FrameTimestamp(static_cast<uint64_t>(run), frame - RunFirst(static_cast<uint64_t>(run)));
}

void StorageRead::ClampRange(uint64_t start, uint64_t end)
{
    m_ullRangeStart = Min(m_ullEndTS, Max(m_ullFirstTS, start));
    // The range end is exclusive: past the recording it stops right after the end timestamp, so that
    // a frame lying at the end timestamp itself (the last frame of a single-frame record) is delivered.
    const uint64_t afterEnd = m_ullEndTS == NoFrame ? m_ullEndTS : m_ullEndTS + 1;
    const uint64_t afterCurrent = m_ullCurrentTS == NoFrame ? m_ullCurrentTS : m_ullCurrentTS + 1;
    m_ullRangeEnd = Max(Min(afterEnd, end), afterCurrent);
}

bool StorageRead::FilePosition(int64_t run, uint64_t frame, uint64_t* position) const
{
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    const uint64_t start = m_Header.DataStart;
    uint64_t offset;
    if (m_bVariableSize)
    {
        const DATA_TS& record = m_pRuns[run];
        const uint64_t within = frame - RunFirst(static_cast<uint64_t>(run));
        if (record.FrameBytes && within > (limit - record.GetDataOffset()) / record.FrameBytes)
            return false;
        offset = record.GetDataOffset() + within * record.FrameBytes;
    }
    else
    {
        if (m_Header.FrameSize && frame > limit / m_Header.FrameSize)
            return false;
        offset = frame * m_Header.FrameSize;
    }
    if (start > limit || offset > limit - start)
        return false;
    *position = start + offset;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Positioning
// ---------------------------------------------------------------------------------------------------

int StorageRead::RequestRange(uint64_t start, uint64_t end, uint64_t step, bool back, bool forward, bool nearest)
{
    m_ullCurrentTS = m_ullLastFrame = m_ullNextFrame = NoFrame;
    m_iRun = -1;
    if (!m_bOnNode || m_ullRunCount == 0)
        return 0;
    if (end < start)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid playback request range ([%llu; %llu])", TypeWord(),
                    m_uiGlobalID, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        return -1;
    }
    m_ullStep.store(step);
    m_ullRangeStart = start;
    m_ullRangeEnd = end;

    // The first run that ends at or after start, then its first frame at or after start. A run
    // whose frames all lie before start (its integer interval falls short of its span) passes the
    // search on to the runs after it.
    uint64_t low = 0, high = m_ullRunCount;
    while (low < high)
    {
        const uint64_t middle = low + (high - low) / 2;
        if (RunEnd(middle) < start)
            low = middle + 1;
        else
            high = middle;
    }
    bool found = false;
    for (uint64_t r = low; r < m_ullRunCount && !found; ++r)
    {
        uint64_t first = 0, last = RunCount(r);
        while (first < last)
        {
            const uint64_t middle = first + (last - first) / 2;
            if (FrameTimestamp(r, middle) < start)
                first = middle + 1;
            else
                last = middle;
        }
        if (first < RunCount(r))
        {
            Position(static_cast<int64_t>(r), RunFirst(r) + first);
            found = true;
        }
    }

    // A frame the filter refuses is passed over: the request starts at the first one it takes.
    const auto positioned = [this] {
        if (!m_pFilter || Filtered())
            return 1;
        MoveOn();
        return m_ullNextFrame != NoFrame && m_ullCurrentTS < m_ullRangeEnd ? 1 : 0;
    };
    if (found && m_ullCurrentTS < end)
    {
        ClampRange(start, end);
        return positioned();
    }
    int64_t run = m_iRun;
    uint64_t frame = m_ullNextFrame;
    const uint64_t lastRun = m_ullRunCount - 1;
    if (back)
    {
        if (end < m_ullFirstTS)
            return 0;
        if (!found)
            Position(static_cast<int64_t>(lastRun), RunFirst(lastRun) + RunCount(lastRun) - 1);
        else if (PreviousFrame(&run, &frame))
            Position(run, frame);
        ClampRange(start, end);
        return positioned();
    }
    if (forward)
    {
        if (!found || m_ullEndTS < start)
        {
            m_ullCurrentTS = m_ullNextFrame = NoFrame;
            m_iRun = -1;
            return 0;
        }
        ClampRange(start, end);
        return positioned();
    }
    if (nearest)
    {
        // The frames on either side of the empty range; the one before wins only when it is nearer
        // to the middle of the range.
        const uint64_t target = start + (end - start) / 2;
        if (!found)
        {
            Position(static_cast<int64_t>(lastRun), RunFirst(lastRun) + RunCount(lastRun) - 1);
        }
        else if (PreviousFrame(&run, &frame))
        {
            const uint64_t after = m_ullCurrentTS - target;
            const uint64_t before = target - FrameTimestamp(static_cast<uint64_t>(run), frame - RunFirst(run));
            if (before < after)
                Position(run, frame);
        }
        ClampRange(start, end);
        return positioned();
    }
    m_ullCurrentTS = m_ullNextFrame = NoFrame;
    m_iRun = -1;
    return 0;
}

void StorageRead::UpdateStep(uint64_t step)
{
    if (m_bOnNode)
        m_ullStep.store(step);
}

void StorageRead::SetKeyFramePeriod(uint32_t period)
{
    m_uiKeyFramePeriod = period ? period : 1;
}

uint64_t StorageRead::GetNextFrameNumber() const
{
    if (m_ullCurrentTS >= m_ullRangeEnd)
        return NoFrame;
    return m_ullNextFrame != NoFrame && IsHeld(m_iRun, m_ullNextFrame) ? m_ullNextFrame : NoFrame;
}

void StorageRead::Advance()
{
    m_ullLastTS = m_ullCurrentTS;
    m_ullLastFrame = m_ullNextFrame;
    MoveOn();
}

void StorageRead::MoveOn()
{
    const uint64_t step = m_ullStep.load();
    int64_t run = m_iRun;
    uint64_t frame = m_ullNextFrame;
    while (true)
    {
        if (!NextFrame(&run, &frame))
        {
            m_ullNextFrame = NoFrame;
            return;
        }
        Position(run, frame);
        if (m_ullCurrentTS >= m_ullRangeEnd)
            return;
        if (m_pFilter ? Filtered() : m_ullCurrentTS - m_ullLastTS >= step)
            return;
    }
}

bool StorageRead::Filtered()
{
    // The frame after it counts only where it would be delivered: in the range and held.
    int64_t run = m_iRun;
    uint64_t frame = m_ullNextFrame;
    uint64_t next = 0;
    bool hasNext = NextFrame(&run, &frame) && IsHeld(run, frame);
    if (hasNext)
    {
        next = FrameTimestamp(static_cast<uint64_t>(run), frame - RunFirst(static_cast<uint64_t>(run)));
        hasNext = next < m_ullRangeEnd;
    }
    return m_pFilter->Delivers(m_ullNextFrame, m_ullCurrentTS, hasNext, hasNext ? next : 0);
}

// ---------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------

int StorageRead::ReadNextFrame(FRAME_DESC* frame, uint32_t request, uint32_t* sizes, uint64_t* timestamps,
                               int32_t* reorder)
{
    if (!frame)
        return -1;
    const uint32_t capacity = frame->framesInBuffer;
    frame->framesInBuffer = 0;
    if (!m_bOnNode)
        return -1;
    if (m_ullNextFrame == NoFrame || m_ullCurrentTS >= m_ullRangeEnd || !IsHeld(m_iRun, m_ullNextFrame))
        return 0;
    if (!m_hData || request >= STRG_MAX_ASYNC_REQUESTS)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read data file (%d)", TypeWord(), m_uiGlobalID,
                    m_hData ? EINVAL : EBADF);
        return -1;
    }

    // What to read: this frame, or for a group read the whole group of pictures from its key frame
    // (nothing when that group is the one delivered last: it is still in the caller's buffer).
    const bool group = sizes && timestamps && reorder;
    int64_t startRun = m_iRun;
    uint64_t startFrame = m_ullNextFrame;
    uint64_t wanted = 1;
    if (group)
    {
        const uint64_t period = m_uiKeyFramePeriod;
        if (m_ullLastFrame != NoFrame && m_ullLastFrame / period == m_ullNextFrame / period)
        {
            wanted = 0;
        }
        else
        {
            wanted = period;
            const uint64_t key = m_ullNextFrame - m_ullNextFrame % period;
            const int64_t keyRun = RunOfFrame(key);
            if (keyRun >= 0)
            {
                startRun = keyRun;
                startFrame = key;
            }
        }
    }

    uint64_t sum = 0;
    uint32_t read = 0;
    int64_t run = startRun;
    uint64_t current = startFrame;
    while (read < wanted)
    {
        if (read >= capacity)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: GOP size is more than supplied buffer", TypeWord(),
                        m_uiGlobalID);
            return -1;
        }
        const DATA_TS& record = m_pRuns[run];
        // Copies of the packed fields: a reference to one would be misaligned.
        const uint32_t frameBytes = record.FrameBytes;
        const uint32_t headerFrameSize = m_Header.FrameSize;
        const uint32_t size = m_bVariableSize ? frameBytes : headerFrameSize;
        if (group)
        {
            sizes[read] = size;
            timestamps[read] =
                FrameTimestamp(static_cast<uint64_t>(run), current - RunFirst(static_cast<uint64_t>(run)));
            reorder[read] = record.ReorderDistance;
        }
        sum += size;
        ++read;
        if (!NextFrame(&run, &current))
            break;
    }

    if (sum)
    {
        uint64_t position = 0;
        if (!FilePosition(startRun, startFrame, &position))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read data file (%d)", TypeWord(), m_uiGlobalID,
                        EOVERFLOW);
            return -1;
        }
        // The group's frames stored after those held are not in the file: the decoder gets the ones
        // stored before, which every frame held needs and nothing more.
        if (group)
            sum = Min(sum, m_ullDataEnd - Min(position, m_ullDataEnd));
        if (sum == 0)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read data file (%d)", TypeWord(), m_uiGlobalID,
                        ENODATA);
            return -1;
        }
        if (sum > frame->paddedFrameSize)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "%s %u: Incorrectly large frame size detected in the recorded data (%d)", TypeWord(),
                        m_uiGlobalID, static_cast<int>(Min(sum, INT32_MAX)));
            return -1;
        }
        if (!strgReadFileAsync(DataHandle(request), request, frame->data, position, static_cast<uint32_t>(sum)))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read data file (%d)", TypeWord(), m_uiGlobalID,
                        static_cast<int>(OS_GetLastError()));
            return -1;
        }
        m_PendingBytes[request] = static_cast<uint32_t>(sum);
        frame->frameSize = frame->paddedFrameSize = static_cast<uint32_t>(sum);
        frame->frameNumber = startFrame;
        frame->framesInBuffer = read;
        frame->timestamp =
            FrameTimestamp(static_cast<uint64_t>(startRun), startFrame - RunFirst(static_cast<uint64_t>(startRun)));
    }
    Advance();
    return 1;
}

bool StorageRead::WaitTillFrameReady(uint32_t request)
{
    if (!m_bOnNode)
        return false;
    if (!m_hData)
        return true;
    if (request >= STRG_MAX_ASYNC_REQUESTS)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read media during playback (%d)", TypeWord(),
                    m_uiGlobalID, EINVAL);
        return false;
    }
    const uint32_t expected = m_PendingBytes[request];
    m_PendingBytes[request] = 0;
    if (expected == 0)
        return true;
    unsigned done = 0;
    const bool waited = strgWaitAsyncFileOp(DataHandle(request), request, &done);
    // Only a read that brought every byte is a frame: a short one leaves stale bytes in the buffer.
    if (!waited || done != expected)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot read media during playback (%d)", TypeWord(),
                    m_uiGlobalID, static_cast<int>(waited ? ENODATA : OS_GetLastError()));
        return false;
    }
    return true;
}

void StorageRead::GetContainerSpecificInfo(void* out) const
{
    if (out)
        std::memcpy(out, m_Header.ContainerInfo, sizeof(m_Header.ContainerInfo));
}

bool StorageRead::ReadContainerData(uint64_t offset, void* buffer, uint32_t size)
{
    if (!m_hData || !buffer)
        return false;
    if (size == 0)
        return true;
    unsigned done = 0;
    return strgReadFileAsync(m_hData, ContainerRequest, buffer, offset, size) &&
           strgWaitAsyncFileOp(m_hData, ContainerRequest, &done) && done == size;
}
