// Text pushes end to end. The real AcqNode (node 2 of "E2E Cluster", instance 2) driven by a fake
// manager: every push its files would not load, or that it cannot save whole, is refused with the
// reason, leaves both files byte for byte and the node IDLE and serving; a good push then restarts it.
// Then AcqHub, two AcqNode (node 2 on a machine of its own) and the real acqctl: the manager keeps a
// global text that would not load out of its files and tells the client why, and a node that refuses
// a push stays in the cluster, IDLE and serving, while the other is given back what it took. Last,
// three nodes on machines of their own: a refused push is undone on every node that took it, one
// killed before the undo reached it included.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <sstream>

#include "ClusterFixture.h"
#include "Copied.h"
#include "Node/Config/ProducerCheck.h"
#include "tools/FakeManager/FakeManager.h"

namespace e2e
{
namespace
{

// A reply waits at most this long; a producer check that does not come back takes 10 s of it.
constexpr uint32_t kWaitMs = 20000 * kSlowdown;

std::vector<uint8_t> PushBody(const std::string& global, uint32_t node, const std::string& local)
{
    CtrlConfigPushText push;
    push.globalText = global;
    // No local entry at all for an empty text: the manager's undo is a global text alone.
    if (!local.empty())
        push.localTexts.emplace_back(node, local);
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeConfigPushText(push, &body));
    return body;
}

class TextPushToNode : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpCluster();
        if (IsSkipped() || HasFatalFailure())
            return;
        WriteConfig("global.cfg", GlobalCfg());
        WriteConfig("local2.cfg", LocalCfg(2));
        bool listening = false;
        std::string error;
        m_Namespace->Run([&] { listening = m_Manager.Listen("127.0.0.1", CTRL_PORT__CONTROL, &error); });
        ASSERT_TRUE(listening) << error;
        StartNode(2);
        ASSERT_TRUE(m_Manager.AcceptNode(kWaitMs, nullptr, &error)) << error;
    }

    CtrlResponse Push(const std::string& global, const std::string& local)
    {
        CtrlResponse reply;
        EXPECT_TRUE(m_Manager.Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, PushBody(global, 2, local), ++m_RequestId));
        EXPECT_TRUE(m_Manager.ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
        return reply;
    }

    // The node's own status, and proof that it serves a request it would ignore in an error state.
    void ExpectIdleAndServing()
    {
        CtrlResponse reply;
        ASSERT_TRUE(m_Manager.Send(CTRL_REQUEST__GET_STATUS, {}, ++m_RequestId));
        ASSERT_TRUE(m_Manager.ReceiveUntil(RESPONSE__STATUS, &reply, kWaitMs));
        CtrlNodeStatus status;
        ASSERT_EQ(CtrlDecodeNodeStatus(reply.body.data(), reply.body.size(), &status), CTRL_DECODE__OK);
        EXPECT_EQ(Copied(status.head.state), uint32_t(IDLE));
        EXPECT_EQ(status.errorCode, 0u) << status.errorText;
        ASSERT_TRUE(m_Manager.Send(CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, {}, ++m_RequestId));
        ASSERT_TRUE(m_Manager.ReceiveUntil(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, &reply, kWaitMs));
        EXPECT_EQ(reply.requestId, m_RequestId);
    }

    CtrlNodeStatus Status()
    {
        CtrlResponse reply;
        CtrlNodeStatus status;
        EXPECT_TRUE(m_Manager.Send(CTRL_REQUEST__GET_STATUS, {}, ++m_RequestId));
        EXPECT_TRUE(m_Manager.ReceiveUntil(RESPONSE__STATUS, &reply, kWaitMs));
        EXPECT_EQ(CtrlDecodeNodeStatus(reply.body.data(), reply.body.size(), &status), CTRL_DECODE__OK);
        return status;
    }

    // Node 2 started again on the files as they stand, connected to the fake manager.
    void RestartNode()
    {
        m_Processes.back()->Stop();
        m_Manager.CloseNode();
        StartNode(2);
        std::string error;
        ASSERT_TRUE(m_Manager.AcceptNode(kWaitMs, nullptr, &error)) << error;
    }

    // The manager's undo of push `requestId`: the rollback step with that id and the global text the
    // manager held, which the node does not read.
    CtrlResponse Undo(uint32_t requestId, const std::string& managers = GlobalCfg())
    {
        CtrlResponse reply;
        EXPECT_TRUE(
            m_Manager.Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, PushBody(managers, 2, ""), requestId, CTRL_STEP__ROLLBACK));
        EXPECT_TRUE(m_Manager.ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
        return reply;
    }

    FakeManager m_Manager;
    uint32_t m_RequestId = 100;
};

