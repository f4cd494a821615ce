/*
 * Turns the packets acqctl receives into the text it prints. For a control packet,
 * AcqCtlFormatResponse writes a title (or the header's numbers when verbose), then the error
 * entries, then the body, which Body looks up by command in kBodyTexts. Most rows there join a
 * decoder to a text function through Read; a body without a row, or one that fails to decode, is
 * shown as hexadecimal bytes. AcqCtlView carries the verbosity, the request being answered and the
 * parameter lists down to the text functions. Stream packets take a separate path through
 * AcqCtlFormatStreamPacket.
 */
#include "tools/acqctl/AcqCtlFormat.h"

#include "tools/acqctl/AcqCtlConfig.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlParams.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cfloat>

#include "TelemetryRecords.h"

// Requests without a name here, recordings among them, give an empty string and not null. Callers
// depend on that: they test the first character to learn whether there is a name.
const char* AcqCtlOperationName(uint32_t request)
{
    switch (request)
    {
    case CTRL_REQUEST__SET_POWER_STATE: return "power";
    case CTRL_REQUEST__UPLOAD_START: return "upload";
    case CTRL_REQUEST__EXPORT_START: return "export";
    case CTRL_REQUEST__PROCESS_START: return "post-processing";
    }
    return "";
}

// The unit of value depends on recording: 12500 is milliseconds and prints "recording 12.5 s",
// while 0.425 of an export prints "export progress 42.5%". An empty operation drops the space as
// well, and null is not allowed outside a recording.
std::string AcqCtlProgressText(float value, const char* operation, bool recording)
{
    if (recording)
        return AcqCtlText("recording %.1f s", double(value) / 1000.0);
    return AcqCtlText("%s%sprogress %.1f%%", operation, operation[0] ? " " : "", double(value) * 100.0);
}

namespace
{

// Only the first limit bytes are written, two digits each, so a large body stays one short line:
// 64 bytes give 128 digits, and a 65th adds "..." instead.
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit = 64)
{
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < limit; i++)
        text += AcqCtlText("%02x", bytes[i]);
    if (bytes.size() > limit)
        text += "...";
    return text;
}

// Texts may hold line feeds (joined error messages, logs): indent the continuation lines.
std::string Indented(const std::string& text, const char* indent)
{
    // The indent goes in after each line feed, so the first line is left to the caller, who has
    // usually put a label before it.
    std::string out;
    for (char c : text)
    {
        out += c;
        if (c == '\n')
            out += indent;
    }
    return out;
}

std::string RemainingSeconds(float seconds)
{
    // The unlimited case is tested first so that its marker value is not printed as a number of
    // seconds.
    return AcqCtlUnlimited(seconds) ? std::string("unlimited") : AcqCtlText("%.1f s", double(seconds));
}

// A recording reports its elapsed milliseconds, every other operation a fraction of 0 to 1: without
// the request that started it (listen, status), a value above 1 can only be a recording's.
bool ProgressIsElapsedTime(uint32_t request, float value)
{
    // The value decides for every request without an operation name, not only for request 0. There
    // 2500 reads as 2.5 s and 0.5 as 50 %; for a named operation such as an export the value is a
    // fraction whatever its size.
    return request == CTRL_REQUEST__RECORDING_START || request == CTRL_REQUEST__RECORDING_STOP ||
           (AcqCtlOperationName(request)[0] == 0 && value > 1.0f);
}

// The first line of a packet in the readable view.
std::string Title(const CtrlResponse& response)
{
    // Sender 0 is the manager, and its packets get no "from" part.
    const std::string from = response.sender ? AcqCtlText(" from node %u", response.sender) : std::string();
    switch (response.command)
    {
    case RESPONSE__GENERAL:
    {
        // Failure outranks warning: one entry at or above ERROR_CODE__REQUEST_FAILED makes the
        // whole reply "failed", whatever the other entries say. A device failure alone gives
        // "done, with warnings", and any other code below the limit leaves the title at "done".
        bool failed = false, warned = false;
        for (const CtrlErrorEntry& entry : response.entries)
        {
            failed = failed || entry.code >= ERROR_CODE__REQUEST_FAILED;
            warned = warned || entry.code == ERROR_CODE__DEVICE_FAILURE;
        }
        return (failed ? "failed" : warned ? "done, with warnings" : "done") + from + "\n";
    }
    case RESPONSE__STATUS: return response.sender ? "status" + from + "\n" : "cluster status\n";
    case NOTIFICATION__STATUS: return response.sender ? "status update" + from + "\n" : "cluster status update\n";
    case RESPONSE__CONFIG: return response.sender ? "configuration" + from + "\n" : "cluster configuration\n";
    case RESPONSE__MEDIA_LIST: return "media list" + from + "\n";
    case RESPONSE__MEDIA_INFO: return "media information" + from + "\n";
    case RESPONSE__DEVICE_PARAMETERS: return "parameter values" + from + "\n";
    case RESPONSE__DEVICE_PARAMETERS_LIST: return "parameter lists" + from + "\n";
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH: return "general storage path" + from + "\n";
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST: return "directories" + from + "\n";
    case RESPONSE__DEVICE_PARAMETERS_LOAD_LIST: return "saved parameter sets" + from + "\n";
    case RESPONSE__CONFIG_LIST: return "settings of the nodes" + from + "\n";
    case RESPONSE__DEVICE_INFO: return "device information" + from + "\n";
    case RESPONSE__LOG: return "logs" + from + "\n";
    case NOTIFICATION__PARAMETER_UPDATE: return "parameter update" + from + "\n";
    // ProgressLines writes a complete line of its own, so a title would only double each
    // notification.
    case NOTIFICATION__PROGRESS: return "";
    case NOTIFICATION__IDENTITY: return "identity" + from + "\n";
    }
    // A command without a case above still gets a title, with its number in place of a name.
    return AcqCtlText("packet %u", response.command) + from + "\n";
}

