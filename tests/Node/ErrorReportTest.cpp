/*
 * Checks how error reports reach the last error text and code, the status record and the log, then
 * the status record's starting values and device table and the progress counter. The tests call
 * the node's functions and read its globals straight afterwards, so each one relies on starting
 * from an empty error and an offline status. Reports add to one shared text until a clearing call
 * empties it, while the code follows the latest report. Fatal codes also reach the status record,
 * where they outlive the clearing of the request's error. Several tests report from more than one
 * thread, with joins or a phase counter fixing the order wherever the expected text depends on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "Copied.h"
#include "NodeTestSupport.h"
#include "Node/Progress.h"

namespace
{

using nodetest::NodeFixture;

class NodeErrorReport : public NodeFixture
{};

TEST_F(NodeErrorReport, JoinsMessagesOfOneRequestWithLineFeeds)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "first %d", 1);
    ReportError(ERROR_CODE__DEVICE_FAILURE, "second %s", "two");
    // The line feed stands only between messages, with none after the last, and the code is that
    // of the later report.
    EXPECT_STREQ(g_szLastErrorText, "first 1\nsecond two");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
    // Request failures do not touch the status record.
    EXPECT_EQ(g_pStatus->GetState(), OFFLINE);
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__NONE);

    ClearLastError();
    EXPECT_STREQ(g_szLastErrorText, "");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
}

TEST_F(NodeErrorReport, CutsTheTextAt8191Characters)
{
    const std::string big(6000, 'a');
    // Two messages of 6,000 characters and a line feed need 12,001, so the second is cut to 8,191
    // - 6,001 = 2,190 characters.
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s", big.c_str());
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s", big.c_str());
    ASSERT_EQ(std::strlen(g_szLastErrorText), 8191u);
    EXPECT_EQ(g_szLastErrorText[6000], '\n');
    // A further message finds no room and leaves the text whole and terminated.
    ReportError(ERROR_CODE__REQUEST_FAILED, "more");
    EXPECT_EQ(std::strlen(g_szLastErrorText), 8191u);

    // One message alone longer than the buffer is cut to 8,191 characters too.
    ClearLastError();
    const std::string huge(10000, 'b');
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s", huge.c_str());
    EXPECT_EQ(std::strlen(g_szLastErrorText), 8191u);

    char copy[16];
    ERROR_CODE code = ERROR_CODE__NONE;
    // The return value counts the characters copied, not the 8,191 available: 16 bytes hold 15 and
    // the terminator.
    EXPECT_EQ(CopyLastError(copy, sizeof(copy), &code), 15u);
    EXPECT_EQ(std::string(copy), std::string(15, 'b'));
    EXPECT_EQ(code, ERROR_CODE__REQUEST_FAILED);
}

struct FatalCase
{
    ERROR_CODE code;
};

class NodeErrorReportFatal : public NodeFixture, public ::testing::WithParamInterface<FatalCase>
{};

TEST_P(NodeErrorReportFatal, FatalCodesSetStatusCodeTextAndStateError)
{
    const ERROR_CODE code = GetParam().code;
    // An ordinary report comes first to show that the status record takes the whole joined text,
    // not just the fatal message.
    ReportError(ERROR_CODE__REQUEST_FAILED, "earlier");
    ReportError(code, "fatal %u", static_cast<unsigned>(code));
    EXPECT_EQ(GetLastErrorCode(), code);
    EXPECT_EQ(g_pStatus->GetState(), ERROR);
    EXPECT_EQ(g_pStatus->GetErrorCode(), code);
    EXPECT_EQ(std::string(g_pStatus->GetErrorText()), "earlier\nfatal " + std::to_string(code));

    // Clearing the request's error keeps the status record's error.
    ClearLastError();
    EXPECT_EQ(g_pStatus->GetErrorCode(), code);
    EXPECT_EQ(g_pStatus->GetState(), ERROR);
}

INSTANTIATE_TEST_SUITE_P(NodeCodes, NodeErrorReportFatal,
                         ::testing::Values(FatalCase{ERROR_CODE__INIT_FAILURE}, FatalCase{ERROR_CODE__CONFIG_FAILURE}));

TEST_F(NodeErrorReport, SuppressionLeavesTextCodeAndLogUntouched)
{
    OpenTestLog();
    ReportError(ERROR_CODE__REQUEST_FAILED, "kept message");
    g_bDontSetAnyErrors = true;
    // This is one of the fatal codes, which would otherwise set the state to ERROR, so the OFFLINE
    // expected below shows that suppression covers the status record too.
    ReportError(ERROR_CODE__CONFIG_FAILURE, "suppressed message");
    // The flag belongs to the thread, not to the test, so it must be lowered before later reports
    // on this thread can count.
    g_bDontSetAnyErrors = false;
    EXPECT_STREQ(g_szLastErrorText, "kept message");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(g_pStatus->GetState(), OFFLINE);

    const std::string log = CloseTestLog();
    EXPECT_NE(log.find("ERROR: kept message\n"), std::string::npos);
    EXPECT_EQ(log.find("suppressed message"), std::string::npos);
}

// The suppression flag of a thread that synchronises parameters must not swallow other threads'
// failures.
TEST_F(NodeErrorReport, SuppressionIsPerThread)
{
    // Phase 1 says that the silenced thread has raised its flag, phase 2 that the other two
    // threads have reported. Both reports therefore fall while the flag is up.
    std::atomic<int> phase{0};
    std::thread silenced([&] {
        g_bDontSetAnyErrors = true;
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        ReportError(ERROR_CODE__REQUEST_FAILED, "from silenced thread");
        g_bDontSetAnyErrors = false;
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    ReportError(ERROR_CODE__REQUEST_FAILED, "from main thread");
    std::thread other([] { ReportError(ERROR_CODE__DEVICE_FAILURE, "from other thread"); });
    // Joining here keeps the silenced thread's report last. Were it recorded, it would add a third
    // line and turn the code back to ERROR_CODE__REQUEST_FAILED.
    other.join();
    phase = 2;
    silenced.join();
    EXPECT_STREQ(g_szLastErrorText, "from main thread\nfrom other thread");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
}

// A request's start empties the last error but for what a thread that works on by itself (a
// recording's storage thread) reported and no packet carried yet; once a packet carried it, the next
// request starts empty. A report kept after a packet's copy was not carried by it.
TEST_F(NodeErrorReport, RequestStartKeepsUncarriedReportsOfThreadsThatWorkByThemselves)
{
    // Each call uses a new thread, so the test's own thread is never marked as one whose reports
    // are kept. The join makes the report complete before the call returns.
    const auto reportFromOwnThread = [](const char* text) {
        std::thread([text] {
            KeepReportsOfThisThread();
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", text);
        }).join();
    };
    ReportError(ERROR_CODE__REQUEST_FAILED, "answered before");
    reportFromOwnThread("Camera 1: Cannot write data file - storage is full");
    ClearLastErrorForRequest();
    EXPECT_STREQ(g_szLastErrorText, "Camera 1: Cannot write data file - storage is full");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);

    char text[256];
    ERROR_CODE code = ERROR_CODE__NONE;
    uint64_t mark = 0;
    // The mark stands for the reports present at this copy. Camera 2 reports after it, so carrying
    // this mark does not release everything, and the next request start keeps the whole text,
    // Camera 1's line included.
    CopyLastErrorToSend(text, sizeof(text), &code, &mark);
    reportFromOwnThread("Camera 2: Cannot write data file - storage is full");
    ReportsCarried(mark);
    ClearLastErrorForRequest();
    EXPECT_STREQ(
        g_szLastErrorText,
        "Camera 1: Cannot write data file - storage is full\nCamera 2: Cannot write data file - storage is full");

    // This copy holds both lines, so its mark covers both and the following request start may
    // empty the text.
    CopyLastErrorToSend(text, sizeof(text), &code, &mark);
    ReportsCarried(mark);
    ClearLastErrorForRequest();
    EXPECT_STREQ(g_szLastErrorText, "");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);

    // A status notification sent empties all.
    reportFromOwnThread("Camera 1: Cannot write data file - storage is full");
    // Kept reports go here without having been marked as carried, so the request start that
    // follows has nothing left to preserve.
    ClearLastError();
    ClearLastErrorForRequest();
    EXPECT_STREQ(g_szLastErrorText, "");
}

TEST_F(NodeErrorReport, ConcurrentReportsKeepEveryMessageWhole)
{
    constexpr int kThreads = 4;
    constexpr int kMessages = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Thread numbers stay below 4 and message numbers below 50, so each message has
            // exactly six characters, such as "t3-m07". All 200 with their 199 line feeds take
            // 1,399 characters, far below the limit, so none is cut.
            for (int m = 0; m < kMessages; ++m)
                ReportError(ERROR_CODE__REQUEST_FAILED, "t%d-m%02d", t, m);
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::string text = g_szLastErrorText;
    size_t lines = 0;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\n', start);
        // The last message has no line feed after it; end is then npos and the loop finishes at
        // the text's size.
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_EQ(line.size(), 6u) << line;
        ++lines;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kMessages));
}

TEST_F(NodeErrorReport, StatusRecordStartsOffline)
{
    EXPECT_EQ(g_pStatus->GetState(), OFFLINE);
    for (uint32_t flag = 0; flag < NODE_STATUS_FLAG__COUNT; ++flag)
        EXPECT_FALSE(g_pStatus->GetFlag(static_cast<NODE_STATUS_FLAG>(flag)));
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t column = 0; column < 3; ++column)
            EXPECT_EQ(g_pStatus->GetCompression(row, column), 0xFF);
    EXPECT_EQ(Copied(g_pStatus->GetSummary(0).location), 0u);
    EXPECT_EQ(Copied(g_pStatus->GetSummary(1).location), 1u);
    EXPECT_EQ(g_pStatus->GetDeviceTypeCount(), 0u);
    EXPECT_EQ(g_pStatus->GetNodeID(), 0u);
    EXPECT_STREQ(g_pStatus->GetErrorText(), "");
    EXPECT_EQ(g_uiCurVer, 0x04020100u);

    NODE_STATUS_HEAD head;
    // One flag, one compression cell and the state are changed, so the head must show these three
    // beside untouched neighbours: powered stays 0 and cell [0][0] stays 0xFF.
    g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL, true);
    g_pStatus->SetCompression(1, 2, 2);
    SetState(PREVIEW);
    g_pStatus->GetHead(&head);
    EXPECT_EQ(Copied(head.state), static_cast<uint32_t>(PREVIEW));
    EXPECT_EQ(head.recordingStorageFull, 1);
    EXPECT_EQ(head.powered, 0);
    EXPECT_EQ(head.compression[1][2], 2);
    EXPECT_EQ(head.compression[0][0], 0xFF);
}

TEST_F(NodeErrorReport, StatusDeviceTableFollowsTopology)
{
    ClusterTopology topology(2, "c", 2);
    // The arguments are device type from 0, node from 1, and count. Node 2 thus has 4 devices of
    // type 0 and 1 of type 1; the 3 belong to node 1.
    topology.SetDeviceCount(0, 1, 3);
    topology.SetDeviceCount(0, 2, 4);
    topology.SetDeviceCount(1, 2, 1);
    g_pStatus->Configure(&topology, 2);
    EXPECT_EQ(g_pStatus->GetDeviceTypeCount(), 2u);
    EXPECT_EQ(g_pStatus->GetDeviceCount(0), 4u);
    EXPECT_EQ(g_pStatus->GetDeviceCount(1), 1u);
    // Index 3 is the last of the four devices of type 0.
    g_pStatus->SetDeviceFlag(0, 3, NODE_STATUS_DEVICE__STREAMING, 1);
    EXPECT_EQ(g_pStatus->GetDeviceFlag(0, 3, NODE_STATUS_DEVICE__STREAMING), 1);
    EXPECT_EQ(g_pStatus->GetDeviceFlag(0, 4, NODE_STATUS_DEVICE__STREAMING), 0);  // outside: 0, no write

    // A NodeID above the node count gets a table whose counts are all 0.
    g_pStatus->Configure(&topology, 3);
    EXPECT_EQ(g_pStatus->GetDeviceTypeCount(), 2u);
    EXPECT_EQ(g_pStatus->GetDeviceCount(0), 0u);
    EXPECT_EQ(g_pStatus->GetDeviceCount(1), 0u);

    // Without a topology the table is dropped and the node ID returns to 0, whatever ID is passed.
    g_pStatus->Configure(nullptr, 2);
    EXPECT_EQ(g_pStatus->GetDeviceTypeCount(), 0u);
    EXPECT_EQ(g_pStatus->GetNodeID(), 0u);
}

TEST_F(NodeErrorReport, ProgressSetAndStep)
{
    // The fractions sent are checked on the wire by the network tests (NodeNetworkTests).
    ProgressInit(10);
    ProgressSet(0.5f);
    EXPECT_EQ(g_uiProgressStep.load(), 5u);
    // Steps add to the value set before, and the counter is not held at the total: 5 + 6 = 11 of
    // 10.
    ProgressStep(6);
    EXPECT_EQ(g_uiProgressStep.load(), 11u);
    // A new start also resets the counter, so the next step gives 1 and not 12.
    ProgressInit(4);
    ProgressStep(1);
    EXPECT_EQ(g_uiProgressStep.load(), 1u);
    ProgressSet(0.3f);  // ceil(4 x 0.3) = 2
    EXPECT_EQ(g_uiProgressStep.load(), 2u);
}

TEST_F(NodeErrorReport, ProgressStepsFromManyThreadsAddUp)
{
    // Four threads of 100 steps make 400; a lost increment would leave the counter lower.
    ProgressInit(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i)
                ProgressStep(1);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(g_uiProgressStep.load(), 400u);
}

}  // namespace
