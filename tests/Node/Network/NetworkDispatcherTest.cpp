// The request dispatcher: the state x request table over the control connection, the parameter-
// exchange check, the text-push split and the parameter-set names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetworkTestSupport.h"
#include "Node/Export/Export.h"
#include "Node/Network/RequestBodies.h"

namespace
{

using namespace nettest;

// What a request produced before the marker's 201. Every request gets an answer.
enum class Answer
{
    General,  // one 200 with the code and text
    Data,     // the data reply named, with the code and text in its entry
    Started,  // no 200 and no data reply: the started operation answers with a 301 carrying the code and text
};

// One row of the request table. The rows are positional aggregates, so the field order is part of
// every table below. A row that ends after the answer expects code 0 and an empty text, and a row
// that needs a later flag must spell out the fields before it, as in 0, false, true for
// storageUnavailable.
struct TableCase
{
    const char* title;
    uint32_t command;
    // The size has to be right for the command, because the framing refuses a body of the wrong
    // size before the dispatcher looks at the state.
    std::vector<uint8_t> body;
    GENERAL_STATE state;
    bool powered;
    Answer answer;
    // The code expected in the single entry of the first packet, whichever answer the row names.
    uint32_t code = 0;
    const char* text = "";  // nullptr: any text (an outcome reported by a stand-in of another part)
    // Compared only for Answer::Data. Answer::General expects RESPONSE__GENERAL and
    // Answer::Started expects NOTIFICATION__STATUS, so those rows leave it 0.
    uint32_t dataReply = 0;
    // This flag and the next are handed to SetStatus with the state and the power flag, so a row
    // describes the whole node status that its answer depends on.
    bool clockActive = false;
    bool storageUnavailable = false;
};

// A body of the right size with every field zero. It serves the requests that are decided by the
// state alone, and those where zeros are the interesting input, such as a rename to an empty name.
std::vector<uint8_t> Zeros(size_t size)
{
    return std::vector<uint8_t>(size, 0);
}

// Start request for device 1 of the given type, with the remaining fields zero. The table refuses
// type 2 as invalid but expects type 0 to get as far as looking for the camera.
std::vector<uint8_t> StreamBody(uint32_t type)
{
    CTRL_PACKET__STREAM_START body{};
    body.deviceType = type;
    body.deviceId = 1;
    return Bytes(body);
}

// The two values fill the record in declaration order, so the type must stay in front of the
// device id.
std::vector<uint8_t> StreamStopBody(uint32_t type)
{
    return Bytes(CTRL_PACKET__STREAM_STOP{type, 1});
}

// The mode decides whether storage is needed. In the table, modes 0 and 2 are refused while the
// storage is unavailable, whereas mode 1 gets past that check and fails on the plugin instead.
std::vector<uint8_t> RecordingBody(uint32_t mode)
{
    CTRL_PACKET__RECORDING_START body{};
    body.recordingMode = mode;
    return Bytes(body);
}

// The body starts out zeroed and at most sizeof(name) - 1 characters are copied, so the name field
// keeps its terminating NUL. A longer name is cut without notice.
std::vector<uint8_t> SetNameBody(const char* name)
{
    CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME body{};
    std::strncpy(body.name, name, sizeof(body.name) - 1);
    return Bytes(body);
}

// Fills in only the type and device 1; the stream settings stay zero. Type 7 is refused as invalid
// in the table, while type 1 passes that check and is refused for the idle state.
std::vector<uint8_t> SetStreamParametersBody(uint32_t type)
{
    CTRL_PACKET__STREAM_SET_PARAMETERS body{};
    body.deviceType = type;
    body.deviceId = 1;
    return Bytes(body);
}

// One group of one setting for device `id`.
std::vector<uint8_t> ExchangeBody(uint32_t type, std::vector<uint32_t> ids, uint32_t groupCount = 0,
                                  uint32_t settingsPerGroup = 1)
{
    // The layout is one head, then for each id a group record directly followed by its settings.
    // groupCount changes only the number written in the head and never how many groups are
    // appended, so a test can announce 5 groups and supply 1.
    std::vector<uint8_t> body;
    // A groupCount of 0 stands for the number of ids, so this helper cannot write a head with a
    // real count of 0. The CheckDPE test patches that value in afterwards.
    CtrlAppendRecord(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE{type, groupCount ? groupCount : uint32_t(ids.size())},
                     &body);
    for (uint32_t id : ids)
    {
        // The group announces exactly the number of settings that the inner loop appends, so a
        // body with cut settings has to be shortened by the caller.
        CtrlAppendRecord(CTRL_PACKET__DEVICE_PARAMETERS_GROUP{id, settingsPerGroup}, &body);
        for (uint32_t s = 0; s < settingsPerGroup; ++s)
        {
            DEVICE_PARAMETER__SETTING setting{};
            // Settings are numbered upwards from 5, so two settings in one group get the ids 5 and
            // 6 and never repeat.
            setting.id = 5 + s;
            CtrlAppendRecord(setting, &body);
        }
    }
    return body;
}

// Runs requests over a real control connection: Check puts the global node status into the wanted
// condition, sends one request through m_Manager and compares what comes back. The status and
// g_Export are process-wide, so a case must not leave work running that could send packets into
// the next one.
class NetworkDispatcher : public NetworkFixture
{
protected:
    // The export is initialised after the base fixture. A failed ASSERT in SetUp makes googletest
    // skip the test body, so no test runs without a usable g_Export.
    void SetUp() override
    {
        NetworkFixture::SetUp();
        ASSERT_TRUE(g_Export.Init());
    }
    // The base fixture goes down first, while g_Export is still initialised, so whatever the base
    // shuts down there can still reach the export.
    void TearDown() override
    {
        NetworkFixture::TearDown();
        g_Export.DeInit();
    }

