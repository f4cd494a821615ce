#include "tools/acqctl/AcqCtlExportCount.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CaptureDeviceType.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"

namespace {

// The containers' numbers on the wire: image sequences below y4m; y4m is the one video of a constant rate.
constexpr uint32_t kFirstVideoContainer = 4;
constexpr uint32_t kY4mContainer = 4;

}  // namespace

uint64_t AcqCtlExportFrames(const DEVICE_METADATA_HEADER& header, float recordedRate, uint64_t firstUs, uint64_t lastUs,
                            float fps, bool constantRate)
{
    const uint64_t frames = header.Frames, first = header.FirstTimestamp, last = header.LastTimestamp;
    const double ticksPerUs = double(header.TicksPerSecond) / 1000000.0;
    if (frames < 2 || last <= first || header.TicksPerSecond == 0) return frames;
    // The range in ticks as the node takes it; its end is exclusive.
    const double start = std::max(double(first), double(first) + double(firstUs) * ticksPerUs);
    double end = double(first) + double(lastUs) * ticksPerUs;
    const bool toLast = end > double(last);
    if (toLast) end = double(last) + 1.0;
    if (start > end - 1.0) return 0;
    const double rate = std::isfinite(recordedRate) && recordedRate > 0.0f
                            ? double(recordedRate)
                            : double(frames - 1) * double(header.TicksPerSecond) / double(last - first);
    const double interval = double(header.TicksPerSecond) / rate;
    // Points of the recorded rate's grid in the range; the last frame of a range to the end stands on
    // the nearest point, as the node places it.
    const double firstPoint = std::ceil((start - double(first)) / interval - 1e-6);
    const double lastPoint = toLast ? std::floor((double(last) - double(first)) / interval + 0.5)
                                    : std::floor((end - 1.0 - double(first)) / interval + 1e-6);
    if (!(lastPoint >= firstPoint) || lastPoint - firstPoint > 1e15) return 0;
    const uint64_t points = uint64_t(lastPoint - firstPoint) + 1;
    const bool whole = firstPoint <= 0.0 && toLast;
    if (fps > 0.0f && double(fps) < rate) {
        // A fixed lower rate: the node reads the first frame of the range, then each first frame at
        // least 1 / fps after the one before: every k-th point.
        const double k = std::max(1.0, std::ceil(double(header.TicksPerSecond) / double(fps) / interval - 1e-6));
        return (points - 1) / uint64_t(k) + 1;
    }
    if (constantRate) return whole ? std::max(points, frames) : points;
    return whole ? frames : std::min(points, frames);
}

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
        float recordedRate = 0.0f;
        if (entry.deviceType == CAPTURE_DEVICE_TYPE__CAMERA && entry.tail.size() >= sizeof(IMAGE_FORMAT)) {
            IMAGE_FORMAT format;
            std::memcpy(&format, entry.tail.data(), sizeof(format));
            recordedRate = format.FrameRate;
        }
        const uint64_t frames =
            AcqCtlExportFrames(entry.header, recordedRate, packet.first, packet.last, parameters.FrameRate, constantRate);
        total.frames += frames;
        total.files += video ? (frames > 0 ? 1 : 0) : frames;
        any = true;
    }
    if (!any) return false;
    *count = total;
    return true;
}