TEST_F(TextPushToNode, PushesItCouldNotLoadOrSaveChangeNothingAndTheNodeServesOn)
{
    const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local2.cfg");
    const std::string cluster = "ClusterName = \"" + std::string(kClusterName) + "\"\n";
    const struct
    {
        const char* title;
        std::string global;
        std::string local;
        const char* blocked;  // made a directory
        std::string error;
    } cases[] = {
        {"misspelled key", cluster + "NodeCgunt = 2\n", LocalCfg(2), nullptr,
         "Config: Line 2 of 'pushed global configuration': unknown key 'nodecgunt' ignored\n"
         "Config: 'NodeCount' is not defined\nSupplied global config cannot be loaded"},
        {"unloadable global text",
         cluster + "NodeCount = 2\nCamerasConnectedToNode1 = 64\nCamerasConnectedToNode2 = 1\n", LocalCfg(2), nullptr,
         "Config: Max cameras per node is 64\nSupplied global config cannot be loaded"},
        {"unloadable local text", cluster + "NodeCount = 1\n", LocalCfg(2), nullptr,
         "Config: Invalid 'NodeID'\nSupplied local config cannot be loaded"},
        // Texts that load only with warnings: the node would stay in ERROR after its restart.
        {"devices of a node the cluster lacks", GlobalCfg() + "CamerasConnectedToNode3 = 1\n", LocalCfg(2), nullptr,
         "Config: 'CamerasConnectedToNode' refers to incorrect node\nSupplied global config is incorrect"},
        {"16 MB comment line", GlobalCfg() + "# " + std::string(16000000, 'x') + "\n", LocalCfg(2), nullptr,
         "Config: Line 6 of 'pushed global configuration' is longer than 2207 characters and was ignored\n"
         "Supplied global config is incorrect"},
        {"100,000-digit log level", GlobalCfg() + "LogLevelNode = " + std::string(100000, '7') + "\n", LocalCfg(2),
         nullptr,
         "Config: Line 6 of 'pushed global configuration' is longer than 2207 characters and was ignored\n"
         "Supplied global config is incorrect"},
        {"4,000,000,000 cameras", GlobalCfg() + "CamerasConnectedToNode1 = 4000000000\n", LocalCfg(2), nullptr,
         "Config: 'CamerasConnectedToNode' is too big\nSupplied global config is incorrect"},
        {"save failure of the second file", GlobalCfg() + "AllowFailedNodes = 1\n",
         LocalCfg(2) + "MaxMemUseAllowed = 40%\n", "local2.cfg.tmp", "Failed to save local config (21)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        if (c.blocked)
            fs::create_directories(ConfigDir() / c.blocked / "inside");
        const CtrlResponse reply = Push(c.global, c.local);
        ASSERT_FALSE(reply.entries.empty());
        EXPECT_EQ(reply.entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(reply.entries[0].text, c.error + "\nFailed to update configudation");
        EXPECT_EQ(ReadConfig("global.cfg"), global);
        EXPECT_EQ(ReadConfig("local2.cfg"), local);
        ExpectIdleAndServing();
        if (c.blocked)
            fs::remove_all(ConfigDir() / c.blocked);
    }
    EXPECT_EQ(CountOf(NodeLog(2), "Loading configuration"), 1u) << "a refused push restarts nothing";

    // A push it can load and save: taken, and the node starts its subsystems again with it.
    const CtrlResponse reply = Push(GlobalCfg() + "AllowFailedNodes = 1\n", LocalCfg(2) + "MaxMemUseAllowed = 40%\n");
    ASSERT_FALSE(reply.entries.empty());
    EXPECT_EQ(reply.entries[0].code, 0u) << reply.entries[0].text;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 2; }, 20s));
    EXPECT_EQ(ReadConfig("global.cfg"), GlobalCfg() + "AllowFailedNodes = 1\n");
    EXPECT_EQ(ReadConfig("local2.cfg"), LocalCfg(2) + "MaxMemUseAllowed = 40%\n");
    ExpectIdleAndServing();

    // Unknown keys are noted in the reply (code 1) and change nothing else: the push is taken, and the
    // restart notes them in the log with the file.
    const CtrlResponse noted = Push(GlobalCfg() + "LogLevelNod = 1\n", LocalCfg(2) + "RecordingStorag1 = \"/x\"\n");
    ASSERT_FALSE(noted.entries.empty());
    EXPECT_EQ(noted.entries[0].code, uint32_t(ERROR_CODE__DEVICE_FAILURE));
    EXPECT_EQ(noted.entries[0].text,
              "Config: Line 6 of 'pushed global configuration': unknown key 'loglevelnod' ignored\n"
              "Config: Line 2 of 'pushed local configuration': unknown key 'recordingstorag1' ignored");
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 3; }, 20s));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Has(NodeLog(2), "Config: Line 2 of '" + (ConfigDir() / "local2.cfg").string() +
                                       "': unknown key 'recordingstorag1' ignored");
        },
        20s));
    ExpectIdleAndServing();
}

// The manager undoes a push by sending, in the rollback step and with the push's request id, the
// global text it held before. The node puts back its own files instead, byte for byte, local2.cfg
// included, and restarts with them. Only once: an undo of a push it holds no undo of is answered with
// why and changes nothing.
TEST_F(TextPushToNode, UndoPutsBackTheNodesOwnFilesByteForByte)
{
    const std::string global = ReadConfig("global.cfg") + "\n  \n", local = ReadConfig("local2.cfg") + "\n";
    WriteConfig("global.cfg", global);
    WriteConfig("local2.cfg", local);
    const std::string managers = GlobalCfg() + "AllowFailedDevices = 1\n";

    const CtrlResponse pushed = Push(GlobalCfg() + "AllowFailedNodes = 1\n", LocalCfg(2) + "MaxMemUseAllowed = 40%\n");
    ASSERT_FALSE(pushed.entries.empty());
    EXPECT_EQ(pushed.entries[0].code, 0u) << pushed.entries[0].text;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 2; }, 20s));
    const CtrlResponse undone = Undo(m_RequestId, managers);
    ASSERT_FALSE(undone.entries.empty());
    EXPECT_EQ(undone.entries[0].code, 0u) << undone.entries[0].text;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 3; }, 20s));
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local2.cfg"), local);
    EXPECT_TRUE(Has(NodeLog(2), "Configuration files put back as they were before the push"));
    ExpectIdleAndServing();

    // Kept once: a second undo of that push finds nothing to undo, and the manager's text is not taken.
    const CtrlResponse again = Undo(m_RequestId, managers);
    ASSERT_FALSE(again.entries.empty());
    EXPECT_EQ(again.entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(again.entries[0].text, "Nothing to undo: no undo of a configuration push is kept");
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local2.cfg"), local);
    ExpectIdleAndServing();
    EXPECT_EQ(CountOf(NodeLog(2), "Loading configuration"), 3u) << "nothing undone, nothing restarted";

    // A push that changed no file here: its undo puts nothing back, and its answer (code 1) does not
    // claim it; the node starts again on its files as they stand.
    const CtrlResponse same = Push(global, local);
    ASSERT_FALSE(same.entries.empty());
    EXPECT_EQ(same.entries[0].code, 0u) << same.entries[0].text;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 4; }, 20s));
    const CtrlResponse unchanged = Undo(m_RequestId, managers);
    ASSERT_FALSE(unchanged.entries.empty());
    EXPECT_EQ(unchanged.entries[0].code, uint32_t(ERROR_CODE__DEVICE_FAILURE));
    EXPECT_EQ(unchanged.entries[0].text, CTRL_UNDO_NOTHING_CHANGED);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == 5; }, 20s));
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local2.cfg"), local);
    EXPECT_EQ(CountOf(NodeLog(2), "Configuration files put back as they were before the push"), 1u)
        << "only the first undo";
    ExpectIdleAndServing();
    EXPECT_FALSE(fs::exists(ConfigDir() / "ConfigPushUndo2.cfgbin")) << "the undo of that push is done with";
}

