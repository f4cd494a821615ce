/*
 * Turns command-line words into stream requests and, for stream-start, runs the stream and reads
 * its frames. The set and stop builders only check their arguments and append one packet to the
 * caller's body, while AcqCtlStreamStart also connects, opens the node's data stream, sends the
 * request and then counts frames until enough have come. The parsers are shared, with an index
 * saying where the device begins, because stream-start has a node number in front. Parsing writes
 * into a packet that starts zeroed, so whatever the arguments leave unset goes out as zero. The
 * data stream must be open before the request is sent.
 */
#include "tools/acqctl/AcqCtlStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "Common/ExportContainers.h"
#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlOptions.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlRequestWatch.h"
#include "tools/acqctl/AcqCtlRun.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Client byte 0, the output: also the low byte of every frame's format word, where 1 ends a playback
// request and 3 is JPEG.
constexpr uint8_t kRawOutput = 2;
constexpr uint8_t kJpegOutput = 3;
// Sent as the four raw bytes of the float, so the type matters as much as the value: a double
// would fill eight bytes.
constexpr float kJpegQuality = 0.85f;
// Client byte 3, the output's bits per sample.
constexpr uint8_t kOutputBits = 8;

// Accepts plain decimal digits only, so a sign, a space or a hex prefix is refused, and *value is
// left alone on failure.
bool ParseNumber(const std::string& text, uint32_t* value)
{
    // Ten digits are enough for the largest uint32_t, 4294967295, and keep strtoull far from
    // overflow. 4294967296 also has ten digits and is caught by the comparison below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (number > UINT32_MAX)
        return false;
    *value = uint32_t(number);
    return true;
}

// "full" or <w>x<h>+<left>+<top>.
bool ParseRegion(const std::string& text, PREVIEW_STREAM_PARAMETERS* parameters)
{
    // The region fields are not touched here; the packets built in this file start zeroed, so
    // "full" is sent as a region of all zeros.
    if (text == "full")
        return true;
    // For "640x480+10+20" x is 3, plus is 7 and second is 10, which cuts out 640, 480, 10 and 20.
    // The x must come before the first plus, or the length plus - x - 1 would wrap round. An empty
    // piece, as in "640x480++20", is refused by ParseNumber.
    const size_t x = text.find('x'), plus = text.find('+'), second = text.find('+', plus + 1);
    if (x == std::string::npos || plus == std::string::npos || second == std::string::npos || !(x < plus))
        return false;
    uint32_t width = 0, height = 0, left = 0, top = 0;
    if (!ParseNumber(text.substr(0, x), &width) || !ParseNumber(text.substr(x + 1, plus - x - 1), &height) ||
        !ParseNumber(text.substr(plus + 1, second - plus - 1), &left) || !ParseNumber(text.substr(second + 1), &top))
        return false;
    // Stored only once all four numbers have parsed, so a bad region leaves no half-written one
    // behind.
    parameters->regionWidth = width;
    parameters->regionHeight = height;
    parameters->regionLeft = left;
    parameters->regionTop = top;
    return true;
}

// The client's bytes of the stream plugin: output type first, bits per sample in byte 3, then (for
// JPEG) class and quality.
// The names are those of every other command: raw or none, jpeg or jpg.
bool ParseOutput(const std::string& text, PREVIEW_STREAM_PARAMETERS* parameters)
{
    // A compression that has a name but is neither of these two is refused like an unknown word.
    const uint8_t compression = ExportCompressionNamed(text);
    if (compression == EXPORT_COMPRESSION_JPEG)
        AcqCtlSetJpegOutput(parameters);
    else if (compression == EXPORT_COMPRESSION_NONE)
        AcqCtlSetRawOutput(parameters);
    else
        return false;
    return true;
}

bool ParseDevice(const std::vector<std::string>& arguments, size_t first, uint32_t* type, uint32_t* device,
                 std::string* error)
{
    // The size test comes first because the two reads after it index the vector. Further arguments
    // are accepted here; the callers check the exact count.
    if (arguments.size() < first + 2 || !AcqCtlParseDeviceType(arguments[first], type) ||
        !ParseNumber(arguments[first + 1], device))
    {
        *error = "expected a device type (camera or sensor) and a global device ID";
        return false;
    }
    return true;
}

bool SaveFrame(const std::string& directory, const AcqCtlStreamPacket& packet, bool jpeg)
{
    // The name depends only on the frame number and the suffix, so a frame with the same number
    // replaces the earlier file in that directory.
    const std::string path =
        directory + "/frame-" + AcqCtlFrameNumberText(packet.frame.frameNumber) + (jpeg ? ".jpg" : ".raw");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(packet.data.data()), std::streamsize(packet.data.size()));
    return bool(file);
}

}  // namespace

