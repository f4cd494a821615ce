// acqctl against a small manager played by the test on 127.0.0.1: identification, requests, replies,
// notifications, errors and exit codes; the data-stream reader and the recovery datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "Common/ExportContainers.h"
#include "Eventually.h"
#include "SanitizerFindings.h"
#include "ToolTestSupport.h"
#include "Protocol/CtrlMediaBodies.h"
#include "TelemetryRecords.h"
#include "Protocol/ActionTable.h"
#include "Protocol/CtrlStopAnswer.h"
#include "tools/acqctl/AcqCtl.h"
#include "tools/acqctl/AcqCtlParts.h"

namespace
{

using tooltest::LoopbackListener;
using tooltest::ReadResponse;
using tooltest::RunProgram;

// What the test's manager saw of the client.
struct Seen
{
    alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
    bool identified = false;
    std::vector<uint8_t> body;
};

std::vector<uint8_t> Packet(uint32_t command, uint32_t requestId, const std::vector<CtrlErrorEntry>& entries,
                            const std::vector<uint8_t>& body = {});

// The media information of a scene without devices: what the manager answers for a scene it does not know.
std::vector<uint8_t> NoMediaInfo()
{
    return Packet(RESPONSE__MEDIA_INFO, 7, {{0, 0, ""}}, {});
}

// Reads the next request; given `mediaInfo`, a MEDIA_GET_INFO before it (an export asks for the scene's
// counts first) is answered with it and passed over.
bool ReceiveRequest(Socket& connection, CTRL_REQUEST__PACKET_HEADER* request, std::vector<uint8_t>* body,
                    const std::vector<uint8_t>& mediaInfo)
{
    while (CtrlReceiveRequestHeader(connection, request, 5000) == 1)
    {
        Buffer data(1);
        if (request->size && CtrlReceiveBody(connection, &data, request->size, 0) != 1)
            return false;
        body->assign(data.data, data.data + request->size);
        if (request->command != CTRL_REQUEST__MEDIA_GET_INFO || mediaInfo.empty())
            return true;
        CtrlSendPacket(connection, mediaInfo.data(), uint32_t(mediaInfo.size()), nullptr, 0, nullptr, 0);
    }
    return false;
}

// Accepts the client, checks its identity packet, reads one request and answers with `answers`,
// each gapMs after the one before.
Seen ServeOneRequest(LoopbackListener& listener, const std::vector<std::vector<uint8_t>>& answers, int holdMs = 0,
                     int gapMs = 0, const std::vector<uint8_t>& mediaInfo = {})
{
    Seen seen;
    Socket connection;
    if (!listener.Accept(&connection))
        return seen;
    CtrlResponse identity;
    seen.identified = ReadResponse(connection, &identity) && identity.command == NOTIFICATION__IDENTITY &&
                      identity.sender == 0 && identity.body.empty();
    if (ReceiveRequest(connection, &seen.request, &seen.body, mediaInfo))
    {
        for (const std::vector<uint8_t>& answer : answers)
        {
            if (gapMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            CtrlSendPacket(connection, answer.data(), uint32_t(answer.size()), nullptr, 0, nullptr, 0);
        }
    }
    if (holdMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    connection.Close();
    return seen;
}

// Plays the manager for every request acqctl sends until it leaves: `answer` gives each one's packets.
using Answers = std::vector<std::vector<uint8_t>>;
// answered: called once the answers to a request are sent.
void ServeRequests(LoopbackListener& listener, const std::function<Answers(const CTRL_REQUEST__PACKET_HEADER&)>& answer,
                   const std::function<void(const CTRL_REQUEST__PACKET_HEADER&)>& answered = {},
                   const std::vector<uint8_t>& mediaInfo = NoMediaInfo())
{
    Socket connection;
    CtrlResponse identity;
    if (!listener.Accept(&connection) || !ReadResponse(connection, &identity))
        return;
    alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
    std::vector<uint8_t> body;
    while (ReceiveRequest(connection, &request, &body, mediaInfo))
    {
        for (const std::vector<uint8_t>& packet : answer(request))
            CtrlSendPacket(connection, packet.data(), uint32_t(packet.size()), nullptr, 0, nullptr, 0);
        if (answered)
            answered(request);
    }
    connection.Close();
}

std::vector<uint8_t> Packet(uint32_t command, uint32_t requestId, const std::vector<CtrlErrorEntry>& entries,
                            const std::vector<uint8_t>& body)
{
    CtrlResponse response;
    response.command = command;
    response.requestId = requestId;
    response.entries = entries;
    response.body = body;
    std::vector<uint8_t> packet;
    CtrlEncodeResponse(response, &packet);
    return packet;
}

// A cluster status of the state alone.
std::vector<uint8_t> StatusBody(GENERAL_STATE state)
{
    CtrlClusterStatus status;
    status.head.state = state;
    std::vector<uint8_t> body;
    CtrlEncodeClusterStatus(status, &body);
    return body;
}

// A progress notification of the fraction done.
std::vector<uint8_t> ProgressPacket(float fraction)
{
    std::vector<uint8_t> body;
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PROGRESS{fraction, {{0, 1.0f, 0.0f}, {1, 1.0f, 0.0f}}}, &body);
    return Packet(NOTIFICATION__PROGRESS, 0, {{0, 0, ""}}, body);
}

std::vector<uint8_t> ClusterStatusBody()
{
    CtrlClusterStatus status;
    status.head.state = IDLE;
    for (uint32_t n = 1; n <= 2; n++)
    {
        CLUSTER_NODE_ENTRY entry{};
        entry.node = n;
        entry.state = n == 1 ? IDLE : OFFLINE;
        entry.streamAddress = 0x0100007F;
        entry.streamPort = uint16_t(5600 + n);
        entry.recoveryPort = uint16_t(5700 + n);
        entry.configWord = n == 1 ? CTRL_NODE_VERSION : 0;
        status.nodes.push_back(entry);
    }
    status.errors = {{0, 0, ""}, {1, 0, ""}, {2, 130, "Not responding"}};
    std::vector<uint8_t> body;
    CtrlEncodeClusterStatus(status, &body);
    return body;
}

std::vector<std::string> Arguments(uint16_t port, std::vector<std::string> rest)
{
    std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port", std::to_string(port), "--id", "7"};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

// Each text in the output, in this order.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& said)
{
    size_t at = 0;
    for (const std::string& text : said)
    {
        const size_t found = output.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\n" << output;
        if (found != std::string::npos)
            at = found + text.size();
    }
}

TEST(AcqCtl, StatusCommandIdentifiesAndPrintsTheClusterStatus)
{
    LoopbackListener listener;
    ASSERT_NE(listener.Port(), 0);
    std::vector<uint8_t> progress;
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PROGRESS{0.5f, {{0, 0.75f, 60.0f}, {1, 1.0f, 0.0f}}}, &progress);
    auto server = std::async(std::launch::async, [&] {
        return ServeOneRequest(listener, {Packet(NOTIFICATION__PROGRESS, 0, {{0, 0, ""}}, progress),
                                          Packet(RESPONSE__STATUS, 7, {{0, 0, ""}}, ClusterStatusBody())});
    });
    // Verbose: every packet's header and the fields as they travel.
    const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(listener.Port(), {"-v", "status"}));
    const Seen seen = server.get();
    EXPECT_TRUE(seen.identified);
    EXPECT_EQ(uint32_t(seen.request.command), uint32_t(CTRL_REQUEST__GET_STATUS));
    EXPECT_EQ(uint32_t(seen.request.requestId), 7u);
    EXPECT_EQ(uint32_t(seen.request.size), 0u);
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
    EXPECT_NE(run.output.find("NOTIFICATION__PROGRESS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("progress 50.0%"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RESPONSE__STATUS (201) request 7"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("node 1: IDLE, stream 127.0.0.1:5601"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("node 2: OFFLINE"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("status error of node 2: 130 not responding: Not responding"), std::string::npos)
        << run.output;
}

// A command line and the request it sends with its body.
struct BodyCase
{
    std::vector<std::string> command;
    uint32_t request;
    std::vector<uint8_t> body;
};

// The scene the command lines name.
MEDIA_ID SceneMediaId()
{
    MEDIA_ID id{};
    id.location = MEDIA_LOCATION__GENERAL_STORAGE;
    id.media = GUID{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    id.scene = GUID{0xFEDCBA98, 0x7654, 0x3210, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    return id;
}

struct ProcessBodies
{
    std::vector<uint8_t> range, words, wordsOnly;
};

// The scene processed to "/out/dir" over frames 10-20; then parameter words after the output path, with
// and without the range.
ProcessBodies MakeProcessBodies()
{
    ProcessBodies bodies;
    CTRL_PACKET__PROCESS_START process{};
    process.id = SceneMediaId();
    process.first = 10;
    process.last = 20;
    std::strcpy(process.outputPath, "/out/dir");
    CtrlAppendRecord(process, &bodies.range);
    std::strcpy(reinterpret_cast<char*>(process.parameters), "slow never-done");
    CtrlAppendRecord(process, &bodies.words);
    process.first = 0;
    process.last = 0;
    CtrlAppendRecord(process, &bodies.wordsOnly);
    return bodies;
}

struct ExportBodies
{
    std::vector<uint8_t> png, mp4, jpg;
};

ExportBodies MakeExportBodies()
{
    // One camera record: cameras 1 and 3-5 to PNG at half size, 16-bit, every tenth frame of a 100 fps
    // recording with its timing kept.
    CTRL_PACKET__EXPORT_START exportStart{};
    exportStart.id = SceneMediaId();
    std::strcpy(exportStart.exportRoot, "/out/export");
    exportStart.first = 1000;
    exportStart.last = 2000000;
    exportStart.devices[0].deviceMask[0] = 0x1D;
    const auto exportBody = [&](const EXPORT_PARAMETERS& parameters) {
        std::memcpy(exportStart.devices[0].exportParameters, &parameters, sizeof(parameters));
        std::vector<uint8_t> body;
        CtrlAppendRecord(exportStart, &body);
        return body;
    };
    ExportBodies bodies;
    EXPORT_PARAMETERS png{};
    png.Container = 1;
    png.Compression.type = 1;
    png.Compression.jpegOption = 16;
    png.Scale = 0.5f;
    png.FrameRate = -10.0f;
    bodies.png = exportBody(png);
    // Every camera to an MP4 file of JPEG frames at level High with a quality of its own.
    std::memset(exportStart.devices[0].deviceMask, 0xFF, sizeof(exportStart.devices[0].deviceMask));
    EXPORT_PARAMETERS mp4{};
    mp4.Container = 5;
    mp4.Compression.type = 3;
    mp4.Compression.reserved[0] = 30;
    mp4.Compression.flags = 3;
    mp4.Compression.level = 2;
    mp4.Compression.quality = 0.95f;
    mp4.Scale = 1.0f;
    bodies.mp4 = exportBody(mp4);
    // jpg files with nothing but the container: JPEG pictures at level medium.
    EXPORT_PARAMETERS jpg{};
    jpg.Container = 2;
    jpg.Compression.type = 3;
    jpg.Compression.flags = 2;
    jpg.Compression.level = 1;
    jpg.Scale = 1.0f;
    bodies.jpg = exportBody(jpg);
    return bodies;
}

struct FormatBodies
{
    std::vector<uint8_t> h264, jpeg, raw;
};

FormatBodies MakeFormatBodies()
{
    FormatBodies bodies;
    // The same format from --opt=value and --opt value; a compressed recording is an MP4 file without
    // --container too.
    MEDIA_FORMAT format{};
    format.container = 5;
    format.compression.type = 4;
    CtrlAppendRecord(format, &bodies.h264);
    // JPEG frames without a level or a quality: level medium, as an export's.
    format.compression.type = 3;
    format.compression.flags = 2;
    format.compression.level = 1;
    CtrlAppendRecord(format, &bodies.jpeg);
    MEDIA_FORMAT raw{};
    raw.compression.type = 1;
    CtrlAppendRecord(raw, &bodies.raw);
    return bodies;
}

std::vector<BodyCase> RequestBodyCases()
{
    std::vector<uint8_t> pathBody;
    CtrlEncodePath("/data/general", &pathBody);
    std::vector<uint8_t> mediaId;
    CtrlAppendRecord(SceneMediaId(), &mediaId);
    const ProcessBodies process = MakeProcessBodies();
    const ExportBodies exports = MakeExportBodies();
    const FormatBodies formats = MakeFormatBodies();
    return {
        {{"recording-format", "--container=mp4", "--compression", "h264"},
         CTRL_REQUEST__SET_RECORDING_MODE,
         formats.h264},
        {{"recording-format", "--compression=h264", "--container", "mp4"},
         CTRL_REQUEST__SET_RECORDING_MODE,
         formats.h264},
        {{"recording-format", "--compression=h264"}, CTRL_REQUEST__SET_RECORDING_MODE, formats.h264},
        {{"recording-format", "--compression", "jpeg", "--container", "mp4"},
         CTRL_REQUEST__SET_RECORDING_MODE,
         formats.jpeg},
        {{"recording-format", "--container", "raw"}, CTRL_REQUEST__SET_RECORDING_MODE, formats.raw},
        {{"export", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/export",
          "1000", "2000000", "1,3-5", "png", "scale=0.5", "bits=16", "fps=-10"},
         CTRL_REQUEST__EXPORT_START,
         exports.png},
        {{"export", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/export",
          "1000", "2000000", "all", "mp4", "compression=jpg", "level=high", "quality=0.95", "gop=30"},
         CTRL_REQUEST__EXPORT_START,
         exports.mp4},
        {{"export", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/export",
          "1000", "2000000", "all", "jpg"},
         CTRL_REQUEST__EXPORT_START,
         exports.jpg},
        {{"export-stop"}, CTRL_REQUEST__EXPORT_STOP, {}},
        {{"config"}, CTRL_REQUEST__GET_CONFIG, {}},
        {{"log"}, CTRL_REQUEST__LOG_GET, {}},
        {{"quit"}, CTRL_REQUEST__QUIT, {}},
        {{"power", "on"}, CTRL_REQUEST__SET_POWER_STATE, {1, 0, 0, 0}},
        {{"power", "off"}, CTRL_REQUEST__SET_POWER_STATE, {0, 0, 0, 0}},
        {{"param-list", "sensor"}, CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, {1, 0, 0, 0}},
        {{"media-list", "general"}, CTRL_REQUEST__MEDIA_GET_LIST, {1, 0, 0, 0}},
        {{"path-set", "/data/general"}, CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, pathBody},
        {{"send", "124", "0a0b"}, CTRL_REQUEST__MEDIA_DELETE, {0x0a, 0x0b}},
        {{"media-info", "general", "01234567-89ab-cdef-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210"},
         CTRL_REQUEST__MEDIA_GET_INFO,
         mediaId},
        {{"process", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/dir",
          "10", "20"},
         CTRL_REQUEST__PROCESS_START,
         process.range},
        {{"process", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/dir",
          "10", "20", "slow", "never-done"},
         CTRL_REQUEST__PROCESS_START,
         process.words},
        {{"process", "1", "01234567-89AB-CDEF-0123-456789ABCDEF/0/FEDCBA98-7654-3210-FEDC-BA9876543210", "/out/dir",
          "slow", "never-done"},
         CTRL_REQUEST__PROCESS_START,
         process.wordsOnly},
        {{"process-stop"}, CTRL_REQUEST__PROCESS_STOP, {}},
    };
}

// The command succeeds and sends the case's request with its body.
void ExpectSentWithBody(const BodyCase& test)
{
    SCOPED_TRACE(test.command[0]);
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        // The cluster IDLE again ends the commands that follow an operation to its end.
        return ServeOneRequest(listener,
                               {Packet(RESPONSE__GENERAL, 7, {{0, 0, ""}}),
                                Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}}, ClusterStatusBody())},
                               0, 0,
                               test.request == CTRL_REQUEST__EXPORT_START ? NoMediaInfo() : std::vector<uint8_t>{});
    });
    std::ostringstream out, err;
    std::vector<std::string> arguments = Arguments(listener.Port(), test.command);
    const int exitCode = AcqCtlMain(arguments, out, err);
    const Seen seen = server.get();
    EXPECT_EQ(exitCode, ACQCTL_EXIT__OK) << out.str() << err.str();
    EXPECT_EQ(uint32_t(seen.request.command), test.request);
    EXPECT_EQ(seen.body, test.body);
}

TEST(AcqCtl, RequestsCarryTheirBodies)
{
    for (const BodyCase& test : RequestBodyCases())
        ExpectSentWithBody(test);
}

TEST(AcqCtl, ErrorEntriesArePrintedAndFailTheCommand)
{
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        return ServeOneRequest(listener,
                               {Packet(RESPONSE__GENERAL, 7,
                                       {{0, 2, "Invalid request"}, {1, 2, "Cannot start recording - busy\nsecond"}})});
    });
    const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(listener.Port(), {"preview-start"}));
    server.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    EXPECT_NE(run.output.find("error from manager: Invalid request"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("error from node 1: Cannot start recording - busy\n    second"), std::string::npos)
        << run.output;
    // Who failed, at the end, on the standard error; the reasons only once.
    EXPECT_NE(run.output.find("acqctl: preview-start failed (manager, node 1)\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Invalid request"), run.output.rfind("Invalid request")) << run.output;
}