// A node that ends after it took a push and starts again holds only its record on disk. The undo of
// the push is done exactly when the record of that push is there and whole: a record removed or of
// another push changes nothing and is answered with why (code 2); a damaged one changes nothing
// either, and the node's status tells the client (ERROR 129) that it may be on a push it cannot undo,
// until a push sets it right. A push whose record cannot be written is refused.
TEST_F(TextPushToNode, UndoIsDoneOnlyByTheRecordOfThatPush)
{
    const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local2.cfg");
    const std::string pushedLocal = LocalCfg(2) + "MaxMemUseAllowed = 40%\n";
    const fs::path record = ConfigDir() / "ConfigPushUndo2.cfgbin";
    const fs::path aside = NewDirectory("records") / "earlier.cfgbin";
    // Every start of the node's subsystems logs this line once: the count that each start, restart
    // or undo makes it.
    auto loads = [&] { return CountOf(NodeLog(2), "Loading configuration"); };
    size_t started = 1;
    auto restarted = [&] {
        ++started;
        return WaitUntil([&] { return loads() == started; }, 20s * kSlowdown);
    };
    auto push = [&](const std::string& text) {
        const CtrlResponse reply = Push("", text);
        ASSERT_FALSE(reply.entries.empty());
        ASSERT_EQ(reply.entries[0].code, 0u) << reply.entries[0].text;
        ASSERT_TRUE(restarted());
    };

    // The record of an earlier push, kept aside.
    push(pushedLocal);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t earlier = m_RequestId;
    fs::copy_file(record, aside);
    ASSERT_EQ(Undo(earlier).entries.at(0).code, 0u);
    ASSERT_TRUE(restarted());

    const struct
    {
        const char* title;
        std::function<void()> change;  // what happens to the record while the node is down
        uint32_t code;
        std::function<std::string(uint32_t pushId)> text;  // of the answer; empty: undone
    } cases[] = {
        {"record as written", [] {}, 0, [](uint32_t) { return ""; }},
        {"record removed", [&] { fs::remove(record); }, ERROR_CODE__REQUEST_FAILED,
         [](uint32_t) { return "Nothing to undo: no undo of a configuration push is kept"; }},
        {"record of an earlier push", [&] { fs::copy_file(aside, record, fs::copy_options::overwrite_existing); },
         ERROR_CODE__REQUEST_FAILED,
         [&](uint32_t pushId) {
             return "Nothing to undo: the undo kept is of the configuration push " + std::to_string(earlier) +
                    ", not " + std::to_string(pushId);
         }},
        {"record damaged", [&] { fs::resize_file(record, fs::file_size(record) - 1); }, ERROR_CODE__CONFIG_FAILURE,
         [&](uint32_t pushId) {
             return "The kept undo of a configuration push is damaged (its sizes do not match its length of " +
                    std::to_string(fs::file_size(record)) + " bytes)\nThe configuration push " +
                    std::to_string(pushId) + " cannot be undone";
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        push(pushedLocal);
        ASSERT_FALSE(HasFatalFailure());
        const uint32_t pushId = m_RequestId;
        m_Processes.back()->Stop();
        m_Manager.CloseNode();
        c.change();
        StartNode(2);
        std::string error;
        ASSERT_TRUE(m_Manager.AcceptNode(kWaitMs, nullptr, &error)) << error;
        ASSERT_TRUE(restarted());

        const CtrlResponse reply = Undo(pushId);
        ASSERT_FALSE(reply.entries.empty());
        EXPECT_EQ(reply.entries[0].code, c.code);
        const std::string text = c.text(pushId);
        EXPECT_EQ(reply.entries[0].text, text);
        EXPECT_EQ(ReadConfig("global.cfg"), global);
        EXPECT_EQ(ReadConfig("local2.cfg"), text.empty() ? local : pushedLocal);
        if (text.empty())
        {
            EXPECT_TRUE(restarted());
            ExpectIdleAndServing();
            continue;
        }
        const CtrlNodeStatus status = Status();
        EXPECT_EQ(loads(), started) << "nothing undone, nothing restarted";
        if (c.code == ERROR_CODE__CONFIG_FAILURE)
        {
            EXPECT_EQ(Copied(status.head.state), uint32_t(ERROR));
            EXPECT_EQ(status.errorCode, uint32_t(ERROR_CODE__CONFIG_FAILURE));
            EXPECT_TRUE(Has(status.errorText, text)) << status.errorText;
        }
        else
        {
            ExpectIdleAndServing();
        }
        // A push sets the node right.
        push(local);
        ASSERT_FALSE(HasFatalFailure());
        ExpectIdleAndServing();
    }

    // A push whose undo cannot be written is refused and changes nothing.
    fs::create_directories(ConfigDir() / "ConfigPushUndo2.cfgbin.tmp/inside");
    const CtrlResponse refused = Push(GlobalCfg() + "AllowFailedNodes = 1\n", pushedLocal);
    ASSERT_FALSE(refused.entries.empty());
    EXPECT_EQ(refused.entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(refused.entries[0].text, "Cannot keep the undo of the push (21)\nFailed to update configudation");
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local2.cfg"), local);
    ExpectIdleAndServing();
    EXPECT_EQ(loads(), started) << "a refused push restarts nothing";
}

// Node 2 with one camera position, the stand-in GenTL producer (one GigE interface) and an emulator.cfg,
// so that a pushed [Camera] section can name any of the plugins beside AcqNode. The producer
// directories are AcqNode's own (the stand-in and its incomplete variant) and one holding an empty
// "empty.cti" and a 6-byte text "text.cti".
class PluginPushToNode : public TextPushToNode
{
protected:
    void SetUp() override
    {
        m_GenTLScenario = std::make_unique<acqtest::TempDir>("acq-e2e-gentl");
        acqtest::WriteFile(m_GenTLScenario->path() / "scenario.txt", "interface IF1 tltype=GEV\n");
        acqtest::WriteFile(m_GenTLScenario->path() / "empty.cti", "");
        acqtest::WriteFile(m_GenTLScenario->path() / "text.cti", "GenTL\n");
        m_ProducerPath = std::make_unique<acqtest::ScopedEnv>(
            "GENICAM_GENTL64_PATH", acqtest::OutputDir().string() + ":" + m_GenTLScenario->path().string());
        m_Scenario = std::make_unique<acqtest::ScopedEnv>("ACQ_SIMGENTL_SCENARIO",
                                                          (m_GenTLScenario->path() / "scenario.txt").string());
        TextPushToNode::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        WriteConfig("emulator.cfg",
                    "CameraImagesPath = \"" + images.string() +
                        "/\"\nCameraImageFormat = 640, 480, 8, Mono\nCameraImage1 = \"TestCard.bmp\"\n");
    }

    // The stand-in producer's scenario (one GigE interface) and the producer files that are no producer.
    std::unique_ptr<acqtest::TempDir> m_GenTLScenario;
    std::unique_ptr<acqtest::ScopedEnv> m_ProducerPath;
    std::unique_ptr<acqtest::ScopedEnv> m_Scenario;
};

// A push naming a plugin that the start could not load is refused with the start's reason and changes
// nothing; the same texts written as the files stop the start (ERROR, 129), so that push and start
// decide alike. A GenTL producer counts only when the plugin would load it with its entry points: a
// file that is there but no producer is refused with the plugin's own message, which the start then
// logs, and the start's error. Pushes whose plugins load are taken and the node starts with them, missing
// camera-control, capture-processing and post-processing plugins included: the start does without.
TEST_F(PluginPushToNode, PushIsRefusedExactlyWhenTheStartCouldNotLoadItsPlugins)
{
    const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local2.cfg");
    const std::string bin = acqtest::OutputDir().string() + "/";
    const std::string oneCamera = GlobalCfg() + "CamerasConnectedToNode2 = 1\n";
    auto section = [](const std::string& hardware, const std::string& plugin, const std::string& more) {
        return "[Camera]\nCaptureDevice = \"" + hardware + "\", \"" + plugin + "\"\n" + more;
    };
    const std::string emulatorModel = "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
    const std::string refusal = "Supplied local config names a plugin that cannot be loaded";
    const std::string genicamCreate = "Failed to initialize " + bin + "libgrab_genicam.so plugin (Create))";
    auto producerEntry = [&](const std::string& producer) {
        return LocalCfg(2) + section("GigE", "grab_genicam",
                                     "CTI = \"" + producer +
                                         "\", \"GEV\"\n"
                                         "CameraModel = \"Generic camera\", \"camctl_generic\"\n");
    };
    const struct
    {
        const char* title;
        std::string global;
        std::string local;
        std::string pushError;      // the push's reason, before the refusal line
        std::string startError;     // the node's error after a start on these files
        std::string startLog = "";  // a line the start's log shows, when not empty
    } refused[] = {
        {"capture plugin renamed", oneCamera, LocalCfg(2) + section("Software Emulator", "grab_nothere", emulatorModel),
         "Can't load Plugin module " + bin + "libgrab_nothere.so (2)",
         "Can't load Plugin module " + bin + "libgrab_nothere.so (2)"},
        {"stream plugin that is not there", global, LocalCfg(2) + "CameraStreamPluginName = \"stream_nothere\"\n",
         "Can't load streaming plugin " + bin + "libstream_nothere.so (2)",
         "Can't load streaming plugin " + bin + "libstream_nothere.so (2)"},
        {"capture plugin without its entry points", oneCamera,
         LocalCfg(2) + section("Software Emulator", "camctl_generic", emulatorModel),
         "Can't find " + bin + "libcamctl_generic.so Plugin entry points",
         "Can't find " + bin + "libcamctl_generic.so Plugin entry points"},
        {"stream plugin without its entry points", global,
         LocalCfg(2) + "CameraStreamPluginName = \"grab_simulated\"\n",
         "Can't find streaming plugin " + bin + "libgrab_simulated.so entry point",
         "Can't find streaming plugin " + bin + "libgrab_simulated.so entry point"},
        {"GenTL producer that is not there", oneCamera, producerEntry("nothere.cti"),
         "Failed to load 'nothere.cti' (not found in the producer directories)\n" + genicamCreate, genicamCreate,
         "Failed to load 'nothere.cti' (not found in the producer directories)"},
        {"empty GenTL producer file", oneCamera, producerEntry("empty.cti"),
         "Failed to load 'empty.cti' (not a loadable library)\n" + genicamCreate, genicamCreate,
         "Failed to load 'empty.cti' (not a loadable library)"},
        {"GenTL producer file that is no library", oneCamera, producerEntry("text.cti"),
         "Failed to load 'text.cti' (not a loadable library)\n" + genicamCreate, genicamCreate,
         "Failed to load 'text.cti' (not a loadable library)"},
        {"GenTL producer without a required entry point", oneCamera, producerEntry("libsimgentl_incomplete.cti"),
         "Failed to load 'libsimgentl_incomplete.cti' (no entry point GCGetPortURLInfo)\n" + genicamCreate,
         genicamCreate, "Failed to load 'libsimgentl_incomplete.cti' (no entry point GCGetPortURLInfo)"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.title);
        const CtrlResponse reply = Push(c.global, c.local);
        ASSERT_FALSE(reply.entries.empty());
        EXPECT_EQ(reply.entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(reply.entries[0].text, c.pushError + "\n" + refusal + "\nFailed to update configudation");
        EXPECT_EQ(ReadConfig("global.cfg"), global);
        EXPECT_EQ(ReadConfig("local2.cfg"), local);
        ExpectIdleAndServing();
    }
    EXPECT_EQ(CountOf(NodeLog(2), "Loading configuration"), 1u) << "a refused push restarts nothing";

    // The start on the refused texts fails as the push said.
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.title);
        WriteConfig("global.cfg", c.global);
        WriteConfig("local2.cfg", c.local);
        const size_t logged = CountOf(NodeLog(2), "ERROR: " + c.startLog);
        RestartNode();
        ASSERT_FALSE(HasFatalFailure());
        const CtrlNodeStatus status = Status();
        EXPECT_EQ(Copied(status.head.state), uint32_t(ERROR));
        EXPECT_EQ(status.errorCode, uint32_t(ERROR_CODE__CONFIG_FAILURE));
        EXPECT_TRUE(Has(status.errorText, c.startError)) << status.errorText;
        if (!c.startLog.empty())
        {
            EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "ERROR: " + c.startLog) > logged; }, 10s))
                << Tail(NodeLog(2), 20);
        }
    }

    // Pushes of plugins that are there are taken (and mend a node in ERROR); the node starts with them.
    const std::string taken[] = {
        LocalCfg(2) +
            "CameraStreamPluginName = \"stream_ref\"\nCaptureProcessPluginName = \"capproc_nothere\"\n"
            "PostProcessPluginName = \"postproc_nothere\"\n" +
            section("Software Emulator", "grab_simulated",
                    "CameraModel = \"Software Camera Emulator\", \"camctl_nothere\"\n"),
        LocalCfg(2) + section("GigE", "grab_genicam",
                              "CTI = \"libsimgentl.cti\", \"GEV\"\n"
                              "CameraModel = \"Generic camera\", \"camctl_nothere\"\n"),
    };
    for (const std::string& text : taken)
    {
        SCOPED_TRACE(text);
        const size_t loads = CountOf(NodeLog(2), "Loading configuration");
        const CtrlResponse reply = Push(oneCamera, text);
        ASSERT_FALSE(reply.entries.empty());
        EXPECT_EQ(reply.entries[0].code, 0u) << reply.entries[0].text;
        EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(2), "Loading configuration") == loads + 1; }, 20s));
        EXPECT_EQ(ReadConfig("global.cfg"), oneCamera);
        EXPECT_EQ(ReadConfig("local2.cfg"), text);
        EXPECT_TRUE(WaitUntil([&] { return Status().head.state == uint32_t(IDLE); }, 20s));
        ExpectIdleAndServing();
    }
}

