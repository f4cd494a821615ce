/*
 * Holds acqctl's command table and prints the help from it. AcqCtlFindCommand gives the row for a
 * name; its kind says how the command runs, its request code and body builder what is sent. The
 * same rows supply the command list of AcqCtlUsage and the text of AcqCtlCommandHelp, so a row
 * added to the table shows in both without further edits. Some help strings are built at start-up
 * and must exist before the table that points into them. After that nothing changes: the functions
 * read the constant table and keep no state of their own.
 */
#include "tools/acqctl/AcqCtlCommands.h"

#include "tools/acqctl/AcqCtlBuilders.h"
#include "tools/acqctl/AcqCtlConfig.h"
#include "tools/acqctl/AcqCtlExportCount.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlPlayback.h"
#include "tools/acqctl/AcqCtlRecording.h"
#include "tools/acqctl/AcqCtlStream.h"

namespace
{

// Media commands: the location is the argument before the media path (mediaArgument).
const char* const kMediaPath =
    "The media path is media/recording/scene as media-list prints it after \"id\" (GUIDs), or the same levels by\n"
    "their names (Demo/Take/Raw), or a scene name alone when it is unique.\n";

// The export's details; the containers and compressions come from their lists.
std::string ExportDetails()
{
    // The container and compression names are spliced in from the export code's lists, so these
    // two places follow a change there by themselves. The rest is fixed text: a new container or
    // compression also needs the sentences on what each container takes edited by hand. The
    // closing paragraph on media paths repeats kMediaPath word for word, because a row has room
    // for one details pointer only; change both together.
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
// The table keeps only the c_str() of this string, so it needs static storage and must stay
// unmodified. It also has to stand above kCommands: objects of one source file are initialised in
// the order they are defined, and a table built first would take a pointer from a string not yet
// constructed. The functions behind it run before main, so they cannot count on anything main sets
// up.
const std::string kExportDetails = ExportDetails();

// Built at start-up for the same reason as the export text: the status words come from a function,
// not from a literal. That text is followed directly by "example:", so it has to end with a line
// break for the example to start on its own line. This string too must stay above the table that
// points into it.
const std::string kStatusDetails =
    "The cluster state, each node's state and data-stream address, the cameras' states and the storage left.\n" +
    AcqCtlStatusWordsText() + "example: acqctl status\n";

// Row order matters: the usage text lists the commands in this order, and both lookups return the
// first match. A row may stop early; details is then "" and mediaArgument -1, so a row with a
// media path must spell out its details before the index. In "export recording Demo/Take/Raw
// /tmp/export ..." argument 0 is the location and argument 1 the path, hence the 1 in each media
// row. Only the builder may be nullptr: the help code reads name, arguments, help and details
// without a check, so an unused text is "".
const std::vector<AcqCtlCommand> kCommands = {
    {"status", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_STATUS, "", "cluster status", nullptr, kStatusDetails.c_str()},
    {"config", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GET_CONFIG, "", "cluster configuration summary", nullptr,
     "Cluster name, node count and the cameras of each node, from the manager's global.cfg.\n"},
    {"log", ACQCTL_KIND__REQUEST, CTRL_REQUEST__LOG_GET, "", "logs of every node and of the manager", nullptr},
    {"quit", ACQCTL_KIND__REQUEST, CTRL_REQUEST__QUIT, "", "ask every node to quit", nullptr,
     "The nodes end (exit code 10); the manager keeps running until a recovery datagram ends it:\n"
     "  acqctl recover manager 1\n"},
    {"power", ACQCTL_KIND__REQUEST, CTRL_REQUEST__SET_POWER_STATE, "on|off", "power the capture devices",
     AcqCtlBuildOnOff,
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
     "parameter lists of the devices of a type, as trees of groups and settings", AcqCtlBuildDeviceType,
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
     "saved parameter sets of a device type", AcqCtlBuildDeviceType},
    {"media-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__MEDIA_GET_LIST, "recording|general",
     "recorded media as a tree with scene flags and media IDs", AcqCtlBuildLocation,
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
     AcqCtlBuildPath},
    {"path-list", ACQCTL_KIND__REQUEST, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, "<base path>",
     "directories under a base path", AcqCtlBuildPath},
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
     AcqCtlBuildDebug},
    {"send", ACQCTL_KIND__REQUEST, 0, "<code> [hex body]", "any request code a client may send, with a raw body",
     AcqCtlBuildRaw},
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

}  // namespace

// Hands out the table itself, not a copy, so references and pointers to its rows stay valid until
// the program ends. The table is filled during start-up; a static initialiser in another source
// file must not call this, since the order between source files is not fixed and it could meet a
// table not yet built.
const std::vector<AcqCtlCommand>& AcqCtlCommands()
{
    return kCommands;
}

// The result points into the constant table: the caller does not own it, must not free it and may
// keep it while the program runs. An unknown name gives null, which has to be checked before the
// row is used.
const AcqCtlCommand* AcqCtlFindCommand(const std::string& name)
{
    // The comparison is between a std::string and a C string, so it compares characters, not
    // addresses. It takes the exact, full name: "Status" or "stat" does not find "status". If two
    // rows had the same name, the later one could never be reached from here.
    for (const AcqCtlCommand& command : kCommands)
        if (name == command.name)
            return &command;
    // An empty name ends up here as well, because no row has an empty one.
    return nullptr;
}

// Goes the opposite way to AcqCtlFindCommand, from a request code to a name. The result is a copy,
// so the caller may change or keep it. An empty string is a normal answer, not a failure: "send"
// can carry codes that no row lists, and a caller that prints the name needs a fallback for them.
std::string AcqCtlCommandNameOf(uint32_t request)
{
    // Rows without a fixed code ("send" and those of kind ACQCTL_KIND__LOCAL) store 0. Looking up
    // 0 therefore gives the name of the first row holding 0, not an empty string. If two rows are
    // ever given the same request, the upper one supplies the name, so put the row whose name
    // should be shown first.
    for (const AcqCtlCommand& command : kCommands)
        if (command.request == request)
            return command.name;
    // Reached only when no row has the code, which leaves the empty string free to mean "no
    // command".
    return "";
}

// Writes fixed text for the options and exit codes around a command list made from the table. Only
// the middle part follows the table; a new option or exit code has to be added to the literals by
// hand.
void AcqCtlUsage(std::ostream& out)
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
    // Every row is listed, whatever its kind, so a command cannot be in the table and be missing
    // from the help.
    for (const AcqCtlCommand& command : kCommands)
    {
        // The chain starts with a std::string because two C strings cannot be added. The brackets
        // around the condition are needed as well, since + binds tighter than ?:. The blank is
        // added only when there are arguments, so a name alone gets no trailing one here.
        std::string line = std::string("  ") + command.name + (command.arguments[0] ? " " : "") + command.arguments;
        // The help texts start in column 44, counted from 0. The left part of media-info is 43
        // characters long (2 for the indent, 10 for the name, 1 blank, 30 for the arguments), so
        // it is padded by one and its help follows on the same line. That of playback-start has
        // 47, so a line break and 44 blanks come after it and the help starts on the next line, in
        // the same column. A left part of exactly 44 would stay on the line with no blank before
        // its help.
        if (line.size() > 44)
            line += "\n" + std::string(44, ' ');
        else
            line.resize(44, ' ');
        // By now the line, or its second half after a break, is exactly as wide as the column, so
        // the help needs no separator. A help text containing a line break would continue at the
        // left edge, because only its start is aligned.
        out << line << command.help << "\n";
    }
    // Scripts can tell the cases apart by these codes: 2 promises that nothing was sent, while
    // after 3 a request may already have reached the manager. 130 is the shell's usual 128 plus
    // the signal number for Ctrl-C (SIGINT is 2), and SIGTERM is reported with the same number.
    // The values are literals here and have to agree with those the program returns.
    out << "exit codes: 0 done; 1 the request failed (the nodes' or the manager's error texts are printed);\n"
           "  2 wrong command line (nothing was sent); 3 no connection, a reply that cannot be read, or no reply\n"
           "  (or no end of the operation) within --timeout-ms; 130 Ctrl-C or SIGTERM stopped what acqctl had\n"
           "  started (an upload, export, post-processing or --for recording: what was kept is printed; a second\n"
           "  one leaves at once) or the reading of a data stream\n";
}

// Takes a row, not a name, so the caller has to look it up and deal with an unknown command first.
// It prints one command in full, where AcqCtlUsage gives only the short help line and leaves the
// details out.
void AcqCtlCommandHelp(const AcqCtlCommand& command, std::ostream& out)
{
    // The details are written as they stand, with no line break added, so each details text has to
    // end with its own. A row without details adds nothing after its help line: for path-get the
    // output is the usage line and "general storage path".
    out << "usage: acqctl " << command.name << (command.arguments[0] ? " " : "") << command.arguments << "\n"
        << command.help << "\n"
        << command.details;
}