TEST(AcqCtl, OperationThatFailsAfterItStartedFailsTheCommand)
{
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        return ServeOneRequest(
            listener,
            {Packet(RESPONSE__STATUS, 7, {{0, 0, ""}, {1, 0, ""}}, StatusBody(PROCESS)),
             Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}, {1, 2, "Post processing plugin is not responding"}},
                    StatusBody(IDLE))},
            300);
    });
    const tooltest::ProgramRun run =
        RunProgram("acqctl", Arguments(listener.Port(),
                                       {"process", "recording", "01234567-89AB-CDEF-0123-456789ABCDEF/0/0", "/out"}));
    server.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    EXPECT_NE(run.output.find("error from node 1: Post processing plugin is not responding"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("acqctl: post-processing failed after "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" s (node 1)\n"), std::string::npos) << run.output;
}

// The media information of two cameras of 100 frames recorded at 100 per second.
std::vector<uint8_t> TwoCamerasMediaInfo()
{
    CtrlMediaInfo info;
    for (int32_t camera = 1; camera <= 2; camera++)
    {
        CtrlMediaInfoEntry entry;
        entry.deviceNumber = camera;
        entry.header.Frames = 100;
        entry.header.FirstTimestamp = 1000;
        entry.header.LastTimestamp = 1000 + 99 * 10000;
        entry.header.TicksPerSecond = 1000000;
        entry.path = "Cam" + std::to_string(camera);
        info.entries.push_back(entry);
    }
    std::vector<uint8_t> body;
    CtrlEncodeMediaInfo(info, &body);
    return Packet(RESPONSE__MEDIA_INFO, 7, {{0, 0, ""}}, body);
}

// A slow export: the reply, then progress every 400 ms until the cluster is idle again. The closing
// line counts the whole time from the request, not the time since the last progress step, and says
// what was written at which rate, counted from the scene's media information; the progress shows the
// frames done and their rate. Without media information the lines stay without counts.
TEST(AcqCtl, ClosingLineOfAnOperationCountsFromTheRequest)
{
    for (const bool counted : {true, false})
    {
        SCOPED_TRACE(counted);
        LoopbackListener listener;
        auto server = std::async(std::launch::async, [&] {
            return ServeOneRequest(listener,
                                   {Packet(RESPONSE__STATUS, 7, {{0, 0, ""}, {1, 0, ""}}, StatusBody(EXPORT)),
                                    ProgressPacket(0.25f), ProgressPacket(0.5f), ProgressPacket(0.75f),
                                    ProgressPacket(1.0f),
                                    Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}, {1, 0, ""}}, StatusBody(IDLE))},
                                   300, 400, counted ? TwoCamerasMediaInfo() : NoMediaInfo());
        });
        const auto started = std::chrono::steady_clock::now();
        const tooltest::ProgramRun run = RunProgram(
            "acqctl", Arguments(listener.Port(), {"export", "recording", "01234567-89AB-CDEF-0123-456789ABCDEF/0/0",
                                                  "/out", "0", "5000000", "all", "png"}));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const Seen seen = server.get();
        EXPECT_EQ(uint32_t(seen.request.command), uint32_t(CTRL_REQUEST__EXPORT_START));
        ASSERT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
        const size_t at = run.output.find("export finished in ");
        ASSERT_NE(at, std::string::npos) << run.output;
        const double seconds = std::atof(run.output.c_str() + at + std::strlen("export finished in "));
        EXPECT_GE(seconds, 2.3) << run.output;  // six packets 400 ms apart
        EXPECT_LE(seconds, wall) << run.output;
        const std::string closing = run.output.substr(at, run.output.find('\n', at) - at);
        if (!counted)
        {
            EXPECT_EQ(closing.find(':'), std::string::npos) << closing;
            EXPECT_EQ(run.output.find("frames"), std::string::npos) << run.output;
            continue;
        }
        double rate = 0.0;
        ASSERT_EQ(std::sscanf(closing.c_str() + closing.find(':'), ": 200 files, 200 frames, %lf frames/s", &rate), 1)
            << closing;
        EXPECT_NEAR(200.0 / rate, seconds, 0.06) << closing;  // both rounded to a tenth
        // The quarter comes about 800 ms after the request: 50 frames at about 62 per second.
        const size_t quarter = run.output.find("export progress 25.0%, 50 of 200 frames, ");
        ASSERT_NE(quarter, std::string::npos) << run.output;
        double quarterRate = 0.0;
        ASSERT_EQ(std::sscanf(run.output.c_str() + quarter, "export progress 25.0%%, 50 of 200 frames, %lf frames/s, ",
                              &quarterRate),
                  1)
            << run.output;
        EXPECT_GT(quarterRate, 50.0 / wall) << run.output;
        EXPECT_LT(quarterRate, 50.0 / 0.7) << run.output;
        EXPECT_NE(run.output.find("export progress 100.0%, 200 of 200 frames, "), std::string::npos) << run.output;
        // The time left is rounded up: nothing left only at the end.
        for (size_t at = run.output.find("0 s left"); at != std::string::npos; at = run.output.find("0 s left", at + 1))
            if (at == 0 || !std::isdigit(static_cast<unsigned char>(run.output[at - 1])))
            {
                EXPECT_NE(run.output.rfind("export progress 100.0%", at), std::string::npos) << run.output;
            }
    }
}

// A stop signal while acqctl reads a data stream ends the reading through acqctl's normal exit (130),
// so that its checks at exit run: SIGTERM, as a service manager or a test ends it, as Ctrl-C does. A
// second signal leaves at once. The signals are sent once acqctl says it reads (in its reading loop,
// not still connecting: ThreadSanitizer's runtime drops a signal that comes while it sets up the
// thread's signal state on the first blocking call) and while acqctl is stopped, so that a second one
// comes before the first is acted on.
TEST(AcqCtl, AStopSignalEndsTheStreamReadingThroughTheNormalExit)
{
    struct Case
    {
        const char* title;
        std::vector<int> signals;
        const char* says;
    };
    const Case cases[] = {
        {"SIGTERM", {SIGTERM}, "acqctl: stopping the reading of the data stream (SIGTERM again leaves at once)\n"},
        {"Ctrl-C", {SIGINT}, "acqctl: stopping the reading of the data stream (Ctrl-C again leaves at once)\n"},
        {"SIGTERM, then Ctrl-C", {SIGTERM, SIGINT}, "acqctl: left at once\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        LoopbackListener listener;
        std::atomic<pid_t> pid{0};
        tooltest::LiveOutput live;
        auto reader = std::async(std::launch::async, [&] {
            return RunProgram("acqctl", {"stream", "127.0.0.1:" + std::to_string(listener.Port()), "0", "60"},
                              acqtest::Scaled(30000), &pid, &live);
        });
        Socket connection;
        ASSERT_TRUE(listener.Accept(&connection));
        // The child may connect before its parent has its id.
        EXPECT_TRUE(acqtest::Eventually([&] { return pid.load() > 0 && live.Has("reading the data stream of "); },
                                        std::chrono::seconds(10)));
        const pid_t child = pid.load();
        ASSERT_GT(child, 0);
        kill(child, SIGSTOP);
        for (const int signal : c.signals)
            kill(child, signal);
        kill(child, SIGCONT);
        const tooltest::ProgramRun run = reader.get();
        connection.Close();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__INTERRUPTED) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        const bool atOnce = c.signals.size() > 1;
        EXPECT_EQ(run.output.find("acqctl: data stream reading stopped after 0 packets\n") != std::string::npos,
                  !atOnce)
            << run.output;
        EXPECT_EQ(acqtest::SanitizerFinding(run.output), nullptr) << run.output;
    }
}

// acqctl run with the arguments against a manager the test plays, up to the request acqctl sent.
struct StartedAcqctl
{
    LoopbackListener listener;
    std::atomic<pid_t> pid{0};
    tooltest::LiveOutput live;
    std::future<tooltest::ProgramRun> client;
    Socket connection;
    alignas(8) CTRL_REQUEST__PACKET_HEADER request{};

    // False when acqctl did not connect and send its request.
    bool Start(const std::vector<std::string>& arguments)
    {
        client = std::async(std::launch::async, [this, arguments] {
            return RunProgram("acqctl", Arguments(listener.Port(), arguments), acqtest::Scaled(30000), &pid, &live);
        });
        CtrlResponse identity;
        std::vector<uint8_t> body;
        return listener.Accept(&connection) && ReadResponse(connection, &identity) &&
               ReceiveRequest(connection, &request, &body, NoMediaInfo());
    }
    void Send(const std::vector<std::vector<uint8_t>>& packets)
    {
        for (const std::vector<uint8_t>& packet : packets)
            CtrlSendPacket(connection, packet.data(), uint32_t(packet.size()), nullptr, 0, nullptr, 0);
    }
};

