/*
 * Unpacks a request's run of variable-length device entries, each a fixed head followed by a
 * NUL-terminated path, into a list of records, all or nothing.
 */
#include "Node/Process/ProcessEntries.h"

#include <cstring>

#include "Node/Config/CorrectSlashes.h"

namespace ProcessEntries
{

bool Parse(const void* entries, uint32_t count, uint64_t size, std::vector<PROCESS_DEVICE>* devices)
{
    devices->clear();
    constexpr uint64_t kHead = sizeof(RECORDED_DEVICE_INFO);
    // Every entry takes its fixed part and at least a NUL: a count the body cannot hold is refused
    // before anything is reserved for it.
    if (static_cast<uint64_t>(count) * (kHead + 1) > size)
        return false;
    devices->reserve(count);
    const auto* bytes = static_cast<const uint8_t*>(entries);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Earlier paths can use up what the count check allowed for: with two entries in 2 *
        // (kHead + 1) bytes and a one-character first path, only kHead bytes remain here.
        if (size - at < kHead + 1)
            break;
        RECORDED_DEVICE_INFO info;
        // Entries follow paths of varying length, so a head may lie misaligned and is copied out.
        std::memcpy(&info, bytes + at, kHead);
        const char* path = reinterpret_cast<const char*>(bytes + at + kHead);
        const uint64_t room = size - at - kHead;
        const void* end = std::memchr(path, 0, room);
        const uint64_t length = end ? static_cast<const char*>(end) - path : room;
        if (!end || length >= POST_PROCESSING_PATH_SIZE)
            break;
        PROCESS_DEVICE device{};
        device.deviceType = info.deviceType;
        device.deviceNumber = info.deviceIndex;
        std::memcpy(&device.metadata, info.metadata, sizeof(device.metadata));
        device.remote = false;
        char corrected[POST_PROCESSING_PATH_SIZE];
        std::memcpy(corrected, path, length + 1);
        CorrectSlashes(corrected);
        device.path = corrected;
        devices->push_back(std::move(device));
        at += kHead + length + 1;
    }
    // A break above leaves the list short. Bytes after the last entry are accepted, and a count of
    // 0 succeeds with an empty list.
    if (devices->size() == count)
        return true;
    devices->clear();
    return false;
}

}  // namespace ProcessEntries
