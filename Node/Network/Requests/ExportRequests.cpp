// Requests the export carries out.
#include "Node/Export/Export.h"
#include "Node/Network/Requests/Requests.h"

namespace requests
{

bool StartExport(const NodeRequest& request)
{
    const uint32_t size = request.size;
    // The body must be the head plus a whole number of device records, and zero records pass. The
    // size is compared first because the subtraction is unsigned: a body one byte short of the
    // head would wrap to a huge value.
    if (size < CTRL_EXPORT_START_HEAD || (size - CTRL_EXPORT_START_HEAD) % sizeof(EXPORT_DEVICES_DESC) != 0)
        return Refuse("Invalid request");
    if (request.state != IDLE)
        return Refuse("Cannot start export - busy");
    // The head only: a request without device records is shorter than the record type.
    CTRL_PACKET__EXPORT_START start{};
    std::memcpy(static_cast<void*>(&start), request.body, CTRL_EXPORT_START_HEAD);
    CtrlTerminateStrings(start);
    const auto* devices = reinterpret_cast<const EXPORT_DEVICES_DESC*>(static_cast<const uint8_t*>(request.body) +
                                                                       CTRL_EXPORT_START_HEAD);
    // The division is exact after the check above. The device records are not copied: the pointer
    // leads into the request body, while the other arguments come from the local head.
    g_Export.Start(&start.id, start.first, start.last, start.exportRoot, start.value, devices,
                   (size - CTRL_EXPORT_START_HEAD) / static_cast<uint32_t>(sizeof(EXPORT_DEVICES_DESC)));
    return true;
}

bool StopExport(const NodeRequest& request)
{
    if (request.state != EXPORT)
        return Ignore(LOG_LEVEL_ERROR, "Ignoring - not exporting");
    g_Export.Stop();
    return true;
}

}  // namespace requests