// The processes the node has started and not yet reaped.
std::vector<pid_t> ChildrenOf(pid_t process)
{
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process) + "/task"))
    {
        std::istringstream listed(acqtest::ReadFile(task.path() / "children"));
        for (pid_t child; listed >> child;)
            children.push_back(child);
    }
    return children;
}

// A producer whose load does not come back (it hangs, ends the process or aborts) is judged in a
// process of the node's own: the push is refused with what the producer did, and the node stays IDLE,
// serving, with its files, and with no process of the check left.
TEST_F(PluginPushToNode, ProducerThatDoesNotComeBackFromItsLoadIsRefusedAndTheNodeServesOn)
{
    const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local2.cfg");
    const struct
    {
        const char* producer;
        const char* reason;
    } cases[] = {
        {"libsimgentl_hangs.cti", "did not load within 10 s"},
        {"libsimgentl_exits.cti", "ended the check with exit code 3"},
        {"libsimgentl_aborts.cti", "ended the check with signal 6"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.producer);
        const CtrlResponse reply =
            Push(GlobalCfg() + "CamerasConnectedToNode2 = 1\n",
                 LocalCfg(2) + "[Camera]\nCaptureDevice = \"GigE\", \"grab_genicam\"\nCTI = \"" + c.producer +
                     "\", \"GEV\"\nCameraModel = \"Generic camera\", \"camctl_generic\"\n");
        ASSERT_FALSE(reply.entries.empty());
        EXPECT_EQ(reply.entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(reply.entries[0].text, "Failed to load '" + std::string(c.producer) + "' (" + c.reason +
                                             ")\nSupplied local config names a plugin that cannot be loaded\n"
                                             "Failed to update configudation");
        EXPECT_EQ(ReadConfig("global.cfg"), global);
        EXPECT_EQ(ReadConfig("local2.cfg"), local);
        ExpectIdleAndServing();
        EXPECT_EQ(ChildrenOf(m_Processes.back()->Pid()), std::vector<pid_t>());
    }
    EXPECT_EQ(CountOf(NodeLog(2), "Loading configuration"), 1u) << "a refused push restarts nothing";
}

class TextPushThroughTheManager : public ClusterTest
{
protected:
    void SetUp() override { SetUpClusterWithAcqctl(); }

    // The manager and node 1 on this machine, node 2 on another.
    void StartCluster()
    {
        WriteConfig("global.cfg", GlobalCfg());
        WriteConfig("local.cfg", LocalCfg(1));
        m_Machine2 = OtherMachine();
        const fs::path config2 = m_Machine2 / "Velt/Config/Server";
        WriteConfig("global.cfg", GlobalCfg(), config2);
        WriteConfig("local2.cfg", LocalCfg(2), config2);
        StartManager();
        StartNode(1);
        StartNode(2, m_Machine2.string());
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
    }
    std::string Machine2File(const std::string& name) const
    {
        return acqtest::ReadFile(m_Machine2 / "Velt/Config/Server" / name);
    }
    std::string Node2Log() const { return acqtest::ReadFile(m_Machine2 / "Velt/Log/Server/Log2.txt"); }
    // A file for acqctl to read.
    std::string TextFile(const std::string& name, const std::string& text)
    {
        const fs::path path = NewDirectory("texts") / name;
        acqtest::WriteFile(path, text);
        return path.string();
    }

    fs::path m_Machine2;
};

TEST_F(TextPushThroughTheManager, GlobalTextThatWouldNotLoadIsKeptOutOfEveryFile)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string global = ReadConfig("global.cfg"), global2 = Machine2File("global.cfg");
    int code = -1;
    const std::string out =
        Acqctl({"config-push-text",
                TextFile("global.cfg", "ClusterName = \"" + std::string(kClusterName) + "\"\nNodeCgunt = 2\n")},
               &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Failed to set new configuration\n    Config: Line 2 of 'pushed global configuration': "
                         "unknown key 'nodecgunt' ignored\n    Config: 'NodeCount' is not defined\n"
                         "    Supplied global config cannot be loaded\n"))
        << out;
    EXPECT_TRUE(ManagerLogShows("Config: 'NodeCount' is not defined"));
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(Machine2File("global.cfg"), global2);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE"));
}