// Sets only the two bytes that raw output needs and clears none of the others, so it expects
// parameters that are still zeroed.
void AcqCtlSetRawOutput(PREVIEW_STREAM_PARAMETERS* parameters)
{
    parameters->clientBytes[0] = kRawOutput;
    parameters->clientBytes[3] = kOutputBits;
}

void AcqCtlSetJpegOutput(PREVIEW_STREAM_PARAMETERS* parameters)
{
    parameters->clientBytes[0] = kJpegOutput;
    parameters->clientBytes[2] = 1;  // 4:2:0
    parameters->clientBytes[3] = kOutputBits;
    // Copied with memcpy because clientBytes is a byte array: the float takes bytes 12 to 15 in
    // the host's byte order.
    std::memcpy(&parameters->clientBytes[12], &kJpegQuality, sizeof(kJpegQuality));
}

// Reads five arguments from first on: device type, device ID, scale, region and output. On failure
// *parameters may already hold the scale or the region, so the caller must drop it, as the callers
// here do by returning.
bool AcqCtlParseStreamParameters(const std::vector<std::string>& arguments, size_t first, uint32_t* type,
                                 uint32_t* device, PREVIEW_STREAM_PARAMETERS* parameters, std::string* error)
{
    if (!ParseDevice(arguments, first, type, device, error))
        return false;
    uint32_t scale = 0;
    if (arguments.size() < first + 5 || !ParseNumber(arguments[first + 2], &scale))
    {
        *error = "expected <scale> full|<w>x<h>+<left>+<top> raw|jpeg after the device";
        return false;
    }
    parameters->scale = scale;
    if (!ParseRegion(arguments[first + 3], parameters) || !ParseOutput(arguments[first + 4], parameters))
    {
        *error = "expected <scale> full|<w>x<h>+<left>+<top> raw|jpeg after the device";
        return false;
    }
    return true;
}

bool AcqCtlBuildStreamSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__STREAM_SET_PARAMETERS packet{};
    uint32_t deviceType = 0, deviceId = 0;
    if (!AcqCtlParseStreamParameters(arguments, 0, &deviceType, &deviceId, &packet.parameters, error))
        return false;
    packet.deviceType = deviceType;
    packet.deviceId = deviceId;
    // The parser needs at least five arguments but lets more through, so the exact count is
    // checked here. The body is appended to only after every check has passed.
    if (arguments.size() != 5)
    {
        *error = "expected 5 arguments";
        return false;
    }
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildStreamStop(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__STREAM_STOP packet{};
    uint32_t deviceType = 0, deviceId = 0;
    if (!ParseDevice(arguments, 0, &deviceType, &deviceId, error))
        return false;
    packet.deviceType = deviceType;
    packet.deviceId = deviceId;
    if (arguments.size() != 2)
    {
        *error = "expected 2 arguments";
        return false;
    }
    CtrlAppendRecord(packet, body);
    return true;
}

