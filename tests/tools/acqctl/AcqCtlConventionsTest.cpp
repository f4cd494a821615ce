// acqctl's command-line habits: help for the program and for each command, the version, options
// before or after the command as --opt=value or --opt value, the dry run, and the exit codes with the
// messages that go with them; the readable default text of replies and its verbose form; media found
// by names; the progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "Eventually.h"
#include "tools/acqctl/AcqCtl.h"
#include "tools/acqctl/AcqCtlProgressLine.h"

namespace
{

// Runs acqctl inside the test process: the command-line table passes argument lists to AcqCtlMain
// and compares the exit code and the text left in two string streams. The reply tables skip the
// command line: small helpers encode a status, progress report or other body into a CtrlResponse,
// and AcqCtlFormatResponse turns it back into text under a chosen view. The media and
// remaining-time tests call their functions directly on values built here. The progress test feeds
// texts to AcqCtlProgressLine objects and reads back what reached their streams, so there the
// order of calls and the lifetime of the objects matter.
struct Convention
{
    // Names the row in a failure through SCOPED_TRACE, since the rows share the same assertion
    // lines.
    const char* what;
    // The words after the program's name; an empty list is acqctl called with nothing at all.
    std::vector<std::string> arguments;
    int exitCode;
    // Matched as a substring, so a row pins the part it is about and leaves the rest of the text
    // free to change. Where a row ends its text with a newline, the end of that line is pinned
    // too.
    const char* out;  // expected in the standard output ("" when nothing is)
    // Matched like out: a part of the text when given, and an empty stream when "".
    const char* err;  // expected in the standard error
};

// A row passes when the exit code matches and both streams hold what it names. Usage errors
// therefore have to leave the standard output empty, and successful calls must not write to the
// standard error.
TEST(AcqCtlConventions, CommandLineTable)
{
    // Used by the last row alone, the one that tries to connect and so ends with the no-answer
    // code instead of a usage error.
    const std::string refused = "--port=" + std::to_string(1);  // nothing listens there: refused at once
    // Rows come in contrasting pairs: "power --help" prints help, but after "--" the same word is
    // the path to set; "--dry" is enough for --dry-run, while "--ver" fits both --version and
    // --verbose and is refused. The dry runs print the request's name, number and body size
    // without a connection, which is why a media path by names passes there with no media list to
    // look it up in.
    const Convention table[] = {
        {"help", {"-h"}, ACQCTL_EXIT__OK, "usage: acqctl [options] <command> [arguments]\n", ""},
        {"long help", {"--help"}, ACQCTL_EXIT__OK, "exit codes: 0 done; 1 the request failed", ""},
        {"help lists options", {"help"}, ACQCTL_EXIT__OK, "  --dry-run ", ""},
        {"help of a command", {"help", "export"}, ACQCTL_EXIT__OK, "usage: acqctl export <location> <media path>", ""},
        {"--help after a command", {"power", "--help"}, ACQCTL_EXIT__OK, "usage: acqctl power on|off\n", ""},
        {"-h after a command", {"playback", "-h"}, ACQCTL_EXIT__OK, "--save <directory>: read the nodes'", ""},
        {"version", {"--version"}, ACQCTL_EXIT__OK, "acqctl 4.", ""},
        {"no command", {}, ACQCTL_EXIT__USAGE, "", "acqctl --help lists the commands"},
        {"unknown command", {"frobnicate"}, ACQCTL_EXIT__USAGE, "", "unknown command \"frobnicate\""},
        {"unknown help", {"help", "frobnicate"}, ACQCTL_EXIT__USAGE, "", "unknown command"},
        {"unknown option before the command", {"--bogus", "status"}, ACQCTL_EXIT__USAGE, "", "unknown option --bogus"},
        {"unknown option after the command", {"status", "--bogus"}, ACQCTL_EXIT__USAGE, "", "unknown option --bogus"},
        {"unknown short option", {"-x", "status"}, ACQCTL_EXIT__USAGE, "", "unknown option -x"},
        {"a command's option elsewhere", {"status", "--jpeg"}, ACQCTL_EXIT__USAGE, "", "status takes no option --jpeg"},
        {"unambiguous prefix", {"--dry", "status", "--ho=10.1.2.3"}, ACQCTL_EXIT__OK, "to 10.1.2.3:5555\n", ""},
        {"prefix of a command's option",
         {"--dry-run", "recording-start", "M", "R", "S", "--fo", "2"},
         ACQCTL_EXIT__OK,
         "then RECORDING_STOP after 2 s\n",
         ""},
        {"ambiguous prefix",
         {"--ver", "status"},
         ACQCTL_EXIT__USAGE,
         "",
         "option --ver is ambiguous: --version --verbose"},
        {"option without value", {"status", "--timeout-ms"}, ACQCTL_EXIT__USAGE, "", "--timeout-ms needs a value"},
        {"bad number", {"--timeout-ms=soon", "status"}, ACQCTL_EXIT__USAGE, "", "--timeout-ms: bad value soon"},
        {"port out of range", {"--port", "70000", "status"}, ACQCTL_EXIT__USAGE, "", "--port: bad value 70000"},
        {"host not an address", {"--host=manager", "status"}, ACQCTL_EXIT__USAGE, "", "an IPv4 address"},
        {"wrong arguments", {"power", "maybe"}, ACQCTL_EXIT__USAGE, "", "usage: acqctl power on|off"},
        {"dry run",
         {"--dry-run", "status"},
         ACQCTL_EXIT__OK,
         "dry run: GET_STATUS (100), 0 body bytes, to 127.0.0.1:5555\n",
         ""},
        {"options after the command",
         {"status", "--dry-run", "--host=10.1.2.3", "--port", "6000"},
         ACQCTL_EXIT__OK,
         "to 10.1.2.3:6000\n",
         ""},
        {"-- ends the options",
         {"--dry-run", "path-set", "--", "--help"},
         ACQCTL_EXIT__OK,
         "GENERAL_STORAGE_PATH_SET (133), 2048 body bytes",
         ""},
        {"a command's option as --opt=value",
         {"--dry-run", "recording-start", "M", "R", "S", "--container=mp4", "--compression", "h264", "--for=2.5"},
         ACQCTL_EXIT__OK,
         "then RECORDING_STOP after 2.5 s\n",
         ""},
        {"--for needs a time",
         {"--dry-run", "recording-start", "M", "R", "S", "--for", "0"},
         ACQCTL_EXIT__USAGE,
         "",
         "--for needs seconds above 0"},
        {"unknown format option",
         {"--dry-run", "recording-start", "M", "R", "S", "--colour", "red"},
         ACQCTL_EXIT__USAGE,
         "",
         "unknown option --colour"},
        {"media by names, export to the end",
         {"--dry-run", "export", "recording", "Demo/Take/Raw", "/x", "0", "end", "all", "png"},
         ACQCTL_EXIT__OK,
         "EXPORT_START (127), 2764 body bytes",
         ""},
        {"names are looked up when sent",
         {"--dry-run", "media-info", "recording", "Demo/Take/Raw"},
         ACQCTL_EXIT__OK,
         "MEDIA_GET_INFO (121), 52 body bytes",
         ""},
        {"mp4 names its missing compression",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "mp4"},
         ACQCTL_EXIT__USAGE,
         "",
         "mp4 files take compression=jpg, h264 or h265"},
        {"png files are pictures as they are",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "png", "compression=h265"},
         ACQCTL_EXIT__USAGE,
         "",
         "png files take compression=none (none is the default)"},
        {"y4m files are pictures as they are",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "y4m", "compression=jpg"},
         ACQCTL_EXIT__USAGE,
         "",
         "y4m files take compression=none (none is the default)"},
        {"tif files as they are or LZW",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "tif", "compression=jpg"},
         ACQCTL_EXIT__USAGE,
         "",
         "tif files take compression=none or lzw (none is the default)"},
        {"tif takes LZW",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "tif", "compression=lzw"},
         ACQCTL_EXIT__OK,
         "EXPORT_START (127)",
         ""},
        {"the recording's spelling in an export",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "jpg", "compression=jpeg"},
         ACQCTL_EXIT__OK,
         "EXPORT_START (127)",
         ""},
        {"the export's spellings in a recording",
         {"--dry-run", "recording-format", "--compression", "jpg"},
         ACQCTL_EXIT__OK,
         "SET_RECORDING_MODE",
         ""},
        {"a recording holds no LZW frames",
         {"--dry-run", "recording-format", "--compression", "lzw"},
         ACQCTL_EXIT__USAGE,
         "",
         "--compression"},
        {"jpg files are JPEG",
         {"--dry-run", "export", "recording", "0/0/0", "/x", "0", "10", "all", "jpg", "compression=h264"},
         ACQCTL_EXIT__USAGE,
         "",
         "jpg files take compression=jpg (jpg is the default)"},
        {"media path of four levels",
         {"--dry-run", "media-info", "recording", "a/b/c/d"},
         ACQCTL_EXIT__USAGE,
         "",
         "expected a media path: media[/recording[/scene]]"},
        {"playback creates its stream",
         {"--dry-run", "playback", "--jpeg", "--save", "/tmp/x", "1,0,-,500000"},
         ACQCTL_EXIT__OK,
         "request 1: camera 1 [0, end) step 500000 flags create period 0 ms\n",
         ""},
        {"playback --save needs a directory",
         {"playback", "1,0,-,5", "--save"},
         ACQCTL_EXIT__USAGE,
         "",
         "--save needs a value"},
        {"stream of a node", {"--dry-run", "stream", "2"}, ACQCTL_EXIT__OK, "the data stream of node 2", ""},
        {"stream at an address",
         {"--dry-run", "stream", "10.0.0.2:5602", "5"},
         ACQCTL_EXIT__OK,
         "the data stream of 10.0.0.2:5602",
         ""},
        {"stream at a bad address", {"stream", "node2:5602"}, ACQCTL_EXIT__USAGE, "", "not an address:port"},
        {"stream-start checked",
         {"--dry-run", "stream-start", "1", "camera", "1", "1", "full", "jpeg", "5", "/tmp/p"},
         ACQCTL_EXIT__OK,
         "STREAM_START (107) of camera 1, then 5 frames from node 1's data stream",
         ""},
        {"the export's spellings in a stream",
         {"--dry-run", "stream-start", "1", "camera", "1", "1", "full", "jpg", "5", "/tmp/p"},
         ACQCTL_EXIT__OK,
         "STREAM_START (107) of camera 1, then 5 frames from node 1's data stream",
         ""},
        {"a stream holds no LZW frames",
         {"--dry-run", "stream-start", "1", "camera", "1", "1", "full", "lzw", "5", "/tmp/p"},
         ACQCTL_EXIT__USAGE,
         "",
         "raw|jpeg"},
        {"listen checked", {"--dry-run", "listen", "3"}, ACQCTL_EXIT__OK, "notifications of 3 s", ""},
        {"rec-info checked", {"--dry-run", "rec-info", "/x"}, ACQCTL_EXIT__OK, "recorded files in /x", ""},
        {"recover checked", {"--dry-run", "recover", "manager", "1"}, ACQCTL_EXIT__OK, "recovery code 1", ""},
        {"no connection",
         {refused, "--timeout-ms=500", "status"},
         ACQCTL_EXIT__NO_ANSWER,
         "",
         "cannot connect to 127.0.0.1:1"},
    };
    // The streams are made anew for each row, so no text carries over and rows can be added or
    // moved freely.
    for (const Convention& test : table)
    {
        SCOPED_TRACE(test.what);
        std::ostringstream out, err;
        // Both streams are printed on a wrong exit code, because the message acqctl gave usually
        // tells why it chose another one.
        EXPECT_EQ(AcqCtlMain(test.arguments, out, err), test.exitCode) << out.str() << err.str();
        // An empty text needs its own branch: find("") succeeds at position 0 of any string, so
        // the substring check would pass even when unwanted output appeared.
        if (test.out[0])
            EXPECT_NE(out.str().find(test.out), std::string::npos) << out.str();
        else
            EXPECT_EQ(out.str(), "");
        // The same split for the error stream; a stray warning on a successful call fails here.
        if (test.err[0])
            EXPECT_NE(err.str().find(test.err), std::string::npos) << err.str();
        else
            EXPECT_EQ(err.str(), "");
    }
    // Every command has its help.
    for (const AcqCtlCommand& command : AcqCtlCommands())
    {
        // Walks acqctl's own command list, so a command added there is tested without a new row in
        // the table.
        std::ostringstream out, err;
        EXPECT_EQ(AcqCtlMain({"help", command.name}, out, err), ACQCTL_EXIT__OK) << command.name;
        // rfind with position 0 can match only at the very start, so the result is 0 when the help
        // begins with this usage line and npos when anything comes before it.
        EXPECT_EQ(out.str().rfind(std::string("usage: acqctl ") + command.name, 0), 0u) << out.str();
    }
}