    // Uses up two ids, requestId for the request and requestId + 1 for the marker, so callers step
    // by 2. A failing ASSERT leaves only this function: the caller's loop goes on with the next
    // row, and the trace names the row that failed.
    void Check(const TableCase& c, uint32_t requestId)
    {
        SCOPED_TRACE(c.title);
        // Set anew for each row, because the previous request may have changed the state, for
        // example by starting a preview.
        SetStatus(c.state, c.powered, c.clockActive, c.storageUnavailable);
        std::vector<CtrlResponse> packets;
        // The packets collected are those that arrive ahead of the marker's reply. This is how the
        // absence of an answer, or a second one, can be noticed without waiting for a timeout.
        ASSERT_TRUE(m_Manager->Exchange(c.command, c.body, requestId, requestId + 1, &packets, kWaitMs));
        // Only an export that was really started has a job thread to wait for. The refused export
        // rows expect Answer::General and skip this.
        if (c.command == CTRL_REQUEST__EXPORT_START && c.answer == Answer::Started)
        {
            // The export's job thread ends it on its own; its last status notification is read here,
            // before the next case.
            ASSERT_TRUE(g_Export.WaitForJobThread(kWaitMs));
            // With the job thread finished, another status request flushes the connection: reading
            // up to its reply discards the late notification, which would otherwise be counted
            // among the packets of the next row.
            CtrlResponse marker;
            ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, requestId + 1));
            ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &marker, kWaitMs));
        }
        switch (c.answer)
        {
        case Answer::General:
        case Answer::Data:
        {
            ASSERT_FALSE(packets.empty());
            // General and Data differ only in the expected command; the request id, the single
            // entry, its code and its text are checked alike.
            const uint32_t expected = c.answer == Answer::General ? uint32_t(RESPONSE__GENERAL) : c.dataReply;
            EXPECT_EQ(packets[0].command, expected);
            EXPECT_EQ(packets[0].requestId, requestId);
            // Fatal, because the next lines index entry 0.
            ASSERT_EQ(packets[0].entries.size(), 1u);
            EXPECT_EQ(packets[0].entries[0].code, c.code);
            // A null text skips the comparison, whereas an empty string demands that the entry
            // carries no text.
            if (c.text)
            {
                EXPECT_EQ(packets[0].entries[0].text, c.text);
            }
            // Later packets are allowed, but none of them may be another 200.
            for (size_t i = 1; i < packets.size(); ++i)
                EXPECT_NE(packets[i].command, RESPONSE__GENERAL) << "a second answer";
            break;
        }
        case Answer::Started:
            ASSERT_FALSE(packets.empty()) << "no answer: the started operation sent no status notification";
            // The first notification must carry the id of the request that caused it. Only later
            // ones may carry the marker's id.
            EXPECT_EQ(packets[0].requestId, requestId);
            for (const CtrlResponse& packet : packets)
            {
                EXPECT_EQ(packet.command, NOTIFICATION__STATUS) << "the dispatcher answered itself";
                // A job that ends on its own thread (an export with nothing to do) sends its last
                // status with the request the node is answering then, which may be the marker.
                EXPECT_TRUE(packet.requestId == requestId || packet.requestId == requestId + 1)
                    << "request id " << packet.requestId;
            }
            // Code and text are compared in the first notification only; those that follow are
            // checked for their command and id alone.
            ASSERT_EQ(packets[0].entries.size(), 1u);
            EXPECT_EQ(packets[0].entries[0].code, c.code);
            if (c.text)
            {
                EXPECT_EQ(packets[0].entries[0].text, c.text);
            }
            break;
        }
        // Requests that cannot be served yet answer with an error and never fail the node.
        EXPECT_NE(g_pStatus->GetState(), ERROR);
        // Holds for the failing rows too: a refused request reports ERROR_CODE__REQUEST_FAILED in
        // its reply, but the status of the node itself stays free of errors. An error left there
        // would make the node ignore the requests of the following rows.
        EXPECT_EQ(StatusErrorCode(), ERROR_CODE__NONE);
    }

    // The lock object lives until the return value has been read, so the code is not fetched while
    // another holder of the error lock is changing it.
    static uint32_t StatusErrorCode()
    {
        ErrorLock lock;
        return g_pStatus->GetErrorCode();
    }
};