std::string Address(uint64_t address)
{
    in_addr in;
    // The low 32 bits go in unchanged, and s_addr is in network byte order, so the packet's field
    // has to hold that order already. Adding a byte swap here would print the four parts reversed.
    // INET_ADDRSTRLEN has room for the longest dotted address and its terminator.
    in.s_addr = uint32_t(address);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

// Storage figures. The general storage has no remaining time (only recording storages record).
std::string Summary(const char* label, const STORAGE_SUMMARY& summary, bool verbose)
{
    // The storage's own location field decides, not the label, so the remaining time is tied to
    // what the record describes. The verbose line prints it for either storage. A freeFraction of
    // 0.425 shows as 42.5%.
    const bool recording = summary.location == MEDIA_LOCATION__RECORDING_STORAGE;
    if (verbose)
        return AcqCtlText("  %s storage: free %.1f%%, remaining %s\n", label, double(summary.freeFraction) * 100.0,
                          RemainingSeconds(summary.remainingSeconds).c_str());
    return AcqCtlText("  %s storage: %.1f%% free", label, double(summary.freeFraction) * 100.0) +
           (recording ? ", " + AcqCtlRemainingText(summary.remainingSeconds) + " left" : std::string()) + "\n";
}

// The words of a compression capability, with what each means: the status prints the word, the help
// of status the meaning.
struct CAPABILITY_WORD
{
    uint8_t value;
    const char* word;
    const char* meaning;
};
// Looked up by value, and the first match wins, so each value should have one row. The order of
// the rows matters only to the help, which lists them as they stand.
const CAPABILITY_WORD kCapabilityWords[] = {
    {1, "yes", "the node's cameras can record it at their rate, by the node's own estimate of its encoders"},
    {2, "over capacity",
     "the estimated load at the cameras' rate is above the node's processors (or GPU);\n"
     "    a recording may still keep up, and its closing lines say how many frames each camera lost"},
    {0, "no", "none of the node's cameras can record it"},
    {COMPRESSION_CAPABILITY__UNKNOWN, "unknown", "not estimated yet: the cameras are not powered on"},
};

const char* Capability(uint8_t value)
{
    for (const CAPABILITY_WORD& word : kCapabilityWords)
        if (word.value == value)
            return word.word;
    // A value without a row prints as "?", which keeps the three levels of a codec in their
    // places.
    return "?";
}

std::string StatusBytes(const NODE_STATUS_HEAD& head, bool verbose)
{
    // The names follow the first index of head.compression: 0 is JPEG, 1 H.264 and 2 H.265. The
    // second index is the level: 0 low, 1 medium, 2 high. Changing the order here would put the
    // figures under the wrong codec.
    static const char* const rows[3] = {"JPEG", "H.264", "H.265"};
    if (verbose)
    {
        // The verbose form prints each field as its raw number, zeros included, so an unexpected
        // value remains visible.
        std::string text =
            AcqCtlText("  state %s; powered %u, clock %u, waiting for trigger %u, triggered %u, "
                       "recording storage unavailable %u, full %u, general storage full %u, "
                       "capture processor %u, post processor %u\n",
                       CtrlStateName(head.state), head.powered, head.clockActive, head.waitingForTrigger,
                       head.triggeredRecording, head.recordingStorageUnavailable, head.recordingStorageFull,
                       head.generalStorageFull, head.captureProcessorLoaded, head.postProcessorAvailable);
        text += "  compression (low/medium/high):";
        for (int row = 0; row < 3; row++)
            text += AcqCtlText(" %s %u/%u/%u", rows[row], head.compression[row][0], head.compression[row][1],
                               head.compression[row][2]);
        return text + "\n";
    }
    // The flags that are set, in words; "powered" always, since a newcomer's first question is that.
    std::string text =
        AcqCtlText("  state %s; %s", CtrlStateName(head.state), head.powered ? "powered" : "not powered");
    // The words and their order as AcqCtlStatusWordsText explains them.
    const std::pair<uint8_t, const char*> flags[] = {
        {head.clockActive, "clock running"},
        {head.waitingForTrigger, "waiting for trigger"},
        {head.triggeredRecording, "triggered recording"},
        {head.recordingStorageUnavailable, "recording storage unavailable"},
        {head.recordingStorageFull, "recording storage full"},
        {head.generalStorageFull, "general storage full"},
        {head.captureProcessorLoaded, "capture processor loaded"},
        {head.postProcessorAvailable, "post processor available"},
    };
    // Any nonzero byte counts as set. The text already ends in "powered" or "not powered", so
    // every flag can put its comma first: "state IDLE; powered, clock running".
    for (const auto& [set, name] : flags)
        if (set)
            text += std::string(", ") + name;
    text += "\n  compression low/medium/high:";
    for (int row = 0; row < 3; row++)
        text += AcqCtlText("%s %s %s/%s/%s", row ? "," : "", rows[row], Capability(head.compression[row][0]),
                           Capability(head.compression[row][1]), Capability(head.compression[row][2]));
    return text + "\n";
}

std::string TypeWord(size_t type, bool plural)
{
    if (type == CAPTURE_DEVICE_TYPE__CAMERA)
        return plural ? "cameras" : "camera";
    if (type == CAPTURE_DEVICE_TYPE__SENSOR)
        return plural ? "sensors" : "sensor";
    // A type without a word is shown by its number, with the same text for singular and plural.
    return AcqCtlText("device type %zu", type);
}

std::string DeviceFlags(const std::vector<CtrlDeviceFlags>& types, bool verbose)
{
    std::string text;
    // The index in types is the device type, and the position in its vectors is the device number
    // less 1. The length of running governs the loops, so streaming, deferred and placeholder must
    // be at least as long.
    for (size_t t = 0; t < types.size(); t++)
    {
        const CtrlDeviceFlags& type = types[t];
        if (verbose)
        {
            // Each device gets four fixed positions, with a dash for a flag that is not set:
            // device 2 running and streaming shows as [2:RS--]. Types without devices are listed
            // here too, with a count of 0.
            text += AcqCtlText("  device type %zu: %zu devices", t, type.running.size());
            for (size_t i = 0; i < type.running.size(); i++)
                text += AcqCtlText(" [%zu:%s%s%s%s]", i + 1, type.running[i] ? "R" : "-", type.streaming[i] ? "S" : "-",
                                   type.deferred[i] ? "D" : "-", type.placeholder[i] ? "P" : "-");
            text += "\n";
            continue;
        }
        if (type.running.empty())
            continue;  // a type this cluster does not have
        text += "  " + TypeWord(t, true) + ":";
        for (size_t i = 0; i < type.running.size(); i++)
        {
            // Set flags are joined by a plus sign, and a device with none is idle, as in "cameras:
            // 1 running+streaming, 2 idle".
            std::string states;
            const std::pair<uint8_t, const char*> flags[] = {{type.running[i], "running"},
                                                             {type.streaming[i], "streaming"},
                                                             {type.deferred[i], "changes pending"},
                                                             {type.placeholder[i], "not detected"}};
            for (const auto& [set, name] : flags)
                if (set)
                    states += (states.empty() ? "" : "+") + std::string(name);
            text += AcqCtlText("%s %zu %s", i ? "," : "", i + 1, states.empty() ? "idle" : states.c_str());
        }
        text += "\n";
    }
    return text;
}

std::string ConfigRows(const std::vector<CTRL_PACKET__CONFIG_TYPE_ROW>& rows, uint32_t nodeCount, bool verbose)
{
    std::string text;
    for (const CTRL_PACKET__CONFIG_TYPE_ROW& row : rows)
    {
        if (verbose)
            text += AcqCtlText("  device type %u: %u in the cluster;", row.deviceType, row.deviceCount[0]);
        else
            text += AcqCtlText("  %s: %u in the cluster;", TypeWord(row.deviceType, true).c_str(), row.deviceCount[0]);
        // Element 0 of deviceCount is the cluster's total and element n is node n, so the loop
        // starts at 1. The node count comes from the packet; the second limit keeps the index
        // within the protocol's node IDs even if that count is larger. Both format strings take
        // the same two arguments and differ only in the comma before later nodes.
        for (uint32_t n = 1; n <= nodeCount && n <= CTRL_MAX_NODE_ID; n++)
            text += AcqCtlText(verbose || n == 1 ? " node %u: %u" : ", node %u: %u", n, row.deviceCount[n]);
        text += "\n";
    }
    return text;
}

std::string VersionText(uint32_t version)
{
    // One byte per part, highest first: 0x01020304 prints as 1.2.3.4.
    return AcqCtlText("%u.%u.%u.%u", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
}

std::string Tokens(const std::vector<CtrlParamToken>& tokens)
{
    std::string text;
    // The tokens form a flat list in which a group opens a level and any token that is neither
    // group nor setting closes one. Depth starts at 1 for the list itself, which also gives its
    // entries an indent of two spaces; settings inside one group get four.
    int depth = 1;
    for (const CtrlParamToken& token : tokens)
    {
        const std::string indent(size_t(2 * depth), ' ');
        if (token.kind == PARAM_TOKEN__GROUP)
        {
            text += AcqCtlText("%sgroup %d \"%s\"\n", indent.c_str(), token.id, token.name.c_str());
            depth++;
        }
        else if (token.kind == PARAM_TOKEN__SETTING)
        {
            text += AcqCtlText("%s%d \"%s\" = ", indent.c_str(), token.id, token.name.c_str());
            // The value type selects how value, minimum and maximum are read, so a type has to be
            // paired with its own accessor. Booleans are printed as integers with their range. A
            // string prints the token's description after the equals sign and has no range.
            switch (token.valueType)
            {
            case DPT_FLOAT:
                text += AcqCtlText("%g [%g .. %g]", token.value.AsDouble(), token.minimum.AsDouble(),
                                   token.maximum.AsDouble());
                break;
            case DPT_BOOL:
            case DPT_INT:
                text += AcqCtlText("%" PRId64 " [%" PRId64 " .. %" PRId64 "]", token.value.AsInt64(),
                                   token.minimum.AsInt64(), token.maximum.AsInt64());
                break;
            case DPT_ENUM:
                text += AcqCtlText("entry %" PRId64 " of", token.value.AsInt64());
                // Every choice is listed with its number, so that the current entry's number can
                // be matched to a name: "entry 2 of 0:"a" 2:"b"".
                for (const auto& entry : token.entries)
                    text += AcqCtlText(" %d:\"%s\"", entry.first, entry.second.c_str());
                break;
            case DPT_STRING: text += "\"" + token.description + "\""; break;
            default: text += AcqCtlText("(type %d)", token.valueType); break;
            }
            text += AcqCtlText(" flags 0x%x\n", unsigned(token.flags));
        }
        else if (--depth < 1)
        {
            // One close more than the groups opened ends the list itself. For group, setting,
            // close, close the depth goes 1, 2, 2, 1, 0 and the loop stops; tokens after that are
            // not shown.
            break;
        }
    }
    return text;
}

// The text of a packet's body in *text; CTRL_DECODE__OK when the body was read, else why it was not.
typedef CTRL_DECODE_RESULT (*BODY_TEXT)(const CtrlResponse& response, const AcqCtlView& view, std::string* text);

// A body read by its decoder; its text is written only when it was read.
template <typename Record, CTRL_DECODE_RESULT (*Decode)(const void*, uint64_t, Record*),
          std::string (*Show)(const Record&, const AcqCtlView&)>
CTRL_DECODE_RESULT Read(const CtrlResponse& response, const AcqCtlView& view, std::string* text)
{
    // The decoder and the text function are template arguments, so each instance is a plain
    // function of type BODY_TEXT and can stand in the table. When decoding fails, Show is not
    // called, as the record may be only partly filled, and the result tells Body to show the
    // bytes.
    Record record;
    const CTRL_DECODE_RESULT result = Decode(response.body.data(), response.body.size(), &record);
    if (result == CTRL_DECODE__OK)
        *text = Show(record, view);
    return result;
}

CTRL_DECODE_RESULT MediaListBody(const CtrlResponse& response, const AcqCtlView&, std::string* text)
{
    // This formatter decodes and writes in one call and reports through its last argument, so it
    // cannot go through Read. OK stands unless the formatter stores another result.
    CTRL_DECODE_RESULT result = CTRL_DECODE__OK;
    AcqCtlFormatMediaList(response.body.data(), response.body.size(), text, &result);
    return result;
}

CTRL_DECODE_RESULT MediaInfoBody(const CtrlResponse& response, const AcqCtlView&, std::string* text)
{
    CTRL_DECODE_RESULT result = CTRL_DECODE__OK;
    AcqCtlFormatMediaInfo(response.body.data(), response.body.size(), text, &result);
    return result;
}

CTRL_DECODE_RESULT ConfigListsBody(const CtrlResponse& response, const AcqCtlView&, std::string* text)
{
    // The formatter says only yes or no, so any failure is reported as malformed, whatever its
    // cause.
    return AcqCtlFormatConfigLists(response.body.data(), response.body.size(), text) ? CTRL_DECODE__OK
                                                                                     : CTRL_DECODE__MALFORMED;
}

// The states in one line: the status that ends or follows another request.
std::string ClusterStatesLine(const CtrlClusterStatus& status)
{
    std::string text =
        AcqCtlText("  state %s; %s%s", CtrlStateName(status.head.state),
                   status.head.powered ? "powered" : "not powered", status.head.clockActive ? ", clock running" : "");
    // The first node follows a semicolon and the later ones a comma: "state IDLE; powered; node 1:
    // IDLE, node 2: IDLE".
    for (size_t n = 0; n < status.nodes.size(); n++)
        text += AcqCtlText("%s node %u: %s", n ? "," : ";", status.nodes[n].node, CtrlStateName(status.nodes[n].state));
    return text + "\n";
}

// The whole of the cluster's status: what `status` (and listen) show.
std::string ClusterStatusWhole(const CtrlClusterStatus& status, bool verbose)
{
    // The cameras' states come from the nodes that report: with none, there are none to show.
    bool reported = false;
    // One node in any state but OFFLINE is enough to show the device states. The verbose view
    // shows them in any case.
    for (const CLUSTER_NODE_ENTRY& node : status.nodes)
        reported = reported || node.state != OFFLINE;
    std::string text =
        StatusBytes(status.head, verbose) + (reported || verbose ? DeviceFlags(status.types, verbose) : "");
    for (const CLUSTER_NODE_ENTRY& node : status.nodes)
        text += verbose ? AcqCtlText("  node %u: %s, stream %s:%u, recovery port %u, configuration 0x%08x\n", node.node,
                                     CtrlStateName(node.state), Address(node.streamAddress).c_str(), node.streamPort,
                                     node.recoveryPort, node.configWord)
                        : AcqCtlText("  node %u: %s, data stream %s:%u\n", node.node, CtrlStateName(node.state),
                                     Address(node.streamAddress).c_str(), node.streamPort);
    // Index 0 is the recording storage and index 1 the general one; node status and progress
    // packets are read in the same order.
    return text + Summary("recording", status.summary[0], verbose) + Summary("general", status.summary[1], verbose);
}

std::string StatusErrorLines(const std::vector<CtrlErrorEntry>& errors, bool verbose)
{
    std::string text;
    // An entry counts if it has a code or a text; one with neither stands for no error.
    // AcqCtlErrorEntryText applies the same test, so the call below does not return an empty text
    // and leave a bare "status" line.
    for (const CtrlErrorEntry& entry : errors)
        if (entry.code || !entry.text.empty())
            text += verbose ? AcqCtlText("  status error of %s %u: %u %s", entry.id ? "node" : "manager", entry.id,
                                         entry.code, CtrlErrorCodeName(entry.code)) +
                                  (entry.text.empty() ? "" : ": " + Indented(entry.text, "    ")) + "\n"
                            : "  status " + AcqCtlErrorEntryText(entry, false) + "\n";
    return text;
}

std::string ClusterStatusText(const CtrlClusterStatus& status, const AcqCtlView& view)
{
    // The whole status is for those who asked for it: a status request, or request 0, where no
    // request is known. After any other request, such as power, one line of states is enough
    // unless the view is verbose. The error lines follow either form.
    const bool oneLine = !view.verbose && view.request != CTRL_REQUEST__GET_STATUS && view.request != 0;
    return (oneLine ? ClusterStatesLine(status) : ClusterStatusWhole(status, view.verbose)) +
           StatusErrorLines(status.errors, view.verbose);
}

std::string NodeStatusText(const CtrlNodeStatus& status, const AcqCtlView& view)
{
    const bool verbose = view.verbose;
    std::string text = StatusBytes(status.head, verbose) + DeviceFlags(status.types, verbose) +
                       Summary("recording", status.summary[0], verbose) +
                       Summary("general", status.summary[1], verbose);
    // The verbose view prints the error line even for code 0, while the readable one needs a code
    // or a text. There the entry is built by position as id, code and text, so it depends on the
    // order of CtrlErrorEntry's fields.
    if (verbose)
        text += AcqCtlText("  node %u status error %u %s", status.nodeId, status.errorCode,
                           CtrlErrorCodeName(status.errorCode)) +
                (status.errorText.empty() ? "" : ": " + Indented(status.errorText, "    ")) + "\n";
    else if (status.errorCode || !status.errorText.empty())
        text += "  status " + AcqCtlErrorEntryText({status.nodeId, status.errorCode, status.errorText}, false) + "\n";
    return text;
}

// The manager's status is the cluster's; a node's (on a node's own connection) its own.
CTRL_DECODE_RESULT StatusBody(const CtrlResponse& response, const AcqCtlView& view, std::string* text)
{
    // Cluster and node statuses arrive under the same commands, so the sender alone tells which
    // layout the body has. The wrong decoder would read the fields of the other one.
    if (response.sender == 0)
        return Read<CtrlClusterStatus, CtrlDecodeClusterStatus, ClusterStatusText>(response, view, text);
    return Read<CtrlNodeStatus, CtrlDecodeNodeStatus, NodeStatusText>(response, view, text);
}

std::string ClusterConfigText(const CtrlClusterConfig& config, const AcqCtlView& view)
{
    return AcqCtlText("  cluster \"%s\", %u nodes\n", config.clusterName.c_str(), config.nodeCount) +
           ConfigRows(config.rows, config.nodeCount, view.verbose);
}

std::string NodeConfigText(const CtrlNodeConfig& config, const AcqCtlView& view)
{
    // The verbose line gives version and address as they were sent; the readable one splits the
    // version into its four parts and writes "any" for a stream address of 0.
    const std::string head =
        view.verbose
            ? AcqCtlText("  cluster \"%s\", %u nodes, version 0x%08x, stream address %s\n", config.clusterName.c_str(),
                         config.nodeCount, config.version, Address(config.streamAddress).c_str())
            : AcqCtlText("  cluster \"%s\", %u nodes, node version %s, data stream address %s\n",
                         config.clusterName.c_str(), config.nodeCount, VersionText(config.version).c_str(),
                         config.streamAddress ? Address(config.streamAddress).c_str() : "any");
    return head + ConfigRows(config.rows, config.nodeCount, view.verbose);
}

CTRL_DECODE_RESULT ConfigBody(const CtrlResponse& response, const AcqCtlView& view, std::string* text)
{
    // Chosen by sender for the same reason as in StatusBody: one command, two layouts.
    if (response.sender == 0)
        return Read<CtrlClusterConfig, CtrlDecodeClusterConfig, ClusterConfigText>(response, view, text);
    return Read<CtrlNodeConfig, CtrlDecodeNodeConfig, NodeConfigText>(response, view, text);
}

std::string LogText(const std::vector<CtrlLogEntry>& entries, const AcqCtlView&)
{
    std::string text;
    // A line feed is added only to a text that lacks one at its end, so the next log's heading
    // starts on its own line. An empty log adds no blank line.
    for (const CtrlLogEntry& entry : entries)
        text += AcqCtlText("  --- log of %s %u (%zu characters)\n", entry.nodeId ? "node" : "manager", entry.nodeId,
                           entry.text.size()) +
                entry.text + (entry.text.empty() || entry.text.back() == '\n' ? "" : "\n");
    return text;
}

std::string ProgressLines(const CTRL_PACKET__NOTIFICATION_PROGRESS& progress, const AcqCtlView& view)
{
    // The packet does not say here what is progressing: both the name and the unit are worked out
    // from the request in the view, and from the value when that request has no name.
    const std::string line = "  " +
                             AcqCtlProgressText(progress.progress, AcqCtlOperationName(view.request),
                                                ProgressIsElapsedTime(view.request, progress.progress)) +
                             "\n";
    if (!view.verbose)
        return line;
    return line + Summary("recording", progress.summary[0], true) + Summary("general", progress.summary[1], true);
}

std::string ParameterUpdateText(const CtrlParameterUpdate& update, const AcqCtlView&)
{
    return AcqCtlText("  device type %u, device %u\n", update.deviceType, update.deviceId) + Tokens(update.tokens);
}

std::string ParameterListsText(const std::vector<CtrlParameterUpdate>& lists, const AcqCtlView& view)
{
    std::string text;
    // Each list has the form of a single parameter update, heading and tokens, so the same
    // function writes both.
    for (const CtrlParameterUpdate& list : lists)
        text += ParameterUpdateText(list, view);
    return text;
}

std::string ParameterValuesText(const CtrlParameterExchange& exchange, const AcqCtlView& view)
{
    std::string text = AcqCtlText("  device type %u, %zu groups\n", exchange.deviceType, exchange.groups.size());
    for (const CtrlParameterGroup& group : exchange.groups)
    {
        // CTRL_ALL_DEVICES is a reserved number, not a device: its settings apply to all devices
        // of the type.
        text += group.deviceId == CTRL_ALL_DEVICES ? std::string("  every device:")
                                                   : AcqCtlText("  device %u:", group.deviceId);
        for (const DEVICE_PARAMETER__SETTING& setting : group.settings)
        {
            // The lists are optional. Without them the value text gets a null description and has
            // only the value to go by, so settings stay readable as numbers before any list was
            // fetched.
            const CtrlParamToken* parameter =
                view.parameterLists ? AcqCtlFindParameter(*view.parameterLists, group.deviceId, setting.id) : nullptr;
            text += AcqCtlText(" %u=", setting.id) + AcqCtlParameterValueText(parameter, setting.value);
        }
        text += "\n";
    }
    return text;
}

std::string StoragePathText(const std::string& path, const AcqCtlView&)
{
    return "  general storage path \"" + path + "\"\n";
}

// One line per name, or what an empty list says.
std::string NameLines(const std::vector<std::string>& names, const char* what, const char* none)
{
    std::string text;
    for (const std::string& name : names)
        text += std::string("  ") + what + " \"" + name + "\"\n";
    // Even a blank name produces a line with empty quotes, so an empty text can only mean that
    // there were no names.
    return text.empty() ? none : text;
}

std::string DirectoriesText(const std::vector<std::string>& paths, const AcqCtlView&)
{
    return NameLines(paths, "path", "  no paths\n");
}

std::string ParameterSetsText(const std::vector<std::string>& names, const AcqCtlView&)
{
    return NameLines(names, "parameter set", "  no parameter sets\n");
}

std::string DeviceInfoText(const CtrlDeviceInfo& info, const AcqCtlView&)
{
    std::string text;
    for (const CTRL_PACKET__DEVICE_INFO_RECORD& record : info.records)
        text += AcqCtlText("  device type %u, device %u: \"%s\" model \"%s\" serial \"%s\"\n", record.deviceType,
                           record.deviceId, record.info.Name, record.info.Model, record.info.SerialNumber);
    // A missing map prints "none", which differs from a map that is present but empty, shown as "0
    // bytes". The temporary string behind c_str() lives until the whole expression ends, so the
    // pointer is valid during the call.
    return text + AcqCtlText("  device map: %s\n",
                             info.hasDeviceMap ? AcqCtlText("%zu bytes", info.deviceMap.size()).c_str() : "none");
}

// The bodies read by kind of packet; the others are shown as their bytes.
const std::pair<uint32_t, BODY_TEXT> kBodyTexts[] = {
    {RESPONSE__MEDIA_LIST, MediaListBody},
    {RESPONSE__MEDIA_INFO, MediaInfoBody},
    {RESPONSE__STATUS, StatusBody},
    {NOTIFICATION__STATUS, StatusBody},
    {RESPONSE__CONFIG, ConfigBody},
    {RESPONSE__LOG, Read<std::vector<CtrlLogEntry>, CtrlDecodeLog, LogText>},
    {NOTIFICATION__PROGRESS,
     Read<CTRL_PACKET__NOTIFICATION_PROGRESS, CtrlDecodeFixed<CTRL_PACKET__NOTIFICATION_PROGRESS>, ProgressLines>},
    {NOTIFICATION__PARAMETER_UPDATE, Read<CtrlParameterUpdate, CtrlDecodeParameterUpdate, ParameterUpdateText>},
    {RESPONSE__DEVICE_PARAMETERS_LIST,
     Read<std::vector<CtrlParameterUpdate>, CtrlDecodeParameterLists, ParameterListsText>},
    {RESPONSE__DEVICE_PARAMETERS, Read<CtrlParameterExchange, CtrlDecodeParameterExchange, ParameterValuesText>},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Read<std::string, CtrlDecodePath, StoragePathText>},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Read<std::vector<std::string>, CtrlDecodePathList, DirectoriesText>},
    {RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Read<std::vector<std::string>, CtrlDecodeNameList, ParameterSetsText>},
    {RESPONSE__CONFIG_LIST, ConfigListsBody},
    {RESPONSE__DEVICE_INFO, Read<CtrlDeviceInfo, CtrlDecodeDeviceInfo, DeviceInfoText>},
};

