// Mergers that cannot get their memory: the PROCESS_START step is not sent and the client learns why;
// a path list that cannot be intersected goes out as the first node's list.
#include <gtest/gtest.h>

#include "Copied.h"
#include "FailingAllocation.h"
#include "ManagerFixture.h"
#include "MergeFixture.h"

namespace
{

using mergetest::MergeFixture;
using mgrtest::ManagerFixture;
using mgrtest::Request;

TEST_F(ManagerFixture, ProcessStartThatCannotBeBuiltIsNotSent)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    SendClient(CTRL_REQUEST__PROCESS_START, 61, std::vector<uint8_t>(sizeof(CTRL_PACKET__PROCESS_START) + 409 + 1, 0));
    // Forty devices on each node: the body to send outgrows what the client's body holds.
    for (uint32_t n = 1; n <= 2; n++)
    {
        const Request request = nodes[n]->Read();
        ASSERT_EQ(Copied(request.header.command), uint32_t(CTRL_REQUEST__MEDIA_GET_INFO));
        std::vector<CtrlMediaInfoEntry> devices;
        for (int i = 0; i < 40; i++)
            devices.push_back(mergetest::Device(0, int(n) * 100 + i, 68, "//node/path"));
        nodes[n]->Reply(RESPONSE__MEDIA_INFO, 61, 0, mergetest::MediaInfoBody(devices));
    }
    FailNextAllocationOfAtLeast(30000);
    Pump();
    FailNextAllocationOfAtLeast(0);

    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_FALSE(nodes[n]->HasRequest(200)) << "node " << n << " got the step";
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__GENERAL));
    EXPECT_EQ(packets[0].requestId, 61u);
    ASSERT_FALSE(packets[0].entries.empty());
    EXPECT_EQ(packets[0].entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(packets[0].entries[0].text, "Out of memory preparing ProcessStart packet");
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

TEST_F(MergeFixture, PathListThatCannotBeIntersectedIsTheFirstNodesList)
{
    Configure(2);
    std::vector<std::string> paths;
    for (int i = 0; i < 4000; i++)
        paths.push_back("/volume/" + std::to_string(i));
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(CtrlEncodePathList(paths, &first));
    ASSERT_TRUE(CtrlEncodePathList({"/volume/7"}, &second));
    Answers({{1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, first},
             {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, second}});
    FailNextAllocationOfAtLeast(first.size());
    const CtrlResponse reply = Reply(action__general_storage_path_get_list);
    FailNextAllocationOfAtLeast(0);
    EXPECT_EQ(reply.body, first);
}

}  // namespace