// Ctrl-C during an export: acqctl sends the stop on its connection, waits for the end and says what
// was kept; a second Ctrl-C leaves at once and names what may still run and the command that stops it.
// Once the export has done all of it (100%, only finishing), nothing is stopped: it ends as it would.
TEST(AcqCtl, CtrlCStopsTheExportItStartedUnlessItIsDone)
{
    for (const int interrupts : {1, 2, 0})
    {
        SCOPED_TRACE(interrupts);
        const bool done = interrupts == 0;
        StartedAcqctl acqctl;
        ASSERT_TRUE(acqctl.Start({"export", "recording", "01234567-89AB-CDEF-0123-456789ABCDEF/0/0", "/out/export", "0",
                                  "1000", "all", "png"}));
        Socket& connection = acqctl.connection;
        CTRL_REQUEST__PACKET_HEADER& request = acqctl.request;
        EXPECT_EQ(uint32_t(request.command), uint32_t(CTRL_REQUEST__EXPORT_START));
        acqctl.Send({Packet(RESPONSE__STATUS, 7, {{0, 0, ""}}, StatusBody(EXPORT)), ProgressPacket(0.25f),
                     ProgressPacket(done ? 1.0f : 0.25f)});
        // The Ctrl-C comes once the progress is shown.
        EXPECT_TRUE(acqtest::Eventually(
            [&] { return acqctl.live.Has(done ? "export progress 100.0%" : "export progress 25.0%"); },
            std::chrono::seconds(10)));
        kill(acqctl.pid.load(), SIGINT);
        if (done)
        {
            pollfd ready{connection.m_Socket, POLLIN, 0};
            EXPECT_EQ(poll(&ready, 1, 600), 0) << "a stop was sent";
            acqctl.Send({Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}}, StatusBody(IDLE))});
            const tooltest::ProgramRun run = acqctl.client.get();
            connection.Close();
            EXPECT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
            ExpectInOrder(run.output, {"export progress 100.0%", "export finished in ",
                                       "acqctl: the export had done its work when Ctrl-C came; nothing was stopped\n"});
            EXPECT_EQ(run.output.find("stopped after"), std::string::npos) << run.output;
            continue;
        }
        // The stop comes on the same connection, with an id of its own.
        ASSERT_EQ(CtrlReceiveRequestHeader(connection, &request, 5000), 1);
        EXPECT_EQ(uint32_t(request.command), uint32_t(CTRL_REQUEST__EXPORT_STOP));
        EXPECT_EQ(uint32_t(request.requestId), 8u);
        if (interrupts == 2)
            kill(acqctl.pid.load(), SIGINT);
        else
            acqctl.Send({Packet(RESPONSE__GENERAL, 8, {{0, 0, ""}}),
                         Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}}, StatusBody(IDLE))});
        const tooltest::ProgramRun run = acqctl.client.get();
        connection.Close();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__INTERRUPTED) << run.output;
        EXPECT_NE(run.output.find("export progress 25.0%, "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("acqctl: stopping the export (Ctrl-C again leaves at once)"), std::string::npos)
            << run.output;
        if (interrupts == 1)
        {
            EXPECT_NE(run.output.find("export stopped after "), std::string::npos) << run.output;
            EXPECT_NE(
                run.output.find(" at 25.0%; the files exported before the stop stay on each node under /out/export\n"),
                std::string::npos)
                << run.output;
        }
        else
        {
            EXPECT_NE(run.output.find("acqctl: left at once; the export may still run on the cluster (acqctl status "
                                      "shows it): acqctl export-stop stops it\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("export stopped after"), std::string::npos) << run.output;
        }
    }
}

// A cluster status of the state, with node n + 1 in nodes[n].
std::vector<uint8_t> NodesStatusBody(GENERAL_STATE state, const std::vector<GENERAL_STATE>& nodes,
                                     const std::vector<CtrlErrorEntry>& errors = {})
{
    CtrlClusterStatus status;
    status.head.state = state;
    status.errors = errors;
    for (uint32_t n = 1; n <= nodes.size(); n++)
    {
        CLUSTER_NODE_ENTRY entry{};
        entry.node = n;
        entry.state = nodes[n - 1];
        status.nodes.push_back(entry);
    }
    std::vector<uint8_t> body;
    CtrlEncodeClusterStatus(status, &body);
    return body;
}

// Ctrl-C of an export or a post-processing that a node cannot be told to stop: one the manager let go
// as silent before the stop, or one that misses the stop ("Not responding" in its reply). Its part
// may still run there (a hung process that wakes, a node whose link is down works on): the closing
// lines name it with the command that stops it, as a recording's do.
TEST(AcqCtl, StoppedOperationNamesASilentNodeWhereItMayStillRun)
{
    const std::string scene = "01234567-89AB-CDEF-0123-456789ABCDEF/0/0";
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node2LetGo = {
        {0, 0, ""}, {1, 0, ""}, {2, ERROR_CODE__NOT_RESPONDING, "Not responding"}};
    const std::vector<CtrlErrorEntry> node2MissedStop = {{0, 0, ""}, {1, 0, ""}, {2, 2, "Not responding"}};
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        GENERAL_STATE state;
        std::vector<std::vector<uint8_t>> beforeCtrlC;  // after the reply
        std::vector<std::vector<uint8_t>> stopAnswers;
        std::vector<std::string> said;  // in this order
    };
    const Case cases[] = {
        {"an export whose node 2 the manager let go as silent",
         {"export", "recording", scene, "/out/export", "0", "1000", "all", "png"},
         EXPORT,
         {Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(EXPORT, {EXPORT, OFFLINE}, node2LetGo))},
         {Packet(RESPONSE__STATUS, 8, {{0, 0, ""}, {1, 0, ""}}, NodesStatusBody(IDLE, {IDLE, OFFLINE}, node2LetGo))},
         {"error from node 2: Connection to the manager lost (OFFLINE): Not responding\n", "export stopped after ",
          "acqctl: the export may still run on node 2 (acqctl status shows it): acqctl export-stop stops it\n"}},
        {"a post-processing whose stop node 2 misses",
         {"process", "recording", scene, "/out/processed"},
         PROCESS,
         {},
         {Packet(RESPONSE__STATUS, 8, node2MissedStop, NodesStatusBody(IDLE, {IDLE, PROCESS}))},
         {"error from node 2: Not responding\n", "post-processing stopped after ",
          "acqctl: the post-processing may still run on node 2 (acqctl status shows it): acqctl process-stop stops "
          "it\n"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        StartedAcqctl acqctl;
        ASSERT_TRUE(acqctl.Start(c.arguments));
        acqctl.Send(
            {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(c.state, {c.state, c.state})), ProgressPacket(0.25f)});
        acqctl.Send(c.beforeCtrlC);
        EXPECT_TRUE(acqtest::Eventually([&] { return acqctl.live.Has("progress 25.0%"); }, std::chrono::seconds(10)));
        kill(acqctl.pid.load(), SIGINT);
        ASSERT_EQ(CtrlReceiveRequestHeader(acqctl.connection, &acqctl.request, 5000), 1);
        EXPECT_EQ(uint32_t(acqctl.request.requestId), 8u);
        acqctl.Send(c.stopAnswers);
        const tooltest::ProgramRun run = acqctl.client.get();
        acqctl.connection.Close();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__INTERRUPTED) << run.output;
        ExpectInOrder(run.output, c.said);
        EXPECT_EQ(run.output.find("may still run on node 1"), std::string::npos) << run.output;
    }
}

// Ctrl-C during an upload: what the stop removed is said of the nodes it stopped; a node that had
// copied its part whole before the stop came is named as such, since its copy stays, also when only
// its answer to the stop tells it.
TEST(AcqCtl, CtrlCOfAnUploadSaysWhatTheStopRemovedAndWhichPartsWereWhole)
{
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node1HadNothingToStop = {
        {0, 0, ""}, {1, 0, CTRL_TEXT__NOTHING_TO_STOP}, {2, 0, ""}};
    struct Case
    {
        const char* what;
        std::vector<GENERAL_STATE> atCtrlC;   // each node's state when Ctrl-C comes
        std::vector<CtrlErrorEntry> stopped;  // the entries of the stop's reply
        std::string said;
    } const cases[] = {
        {"both copying",
         {UPLOAD, UPLOAD},
         ok,
         " at 25.0%; what it had copied of the scene was removed from the general storage\n"},
        {"node 1 done before",
         {IDLE, UPLOAD},
         ok,
         " at 25.0%; node 1 ran its part to the end; stopped on node 2: what it had copied of the scene was removed "
         "from the general storage\n"},
        // The stop's reply is the first to show node 1 done; its answer to the stop found nothing to stop.
        {"node 1 done while the stop runs",
         {UPLOAD, UPLOAD},
         node1HadNothingToStop,
         " at 25.0%; node 1 ran its part to the end; stopped on node 2: what it had copied of the scene was removed "
         "from the general storage\n"},
        // Node 2 misses the stop: its part may still run, and nothing is said removed.
        {"node 1 done before, node 2 not responding",
         {IDLE, UPLOAD},
         {{0, 0, ""}, {1, 0, ""}, {2, 2, "Not responding"}},
         " at 25.0%; node 1 ran its part to the end; node 2 did not answer: what it copied is unknown\n"},
        {"both copying, node 2 not responding",
         {UPLOAD, UPLOAD},
         {{0, 0, ""}, {1, 0, ""}, {2, 2, "Not responding"}},
         " at 25.0%; stopped on node 1: what it had copied of the scene was removed from the general storage; node 2 "
         "did not answer: what it copied is unknown\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        StartedAcqctl acqctl;
        ASSERT_TRUE(acqctl.Start({"upload", "recording", "01234567-89AB-CDEF-0123-456789ABCDEF/0/0"}));
        EXPECT_EQ(uint32_t(acqctl.request.command), uint32_t(CTRL_REQUEST__UPLOAD_START));
        acqctl.Send({Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(UPLOAD, {UPLOAD, UPLOAD})),
                     Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(UPLOAD, c.atCtrlC)), ProgressPacket(0.25f)});
        EXPECT_TRUE(
            acqtest::Eventually([&] { return acqctl.live.Has("upload progress 25.0%"); }, std::chrono::seconds(10)));
        kill(acqctl.pid.load(), SIGINT);
        ASSERT_EQ(CtrlReceiveRequestHeader(acqctl.connection, &acqctl.request, 5000), 1);
        EXPECT_EQ(uint32_t(acqctl.request.command), uint32_t(CTRL_REQUEST__UPLOAD_STOP));
        acqctl.Send({Packet(RESPONSE__GENERAL, 8, c.stopped),
                     Packet(NOTIFICATION__STATUS, 0, c.stopped, NodesStatusBody(IDLE, {IDLE, IDLE}))});
        const tooltest::ProgramRun run = acqctl.client.get();
        acqctl.connection.Close();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__INTERRUPTED) << run.output;
        ExpectInOrder(run.output,
                      {"acqctl: stopping the upload (Ctrl-C again leaves at once)", "upload stopped after ", c.said});
    }
}

// NodesStatusBody with every node's data stream at 127.0.0.1:port and, when given, the status's error
// entries.
std::vector<uint8_t> StreamingStatusBody(GENERAL_STATE state, const std::vector<GENERAL_STATE>& nodes, uint16_t port,
                                         const std::vector<CtrlErrorEntry>& errors = {})
{
    const std::vector<uint8_t> plain = NodesStatusBody(state, nodes);
    CtrlClusterStatus decoded;
    EXPECT_EQ(CtrlDecodeClusterStatus(plain.data(), plain.size(), &decoded), CTRL_DECODE__OK);
    for (CLUSTER_NODE_ENTRY& entry : decoded.nodes)
    {
        entry.streamAddress = 0x0100007F;
        entry.streamPort = port;
    }
    if (!errors.empty())
        decoded.errors = errors;
    std::vector<uint8_t> body;
    CtrlEncodeClusterStatus(decoded, &body);
    return body;
}

// The cluster configuration (reply 202 to GET_CONFIG): one camera on each of two nodes.
std::vector<uint8_t> TwoNodesConfig(uint32_t requestId)
{
    CtrlClusterConfig config;
    config.nodeCount = 2;
    config.clusterName = "Test";
    CTRL_PACKET__CONFIG_TYPE_ROW cameras{};
    cameras.deviceType = 0;
    cameras.deviceCount[0] = 2;
    cameras.deviceCount[1] = cameras.deviceCount[2] = 1;
    config.rows.push_back(cameras);
    std::vector<uint8_t> body;
    CtrlEncodeClusterConfig(config, &body);
    return Packet(RESPONSE__CONFIG, requestId, {{0, 0, ""}}, body);
}

// A command whose work a node fails while the other carries it on: what the cluster answers, the stop
// acqctl must send and what it says.
struct CarryOnCase
{
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::vector<uint8_t>> answers;  // to the request, 300 ms apart
    uint32_t stop;                              // the stop acqctl must send; 0: none
    std::vector<std::vector<uint8_t>> stopAnswers;
    std::vector<std::string> said;  // in this order
    int exitCode;
    std::vector<uint8_t> mediaInfo = NoMediaInfo();  // of the scene an export counts
};