std::string Body(const CtrlResponse& response, const AcqCtlView& view, bool* readable)
{
    // An empty general reply or identity has said all in its title.
    if ((response.command == RESPONSE__GENERAL || response.command == NOTIFICATION__IDENTITY) && response.body.empty())
        return "";
    // Remains OK when no row matches the command. An unlisted kind of packet is therefore shown as
    // bytes but still counts as readable; only a decoder that failed makes the body unreadable.
    CTRL_DECODE_RESULT result = CTRL_DECODE__OK;
    for (const auto& [command, bodyText] : kBodyTexts)
    {
        // A fresh text for each row, so whatever a failed decoder left in it is dropped. The
        // command is compared first, so only the matching decoder runs. Each command has one row;
        // a second one would be tried after a failure and would overwrite its result.
        std::string text;
        if (command == response.command && (result = bodyText(response, view, &text)) == CTRL_DECODE__OK)
            return text;
    }
    *readable = result == CTRL_DECODE__OK;
    // After a failed decoding the reason comes first and the bytes after it, so the user still
    // sees what arrived.
    const std::string reason =
        result == CTRL_DECODE__OK ? "" : AcqCtlText("  body not readable (%s)\n", CtrlDecodeResultName(result));
    return reason + AcqCtlText("  body %zu bytes: %s\n", response.body.size(), Hex(response.body).c_str());
}

}  // namespace

