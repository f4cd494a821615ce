/*
 * Turns one fuzz input into a ProcessEntries::Parse call and aborts when the result contradicts
 * itself: a refused body must leave no devices, an accepted one exactly the stated count.
 */
#include "ProcessEntriesFuzzTarget.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Node/Process/ProcessEntries.h"

void RunProcessEntriesFuzzInput(const uint8_t* data, size_t size)
{
    uint32_t count = 0;
    if (size >= sizeof(count))
    {
        std::memcpy(&count, data, sizeof(count));
        data += sizeof(count);
        size -= sizeof(count);
    }
    else
    {
        size = 0;
    }
    const std::unique_ptr<uint8_t[]> body(new uint8_t[size ? size : 1]);
    // An empty input may come with a null pointer, which memcpy must not get.
    if (size)
        std::memcpy(body.get(), data, size);
    std::vector<PROCESS_DEVICE> devices;
    if (!ProcessEntries::Parse(body.get(), count, size, &devices))
    {
        if (!devices.empty())
            std::abort();
        return;
    }
    uint64_t least = 0;
    for (const PROCESS_DEVICE& device : devices)
    {
        // Fixed part plus the path's NUL: the least an entry takes.
        least += sizeof(RECORDED_DEVICE_INFO) + 1;
        if (device.path.size() >= POST_PROCESSING_PATH_SIZE || device.path.find('\\') != std::string::npos ||
            device.path.find("//") != std::string::npos || device.remote)
            std::abort();
    }
    if (devices.size() != count || least > size)
        std::abort();
}
