/*
 * Works out before an export starts how many frames and files it will write, from the request's
 * bytes and the recordings' media information. AcqCtlCountExport copies the request into its
 * packet struct, walks the entries, picks each selected camera's writer and has CountCamera run
 * the frame selection. AcqCtlExportCountOf then adds the cameras up, and can be run again over the
 * kept per-camera list with a narrower filter. The two text functions turn the result into lines,
 * so they need a count that was filled first.
 */
#include "tools/acqctl/AcqCtlExportCount.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "CaptureDeviceType.h"
#include "Common/ExportFrameSelection.h"
#include "Common/ExportRoute.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"
#include "tools/acqctl/AcqCtlText.h"

namespace
{

// What one camera's export writes by one writer.
AcqCtlCameraCount CountCamera(const CtrlMediaInfoEntry& entry, float recordedRate,
                              const CTRL_PACKET__EXPORT_START& packet, const EXPORT_PARAMETERS& parameters,
                              bool constantRate)
{
    // The selection does the arithmetic; this function only turns its outputs into files. 120
    // outputs make 120 files in an image sequence but one file in a video, and 0 outputs make no
    // file in either.
    const ExportFrameSelection selection(
        ExportSelectionRecording(entry.header, recordedRate),
        EXPORT_SELECTION_REQUEST{packet.first, packet.last, parameters.FrameRate, constantRate});
    const EXPORT_SELECTION_COUNT counted = selection.CountOnGrid();
    AcqCtlCameraCount count;
    count.camera = uint32_t(entry.deviceNumber);
    count.frames = counted.outputs;
    count.files = ExportIsImageSequence(parameters.Container) ? counted.outputs : (counted.outputs > 0 ? 1 : 0);
    count.exact = counted.exact;
    return count;
}

}  // namespace

std::string AcqCtlKeptRateText(const AcqCtlExportCount& count, const std::vector<uint8_t>& exportStart)
{
    CTRL_PACKET__EXPORT_START packet;
    // The size must match before the copy, which reads a whole packet whatever the vector holds. A
    // keptRate of 0 means that no camera kept its rate, so there is nothing to say.
    if (count.keptRate <= 0.0f || exportStart.size() != sizeof(packet))
        return "";
    std::memcpy(&packet, exportStart.data(), sizeof(packet));
    EXPORT_PARAMETERS parameters;
    std::memcpy(&parameters, packet.devices[0].exportParameters, sizeof(parameters));
    char text[160];
    std::snprintf(text, sizeof(text), "fps=%g: the recorded %g fps is the highest; the files keep it\n",
                  double(parameters.FrameRate), double(count.keptRate));
    return text;
}