std::string AcqCtlErrorEntryText(const CtrlErrorEntry& entry, bool verbose)
{
    // An empty string tells the caller to print no line for this entry. Otherwise the text comes
    // without indent or final line feed, which the callers add to suit their place.
    if (!entry.code && entry.text.empty())
        return "";
    const std::string who = entry.id ? AcqCtlText("node %u", entry.id) : std::string("manager");
    if (verbose)
        return AcqCtlText("error of %s %u: %u %s", entry.id ? "node" : "manager", entry.id, entry.code,
                          CtrlErrorCodeName(entry.code)) +
               (entry.text.empty() ? "" : ": " + Indented(entry.text, "    "));
    // The text says what happened; the code only when there is no text.
    const char* kind = entry.code == ERROR_CODE__NONE             ? "message"
                       : entry.code == ERROR_CODE__DEVICE_FAILURE ? "warning"
                                                                  : "error";
    // With code ERROR_CODE__DEVICE_FAILURE, id 2 and the text "no signal" this gives "warning from
    // node 2: no signal". An entry with a text but no code is a plain message, and one with a code
    // but no text shows the code's name.
    return AcqCtlText("%s from %s: ", kind, who.c_str()) +
           (entry.text.empty() ? std::string(CtrlErrorCodeName(entry.code)) : Indented(entry.text, "    "));
}