std::vector<CarryOnCase> CarryOnCases()
{
    const std::string scene = "01234567-89AB-CDEF-0123-456789ABCDEF/0/0";
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node1Failed = {{0, 0, ""}, {1, 2, "Camera 1: Cannot write"}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node2Failed = {{0, 0, ""}, {1, 0, ""}, {2, 2, "Camera 2: Cannot write"}};
    const std::vector<CtrlErrorEntry> bothFailed = {
        {0, 0, ""}, {1, 2, "Camera 1: Cannot write"}, {2, 2, "Camera 2: Cannot write"}};
    // What a node reports when its upload ends short: a tolerated failure, to the manager no failure.
    const std::vector<CtrlErrorEntry> node1Full = {
        {0, 0, ""}, {1, 1, "General storage is full: No space left on device"}, {2, 0, ""}};
    return {
        {"an export whose node is lost: waited for, and only the other node's files counted",
         {"export", "recording", scene, "/out", "0", "1000000", "all", "png"},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(EXPORT, {EXPORT, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(EXPORT, {OFFLINE, EXPORT})), ProgressPacket(0.75f),
          Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(OFFLINE, {OFFLINE, IDLE}))},
         0,
         {},
         {"error from node 1: Connection to the manager lost (OFFLINE)\n",
          "acqctl: export failed on node 1 while node 2 carries it on: waiting for its end (Ctrl-C stops it)\n",
          "export progress 75.0%", "acqctl: export failed after ",
          " s (node 1); node 2 ran its part to the end: 100 files, 100 frames; node 1 was lost after 0.",
          " s: what it wrote is unknown\n"},
         ACQCTL_EXIT__REQUEST_FAILED,
         TwoCamerasMediaInfo()},
        {"an export of node 2's camera alone that node 2 fails: node 1 had none of its cameras",
         {"export", "recording", scene, "/out", "0", "1000000", "2", "png"},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(EXPORT, {IDLE, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, node2Failed, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         0,
         {},
         {"error from node 2: Camera 2: Cannot write", "acqctl: export failed after ",
          " s (node 2); node 1 had no camera of the export\n"},
         ACQCTL_EXIT__REQUEST_FAILED,
         TwoCamerasMediaInfo()},
        {"an export that every node fails: none ran its part",
         {"export", "recording", scene, "/out", "0", "1000000", "all", "png"},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(EXPORT, {EXPORT, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, node1Failed, NodesStatusBody(EXPORT, {IDLE, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, bothFailed, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         0,
         {},
         {"acqctl: export failed on node 1 while node 2 carries it on", "error from node 2: Camera 2: Cannot write",
          "acqctl: export failed after ", " s (node 1, node 2)\n"},
         ACQCTL_EXIT__REQUEST_FAILED,
         TwoCamerasMediaInfo()},
        {"an upload whose node is lost: stopped",
         {"upload", "recording", scene},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(UPLOAD, {UPLOAD, UPLOAD})),
          Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(UPLOAD, {OFFLINE, UPLOAD}))},
         CTRL_REQUEST__UPLOAD_STOP,
         {Packet(RESPONSE__STATUS, 8, ok, NodesStatusBody(OFFLINE, {OFFLINE, IDLE}))},
         {"error from node 1: Connection to the manager lost (OFFLINE)\n",
          "acqctl: upload failed on node 1 while node 2 carries it on: stopping it\n", "acqctl: upload failed after ",
          " s (node 1); stopped on node 2: what it had copied of the scene was removed from the general storage; node 1 "
          "was lost after 0.",
          " s: what it copied is unknown\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"an upload that a node ends short: stopped",
         {"upload", "recording", scene},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(UPLOAD, {UPLOAD, UPLOAD})),
          Packet(NOTIFICATION__STATUS, 0, node1Full, NodesStatusBody(UPLOAD, {IDLE, UPLOAD}))},
         CTRL_REQUEST__UPLOAD_STOP,
         {Packet(RESPONSE__STATUS, 8, ok, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         {"error from node 1: Stopped the upload by itself: General storage is full: No space left on device\n",
          "acqctl: upload failed on node 1 while node 2 carries it on: stopping it\n", "acqctl: upload failed after ",
          " s (node 1); stopped on node 2: what it had copied of the scene was removed from the general storage; node 1 "
          "stopped after 0."},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"an export: waited for",
         {"export", "recording", scene, "/out", "0", "1000", "all", "png"},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(EXPORT, {EXPORT, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, node1Failed, NodesStatusBody(EXPORT, {IDLE, EXPORT})), ProgressPacket(0.75f),
          Packet(NOTIFICATION__STATUS, 0, ok, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         0,
         {},
         {"error from node 1: Camera 1: Cannot write",
          "acqctl: export failed on node 1 while node 2 carries it on: waiting for its end (Ctrl-C stops it)\n",
          "export progress 75.0%", "node 2: IDLE", "acqctl: export failed after ",
          " s (node 1); node 2 ran its part to the end\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"an export that does not end: named with its stop",
         {"--timeout-ms", "1200", "export", "recording", scene, "/out", "0", "1000", "all", "png"},
         {Packet(RESPONSE__STATUS, 7, ok, NodesStatusBody(EXPORT, {EXPORT, EXPORT})),
          Packet(NOTIFICATION__STATUS, 0, node1Failed, NodesStatusBody(EXPORT, {IDLE, EXPORT}))},
         0,
         {},
         {"acqctl: export failed on node 1 while node 2 carries it on: waiting for its end",
          "acqctl: export failed after ", " s (node 1)\n",
          "acqctl: the export may still run on node 2 (acqctl status shows it): acqctl export-stop stops it\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"an upload: stopped",
         {"upload", "recording", scene},
         {Packet(RESPONSE__STATUS, 7, node1Failed, NodesStatusBody(UPLOAD, {IDLE, UPLOAD}))},
         CTRL_REQUEST__UPLOAD_STOP,
         {Packet(RESPONSE__STATUS, 8, ok, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         {"error from node 1: Camera 1: Cannot write",
          "acqctl: upload failed on node 1 while node 2 carries it on: stopping it\n", "acqctl: upload failed after ",
          " s (node 1); stopped on node 2: what it had copied of the scene was removed from the general storage\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"an open playback: stopped",
         {"playback-start", "recording", scene},
         {Packet(RESPONSE__STATUS, 7, node1Failed, NodesStatusBody(PLAYBACK, {PLAYBACK, PLAYBACK}))},
         CTRL_REQUEST__PLAYBACK_STOP,
         {Packet(RESPONSE__STATUS, 8, ok, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         {"acqctl: playback-start failed on node 1 while node 2 carries it on: stopping it\n",
          "acqctl: playback-start failed (node 1); stopped on node 2: the recordings stay as they are\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
        {"a failure that leaves nothing running",
         {"upload", "recording", scene},
         {Packet(RESPONSE__STATUS, 7, node1Failed, NodesStatusBody(IDLE, {IDLE, IDLE}))},
         0,
         {},
         {"acqctl: upload failed after ", " s (node 1)\n"},
         ACQCTL_EXIT__REQUEST_FAILED},
    };
}

// Answers the case's command as the cluster does, and returns the stop acqctl sent (0: none,
// 0xFFFFFFFF: a request other than the configuration after it).
uint32_t ServeCarryOn(LoopbackListener& listener, const CarryOnCase& c)
{
    Socket connection;
    CtrlResponse identity;
    alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
    std::vector<uint8_t> body;
    uint32_t stop = 0;
    if (!listener.Accept(&connection) || !ReadResponse(connection, &identity) ||
        !ReceiveRequest(connection, &request, &body, c.mediaInfo))
        return stop;
    for (const std::vector<uint8_t>& answer : c.answers)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CtrlSendPacket(connection, answer.data(), uint32_t(answer.size()), nullptr, 0, nullptr, 0);
    }
    if (c.stop && CtrlReceiveRequestHeader(connection, &request, 5000) == 1 && request.requestId == 8)
    {
        stop = request.command;
        for (const std::vector<uint8_t>& answer : c.stopAnswers)
            CtrlSendPacket(connection, answer.data(), uint32_t(answer.size()), nullptr, 0, nullptr, 0);
    }
    // Until acqctl leaves it must send nothing more but the question which node holds which camera, for
    // the closing count.
    while (CtrlReceiveRequestHeader(connection, &request, 5000) == 1)
    {
        if (request.command != CTRL_REQUEST__GET_CONFIG)
        {
            stop = 0xFFFFFFFF;
            break;
        }
        const std::vector<uint8_t> config = TwoNodesConfig(request.requestId);
        CtrlSendPacket(connection, config.data(), uint32_t(config.size()), nullptr, 0, nullptr, 0);
    }
    connection.Close();
    return stop;
}

void ExpectCarriedOn(const CarryOnCase& c)
{
    SCOPED_TRACE(c.what);
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] { return ServeCarryOn(listener, c); });
    const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(listener.Port(), c.arguments));
    EXPECT_EQ(server.get(), c.stop);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    ExpectInOrder(run.output, c.said);
    // Nothing is named as still running once it ended.
    if (std::none_of(c.said.begin(), c.said.end(),
                     [](const std::string& text) { return text.find("may still run") != std::string::npos; }))
    {
        EXPECT_EQ(run.output.find("may still run"), std::string::npos) << run.output;
    }
}

// A node that fails the work, is lost or stops its part short while the other carries it on: acqctl
// says so at once, then waits for an export to end and stops an upload or an open playback, and does
// not leave while the work runs without naming it and the command that stops it. The closing line says
// what each node did, and counts the files of the nodes that ran their part whole alone.
TEST(AcqCtl, NodeThatFailsWhileAnotherCarriesTheWorkOnIsWaitedForOrStopped)
{
    for (const CarryOnCase& c : CarryOnCases())
        ExpectCarriedOn(c);
}

// A recording of --for whose start fails on node 1 while node 2 records: acqctl stops node 2's. A node
// that fails, is lost or stops its part itself (a full disk) while recording: said at once, and the
// other node records on to the time; the closing lines say which node recorded the time. When no node
// records any more, acqctl stops at once.
TEST(AcqCtl, RecordingForATimeStopsWhatAFailedStartLeftAndRecordsOnAfterAFailure)
{
    const tooltest::RefusingPort noStream;  // the nodes' data streams: nobody listens
    ASSERT_NE(noStream.Port(), 0);
    const auto status = [&](GENERAL_STATE state, const std::vector<GENERAL_STATE>& nodes) {
        return StreamingStatusBody(state, nodes, noStream.Port());
    };
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node1Failed = {{0, 0, ""}, {1, 2, "Camera 1: Disk full"}, {2, 0, ""}};
    // A node that stops itself on a full disk reports a tolerated failure.
    const std::vector<CtrlErrorEntry> node1Full = {
        {0, 0, ""}, {1, 1, "Camera 1: Cannot write data file - storage is full"}, {2, 0, ""}};
    struct Case
    {
        const char* what;
        std::vector<std::vector<uint8_t>> started;  // the answer to RECORDING_START
        std::vector<std::string> said;              // in this order
        bool stoppedEarly;                          // the stop comes at once, not after the time
    };
    const Case cases[] = {
        {"the start fails on node 1",
         {Packet(RESPONSE__STATUS, 7, node1Failed, status(RECORDING, {IDLE, RECORDING}))},
         {"error from node 1: Camera 1: Disk full",
          "acqctl: recording-start failed on node 1 while node 2 carries it on: stopping it\n",
          "acqctl: stopped on node 2: the frames recorded before the stop stay\n",
          "acqctl: the recording did not start\n"},
         true},
        {"node 1 fails while recording",
         {Packet(RESPONSE__STATUS, 7, ok, status(RECORDING, {RECORDING, RECORDING})),
          Packet(NOTIFICATION__STATUS, 0, node1Failed, status(RECORDING, {IDLE, RECORDING}))},
         {"error from node 1: Camera 1: Disk full",
          "acqctl: the recording failed on node 1 while node 2 carries it on: recording on to the end\n", "recorded 1.",
          " s as Media/Take/Scene on node 2\n", "acqctl: the recording failed (node 1); node 1 stopped after 0."},
         false},
        {"node 1 is lost while recording",
         {Packet(RESPONSE__STATUS, 7, ok, status(RECORDING, {RECORDING, RECORDING})),
          Packet(NOTIFICATION__STATUS, 0, ok, status(RECORDING, {OFFLINE, RECORDING}))},
         {"error from node 1: Connection to the manager lost (OFFLINE)\n",
          "acqctl: the recording failed on node 1 while node 2 carries it on: recording on to the end\n", "recorded 1.",
          " s as Media/Take/Scene on node 2\n",
          "  the cameras of node 1: what they recorded is not known (node 1 was lost before their first counters)\n",
          "acqctl: the recording failed (node 1); node 1 was lost after 0.", " s: what it recorded is unknown\n"},
         false},
        {"node 1 stops itself on a full disk",
         {Packet(RESPONSE__STATUS, 7, ok, status(RECORDING, {RECORDING, RECORDING})),
          Packet(NOTIFICATION__STATUS, 0, node1Full, status(RECORDING, {IDLE, RECORDING}))},
         {"error from node 1: Stopped the recording by itself: Camera 1: Cannot write data file - storage is full\n",
          "acqctl: the recording failed on node 1 while node 2 carries it on: recording on to the end\n", "recorded 1.",
          " s as Media/Take/Scene on node 2\n", "acqctl: the recording failed (node 1); node 1 stopped after 0."},
         false},
        {"every node is lost: stopped at once",
         {Packet(RESPONSE__STATUS, 7, ok, status(RECORDING, {RECORDING, RECORDING})),
          Packet(NOTIFICATION__STATUS, 0, ok, status(OFFLINE, {OFFLINE, OFFLINE}))},
         {"error from node 1: Connection to the manager lost (OFFLINE)\n",
          "error from node 2: Connection to the manager lost (OFFLINE)\n", "no node recorded the whole 0.",
          "acqctl: the recording failed (node 1, node 2); node 1 was lost after 0.", "; node 2 was lost after 0."},
         true},
    };
    // No node sends counters (nobody listens on the data streams), and the scene's information is not
    // merged while a node failed.
    const std::vector<uint8_t> unmerged =
        Packet(RESPONSE__MEDIA_INFO, 7, {{0, 0, ""}, {1, 2, "Not responding"}, {2, 0, ""}}, {});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackListener listener;
        std::atomic<int64_t> stopAfterMs{-1};
        auto server = std::async(std::launch::async, [&] {
            auto started = std::chrono::steady_clock::now();
            ServeRequests(
                listener,
                [&](const CTRL_REQUEST__PACKET_HEADER& request) -> Answers {
                    if (request.command == CTRL_REQUEST__GET_STATUS)
                        return {Packet(RESPONSE__STATUS, request.requestId, ok, status(IDLE, {IDLE, IDLE}))};
                    if (request.command == CTRL_REQUEST__RECORDING_START)
                    {
                        started = std::chrono::steady_clock::now();
                        return c.started;
                    }
                    if (request.command == CTRL_REQUEST__RECORDING_STOP)
                    {
                        stopAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count();
                        return {Packet(RESPONSE__STATUS, request.requestId, ok, status(IDLE, {IDLE, IDLE}))};
                    }
                    return {};
                },
                {}, unmerged);
        });
        const tooltest::ProgramRun run = RunProgram(
            "acqctl", Arguments(listener.Port(), {"recording-start", "Media", "Take", "Scene", "--for", "1.5"}));
        server.get();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
        ExpectInOrder(run.output, c.said);
        ASSERT_GE(stopAfterMs.load(), 0) << run.output;
        if (c.stoppedEarly)
        {
            EXPECT_LT(stopAfterMs.load(), 1000) << run.output;
        }
        else
        {
            EXPECT_GE(stopAfterMs.load(), 1400) << run.output;
        }
        EXPECT_EQ(run.output.find("may still run"), std::string::npos) << run.output;
    }
}

// A recording of --for whose stop node 1 does not answer (it hangs): the manager answers the stop
// once it has let node 1 go, later than acqctl's own time-out, and acqctl waits for that answer. It
// names node 1, which may still record, and says what node 2 recorded.
TEST(AcqCtl, RecordingForATimeWhoseStopANodeMissesNamesThatNode)
{
    const tooltest::RefusingPort noStream;
    ASSERT_NE(noStream.Port(), 0);
    const auto status = [&](GENERAL_STATE state, const std::vector<GENERAL_STATE>& nodes,
                            const std::string& node1Error) {
        return StreamingStatusBody(
            state, nodes, noStream.Port(),
            {{0, 0, ""}, {1, node1Error.empty() ? 0u : uint32_t(ERROR_CODE__NOT_RESPONDING), node1Error}, {2, 0, ""}});
    };
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> silent = {{0, 0, ""}, {1, 2, "Not responding"}, {2, 0, ""}};
    constexpr int kStopAnswerMs = 1500;  // beyond acqctl's --timeout-ms below
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        ServeRequests(listener, [&](const CTRL_REQUEST__PACKET_HEADER& request) -> Answers {
            if (request.command == CTRL_REQUEST__GET_STATUS)
                return {Packet(RESPONSE__STATUS, request.requestId, ok, status(IDLE, {IDLE, IDLE}, ""))};
            if (request.command == CTRL_REQUEST__RECORDING_START)
                return {Packet(RESPONSE__STATUS, request.requestId, ok, status(RECORDING, {RECORDING, RECORDING}, ""))};
            if (request.command == CTRL_REQUEST__RECORDING_STOP)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kStopAnswerMs));
                // The manager let node 1 go (its status then OFFLINE, "Not responding"), then stopped node 2.
                return {Packet(NOTIFICATION__STATUS, request.requestId, ok,
                               status(RECORDING, {OFFLINE, RECORDING}, "Not responding")),
                        Packet(RESPONSE__STATUS, request.requestId, silent,
                               status(OFFLINE, {OFFLINE, IDLE}, "Not responding"))};
            }
            return {};
        });
    });
    const tooltest::ProgramRun run = RunProgram(
        "acqctl",
        Arguments(listener.Port(), {"--timeout-ms", "500", "recording-start", "Media", "Take", "Scene", "--for", "1"}));
    server.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    ExpectInOrder(run.output,
                  {"error from node 1: Connection to the manager lost (OFFLINE): Not responding\n",
                   "error from node 1: Not responding\n", "recorded 1.", " s as Media/Take/Scene on node 2\n",
                   "acqctl: the recording failed (node 1); node 1 was lost after ",
                   "acqctl: the recording may still run on node 1 (acqctl status shows it): acqctl "
                   "recording-stop stops it\n"});
    EXPECT_EQ(run.output.find("did not stop"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("on the cluster"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("carries it on"), std::string::npos) << "said after the stop went out:\n" << run.output;
}

// The manager closes the connection once the recording started, and can be reached no more: acqctl
// tries to connect again until the time of --for, then says that the recording was not stopped and the
// command that stops it.
TEST(AcqCtl, RecordingForATimeWhoseManagerCannotBeReachedSaysSoAtItsTime)
{
    const tooltest::RefusingPort noStream;
    ASSERT_NE(noStream.Port(), 0);
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}};
    std::optional<LoopbackListener> listener(std::in_place);
    const uint16_t port = listener->Port();
    auto server = std::async(std::launch::async, [&] {
        Socket connection;
        CtrlResponse identity;
        if (!listener->Accept(&connection) || !ReadResponse(connection, &identity))
            return;
        alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
        std::vector<uint8_t> body;
        while (ReceiveRequest(connection, &request, &body, NoMediaInfo()))
        {
            const bool start = request.command == CTRL_REQUEST__RECORDING_START;
            const std::vector<uint8_t> reply =
                Packet(RESPONSE__STATUS, request.requestId, ok,
                       StreamingStatusBody(start ? RECORDING : IDLE, {start ? RECORDING : IDLE}, noStream.Port()));
            CtrlSendPacket(connection, reply.data(), uint32_t(reply.size()), nullptr, 0, nullptr, 0);
            if (start)
                break;
        }
        // Gone: nothing listens on the port any more.
        listener.reset();
        connection.Close();
    });
    const auto started = std::chrono::steady_clock::now();
    const tooltest::ProgramRun run =
        RunProgram("acqctl", Arguments(port, {"recording-start", "Media", "Take", "Scene", "--for", "1.5"}));
    const auto took = std::chrono::steady_clock::now() - started;
    server.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
    ExpectInOrder(run.output, {"acqctl: connection to the manager lost while recording: connecting again to stop the "
                               "recording at its time\n",
                               "acqctl: the manager could not be reached to stop the recording at its time (",
                               "acqctl: the recording may still run on the cluster (acqctl status shows it): acqctl "
                               "recording-stop stops it\n"});
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "tried until the time:\n" << run.output;
}

// A data-stream frame packet of that header and data, appended to *stream.
void AppendFramePacket(const STREAM_FRAME_HEADER& header, const std::vector<uint8_t>& data,
                       std::vector<uint8_t>* stream)
{
    NETWORK_STREAM_PACKET_DESC frame{};
    frame.type = STREAM_PACKET__FRAME;
    frame.headerLength = sizeof(STREAM_FRAME_HEADER);
    frame.dataLength = uint32_t(data.size());
    std::memcpy(frame.header, &header, sizeof(header));
    CtrlEncodeStreamPacketHead(frame, stream);
    stream->insert(stream->end(), data.begin(), data.end());
}

// playback --save while a node goes silent behind an open data stream (SIGSTOP, or its link down): the
// manager lets it go after its silence bound and says so in the cluster status. acqctl names that node
// at once and ends with the other node's requests, without waiting out its own time-out.
TEST(AcqCtl, PlaybackSaveNamesANodeTheManagerReportsSilent)
{
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node2LetGo = {
        {0, 0, ""}, {1, 0, ""}, {2, ERROR_CODE__NOT_RESPONDING, "Not responding"}};
    const acqtest::TempDir saved("acqctl-playback");
    LoopbackListener control, streams;
    std::atomic<bool> ended{false};
    // Node 1 sends a frame of request 1 and ends it; node 2 sends a frame and nothing more.
    auto nodes = std::async(std::launch::async, [&] {
        Socket node[2];
        for (Socket& connection : node)
            if (!streams.Accept(&connection))
                return;
        for (uint32_t n = 0; n < 2; n++)
        {
            std::vector<uint8_t> stream;
            STREAM_FRAME_HEADER header{};
            header.device = 1;
            header.streamId = 1;
            header.frameNumber = n;
            AppendFramePacket(header, {1, 2}, &stream);
            if (n == 0)
            {
                header.format = STREAM_FORMAT__END_OF_REQUEST;
                AppendFramePacket(header, {}, &stream);
            }
            CtrlSendPacket(node[n], stream.data(), uint32_t(stream.size()), nullptr, 0, nullptr, 0);
        }
        while (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    auto manager = std::async(std::launch::async, [&] {
        ServeRequests(control, [&](const CTRL_REQUEST__PACKET_HEADER& request) -> Answers {
            if (request.command == CTRL_REQUEST__GET_STATUS)
                return {Packet(RESPONSE__STATUS, request.requestId, ok,
                               StreamingStatusBody(PLAYBACK, {PLAYBACK, PLAYBACK}, streams.Port()))};
            if (request.command != CTRL_REQUEST__PLAYBACK_GET_DATA)
                return {};
            // The reply once both nodes' frames are there, then the status that lets node 2 go.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return {Packet(RESPONSE__GENERAL, request.requestId, ok),
                    Packet(NOTIFICATION__STATUS, 0, ok,
                           StreamingStatusBody(PLAYBACK, {PLAYBACK, OFFLINE}, streams.Port(), node2LetGo))};
        });
    });
    const tooltest::ProgramRun run = RunProgram(
        "acqctl",
        Arguments(control.Port(), {"--timeout-ms", "20000", "playback", "--save", saved.path().string(), "1,0,-,1"}));
    ended = true;
    nodes.get();
    manager.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    ExpectInOrder(run.output,
                  {"acqctl: the manager reports node 2 lost before it ended its requests (Connection to the "
                   "manager lost (OFFLINE): Not responding): the node is lost, its frames so far are saved\n",
                   "request 1: 2 frames of camera 1 (not ended: a node was lost)\n",
                   "acqctl: playback failed (node 2 lost); node 1 ended the requests\n"});
    EXPECT_EQ(run.output.find("did not end within"), std::string::npos) << run.output;
}

// playback --save whose lost node's frames come after the manager's report of it, behind the frames of
// a node that ends its request: every frame that came is saved, not only those of the last pass.
TEST(AcqCtl, PlaybackSaveKeepsTheFramesALostNodeSentAfterTheManagersReport)
{
    constexpr uint32_t kFrames = 2000;
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}, {2, 0, ""}};
    const std::vector<CtrlErrorEntry> node2LetGo = {
        {0, 0, ""}, {1, 0, ""}, {2, ERROR_CODE__NOT_RESPONDING, "Not responding"}};
    const acqtest::TempDir saved("acqctl-playback");
    LoopbackListener control, streams;
    std::atomic<bool> reported{false}, ended{false};
    // Once the manager has sent its report: node 2 sends its frames of request 1, then node 1 its end.
    auto nodes = std::async(std::launch::async, [&] {
        Socket node[2];
        for (Socket& connection : node)
            if (!streams.Accept(&connection))
                return;
        while (!reported && !ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        STREAM_FRAME_HEADER header{};
        header.device = 1;
        header.streamId = 1;
        std::vector<uint8_t> frames;
        for (uint32_t n = 0; n < kFrames; n++)
        {
            header.frameNumber = n;
            AppendFramePacket(header, {1, 2}, &frames);
        }
        CtrlSendPacket(node[1], frames.data(), uint32_t(frames.size()), nullptr, 0, nullptr, 0);
        std::vector<uint8_t> end;
        header.frameNumber = 0;
        header.format = STREAM_FORMAT__END_OF_REQUEST;
        AppendFramePacket(header, {}, &end);
        CtrlSendPacket(node[0], end.data(), uint32_t(end.size()), nullptr, 0, nullptr, 0);
        while (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    auto manager = std::async(std::launch::async, [&] {
        ServeRequests(
            control,
            [&](const CTRL_REQUEST__PACKET_HEADER& request) -> Answers {
                if (request.command == CTRL_REQUEST__GET_STATUS)
                    return {Packet(RESPONSE__STATUS, request.requestId, ok,
                                   StreamingStatusBody(PLAYBACK, {PLAYBACK, PLAYBACK}, streams.Port()))};
                if (request.command != CTRL_REQUEST__PLAYBACK_GET_DATA)
                    return {};
                return {Packet(RESPONSE__GENERAL, request.requestId, ok),
                        Packet(NOTIFICATION__STATUS, 0, ok,
                               StreamingStatusBody(PLAYBACK, {PLAYBACK, OFFLINE}, streams.Port(), node2LetGo))};
            },
            [&](const CTRL_REQUEST__PACKET_HEADER& request) {
                if (request.command == CTRL_REQUEST__PLAYBACK_GET_DATA)
                    reported = true;
            });
    });
    const tooltest::ProgramRun run = RunProgram(
        "acqctl",
        Arguments(control.Port(), {"--timeout-ms", "20000", "playback", "--save", saved.path().string(), "1,0,-,1"}));
    ended = true;
    nodes.get();
    manager.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    ExpectInOrder(run.output,
                  {"acqctl: the manager reports node 2 lost before it ended its requests",
                   "request 1: " + std::to_string(kFrames) + " frames of camera 1 (not ended: a node was lost)\n",
                   "acqctl: playback failed (node 2 lost); node 1 ended the requests\n"});
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, size_t(kFrames));
}

// A node's data stream to stream-start: `count` frames of camera 1 on stream 7, each `pause` after the
// last, then the connection held open until the test has `ended`.
void ServeStreamFrames(LoopbackListener& stream, uint32_t count, std::chrono::milliseconds pause,
                       const std::atomic<bool>& ended)
{
    Socket connection;
    if (!stream.Accept(&connection))
        return;
    STREAM_FRAME_HEADER header{};
    header.device = 1;
    header.streamId = 7;
    for (uint32_t n = 0; n < count && !ended; n++)
    {
        std::this_thread::sleep_for(pause);
        std::vector<uint8_t> frame;
        header.frameNumber = n;
        AppendFramePacket(header, {1, 2}, &frame);
        CtrlSendPacket(connection, frame.data(), uint32_t(frame.size()), nullptr, 0, nullptr, 0);
    }
    while (!ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// stream-start while its node goes silent behind an open data stream: the manager's report of it is
// named at once with the frames read so far, rather than the wait running out.
TEST(AcqCtl, StreamStartNamesANodeTheManagerReportsSilent)
{
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}};
    const std::vector<CtrlErrorEntry> node1LetGo = {{0, 0, ""}, {1, ERROR_CODE__NOT_RESPONDING, "Not responding"}};
    LoopbackListener control, stream;
    std::atomic<bool> ended{false};
    auto node =
        std::async(std::launch::async, [&] { ServeStreamFrames(stream, 1, std::chrono::milliseconds(0), ended); });
    auto manager = std::async(std::launch::async, [&] {
        Socket connection;
        CtrlResponse identity;
        alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
        std::vector<uint8_t> body;
        if (!control.Accept(&connection) || !ReadResponse(connection, &identity))
            return;
        while (ReceiveRequest(connection, &request, &body, NoMediaInfo()))
        {
            const bool streamStart = request.command == CTRL_REQUEST__STREAM_START;
            const std::vector<uint8_t> reply =
                Packet(RESPONSE__STATUS, request.requestId, ok, StreamingStatusBody(IDLE, {IDLE}, stream.Port()));
            CtrlSendPacket(connection, reply.data(), uint32_t(reply.size()), nullptr, 0, nullptr, 0);
            if (!streamStart)
                continue;
            // Later, as the manager's silence bound runs out.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const std::vector<uint8_t> letGo =
                Packet(NOTIFICATION__STATUS, 0, ok, StreamingStatusBody(OFFLINE, {OFFLINE}, stream.Port(), node1LetGo));
            CtrlSendPacket(connection, letGo.data(), uint32_t(letGo.size()), nullptr, 0, nullptr, 0);
        }
    });
    const tooltest::ProgramRun run =
        RunProgram("acqctl", Arguments(control.Port(), {"--timeout-ms", "20000", "stream-start", "1", "camera", "1",
                                                        "1", "full", "raw", "3"}));
    ended = true;
    node.get();
    manager.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__REQUEST_FAILED) << run.output;
    ExpectInOrder(run.output, {"frame type 0 device 1 stream 7 number 0",
                               "acqctl: the manager reports node 1 lost (Connection to the manager lost (OFFLINE): Not "
                               "responding): 1 of 3 frames\n"});
    EXPECT_EQ(run.output.find("frames within"), std::string::npos) << run.output;
}

// playback --save and stream-start read their node's frames on the node's own data stream: when the
// manager's connection closes after the reply (a manager restarted), the frames that come later are
// still read and saved to the end.
TEST(AcqCtl, FramesAreReadOnAfterTheManagersConnectionCloses)
{
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}};
    const acqtest::TempDir saved("acqctl-frames-on");
    const struct
    {
        const char* what;
        uint32_t request;
        GENERAL_STATE state;
        std::vector<std::string> arguments;
        uint64_t streamId;
        uint32_t frames;
        bool endOfRequest;
        std::vector<std::string> said;
    } cases[] = {
        {"playback --save",
         CTRL_REQUEST__PLAYBACK_GET_DATA,
         PLAYBACK,
         {"playback", "--save", saved.path().string(), "1,0,-,1"},
         1,
         2,
         true,
         {"request 1: 2 frames of camera 1\n", "frames saved in "}},
        {"stream-start",
         CTRL_REQUEST__STREAM_START,
         IDLE,
         {"stream-start", "1", "camera", "1", "1", "full", "raw", "3"},
         7,
         3,
         false,
         {"stream 7 number 0", "stream 7 number 1", "stream 7 number 2"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackListener control, stream;
        std::atomic<bool> closed{false}, ended{false};
        // The node sends its frames once the manager has closed its connection.
        auto node = std::async(std::launch::async, [&] {
            Socket connection;
            if (!stream.Accept(&connection))
                return;
            while (!closed && !ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<uint8_t> frames;
            STREAM_FRAME_HEADER header{};
            header.device = 1;
            header.streamId = c.streamId;
            for (uint32_t n = 0; n < c.frames; n++)
            {
                header.frameNumber = n;
                AppendFramePacket(header, {1, 2}, &frames);
            }
            if (c.endOfRequest)
            {
                header.format = STREAM_FORMAT__END_OF_REQUEST;
                AppendFramePacket(header, {}, &frames);
            }
            CtrlSendPacket(connection, frames.data(), uint32_t(frames.size()), nullptr, 0, nullptr, 0);
            while (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        // The manager answers every request with the cluster status, and closes after the operation's reply.
        auto manager = std::async(std::launch::async, [&] {
            Socket connection;
            CtrlResponse identity;
            alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
            std::vector<uint8_t> body;
            if (!control.Accept(&connection) || !ReadResponse(connection, &identity))
                return;
            while (ReceiveRequest(connection, &request, &body, NoMediaInfo()))
            {
                const std::vector<uint8_t> reply = Packet(RESPONSE__STATUS, request.requestId, ok,
                                                          StreamingStatusBody(c.state, {c.state}, stream.Port()));
                CtrlSendPacket(connection, reply.data(), uint32_t(reply.size()), nullptr, 0, nullptr, 0);
                if (request.command == c.request)
                    break;
            }
            connection.Close();
            closed = true;
        });
        std::vector<std::string> arguments = {"--timeout-ms", "20000"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(control.Port(), arguments));
        ended = true;
        node.get();
        manager.get();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
        ExpectInOrder(run.output, c.said);
        EXPECT_EQ(run.output.find("within"), std::string::npos) << run.output;
    }
}

// stream-start takes --timeout-ms as the longest wait without a frame, as playback --save does: a
// camera whose frames come further apart than a share of it is read to its last frame, though the
// whole read lasts longer than the time-out; a stream that stops is given up once no frame came for it.
TEST(AcqCtl, StreamStartWaitsAtMostTheTimeOutForEachFrame)
{
    const std::vector<CtrlErrorEntry> ok = {{0, 0, ""}, {1, 0, ""}};
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(acqtest::Scaled(std::chrono::milliseconds(2000)));
    for (const uint32_t sent : {4u, 1u})
    {
        SCOPED_TRACE(std::to_string(sent) + " of 4 frames sent");
        LoopbackListener control, stream;
        std::atomic<bool> ended{false};
        auto node = std::async(std::launch::async, [&] { ServeStreamFrames(stream, sent, timeout * 2 / 5, ended); });
        auto manager = std::async(std::launch::async, [&] {
            Socket connection;
            CtrlResponse identity;
            alignas(8) CTRL_REQUEST__PACKET_HEADER request{};
            std::vector<uint8_t> body;
            if (!control.Accept(&connection) || !ReadResponse(connection, &identity))
                return;
            while (!ended && ReceiveRequest(connection, &request, &body, NoMediaInfo()))
            {
                const std::vector<uint8_t> reply =
                    Packet(RESPONSE__STATUS, request.requestId, ok, StreamingStatusBody(IDLE, {IDLE}, stream.Port()));
                CtrlSendPacket(connection, reply.data(), uint32_t(reply.size()), nullptr, 0, nullptr, 0);
            }
        });
        const tooltest::ProgramRun run = RunProgram(
            "acqctl", Arguments(control.Port(), {"--timeout-ms", std::to_string(timeout.count()), "stream-start", "1",
                                                 "camera", "1", "1", "full", "raw", "4"}));
        ended = true;
        node.get();
        manager.get();
        if (sent == 4)
        {
            EXPECT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
            ExpectInOrder(run.output,
                          {"stream 7 number 0", "stream 7 number 1", "stream 7 number 2", "stream 7 number 3"});
        }
        else
        {
            EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
            ExpectInOrder(run.output, {"stream 7 number 0", "acqctl: 1 of 4 frames: none came for " +
                                                                std::to_string(timeout.count()) + " ms\n"});
        }
    }
}

// How long acqctl waits for a reply follows the manager's own time-out of the action (its action
// table): a power-on or an apply that the manager allows 240 s is not given up at 30 s. A --timeout-ms
// given limits the wait, except a stop's, whose reply names the node that did not stop.
TEST(AcqCtl, ReplyWaitFollowsTheManagersTimeOutUnlessTheUserLimitsIt)
{
    const auto boundOf = [](uint32_t request) {
        return ActionReplyBoundMs(*request_to_action[request - CTRL_REQUEST__FIRST]);
    };
    constexpr uint32_t kMarginMs = 15000;  // the manager's handshake before a request, and the way
    const struct
    {
        const char* what;
        uint32_t request;
        std::optional<uint32_t> given;  // --timeout-ms
        uint32_t waitMs;
    } cases[] = {
        {"power on, by default", CTRL_REQUEST__SET_POWER_STATE, std::nullopt,
         boundOf(CTRL_REQUEST__SET_POWER_STATE) + kMarginMs},
        {"apply, by default", CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, std::nullopt,
         boundOf(CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED) + kMarginMs},
        {"power on, limited", CTRL_REQUEST__SET_POWER_STATE, 5000, 5000},
        {"a short action waits at least the default", CTRL_REQUEST__MEDIA_RENAME, std::nullopt, 30000},
        {"the status, no action", CTRL_REQUEST__GET_STATUS, std::nullopt, 30000},
        {"the status, limited", CTRL_REQUEST__GET_STATUS, 400, 400},
        {"a stop, limited below its bound", CTRL_REQUEST__RECORDING_STOP, 500,
         boundOf(CTRL_REQUEST__RECORDING_STOP) + kMarginMs},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AcqCtlOptions options;
        if (c.given)
        {
            options.timeoutMs = *c.given;
            options.timeoutGiven = true;
        }
        EXPECT_EQ(AcqCtlReplyWaitMs(c.request, options), c.waitMs);
    }
    EXPECT_GT(boundOf(CTRL_REQUEST__SET_POWER_STATE), 30000u) << "the case the wait is for";
}

TEST(AcqCtl, NoReplyOrAMalformedReplyEndsWithoutAnAnswer)
{
    {
        LoopbackListener listener;
        auto server = std::async(std::launch::async, [&] { return ServeOneRequest(listener, {}, 1500); });
        const tooltest::ProgramRun run =
            RunProgram("acqctl", Arguments(listener.Port(), {"--timeout-ms", "400", "status"}));
        server.get();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
        EXPECT_NE(run.output.find("no reply to GET_STATUS within 400 ms"), std::string::npos) << run.output;
    }
    {
        // A header that announces more entries than any manager sends.
        std::vector<uint8_t> packet = Packet(RESPONSE__STATUS, 7, {{0, 0, ""}});
        const uint32_t entries = 1000;
        std::memcpy(packet.data() + 20, &entries, 4);
        LoopbackListener listener;
        auto server = std::async(std::launch::async, [&] { return ServeOneRequest(listener, {packet}, 200); });
        const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(listener.Port(), {"status"}));
        server.get();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
        EXPECT_NE(run.output.find("connection to the manager lost"), std::string::npos) << run.output;
    }
    {
        const tooltest::RefusingPort refusing;
        ASSERT_NE(refusing.Port(), 0);
        const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(refusing.Port(), {"status"}));
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
        EXPECT_NE(run.output.find("cannot connect"), std::string::npos) << run.output;
    }
    {
        // A reply whose body cannot be read (a media information whose device map announces more bytes
        // than follow): printed as it came, and no answer however its error entries look.
        std::vector<uint8_t> body(4 + sizeof(DEVICE_MAP_BLOCK_HEADER), 0);
        const uint32_t payload = 100;
        std::memcpy(body.data() + 4 + offsetof(DEVICE_MAP_BLOCK_HEADER, payloadSize), &payload, sizeof(payload));
        LoopbackListener listener;
        auto server = std::async(std::launch::async, [&] {
            return ServeOneRequest(listener, {Packet(RESPONSE__MEDIA_INFO, 7, {{0, 0, ""}, {1, 0, ""}}, body)}, 200);
        });
        const tooltest::ProgramRun run = RunProgram(
            "acqctl", Arguments(listener.Port(), {"media-info", "recording",
                                                  "00000001-0000-0000-0000-000000000000/00000002-0000-0000-0000-"
                                                  "000000000000/00000003-0000-0000-0000-000000000000"}));
        server.get();
        EXPECT_EQ(run.exitCode, ACQCTL_EXIT__NO_ANSWER) << run.output;
        EXPECT_NE(run.output.find("body not readable (malformed packet)"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("acqctl: the reply to MEDIA_GET_INFO cannot be read"), std::string::npos)
            << run.output;
    }
}

// A power-on that waits for a node's processing benchmark: the reply comes after three times the
// time-out, but every gap is shorter and brings progress that advances. The same figure repeated does
// not count as news.
TEST(AcqCtl, AdvancingProgressKeepsTheWaitForTheReplyGoing)
{
    const std::vector<uint8_t> reply = Packet(RESPONSE__STATUS, 7, {{0, 0, ""}}, ClusterStatusBody());
    const struct
    {
        float figures[3];
        int exitCode;
    } cases[] = {{{0.01f, 0.02f, 0.05f}, ACQCTL_EXIT__OK}, {{0.01f, 0.01f, 0.01f}, ACQCTL_EXIT__NO_ANSWER}};
    for (const auto& c : cases)
    {
        LoopbackListener listener;
        auto server = std::async(std::launch::async, [&] {
            return ServeOneRequest(
                listener,
                {ProgressPacket(c.figures[0]), ProgressPacket(c.figures[1]), ProgressPacket(c.figures[2]), reply}, 0,
                1000);
        });
        const tooltest::ProgramRun run =
            RunProgram("acqctl", Arguments(listener.Port(), {"--timeout-ms", "2500", "power", "on"}));
        server.get();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find("progress 1.0%"), std::string::npos) << run.output;
    }
}

TEST(AcqCtl, LogsParameterUpdatesAndListsArePrintedReadably)
{
    std::vector<uint8_t> log;
    CtrlEncodeLog({{2, "node two started\n"}, {0, "manager line"}}, &log);
    std::vector<uint8_t> update;
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE{0, 3}, &update);
    CtrlParamToken exposure;
    exposure.kind = PARAM_TOKEN__SETTING;
    exposure.id = 12;
    exposure.name = "Exposure";
    exposure.valueType = DPT_FLOAT;
    exposure.value = LongDouble(2500.0);
    CtrlEncodeParamToken(exposure, &update);
    CtrlEncodeParamToken(CtrlParamToken{}, &update);
    std::vector<uint8_t> sets;
    CtrlEncodeNameList({"Day", "Night"}, &sets);

    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        return ServeOneRequest(listener, {Packet(NOTIFICATION__PARAMETER_UPDATE, 0, {{0, 0, ""}}, update),
                                          Packet(RESPONSE__LOG, 7, {{0, 0, ""}, {2, 0, ""}}, log),
                                          Packet(RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, 3, {{0, 0, ""}}, sets)});
    });
    AcqCtlClient client;
    std::string error;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port(), &error)) << error;
    ASSERT_TRUE(client.Identify(&error));
    AcqCtlOptions options;
    options.requestId = 7;
    std::ostringstream out, err;
    EXPECT_EQ(AcqCtlRunRequest(client, CTRL_REQUEST__LOG_GET, {}, options, out, err), ACQCTL_EXIT__OK) << err.str();
    server.get();
    const std::string text = out.str();
    EXPECT_NE(text.find("device type 0, device 3\n  12 \"Exposure\" = 2500"), std::string::npos) << text;
    EXPECT_NE(text.find("--- log of node 2 (17 characters)\nnode two started\n"), std::string::npos) << text;
    EXPECT_NE(text.find("--- log of manager 0 (12 characters)\nmanager line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("parameter set \"Night\""), std::string::npos) << text;  // a later packet, still printed
}

TEST(AcqCtl, MergedMediaListAndInformationArePrintedReadably)
{
    CtrlMediaList list;
    list.summary = {MEDIA_LOCATION__RECORDING_STORAGE, 0.25f, 90.0f};
    list.locations.resize(1);
    CtrlMediaListRecord scene;
    scene.key.Data1 = 0xC;
    scene.name = "Crash 3";
    scene.word = MEDIA_LIST_SCENE_DAMAGED;
    scene.durationUs = 1500000;
    scene.notes = "left wing";
    const int32_t time[6] = {2024, 5, 17, 9, 8, 7};
    std::memcpy(scene.time, time, sizeof(time));
    CtrlMediaListRecord recording;
    recording.name = "Take 1";
    recording.word = 2;
    std::memcpy(recording.time, time, sizeof(time));
    recording.children = {scene};
    CtrlMediaListRecord media;
    media.name = "Tests";
    media.children = {recording};
    list.locations[0].children = {media};
    std::vector<uint8_t> listBody;
    ASSERT_TRUE(CtrlEncodeMediaList(list, 0, &listBody));

    CtrlMediaInfo info;
    info.entries.resize(1);
    info.entries[0].deviceNumber = 3;
    std::strcpy(info.entries[0].header.DeviceInfo.Name, "Left");
    info.entries[0].header.Frames = 500;
    info.entries[0].header.FrameSize = 4096;
    info.entries[0].header.TailLength = 68;
    info.entries[0].tail.assign(68, 0);
    info.entries[0].path = "//node2/rec/scene";
    info.hasDeviceMap = true;
    info.deviceMap.assign(40, 0);
    std::vector<uint8_t> infoBody;
    ASSERT_TRUE(CtrlEncodeMediaInfo(info, &infoBody));

    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        return ServeOneRequest(listener, {Packet(RESPONSE__MEDIA_LIST, 7, {{0, 0, ""}}, listBody),
                                          Packet(RESPONSE__MEDIA_INFO, 8, {{0, 0, ""}}, infoBody),
                                          Packet(RESPONSE__MEDIA_LIST, 9, {{0, 0, ""}}, std::vector<uint8_t>(50, 1))});
    });
    const tooltest::ProgramRun run = RunProgram("acqctl", Arguments(listener.Port(), {"media-list", "recording"}));
    server.get();
    EXPECT_EQ(run.exitCode, ACQCTL_EXIT__OK) << run.output;
    const char* expected[] = {
        "  recording storage: free 25.0%, remaining 1 min 30 s\n",
        "  location 0 (recording storage)\n    media \"Tests\"  id 00000000-0000-0000-0000-000000000000\n",
        "      recording \"Take 1\", 2 node(s), created 2024-05-17 09:08:07  id "
        "00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000\n",
        "        scene \"Crash 3\", created 2024-05-17 09:08:07, duration 1.500000 s, flags 0x80000000 "
        "(incomplete or damaged)  id 00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000/"
        "0000000C-0000-0000-0000-000000000000\n          notes \"left wing\"\n",
        "media information\n",
        "  device type 0, device 3: \"Left\", 500 frames of 4096 bytes, timestamps 0 .. 0 at 0/s, flags 0x0, "
        "data start 0, suffix \"\", tail 68 bytes (0 x 0, pixel format 0)\n    path \"//node2/rec/scene\"\n"
        "  device map: 40 bytes\n",
        "body not readable (malformed packet)",
    };
    for (const char* text : expected)
        EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
}

TEST(AcqCtl, ListenPrintsNotificationsWithoutARequest)
{
    LoopbackListener listener;
    auto server = std::async(std::launch::async, [&] {
        Socket connection;
        if (!listener.Accept(&connection))
            return false;
        CtrlResponse identity;
        const bool identified = ReadResponse(connection, &identity) && identity.command == NOTIFICATION__IDENTITY;
        const std::vector<uint8_t> status = Packet(NOTIFICATION__STATUS, 0, {{0, 0, ""}}, ClusterStatusBody());
        CtrlSendPacket(connection, status.data(), uint32_t(status.size()), nullptr, 0, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        connection.Close();
        return identified;
    });
    std::ostringstream out, err;
    EXPECT_EQ(AcqCtlMain(Arguments(listener.Port(), {"listen", "1"}), out, err), ACQCTL_EXIT__OK) << err.str();
    EXPECT_TRUE(server.get());
    EXPECT_NE(out.str().find("cluster status update\n  state IDLE"), std::string::npos) << out.str();
}

TEST(AcqCtl, PacketsOfANodeAreReadAsNodeBodies)
{
    CtrlNodeStatus status;
    status.head.state = ERROR;
    status.nodeId = 2;
    status.errorCode = ERROR_CODE__CONFIG_FAILURE;
    status.errorText = "Config: no drives";
    CtrlResponse response;
    response.command = NOTIFICATION__STATUS;
    response.sender = 2;
    response.entries = {{2, 0, ""}};
    ASSERT_TRUE(CtrlEncodeNodeStatus(status, &response.body));
    std::string text = AcqCtlFormatResponse(response);
    EXPECT_NE(text.find("from node 2"), std::string::npos) << text;
    EXPECT_NE(text.find("state ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("node 2 status error 129 configuration failure: Config: no drives"), std::string::npos) << text;

    CtrlNodeConfig config;
    config.clusterName = "Studio";
    config.nodeCount = 1;
    config.version = CTRL_NODE_VERSION;
    config.rows.resize(1);
    config.rows[0].deviceCount[0] = config.rows[0].deviceCount[1] = 4;
    response.command = RESPONSE__CONFIG;
    response.body.clear();
    ASSERT_TRUE(CtrlEncodeNodeConfig(config, &response.body));
    text = AcqCtlFormatResponse(response);
    EXPECT_NE(text.find("cluster \"Studio\", 1 nodes, version 0x04020100"), std::string::npos) << text;
    EXPECT_NE(text.find("device type 0: 4 in the cluster; node 1: 4"), std::string::npos) << text;

    // A body that does not decode is shown as bytes, with the reason.
    response.body.resize(100);
    text = AcqCtlFormatResponse(response);
    EXPECT_NE(text.find("body not readable (malformed packet)"), std::string::npos) << text;
}

TEST(AcqCtl, CommandLineMistakesAreUsageErrors)
{
    const std::vector<std::vector<std::string>> mistakes = {
        {},
        {"frobnicate"},
        {"power"},
        {"power", "maybe"},
        {"status", "extra"},
        {"send", "99"},
        {"send", "145", "01000000"},
        {"send", "100", "abc"},
        {"--port", "70000", "status"},
        {"stream", "65"},
        {"recover", "node", "0", "1"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "1", "gif"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "0", "png"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "4097", "png"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "5-3", "png"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "1", "png", "scale=0"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "1", "jpg", "level=best"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "1", "jpg", "quality=1.5"},
        {"export", "recording", "0/0/0", "/out", "-1", "10", "1", "png"},
        {"export", "recording", "0/0/0", "/out", "0", "10", "1"},
    };
    for (const std::vector<std::string>& arguments : mistakes)
    {
        std::ostringstream out, err;
        EXPECT_EQ(AcqCtlMain(arguments, out, err), ACQCTL_EXIT__USAGE) << (arguments.empty() ? "" : arguments[0]);
    }
    std::ostringstream out, err;
    EXPECT_EQ(AcqCtlMain({"help"}, out, err), ACQCTL_EXIT__OK);
    for (const AcqCtlCommand& command : AcqCtlCommands())
        EXPECT_NE(out.str().find(command.name), std::string::npos) << command.name;

    // What no node does is refused before anything is sent, with what to use instead: exports to raw
    // or mkv files, and recordings to a container that the node would not write (it writes raw frames
    // to raw data files and compressed ones to MP4 files, named after whatever container it is given).
    const struct
    {
        std::vector<std::string> arguments;
        const char* said;
    } refusals[] = {
        {{"export", "recording", "Demo/Take/Raw", "/out", "0", "end", "all", "mkv"},
         "acqctl: export: mkv files are not exported: image sequences are png, jpg or tif files, videos y4m or mp4 "
         "files\n"},
        {{"export", "recording", "Demo/Take/Raw", "/out", "0", "end", "all", "raw"},
         "acqctl: export: raw files are not exported: image sequences are png, jpg or tif files, videos y4m or mp4 "
         "files\n"},
        {{"export", "recording", "Demo/Take/Raw", "/out", "0", "end", "all", "avi"},
         "acqctl: export: expected a container: image sequences are png, jpg or tif files, videos y4m or mp4 files\n"},
        {{"recording-start", "Demo", "Take", "Raw", "--container", "png"},
         "acqctl: recording-start: --container png: raw frames are recorded to raw data files (--container raw, or "
         "none); image and video files come from export\n"},
        {{"recording-format", "--container", "mkv", "--compression", "h264"},
         "acqctl: recording-format: --container mkv: compressed frames are recorded to MP4 files (--container mp4, or "
         "none)\n"},
        {{"recording-start", "Demo", "Take", "Raw", "--compression", "raw", "--container", "mp4", "--for", "3"},
         "acqctl: recording-start: --container mp4: raw frames are recorded to raw data files"},
        {{"process", "recording", "Demo/Take/Raw", "/out", "900000", "100"},
         "acqctl: process: first (900000) is after last (100)"},
    };
    for (const auto& refusal : refusals)
    {
        SCOPED_TRACE(refusal.arguments[0]);
        std::vector<std::string> arguments = {"--port", "1"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        std::ostringstream refused, why;
        EXPECT_EQ(AcqCtlMain(arguments, refused, why), ACQCTL_EXIT__USAGE);
        EXPECT_NE(why.str().find(refusal.said), std::string::npos) << why.str();
    }
    // Nor are they offered: the help names the containers the nodes export, as the list has them.
    std::ostringstream help, none;
    EXPECT_EQ(AcqCtlMain({"help", "export"}, help, none), ACQCTL_EXIT__OK);
    EXPECT_EQ(help.str().find("mkv"), std::string::npos) << help.str();
    std::string offered = "Containers: ";
    for (const EXPORT_CONTAINER_DESC& container : ExportContainers())
        if (container.outputs != 0)
            offered += std::string(container.name) + ", ";
    offered.replace(offered.size() - 2, 2, ".");
    EXPECT_NE(help.str().find(offered), std::string::npos) << offered << "\n" << help.str();
    for (const char* command : {"recording-start", "recording-format"})
    {
        std::ostringstream text;
        EXPECT_EQ(AcqCtlMain({"help", command}, text, none), ACQCTL_EXIT__OK);
        EXPECT_EQ(text.str().find("mkv"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("png"), std::string::npos) << text.str();
    }
}

// Every word `status` prints is explained where the user reads what it means: acqctl help status.
TEST(AcqCtl, HelpOfStatusExplainsEveryWordOfTheStatus)
{
    std::ostringstream help, none;
    ASSERT_EQ(AcqCtlMain({"help", "status"}, help, none), ACQCTL_EXIT__OK);
    for (const char* word : {"OFFLINE",
                             "IDLE",
                             "PREVIEW",
                             "RECORDING",
                             "PLAYBACK",
                             "UPLOAD",
                             "EXPORT",
                             "PROCESS",
                             "ERROR",
                             "not powered",
                             "clock running",
                             "waiting for trigger",
                             "triggered recording",
                             "recording storage unavailable",
                             "general storage full",
                             "capture processor loaded",
                             "post processor available",
                             "yes:",
                             "over capacity:",
                             "no:",
                             "unknown:",
                             "running",
                             "streaming",
                             "changes pending",
                             "not detected",
                             "idle"})
        EXPECT_NE(help.str().find(word), std::string::npos) << word << "\n" << help.str();
}

TEST(AcqCtl, DataStreamPacketsAreReadAndPrinted)
{
    LoopbackListener listener;
    auto node = std::async(std::launch::async, [&] {
        Socket connection;
        if (!listener.Accept(&connection))
            return;
        std::vector<uint8_t> stream;
        NETWORK_STREAM_PACKET_DESC frame{};
        frame.type = STREAM_PACKET__FRAME;
        frame.headerLength = sizeof(STREAM_FRAME_HEADER);
        frame.dataLength = 6;
        STREAM_FRAME_HEADER header{};
        header.device = 2;
        header.streamId = 99;
        header.frameNumber = 41;
        header.width = 3;
        header.height = 2;
        std::memcpy(frame.header, &header, sizeof(header));
        CtrlEncodeStreamPacketHead(frame, &stream);
        stream.insert(stream.end(), {1, 2, 3, 4, 5, 6});
        NETWORK_STREAM_PACKET_DESC telemetry{};
        telemetry.type = STREAM_PACKET__TELEMETRY;
        telemetry.headerLength = 4;
        telemetry.dataLength = 2;
        CtrlEncodeStreamPacketHead(telemetry, &stream);
        stream.insert(stream.end(), {7, 8});
        header = STREAM_FRAME_HEADER{};
        header.format = STREAM_FORMAT__END_OF_REQUEST;
        std::memcpy(frame.header, &header, sizeof(header));
        frame.dataLength = 0;
        CtrlEncodeStreamPacketHead(frame, &stream);
        const STREAM_PACKET_PREFIX bad{7, 44, 0};  // unknown packet type
        CtrlAppendRecord(bad, &stream);
        CtrlSendPacket(connection, stream.data(), uint32_t(stream.size()), nullptr, 0, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        connection.Close();
    });
    AcqCtlStreamReader reader;
    std::string error;
    ASSERT_TRUE(reader.Connect("127.0.0.1", listener.Port(), &error)) << error;
    AcqCtlStreamPacket packet;
    ASSERT_EQ(reader.Next(&packet, 5000, true), 1);
    EXPECT_EQ(uint64_t(packet.frame.frameNumber), 41u);
    EXPECT_EQ(packet.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet),
              "frame type 0 device 2 stream 99 number 41 timestamp 0 3x2 format 0x0, 6 data bytes\n");
    // Telemetry is kept and decoded even when frame data is not: two bytes are too few.
    ASSERT_EQ(reader.Next(&packet, 5000, false), 1);
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet), "telemetry kind 0, 2 data bytes\n"
                                                "  malformed: 2 bytes, a system block and a count need 20\n");
    ASSERT_EQ(reader.Next(&packet, 5000, false), 1);
    EXPECT_NE(AcqCtlFormatStreamPacket(packet).find("(end of request)"), std::string::npos);
    EXPECT_EQ(reader.Next(&packet, 5000, false), -1);  // the unknown type ends the stream
    node.get();
}

// Frame numbers of different lengths: the file names sort as the frames do.
TEST(AcqCtl, SavedFramesSortInFrameOrder)
{
    const acqtest::TempDir directory("acqctl-frames");
    AcqCtlStreamPacket packet;
    packet.prefix.type = STREAM_PACKET__FRAME;
    packet.frame.device = 2;
    packet.frame.streamId = 1;
    packet.data = {1};
    const uint64_t numbers[] = {10, 9, 100000, 0};
    std::string error;
    for (uint64_t number : numbers)
    {
        packet.frame.frameNumber = number;
        ASSERT_TRUE(AcqCtlSaveStreamData(packet, directory.path().string(), &error)) << error;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0-2-1-00000000.bin", "0-2-1-00000009.bin", "0-2-1-00000010.bin",
                                               "0-2-1-00100000.bin"}));
}

TEST(AcqCtl, TelemetryPayloadsArePrintedReadably)
{
    AcqCtlStreamPacket packet;
    packet.prefix.type = STREAM_PACKET__TELEMETRY;
    packet.telemetry.kind = TELEMETRY_KIND__ACQUISITION;
    const auto payload = [&](const TELEMETRY_DATA__SYSTEM& system, std::vector<TELEMETRY_DATA__DEVICE> devices) {
        const TELEMETRY_DATA__ACQUISITION head{system, uint32_t(devices.size())};
        packet.data.resize(TelemetryAcquisitionSize(devices.size()));
        std::memcpy(packet.data.data(), &head, sizeof(head));
        for (size_t k = 0; k < devices.size(); ++k)
            std::memcpy(packet.data.data() + sizeof(head) + k * sizeof(TELEMETRY_DATA__DEVICE), &devices[k],
                        sizeof(TELEMETRY_DATA__DEVICE));
        packet.prefix.dataLength = uint32_t(packet.data.size());
    };
    const float nan = std::nanf("");
    payload({0.25f, 0.5f, {0, 0}},
            {{0, 1, {0.0125f, nan, nan, 4.5f, nan}, 14, 120, 2, 1}, {1, 3, {nan, nan, nan, nan, nan}, 8, 7, 0, 0}});
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet),
              "telemetry kind 0, 132 data bytes\n"
              "  system: processor 25.0 %, memory 50.0 %\n"
              "  camera 1: frames 120, lost 2, other 1, free buffers 14, ms buffer 0.013 compression - write - "
              "preview 4.500 processing -\n"
              "  sensor 3: frames 7, lost 0, other 0, free buffers 8, ms buffer - compression - write - preview - "
              "processing -\n");
    // The final packet, of a camera whose plugin does not count its lost frames.
    payload({nan, nan, {nan, nan}},
            {{0, 2, {nan, nan, nan, nan, nan}, TELEMETRY_FINAL_FREE_BUFFERS, 9, TELEMETRY_LOST_NOT_COUNTED, 0}});
    EXPECT_EQ(
        AcqCtlFormatStreamPacket(packet),
        "telemetry kind 0, 76 data bytes\n  system: final packet\n"
        "  camera 2: frames 9, lost not counted, other 0, free buffers -, ms buffer - compression - write - preview - "
        "processing -\n");
    // A count that does not match the size.
    packet.data[16] = 5;
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet),
              "telemetry kind 0, 76 data bytes\n  malformed: 76 bytes for 5 devices\n");
    // Processing: the system block; upload: nothing to decode.
    packet.telemetry.kind = TELEMETRY_KIND__PROCESSING;
    payload({1.0f, 0.125f, {0, 0}}, {});
    packet.data.resize(24);
    packet.prefix.dataLength = 24;
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet),
              "telemetry kind 2, 24 data bytes\n  system: processor 100.0 %, memory 12.5 %\n");
    packet.telemetry.kind = TELEMETRY_KIND__UPLOAD;
    EXPECT_EQ(AcqCtlFormatStreamPacket(packet), "telemetry kind 1, 24 data bytes\n");
}