// Every request in the states that decide its answer.
std::vector<TableCase> StateTableCases()
{
    const uint32_t kFailed = ERROR_CODE__REQUEST_FAILED;
    // Camera 1 is configured but not powered: the stream requests find no device.
    const char* const kNoStreamDevice = "The camera 1 of this node is not open (power on)";
    // Columns: title, command, body, state, powered, answer, code, text, data reply, clock active,
    // storage unavailable. Most requests appear once per deciding condition. Asking for what
    // already holds succeeds without an operation: a preview start in PREVIEW gives a plain 200
    // with code 0, in RECORDING a 200 with an error, and in IDLE with power a 301. Texts are
    // compared character for character, so they must match the node's wording exactly, including
    // its spelling.
    return {
        {"status", CTRL_REQUEST__GET_STATUS, {}, PREVIEW, true, Answer::Data, 0, "", RESPONSE__STATUS},
        {"config", CTRL_REQUEST__GET_CONFIG, {}, RECORDING, true, Answer::Data, 0, "", RESPONSE__CONFIG},

        // Powered without device objects: the preview starts and stops with nothing to run.
        {"preview start idle powered", CTRL_REQUEST__PREVIEW_START, {}, IDLE, true, Answer::Started, 0, ""},
        {"preview start again", CTRL_REQUEST__PREVIEW_START, {}, PREVIEW, true, Answer::General},
        {"preview start recording",
         CTRL_REQUEST__PREVIEW_START,
         {},
         RECORDING,
         true,
         Answer::General,
         kFailed,
         "Cannot start preview - node is busy"},
        {"preview start off",
         CTRL_REQUEST__PREVIEW_START,
         {},
         IDLE,
         false,
         Answer::General,
         kFailed,
         "Cannot start preview - capture devices are off"},

        {"preview stop", CTRL_REQUEST__PREVIEW_STOP, {}, PREVIEW, true, Answer::Started, 0, ""},
        {"preview stop idle", CTRL_REQUEST__PREVIEW_STOP, {}, IDLE, true, Answer::General},
        {"preview stop playback",
         CTRL_REQUEST__PREVIEW_STOP,
         {},
         PLAYBACK,
         false,
         Answer::General,
         kFailed,
         "Cannot stop recording - not in preview mode"},

        {"recording format off", CTRL_REQUEST__SET_RECORDING_MODE, Zeros(28), IDLE, false, Answer::General, kFailed,
         "Cannot set recording format - capture devices are off"},
        {"recording format", CTRL_REQUEST__SET_RECORDING_MODE, Zeros(28), IDLE, true, Answer::General, 0, ""},

        {"recording start off", CTRL_REQUEST__RECORDING_START, RecordingBody(0), IDLE, false, Answer::General, kFailed,
         "Cannot start recording - capture devices are off"},
        {"recording start no storage", CTRL_REQUEST__RECORDING_START, RecordingBody(0), IDLE, true, Answer::General,
         kFailed, "Cannot start recording - recording storage is unavailable", 0, false, true},
        {"recording start no storage both", CTRL_REQUEST__RECORDING_START, RecordingBody(2), IDLE, true,
         Answer::General, kFailed, "Cannot start recording - recording storage is unavailable", 0, false, true},
        // No capture-processing plugin is loaded.
        {"recording start plugin only", CTRL_REQUEST__RECORDING_START, RecordingBody(1), IDLE, true, Answer::Started,
         kFailed, "Capture Processing plugin is not available", 0, false, true},
        {"recording start busy", CTRL_REQUEST__RECORDING_START, RecordingBody(0), PREVIEW, true, Answer::General,
         kFailed, "Cannot start recording - busy"},

        {"recording stop", CTRL_REQUEST__RECORDING_STOP, {}, RECORDING, true, Answer::Started, 0, ""},
        {"recording stop clock on", CTRL_REQUEST__RECORDING_STOP, {}, RECORDING, true, Answer::Started, 0, "", 0, true},
        {"recording stop idle", CTRL_REQUEST__RECORDING_STOP, {}, IDLE, true, Answer::General},
        {"recording stop preview", CTRL_REQUEST__RECORDING_STOP, {}, PREVIEW, true, Answer::General},

        {"stream start bad type", CTRL_REQUEST__STREAM_START, StreamBody(2), PREVIEW, true, Answer::General, kFailed,
         "Cannot start stream - invalid device type"},
        {"stream start idle", CTRL_REQUEST__STREAM_START, StreamBody(0), IDLE, true, Answer::General, kFailed,
         "Cannot start stream - not in preview state"},
        {"stream start", CTRL_REQUEST__STREAM_START, StreamBody(0), RECORDING, true, Answer::Started, kFailed,
         kNoStreamDevice},
        {"stream parameters bad type", CTRL_REQUEST__STREAM_SET_PARAMETERS, SetStreamParametersBody(7), PREVIEW, true,
         Answer::General, kFailed, "Cannot set stream parameters - invalid device type"},
        {"stream parameters idle", CTRL_REQUEST__STREAM_SET_PARAMETERS, SetStreamParametersBody(1), IDLE, true,
         Answer::General, kFailed, "Cannot set stream parameters - not in preview state"},
        {"stream parameters", CTRL_REQUEST__STREAM_SET_PARAMETERS, SetStreamParametersBody(0), PREVIEW, true,
         Answer::General, kFailed, kNoStreamDevice},
        {"stream stop bad type", CTRL_REQUEST__STREAM_STOP, StreamStopBody(5), PREVIEW, true, Answer::General, kFailed,
         "Cannot stop stream - invalid device type"},
        {"stream stop idle", CTRL_REQUEST__STREAM_STOP, StreamStopBody(0), IDLE, true, Answer::General},
        {"stream stop", CTRL_REQUEST__STREAM_STOP, StreamStopBody(0), PREVIEW, true, Answer::Started, kFailed,
         kNoStreamDevice},

        {"playback start", CTRL_REQUEST__PLAYBACK_START, Zeros(52), IDLE, false, Answer::Started, kFailed,
         "Cannot open recording metadata file (no storage path) (2)"},
        {"playback start busy", CTRL_REQUEST__PLAYBACK_START, Zeros(52), PREVIEW, true, Answer::General, kFailed,
         "Cannot start playback - busy"},
        {"playback data idle", CTRL_REQUEST__PLAYBACK_GET_DATA, Zeros(556), IDLE, false, Answer::General, kFailed,
         "Cannot control playback - not playing"},
        {"playback data", CTRL_REQUEST__PLAYBACK_GET_DATA, Zeros(2 * 556), PLAYBACK, false, Answer::General},
        {"playback stop", CTRL_REQUEST__PLAYBACK_STOP, {}, PLAYBACK, false, Answer::Started, 0, ""},
        {"playback stop idle", CTRL_REQUEST__PLAYBACK_STOP, {}, IDLE, false, Answer::General},
        {"playback stop preview",
         CTRL_REQUEST__PLAYBACK_STOP,
         {},
         PREVIEW,
         true,
         Answer::General,
         kFailed,
         "Cannot stop playback - not playing"},

        // No capture plugin is loaded here: power-on has nothing to detect and succeeds.
        {"power", CTRL_REQUEST__SET_POWER_STATE, U32Body(1), EXPORT, false, Answer::Started, 0, ""},
        {"trigger idle",
         CTRL_REQUEST__SOFTWARE_TRIGGER,
         {},
         IDLE,
         true,
         Answer::General,
         kFailed,
         "Cannot trigger - the node is not recording (the trigger ends a triggered recording's wait)"},
        // Not a loop recording: the trigger is ignored.
        {"trigger", CTRL_REQUEST__SOFTWARE_TRIGGER, {}, RECORDING, true, Answer::General, 0, ""},

        {"apply deferred off", CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, Zeros(516), IDLE, false, Answer::General,
         kFailed, "Cannot apply deferred parameters - devices are off"},
        // Powered without device objects: nothing to apply, the 8-byte head.
        {"apply deferred", CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, Zeros(516), IDLE, true, Answer::Data, 0, "",
         RESPONSE__DEVICE_PARAMETERS},
        {"parameter list off", CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, U32Body(0), IDLE, false, Answer::General,
         kFailed, "Cannot get device parameters list - devices are off"},
        // Powered without device objects: an empty list.
        {"parameter list", CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, U32Body(0), IDLE, true, Answer::Data, 0, "",
         RESPONSE__DEVICE_PARAMETERS_LIST},

        {"debug busy", CTRL_REQUEST__SET_DEBUG_PARAMETERS, Zeros(16), PREVIEW, true, Answer::General, kFailed,
         "Cannot set debug parametes - busy"},
        {"debug", CTRL_REQUEST__SET_DEBUG_PARAMETERS, Zeros(16), IDLE, false, Answer::General},

        {"media list", CTRL_REQUEST__MEDIA_GET_LIST, U32Body(0), RECORDING, true, Answer::General, kFailed, nullptr},
        // A media information that cannot be read: the reply has no body, and its entry says why.
        {"media info", CTRL_REQUEST__MEDIA_GET_INFO, Zeros(52), RECORDING, true, Answer::Data, kFailed,
         "Cannot open recording metadata file (no storage path) (2)", RESPONSE__MEDIA_INFO},
        {"notes recording", CTRL_REQUEST__MEDIA_SET_NOTES, Zeros(564), RECORDING, true, Answer::General, kFailed,
         "Cannot set media media notes - busy"},
        {"notes upload", CTRL_REQUEST__MEDIA_SET_NOTES, Zeros(564), UPLOAD, false, Answer::General, kFailed,
         "Cannot set media media notes - busy"},
        // No recording disk: nothing to write.
        {"notes playback", CTRL_REQUEST__MEDIA_SET_NOTES, Zeros(564), PLAYBACK, false, Answer::General, 0, ""},
        {"rename busy", CTRL_REQUEST__MEDIA_RENAME, Zeros(116), PREVIEW, true, Answer::General, kFailed,
         "Cannot rename media - busy"},
        // An empty name is refused before the disks are looked at.
        {"rename", CTRL_REQUEST__MEDIA_RENAME, Zeros(116), IDLE, false, Answer::General, kFailed,
         "Cannot rename - the name is empty"},
        {"delete busy", CTRL_REQUEST__MEDIA_DELETE, Zeros(52), EXPORT, false, Answer::General, kFailed,
         "Cannot delete media - busy"},
        // Deleting a level above a scene deletes nothing and says so.
        {"delete", CTRL_REQUEST__MEDIA_DELETE, Zeros(52), IDLE, false, Answer::General, kFailed,
         "Cannot delete media (no storage path) - only a scene is deleted (media/recording/scene)"},
        {"upload busy", CTRL_REQUEST__UPLOAD_START, Zeros(52), PREVIEW, true, Answer::General, kFailed,
         "Cannot start upload - busy"},
        // No such scene: the upload starts, fails on its metadata and says so in its 301.
        {"upload start", CTRL_REQUEST__UPLOAD_START, Zeros(52), IDLE, false, Answer::Started, kFailed, nullptr},
        {"upload stop idle", CTRL_REQUEST__UPLOAD_STOP, {}, IDLE, false, Answer::General},
        {"upload stop preview", CTRL_REQUEST__UPLOAD_STOP, {}, PREVIEW, true, Answer::General},
        {"upload stop", CTRL_REQUEST__UPLOAD_STOP, {}, UPLOAD, false, Answer::Started, 0, ""},
        {"export busy", CTRL_REQUEST__EXPORT_START, Zeros(2764), PLAYBACK, false, Answer::General, kFailed,
         "Cannot start export - busy"},
        // The body-size check of the framing already refuses what the dispatcher would call "Invalid request".
        {"export bad size", CTRL_REQUEST__EXPORT_START, Zeros(2765), IDLE, false, Answer::General, kFailed,
         CTRL_TEXT__INVALID_PACKET},
        // An unknown recording: the export starts, and its job thread ends it ("Nothing to export").
        // A recording that is not there: the export starts, ends at once and says why.
        {"export start", CTRL_REQUEST__EXPORT_START, Zeros(2764), IDLE, false, Answer::Started, kFailed,
         "Cannot open recording metadata file (no storage path) (2)"},
        // The connection takes exactly one device record.
        {"export start without records", CTRL_REQUEST__EXPORT_START, Zeros(2120), IDLE, false, Answer::General, kFailed,
         CTRL_TEXT__INVALID_PACKET},
        {"export stop idle", CTRL_REQUEST__EXPORT_STOP, {}, IDLE, false, Answer::General},
        {"export stop preview", CTRL_REQUEST__EXPORT_STOP, {}, PREVIEW, true, Answer::General},
        {"export stop", CTRL_REQUEST__EXPORT_STOP, {}, EXPORT, false, Answer::Started, 0, ""},

        {"save off", CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, SetNameBody("Day"), IDLE, false, Answer::General, kFailed,
         "Cannot save parameters - devices are off"},
        {"load off", CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, SetNameBody("Day"), IDLE, false, Answer::General, kFailed,
         "Cannot save parameters - devices are off"},
        {"delete set off", CTRL_REQUEST__MEDIA_PARAMETERS_DELETE, SetNameBody("Day"), IDLE, false, Answer::General,
         kFailed, "Cannot save parameters - devices are off"},
        // Powered without device objects: no device to save or load.
        {"save", CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, SetNameBody("Day shift-1"), IDLE, true, Answer::General, 0, ""},
        {"load last used", CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, SetNameBody("-LastUsedSettings-"), PREVIEW, true,
         Answer::General, 0, ""},
        {"set list", CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, U32Body(0), RECORDING, true, Answer::Data, 0, "",
         RESPONSE__DEVICE_PARAMETERS_LOAD_LIST},

        {"storage path busy", CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, Zeros(2048), PREVIEW, true, Answer::General,
         kFailed, "Cannot set storage path - busy"},
        {"storage path set", CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, Zeros(2048), IDLE, false, Answer::General},
        {"storage path",
         CTRL_REQUEST__GENERAL_STORAGE_PATH_GET,
         {},
         RECORDING,
         true,
         Answer::Data,
         0,
         "",
         RESPONSE__DEVICE_GENERAL_STORAGE_PATH},
        {"storage path list", CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, Zeros(2048), PREVIEW, true, Answer::Data, 0,
         "", RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST},

        {"process busy", CTRL_REQUEST__PROCESS_START, Zeros(3553), PREVIEW, true, Answer::General, kFailed,
         "Cannot start processing - busy"},
        {"process start", CTRL_REQUEST__PROCESS_START, Zeros(3553), IDLE, false, Answer::Started, kFailed,
         "Plugin for post processing is not defined in the config file"},
        {"process stop idle", CTRL_REQUEST__PROCESS_STOP, {}, IDLE, false, Answer::General},
        {"process stop", CTRL_REQUEST__PROCESS_STOP, {}, PROCESS, false, Answer::Started, 0, ""},

        {"config list", CTRL_REQUEST__CONFIG_GET_LIST, {}, RECORDING, true, Answer::Data, 0, "", RESPONSE__CONFIG_LIST},
        {"device info recording", CTRL_REQUEST__DEVICE_INFO_SET, Zeros(232), RECORDING, true, Answer::General, kFailed,
         "Cannot change config during the recording"},
        {"device info set", CTRL_REQUEST__DEVICE_INFO_SET, Zeros(232), IDLE, false, Answer::General, 0, ""},
        {"device info get",
         CTRL_REQUEST__DEVICE_INFO_GET,
         {},
         PREVIEW,
         true,
         Answer::Data,
         0,
         "",
         RESPONSE__DEVICE_INFO},
        {"log", CTRL_REQUEST__LOG_GET, {}, RECORDING, true, Answer::Data, 0, "", RESPONSE__LOG},

        {"clock same", CTRL_REQUEST__SET_CLOCK_STATE, U32Body(1), PREVIEW, true, Answer::General, 0, "", 0, true},
        {"clock off", CTRL_REQUEST__SET_CLOCK_STATE, U32Body(1), PREVIEW, false, Answer::General, kFailed,
         "Cannot set clock - devices are off"},
        {"clock on idle", CTRL_REQUEST__SET_CLOCK_STATE, U32Body(1), IDLE, true, Answer::General, kFailed,
         "Cannot set clock - not in preview or record mode"},
        {"clock on preview", CTRL_REQUEST__SET_CLOCK_STATE, U32Body(1), PREVIEW, true, Answer::Started, 0, ""},
        {"clock off idle", CTRL_REQUEST__SET_CLOCK_STATE, U32Body(0), IDLE, true, Answer::Started, 0, "", 0, true},

        {"push not idle",
         CTRL_REQUEST__CONFIG_PUSH__TEXT,
         {0, 0, 0, 0, 0},
         PREVIEW,
         true,
         Answer::General,
         kFailed,
         "Cannot change config - Node is not idle"},
        {"bin push not idle", CTRL_REQUEST__CONFIG_PUSH__BIN, Zeros(24), UPLOAD, false, Answer::General, kFailed,
         "Cannot change config - Node is not idle"},
    };
}

