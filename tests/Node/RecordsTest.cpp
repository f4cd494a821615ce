/*
 * Pins the byte layout of DATA_TS by filling one record, checking raw bytes at fixed positions and
 * reading the values back, so that a moved or resized field fails even when setters and getters
 * still agree.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "MediaRecords.h"

namespace
{

TEST(NodeRecords, DataTsSplitsItsFieldsOverTheRecordBytes)
{
    DATA_TS record;
    std::memset(&record, 0, sizeof(record));
    record.Timestamp = 0x1122334455667788ull;
    record.SetSpan(0xAABBCCDDEEull);
    record.SetDataOffset(0x0000123456789ABCull);
    record.SetFrameIndex(0x0102030405ull);
    record.SetFrames(0x00ABCDEF);
    record.ReorderDistance = -3;
    record.FrameBytes = 4096;

    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(bytes[8], 0xEE);  // span, lowest byte first
    EXPECT_EQ(bytes[12], 0xAA);
    // The 48-bit offset is stored in two halves around the frame index: 0x789ABC in bytes 13-15,
    // 0x123456 in bytes 21-23.
    EXPECT_EQ(bytes[13], 0xBC);  // offset bits 0-23
    EXPECT_EQ(bytes[15], 0x78);
    EXPECT_EQ(bytes[16], 0x05);  // frame index
    EXPECT_EQ(bytes[20], 0x01);
    EXPECT_EQ(bytes[21], 0x56);  // offset bits 24-47
    EXPECT_EQ(bytes[23], 0x12);
    EXPECT_EQ(bytes[24], 0xEF);  // frames
    EXPECT_EQ(bytes[27], 0xFD);  // reorder distance -3

    EXPECT_EQ(record.GetSpan(), 0xAABBCCDDEEull);
    EXPECT_EQ(record.GetDataOffset(), 0x123456789ABCull);
    EXPECT_EQ(record.GetFrameIndex(), 0x0102030405ull);
    EXPECT_EQ(record.GetFrames(), 0xABCDEFu);

    // Values wider than their fields keep only their low bits.
    record.SetFrames(0x12345678);
    EXPECT_EQ(record.GetFrames(), 0x345678u);
    // The dropped top byte 0x12 would land in byte 27, so this shows SetFrames leaves its
    // neighbour alone.
    EXPECT_EQ(record.ReorderDistance, -3);
}

}  // namespace
