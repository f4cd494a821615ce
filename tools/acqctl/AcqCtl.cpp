#include "tools/acqctl/AcqCtl.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <strings.h>

#include "Protocol/ActionTable.h"
#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlConfig.h"
#include "tools/acqctl/AcqCtlInterrupt.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlParts.h"
#include "tools/acqctl/AcqCtlPlayback.h"
#include "tools/acqctl/AcqCtlProgressLine.h"
#include "tools/acqctl/AcqCtlRecInfo.h"
#include "tools/acqctl/AcqCtlRecording.h"
#include "tools/acqctl/AcqCtlRequestWatch.h"
#include "tools/acqctl/AcqCtlStream.h"
#include "tools/acqctl/AcqCtlWatch.h"
#include "tools/acqctl/AcqCtlWork.h"

namespace
{

using Clock = std::chrono::steady_clock;

bool ParseU32(const std::string& text, uint32_t* value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + uint64_t(c - '0');
    }
    if (number > UINT32_MAX)
        return false;
    *value = uint32_t(number);
    return true;
}

bool NeedArguments(const std::vector<std::string>& arguments, size_t count, std::string* error)
{
    if (arguments.size() == count)
        return true;
    *error = "expected " + std::to_string(count) + " argument(s)";
    return false;
}

void PutU32(uint32_t value, std::vector<uint8_t>* body)
{
    CtrlAppendRecord(value, body);
}

bool BuildOnOff(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    if (arguments[0] != "on" && arguments[0] != "off")
    {
        *error = "expected on or off";
        return false;
    }
    PutU32(arguments[0] == "on" ? 1 : 0, body);
    return true;
}

bool BuildDeviceType(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    uint32_t type;
    if (!AcqCtlParseDeviceType(arguments[0], &type))
    {
        *error = "expected a device type: camera, sensor or a number";
        return false;
    }
    PutU32(type, body);
    return true;
}

bool BuildLocation(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    uint32_t location;
    if (!AcqCtlParseLocation(arguments[0], &location))
    {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    PutU32(location, body);
    return true;
}

bool BuildDebug(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__SET_DEBUG_PARAMETERS packet{};
    uint32_t logLevel = 0;
    if (!NeedArguments(arguments, 1, error) || !ParseU32(arguments[0], &logLevel))
    {
        if (error->empty())
            *error = "expected a log level";
        return false;
    }
    packet.logLevel = logLevel;
    CtrlAppendRecord(packet, body);
    return true;
}

bool BuildPath(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    if (!CtrlEncodePath(arguments[0], body))
    {
        *error = "path too long for its 2,048-byte field";
        return false;
    }
    return true;
}

// send <code> [hex body]: any request, for tests and for requests without a row of their own.
bool BuildRaw(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() < 1 || arguments.size() > 2)
    {
        *error = "expected a request code and an optional body in hexadecimal";
        return false;
    }
    if (arguments.size() == 1)
        return true;
    const std::string& hex = arguments[1];
    if (hex.size() % 2)
    {
        *error = "odd number of hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; j++)
        {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
            {
                *error = "not a hexadecimal body";
                return false;
            }
            value = value * 16 + unsigned(digit);
        }
        body->push_back(uint8_t(value));
    }
    return true;
}

// Media commands: the location is the argument before the media path (mediaArgument).
const char* const kMediaPath =
    "The media path is media/recording/scene as media-list prints it after \"id\" (GUIDs), or the same levels by\n"
    "their names (Demo/Take/Raw), or a scene name alone when it is unique.\n";

// The export's details; the containers and compressions come from their lists.
std::string ExportDetails()
{
    return "The range in microseconds from the scene's start (\"end\": each camera's last frame). Cameras: all, or\n"
           "global numbers and ranges (1,3-5).\n"
           "Containers: " +
           AcqCtlExportContainerNames() +
           ".\n"
           "Keys: compression=" +
           AcqCtlExportCompressionChoices() +
           ", level=low|medium|high, quality=0..1, scale=S, fps=F, bits=N, gop=N,\n"
           "type=camera|sensor. Compressions raw and jpeg are taken for none and jpg.\n"
           "fps=F (F > 0) is a fixed rate: F pictures per second, each the recorded frame nearest to its time; a\n"
           "rate above the recorded one keeps the recorded rate (acqctl says so before the export starts).\n"
           "fps=-F keeps the recorded timing: every frame at its recorded time, played at F frames per second\n"
           "(slower when F is below the recorded rate). Without fps every frame is shown at its recorded time.\n"
           "Where the camera dropped frames, MP4 files written by the node hold the frame before the gap longer;\n"
           "outputs of one constant rate (Y4M, image sequences, files of the outside encoder) repeat it, and the\n"
           "node's log says how many frames were repeated.\n"
           "What each container takes: png and y4m files compression=none (the default), tif none (the default)\n"
           "or lzw, jpg files are JPEG pictures (compression=jpg, the default for jpg); mp4 needs compression=h264,\n"
           "h265 or jpg; any other is refused before the export starts. JPEG pictures take level= or quality=\n"
           "(level=medium when neither is given). The root must be an existing directory on each node (a missing\n"
           "one is refused). Files land on each node under <root>/<recording>/<scene>/: image sequences in\n"
           "Frames/<camera>/, videos as <camera>.mp4.\n"
           "The progress shows the frames done and their rate, the closing line the files written, the frames and\n"
           "the rate, counted from the scene's media information before the export starts. Where the camera dropped\n"
           "frames and their places decide what the node writes (a fixed fps or part of the scene into the node's own\n"
           "MP4 files), the closing line takes the node's own count from its log, or says that the frames are not\n"
           "counted where the log does not hold it. When a node fails, is lost or stops\n"
           "its part, the closing line counts the files of the nodes that ran their part to the end alone, and names\n"
           "the nodes that had no camera of the export.\n"
           "The media path is media/recording/scene as media-list prints it after \"id\" (GUIDs), or the same levels by\n"
           "their names (Demo/Take/Raw), or a scene name alone when it is unique.\n"
           "examples: acqctl export recording Demo/Take/Raw /tmp/export 0 end all png\n"
           "          acqctl export recording Demo/Take/H264 /tmp/export 0 end all mp4 compression=h264\n";
}
const std::string kExportDetails = ExportDetails();

const std::string kStatusDetails =
    "The cluster state, each node's state and data-stream address, the cameras' states and the storage left.\n" +
    AcqCtlStatusWordsText() + "example: acqctl status\n";