// Runs all rows in order against one node and one connection, so it also shows that a refused or
// failed request leaves the node able to serve the next.
TEST_F(NetworkDispatcher, AnswersEveryRequestAsTheTableSays)
{
    StartNode();
    // The first row uses 1000 and 1001, the second 1002 and 1003, so a late packet can be told
    // from an answer to the current row.
    uint32_t requestId = 1000;
    for (const TableCase& c : StateTableCases())
    {
        Check(c, requestId);
        requestId += 2;
    }
    // The two configuration push rows are sent outside IDLE and must be refused, so the restart
    // counter has to be untouched after the whole table.
    EXPECT_EQ(m_iPushes.load(), 0) << "a refused push restarted the node";
}

// Covers the order of the checks: without power the request is refused with a 200, and with power
// a bad device id comes back as a data reply that carries the error in its entry.
TEST_F(NetworkDispatcher, ParameterExchangeIsCheckedAndEchoed)
{
    StartNode();
    // Lowers the bound on the body size, so that the last request of this test can exceed it with
    // a small body.
    SetMaxParameterExchangeSize(8);
    const uint32_t kFailed = ERROR_CODE__REQUEST_FAILED;
    // In the configuration used here cameras 1 and 2 belong to this node and 3 to another one.
    // Device 3 therefore fails the structure check, while device 2 passes it and fails later,
    // without an error text.
    const std::vector<TableCase> cases = {
        {"set off", CTRL_REQUEST__DEVICE_PARAMETERS_SET, ExchangeBody(0, {1}), IDLE, false, Answer::General, kFailed,
         "Cannot set device parameters - devices are off"},
        {"get off", CTRL_REQUEST__DEVICE_PARAMETERS_GET, ExchangeBody(0, {1}), IDLE, false, Answer::General, kFailed,
         "Cannot get device parameters - devices are off"},
        {"set other node's camera", CTRL_REQUEST__DEVICE_PARAMETERS_SET, ExchangeBody(0, {3}), PREVIEW, true,
         Answer::Data, kFailed, "Invalid DPE structure: Invalid device ID - 3", RESPONSE__DEVICE_PARAMETERS},
        // Powered without device objects: the get fails with the code alone.
        {"get local camera", CTRL_REQUEST__DEVICE_PARAMETERS_GET, ExchangeBody(0, {2}), IDLE, true, Answer::Data,
         kFailed, "", RESPONSE__DEVICE_PARAMETERS},
    };
    uint32_t requestId = 3000;
    for (const TableCase& c : cases)
    {
        Check(c, requestId);
        requestId += 2;
    }
    // The 205 is the request body itself, unchanged, also when the check failed.
    SetStatus(IDLE, true);
    // Sent by hand instead of through Check, which compares command, id and entry but not the raw
    // body. Device 3 is chosen so that the echo is tested on a request that failed.
    const std::vector<uint8_t> body = ExchangeBody(0, {3});
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__DEVICE_PARAMETERS_SET, body, 4000));
    CtrlResponse reply;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__DEVICE_PARAMETERS, &reply, kWaitMs));
    // Compared byte for byte, so a reply that rebuilt or corrected any field would be noticed.
    EXPECT_EQ(reply.body, body);
    // 8 devices' worth is the bound now: 9 x 28 bytes is refused unread.
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__DEVICE_PARAMETERS_SET, ExchangeBody(0, {1}, 1, 19), 4001));
    // This body has one group with 19 settings, and its counts agree with its contents. It is the
    // length alone that gets it refused.
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
    // The text is that of the framing and not an "Invalid DPE structure" message, which shows that
    // the parameter check was never reached.
    EXPECT_EQ(reply.entries[0].text, CTRL_TEXT__INVALID_PACKET);
}