bool AcqCtlCountExport(const CtrlMediaInfo& info, const std::vector<uint8_t>& exportStart, AcqCtlExportCount* count)
{
    CTRL_PACKET__EXPORT_START packet;
    if (exportStart.size() != sizeof(packet))
        return false;
    std::memcpy(&packet, exportStart.data(), sizeof(packet));
    const EXPORT_DEVICES_DESC& devices = packet.devices[0];
    EXPORT_PARAMETERS parameters;
    std::memcpy(&parameters, devices.exportParameters, sizeof(parameters));
    std::vector<AcqCtlCameraCount> cameras;
    // 0 stands for "none yet", so the first camera below the requested rate sets it and later ones
    // can only lower it. With fps=25 and cameras recorded at 10 and 20, it ends as 10; a request
    // equal to the recorded rate leaves it alone.
    float keptRate = 0.0f;
    // Set for a selected device of any type, before the camera test: a request for sensors alone
    // succeeds with totals of 0, while one that matches no entry returns false.
    bool any = false;
    for (const CtrlMediaInfoEntry& entry : info.entries)
    {
        // Device numbers start at 1. The test for less than 1 must come before the cast, which
        // would turn a negative number into a huge unsigned one.
        if (entry.deviceType != devices.deviceType || entry.deviceNumber < 1 ||
            !DeviceMaskSelects(devices, uint64_t(entry.deviceNumber)))
            continue;
        any = true;
        // The node exports cameras alone: it writes nothing of another device.
        if (entry.deviceType != CAPTURE_DEVICE_TYPE__CAMERA)
            continue;
        // An entry whose tail is too short for an IMAGE_FORMAT goes on with these initial values.
        IMAGE_FORMAT format{};
        format.Compression = 1;
        if (entry.tail.size() >= sizeof(IMAGE_FORMAT))
            std::memcpy(&format, entry.tail.data(), sizeof(format));
        // The node's writer, as far as the request and the recording decide it: for an H.264 or H.265
        // output the node's stream plugin decides besides.
        const ExportRoute direct = ExportRouteOf(format, parameters, false);
        // The same choice for the plugin's other answer. Only whether each writer is of constant
        // rate matters below, since that is all CountCamera takes from the route.
        const ExportRoute refused = ExportRouteOf(format, parameters, true);
        if (direct == ExportRoute::Refused)
        {
            cameras.push_back({uint32_t(entry.deviceNumber), 0, 0, true});  // the node refuses it
            continue;
        }
        // The node's rule: a rate not below the recorded one keeps the recorded rate.
        if (parameters.FrameRate > 0.0f && format.FrameRate > 0.0f && parameters.FrameRate > format.FrameRate &&
            (keptRate == 0.0f || format.FrameRate < keptRate))
            keptRate = format.FrameRate;
        AcqCtlCameraCount camera = CountCamera(entry, format.FrameRate, packet, parameters,
                                               ExportIsOfConstantRate(direct, parameters.Container));
        const bool otherRate = ExportIsOfConstantRate(refused, parameters.Container);
        if (otherRate != ExportIsOfConstantRate(direct, parameters.Container))
        {
            // The figures stay exact only if both writers agree: 100 frames by one and 98 by the
            // other leave the first count in place but mark it inexact.
            const AcqCtlCameraCount other = CountCamera(entry, format.FrameRate, packet, parameters, otherRate);
            camera.exact = camera.exact && other.exact && other.frames == camera.frames && other.files == camera.files;
        }
        cameras.push_back(camera);
    }
    if (!any)
        return false;
    *count = AcqCtlExportCountOf(cameras, [](uint32_t) { return true; });
    // The assignment above replaces all of *count, so these fields must be set after it;
    // AcqCtlExportCountOf leaves them at their defaults.
    count->keptRate = keptRate;
    count->cameras = cameras;
    count->imageSequence = ExportIsImageSequence(parameters.Container);
    return true;
}

AcqCtlExportCount AcqCtlExportCountOf(const std::vector<AcqCtlCameraCount>& cameras,
                                      const std::function<bool(uint32_t camera)>& counted)
{
    AcqCtlExportCount total;
    for (const AcqCtlCameraCount& camera : cameras)
    {
        if (!counted(camera.camera))
            continue;
        // Inexact cameras are added too; the flags below tell the reader which totals can be
        // shown.
        total.frames += camera.frames;
        total.files += camera.files;
        if (camera.exact)
            continue;
        total.framesExact = false;
        // A video is one file whatever it holds; an image sequence is a file per picture.
        total.filesExact = total.filesExact && camera.files <= 1;
        total.inexact.push_back(camera.camera);
    }
    return total;
}

std::string AcqCtlExportCountText(const AcqCtlExportCount& count, double seconds)
{
    if (count.framesExact)
    {
        std::string text = AcqCtlText("%" PRIu64 " files, %" PRIu64 " frames", count.files, count.frames);
        // Without a positive duration the rate is left out, which also avoids a division by zero.
        if (seconds > 0.0)
            text += AcqCtlText(", %.1f frames/s", double(count.frames) / seconds);
        return text;
    }
    std::string cameras;
    for (size_t i = 0; i < count.inexact.size(); i++)
        cameras += (i ? ", " : "") + std::to_string(count.inexact[i]);
    const std::string why =
        AcqCtlText("camera%s %s dropped frames", count.inexact.size() > 1 ? "s" : "", cameras.c_str());
    // Frames are already known to be inexact here, so the choice left is whether the file total
    // can still be given.
    if (!count.filesExact)
        return "files and frames not counted (" + why + ")";
    return AcqCtlText("%" PRIu64 " files; frames not counted (", count.files) + why + ")";
}