std::string AcqCtlFormatResponse(const CtrlResponse& response, const AcqCtlView& view, bool* bodyReadable)
{
    std::string text;
    if (view.verbose)
    {
        // The verbose header replaces the title and gives command, request and step as numbers, so
        // that packets can be matched to their request.
        text = AcqCtlText("%s (%u) request %u step %u from %s", CtrlCommandName(response.command), response.command,
                          response.requestId, response.step, response.sender ? "node" : "manager");
        if (response.sender)
            text += AcqCtlText(" %u", response.sender);
        text += AcqCtlText(", body %zu bytes\n", response.body.size());
    }
    else
    {
        text = Title(response);
    }
    for (const CtrlErrorEntry& entry : response.entries)
    {
        const std::string line = AcqCtlErrorEntryText(entry, view.verbose);
        if (!line.empty())
            text += "  " + line + "\n";
    }
    // Body writes this only when it falls back to the bytes and leaves it alone when it returns
    // early, so it must start as true. The caller may pass null for bodyReadable if the answer
    // does not matter.
    bool readable = true;
    text += Body(response, view, &readable);
    if (bodyReadable)
        *bodyReadable = readable;
    return text;
}

namespace
{

std::string SystemLine(const TELEMETRY_DATA__SYSTEM& system)
{
    // Both loads must be NaN to mark the final packet; with only one of them NaN the figures are
    // printed as usual. Loads are fractions: 0.5 shows as 50.0 %.
    if (std::isnan(system.processorLoad) && std::isnan(system.memoryLoad))
        return "  system: final packet\n";
    return AcqCtlText("  system: processor %.1f %%, memory %.1f %%\n", double(system.processorLoad) * 100.0,
                      double(system.memoryLoad) * 100.0);
}

std::string Timing(float milliseconds)
{
    // NaN stands for no measurement and prints as a dash. Three decimals of a millisecond show
    // single microseconds.
    return std::isnan(milliseconds) ? "-" : AcqCtlText("%.3f", double(milliseconds));
}

// The payload of a telemetry packet, when it was kept: the system loads and each device's counters.
std::string TelemetryLines(const AcqCtlStreamPacket& packet)
{
    const std::vector<uint8_t>& data = packet.data;
    // No lines are written when the payload was not kept, or for upload telemetry, whose data this
    // function does not read. The packet's first line is still printed by the caller.
    if (data.empty() || packet.telemetry.kind == TELEMETRY_KIND__UPLOAD)
        return "";
    TELEMETRY_DATA__ACQUISITION head{};
    if (packet.telemetry.kind == TELEMETRY_KIND__PROCESSING)
    {
        // A processing packet needs only the system block, and bytes beyond it are ignored, unlike
        // the exact size an acquisition packet must have.
        if (data.size() < sizeof(TELEMETRY_DATA__SYSTEM))
            return AcqCtlText("  malformed: %zu bytes, a system block needs 16\n", data.size());
        std::memcpy(&head.system, data.data(), sizeof(head.system));
        return SystemLine(head.system);
    }
    if (packet.telemetry.kind != TELEMETRY_KIND__ACQUISITION)
        return "";
    // The fixed head has to be complete before deviceCount can be read from it, so this check
    // comes ahead of the one on the full size.
    if (data.size() < sizeof(head))
        return AcqCtlText("  malformed: %zu bytes, a system block and a count need 20\n", data.size());
    std::memcpy(&head, data.data(), sizeof(head));
    // The exact match ties the device count to the bytes really present. The loop below relies on
    // it: without it, a large count would make the copies read past the end of data.
    if (data.size() != TelemetryAcquisitionSize(head.deviceCount))
        return AcqCtlText("  malformed: %zu bytes for %u devices\n", data.size(), head.deviceCount);
    std::string text = SystemLine(head.system);
    for (uint32_t k = 0; k < head.deviceCount; ++k)
    {
        TELEMETRY_DATA__DEVICE entry;
        // Copied out and not read in place, because a record within a byte vector need not be
        // aligned for its type. Record k starts after the head and k whole records: with a head of
        // 20 bytes, record 2 is at 20 plus twice the record size.
        std::memcpy(&entry, data.data() + sizeof(head) + size_t(k) * sizeof(entry), sizeof(entry));
        // One reserved value means that there is no buffer count to report; it prints as a dash so
        // that it is not taken for a real number.
        const std::string freeBuffers =
            entry.freeBuffers == TELEMETRY_FINAL_FREE_BUFFERS ? "-" : std::to_string(entry.freeBuffers);
        // The five timings are labelled by position: 0 buffer, 1 compression, 2 write, 3 preview,
        // 4 processing. Device type 1 is named a sensor and any other a camera.
        text += AcqCtlText("  %s %u: frames %" PRIu64 ", lost %s, other %" PRIu64
                           ", free buffers %s, ms buffer %s compression %s write %s preview %s processing %s\n",
                           entry.deviceType == 1 ? "sensor" : "camera", entry.globalDeviceID, entry.frames,
                           TelemetryLostFramesText(entry.lostFrames).c_str(), entry.otherLosses, freeBuffers.c_str(),
                           Timing(entry.timings[0]).c_str(), Timing(entry.timings[1]).c_str(),
                           Timing(entry.timings[2]).c_str(), Timing(entry.timings[3]).c_str(),
                           Timing(entry.timings[4]).c_str());
    }
    return text;
}

}  // namespace