// An ignored request still gets an answer, a 200 with code 0 and no text, so the sender is not
// left waiting. The test also pins down which requests are exempt.
TEST_F(NetworkDispatcher, RequestsAreIgnoredInErrorAndOfflineExceptTheAlwaysServedOnes)
{
    StartNode();
    // State and error code are varied separately, because either is enough to have requests
    // ignored: OFFLINE without any error, and IDLE with a configuration error.
    struct Condition
    {
        GENERAL_STATE state;
        ERROR_CODE statusError;
    };
    for (const Condition condition : {Condition{ERROR, ERROR_CODE__INIT_FAILURE}, Condition{OFFLINE, ERROR_CODE__NONE},
                                      Condition{IDLE, ERROR_CODE__CONFIG_FAILURE}})
    {
        SCOPED_TRACE(condition.state);
        // Powered, so that a preview start in the IDLE condition would really start if the error
        // code were not respected.
        SetStatus(condition.state, true, false, false, condition.statusError);
        // Refused requests are answered with a 200 that carries no error.
        for (const uint32_t command : {uint32_t(CTRL_REQUEST__PREVIEW_START), uint32_t(CTRL_REQUEST__MEDIA_DELETE),
                                       uint32_t(CTRL_REQUEST__SET_POWER_STATE)})
        {
            // Each command gets a body of its proper size: 52 bytes for the delete, one 32-bit
            // value for the power state, nothing for the preview. A wrong size would bring the
            // framing's error instead of the empty 200 under test.
            std::vector<uint8_t> body = command == CTRL_REQUEST__MEDIA_DELETE      ? Zeros(52)
                                        : command == CTRL_REQUEST__SET_POWER_STATE ? U32Body(1)
                                                                                   : std::vector<uint8_t>{};
            std::vector<CtrlResponse> packets;
            ASSERT_TRUE(m_Manager->Exchange(command, body, 10, 11, &packets, kWaitMs));
            ASSERT_EQ(packets.size(), 1u) << command;
            // The empty 200 is telling for these three: in the table test a served request gives a
            // 301 for the preview start and the power state, and an error for the delete.
            ExpectGeneral(packets[0], 0, "", 10);
        }
        // Status, configuration summary and log are still served.
        std::vector<CtrlResponse> packets;
        ASSERT_TRUE(m_Manager->Exchange(CTRL_REQUEST__GET_CONFIG, {}, 12, 13, &packets, kWaitMs));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].command, RESPONSE__CONFIG);
        // The vector is used a second time, so the size check below relies on Exchange replacing
        // the earlier packets instead of adding to them.
        ASSERT_TRUE(m_Manager->Exchange(CTRL_REQUEST__LOG_GET, {}, 14, 15, &packets, kWaitMs));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].command, RESPONSE__LOG);
    }
    // Removes the configuration error left by the last condition, so teardown meets an ordinary
    // idle node.
    SetStatus(IDLE, false);
}

