#include "tools/acqctl/AcqCtl.h"

#include <chrono>
#include <cstring>
#include <strings.h>

#include "tools/acqctl/AcqCtlConfig.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlPlayback.h"
#include "tools/acqctl/AcqCtlRecInfo.h"
#include "tools/acqctl/AcqCtlRecording.h"
#include "tools/acqctl/AcqCtlStream.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ParseU32(const std::string& text, uint32_t* value)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + uint64_t(c - '0');
    }
    if (number > UINT32_MAX) return false;
    *value = uint32_t(number);
    return true;
}

bool NeedArguments(const std::vector<std::string>& arguments, size_t count, std::string* error)
{
    if (arguments.size() == count) return true;
    *error = "expected " + std::to_string(count) + " argument(s)";
    return false;
}

void PutU32(uint32_t value, std::vector<uint8_t>* body) { CtrlAppendRecord(value, body); }

bool BuildOnOff(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error)) return false;
    if (arguments[0] != "on" && arguments[0] != "off") {
        *error = "expected on or off";
        return false;
    }
    PutU32(arguments[0] == "on" ? 1 : 0, body);
    return true;
}

bool BuildDeviceType(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error)) return false;
    uint32_t type;
    if (!AcqCtlParseDeviceType(arguments[0], &type)) {
        *error = "expected a device type: camera, sensor or a number";
        return false;
    }
    PutU32(type, body);
    return true;
}

bool BuildLocation(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error)) return false;
    uint32_t location;
    if (!AcqCtlParseLocation(arguments[0], &location)) {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    PutU32(location, body);
    return true;
}

bool BuildDebug(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__SET_DEBUG_PARAMETERS packet{};
    if (!NeedArguments(arguments, 1, error) || !ParseU32(arguments[0], &packet.logLevel)) {
        if (error->empty()) *error = "expected a log level";
        return false;
    }
    CtrlAppendRecord(packet, body);
    return true;
}

bool BuildPath(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error)) return false;
    if (!CtrlEncodePath(arguments[0], body)) {
        *error = "path too long for its 2,048-byte field";
        return false;
    }
    return true;
}

// send <code> [hex body]: any request, for tests and for requests without a row of their own.
bool BuildRaw(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() < 1 || arguments.size() > 2) {
        *error = "expected a request code and an optional body in hexadecimal";
        return false;
    }
    if (arguments.size() == 1) return true;
    const std::string& hex = arguments[1];
    if (hex.size() % 2) {
        *error = "odd number of hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; j++) {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) {
                *error = "not a hexadecimal body";
                return false;
            }
            value = value * 16 + unsigned(digit);
        }
        body->push_back(uint8_t(value));
    }
    return true;
}