const std::vector<AcqCtlCommand> kCommands = {
    {"status", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_STATUS, "", "cluster status", nullptr, kStatusDetails.c_str()},
    {"config", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_CONFIG, "", "cluster configuration summary", nullptr,
     "Cluster name, node count and the cameras of each node, from the manager's global.cfg.\n"},
    {"log", ACQCTL_KIND__REQUEST, CTRL_REQUEST__LOG_GET, "", "logs of every node and of the manager", nullptr},
    {"quit", ACQCTL_KIND__REQUEST, CTRL_REQUEST__QUIT, "", "ask every node to quit", nullptr,
     "The nodes end (exit code 10); the manager keeps running until a recovery datagram ends it:\n"
     "  acqctl recover manager 1\n"},
    {"power", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_POWER_STATE, "on|off", "power the capture devices", BuildOnOff,
     "Power-on detects and opens the cameras and gives them their buffers; it waits for a stream plugin\n"
     "benchmark that still runs (its progress is the first eighth of the power-on progress).\n"
     "example: acqctl power on\n"},
    {"preview-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PREVIEW_START, "", "start the preview", nullptr,
     "The cameras run without recording; stream-start shows one camera's pictures.\n"},
    {"preview-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PREVIEW_STOP, "", "stop the preview", nullptr},
    {"recording-format", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_RECORDING_MODE,
     "[--container raw|mp4] [--compression none|jpg|h264|h265] [--level L] [--quality Q] [--bitrate B]",
     "set the recording format of the cameras", AcqCtlBuildRecordingFormat, "Options as for recording-start.\n"},
    {"recording-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__RECORDING_START,
     "<media> <recording> <scene> [format options] [--mode storage|processor|both] [--triggered <ring> <post>] "
     "[--for <seconds>]",
     "start a recording under fresh IDs (printed as media M/R/S)", AcqCtlBuildRecordingStart,
     "The three names name the new scene (media/recording/scene); its GUIDs are printed first as media M/R/S.\n"
     "Format options: --compression none|jpg|h264|h265 (raw and jpeg are taken for none and jpg),\n"
     "--container raw|mp4, --level low|medium|high|N,\n"
     "--quality 0..1, --bitrate <bits/s>, --jpeg-option N. Raw frames are recorded to raw data files, compressed\n"
     "ones to MP4 files: the container is that one (any other is refused), the default for each. JPEG frames\n"
     "take --level or --quality (level medium when neither is given).\n"
     "--for <seconds>: record for that time, showing the elapsed time and the cameras' frames, then stop and\n"
     "print what each camera recorded; a stop not answered within 5 s names the nodes that have not ended their\n"
     "recording. Without it the recording runs until recording-stop.\n"
     "examples: acqctl recording-start Demo Take Raw --for 3\n"
     "          acqctl recording-start Demo Take H264 --compression h264 --container mp4 --for 3\n"},
    {"recording-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__RECORDING_STOP, "", "stop the recording", nullptr},
    {"trigger", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SOFTWARE_TRIGGER, "", "software trigger", nullptr,
     "In a loop recording (recording-start --triggered <ring> <post>) it ends the wait: the ring's seconds\n"
     "before the trigger are kept and <post> seconds recorded after it. Outside a recording it is refused.\n"
     "The trigger is sent to node 1 alone: the other nodes' windows end when the manager stops their\n"
     "recordings after node 1's, a moment later (some tenths of a second).\n"},
    {"param-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, "camera|sensor",
     "parameter lists of the devices of a type, as trees of groups and settings", BuildDeviceType,
     "Each setting as <id> \"<name>\" = <value> [<minimum> .. <maximum>] flags 0x<flags>; the IDs are what\n"
     "param-get and param-set take.\n"},
    {"param-get", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_GET, "camera|sensor <device|all> <id>...",
     "parameter values of a device (global ID) or of every device", AcqCtlBuildParamGet},
    {"param-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_SET,
     "camera|sensor <device|all> <id>=<value>...", "set parameters, each value in its parameter's own type",
     AcqCtlBuildParamSet,
     "Each value is taken in its parameter's type as param-list shows it (5000 for a decimal is 5000.0; an\n"
     "integer, a boolean 0 or 1, an enumeration's entry ID) and within its range; anything else, or a device\n"
     "the cluster lacks, is refused before anything is sent. Deferred settings wait for apply, where the\n"
     "camera takes them within the range it then has. A parameter param-list does not show takes 1.5 or 2e3\n"
     "as a double, 7 or 0x7 as an integer.\nexample: acqctl param-set camera all 17=1 18=1\n"},
    {"apply", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, "camera|sensor <device|all>...",
     "apply the pending (deferred) parameter values of devices", AcqCtlBuildApply},
    {"param-save", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, "[camera|sensor] <set>",
     "save the devices' parameters as a named set", AcqCtlBuildParameterSetName},
    {"param-load", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, "[camera|sensor] <set>",
     "load a saved set as pending values (then apply)", AcqCtlBuildParameterSetName},
    {"stream-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__STREAM_SET_PARAMETERS,
     "camera|sensor <device> <scale> full|<w>x<h>+<l>+<t> raw|jpeg", "change a running client stream",
     AcqCtlBuildStreamSet},
    {"stream-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__STREAM_STOP, "camera|sensor <device>",
     "stop a device's client stream", AcqCtlBuildStreamStop},
    {"sets", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, "camera|sensor",
     "saved parameter sets of a device type", BuildDeviceType},
    {"media-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_GET_LIST, "recording|general",
     "recorded media as a tree with scene flags and media IDs", BuildLocation,
     "Media, recordings and scenes of every node, merged; each with its name and ID (GUIDs). A scene with flags\n"
     "0x80000000 is incomplete or damaged.\nexample: acqctl media-list recording\n"},
    {"media-info", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_GET_INFO, "recording|general <media path>",
     "recorded devices of a scene", AcqCtlBuildMediaId, kMediaPath, 1},
    {"rename", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_RENAME, "recording|general <media path> <name>",
     "rename the deepest level given", AcqCtlBuildMediaRename, kMediaPath, 1},
    {"notes", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_SET_NOTES, "recording|general <media path> <notes>",
     "set the notes of a scene", AcqCtlBuildMediaNotes, kMediaPath, 1},
    {"delete", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_DELETE, "recording|general <media path>",
     "delete a scene (and the levels it leaves empty)", AcqCtlBuildMediaId, kMediaPath, 1},
    {"upload", ACQCTL_KIND__OPERATION, CTRL_REQUEST__UPLOAD_START, "recording <media path>",
     "copy a scene to the general storage; shows the progress until it ends", AcqCtlBuildMediaId, kMediaPath, 1},
    {"upload-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__UPLOAD_STOP, "", "stop the upload", nullptr},
    {"process", ACQCTL_KIND__OPERATION, CTRL_REQUEST__PROCESS_START,
     "<location> <media path> <output path> [first last] [word...]",
     "post-process a scene on the nodes (words: the plugin's parameter text); shows the progress until it ends",
     AcqCtlBuildProcessStart, kMediaPath, 1},
    {"process-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PROCESS_STOP, "", "ask the post-processing to stop", nullptr},
    {"export", ACQCTL_KIND__OPERATION, CTRL_REQUEST__EXPORT_START,
     "<location> <media path> <root> <first us> <last us|end> <cameras> <container> [key=value...]",
     "export a range of a scene to image or video files; shows the progress until it ends", AcqCtlBuildExportStart,
     kExportDetails.c_str(), 1},
    {"export-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__EXPORT_STOP, "", "stop the export", nullptr},
    {"playback-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_START, "recording|general <media path>",
     "open a scene for playback", AcqCtlBuildMediaId, kMediaPath, 1},
    {"playback", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_GET_DATA,
     "[--save <directory>] [--jpeg] [sensor:]<device>,<start>,<end|->,<step>[,<flags>[,<period ms>[,<id>]]]...",
     "playback requests on the scene playback-start opened", AcqCtlBuildPlaybackRequests,
     "One entry per request: the camera (global number), start and end in the recording's ticks (as\n"
     "media-info prints the timestamps; \"-\" as end: to the end), the smallest step between frames in ticks.\n"
     "Flags: a number or back+forward+cancel+create+update+nearest+single, \"-\" for none; without flags the\n"
     "request creates the camera's playback stream (create). The request ids default to 1, 2, ...\n"
     "Without a period (0) every frame the range and step select comes, as fast as the data stream is read;\n"
     "with one, frames the reader cannot take in time are left out and the node logs how many.\n"
     "--jpeg: JPEG pictures instead of uncompressed ones (Gray or RGBX).\n"
     "--save <directory>: read the nodes' data streams until every request has ended and save each frame as\n"
     "<directory>/<type>-<camera>-<request>-<frame>.bin (.jpg for JPEG pictures; the frame number zero-padded,\n"
     "so that the files sort in frame order); --timeout-ms is then the longest wait without a frame; without\n"
     "--save the frames go to whoever reads the data stream (acqctl stream).\n"
     "example: acqctl playback --jpeg --save /tmp/frames 1,0,-,500000 3,0,-,500000\n"},
    {"playback-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_STOP, "", "end playback", nullptr},
    {"path-get", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, "", "general storage path", nullptr},
    {"path-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, "<path>", "set the general storage path",
     BuildPath},
    {"path-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, "<base path>",
     "directories under a base path", BuildPath},
    {"config-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_GET_LIST, "",
     "settings tree of every node with its values", nullptr},
    {"config-push", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_PUSH__BIN, "<node>:<id>[=<value>],... ...",
     "setting push: one group per argument (node 0 cluster-wide), the nodes restart", AcqCtlBuildConfigPush,
     "The push is the whole setting tree: a group for every node, in order, 0 (the cluster-wide settings) and\n"
     "1 to the last node, each with all of that node's devices (config-list shows them); any other is refused.\n"
     "example: acqctl config-push 0:5=1 1:0x10000,0x10100 2:0x10000,0x10100\n"},
    {"config-push-text", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_PUSH__TEXT,
     "<global file|-> [<node>:<local file>]...",
     "text push: global.cfg for the cluster and local.cfg of nodes, checked by each before it is saved; the nodes "
     "restart",
     AcqCtlBuildConfigPushText},
    {"device-info", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_INFO_GET, "", "device names and stored values", nullptr},
    {"device-info-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_INFO_SET, "camera|sensor <device> <name> [value...]",
     "name a device (global ID) and set its stored values", AcqCtlBuildDeviceInfoSet},
    {"debug", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_DEBUG_PARAMETERS, "<log level>", "log level of the nodes",
     BuildDebug},
    {"send", ACQCTL_KIND__REQUEST, 0, "<code> [hex body]", "any request code a client may send, with a raw body",
     BuildRaw},
    {"listen", ACQCTL_KIND__LOCAL, 0, "[seconds]", "identify and print notifications (default 10 s)", nullptr},
    {"stream-start", ACQCTL_KIND__LOCAL, 0,
     "<node> camera|sensor <device> <scale> full|<w>x<h>+<l>+<t> raw|jpeg [frames [directory]]",
     "start a device's client stream and print (and save) its frames from the node's data stream", nullptr,
     "The node's data-stream address comes from the cluster status. Scale 1, 2, 4, 8 or 16; raw frames are the\n"
     "stream plugin's picture (Gray or RGBX), saved as <directory>/frame-<number>.raw (the number zero-padded),\n"
     "JPEG frames as .jpg. --timeout-ms is the longest wait without a frame (as for playback --save), not a\n"
     "bound of the whole read.\n"
     "example: acqctl stream-start 1 camera 1 1 full jpeg 10 /tmp/preview\n"},
    {"stream", ACQCTL_KIND__LOCAL, 0, "<node|address:port> [count] [seconds] [directory]",
     "read a node's data stream; frame data saved as <directory>/<type>-<device>-<request>-<frame>.bin", nullptr,
     "A node number takes the node's data-stream address from the cluster status (the manager must be free to\n"
     "answer: it serves one client at a time); address:port reads that stream without asking the manager.\n"
     "count 0 reads until the time is over (default 10 s).\n"},
    {"recover", ACQCTL_KIND__LOCAL, 0, "node <n> <code> | manager <code>",
     "recovery datagram to a node (port 5700 + n) or the manager (port 5559)", nullptr,
     "Codes 1 to 4 end the program with that exit code. Code 0 to the manager ends it when no client is\n"
     "connected, which is always so when acqctl sends it (acqctl holds no connection meanwhile).\n"},
    {"rec-info", ACQCTL_KIND__LOCAL, 0, "<scene directory>",
     "each recorded device's header and tail, checked against its data and timestamp files", nullptr,
     "Reads the files directly (no connection): <recording disk>/<media>/<recording>/<scene>.\n"},
};

uint32_t MillisecondsSince(Clock::time_point start)
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int Connected(AcqCtlClient& client, const AcqCtlOptions& options, std::ostream& err)
{
    std::string error;
    if (!client.Connect(options.host, options.port, &error) || !client.Identify(&error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int Listen(const AcqCtlOptions& options, uint32_t seconds, std::ostream& out, std::ostream& err)
{
    AcqCtlClient client;
    if (int result = Connected(client, options, err))
        return result;
    const Clock::time_point start = Clock::now();
    const AcqCtlView view{options.verbose, 0};
    while (MillisecondsSince(start) < seconds * 1000u)
    {
        CtrlResponse response;
        const int result =
            client.Receive(&response, std::min<uint32_t>(200, seconds * 1000u - MillisecondsSince(start)));
        if (result < 0)
        {
            err << "acqctl: connection to the manager lost\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1)
            out << AcqCtlFormatResponse(response, view) << std::flush;
    }
    return ACQCTL_EXIT__OK;
}

// stream <node|address:port> [count] [seconds] [directory]
int Stream(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
           std::ostream& err)
{
    uint32_t node = 0, count = 0, seconds = 10;
    std::string host;
    uint32_t port = 0;
    const size_t colon = arguments.empty() ? std::string::npos : arguments[0].rfind(':');
    const bool address = colon != std::string::npos;
    if (address)
    {
        sockaddr_in parsed;
        host = arguments[0].substr(0, colon);
        if (!ParseU32(arguments[0].substr(colon + 1), &port) || port < 1 || port > 65535 ||
            !AcqCtlParseAddress(host, uint16_t(port), &parsed))
        {
            err << "acqctl: stream: not an address:port: " << arguments[0] << "\n";
            return ACQCTL_EXIT__USAGE;
        }
    }
    if (arguments.empty() || arguments.size() > 4 ||
        (!address && (!ParseU32(arguments[0], &node) || node < 1 || node > CTRL_MAX_NODE_ID)) ||
        (arguments.size() > 1 && !ParseU32(arguments[1], &count)) ||
        (arguments.size() > 2 && !ParseU32(arguments[2], &seconds)))
    {
        err << "acqctl: usage: stream <node 1..64|address:port> [count] [seconds] [directory]\n";
        return ACQCTL_EXIT__USAGE;
    }
    const std::string directory = arguments.size() > 3 ? arguments[3] : "";
    if (options.dryRun)
    {
        out << "dry run: would read the data stream of " << (address ? arguments[0] : "node " + arguments[0]) << "\n";
        return ACQCTL_EXIT__OK;
    }
    if (!address)
    {
        AcqCtlNodeStream stream;
        if (int result = AcqCtlNodeStreamOf(options, node, &stream, err))
            return result;
        host = stream.host;
        port = stream.port;
    }
    std::string error;
    if (!directory.empty() && !AcqCtlMakeDirectory(directory, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__USAGE;
    }
    // From the connection on, a stop signal ends the reading through the normal exit (the node's
    // stream goes on).
    const AcqCtlInterruptScope interruptible("the reading of the data stream", nullptr);
    AcqCtlStreamReader reader;
    if (!reader.Connect(host, uint16_t(port), &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    // The first line tells a script that the stream is connected (frames sent before that are lost).
    out << "reading the data stream of " << (address ? std::string("") : "node " + std::to_string(node) + " at ")
        << host << ":" << port << "\n"
        << std::flush;
    const Clock::time_point start = Clock::now();
    uint32_t received = 0;
    while ((count == 0 || received < count) && MillisecondsSince(start) < seconds * 1000u)
    {
        if (AcqCtlInterrupted())
        {
            err << "acqctl: data stream reading stopped after " << received << " packets\n";
            return ACQCTL_EXIT__INTERRUPTED;
        }
        AcqCtlStreamPacket packet;
        const int result = reader.Next(&packet, std::min<uint32_t>(200, seconds * 1000u - MillisecondsSince(start)),
                                       !directory.empty());
        if (result < 0)
        {
            err << "acqctl: data stream ended\n";
            return received ? ACQCTL_EXIT__OK : ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1)
        {
            out << AcqCtlFormatStreamPacket(packet) << std::flush;
            received++;
            if (!directory.empty() && !packet.data.empty() && packet.prefix.type == STREAM_PACKET__FRAME &&
                !AcqCtlSaveStreamData(packet, directory, &error))
            {
                err << "acqctl: " << error << "\n";
                return ACQCTL_EXIT__USAGE;
            }
        }
    }
    if (count && received < count)
    {
        err << "acqctl: " << received << " of " << count << " packets within " << seconds << " s\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int Recover(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
            std::ostream& err)
{
    uint32_t node = 0, code = 0;
    uint16_t port = 0;
    if (arguments.size() == 3 && arguments[0] == "node" && ParseU32(arguments[1], &node) && node >= 1 &&
        node <= CTRL_MAX_NODE_ID && ParseU32(arguments[2], &code))
    {
        port = uint16_t(CTRL_PORT__NODE_RECOVERY_BASE + node);
    }
    else if (arguments.size() == 2 && arguments[0] == "manager" && ParseU32(arguments[1], &code))
    {
        port = CTRL_PORT__MANAGER_RECOVERY;
    }
    else
    {
        err << "acqctl: usage: recover node <n> <code> | recover manager <code>\n";
        return ACQCTL_EXIT__USAGE;
    }
    if (options.dryRun)
    {
        out << "dry run: would send recovery code " << code << " to " << options.host << ":" << port << "\n";
        return ACQCTL_EXIT__OK;
    }
    std::string error;
    if (!AcqCtlSendRecovery(options.host, port, code, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    out << "recovery code " << code << " sent to " << options.host << ":" << port << "\n";
    return ACQCTL_EXIT__OK;
}

// ---- Command line ----------------------------------------------------------------------------

const char* const kVersion = ACQCTL_VERSION;

void Usage(std::ostream& out)
{
    out << "usage: acqctl [options] <command> [arguments]\n"
           "Drives a cluster through its manager (AcqHub, TCP port 5555) as the remote client would, reads the\n"
           "nodes' data streams and checks recorded files.\n"
           "options (also after the command; --opt=value or --opt value):\n"
           "  -h, --help            this help; acqctl help <command> or acqctl <command> --help for one command\n"
           "  --version             the version of acqctl\n"
           "  -v, --verbose         show every packet's header and the numeric fields\n"
           "  --dry-run             check the command line and show what would be sent, without connecting\n"
           "  --host ADDRESS        the manager's IPv4 address (127.0.0.1)\n"
           "  --port PORT           the manager's port (5555)\n"
           "  --id N                the request id (1)\n"
           "  --timeout-ms MS       longest wait for a reply, or for the end of an operation, without\n"
           "                        progress (by default as long as the manager may take to answer, at least\n"
           "                        30000; a stop's reply is waited for as long as the manager takes)\n"
           "  --linger-ms MS        quiet time after the reply before leaving (300)\n"
           "commands:\n";
    for (const AcqCtlCommand& command : kCommands)
    {
        std::string line = std::string("  ") + command.name + (command.arguments[0] ? " " : "") + command.arguments;
        if (line.size() > 44)
            line += "\n" + std::string(44, ' ');
        else
            line.resize(44, ' ');
        out << line << command.help << "\n";
    }
    out << "exit codes: 0 done; 1 the request failed (the nodes' or the manager's error texts are printed);\n"
           "  2 wrong command line (nothing was sent); 3 no connection, a reply that cannot be read, or no reply\n"
           "  (or no end of the operation) within --timeout-ms; 130 Ctrl-C or SIGTERM stopped what acqctl had\n"
           "  started (an upload, export, post-processing or --for recording: what was kept is printed; a second\n"
           "  one leaves at once) or the reading of a data stream\n";
}

void CommandHelp(const AcqCtlCommand& command, std::ostream& out)
{
    out << "usage: acqctl " << command.name << (command.arguments[0] ? " " : "") << command.arguments << "\n"
        << command.help << "\n"
        << command.details;
}

// Every long option: acqctl's own and those of its commands (recording, playback).
const char* const kLongOptions[] = {"--help",    "--version", "--verbose",     "--dry-run",     "--host",
                                    "--port",    "--id",      "--timeout-ms",  "--linger-ms",   "--for",
                                    "--save",    "--jpeg",    "--container",   "--compression", "--level",
                                    "--quality", "--bitrate", "--jpeg-option", "--mode",        "--triggered"};

// A long option by its full name or an unambiguous prefix of it (the table's name); null with the reason otherwise.
const char* ExpandLongOption(const std::string& word, std::string* error)
{
    std::vector<const char*> matches;
    for (const char* name : kLongOptions)
    {
        if (word == name)
            return name;
        if (std::strncmp(name, word.c_str(), word.size()) == 0)
            matches.push_back(name);
    }
    if (matches.size() == 1)
        return matches[0];
    if (matches.empty())
    {
        *error = "unknown option " + word;
    }
    else
    {
        *error = "option " + word + " is ambiguous:";
        for (const char* match : matches)
            *error += std::string(" ") + match;
    }
    return nullptr;
}

// Options of acqctl itself, anywhere on the line ("--" ends them): taken out of the arguments.
// "--opt=value" of any option (acqctl's or a command's) becomes "--opt" "value".
bool TakeOptions(std::vector<std::string>* arguments, AcqCtlOptions* options, bool* help, bool* version,
                 std::ostream& err)
{
    std::vector<std::string> split;
    bool ended = false;
    for (const std::string& argument : *arguments)
    {
        const size_t equals = argument.find('=');
        if (!ended && argument.rfind("--", 0) == 0 && argument.size() > 2 && equals != std::string::npos)
        {
            split.push_back(argument.substr(0, equals));
            split.push_back(argument.substr(equals + 1));
        }
        else
        {
            split.push_back(argument);
        }
        ended = ended || argument == "--";
    }
    std::vector<std::string> rest;
    for (size_t i = 0; i < split.size(); i++)
    {
        if (split[i] == "--")
        {
            rest.insert(rest.end(), split.begin() + long(i) + 1, split.end());
            break;
        }
        std::string error;
        const char* longOption = nullptr;
        if (split[i].rfind("--", 0) == 0 && !(longOption = ExpandLongOption(split[i], &error)))
        {
            err << "acqctl: " << error << "; acqctl --help lists the options\n";
            return false;
        }
        const std::string option = longOption ? longOption : split[i];
        if (option == "-h" || option == "--help")
            *help = true;
        else if (option == "--version")
            *version = true;
        else if (option == "-v" || option == "--verbose")
            options->verbose = true;
        else if (option == "--dry-run")
            options->dryRun = true;
        else if (option == "--host" || option == "--port" || option == "--id" || option == "--timeout-ms" ||
                 option == "--linger-ms")
        {
            if (i + 1 >= split.size())
            {
                err << "acqctl: " << option << " needs a value\n";
                return false;
            }
            const std::string& value = split[++i];
            uint32_t number = 0;
            sockaddr_in address;
            if (option == "--host" && AcqCtlParseAddress(value, 0, &address))
                options->host = value;
            else if (option == "--port" && ParseU32(value, &number) && number >= 1 && number <= 65535)
                options->port = uint16_t(number);
            else if (option == "--id" && ParseU32(value, &number))
                options->requestId = number;
            else if (option == "--timeout-ms" && ParseU32(value, &number))
            {
                options->timeoutMs = number;
                options->timeoutGiven = true;
            }
            else if (option == "--linger-ms" && ParseU32(value, &number))
                options->lingerMs = number;
            else
            {
                err << "acqctl: " << option << ": bad value " << value
                    << (option == "--host" ? " (an IPv4 address)" : " (a number)") << "\n";
                return false;
            }
        }
        else
        {
            rest.push_back(option);
        }
    }
    *arguments = std::move(rest);
    return true;
}

// Takes "<option> <value>" out of the arguments when present: the options of acqctl's own work
// (--for of recording-start, --save of playback), which no request carries.
bool TakeClientOption(std::vector<std::string>* arguments, const char* option, std::string* value, bool* given,
                      std::ostream& err)
{
    for (size_t i = 0; i < arguments->size(); i++)
    {
        if ((*arguments)[i] != option)
            continue;
        if (i + 1 >= arguments->size())
        {
            err << "acqctl: " << option << " needs a value\n";
            return false;
        }
        *value = (*arguments)[i + 1];
        *given = true;
        arguments->erase(arguments->begin() + long(i), arguments->begin() + long(i) + 2);
        return true;
    }
    return true;
}

// A media path given by names is looked up in the location's media list on the connection; the
// argument then holds the GUIDs.
int ResolveMedia(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command,
                 std::vector<std::string>* arguments, std::ostream& err)
{
    const size_t at = size_t(command.mediaArgument);
    MEDIA_ID id{};
    uint32_t location = 0;
    if (at == 0 || arguments->size() <= at || !AcqCtlParseLocation((*arguments)[at - 1], &location) ||
        AcqCtlParseMediaPath((*arguments)[at], &id))
        return ACQCTL_EXIT__OK;  // GUIDs already, or a mistake the body builder reports
    CtrlMediaList list;
    if (int result = AcqCtlMediaList(client, options, location, &list, err))
        return result;
    AcqCtlFoundMedia found;
    std::string error;
    if (!AcqCtlFindMedia(list, (*arguments)[at], &found, &error))
    {
        err << "acqctl: " << command.name << ": " << error << "\n";
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    (*arguments)[at] = AcqCtlMediaPathText(found.id, found.levels);
    return ACQCTL_EXIT__OK;
}

// Parameter commands are checked against what the cluster lists before they go (AcqCtlParams.h): the
// body is built again from the lists. A cluster that lists nothing (devices off) gets the request as
// written, and its nodes say why they refuse it.
int CheckParameters(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command,
                    const std::vector<std::string>& rest, std::vector<uint8_t>* body, AcqCtlParameterLists* lists,
                    std::ostream& err)
{
    const uint32_t request = command.request;
    const bool named = request == CTRL_REQUEST__MEDIA_PARAMETERS_SAVE || request == CTRL_REQUEST__MEDIA_PARAMETERS_LOAD;
    if (!named && request != CTRL_REQUEST__DEVICE_PARAMETERS_SET && request != CTRL_REQUEST__DEVICE_PARAMETERS_GET &&
        request != CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED)
        return ACQCTL_EXIT__OK;
    uint32_t type = CAPTURE_DEVICE_TYPE__CAMERA;
    if (!rest.empty() && (!named || rest.size() == 2) && !AcqCtlParseDeviceType(rest[0], &type))
        return ACQCTL_EXIT__OK;
    bool known = false;
    std::string error;
    if (request == CTRL_REQUEST__MEDIA_PARAMETERS_LOAD)
    {
        std::vector<std::string> names;
        if (int result = AcqCtlSavedSets(client, options, type, &names, &known, err))
            return result;
        if (!known || AcqCtlCheckSetName(rest, names, &error))
            return ACQCTL_EXIT__OK;
    }
    else
    {
        if (int result = AcqCtlParameterListsOf(client, options, type, lists, &known, err))
            return result;
        if (!known)
            lists->clear();
        if (!known || AcqCtlBuildCheckedParameters(request, rest, *lists, body, &error))
            return ACQCTL_EXIT__OK;
    }
    err << "acqctl: " << command.name << ": " << error << "; nothing was sent\n";
    return ACQCTL_EXIT__REQUEST_FAILED;
}

// For the dry run: a name path stands for what the media list would give.
std::vector<std::string> WithPlaceholders(const AcqCtlCommand& command, std::vector<std::string> arguments)
{
    MEDIA_ID id{};
    const size_t at = size_t(command.mediaArgument);
    if (command.mediaArgument > 0 && arguments.size() > at && !AcqCtlParseMediaPath(arguments[at], &id))
    {
        std::string zeros = "0";
        for (char c : arguments[at])
            if (c == '/')
                zeros += "/0";
        arguments[at] = zeros;
    }
    return arguments;
}

bool ParseSeconds(const std::string& text, double* seconds)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(value > 0.0) || value > 86400.0)
        return false;
    *seconds = value;
    return true;
}

int RunLocal(const AcqCtlCommand& command, const AcqCtlOptions& options, const std::vector<std::string>& rest,
             std::ostream& out, std::ostream& err)
{
    if (std::strcmp(command.name, "listen") == 0)
    {
        uint32_t seconds = 10;
        if (rest.size() > 1 || (rest.size() == 1 && !ParseU32(rest[0], &seconds)))
        {
            err << "acqctl: usage: listen [seconds]\n";
            return ACQCTL_EXIT__USAGE;
        }
        if (options.dryRun)
        {
            out << "dry run: would print the notifications of " << seconds << " s\n";
            return ACQCTL_EXIT__OK;
        }
        return Listen(options, seconds, out, err);
    }
    if (std::strcmp(command.name, "stream") == 0)
        return Stream(options, rest, out, err);
    if (std::strcmp(command.name, "stream-start") == 0)
        return AcqCtlStreamStart(options, rest, out, err);
    if (std::strcmp(command.name, "rec-info") == 0)
    {
        if (rest.size() != 1)
        {
            err << "acqctl: usage: rec-info <scene directory>\n";
            return ACQCTL_EXIT__USAGE;
        }
        if (options.dryRun)
        {
            out << "dry run: would check the recorded files in " << rest[0] << "\n";
            return ACQCTL_EXIT__OK;
        }
        return AcqCtlRecInfo(rest[0], out, err);
    }
    return Recover(options, rest, out, err);
}

// The progress line of an operation: the fraction done, the frames done and their rate when the work is
// counted, the time since the request and the time left at the rate so far.
std::string OperationProgressText(const std::string& text, float fraction, double seconds,
                                  const AcqCtlExportCount* count)
{
    if (!(fraction > 0.0f) || fraction > 1.0f || seconds <= 0.0)
        return text;
    const double left = seconds * (1.0 - double(fraction)) / double(fraction);
    std::string frames;
    if (count && count->framesExact)
    {
        const uint64_t done = uint64_t(std::llround(double(fraction) * double(count->frames)));
        frames = AcqCtlText(", %" PRIu64 " of %" PRIu64 " frames, %.1f frames/s", done, count->frames,
                            double(done) / seconds);
    }
    // Rounded up: "0 s left" only once nothing is left.
    return text + frames + AcqCtlText(", %.1f s, ", seconds) + AcqCtlRemainingText(float(std::ceil(left))) + " left";
}

// What the nodes whose part of the work ended by itself did: "node 2 ran its part to the end", for an
// export with what they wrote when it was counted ("node 2 ran its part to the end: 600 files, 600
// frames") and, apart, the nodes that hold none of the cameras the request selected ("node 1 had no
// camera of the export"), by the cluster configuration asked on the connection (which node holds which
// camera). Without the configuration every such node ran its part, uncounted.
std::string EndedPartsText(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t command,
                           const std::vector<uint8_t>& body, const AcqCtlExportCount* count,
                           const std::vector<uint32_t>& ended, bool lost)
{
    const auto ran = [](const std::vector<uint32_t>& nodes) {
        return AcqCtlNodesText(nodes) + (nodes.size() == 1 ? " ran its part" : " ran their parts") + " to the end";
    };
    CTRL_PACKET__EXPORT_START request;
    std::vector<uint32_t> nodes;
    std::ostringstream ignored;
    if (command != CTRL_REQUEST__EXPORT_START || body.size() != sizeof(request) || lost ||
        AcqCtlCameraNodes(client, options, &nodes, ignored) != ACQCTL_EXIT__OK)
        return ran(ended);
    std::memcpy(&request, body.data(), sizeof(request));
    const EXPORT_DEVICES_DESC& selection = request.devices[0];
    const auto holds = [&](uint32_t camera, const std::vector<uint32_t>& of) {
        return camera >= 1 && camera <= nodes.size() && std::count(of.begin(), of.end(), nodes[camera - 1]) > 0;
    };
    std::vector<uint32_t> exported, none;
    for (const uint32_t node : ended)
    {
        bool any = false;
        for (uint32_t camera = 1; camera <= nodes.size() && !any; camera++)
            any = selection.deviceType == CAPTURE_DEVICE_TYPE__CAMERA && DeviceMaskSelects(selection, camera) &&
                  nodes[camera - 1] == node;
        (any ? exported : none).push_back(node);
    }
    std::string text;
    if (!exported.empty())
    {
        text = ran(exported);
        if (count)
            text +=
                ": " +
                AcqCtlExportCountText(
                    AcqCtlExportCountOf(count->cameras, [&](uint32_t camera) { return holds(camera, exported); }), 0.0);
    }
    if (!none.empty())
        text += (text.empty() ? "" : "; ") + AcqCtlNodesText(none) + " had no camera of the export";
    return text;
}

// The logs of every node and of the manager as they stand (LOG_GET); false when they cannot be had.
bool ReadLogs(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<CtrlLogEntry>* logs)
{
    std::ostringstream ignored;
    CtrlResponse reply;
    return AcqCtlAwaitReply(client, CTRL_REQUEST__LOG_GET, {}, options, &reply, ignored) == ACQCTL_EXIT__OK &&
           reply.command == RESPONSE__LOG &&
           CtrlDecodeLog(reply.body.data(), reply.body.size(), logs) == CTRL_DECODE__OK;
}

// The nodes' logs as they stand, marked; none when the logs cannot be had.
std::optional<std::vector<AcqCtlLogMark>> MarkNodeLogs(AcqCtlClient& client, const AcqCtlOptions& options)
{
    std::vector<CtrlLogEntry> logs;
    if (!ReadLogs(client, options, &logs))
        return std::nullopt;
    return AcqCtlMarkLogs(logs);
}

// The count with the figures it did not know taken from the lines the nodes logged since the marks. A
// node's log writer may lag behind its end of the export by a moment: asked again (bounded) until each
// node's log holds the export's end.
AcqCtlExportCount LoggedExportCount(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlExportCount& count,
                                    const std::vector<AcqCtlLogMark>& marks)
{
    constexpr int kAttempts = 10;
    constexpr auto kPause = std::chrono::milliseconds(200);
    AcqCtlExportCount logged = count;
    for (int attempt = 0; attempt < kAttempts; attempt++)
    {
        if (attempt)
            std::this_thread::sleep_for(kPause);
        std::vector<CtrlLogEntry> logs;
        if (!ReadLogs(client, options, &logs))
            return logged;
        bool ended = false;
        logged = AcqCtlCountFromLogs(count, AcqCtlLogsSince(marks, logs), &ended);
        if (logged.framesExact || ended)
            return logged;
    }
    return logged;
}

// The export's count, from the scene's media information asked on the connection before the export
// starts. Nothing counted (null) when the cluster has no information on the scene or it is not readable:
// the export still runs and reports as other operations do.
int ExportCountOf(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& exportStart,
                  std::optional<AcqCtlExportCount>* count, std::ostream& err)
{
    CTRL_PACKET__EXPORT_START packet;
    if (exportStart.size() != sizeof(packet))
        return ACQCTL_EXIT__OK;
    std::memcpy(&packet, exportStart.data(), sizeof(packet));
    const MEDIA_ID scene = packet.id;
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&scene),
                                    reinterpret_cast<const uint8_t*>(&scene) + sizeof(scene));
    CtrlResponse reply;
    if (int result = AcqCtlAwaitReply(client, CTRL_REQUEST__MEDIA_GET_INFO, body, options, &reply, err))
        return result;
    CtrlMediaInfo info;
    AcqCtlExportCount counted;
    if (reply.command == RESPONSE__MEDIA_INFO &&
        CtrlDecodeMediaInfo(reply.body.data(), reply.body.size(), &info) == CTRL_DECODE__OK &&
        AcqCtlCountExport(info, exportStart, &counted))
        *count = counted;
    return ACQCTL_EXIT__OK;
}

// The command of the line, its options taken out; null when the line is answered here (help, the
// version, a mistake), with the exit code in *exitCode.
const AcqCtlCommand* TakeCommand(std::vector<std::string>* arguments, AcqCtlOptions* options, int* exitCode,
                                 std::ostream& out, std::ostream& err)
{
    const auto answered = [exitCode](int code) -> const AcqCtlCommand* {
        *exitCode = code;
        return nullptr;
    };
    bool help = false, version = false;
    if (!TakeOptions(arguments, options, &help, &version, err))
        return answered(ACQCTL_EXIT__USAGE);
    if (version)
    {
        out << "acqctl " << kVersion << "\n";
        return answered(ACQCTL_EXIT__OK);
    }
    if (!arguments->empty() && (*arguments)[0] == "help")
    {
        arguments->erase(arguments->begin());
        help = true;
    }
    if (arguments->empty() && help)
    {
        Usage(out);
        return answered(ACQCTL_EXIT__OK);
    }
    if (arguments->empty())
    {
        err << "usage: acqctl [options] <command> [arguments]\nacqctl --help lists the commands and options\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    const std::string& name = (*arguments)[0];
    const AcqCtlCommand* command = AcqCtlFindCommand(name);
    if (!command && name.size() > 1 && name[0] == '-')
    {
        err << "acqctl: unknown option " << name << "; acqctl --help lists the options\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    if (!command)
    {
        err << "acqctl: unknown command \"" << name << "\"; acqctl --help lists the commands\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    if (help)
    {
        CommandHelp(*command, out);
        return answered(ACQCTL_EXIT__OK);
    }
    return command;
}

// What acqctl does around the request: record for a time (--for), save what a playback sends (--save).
struct ClientWork
{
    bool recordFor = false;
    double seconds = 0.0;
    bool save = false;
    std::string saveDirectory;
};

bool TakeClientWork(const AcqCtlCommand& command, std::vector<std::string>* rest, ClientWork* work, std::ostream& err)
{
    std::string forText;
    if (command.request == CTRL_REQUEST__RECORDING_START &&
        (!TakeClientOption(rest, "--for", &forText, &work->recordFor, err) ||
         (work->recordFor && !ParseSeconds(forText, &work->seconds))))
    {
        if (work->recordFor)
            err << "acqctl: --for needs seconds above 0 (at most a day): " << forText << "\n";
        return false;
    }
    return command.request != CTRL_REQUEST__PLAYBACK_GET_DATA ||
           TakeClientOption(rest, "--save", &work->saveDirectory, &work->save, err);
}

// The request's body from the command's words; `send` takes its request code from the first word.
bool BuildBody(const AcqCtlCommand& command, const std::vector<std::string>& words, uint32_t* request,
               std::vector<uint8_t>* body, std::ostream& err)
{
    body->clear();
    std::string error;
    if (command.build)
    {
        if (!command.build(words, body, &error))
        {
            err << "acqctl: " << command.name << ": " << error << "\n"
                << "usage: acqctl " << command.name << " " << command.arguments << "\n";
            return false;
        }
    }
    else if (!words.empty() && words[0].rfind("-", 0) == 0 && words[0].size() > 1)
    {
        err << "acqctl: " << command.name << " takes no option " << words[0] << "\n";
        return false;
    }
    else if (!words.empty())
    {
        err << "acqctl: " << command.name << " takes no arguments\n";
        return false;
    }
    if (*request == 0 && (!ParseU32(words[0], request) || !ActionClientMaySend(*request)))
    {
        // The manager would not answer it: it takes from a client only the requests of its action table.
        err << "acqctl: send: " << words[0];
        if (CtrlIsRequest(*request))
            err << " (" << CtrlCommandName(*request) << ")";
        err << " is not a request a client may send\n";
        return false;
    }
    return true;
}

int DryRun(uint32_t request, const std::vector<uint8_t>& body, const AcqCtlOptions& options, const ClientWork& work,
           std::ostream& out)
{
    out << AcqCtlText("dry run: %s (%u), %zu body bytes, to %s:%u\n", CtrlCommandName(request), request, body.size(),
                      options.host.c_str(), options.port);
    if (request == CTRL_REQUEST__PLAYBACK_GET_DATA)
        out << AcqCtlDescribePlaybackRequests(body);
    if (work.recordFor)
        out << AcqCtlText("then RECORDING_STOP after %g s\n", work.seconds);
    return ACQCTL_EXIT__OK;
}

// The request on the identified connection, with what acqctl does around it.
int RunRemote(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command, uint32_t request,
              const std::vector<uint8_t>& body, const std::vector<std::string>& rest, const ClientWork& work,
              std::ostream& out, std::ostream& err)
{
    if (request == CTRL_REQUEST__PLAYBACK_GET_DATA)
        out << AcqCtlDescribePlaybackRequests(body);
    if (request == CTRL_REQUEST__RECORDING_START)
        out << AcqCtlRecordingIds(body) << "\n";
    if (work.recordFor)
        return AcqCtlRecordFor(client, options, body, work.seconds, out, err);
    if (work.save)
        return AcqCtlPlaybackRead(client, options, body, work.saveDirectory, out, err);
    std::optional<AcqCtlExportCount> exportCount;
    std::optional<std::vector<AcqCtlLogMark>> logMarks;
    if (request == CTRL_REQUEST__EXPORT_START)
    {
        if (int result = ExportCountOf(client, options, body, &exportCount, err))
            return result;
        if (exportCount)
            out << AcqCtlKeptRateText(*exportCount, body);
    }
    // Figures not known beforehand are the nodes' to say once the export is done: their logs are
    // marked now.
    if (exportCount && !exportCount->framesExact)
        logMarks = MarkNodeLogs(client, options);
    const int result =
        AcqCtlRunRequest(client, request, body, options, out, err, command.kind == ACQCTL_KIND__OPERATION,
                         exportCount ? &*exportCount : nullptr, logMarks ? &*logMarks : nullptr);
    if (result == ACQCTL_EXIT__OK && request == CTRL_REQUEST__EXPORT_START)
        out << "the files are on each node under " << rest[2] << "\n";
    return result;
}

}  // namespace

uint32_t AcqCtlReplyWaitMs(uint32_t request, const AcqCtlOptions& options)
{
    // Before a request the manager may run a node's handshake (at most its time-out); then the way to
    // the client and back.
    constexpr uint64_t kMarginMs = 15000;
    const ACTION_DESC* action = CtrlIsRequest(request) ? request_to_action[request - CTRL_REQUEST__FIRST] : nullptr;
    if (!action)
        return options.timeoutMs;
    if (options.timeoutGiven && !(action->flags & ACTION_FLAG__STOP))
        return options.timeoutMs;
    const uint64_t bound = uint64_t(ActionReplyBoundMs(*action)) + kMarginMs;
    return uint32_t(std::min<uint64_t>(std::max<uint64_t>(options.timeoutMs, bound), UINT32_MAX));
}

const std::vector<AcqCtlCommand>& AcqCtlCommands()
{
    return kCommands;
}

const AcqCtlCommand* AcqCtlFindCommand(const std::string& name)
{
    for (const AcqCtlCommand& command : kCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

namespace
{

// One request acqctl runs and, for an operation, the work it starts until the cluster is no longer
// busy: its watch (what was sent, each node's part, the wait), what the user sees, and how it ended.
class RequestRun
{
public:
    RequestRun(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body, const AcqCtlOptions& options,
               std::ostream& out, std::ostream& err, bool untilIdle, const AcqCtlExportCount* exportCount,
               const std::vector<AcqCtlLogMark>* logMarks)
        : m_client(client), m_command(command), m_body(body), m_options(options), m_out(out), m_err(err),
          m_untilIdle(untilIdle), m_exportCount(exportCount), m_logMarks(logMarks), m_watch(client, options, command),
          m_work(m_watch.Work()), m_parts(m_watch.Parts()), m_view{options.verbose, command, options.parameterLists},
          m_progress(out, options.progressInPlace && !options.verbose), m_ended(!untilIdle)
    {
        // While acqctl waits for the work, Ctrl-C stops it (from before the request: a Ctrl-C that
        // comes with the reply still stops what was started).
        if (m_work && untilIdle)
            m_interruptible.emplace(m_work->what, m_work->stopCommand);
        // The closing lines name what the user ran: the operation, or the command.
        m_name = AcqCtlOperationName(command);
        for (const AcqCtlCommand& row : kCommands)
            if (m_name.empty() && row.request == command)
                m_name = row.name;
        if (m_name.empty())
            m_name = CtrlCommandName(command);
    }

    // An ACQCTL_EXIT code.
    int Run();

private:
    // Why acqctl sent the work's stop, if it did.
    enum Stopped
    {
        NOT_STOPPED,
        STOPPED_BY_INTERRUPT,
        STOPPED_AFTER_FAILURE
    };

    // The stop goes on this connection (the manager serves one client); its reply has an id of its
    // own, and the end of the work is awaited as before.
    bool SendStop()
    {
        m_progress.End();
        return m_watch.SendStop(m_err);
    }
    // Ctrl-C: the work is stopped, unless it has ended or done all of it and only finishes (an encoder
    // closing its file), where a stop would undo what is finished. False when the stop could not go.
    bool TakeInterrupt();
    // The reply came and the operation ended or failed, with nothing left to wait for.
    bool Done() const
    {
        const bool settled = m_carriedOn.empty() || m_watch.RunsOn().empty();
        return m_replied && (m_ended || m_failed) && settled;
    }
    // One packet of the manager; false when acqctl must leave at once (a stop that could not go).
    bool Take(const CtrlResponse& response);
    void ShowPacket(const CtrlResponse& response, bool* readable);
    // A node failed the work while others carry it on: said at once, then waited for or stopped. False
    // when the stop could not go.
    bool TakeCarriedOn();
    // The nodes where the work may still run after its stop: those that did not answer the stop or
    // refused it, and those the manager let go as silent while they ran it (a node whose link is down
    // works on).
    std::vector<uint32_t> Unstopped() const;
    int Report();
    int ReportStopped(double seconds);
    int ReportFailed(double seconds);

    AcqCtlClient& m_client;
    const uint32_t m_command;
    const std::vector<uint8_t>& m_body;
    const AcqCtlOptions& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    const bool m_untilIdle;
    const AcqCtlExportCount* m_exportCount;
    const std::vector<AcqCtlLogMark>* m_logMarks;
    AcqCtlRequestWatch m_watch;
    const AcqCtlWork* m_work;  // the work the request starts on the cluster, if any
    AcqCtlParts* m_parts;      // what became of each node's part of it
    const AcqCtlView m_view;
    AcqCtlProgressLine m_progress;
    std::optional<AcqCtlInterruptScope> m_interruptible;
    std::string m_name;
    // The closing line's duration counts from the request; the wait for news from the last advance.
    Clock::time_point m_requested{};
    Clock::time_point m_lastPacket{};
    Clock::time_point m_finished{};  // when the reply, or the end of the operation, came
    float m_lastFraction = -1.0f;
    bool m_replied = false, m_failed = false, m_ended, m_lost = false, m_unreadable = false;
    Stopped m_stopped = NOT_STOPPED;
    bool m_doneBeforeInterrupt = false;  // Ctrl-C came when the work had ended or done all of it
    bool m_failureHandled = false;       // a node's failure while others carried the work on was said
    std::vector<uint32_t> m_carriedOn;   // the nodes that carried it on when a node's failure was handled
    std::vector<CtrlErrorEntry> m_failures;
    std::vector<uint32_t> m_refusedStop;  // the nodes the stop's reply names as failed (not responding)
};

bool RequestRun::TakeInterrupt()
{
    if (!m_interruptible || m_stopped != NOT_STOPPED || m_doneBeforeInterrupt || !AcqCtlInterrupted())
        return true;
    if (m_ended || m_lastFraction >= 1.0f)
    {
        m_doneBeforeInterrupt = true;
        return true;
    }
    if (!SendStop())
        return false;
    m_stopped = STOPPED_BY_INTERRUPT;
    return true;
}

void RequestRun::ShowPacket(const CtrlResponse& response, bool* readable)
{
    const std::string text = AcqCtlFormatResponse(response, m_view, readable);
    if (response.command == NOTIFICATION__PROGRESS && !m_options.verbose)
    {
        const std::string line =
            text.substr(text.find_first_not_of(' '), text.find('\n') - text.find_first_not_of(' '));
        m_progress.Show(m_untilIdle
                            ? OperationProgressText(line, m_lastFraction,
                                                    std::chrono::duration<double>(m_lastPacket - m_requested).count(),
                                                    m_exportCount)
                            : line);
    }
    else
    {
        m_progress.End();
        m_out << text << std::flush;
    }
}

bool RequestRun::Take(const CtrlResponse& response)
{
    m_lastPacket = Clock::now();
    // A fraction done that advances shows the cluster at work (a power-on waiting for a node's
    // processing benchmark): the wait starts again, so the wait bounds the time without news. A
    // recording's progress counts milliseconds, not a fraction, and does not count.
    CTRL_PACKET__NOTIFICATION_PROGRESS fraction;
    if (response.command == NOTIFICATION__PROGRESS &&
        CtrlDecodeFixed(response.body.data(), response.body.size(), &fraction) == CTRL_DECODE__OK &&
        float(fraction.progress) > m_lastFraction && float(fraction.progress) <= 1.0f)
    {
        m_lastFraction = float(fraction.progress);
        m_watch.RestartWait();
    }
    bool readable = true;
    ShowPacket(response, &readable);
    const bool isReply = AcqCtlIsReplyTo(response, m_options.requestId);
    std::vector<CtrlErrorEntry> failuresOfPacket;
    if (response.requestId == m_options.requestId)
    {
        failuresOfPacket = AcqCtlFailuresOf(response);
        m_replied = m_replied || isReply;
        m_unreadable = m_unreadable || (isReply && !readable);
    }
    else if (m_untilIdle && m_replied && response.sender == 0 && response.command == NOTIFICATION__STATUS)
    {
        // An operation that fails after it started is told in the cluster status that ends it.
        failuresOfPacket = AcqCtlFailuresOf(response);
    }
    if (m_stopped != NOT_STOPPED && AcqCtlIsReplyTo(response, m_options.requestId + 1))
        for (const CtrlErrorEntry& entry : AcqCtlFailuresOf(response))
            if (entry.id != 0)
                m_refusedStop.push_back(entry.id);
    if (m_parts)
    {
        // A node lost, or one that stopped its part short, is no failure to the manager: said here.
        m_parts->Failed(failuresOfPacket);
        const std::vector<CtrlErrorEntry> gone =
            m_parts->Take(response, std::chrono::duration<double>(m_lastPacket - m_requested).count(), isReply);
        for (const CtrlErrorEntry& entry : gone)
        {
            m_progress.End();
            m_out << "  " << AcqCtlErrorEntryText(entry, false) << "\n" << std::flush;
        }
        failuresOfPacket.insert(failuresOfPacket.end(), gone.begin(), gone.end());
    }
    m_failures.insert(m_failures.end(), failuresOfPacket.begin(), failuresOfPacket.end());
    m_failed = m_failed || !failuresOfPacket.empty();
    CtrlClusterStatus status;
    if (response.sender == 0 && (response.command == RESPONSE__STATUS || response.command == NOTIFICATION__STATUS) &&
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) == CTRL_DECODE__OK)
    {
        m_watch.TakeStatus(response);
        if (m_replied && !m_ended)
            m_ended = status.head.state == IDLE || status.head.state == ERROR || status.head.state == OFFLINE;
    }
    if (!TakeCarriedOn())
        return false;
    if (m_replied && (m_ended || m_failed) && m_finished == Clock::time_point{})
        m_finished = m_lastPacket;
    return true;
}

bool RequestRun::TakeCarriedOn()
{
    if (m_work && m_replied && m_failed && m_carriedOn.empty() && m_stopped == NOT_STOPPED)
        m_carriedOn = AcqCtlCarriedOn(m_watch.RunsOn(), m_failures);
    if (m_carriedOn.empty() || m_stopped != NOT_STOPPED || m_failureHandled)
        return true;
    m_failureHandled = true;
    m_progress.End();
    if (m_work->onFailure == ACQCTL_ON_FAILURE__WAIT)
    {
        AcqCtlSayCarriedOn(m_name, m_failures, m_carriedOn,
                           m_interruptible ? "waiting for its end (Ctrl-C stops it)" : "waiting for its end", m_err);
        return true;
    }
    AcqCtlSayCarriedOn(m_name, m_failures, m_carriedOn, "stopping it", m_err);
    // A second Ctrl-C during the stop names what may still run.
    if (!m_interruptible)
        m_interruptible.emplace(m_work->what, m_work->stopCommand);
    if (!SendStop())
        return false;
    m_stopped = STOPPED_AFTER_FAILURE;
    return true;
}

std::vector<uint32_t> RequestRun::Unstopped() const
{
    std::vector<uint32_t> nodes = m_refusedStop;
    if (m_parts)
        for (const uint32_t node : m_parts->Silent())
            nodes.push_back(node);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
}

int RequestRun::Run()
{
    m_requested = m_lastPacket = Clock::now();
    if (!m_watch.Send(m_body, m_err))
        return ACQCTL_EXIT__NO_ANSWER;
    while (true)
    {
        if (!TakeInterrupt())
            return ACQCTL_EXIT__NO_ANSWER;
        if (m_watch.WaitOver())
            break;
        const bool done = Done();
        if (done && MillisecondsSince(m_lastPacket) >= m_options.lingerMs)
            break;
        const uint32_t wait = done ? m_options.lingerMs - std::min(m_options.lingerMs, MillisecondsSince(m_lastPacket))
                                   : m_watch.WaitLeftMs();
        bool leave = false;
        const int result = m_watch.Pass(
            std::max<uint32_t>(1, std::min<uint32_t>(wait, 200)),
            [&](const CtrlResponse& packet) {
                if (!leave && !Take(packet))
                    leave = true;
            },
            [](uint32_t, const AcqCtlStreamPacket&) {}, false);
        m_progress.Flush();
        if (leave)
            return ACQCTL_EXIT__NO_ANSWER;
        if (result >= 0)
            continue;
        m_progress.End();
        if (m_replied)
        {
            m_lost = true;  // nothing more can come: the reply decides, unless an operation was still running
            break;
        }
        m_err << "acqctl: connection to the manager lost before the reply to " << CtrlCommandName(m_command)
              << " (a packet that cannot be read, or the manager closed the connection: it serves one client at "
                 "a time)\n";
        m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    m_progress.End();
    return Report();
}

int RequestRun::Report()
{
    if (m_finished == Clock::time_point{} || !m_carriedOn.empty())
        m_finished = m_lastPacket;
    const double seconds = std::chrono::duration<double>(m_finished - m_requested).count();
    if (!m_replied)
    {
        m_err << "acqctl: no reply to " << CtrlCommandName(m_command) << " within " << m_watch.WaitMs() << " ms\n";
        m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_unreadable)
    {
        m_err << "acqctl: the reply to " << CtrlCommandName(m_command) << " cannot be read\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_stopped == STOPPED_BY_INTERRUPT && m_ended)
        return ReportStopped(seconds);
    if (m_failed)
        return ReportFailed(seconds);
    // Where the work still runs when acqctl leaves: named with the command that stops it.
    const bool stillRuns = m_work && (!m_watch.RunsOn().empty() || (m_untilIdle && !m_ended));
    if (!m_ended)
    {
        if (m_lost)
            m_err << "acqctl: connection to the manager lost while the " << m_name << " ran\n";
        else
            m_err << "acqctl: " << m_name << " still running after " << m_watch.WaitMs() << " ms\n";
        if (stillRuns)
            m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_untilIdle)
        m_out << AcqCtlText("%s finished in %.1f s", m_name.c_str(), seconds);
    if (m_untilIdle && m_exportCount)
        m_out << ": "
              << AcqCtlExportCountText(m_logMarks && !m_exportCount->framesExact
                                           ? LoggedExportCount(m_client, m_options, *m_exportCount, *m_logMarks)
                                           : *m_exportCount,
                                       seconds);
    if (m_untilIdle)
        m_out << "\n";
    if (m_doneBeforeInterrupt)
        m_err << "acqctl: " << m_work->what << " had done its work when Ctrl-C came; nothing was stopped\n";
    return ACQCTL_EXIT__OK;
}

int RequestRun::ReportStopped(double seconds)
{
    m_out << m_name << AcqCtlText(" stopped after %.1f s", seconds)
          << (m_lastFraction >= 0.0f ? AcqCtlText(" at %.1f%%", double(m_lastFraction) * 100.0) : std::string())
          << "; ";
    // A part that had ended before the stop came is whole and stays: what the stop keeps or takes back
    // is said of the other nodes only.
    const std::vector<uint32_t> whole = m_parts ? m_parts->Nodes(ACQCTL_PART__ENDED) : std::vector<uint32_t>{};
    if (whole.empty())
    {
        m_out << m_work->kept;
    }
    else
    {
        m_out << EndedPartsText(m_client, m_options, m_command, m_body, m_exportCount, whole, m_lost);
        const std::vector<uint32_t> stoppedOn = m_parts->Nodes(ACQCTL_PART__STOPPED);
        if (!stoppedOn.empty())
            m_out << "; stopped on " << AcqCtlNodesText(stoppedOn) << ": " << m_work->kept;
    }
    CTRL_PACKET__EXPORT_START exportStart;
    if (m_command == CTRL_REQUEST__EXPORT_START && m_body.size() == sizeof(exportStart))
    {
        std::memcpy(&exportStart, m_body.data(), sizeof(exportStart));
        exportStart.exportRoot[sizeof(exportStart.exportRoot) - 1] = 0;
        m_out << " on each node under " << exportStart.exportRoot;
    }
    m_out << "\n";
    const std::vector<uint32_t> unstopped = Unstopped();
    if (!unstopped.empty())
        AcqCtlSayStillRuns(*m_work, unstopped, m_err);
    return ACQCTL_EXIT__INTERRUPTED;
}

int RequestRun::ReportFailed(double seconds)
{
    // Who failed, last, where a user looks first; the reasons stand above with their packets. Then
    // what each other node did: only what the nodes that ran their part whole wrote is counted.
    m_err << "acqctl: " << m_name << " failed" << (m_untilIdle ? AcqCtlText(" after %.1f s", seconds) : "") << " ("
          << AcqCtlFailedText(m_failures) << ")";
    if (m_parts)
    {
        const std::vector<uint32_t> whole = m_parts->Nodes(ACQCTL_PART__ENDED);
        const std::vector<uint32_t> stoppedOn = m_parts->Nodes(ACQCTL_PART__STOPPED);
        if (!whole.empty())
            m_err << "; " << EndedPartsText(m_client, m_options, m_command, m_body, m_exportCount, whole, m_lost);
        if (!stoppedOn.empty())
            m_err << "; stopped on " << AcqCtlNodesText(stoppedOn) << ": " << m_work->kept;
        const std::string fates = m_parts->LostAndShortText();
        if (!fates.empty())
            m_err << "; " << fates;
    }
    m_err << "\n";
    // Where the work still runs when acqctl leaves, and after a stop where it may still run: named with
    // the command that stops it.
    if (!m_work)
        return ACQCTL_EXIT__REQUEST_FAILED;
    std::vector<uint32_t> runsOn = m_watch.RunsOn();
    if (m_stopped != NOT_STOPPED)
    {
        const std::vector<uint32_t> unstopped = Unstopped();
        runsOn.erase(std::remove(runsOn.begin(), runsOn.end(), 0u), runsOn.end());
        runsOn.insert(runsOn.end(), unstopped.begin(), unstopped.end());
        std::sort(runsOn.begin(), runsOn.end());
        runsOn.erase(std::unique(runsOn.begin(), runsOn.end()), runsOn.end());
        if (runsOn.empty() && !m_watch.RunsOn().empty())
            runsOn = m_watch.RunsOn();
    }
    if (!runsOn.empty() || (m_untilIdle && !m_ended))
        AcqCtlSayStillRuns(*m_work, runsOn, m_err);
    return ACQCTL_EXIT__REQUEST_FAILED;
}

}  // namespace

int AcqCtlRunRequest(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, std::ostream& out, std::ostream& err, bool untilIdle,
                     const AcqCtlExportCount* exportCount, const std::vector<AcqCtlLogMark>* logMarks)
{
    return RequestRun(client, command, body, options, out, err, untilIdle, exportCount, logMarks).Run();
}

int AcqCtlMain(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err, bool terminal)
{
    AcqCtlOptions options;
    options.progressInPlace = terminal;
    std::vector<std::string> arguments = commandLine;
    int exitCode = ACQCTL_EXIT__OK;
    const AcqCtlCommand* command = TakeCommand(&arguments, &options, &exitCode, out, err);
    if (!command)
        return exitCode;
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command->kind == ACQCTL_KIND__LOCAL)
        return RunLocal(*command, options, rest, out, err);
    ClientWork work;
    if (!TakeClientWork(*command, &rest, &work, err))
        return ACQCTL_EXIT__USAGE;
    uint32_t request = command->request;
    std::vector<uint8_t> body;
    // The command line is checked in full before anything is sent.
    if (!BuildBody(*command, WithPlaceholders(*command, rest), &request, &body, err))
        return ACQCTL_EXIT__USAGE;
    if (options.dryRun)
        return DryRun(request, body, options, work, out);

    AcqCtlClient client;
    if (int result = Connected(client, options, err))
        return result;
    if (command->mediaArgument > 0)
    {
        if (int result = ResolveMedia(client, options, *command, &rest, err))
            return result;
        if (!BuildBody(*command, rest, &request, &body, err))
            return ACQCTL_EXIT__USAGE;
    }
    AcqCtlParameterLists parameterLists;
    if (int result = CheckParameters(client, options, *command, rest, &body, &parameterLists, err))
        return result;
    AcqCtlOptions run = options;
    run.parameterLists = parameterLists.empty() ? nullptr : &parameterLists;
    return RunRemote(client, run, *command, request, body, rest, work, out, err);
}