// The pushes build on one another on a single running node: m_iPushes must stay 0 through all the
// refusals and reach 1 only with the accepted push at the end.
TEST_F(NetworkDispatcher, ConfigurationPushOutcomes)
{
    StartNode();
    // Sets the status, sends a text push and returns the 200 that answers it. It uses EXPECT
    // because the ASSERT macros contain a plain return, which does not compile in a lambda that
    // returns a value.
    auto push = [&](GENERAL_STATE state, ERROR_CODE statusError, const std::string& global, uint32_t id) {
        SetStatus(state, false, false, false, statusError);
        CtrlConfigPushText text;
        // Only the global text is filled in, so the push brings no text for an individual node.
        text.globalText = global;
        std::vector<uint8_t> body;
        CtrlEncodeConfigPushText(text, &body);
        CtrlResponse reply;
        EXPECT_TRUE(m_Manager->Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, body, id));
        EXPECT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
        return reply;
    };

    // A node with a fatal initialisation error takes no configuration.
    CtrlResponse reply = push(ERROR, ERROR_CODE__INIT_FAILURE, GlobalCfg(), 20);
    // The error code decides here, not the ERROR state: the last push of this test is sent in the
    // same state with ERROR_CODE__CONFIG_FAILURE and is accepted.
    EXPECT_EQ(reply.entries[0].text, "Cannot change config - Node is in error state");
    EXPECT_EQ(m_iPushes.load(), 0);

    // A refused push has changed nothing: code 2, the node keeps its state, no restart, and the next
    // request is served rather than ignored.
    reply = push(IDLE, ERROR_CODE__NONE, "ClusterName = \"Other\"\n", 21);
    EXPECT_EQ(reply.entries[0].code, ERROR_CODE__REQUEST_FAILED);
    // The last error text has two lines, the specific reason first and the general failure after
    // it.
    EXPECT_EQ(reply.entries[0].text,
              "Supplied global config doesn't have matching ClusterName\nFailed to update configudation");
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__NONE);
    EXPECT_EQ(m_iPushes.load(), 0);
    // This data reply is the proof that the node still serves requests. Had the refused push left
    // a configuration error behind, the wait for it would time out.
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, {}, 25));
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, &reply, kWaitMs));
    EXPECT_EQ(reply.requestId, 25u);

    // A setting push without groups fails alike, with its reason.
    SetStatus(OFFLINE, false, false, false, ERROR_CODE__NONE);
    // Sent in OFFLINE, where the previous test sees other requests ignored. A push is processed
    // there, as a node without a usable configuration must be able to receive one. The 24 zero
    // bytes pass the framing and are refused by the parser.
    EXPECT_TRUE(m_Manager->Send(CTRL_REQUEST__CONFIG_PUSH__BIN, Zeros(24), 24));
    EXPECT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
    EXPECT_EQ(reply.entries[0].code, ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(reply.entries[0].text, "Incorrect incoming config structure\nFailed to update configudation");
    EXPECT_EQ(g_pStatus->GetState(), OFFLINE);
    EXPECT_EQ(m_iPushes.load(), 0);

    // The right cluster clears the configuration error, enters IDLE and restarts the loop.
    reply = push(ERROR, ERROR_CODE__CONFIG_FAILURE, GlobalCfg("ShowAllParameters = 1\n"), 22);
    EXPECT_EQ(reply.entries[0].code, 0u);
    // The reply can arrive before the loop has restarted, so the counter is polled for up to 5
    // seconds instead of being read once.
    EXPECT_TRUE(WaitUntil([&] { return m_iPushes.load() == 1; }, 5s));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    // The pushed text must also have reached global.cfg in the configuration directory, since a
    // change held only in memory would be lost at the next start.
    EXPECT_NE(acqtest::ReadFile(m_ProgramData->configDir() / "global.cfg").find("ShowAllParameters = 1"),
              std::string::npos);
    // The connection stays up across the restart: no new identity.
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 23));
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &reply, kWaitMs));
    EXPECT_EQ(reply.requestId, 23u);
}