// Wraps a status in a packet as the manager would send it: sender left at its default, one entry
// with result 0. The caller picks the command, so the same status serves as a reply and as a
// notification.
CtrlResponse StatusPacket(uint32_t command, const CtrlClusterStatus& status)
{
    CtrlResponse response;
    response.command = command;
    // The verbose rows look for "request 7", so this number and their expected texts change
    // together.
    response.requestId = 7;
    response.entries = {{0, 0, ""}};
    // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(CtrlEncodeClusterStatus(status, &response.body));
    return response;
}

CtrlResponse ProgressPacket(float value)
{
    CtrlResponse response;
    response.command = NOTIFICATION__PROGRESS;
    response.entries = {{0, 0, ""}};
    // Two storage rows follow the value. The FLT_MAX in the first is what the verbose view must
    // print as "remaining unlimited"; the default view of an export must not mention storage at
    // all.
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PROGRESS{value, {{0, 0.5f, FLT_MAX}, {1, 1.0f, 0.0f}}}, &response.body);
    return response;
}

// One packet under one view, with the parts its text must and must not hold. The absent parts
// prove that the default view really leaves out names and numbers meant for the verbose one.
struct Shown
{
    const char* what;
    CtrlResponse response;
    // First whether the text is verbose, then the request that was sent, 0 for none. The request
    // changes the reading: the same status fills several lines after GET_STATUS and one line after
    // RECORDING_START.
    AcqCtlView view;
    std::vector<const char*> expected;
    // Texts that would betray the wrong form, such as "3402823", the leading digits of FLT_MAX
    // printed as a plain number.
    std::vector<const char*> absent;
};