TEST_F(TextPushThroughTheManager, NodeThatRefusesAPushStaysIdleAndServingAndTheOtherIsGivenItsFileBack)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string global = ReadConfig("global.cfg"), local1 = ReadConfig("local.cfg");
    const std::string global2 = Machine2File("global.cfg"), local2 = Machine2File("local2.cfg");
    const std::string newGlobal = TextFile("global.cfg", GlobalCfg() + "AllowFailedNodes = 1\n");
    int code = -1;

    // A local text for the wrong node: refused by the manager, before any node takes anything.
    std::string out =
        Acqctl({"config-push-text", newGlobal, "1:" + TextFile("local1.cfg", LocalCfg(1) + "MaxMemUseAllowed = 40%\n"),
                "2:" + TextFile("wrong.cfg", LocalCfg(3))},
               &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(
        Has(out, "Failed to set new configuration\n    Supplied local config for node 2 doesn't have matching NodeID"))
        << out;
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local.cfg"), local1);

    // Node 2 cannot write its second file and refuses; node 1 took the global text and is given back
    // the one before.
    fs::create_directories(m_Machine2 / "Velt/Config/Server/local2.cfg.tmp/inside");
    out =
        Acqctl({"config-push-text", newGlobal, "2:" + TextFile("local2.cfg", LocalCfg(2) + "MaxMemUseAllowed = 40%\n")},
               &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Failed to save local config (21)")) << out;
    EXPECT_TRUE(Has(out, "Refused by node 2\n")) << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(1), "Loading configuration") == 3; }, 20s))
        << "the push, then its undo";
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local.cfg"), local1);
    EXPECT_EQ(Machine2File("global.cfg"), global2);
    EXPECT_EQ(Machine2File("local2.cfg"), local2);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE"));
    // Served, not ignored as by a node in an error state: both nodes power up.
    out = Acqctl({"power", "on"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(Acqctl({"status"}), "; powered")) << out;
    EXPECT_EQ(CountOf(Node2Log(), "Loading configuration"), 1u) << "node 2 restarted nothing";
}

// Producers that hang are checked side by side: six named by one push (each a producer of its own)
// cost it one time limit, not one each, so that the client hears each one's reason well within the
// push's time-out, instead of the node "Not responding".
TEST_F(TextPushThroughTheManager, ProducersThatHangCostThePushOneTimeLimitAndTheClientHearsEachReason)
{
    const acqtest::TempDir producers("acq-producers");
    constexpr uint32_t kHanging = 6;
    std::string sections;
    for (uint32_t k = 1; k <= kHanging; ++k)
    {
        const std::string name = "hangs" + std::to_string(k) + ".cti";
        fs::copy_file(acqtest::OutputDir() / "libsimgentl_hangs.cti", producers.path() / name);
        sections += "[Camera " + std::to_string(k) + "]\nCaptureDevice = \"GigE\", \"grab_genicam\"\nCTI = \"" + name +
                    "\", \"GEV\"\nCameraModel = \"Generic camera\", \"camctl_generic\"\n";
    }
    const acqtest::ScopedEnv producerPath("GENICAM_GENTL64_PATH", producers.str());
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string global = ReadConfig("global.cfg"), local1 = ReadConfig("local.cfg");

    int code = -1;
    const Clock::time_point start = Clock::now();
    const std::string out =
        Acqctl({"config-push-text",
                TextFile("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = " + std::to_string(kHanging) + "\n"),
                "1:" + TextFile("local1.cfg", LocalCfg(1) + sections)},
               &code);
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(code, 1) << out;
    EXPECT_LT(answeredAfter, std::chrono::milliseconds(PRODUCER_CHECK_TIME_LIMIT_MS) + 20s * kSlowdown) << out;
    for (uint32_t k = 1; k <= kHanging; ++k)
        EXPECT_TRUE(Has(out, "Failed to load 'hangs" + std::to_string(k) + ".cti' (did not load within 10 s)")) << out;
    EXPECT_TRUE(Has(out, "Refused by node 1\n")) << out;
    EXPECT_FALSE(Has(out, "Not responding")) << out;
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local.cfg"), local1);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE"));
}