// A series of playback requests is logged by its first request.
TEST_F(NetworkDispatcher, PlaybackRequestsInARowAreLoggedOnce)
{
    StartNode();
    SetStatus(IDLE, false);
    // Ten requests of one kind with nothing in between. The node is idle and not playing, so they
    // are refused, but what counts here is how often their arrival is logged.
    for (uint32_t i = 0; i < 10; ++i)
    {
        CtrlResponse answer;
        ASSERT_TRUE(Request(CTRL_REQUEST__PLAYBACK_GET_DATA, Zeros(556), 100 + i, &answer));
    }
    // The node is stopped before the log is closed and read, so that it adds no lines while they
    // are being counted.
    StopNode();
    const std::string log = CloseTestLog();
    size_t lines = 0;
    // Counts the occurrences; starting again at at + 1 moves past the match just found, without
    // which the loop would never end.
    for (size_t at = log.find("Ctrl: PLAYBACK_GET_DATA"); at != std::string::npos;
         at = log.find("Ctrl: PLAYBACK_GET_DATA", at + 1))
        ++lines;
    // Exactly one: none would mean the series was not logged at all, ten that every request was.
    // On failure the whole log is printed.
    EXPECT_EQ(lines, 1u) << log;
}

// valid says only whether the name itself is acceptable, not whether the request succeeds.
struct NameCase
{
    const char* name;
    bool valid;
};