std::string AcqCtlFormatStreamPacket(const AcqCtlStreamPacket& packet)
{
    // The type in the prefix tells which part of the packet applies: telemetry here, and the frame
    // header below for every other type.
    if (packet.prefix.type == STREAM_PACKET__TELEMETRY)
        return AcqCtlText("telemetry kind %u, %u data bytes\n", packet.telemetry.kind, packet.prefix.dataLength) +
               TelemetryLines(packet);
    const STREAM_FRAME_HEADER& frame = packet.frame;
    // The end of a request needs both signs: the mark in the low byte of format, whatever the
    // higher bits hold, and no data. A packet with the mark but with data is printed as an
    // ordinary frame.
    return AcqCtlText(
        "frame type %u device %u stream %" PRIu64 " number %" PRIu64 " timestamp %" PRIu64
        " %ux%u format 0x%x, %u data bytes%s\n",
        frame.deviceType, frame.device, frame.streamId, frame.frameNumber, frame.timestamp, frame.width, frame.height,
        frame.format, packet.prefix.dataLength,
        (frame.format & 0xFF) == STREAM_FORMAT__END_OF_REQUEST && !packet.prefix.dataLength ? " (end of request)" : "");
}

std::string AcqCtlStatusWordsText()
{
    // The flag words are written out by hand and have to be kept in step with the ones StatusBytes
    // prints; a flag added there needs its line here.
    std::string text =
        "States: OFFLINE (not connected to the manager), IDLE, PREVIEW, RECORDING, PLAYBACK, UPLOAD, EXPORT,\n"
        "PROCESS (the work in hand), ERROR (the node failed; acqctl log says why). The cluster's state is the\n"
        "nodes' common state. Flags, shown when set:\n"
        "  powered / not powered: the cameras are powered on (power on) or not\n"
        "  clock running: the cameras' common clock runs\n"
        "  waiting for trigger: a triggered recording waits for its trigger\n"
        "  triggered recording: the trigger came; the recording ends after its post-trigger time\n"
        "  recording storage unavailable, recording storage full: a recording disk is missing, has no room left\n"
        "  general storage full: the general storage has no room left\n"
        "  capture processor loaded: the capture-processing plugin is loaded (recordings --mode processor|both)\n"
        "  post processor available: the post-processing plugin loads (process can run)\n"
        "Compression low/medium/high: whether each level of JPEG, H.264 and H.265 can be recorded:\n";
    // Taken from the same table as the status output, so a word and its meaning cannot drift
    // apart.
    for (const CAPABILITY_WORD& word : kCapabilityWords)
        text += AcqCtlText("  %s: %s\n", word.word, word.meaning);
    // These device words are the ones DeviceFlags prints, also repeated by hand, and "idle" is its
    // word for a device with no flag set.
    text += "Cameras, by global number: idle, or running (capturing), streaming (a client stream runs),\n"
            "changes pending (deferred values wait for apply), not detected (configured but not found at power-on).\n"
            "Storage: the free share of each node's recording and general storage, and the recording time left.\n"
            "With every node offline no flag is set and the cameras are not shown: no node reports them.\n";
    return text;
}