// Through acqctl and the manager: node 2 refuses a local text whose stream plugin is not there
// and the client reads why; node 2 keeps its files and its state.
TEST_F(TextPushThroughTheManager, PluginThatIsNotThereIsRefusedWithTheReason)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string global2 = Machine2File("global.cfg"), local2 = Machine2File("local2.cfg");
    int code = -1;
    const std::string out =
        Acqctl({"config-push-text", "-",
                "2:" + TextFile("local2.cfg", LocalCfg(2) + "CameraStreamPluginName = \"stream_nothere\"\n")},
               &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(
        Has(out, "Can't load streaming plugin " + (acqtest::OutputDir() / "libstream_nothere.so").string() + " (2)"))
        << out;
    EXPECT_TRUE(Has(out, "Supplied local config names a plugin that cannot be loaded")) << out;
    EXPECT_EQ(Machine2File("global.cfg"), global2);
    EXPECT_EQ(Machine2File("local2.cfg"), local2);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE"));
    EXPECT_EQ(CountOf(Node2Log(), "Loading configuration"), 1u) << "node 2 restarted nothing";
}

// The manager on this machine and three nodes, each on a machine of its own; node 2 has one emulated
// camera. What every configuration directory holds is compared, file by file and byte for byte,
// the record a node keeps for the undo of a push included.
class PushUndoOnThreeNodes : public ClusterTest
{
protected:
    void SetUp() override { SetUpClusterWithAcqctl(); }

    static inline const std::string kEmulator = "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                                "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
    std::string Global() const
    {
        return GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 3) + "CamerasConnectedToNode2 = 1\n";
    }
    std::string Local2() const { return LocalCfg(2) + "[Camera]\n" + kEmulator; }

    void StartCluster() { StartCluster(""); }

    fs::path Config(uint32_t node) const { return m_Machines[node - 1] / "Velt/Config/Server"; }
    static std::string LocalName(uint32_t node)
    {
        return node == 1 ? "local.cfg" : "local" + std::to_string(node) + ".cfg";
    }
    std::string LogOf(uint32_t node) const
    {
        return acqtest::ReadFile(m_Machines[node - 1] / "Velt/Log/Server" /
                                 (node == 1 ? "Log.txt" : "Log" + std::to_string(node) + ".txt"));
    }
    // Every file of the manager's and the nodes' configuration directories with its content.
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        auto add = [&](const std::string& owner, const fs::path& directory) {
            for (const auto& entry : fs::recursive_directory_iterator(directory))
                if (entry.is_regular_file())
                    files[owner + "/" + fs::relative(entry.path(), directory).string()] =
                        acqtest::ReadFile(entry.path());
        };
        add("manager", ConfigDir());
        for (uint32_t node = 1; node <= m_Machines.size(); ++node)
            add("node " + std::to_string(node), Config(node));
        return files;
    }
    std::string TextFile(const std::string& name, const std::string& text)
    {
        const fs::path path = NewDirectory("texts") / name;
        acqtest::WriteFile(path, text);
        return path.string();
    }

    // Node `node` started on its machine; with `killAfter`, it is killed right after it renamed a file
    // onto that name (KillAfterRename.cpp, preloaded).
    ClusterProcess& StartNodeOn(uint32_t node, const std::string& killAfter = "")
    {
        if (killAfter.empty())
            return StartNode(node, m_Machines[node - 1].string());
        const char* asan = std::getenv("ASAN_OPTIONS");
        // AddressSanitizer wants its own library first in a program's list; the preloaded one comes first.
        acqtest::ScopedEnv order("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") +
                                                     "verify_asan_link_order=0");
        acqtest::ScopedEnv preload("LD_PRELOAD", (acqtest::OutputDir() / "libkill_after_rename.so").string());
        acqtest::ScopedEnv target("ACQ_KILL_AFTER_RENAME", killAfter);
        return StartNode(node, m_Machines[node - 1].string());
    }
    void StartCluster(const std::string& killNode3After)
    {
        WriteConfig("global.cfg", Global());
        for (uint32_t node = 1; node <= 3; ++node)
        {
            m_Machines.push_back(OtherMachine());
            WriteConfig("global.cfg", Global(), Config(node));
            WriteConfig(LocalName(node), node == 2 ? Local2() : LocalCfg(node), Config(node));
            WriteConfig("emulator.cfg", "CameraImageFormat = 640, 480, 8, Mono\n", Config(node));
        }
        StartManager();
        for (uint32_t node = 1; node <= 3; ++node)
            m_Nodes.push_back(&StartNodeOn(node, node == 3 ? killNode3After : ""));
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << "the cluster did not become IDLE";
    }

    std::vector<fs::path> m_Machines;
    std::vector<ClusterProcess*> m_Nodes;
};

