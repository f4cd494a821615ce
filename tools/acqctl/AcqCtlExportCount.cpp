#include "tools/acqctl/AcqCtlExportCount.h"

#include <cstring>

#include "CaptureDeviceType.h"
#include "Common/ExportFrameSelection.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"

namespace {

// The containers' numbers on the wire: image sequences below y4m; y4m is the one video of a constant rate.
constexpr uint32_t kFirstVideoContainer = 4;
constexpr uint32_t kY4mContainer = 4;

}  // namespace

bool AcqCtlCountExport(const CtrlMediaInfo& info, const std::vector<uint8_t>& exportStart, AcqCtlExportCount* count)
{
    CTRL_PACKET__EXPORT_START packet;
    if (exportStart.size() != sizeof(packet)) return false;
    std::memcpy(&packet, exportStart.data(), sizeof(packet));
    const EXPORT_DEVICES_DESC& devices = packet.devices[0];
    EXPORT_PARAMETERS parameters;
    std::memcpy(&parameters, devices.exportParameters, sizeof(parameters));
    const bool video = parameters.Container >= kFirstVideoContainer;
    const bool constantRate = !video || parameters.Container == kY4mContainer;
    AcqCtlExportCount total;
    bool any = false;
    for (const CtrlMediaInfoEntry& entry : info.entries) {
        if (entry.deviceType != devices.deviceType || entry.deviceNumber < 1 ||
            !DeviceMaskSelects(devices, uint64_t(entry.deviceNumber))) continue;
        any = true;
        // The node exports cameras alone: it writes nothing of another device.
        if (entry.deviceType != CAPTURE_DEVICE_TYPE__CAMERA) continue;
        float recordedRate = 0.0f;
        if (entry.tail.size() >= sizeof(IMAGE_FORMAT)) {
            IMAGE_FORMAT format;
            std::memcpy(&format, entry.tail.data(), sizeof(format));
            recordedRate = format.FrameRate;
        }
        const ExportFrameSelection selection(ExportSelectionRecording(entry.header, recordedRate),
                                             EXPORT_SELECTION_REQUEST{packet.first, packet.last, parameters.FrameRate,
                                                                      constantRate});
        const uint64_t pictures = selection.CountOnGrid().outputs;
        total.frames += pictures;
        total.files += video ? (pictures > 0 ? 1 : 0) : pictures;
    }
    if (!any) return false;
    *count = total;
    return true;
}
