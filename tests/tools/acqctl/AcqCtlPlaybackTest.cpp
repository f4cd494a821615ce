// The body of acqctl playback (PLAYBACK_GET_DATA entries), its summary and its usage errors.
#include <gtest/gtest.h>

#include <cstring>

#include "Copied.h"
#include "tools/acqctl/AcqCtlPlayback.h"

namespace
{

std::vector<CTRL_PACKET__PLAYBACK_REQUEST> Entries(const std::vector<uint8_t>& body)
{
    EXPECT_EQ(body.size() % sizeof(CTRL_PACKET__PLAYBACK_REQUEST), 0u);
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> entries(body.size() / sizeof(CTRL_PACKET__PLAYBACK_REQUEST));
    std::memcpy(entries.data(), body.data(), entries.size() * sizeof(CTRL_PACKET__PLAYBACK_REQUEST));
    return entries;
}

// An entry without flags creates the camera's stream (a device without one sends only the end packet);
// "-" asks for no flag at all.
TEST(AcqCtlPlayback, EntriesCarryDeviceRangeStepFlagsPeriodAndId)
{
    std::vector<uint8_t> body;
    std::string error;
    ASSERT_TRUE(AcqCtlBuildPlaybackRequests({"1,1000,3000,0,create,50", "camera:2,1500,1600,0,create+single,0,77",
                                             "sensor:3,0,-,25", "1,0,0,0,cancel,0,77", "4,10,20,5,-"},
                                            &body, &error))
        << error;
    const std::vector<CTRL_PACKET__PLAYBACK_REQUEST> entries = Entries(body);
    ASSERT_EQ(entries.size(), 5u);
    struct Expected
    {
        uint32_t type, device;
        uint64_t id, start, end, step;
        uint32_t flags;
    } expected[] = {
        {0, 1, 1, 1000, 3000, 0, 0x8 | (50u << 16)},
        {0, 2, 77, 1500, 1600, 0, 0x8 | 0x40},
        {1, 3, 3, 0, UINT64_MAX, 25, 0x8},
        {0, 1, 77, 0, 0, 0, 0x4},
        {0, 4, 5, 10, 20, 5, 0},
    };
    for (size_t i = 0; i < entries.size(); i++)
    {
        const CTRL_PACKET__PLAYBACK_REQUEST& entry = entries[i];
        EXPECT_EQ(Copied(entry.deviceType), expected[i].type) << i;
        EXPECT_EQ(Copied(entry.deviceNumber), expected[i].device) << i;
        EXPECT_EQ(uint64_t(entry.requestId), expected[i].id) << i;
        EXPECT_EQ(uint64_t(entry.start), expected[i].start) << i;
        EXPECT_EQ(uint64_t(entry.end), expected[i].end) << i;
        EXPECT_EQ(uint64_t(entry.step), expected[i].step) << i;
        EXPECT_EQ(Copied(entry.flags), expected[i].flags) << i;
        EXPECT_EQ(Copied(entry.parameters.scale), 1u) << i;
        // Uncompressed 8-bit pictures: the low byte of the frames' format word 0x08000002 is not the
        // end packet's 1.
        uint32_t format = 0;
        std::memcpy(&format, entry.parameters.clientBytes, sizeof(format));
        EXPECT_EQ(format, 0x08000002u) << i;
    }
    EXPECT_EQ(AcqCtlDescribePlaybackRequests(body),
              "request 1: camera 1 [1000, 3000) step 0 flags create period 50 ms\n"
              "request 77: camera 2 [1500, 1600) step 0 flags create+single period 0 ms\n"
              "request 3: sensor 3 [0, end) step 25 flags create period 0 ms\n"
              "request 77: camera 1 [0, 0) step 0 flags cancel period 0 ms\n"
              "request 5: camera 4 [10, 20) step 5 flags - period 0 ms\n");
}

TEST(AcqCtlPlayback, MalformedEntriesAreRefused)
{
    const std::vector<std::vector<std::string>> cases = {
        {},                              // no entry
        {"1,0,100"},                     // no step
        {"1,0,100,0,create,50,7,8"},     // too many fields
        {"x,0,100,0"},                   // not a device number
        {"4294967296,0,100,0"},          // device number beyond 32 bits
        {"1,0,100,0,rewind"},            // unknown flag
        {"1,0,100,0,65536"},             // flags reach into the period
        {"1,0,100,0,-,65536"},           // period beyond 16 bits
        {"1,-5,100,0"},                  // negative start
        {"1,0,18446744073709551616,0"},  // end beyond 64 bits
    };
    for (const std::vector<std::string>& arguments : cases)
    {
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_FALSE(AcqCtlBuildPlaybackRequests(arguments, &body, &error)) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_FALSE(error.empty());
    }
    std::vector<std::string> tooMany(CTRL_PLAYBACK_REQUESTS_MAX + 1, "1,0,100,0");
    std::vector<uint8_t> body;
    std::string error;
    EXPECT_FALSE(AcqCtlBuildPlaybackRequests(tooMany, &body, &error));
}

}  // namespace