// Local texts alone, node 2's naming a capture plugin that is not installed: nodes 1 and 3 took
// theirs and are given back their own files; every file is as it was. A push that all take stands,
// across a restart of a node too.
TEST_F(PushUndoOnThreeNodes, RefusedLocalTextsAreUndoneOnEveryNodeThatTookThem)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, std::string> before = Files();
    int code = -1;
    const std::string out =
        Acqctl({"config-push-text", "-", "1:" + TextFile("local1.cfg", LocalCfg(1) + "MaxMemUseAllowed = 40%\n"),
                "2:" + TextFile("local2.cfg", LocalCfg(2) +
                                                  "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_nothere\"\n"
                                                  "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n"),
                "3:" + TextFile("local3.cfg", LocalCfg(3) + "MaxMemUseAllowed = 30%\n")},
               &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Can't load Plugin module " + (acqtest::OutputDir() / "libgrab_nothere.so").string())) << out;
    EXPECT_TRUE(Has(out, "Failed to set new configuration\n    Refused by node 2\n    Undone on node 1, 3\n")) << out;
    for (uint32_t node : {1u, 3u})
    {
        EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(node), "Loading configuration") == 3; }, 20s * kSlowdown))
            << "node " << node << ": the push, then its undo";
        EXPECT_TRUE(Has(LogOf(node), "Configuration files put back as they were before the push")) << "node " << node;
    }
    EXPECT_EQ(CountOf(LogOf(2), "Loading configuration"), 1u) << "node 2 took nothing";
    EXPECT_EQ(Files(), before);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3));

    // A push that every node takes stands, also for a node that ends and starts again on it with the
    // undo it kept.
    const std::string local3 = LocalCfg(3) + "MaxMemUseAllowed = 30%\n";
    const std::string taken = Acqctl({"config-push-text", "-", "3:" + TextFile("taken3.cfg", local3)}, &code);
    EXPECT_EQ(code, 0) << taken;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(3), "Loading configuration") == 4; }, 20s * kSlowdown));
    EXPECT_TRUE(fs::exists(Config(3) / "ConfigPushUndo3.cfgbin"));
    m_Nodes[2]->Signal(SIGKILL);
    EXPECT_NE(m_Nodes[2]->WaitForExit(kExitWait), -1);
    m_Nodes[2] = &StartNode(3, m_Machines[2].string());
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3));
    EXPECT_EQ(acqtest::ReadFile(Config(3) / "local3.cfg"), local3);
    EXPECT_EQ(CountOf(LogOf(3), "Configuration files put back as they were before the push"), 1u);
}

// A push that changes the topology: node 2 is held, so that it refuses late; node 3 takes the push and
// is killed before the undo. The reply names node 1 as undone and node 3 as not; node 3, started again
// on the pushed files, is sent the undo when it connects and comes up IDLE with its files as they were.
TEST_F(PushUndoOnThreeNodes, NodeKilledAfterTakingARefusedPushIsUndoneWhenItComesBack)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, std::string> before = Files();
    ClusterProcess& node2 = *m_Nodes[1];
    ClusterProcess& node3 = *m_Nodes[2];
    const std::vector<std::string> push = {
        "config-push-text", TextFile("global.cfg", Global() + "CamerasConnectedToNode3 = 1\n"),
        "2:" + TextFile("local2.cfg", Local2() + "CameraStreamPluginName = \"stream_nothere\"\n"),
        "3:" + TextFile("local3.cfg", LocalCfg(3) + "[Camera]\n" + kEmulator)};

    node2.Signal(SIGSTOP);
    // acqctl waits for the reply longer than the push's own 60 s time-out.
    std::vector<std::string> arguments = {"--timeout-ms", std::to_string(80000 * kSlowdown)};
    arguments.insert(arguments.end(), push.begin(), push.end());
    ClusterProcess& acqctl = Start("acqctl", arguments);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(3), "Loading configuration") == 2; }, 30s * kSlowdown))
        << "node 3 took the push";
    node3.Signal(SIGKILL);
    EXPECT_NE(node3.WaitForExit(kExitWait), -1);
    EXPECT_TRUE(ManagerLogShows("Node 3: Lost connection", 20s * kSlowdown));
    node2.Signal(SIGCONT);

    const int code = acqctl.WaitForExit(std::chrono::seconds(90 * kSlowdown));
    const std::string out = acqctl.Output();
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Can't load streaming plugin " + (acqtest::OutputDir() / "libstream_nothere.so").string()))
        << out;
    EXPECT_TRUE(Has(out, "Failed to set new configuration\n    Refused by node 2\n"
                         "    Restored the previous global configuration on the manager\n    Undone on node 1\n"
                         "    Not undone on node 3, which took the push: undone when it connects again\n"))
        << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(1), "Loading configuration") == 3; }, 20s * kSlowdown))
        << "node 1: the push, then its undo";
    const std::map<std::string, std::string> whileAway = Files();
    for (const auto& [name, content] : before)
    {
        if (name.rfind("node 3/", 0) != 0)
        {
            EXPECT_EQ(whileAway.at(name), content) << name;
        }
    }
    EXPECT_NE(whileAway.at("node 3/local3.cfg"), before.at("node 3/local3.cfg")) << "node 3 has the pushed files";

    // Started again on the pushed files: undone at its connection, then handshaken as one of the cluster.
    m_Nodes[2] = &StartNode(3, m_Machines[2].string());
    EXPECT_TRUE(ManagerLogShows("Node 3: Undid the configuration push", kClusterWait * 2)) << Tail(ManagerLog(), 30);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << Acqctl({"status"});
    EXPECT_TRUE(Has(LogOf(3), "Configuration files put back as they were before the push"));
    EXPECT_EQ(Files(), before);
    EXPECT_FALSE(Has(Acqctl({"status"}), "Configuration is different"));
}

// A push of a global key outside the layout stands without node 3, which was killed: node 3, started
// again on its old global.cfg, is given the cluster's when it connects, and runs on it; once only.
TEST_F(PushUndoOnThreeNodes, PushThatStoodWithoutANodeBringsItToTheClustersConfigurationWhenItComesBack)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string old = Global();
    std::string pushed = old;
    const size_t level = pushed.find("LogLevelNode = 0");
    ASSERT_NE(level, std::string::npos);
    pushed.replace(level, 16, "LogLevelNode = 1");
    m_Nodes[2]->Signal(SIGKILL);
    EXPECT_NE(m_Nodes[2]->WaitForExit(kExitWait), -1);
    EXPECT_TRUE(ManagerLogShows("Node 3: Lost connection", 20s * kSlowdown));

    int code = -1;
    const std::string out = Acqctl({"config-push-text", TextFile("global.cfg", pushed)}, &code);
    EXPECT_TRUE(Has(out, "Taken by node 1, 2\n    Not sent to node 3, which was not connected: the push stands "
                         "without it, and it is given the cluster's global configuration when it connects again\n"))
        << out;
    EXPECT_EQ(acqtest::ReadFile(Config(3) / "global.cfg"), old);

    m_Nodes[2] = &StartNodeOn(3);
    EXPECT_TRUE(ManagerLogShows("Node 3: Took the cluster's global configuration", kClusterWait * 2))
        << Tail(ManagerLog(), 30);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << Acqctl({"status"});
    for (uint32_t node = 1; node <= 3; ++node)
    {
        EXPECT_EQ(acqtest::ReadFile(Config(node) / "global.cfg"), pushed) << "node " << node;
    }
    EXPECT_EQ(acqtest::ReadFile(ConfigDir() / "global.cfg"), pushed);
    EXPECT_FALSE(Has(Acqctl({"status"}), "different"));

    // Taken: a node that starts again is sent nothing.
    m_Nodes[2]->Signal(SIGKILL);
    EXPECT_NE(m_Nodes[2]->WaitForExit(kExitWait), -1);
    const size_t handshakes = CountOf(ManagerLog(), "Node 3: Connected");
    m_Nodes[2] = &StartNodeOn(3);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ManagerLog(), "Node 3: Connected") > handshakes; }, kClusterWait * 2))
        << Tail(ManagerLog(), 30);
    EXPECT_EQ(CountOf(ManagerLog(), "Node 3: Sending it the cluster's global configuration"), 1u);
}