TEST(AcqCtl, RecoveryDatagramCarriesTheIdentityAndCode)
{
    Socket receiver;
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(receiver.Create(&address, IPPROTO_UDP, SOCKET_MODE_BIND), 1);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    getsockname(receiver.m_Socket, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string error;
    ASSERT_TRUE(AcqCtlSendRecovery("127.0.0.1", ntohs(bound.sin_port), 3, &error)) << error;
    Buffer datagram(sizeof(CTRL_PACKET__RECOVERY));
    ASSERT_EQ(receiver.Receive(&datagram, 0, sizeof(CTRL_PACKET__RECOVERY), 0, 2000, nullptr), 1);
    CTRL_PACKET__RECOVERY packet;
    std::memcpy(&packet, datagram.data, sizeof(packet));
    EXPECT_TRUE(CtrlIsRecovery(packet));
    EXPECT_EQ(uint32_t(packet.code), 3u);
    receiver.Close();
}

// The reply to a start that failed on node 2 already shows node 1 back in IDLE (it held no camera of
// the export and was done at once): an export's other parts are kept after a failure, so node 1 ran
// its part; an upload's are stopped by the manager, so nothing is known of node 1's.
TEST(AcqCtlParts, NodeDoneBeforeAFailedReplyRanItsPartOnlyWhereOtherPartsAreKept)
{
    struct Case
    {
        uint32_t request;
        std::vector<uint32_t> ended;
    } const cases[] = {
        {CTRL_REQUEST__EXPORT_START, {1}},
        {CTRL_REQUEST__UPLOAD_START, {}},
    };
    for (const Case& c : cases)
    {
        const AcqCtlWork* work = AcqCtlWorkOf(c.request);
        ASSERT_NE(work, nullptr);
        AcqCtlParts parts(*work, work->end);
        CtrlClusterStatus status;
        for (uint32_t node : {1u, 2u})
        {
            CLUSTER_NODE_ENTRY entry{};
            entry.node = node;
            entry.state = IDLE;
            status.nodes.push_back(entry);
        }
        const std::vector<CtrlErrorEntry> failures = {
            {2, ERROR_CODE__REQUEST_FAILED, "Cannot open recording metadata file"}};
        parts.Failed(failures);
        parts.Take(status, failures, 0.1, true);
        EXPECT_EQ(parts.Nodes(ACQCTL_PART__ENDED), c.ended) << CtrlCommandName(c.request);
        EXPECT_TRUE(parts.LostAndShortText().empty()) << parts.LostAndShortText();
    }
}

// A cluster status of two nodes in these states.
CtrlClusterStatus TwoNodesStatus(uint32_t node1, uint32_t node2)
{
    CtrlClusterStatus cluster;
    for (const auto& [node, state] : {std::pair{1u, node1}, std::pair{2u, node2}})
    {
        CLUSTER_NODE_ENTRY entry{};
        entry.node = node;
        entry.state = state;
        cluster.nodes.push_back(entry);
    }
    return cluster;
}

// A Ctrl-C before the start's reply sends the stop at once, but the manager carries it out only after
// the start: a node the reply already shows done ran its part to the end (its files are kept), the
// others are stopped.
TEST(AcqCtlParts, NodeDoneByTheStartsReplyRanItsPartAlthoughTheStopWasSentBefore)
{
    const AcqCtlWork* work = AcqCtlWorkOf(CTRL_REQUEST__UPLOAD_START);
    ASSERT_NE(work, nullptr);
    AcqCtlParts parts(*work, work->end);
    parts.StopSent();
    parts.Take(TwoNodesStatus(IDLE, UPLOAD), {}, 0.7, true);
    parts.Take(TwoNodesStatus(IDLE, IDLE), {}, 0.9);
    EXPECT_EQ(parts.Nodes(ACQCTL_PART__ENDED), std::vector<uint32_t>{1});
    EXPECT_EQ(parts.Nodes(ACQCTL_PART__STOPPED), std::vector<uint32_t>{2});
}

// Node 1 leaves the upload after the start's reply, while the stop acqctl sent is on its way or runs:
// the status that shows it leave comes before the stop's reply or only with it, and cannot tell its
// end from a stopped one. The node's entry in the stop's reply can: its answer found nothing to stop.
// A node that reported why it left ended its part short; without that entry the part was stopped.
TEST(AcqCtlParts, NodeThatLeftWhileTheStopRanIsJudgedByItsAnswerToTheStop)
{
    const AcqCtlWork* work = AcqCtlWorkOf(CTRL_REQUEST__UPLOAD_START);
    ASSERT_NE(work, nullptr);
    const std::string full = "General storage is full: No space left on device";
    const std::string nothing = CTRL_TEXT__NOTHING_TO_STOP;
    struct Case
    {
        const char* what;
        bool leftBeforeTheReply;            // a status shows node 1 IDLE between the stop and its reply
        std::vector<CtrlErrorEntry> left;   // the entries of that status
        std::vector<CtrlErrorEntry> reply;  // the stop's reply's
        ACQCTL_PART node1;
        std::string said;  // the failure said for node 1, if any
    } const cases[] = {
        {"seen leaving before the stop's reply", true, {}, {{1, 0, nothing}, {2, 0, ""}}, ACQCTL_PART__ENDED, ""},
        {"seen leaving only in the stop's reply", false, {}, {{1, 0, nothing}, {2, 0, ""}}, ACQCTL_PART__ENDED, ""},
        {"leaving with its report, seen before the stop's reply",
         true,
         {{1, 1, full}},
         {{1, 1, full + "\n" + nothing}, {2, 0, ""}},
         ACQCTL_PART__SHORT,
         "Stopped the upload by itself: " + full},
        {"leaving with its report, seen only in the stop's reply",
         false,
         {},
         {{1, 1, full + "\n" + nothing}, {2, 0, ""}},
         ACQCTL_PART__SHORT,
         "Stopped the upload by itself: " + full},
        {"stopped: the stop's answer says nothing", true, {}, {{1, 0, ""}, {2, 0, ""}}, ACQCTL_PART__STOPPED, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AcqCtlParts parts(*work, work->end);
        parts.Take(TwoNodesStatus(UPLOAD, UPLOAD), {}, 0.1, true);
        parts.StopSent();
        std::vector<CtrlErrorEntry> said;
        if (c.leftBeforeTheReply)
            said = parts.Take(TwoNodesStatus(IDLE, UPLOAD), c.left, 0.7);
        const std::vector<CtrlErrorEntry> atReply = parts.Take(TwoNodesStatus(IDLE, IDLE), c.reply, 0.9);
        said.insert(said.end(), atReply.begin(), atReply.end());
        const bool stopped = c.node1 == ACQCTL_PART__STOPPED;
        const std::vector<uint32_t> stoppedNodes = stopped ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{2};
        EXPECT_EQ(parts.Nodes(ACQCTL_PART__STOPPED), stoppedNodes);
        if (!stopped)
        {
            EXPECT_EQ(parts.Nodes(c.node1), std::vector<uint32_t>{1});
        }
        ASSERT_EQ(said.size(), c.said.empty() ? 0u : 1u);
        if (!c.said.empty())
        {
            EXPECT_EQ(said[0].id, 1u);
            EXPECT_EQ(said[0].text, c.said);
            EXPECT_EQ(parts.LostAndShortText(),
                      c.leftBeforeTheReply ? "node 1 stopped after 0.7 s" : "node 1 stopped after 0.9 s");
        }
    }
}

}  // namespace