// What the default view shows in words, and the verbose view in numbers.
TEST(AcqCtlConventions, ReadableAndVerboseTextTable)
{
    CtrlClusterStatus status;
    status.head.state = RECORDING;
    status.head.powered = 1;
    status.head.clockActive = 1;
    // The first index is the codec in the order JPEG, H.264, H.265, the second the level low,
    // medium, high. So 1 and 2 here give "JPEG yes/over capacity/no", and the unknown mark in
    // [1][2] gives "H.264 no/no/unknown".
    status.head.compression[0][0] = 1;
    status.head.compression[0][1] = 2;
    status.head.compression[1][2] = COMPRESSION_CAPABILITY__UNKNOWN;
    // Parallel lists with one place per camera, counted from camera 1. Camera 1 has running and
    // streaming set, shown as "1:RS--"; camera 3 has deferred and placeholder set, shown as
    // "3:--DP" or "changes pending+not detected".
    CtrlDeviceFlags cameras;
    cameras.running = {1, 1, 0};
    cameras.streaming = {1, 0, 0};
    cameras.deferred = {0, 0, 1};
    cameras.placeholder = {0, 0, 1};
    // The second device type has no devices, and the default view must then leave its word
    // "sensors" out.
    status.types = {cameras, CtrlDeviceFlags{}};
    // The braces zero the members that are not set below.
    CLUSTER_NODE_ENTRY node{};
    node.node = 1;
    node.state = RECORDING;
    // The first part of the address sits in the lowest byte: 0x0A is 10, then 0, 0 and 0x02, which
    // prints as 10.0.0.2.
    node.streamAddress = 0x0200000A;  // 10.0.0.2
    node.streamPort = 5601;
    status.nodes = {node};
    // 13151 s is 3 h (10800 s) and 39 min (2340 s) with 11 s over; the words drop the seconds and
    // the verbose view keeps 13151.0.
    status.summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 0.25f, 13151.0f};
    // With 0 s remaining the expected line ends right after "100.0% free", with no time behind it.
    status.summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 1.0f, 0.0f};
    // An entry is node, result and text. Result 0 is no error and gets no line; result 1 is a
    // tolerated failure, called a warning in words and spelled out with its number when verbose.
    status.errors = {{0, 0, ""}, {1, 1, "Camera 3: not detected"}};
    // A copy, so the rows on limited storage keep their 13151 s while this one differs in a single
    // field.
    CtrlClusterStatus unlimited = status;
    unlimited.summary[0].remainingSeconds = FLT_MAX;

    CtrlResponse failure;
    failure.command = RESPONSE__GENERAL;
    failure.requestId = 7;
    // Three outcomes in one reply: node 0 fine, node 1 failed with its own text, node 2 with code
    // 130 and no text. The words for 130 must come from acqctl, "not responding", and the number
    // itself may appear only in the verbose view.
    failure.entries = {{0, 0, ""}, {1, 2, "Cannot start preview - capture devices are off"}, {2, 130, ""}};

    // Expected parts that begin with two spaces and end with a newline pin a whole line. The row
    // for a status after another request holds its line break inside one part, which proves that
    // the state line follows the title directly.
    const Shown table[] = {
        {"status in words",
         StatusPacket(RESPONSE__STATUS, status),
         {false, CTRL_REQUEST__GET_STATUS},
         {"cluster status\n", "  state RECORDING; powered, clock running\n",
          "  compression low/medium/high: JPEG yes/over capacity/no, H.264 no/no/unknown, H.265 no/no/no\n",
          "  cameras: 1 running+streaming, 2 running, 3 changes pending+not detected\n",
          "  node 1: RECORDING, data stream 10.0.0.2:5601\n", "  recording storage: 25.0% free, 3 h 39 min left\n",
          "  general storage: 100.0% free\n", "  status warning from node 1: Camera 3: not detected\n"},
         {"RESPONSE__STATUS", "sensors", "powered 1"}},
        {"status in numbers",
         StatusPacket(RESPONSE__STATUS, status),
         {true, CTRL_REQUEST__GET_STATUS},
         {"RESPONSE__STATUS (201) request 7 step 0 from manager", "powered 1, clock 1",
          "device type 0: 3 devices [1:RS--] [2:R---] [3:--DP]", "free 25.0%, remaining 13151.0 s",
          "status error of node 1: 1 device failure tolerated: Camera 3: not detected"},
         {}},
        {"no data rate: unlimited",
         StatusPacket(NOTIFICATION__STATUS, unlimited),
         {false, CTRL_REQUEST__GET_STATUS},
         {"cluster status update\n", "  recording storage: 25.0% free, unlimited left\n"},
         {"3402823"}},
        {"unlimited when verbose",
         StatusPacket(NOTIFICATION__STATUS, unlimited),
         {true, 0},
         {"remaining unlimited\n"},
         {"3402823"}},
        {"status after another request: one line",
         StatusPacket(RESPONSE__STATUS, status),
         {false, CTRL_REQUEST__RECORDING_START},
         {"cluster status\n  state RECORDING; powered, clock running; node 1: RECORDING\n"},
         {"compression"}},
        {"recording progress is elapsed time",
         ProgressPacket(5149.226f),
         {false, CTRL_REQUEST__RECORDING_START},
         {"  recording 5.1 s\n"},
         {"%"}},
        {"a recording's progress seen by listen", ProgressPacket(5149.226f), {false, 0}, {"recording 5.1 s"}, {"%"}},
        {"export progress is a fraction",
         ProgressPacket(0.45f),
         {false, CTRL_REQUEST__EXPORT_START},
         {"  export progress 45.0%\n"},
         {"storage"}},
        {"verbose progress keeps the storage",
         ProgressPacket(0.45f),
         {true, CTRL_REQUEST__UPLOAD_START},
         {"NOTIFICATION__PROGRESS (300)", "upload progress 45.0%", "remaining unlimited"},
         {}},
        {"errors as texts",
         failure,
         {false, CTRL_REQUEST__PREVIEW_START},
         {"failed\n", "  error from node 1: Cannot start preview - capture devices are off\n",
          "  error from node 2: not responding\n"},
         {"RESPONSE__GENERAL", "130"}},
        {"errors with their codes",
         failure,
         {true, CTRL_REQUEST__PREVIEW_START},
         {"RESPONSE__GENERAL (200) request 7",
          "  error of node 1: 2 request failed: Cannot start preview - capture devices are off\n",
          "  error of node 2: 130 not responding\n"},
         {}},
    };
    for (const Shown& test : table)
    {
        SCOPED_TRACE(test.what);
        // Formatted once per row, then searched for the wanted and the unwanted parts, so both
        // checks see the same text.
        const std::string text = AcqCtlFormatResponse(test.response, test.view);
        for (const char* part : test.expected)
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        // Some verbose rows name nothing here, and the loop then checks nothing.
        for (const char* part : test.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

// Builds a successful reply around a body. The sender stands both in the packet and in its entry;
// in the default text sender 2 gives "from node 2" and sender 0 adds nothing to the title.
CtrlResponse Reply(uint32_t command, uint32_t sender, std::vector<uint8_t> body)
{
    CtrlResponse response;
    response.command = command;
    response.requestId = 7;
    response.sender = sender;
    response.entries = {{sender, 0, ""}};
    response.body = std::move(body);
    return response;
}

// Encodes one device's parameter list: a record naming the device, the tokens in order, then a
// closing token. Lists built this way can be put one after another in a single body.
std::vector<uint8_t> ParameterListBody(uint32_t deviceType, uint32_t deviceId,
                                       const std::vector<CtrlParamToken>& tokens)
{
    std::vector<uint8_t> body;
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE{deviceType, deviceId}, &body);
    for (const CtrlParamToken& token : tokens)
        EXPECT_TRUE(CtrlEncodeParamToken(token, &body));
    // A default token closes the list. In a body of two lists it stands between the last setting
    // of one and the device record of the next; with no tokens given, it directly follows the
    // record.
    EXPECT_TRUE(CtrlEncodeParamToken(CtrlParamToken{}, &body));
    return body;
}

// Compares the entire text, unlike Shown, so a moved figure, an extra line or a changed blank
// fails the row.
struct InFull
{
    const char* what;
    CtrlResponse response;
    // Goes into the view with request 0, so these texts do not depend on any request that was
    // sent.
    bool verbose;
    std::string text;  // the whole text; verbose: what follows the header line
    // What the formatter must report about the body. It is false where decoding failed and the
    // text gives the reason; a packet of unknown kind also shows bytes but still counts as
    // readable.
    bool readable;
};

// Every kind of reply body, text for text: which figure stands where, what an empty list says, and a
// body that does not decode shown as bytes.
TEST(AcqCtlConventions, ReplyBodiesInFullTable)
{
    // Place 0 holds the cluster's total and place n the count of node n, so 3, 2, 1 reads "3 in
    // the cluster; node 1: 2, node 2: 1".
    CTRL_PACKET__CONFIG_TYPE_ROW row{};
    row.deviceCount[0] = 3;
    row.deviceCount[1] = 2;
    row.deviceCount[2] = 1;
    std::vector<uint8_t> nodeConfigBody, clusterConfigBody;
    // ASSERT stops the test here if encoding fails; otherwise the rows below would fail on an
    // empty body and hide the cause. The node's form also carries a version and a data stream
    // address, which the cluster's form below lacks.
    ASSERT_TRUE(CtrlEncodeNodeConfig(
        {.version = CTRL_NODE_VERSION, .nodeCount = 2, .clusterName = "Studio", .rows = {row}}, &nodeConfigBody));
    // Sent under the same RESPONSE__CONFIG as the node's form, but from sender 0; its text has
    // neither version nor address.
    ASSERT_TRUE(CtrlEncodeClusterConfig({.nodeCount = 2, .clusterName = "Studio", .rows = {row}}, &clusterConfigBody));

    CtrlParameterExchange exchange;
    exchange.deviceType = 1;
    // Device 3 has two values and device 4 none, which must still print as "device 4:". One value
    // is made from an integer and the other from 1.0; both print without decimals, as "12=7 13=1".
    exchange.groups = {{3, {{12, LongDouble(7)}, {13, LongDouble(1.0)}}}, {4, {}}};
    std::vector<uint8_t> exchangeBody;
    ASSERT_TRUE(CtrlEncodeParameterExchange(exchange, &exchangeBody));
    // Gives the line "5 "Gain" = 2 [0 .. 10] flags 0x0": id, name, value, range, and the flags
    // left at their default.
    CtrlParamToken gain;
    gain.kind = PARAM_TOKEN__SETTING;
    gain.id = 5;
    gain.name = "Gain";
    gain.valueType = DPT_INT;
    gain.value = LongDouble(2);
    gain.minimum = LongDouble(0);
    gain.maximum = LongDouble(10);
    std::vector<uint8_t> listsBody = ParameterListBody(0, 3, {gain});
    // An empty list for another device type, so the row also proves that a list without settings
    // still prints its device line.
    const std::vector<uint8_t> secondList = ParameterListBody(1, 4, {});
    // Both lists travel in one body with nothing added between them.
    listsBody.insert(listsBody.end(), secondList.begin(), secondList.end());

    std::vector<uint8_t> pathBody, pathsBody, noPathsBody, setsBody, infoBody;
    ASSERT_TRUE(CtrlEncodePath("/data/general", &pathBody));
    ASSERT_TRUE(CtrlEncodePathList({"/data/a", "/data/b"}, &pathsBody));
    // An empty list is encoded like any other and must say "no paths"; the parameter sets' empty
    // case below uses a body of no bytes instead.
    ASSERT_TRUE(CtrlEncodePathList({}, &noPathsBody));
    ASSERT_TRUE(CtrlEncodeNameList({"Day"}, &setsBody));
    CtrlDeviceInfo info;
    // The record has to exist before it is filled by index. No device map is set, which the text
    // reports as "device map: none".
    info.records.resize(1);
    info.records[0].deviceType = 0;
    info.records[0].deviceId = 3;
    std::strcpy(info.records[0].info.Name, "Left");
    std::strcpy(info.records[0].info.Model, "M1");
    std::strcpy(info.records[0].info.SerialNumber, "S1");
    ASSERT_TRUE(CtrlEncodeDeviceInfo(info, &infoBody));

    // The row of 65 bytes lies one past the limit: 64 bytes are shown as 128 hex digits, then
    // "..." stands for the rest, while the length still says 65. The last two rows hold bodies
    // that do not decode, and each names its own reason before the bytes.
    const InFull table[] = {
        {"a node's configuration in words", Reply(RESPONSE__CONFIG, 2, nodeConfigBody), false,
         "configuration from node 2\n"
         "  cluster \"Studio\", 2 nodes, node version 4.2.1.0, data stream address any\n"
         "  cameras: 3 in the cluster; node 1: 2, node 2: 1\n",
         true},
        {"the cluster's configuration in numbers", Reply(RESPONSE__CONFIG, 0, clusterConfigBody), true,
         "  cluster \"Studio\", 2 nodes\n  device type 0: 3 in the cluster; node 1: 2 node 2: 1\n", true},
        {"parameter values", Reply(RESPONSE__DEVICE_PARAMETERS, 1, exchangeBody), false,
         "parameter values from node 1\n  device type 1, 2 groups\n"
         "  device 3: 12=7 13=1\n  device 4:\n",
         true},
        {"parameter lists", Reply(RESPONSE__DEVICE_PARAMETERS_LIST, 1, listsBody), false,
         "parameter lists from node 1\n  device type 0, device 3\n  5 \"Gain\" = 2 [0 .. 10] flags 0x0\n"
         "  device type 1, device 4\n",
         true},
        {"general storage path", Reply(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, 2, pathBody), false,
         "general storage path from node 2\n  general storage path \"/data/general\"\n", true},
        {"directories", Reply(RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, 2, pathsBody), false,
         "directories from node 2\n  path \"/data/a\"\n  path \"/data/b\"\n", true},
        {"no directories", Reply(RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, 2, noPathsBody), false,
         "directories from node 2\n  no paths\n", true},
        {"saved parameter sets", Reply(RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, 0, setsBody), false,
         "saved parameter sets\n  parameter set \"Day\"\n", true},
        {"no saved parameter sets", Reply(RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, 0, {}), false,
         "saved parameter sets\n  no parameter sets\n", true},
        {"device information", Reply(RESPONSE__DEVICE_INFO, 1, infoBody), false,
         "device information from node 1\n  device type 0, device 3: \"Left\" model \"M1\" serial \"S1\"\n"
         "  device map: none\n",
         true},
        {"an identity says all in its title", Reply(NOTIFICATION__IDENTITY, 3, {}), false, "identity from node 3\n",
         true},
        {"a general reply's body as bytes", Reply(RESPONSE__GENERAL, 0, {0xde, 0xad}), false,
         "done\n  body 2 bytes: dead\n", true},
        {"the bytes of a long body are cut", Reply(RESPONSE__GENERAL, 0, std::vector<uint8_t>(65, 0xaa)), false,
         "done\n  body 65 bytes: " + std::string(128, 'a') + "...\n", true},
        {"a packet of no known kind", Reply(250, 0, {1}), false, "packet 250\n  body 1 bytes: 01\n", true},
        {"a path too short", Reply(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, 2, {1, 2, 3}), false,
         "general storage path from node 2\n  body not readable (short packet)\n  body 3 bytes: 010203\n", false},
        {"a configuration list cut short", Reply(RESPONSE__CONFIG_LIST, 0, {2, 0, 0, 0, 1}), false,
         "settings of the nodes\n  body not readable (malformed packet)\n  body 5 bytes: 0200000001\n", false},
    };
    for (const InFull& test : table)
    {
        SCOPED_TRACE(test.what);
        // Starts as the opposite of the expected answer, so a formatter that never sets it fails
        // the row.
        bool readable = !test.readable;
        std::string text = AcqCtlFormatResponse(test.response, {test.verbose, 0}, &readable);
        // Drops the header line of the verbose text. Without any newline, npos + 1 wraps to 0,
        // nothing is erased, and the comparison below shows the whole text.
        if (test.verbose)
            text.erase(0, text.find('\n') + 1);
        EXPECT_EQ(text, test.text);
        EXPECT_EQ(readable, test.readable);
    }
}

// Covers the three forms and their edges: seconds are cut and not rounded (40.7 gives "40 s"),
// hours drop the seconds, a negative time counts as 0, and infinity reads like FLT_MAX.
TEST(AcqCtlConventions, RemainingTimeInWords)
{
    const std::pair<float, const char*> table[] = {
        {FLT_MAX, "unlimited"}, {INFINITY, "unlimited"},  {0.0f, "0 s"},  {40.7f, "40 s"},
        {90.0f, "1 min 30 s"},  {13151.0f, "3 h 39 min"}, {-5.0f, "0 s"},
    };
    for (const auto& [seconds, text] : table)
        EXPECT_EQ(AcqCtlRemainingText(seconds), text) << seconds;
}

// Makes an entry whose GUID differs from others in its first field only, so key 0xB is written
// "0000000B-" and zeros. Children are nested in the call, which lets a whole tree be written as
// one expression.
CtrlMediaListRecord Record(uint32_t key, const char* name, std::vector<CtrlMediaListRecord> children = {},
                           uint64_t durationUs = 0)
{
    CtrlMediaListRecord record;
    record.key.Data1 = key;
    record.name = name;
    record.children = std::move(children);
    record.durationUs = durationUs;
    return record;
}

// Two takes of one media: scene names unique (Raw) and shared (Again), a media name that is also a
// scene name (Raw).
TEST(AcqCtlConventions, MediaFoundByNamesOrGuids)
{
    CtrlMediaList list;
    list.locations.resize(1);
    // "Raw" names both a scene and a media, and "Again" a scene in each of the two takes. The
    // three scenes have different durations, so a lookup that lands on the wrong one shows in the
    // duration as well as in the IDs.
    list.locations[0].children = {
        Record(0xA, "Demo",
               {Record(0xB, "Take", {Record(0xC, "Raw", {}, 2900000), Record(0xD, "Again", {}, 100)}),
                Record(0xE, "Take 2", {Record(0xF, "Again", {}, 200)})}),
        Record(0x10, "Raw"),
    };
    // Spelled in capitals as acqctl prints them; one row gives an ID in small letters, so the
    // lookup must not depend on the case.
    const std::string a = "0000000A-0000-0000-0000-000000000000", b = "0000000B-0000-0000-0000-000000000000",
                      c = "0000000C-0000-0000-0000-000000000000", f = "0000000F-0000-0000-0000-000000000000",
                      e = "0000000E-0000-0000-0000-000000000000", m = "00000010-0000-0000-0000-000000000000";
    // One path to look up and its outcome. A lone name may stand for an entry at any level, but a
    // media wins over a scene: "Raw" gives the media 0x10, not Demo/Take/Raw.
    struct Case
    {
        const char* path;
        // Also decides the expected result: a row with IDs must be found, a row without must fail
        // with its error text.
        std::string ids;  // "" when not found
        uint64_t durationUs;
        const char* error;
    } table[] = {
        {"Demo/Take/Raw", a + "/" + b + "/" + c, 2900000, ""},
        {"Demo/Take", a + "/" + b, 0, ""},
        {"Demo/Take 2/Again", a + "/" + e + "/" + f, 200, ""},
        {"0000000a-0000-0000-0000-000000000000/Take/Raw", a + "/" + b + "/" + c, 2900000, ""},  // GUIDs and names
        {"Raw", m, 0, ""},                                                                      // a media name first
        {"Again", "", 0, "Again names 2 entries; give one of them by its IDs:\n  "},
        {"Demo/Take/Missing", "", 0, "no media, recording or scene Demo/Take/Missing in the media list"},
        {"Demo/Take/Raw/More", "", 0, "at most three levels"},
    };
    for (const Case& test : table)
    {
        SCOPED_TRACE(test.path);
        // Made anew for each row, so a lookup that fills in nothing cannot pass on the previous
        // row's result.
        AcqCtlFoundMedia found;
        std::string error;
        const bool ok = AcqCtlFindMedia(list, test.path, &found, &error);
        EXPECT_EQ(ok, !test.ids.empty()) << error;
        if (ok)
        {
            // The depth is the number of slashes plus one, as a GUID holds none: a + "/" + b + "/"
            // + c has two slashes and so three levels.
            const int levels = int(std::count(test.ids.begin(), test.ids.end(), '/')) + 1;
            EXPECT_EQ(found.levels, levels);
            // Passes the levels along so that a media or recording is written without IDs for the
            // levels below it.
            EXPECT_EQ(AcqCtlMediaPathText(found.id, found.levels), test.ids);
            EXPECT_EQ(found.durationUs, test.durationUs);
        }
        else
        {
            EXPECT_NE(error.find(test.error), std::string::npos) << error;
        }
    }
    // The candidates of an ambiguous name are listed by their IDs and names.
    AcqCtlFoundMedia found;
    std::string error;
    // ASSERT, because after a successful lookup there would be no list of candidates to examine.
    ASSERT_FALSE(AcqCtlFindMedia(list, "Again", &found, &error));
    // Checks the second candidate's line, which the table's row does not reach. The text stops at
    // "created " so that the time and its format stay out of the test.
    EXPECT_NE(error.find(a + "/" + e + "/" + f + "  (Demo/Take 2/Again, created "), std::string::npos) << error;
}

// Elsewhere a line whose figures alone changed waits for its second; new words come at once, and the
// latest figures before other output.
TEST(AcqCtlConventions, ProgressIsOneLineOnATerminalAndLinesElsewhere)
{
    std::ostringstream terminal, log;
    {
        // The same texts go to both forms. An hour between lines means that no waiting time runs
        // out during the test, so whatever the log receives comes from new words or End, not from
        // the clock.
        AcqCtlProgressLine inPlace(terminal, true), lines(log, false, std::chrono::hours(1));
        for (const char* text :
             {"export progress 10.0%", "export progress 10.0%", "export progress 50.0%", "export progress 100.0%"})
        {
            // The repeated 10.0% must not be written twice, so the terminal shows three rewrites
            // for these four texts.
            inPlace.Show(text);
            lines.Show(text);
        }
        // Asks for the held line before its time; nothing may come out yet.
        lines.Flush();
        EXPECT_EQ(log.str(), "export progress 10.0%\n") << "the figures wait for their time";
        // Writes the held line whatever the time. The 50.0% never reaches the log, because 100.0%
        // replaced it while it waited.
        lines.End();
        EXPECT_EQ(log.str(), "export progress 10.0%\nexport progress 100.0%\n") << "the latest before other output";
        // The word "finishing" is new, so this line is written at once in spite of the hour.
        lines.Show("export progress 100.0%, finishing (1 left)");
        // Differs from the line before in a figure alone, so it is held, and "done" then replaces
        // it: "(2 left)" is missing from the log.
        lines.Show("export progress 100.0%, finishing (2 left)");
        inPlace.Show("done");  // shorter: the rest of the line is blanked
        lines.Show("done");
    }
    // "done" is 18 characters shorter than "export progress 100.0%" (4 against 22), hence 18
    // blanks to cover the rest and 18 backspaces to return the cursor. The newline at the end
    // comes from the object's destruction, which is why the check stands after the block.
    EXPECT_EQ(terminal.str(), "\rexport progress 10.0%\rexport progress 50.0%\rexport progress 100.0%\rdone" +
                                  std::string(18, ' ') + std::string(18, '\b') + "\n");
    EXPECT_EQ(log.str(),
              "export progress 10.0%\nexport progress 100.0%\nexport progress 100.0%, finishing (1 left)\ndone\n");

    // Once its time came, a line held back is written between reads, without a new text.
    std::ostringstream paced;
    // A short wait this time, so that the clock itself can release the held line.
    AcqCtlProgressLine lines(paced, false, std::chrono::milliseconds(50));
    lines.Show("recording 0.0 s");
    // Only the figure changed, so this line waits for its time, and no later text arrives to push
    // it out.
    lines.Show("recording 0.1 s");
    // Polls instead of sleeping for a fixed time: 5 s is only the limit for a slow machine, and
    // the test goes on as soon as the line is there.
    EXPECT_TRUE(acqtest::Eventually(
        [&] {
            // Called on each poll as acqctl would between reads. The comparison is exact, so a
            // line written twice would never match and the test would run into its limit.
            lines.Flush();
            return paced.str() == "recording 0.0 s\nrecording 0.1 s\n";
        },
        std::chrono::seconds(5)))
        << paced.str();
}

}  // namespace
