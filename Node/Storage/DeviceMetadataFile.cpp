/*
 * Loads a recorded device's metadata into a caller's buffer and derives from its header what
 * readers need. Read copies the bytes as they are on disk; Interpret then settles flags, data
 * start and suffix in place, so it has to run before those fields are used. The other two
 * functions only look at the header.
 */
#include "Node/Storage/DeviceMetadataFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "Node/Storage/StorageFile.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace DeviceMetadataFile
{

namespace
{

// The error arrives as an argument, taken before the close, so closing the file cannot replace the
// reason the caller looks up.
READ_RESULT Fail(void* handle, READ_RESULT result, uint32_t error)
{
    strgCloseFile(handle, false);
    OS_SetLastError(error);
    return result;
}

}  // namespace

READ_RESULT Read(const char* path, Buffer* out, uint64_t offset, uint64_t* fileSize)
{
    void* handle = strgOpenFileForRead(path, false);
    if (!handle)
        return READ__NOT_OPENED;
    uint64_t size = 0;
    if (!strgGetFileSize(handle, &size))
        return Fail(handle, READ__NO_SIZE, OS_GetLastError());
    if (fileSize)
        *fileSize = size;
    if (size < HeaderSize || !out->Grow(offset + HeaderSize))
        return Fail(handle, READ__SHORT_HEADER, size < HeaderSize ? ENODATA : ENOMEM);
    if (!StorageFile::ReadAll(handle, out->data + offset, HeaderSize))
        return Fail(handle, READ__SHORT_HEADER, OS_GetLastError());

    uint32_t tail = 0;
    std::memcpy(&tail, out->data + offset + offsetof(DEVICE_METADATA_HEADER, TailLength), sizeof(tail));
    // The size check above keeps this subtraction from wrapping. A 400-byte file allows tails of 1
    // to 68 bytes; bytes behind the tail are tolerated.
    if (tail == 0 || tail > size - HeaderSize || tail > MaxTailLength)
        return Fail(handle, READ__BAD_TAIL, EINVAL);
    if (!out->Grow(offset + HeaderSize + tail))
        return Fail(handle, READ__SHORT_TAIL, ENOMEM);
    if (!StorageFile::ReadAll(handle, out->data + offset + HeaderSize, tail))
        return Fail(handle, READ__SHORT_TAIL, OS_GetLastError());
    strgCloseFile(handle, false);
    return READ__OK;
}

bool Interpret(DEVICE_METADATA_HEADER* header)
{
    uint32_t reserved[3];
    std::memcpy(reserved, header->Reserved, sizeof(reserved));
    if (reserved[0] || reserved[1] || reserved[2])
    {
        header->Flags = 0;
        header->DataStart = 0;
        std::memset(header->DataFileSuffix, 0, sizeof(header->DataFileSuffix));
        return false;
    }
    header->DataFileSuffix[sizeof(header->DataFileSuffix) - 1] = 0;
    return (header->Flags & DEVICE_METADATA_FLAG_COMPRESSED) != 0;
}

bool SuffixIsPlain(const DEVICE_METADATA_HEADER& header)
{
    // Stops at the first zero or the array's end, so an unterminated suffix is not overrun; an
    // empty one passes.
    for (size_t i = 0; i < sizeof(header.DataFileSuffix) && header.DataFileSuffix[i]; ++i)
        if (!std::isalnum(static_cast<unsigned char>(header.DataFileSuffix[i])))
            return false;
    return true;
}

uint64_t DurationMicroseconds(const DEVICE_METADATA_HEADER& header)
{
    const uint64_t first = header.FirstTimestamp, last = header.LastTimestamp, ticks = header.TicksPerSecond;
    if (ticks == 0 || last < first)
        return 0;
    // 128 bits: hours at a GHz clock times a million overflow 64.
    const unsigned __int128 microseconds = static_cast<unsigned __int128>(last - first) * 1000000u / ticks;
    // Fractions are dropped and an oversized result saturates: 90 ticks at 30 per second give
    // 3000000.
    return microseconds > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(microseconds);
}

}  // namespace DeviceMetadataFile