int AcqCtlStreamStart(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err)
{
    const char* usage =
        "usage: acqctl stream-start <node> camera|sensor <device> <scale> full|<w>x<h>+<left>+<top> raw|jpeg "
        "[frames [directory]]\n";
    CTRL_PACKET__STREAM_START packet{};
    uint32_t node = 0, frames = 10, deviceType = 0, deviceId = 0;
    std::string error;
    // The tests run left to right: the count first, so that the indexing is valid, then the node,
    // then the five stream arguments from index 1. A failure in the count, the node or the frame
    // number leaves error empty, and only the usage is printed.
    if (arguments.size() < 6 || arguments.size() > 8 || !ParseNumber(arguments[0], &node) || node < 1 ||
        node > CTRL_MAX_NODE_ID ||
        !AcqCtlParseStreamParameters(arguments, 1, &deviceType, &deviceId, &packet.parameters, &error) ||
        (arguments.size() > 6 && !ParseNumber(arguments[6], &frames)))
    {
        err << (error.empty() ? "" : "acqctl: stream-start: " + error + "\n") << usage;
        return ACQCTL_EXIT__USAGE;
    }
    packet.deviceType = deviceType;
    packet.deviceId = deviceId;
    const std::string directory = arguments.size() > 7 ? arguments[7] : "";
    // Taken from the parsed byte rather than the argument's text, so each accepted spelling of
    // JPEG gives the same file suffix.
    const bool jpeg = packet.parameters.clientBytes[0] == kJpegOutput;
    // The request's id doubles as the stream's id; onStream below uses it to tell this stream's
    // frames from others on the same connection.
    packet.clientStreamId = options.requestId;
    if (options.dryRun)
    {
        out << AcqCtlText("dry run: STREAM_START (107) of %s %u, then %u frames from node %u's data stream\n",
                          packet.deviceType == CAPTURE_DEVICE_TYPE__SENSOR ? "sensor" : "camera",
                          uint32_t(packet.deviceId), frames, node);
        return ACQCTL_EXIT__OK;
    }

    // Done before connecting, so a directory that cannot be made ends the command before a stream
    // has been started.
    if (!directory.empty() && !AcqCtlMakeDirectory(directory, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__USAGE;
    }
    // The node's data stream first, at the address the cluster status gives: the frames begin as soon
    // as the node has started the stream.
    AcqCtlClient client;
    if (!client.Connect(options.host, options.port, &error) || !client.Identify(&error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    std::vector<AcqCtlNodeStream> nodes;
    // A result other than zero is already the exit code and is passed on as it is.
    if (int result = AcqCtlNodeStreams(client, options, &nodes, err))
        return result;
    const auto found =
        std::find_if(nodes.begin(), nodes.end(), [&](const AcqCtlNodeStream& n) { return n.node == node; });
    if (found == nodes.end() || found->state == OFFLINE)
    {
        err << "acqctl: node " << node << (found == nodes.end() ? " is not in the cluster\n" : " is OFFLINE\n");
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    AcqCtlRequestWatch watch(client, options, CTRL_REQUEST__STREAM_START);
    if (!watch.ConnectStream(node, found->host, found->port, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    std::vector<uint8_t> body;
    CtrlAppendRecord(packet, &body);
    // Returns once the reply is in and the connection has gone quiet, since untilIdle is left
    // false. Frames are first taken from the data stream by watch.Pass below.
    const int started = AcqCtlRunRequest(client, CTRL_REQUEST__STREAM_START, body, options, out, err);
    if (started != ACQCTL_EXIT__OK)
        return started;

    // The frames, and beside them the manager's news: a node it reports lost or silent is named at
    // once, rather than waited for to the end of the time. --timeout-ms bounds the wait for each frame,
    // as for playback --save, not the whole read: a slow camera is read to its last frame.
    Clock::time_point lastFrame = Clock::now();
    uint32_t received = 0;
    std::optional<CtrlErrorEntry> lost;
    bool saveFailed = false;
    // Looks only at cluster status packets from sender 0, whether replies or notifications, and
    // skips those that do not decode. AcqCtlLostEntry decides whether the node's state counts as
    // lost; the first loss found is kept.
    const auto onControl = [&](const CtrlResponse& response) {
        CtrlClusterStatus status;
        if (lost || response.sender != 0 ||
            (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS) ||
            CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
            return;
        for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
            if (entry.node == node)
                lost = AcqCtlLostEntry(status, node, entry.state);
    };
    const auto onStream = [&](uint32_t, const AcqCtlStreamPacket& frame) {
        // The count is tested here as well as in the loop, so that surplus frames delivered within
        // one Pass are neither printed nor saved. Packets of other types or streams do not restart
        // the wait either.
        if (received >= frames || saveFailed || frame.prefix.type != STREAM_PACKET__FRAME ||
            frame.frame.streamId != packet.clientStreamId)
            return;
        out << AcqCtlFormatStreamPacket(frame) << std::flush;
        if (!directory.empty() && !SaveFrame(directory, frame, jpeg))
        {
            err << "acqctl: cannot write a frame into " << directory << ": " << std::strerror(errno) << "\n";
            saveFailed = true;
            return;
        }
        // Reached only after a successful save when a directory was given, so the count never
        // includes a frame that could not be written.
        received++;
        lastFrame = Clock::now();
    };
    while (received < frames && !lost && !saveFailed && AcqCtlMillisecondsSince(lastFrame) < options.timeoutMs)
    {
        // At most 200 ms, so the loop's conditions are looked at again regularly, and less near
        // the end: with a timeout of 5000 ms and 4900 ms gone, the wait is 100 ms.
        const uint32_t wait = std::min<uint32_t>(200, options.timeoutMs - AcqCtlMillisecondsSince(lastFrame));
        // Without the manager's connection the frames are read on; only its news of the node is missed.
        watch.Pass(wait, onControl, onStream, !directory.empty());
        if (!watch.StreamOpen(node))
        {
            err << "acqctl: data stream ended\n";
            break;
        }
    }
    if (saveFailed)
        return ACQCTL_EXIT__USAGE;
    // A loss counts only while frames are missing: if the node is reported lost after the tenth of
    // ten frames, the command still succeeds.
    if (lost && received < frames)
    {
        err << "acqctl: the manager reports node " << node << " lost (" << lost->text << "): " << received << " of "
            << frames << " frames\n";
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    if (received < frames)
    {
        err << "acqctl: " << received << " of " << frames << " frames: none came for " << options.timeoutMs << " ms\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}