const std::vector<AcqCtlCommand> kCommands = {
    {"status", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_STATUS, "", "cluster status", nullptr},
    {"config", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_CONFIG, "", "cluster configuration summary", nullptr},
    {"log", ACQCTL_KIND__REQUEST, CTRL_REQUEST__LOG_GET, "", "logs of every node and of the manager", nullptr},
    {"quit", ACQCTL_KIND__REQUEST, CTRL_REQUEST__QUIT, "", "ask every node to quit", nullptr},
    {"power", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_POWER_STATE, "on|off", "power the capture devices", BuildOnOff},
    {"preview-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PREVIEW_START, "", "start the preview", nullptr},
    {"preview-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PREVIEW_STOP, "", "stop the preview", nullptr},
    {"recording-format", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_RECORDING_MODE,
     "[--container C] [--compression raw|jpeg|h264|h265] [--level L] [--quality Q] [--bitrate B]",
     "set the recording format of the cameras", AcqCtlBuildRecordingFormat},
    {"recording-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__RECORDING_START,
     "<media> <recording> <scene> [format options] [--mode storage|processor|both] [--triggered <ring> <post>]",
     "start a recording under fresh IDs (printed as media M/R/S)", AcqCtlBuildRecordingStart},
    {"recording-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__RECORDING_STOP, "", "stop the recording", nullptr},
    {"trigger", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SOFTWARE_TRIGGER, "", "software trigger", nullptr},
    {"param-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, "camera|sensor",
     "parameter lists of the devices of a type, as trees of groups and settings", BuildDeviceType},
    {"param-get", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_GET, "camera|sensor <device|all> <id>...",
     "parameter values of a device (global ID) or of every device", AcqCtlBuildParamGet},
    {"param-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_PARAMETERS_SET,
     "camera|sensor <device|all> <id>=<value>...", "set parameters (1.5 or 2e3: double; 7 or 0x7: integer)",
     AcqCtlBuildParamSet},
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
     "recorded media as a tree with scene flags and media IDs", BuildLocation},
    {"media-info", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_GET_INFO, "recording|general M[/R[/S]]",
     "recorded devices of a scene (IDs as media-list prints them)", AcqCtlBuildMediaId},
    {"rename", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_RENAME, "recording|general M[/R[/S]] <name>",
     "rename the deepest level given", AcqCtlBuildMediaRename},
    {"notes", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_SET_NOTES, "recording|general M/R/S <notes>",
     "set the notes of a scene", AcqCtlBuildMediaNotes},
    {"delete", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_DELETE, "recording|general M/R/S",
     "delete a scene (and the levels it leaves empty)", AcqCtlBuildMediaId},
    {"upload", ACQCTL_KIND__OPERATION, CTRL_REQUEST__UPLOAD_START, "recording M/R/S",
     "copy a scene to the general storage; prints the progress until it ends", AcqCtlBuildMediaId},
    {"upload-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__UPLOAD_STOP, "", "stop the upload", nullptr},
    {"process", ACQCTL_KIND__OPERATION, CTRL_REQUEST__PROCESS_START,
     "<location> <media/recording/scene> <output path> [first last] [word...]",
     "post-process a scene on the nodes (words: the plugin's parameter text); prints the progress until it ends",
     AcqCtlBuildProcessStart},
    {"process-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PROCESS_STOP, "", "ask the post-processing to stop",
     nullptr},
    {"export", ACQCTL_KIND__OPERATION, CTRL_REQUEST__EXPORT_START,
     "<location> <media/recording/scene> <root> <first us> <last us> <cameras> <container> [key=value...]",
     "export a range of a scene for cameras (all or 1,3-5) to raw|png|jpg|tif|y4m|mp4|mkv; keys compression="
     "none|lzw|jpg|h264|h265, level=low|medium|high, quality=0..1, scale, fps (negative: recorded timing), bits, gop; "
     "prints the progress until it ends",
     AcqCtlBuildExportStart},
    {"export-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__EXPORT_STOP, "", "stop the export", nullptr},
    {"playback-start", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_START, "recording|general M/R/S",
     "open a scene for playback", AcqCtlBuildMediaId},
    {"playback", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_GET_DATA,
     "[sensor:]<device>,<start>,<end|->,<step>[,<flags>[,<period ms>[,<id>]]]...",
     "playback requests (flags: a number or back+forward+cancel+create+update+nearest+single); read the frames "
     "with stream",
     AcqCtlBuildPlaybackRequests},
    {"playback-stop", ACQCTL_KIND__REQUEST, CTRL_REQUEST__PLAYBACK_STOP, "", "end playback", nullptr},
    {"path-get", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, "", "general storage path", nullptr},
    {"path-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, "<path>", "set the general storage path",
     BuildPath},
    {"path-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, "<base path>",
     "directories under a base path", BuildPath},
    {"config-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_GET_LIST, "",
     "settings tree of every node with its values", nullptr},
    {"config-push", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_PUSH__BIN, "<node>:<id>[=<value>],... ...",
     "setting push: one group per argument (node 0 cluster-wide), the nodes restart", AcqCtlBuildConfigPush},
    {"config-push-text", ACQCTL_KIND__REQUEST, CTRL_REQUEST__CONFIG_PUSH__TEXT, "<global file|-> [<node>:<local file>]...",
     "text push: global.cfg for the cluster and local.cfg of nodes, checked by each before it is saved; the nodes "
     "restart",
     AcqCtlBuildConfigPushText},
    {"device-info", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_INFO_GET, "", "device names and stored values", nullptr},
    {"device-info-set", ACQCTL_KIND__REQUEST, CTRL_REQUEST__DEVICE_INFO_SET, "camera|sensor <device> <name> [value...]",
     "name a device (global ID) and set its stored values", AcqCtlBuildDeviceInfoSet},
    {"debug", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_DEBUG_PARAMETERS, "<log level>", "log level of the nodes", BuildDebug},
    {"send", ACQCTL_KIND__REQUEST, 0, "<code> [hex body]", "any request code with a raw body", BuildRaw},
    {"listen", ACQCTL_KIND__LOCAL, 0, "[seconds]", "identify and print notifications (default 10 s)", nullptr},
    {"stream-start", ACQCTL_KIND__LOCAL, 0,
     "<node> camera|sensor <device> <scale> full|<w>x<h>+<l>+<t> raw|jpeg [frames [directory]]",
     "start a device's client stream and print (and save) its frames from the node's data stream", nullptr},
    {"stream", ACQCTL_KIND__LOCAL, 0, "<node> [count] [seconds] [directory]",
     "read a node's data stream (port 5600 + node); frame data saved as <directory>/<type>-<device>-<request>-<frame>.bin",
     nullptr},
    {"recover", ACQCTL_KIND__LOCAL, 0, "node <n> <code> | manager <code>",
     "recovery datagram to a node (port 5700 + n) or the manager (port 5559)", nullptr},
    {"rec-info", ACQCTL_KIND__LOCAL, 0, "<scene directory>",
     "each recorded device's header and tail, checked against its data and timestamp files", nullptr},
};

void Usage(std::ostream& out)
{
    out << "usage: acqctl [--host ADDRESS] [--port PORT] [--id REQUEST_ID] [--timeout-ms MS] [--linger-ms MS]"
           " COMMAND [ARGUMENTS]\ncommands:\n";
    for (const AcqCtlCommand& command : kCommands) {
        std::string line = std::string("  ") + command.name + (command.arguments[0] ? " " : "") + command.arguments;
        line.resize(std::max<size_t>(line.size() + 1, 44), ' ');
        out << line << command.help << "\n";
    }
}

bool IsReply(uint32_t command) { return command >= CTRL_RESPONSE__FIRST && command <= CTRL_RESPONSE__LAST; }

bool CarriesFailure(const CtrlResponse& response)
{
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.code >= ERROR_CODE__REQUEST_FAILED) return true;
    return false;
}

uint32_t MillisecondsSince(Clock::time_point start)
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int Connected(AcqCtlClient& client, const AcqCtlOptions& options, std::ostream& err)
{
    std::string error;
    if (!client.Connect(options.host, options.port, &error) || !client.Identify(&error)) {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int Listen(const AcqCtlOptions& options, uint32_t seconds, std::ostream& out, std::ostream& err)
{
    AcqCtlClient client;
    if (int result = Connected(client, options, err)) return result;
    const Clock::time_point start = Clock::now();
    while (MillisecondsSince(start) < seconds * 1000u) {
        CtrlResponse response;
        const int result = client.Receive(&response, std::min<uint32_t>(200, seconds * 1000u - MillisecondsSince(start)));
        if (result < 0) {
            err << "acqctl: connection to the manager lost\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1) out << AcqCtlFormatResponse(response) << std::flush;
    }
    return ACQCTL_EXIT__OK;
}

int Stream(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    uint32_t node = 0, count = 0, seconds = 10;
    if (arguments.empty() || arguments.size() > 4 || !ParseU32(arguments[0], &node) || node < 1 || node > CTRL_MAX_NODE_ID ||
        (arguments.size() > 1 && !ParseU32(arguments[1], &count)) ||
        (arguments.size() > 2 && !ParseU32(arguments[2], &seconds))) {
        err << "acqctl: stream <node 1..64> [count] [seconds] [directory]\n";
        return ACQCTL_EXIT__USAGE;
    }
    const std::string directory = arguments.size() > 3 ? arguments[3] : "";
    AcqCtlStreamReader reader;
    std::string error;
    if (!reader.Connect(options.host, uint16_t(CTRL_PORT__STREAM_BASE + node), &error)) {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    const Clock::time_point start = Clock::now();
    uint32_t received = 0;
    while ((count == 0 || received < count) && MillisecondsSince(start) < seconds * 1000u) {
        AcqCtlStreamPacket packet;
        const int result =
            reader.Next(&packet, std::min<uint32_t>(200, seconds * 1000u - MillisecondsSince(start)), !directory.empty());
        if (result < 0) {
            err << "acqctl: data stream ended\n";
            return received ? ACQCTL_EXIT__OK : ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1) {
            out << AcqCtlFormatStreamPacket(packet) << std::flush;
            received++;
            std::string error;
            if (!directory.empty() && !packet.data.empty() && !AcqCtlSaveStreamData(packet, directory, &error)) {
                err << "acqctl: " << error << "\n";
                return ACQCTL_EXIT__USAGE;
            }
        }
    }
    return count && received < count ? ACQCTL_EXIT__NO_ANSWER : ACQCTL_EXIT__OK;
}

int Recover(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    uint32_t node = 0, code = 0;
    uint16_t port = 0;
    if (arguments.size() == 3 && arguments[0] == "node" && ParseU32(arguments[1], &node) && node >= 1 &&
        node <= CTRL_MAX_NODE_ID && ParseU32(arguments[2], &code)) {
        port = uint16_t(CTRL_PORT__NODE_RECOVERY_BASE + node);
    } else if (arguments.size() == 2 && arguments[0] == "manager" && ParseU32(arguments[1], &code)) {
        port = CTRL_PORT__MANAGER_RECOVERY;
    } else {
        err << "acqctl: recover node <n> <code> | recover manager <code>\n";
        return ACQCTL_EXIT__USAGE;
    }
    std::string error;
    if (!AcqCtlSendRecovery(options.host, port, code, &error)) {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    out << "recovery code " << code << " sent to " << options.host << ":" << port << "\n";
    return ACQCTL_EXIT__OK;
}

}  // namespace

const std::vector<AcqCtlCommand>& AcqCtlCommands() { return kCommands; }

const AcqCtlCommand* AcqCtlFindCommand(const std::string& name)
{
    for (const AcqCtlCommand& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

int AcqCtlRunRequest(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, std::ostream& out, bool untilIdle)
{
    std::string error;
    if (!client.SendRequest(command, body, options.requestId, &error)) {
        out << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point lastPacket = start;
    bool replied = false, failed = false, ended = !untilIdle, unreadable = false;
    while (true) {
        const uint32_t elapsed = MillisecondsSince(start);
        if (elapsed >= options.timeoutMs) break;
        const bool done = replied && (ended || failed);
        if (done && MillisecondsSince(lastPacket) >= options.lingerMs) break;
        const uint32_t wait = done ? options.lingerMs - std::min(options.lingerMs, MillisecondsSince(lastPacket))
                                   : options.timeoutMs - elapsed;
        CtrlResponse response;
        const int result = client.Receive(&response, std::max<uint32_t>(1, std::min<uint32_t>(wait, 200)));
        if (result < 0) {
            out << "acqctl: connection to the manager lost\n";
            if (unreadable) out << "acqctl: the reply to " << CtrlCommandName(command) << " cannot be read\n";
            return replied && !unreadable ? (failed ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__OK) : ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 0) continue;
        lastPacket = Clock::now();
        bool readable = true;
        out << AcqCtlFormatResponse(response, &readable) << std::flush;
        if (response.requestId == options.requestId) {
            failed = failed || CarriesFailure(response);
            replied = replied || IsReply(response.command);
            unreadable = unreadable || (IsReply(response.command) && !readable);
        } else if (untilIdle && replied && response.sender == 0 && response.command == NOTIFICATION__STATUS) {
            // An operation that fails after it started is told in the cluster status that ends it.
            failed = failed || CarriesFailure(response);
        }
        if (replied && !ended && response.sender == 0 &&
            (response.command == RESPONSE__STATUS || response.command == NOTIFICATION__STATUS)) {
            CtrlClusterStatus status;
            ended = CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) == CTRL_DECODE__OK &&
                    (status.head.state == IDLE || status.head.state == ERROR || status.head.state == OFFLINE);
        }
    }
    if (!replied) {
        out << "acqctl: no reply to " << CtrlCommandName(command) << " within " << options.timeoutMs << " ms\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (unreadable) {
        out << "acqctl: the reply to " << CtrlCommandName(command) << " cannot be read\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (!ended && !failed) {
        out << "acqctl: " << CtrlCommandName(command) << " still running after " << options.timeoutMs << " ms\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return failed ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__OK;
}

int AcqCtlMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    AcqCtlOptions options;
    size_t next = 0;
    for (; next < arguments.size() && arguments[next].rfind("--", 0) == 0; next += 2) {
        const std::string& option = arguments[next];
        if (option == "--help") {
            Usage(out);
            return ACQCTL_EXIT__OK;
        }
        if (next + 1 >= arguments.size()) {
            err << "acqctl: " << option << " needs a value\n";
            return ACQCTL_EXIT__USAGE;
        }
        const std::string& value = arguments[next + 1];
        uint32_t number = 0;
        if (option == "--host") options.host = value;
        else if (option == "--port" && ParseU32(value, &number) && number <= 65535) options.port = uint16_t(number);
        else if (option == "--id" && ParseU32(value, &number)) options.requestId = number;
        else if (option == "--timeout-ms" && ParseU32(value, &number)) options.timeoutMs = number;
        else if (option == "--linger-ms" && ParseU32(value, &number)) options.lingerMs = number;
        else {
            err << "acqctl: bad option " << option << " " << value << "\n";
            return ACQCTL_EXIT__USAGE;
        }
    }
    if (next >= arguments.size() || arguments[next] == "help") {
        Usage(next >= arguments.size() ? err : out);
        return next >= arguments.size() ? ACQCTL_EXIT__USAGE : ACQCTL_EXIT__OK;
    }
    const AcqCtlCommand* command = AcqCtlFindCommand(arguments[next]);
    const std::vector<std::string> rest(arguments.begin() + long(next) + 1, arguments.end());
    if (!command) {
        err << "acqctl: unknown command " << arguments[next] << "\n";
        Usage(err);
        return ACQCTL_EXIT__USAGE;
    }
    if (command->kind == ACQCTL_KIND__LOCAL) {
        if (std::strcmp(command->name, "listen") == 0) {
            uint32_t seconds = 10;
            if (rest.size() > 1 || (rest.size() == 1 && !ParseU32(rest[0], &seconds))) {
                err << "acqctl: listen [seconds]\n";
                return ACQCTL_EXIT__USAGE;
            }
            return Listen(options, seconds, out, err);
        }
        if (std::strcmp(command->name, "stream") == 0) return Stream(options, rest, out, err);
        if (std::strcmp(command->name, "stream-start") == 0) return AcqCtlStreamStart(options, rest, out, err);
        if (std::strcmp(command->name, "rec-info") == 0) {
            if (rest.size() != 1) {
                err << "acqctl: rec-info <scene directory>\n";
                return ACQCTL_EXIT__USAGE;
            }
            return AcqCtlRecInfo(rest[0], out, err);
        }
        return Recover(options, rest, out, err);
    }

    uint32_t request = command->request;
    std::vector<uint8_t> body;
    std::string error;
    if (command->build) {
        if (!command->build(rest, &body, &error)) {
            err << "acqctl: " << command->name << ": " << error << "\n";
            return ACQCTL_EXIT__USAGE;
        }
    } else if (!rest.empty()) {
        err << "acqctl: " << command->name << " takes no arguments\n";
        return ACQCTL_EXIT__USAGE;
    }
    if (request == CTRL_REQUEST__PLAYBACK_GET_DATA) out << AcqCtlDescribePlaybackRequests(body);
    if (request == CTRL_REQUEST__RECORDING_START) out << AcqCtlRecordingIds(body) << "\n";
    if (request == 0 && (!ParseU32(rest[0], &request) || !CtrlIsRequest(request))) {
        err << "acqctl: send: " << rest[0] << " is not a request code (100..145)\n";
        return ACQCTL_EXIT__USAGE;
    }
    AcqCtlClient client;
    if (int result = Connected(client, options, err)) return result;
    return AcqCtlRunRequest(client, request, body, options, out, command->kind == ACQCTL_KIND__OPERATION);
}