TEST_F(NetworkDispatcher, ParameterSetNamesThatReachFilesAreRefused)
{
    // Spaces and hyphens are allowed. Refused are the empty name, dots, both kinds of slash, the
    // wildcard characters * and ?, square brackets even when unpaired, and control characters
    // including 0x7F.
    const NameCase cases[] = {
        {"Day shift", true}, {"-LastUsedSettings-", true},
        {"", false},         {"../etc", false},
        {"a/b", false},      {"a\\b", false},
        {"set.1", false},    {"*", false},
        {"set?", false},     {"[ab]", false},
        {"a]", false},       {"tab\there", false},
        {"del\x7f", false},
    };
    StartNode();
    // Powered, because the table test expects "devices are off" for these three requests without
    // power, and that text would hide the result of the name check.
    SetStatus(IDLE, true);
    uint32_t requestId = 200;
    for (const NameCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All three commands take a set name, so each must refuse a bad one. A check missing from
        // the delete alone would still let a name reach files.
        for (const uint32_t command :
             {uint32_t(CTRL_REQUEST__MEDIA_PARAMETERS_SAVE), uint32_t(CTRL_REQUEST__MEDIA_PARAMETERS_LOAD),
              uint32_t(CTRL_REQUEST__MEDIA_PARAMETERS_DELETE)})
        {
            CtrlResponse answer;
            // The id is raised before use and never reused: 13 names with 3 commands each take the
            // ids 201 to 239.
            ASSERT_TRUE(Request(command, SetNameBody(c.name), ++requestId, &answer));
            ASSERT_EQ(answer.entries.size(), 1u);
            const std::string& text = answer.entries[0].text;
            // Both sides must agree: a bad name gives exactly this text, and a good name may give
            // any other. A valid name can thus still fail for another reason without failing the
            // test.
            EXPECT_EQ(text == "Invalid parameter set name", !c.valid) << command << ": " << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Direct checks of the body parsers

class NetworkBodies : public NodeGlobalsFixture
{
protected:
    // These tests call the parsers directly, without a node or a connection. The configuration is
    // loaded because the parsers compare ids with those of this node. The exchange size is set to
    // 0 so that the cases do not depend on the 8 that a dispatcher test sets.
    void SetUp() override
    {
        NodeGlobalsFixture::SetUp();
        LoadConfig();
        SetMaxParameterExchangeSize(0);
    }
};

// text is the complete last error expected after the call, and is empty for a valid body.
struct DpeCase
{
    const char* title;
    std::vector<uint8_t> body;
    bool valid;
    const char* text;
};

TEST_F(NetworkBodies, CheckDPE)
{
    // The head announces 5 groups while the body holds 1. This is valid: the count is an upper
    // limit, and the end of the body may come first.
    std::vector<uint8_t> fiveGroupsAnnounced = ExchangeBody(0, {1}, 5);
    std::vector<uint8_t> trailing = ExchangeBody(0, {1});
    // A single extra byte is too short for another group and must be noticed rather than skipped.
    trailing.push_back(0);
    std::vector<uint8_t> cutSettings = ExchangeBody(0, {1}, 1, 2);
    // The group announces two settings, and the last 4 bytes of the second are removed. The parser
    // must compare the announced settings with the remaining length before stepping over them.
    cutSettings.resize(cutSettings.size() - 4);
    std::vector<uint8_t> shortBody = ExchangeBody(0, {1});
    // One byte less than the 28 bytes of a body with one group and one setting.
    shortBody.resize(27);
    // The order of the ids matters. CTRL_ALL_DEVICES may come first and be repeated or followed by
    // a local camera, but after a single device it is refused, and the message prints it as the
    // signed value -1. An id behind it is still checked, so camera 3 fails there as well. Type 1
    // has its own ids: 1 is a camera of this node but not a valid sensor.
    const DpeCase cases[] = {
        {"one group", ExchangeBody(0, {1}), true, ""},
        {"count above the groups held", fiveGroupsAnnounced, true, ""},
        {"every device twice", ExchangeBody(0, {CTRL_ALL_DEVICES, CTRL_ALL_DEVICES}), true, ""},
        {"every device, then a local one", ExchangeBody(0, {CTRL_ALL_DEVICES, 2}), true, ""},
        {"sensor type", ExchangeBody(2, {1}), false, "Invalid request: Unknow device type (2)"},
        {"group count 0", ExchangeBody(0, {1}, 0xFFFFFFFF) /* patched below */, false, ""},
        {"short", shortBody, false, "Invalid DPE structure: Incorrect size"},
        {"another node's camera", ExchangeBody(0, {3}), false, "Invalid DPE structure: Invalid device ID - 3"},
        {"every device, then another node's", ExchangeBody(0, {CTRL_ALL_DEVICES, 3}), false,
         "Invalid DPE structure: Invalid device ID - 3"},
        {"local, then every device", ExchangeBody(0, {1, CTRL_ALL_DEVICES}), false,
         "Invalid DPE structure: Invalid device ID - -1"},
        {"sensor of this node", ExchangeBody(1, {1}), false, "Invalid DPE structure: Invalid device ID - 1"},
        {"bytes after the groups", trailing, false, "Invalid DPE structure: Incorrect size"},
        {"settings past the end", cutSettings, false, "Invalid DPE structure: Incorrect size"},
    };
    // Taken by value, since one case is patched below and CheckDPE wants a pointer to writable
    // data.
    for (DpeCase c : cases)
    {
        SCOPED_TRACE(c.title);
        if (std::string(c.title) == "group count 0")
        {
            const uint32_t zero = 0;
            // The count is the second 32-bit field of the head, so it lies at byte 4, behind the
            // device type. This turns the placeholder 0xFFFFFFFF into the 0 that ExchangeBody
            // cannot write.
            std::memcpy(c.body.data() + 4, &zero, sizeof(zero));
            c.text = "Invalid DPE structure: Incorrect size";
        }
        // The last error outlives the call that set it. Without this, a valid case after a failed
        // one would be compared with the old text.
        ClearLastError();
        const bool valid = CheckDPE(reinterpret_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(c.body.data()),
                                    static_cast<uint32_t>(c.body.size()));
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(LastErrorText(), c.text);
        // Text and code are set together: a refusal without an error code, or a code left on
        // success, fails here.
        EXPECT_EQ(GetLastErrorCode(), c.valid ? ERROR_CODE__NONE : ERROR_CODE__REQUEST_FAILED);
    }
}

// bytes is a std::string because the body contains NUL characters, which a plain C string would
// end at.
struct SplitCase
{
    const char* title;
    std::string bytes;
    bool valid;
    // Null and empty differ: null means the push has no entry for this node, while an empty string
    // is an entry whose text is empty.
    const char* local;  // nullptr: no local text
};

// One per-node entry: the 4 bytes of the node number as they lie in memory, the text, and a NUL.
// Entry(1, "one") is therefore 4 + 3 + 1 = 8 bytes long.
std::string Entry(uint32_t node, const std::string& text)
{
    std::string entry(reinterpret_cast<const char*>(&node), sizeof(node));
    // The NUL is appended as a character. Written as the string "\0" it would add nothing, because
    // appending a C string stops at its first NUL.
    return entry + text + '\0';
}

// The raw 4 bytes of a number, with the length given explicitly because a small value contains
// zero bytes.
std::string Count(uint32_t count)
{
    return std::string(reinterpret_cast<const char*>(&count), sizeof(count));
}

TEST_F(NetworkBodies, TextPushSplit)
{
    // The length 2 keeps the NUL that ends the global text; without it the string would be just
    // "G".
    const std::string global = std::string("G\0", 2);
    // A body is the global text with its NUL, a 4-byte count and that many entries. This node is
    // number 1, and its last entry wins. The failing cases cut the body at each boundary:
    // substr(0, 6) leaves the node number and "on" without a NUL, and in the last case the second
    // Count(1) serves as a node number with nothing behind it.
    const SplitCase cases[] = {
        {"global only", global + Count(0), true, nullptr},
        {"this node", global + Count(2) + Entry(2, "two") + Entry(1, "one"), true, "one"},
        {"this node twice: the later entry", global + Count(3) + Entry(1, "first") + Entry(2, "x") + Entry(1, "second"),
         true, "second"},
        {"no entry for this node", global + Count(1) + Entry(2, "two"), true, nullptr},
        {"empty local text", global + Count(1) + Entry(1, ""), true, ""},
        {"global without NUL", "G", false, nullptr},
        {"count cut", global + std::string("\1\0", 2), false, nullptr},
        {"fewer entries than counted", global + Count(2) + Entry(1, "one"), false, nullptr},
        {"entry without NUL", global + Count(1) + Entry(1, "one").substr(0, 6), false, nullptr},
        {"entry without text byte", global + Count(1) + Count(1), false, nullptr},
    };
    for (const SplitCase& c : cases)
    {
        SCOPED_TRACE(c.title);
        // A writable copy, as the parser takes a non-const pointer. It lives to the end of the
        // iteration, so the returned texts may point into it while they are compared.
        std::string body = c.bytes;
        // Both start as null, so a local text that the parser does not find is seen as null and
        // not as a value from the case before.
        char* globalText = nullptr;
        char* localText = nullptr;
        const bool valid =
            PreprocessPushNewConfigRequest_Text(body.data(), static_cast<uint32_t>(body.size()), globalText, localText);
        ASSERT_EQ(valid, c.valid);
        // After a refusal the two pointers have no defined meaning for the caller, so they are not
        // examined.
        if (!valid)
            continue;
        EXPECT_STREQ(globalText, "G");
        if (c.local)
        {
            // Checked before the comparison so that an empty entry, expected as "", cannot pass
            // for a missing one.
            ASSERT_NE(localText, nullptr);
            EXPECT_STREQ(localText, c.local);
        }
        else
        {
            EXPECT_EQ(localText, nullptr);
        }
    }
}

}  // namespace