// Node 3 ends right after it wrote the pushed files, before its answer leaves. It did not answer: the
// push is refused, undone on nodes 1 and 2, and its undo owed to node 3, which is sent it when it is
// started again; the undo it kept before it wrote puts its files back, and every file is as it was.
TEST_F(PushUndoOnThreeNodes, NodeThatEndsAfterWritingAPushBeforeItAnswersIsUndoneWhenItComesBack)
{
    StartCluster("local3.cfg");
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, std::string> before = Files();
    int code = -1;
    // acqctl waits for the reply longer than the push's own 60 s time-out.
    const std::string out = Acqctl({"--timeout-ms", std::to_string(80000 * kSlowdown), "config-push-text",
                                    TextFile("global.cfg", Global() + "CamerasConnectedToNode3 = 1\n"),
                                    "3:" + TextFile("local3.cfg", LocalCfg(3) + "[Camera]\n" + kEmulator)},
                                   &code, 90000 * kSlowdown);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(m_Nodes[2]->WaitForExit(kExitWait), -2 - SIGKILL) << "node 3 ended in the push";
    EXPECT_TRUE(Has(out,
                    "Failed to set new configuration\n    No answer to the push from node 3\n"
                    "    Restored the previous global configuration on the manager\n    Undone on node 1, 2\n"
                    "    Not undone on node 3, which did not answer the push: undone when it connects again, if it "
                    "took it\n"))
        << out;
    for (uint32_t node : {1u, 2u})
    {
        EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(node), "Loading configuration") == 3; }, 20s * kSlowdown))
            << "node " << node << ": the push, then its undo";
    }
    const std::map<std::string, std::string> whileAway = Files();
    for (const auto& [name, content] : before)
    {
        if (name.rfind("node 3/", 0) != 0)
        {
            EXPECT_EQ(whileAway.at(name), content) << name;
        }
    }
    EXPECT_NE(whileAway.at("node 3/local3.cfg"), before.at("node 3/local3.cfg")) << "node 3 wrote the pushed files";
    EXPECT_TRUE(whileAway.count("node 3/ConfigPushUndo3.cfgbin")) << "with their undo";

    m_Nodes[2] = &StartNodeOn(3);
    EXPECT_TRUE(ManagerLogShows("Node 3: Undid the configuration push", kClusterWait * 2)) << Tail(ManagerLog(), 30);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << Acqctl({"status"});
    EXPECT_TRUE(Has(LogOf(3), "Configuration files put back as they were before the push"));
    EXPECT_EQ(Files(), before);
}

// The manager ends while a push is undecided: node 2 is held and cannot answer, nodes 1 and 3 took the
// push. The manager started again puts its global.cfg back and owes the undo to every node, whose own
// records decide: each node, back at its connection, puts its files back, node 2's taken after the
// manager ended too; every file is as it was. Then an undo owed to a node that is away when the manager
// ends again is sent when it comes back.
TEST_F(PushUndoOnThreeNodes, UndoOwedOutlivesTheManager)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, std::string> before = Files();
    ClusterProcess* manager = m_Processes.front().get();
    const std::vector<std::string> push = {"config-push-text",
                                           TextFile("global.cfg", Global() + "CamerasConnectedToNode3 = 1\n"),
                                           "1:" + TextFile("local1.cfg", LocalCfg(1) + "MaxMemUseAllowed = 40%\n"),
                                           "2:" + TextFile("local2.cfg", Local2() + "MaxMemUseAllowed = 30%\n"),
                                           "3:" + TextFile("local3.cfg", LocalCfg(3) + "[Camera]\n" + kEmulator)};
    auto restartManager = [&] {
        manager->Signal(SIGKILL);
        EXPECT_NE(manager->WaitForExit(kExitWait), -1);
        manager = &StartManager();
    };

    m_Nodes[1]->Signal(SIGSTOP);
    ClusterProcess& acqctl = Start("acqctl", push);
    for (uint32_t node : {1u, 3u})
    {
        EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(node), "Loading configuration") == 2; }, 30s * kSlowdown))
            << "node " << node << " took the push";
    }
    restartManager();
    EXPECT_NE(acqctl.WaitForExit(kExitWait), 0) << acqctl.Output();
    m_Nodes[1]->Signal(SIGCONT);
    EXPECT_TRUE(ManagerLogShows("was not decided when the manager ended: it is undone", 20s * kSlowdown))
        << Tail(ManagerLog(), 30);
    for (uint32_t node = 1; node <= 3; ++node)
    {
        EXPECT_TRUE(
            WaitUntil([&] { return Has(LogOf(node), "Configuration files put back as they were before the push"); },
                      kClusterWait * 2))
            << "node " << node << "\n"
            << Tail(LogOf(node), 20);
    }
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << Acqctl({"status"});
    EXPECT_EQ(Files(), before);

    // Node 2 refuses the next push, late; node 3 took it and was killed before that, so its undo is
    // owed to it. The manager ends and starts again before node 3 comes back.
    const size_t undone = CountOf(ManagerLog(), "Node 3: Undid the configuration push");
    const size_t lost = CountOf(ManagerLog(), "Node 3: Lost connection");
    m_Nodes[1]->Signal(SIGSTOP);
    ClusterProcess& second =
        Start("acqctl", {"config-push-text", "-",
                         "2:" + TextFile("bad2.cfg", Local2() + "CameraStreamPluginName = \"stream_nothere\"\n"),
                         "3:" + TextFile("next3.cfg", LocalCfg(3) + "MaxMemUseAllowed = 30%\n")});
    EXPECT_TRUE(WaitUntil([&] { return CountOf(LogOf(3), "Loading configuration") == 4; }, 30s * kSlowdown))
        << "node 3 took it";
    m_Nodes[2]->Signal(SIGKILL);
    EXPECT_NE(m_Nodes[2]->WaitForExit(kExitWait), -1);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ManagerLog(), "Node 3: Lost connection") > lost; }, 20s * kSlowdown));
    m_Nodes[1]->Signal(SIGCONT);
    EXPECT_EQ(second.WaitForExit(std::chrono::seconds(90 * kSlowdown)), 1);
    EXPECT_TRUE(Has(second.Output(), "Not undone on node 3, which took the push: undone when it connects again"))
        << second.Output();
    restartManager();
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 2)) << Acqctl({"status"});
    m_Nodes[2] = &StartNodeOn(3);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ManagerLog(), "Node 3: Undid the configuration push") > undone; },
                          kClusterWait * 2))
        << Tail(ManagerLog(), 30);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 3)) << Acqctl({"status"});
    EXPECT_EQ(Files(), before);
}

}  // namespace
}  // namespace e2e
