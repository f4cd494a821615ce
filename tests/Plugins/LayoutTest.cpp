// Binary layouts and virtual slot orders shared between separately built deliverables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "Copied.h"
#include "DeviceHWAccess.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "PixelFormat.h"

namespace
{

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its vtable slot.
template <typename F>
size_t VirtualSlot(F function)
{
    // Such a pointer is two words, the slot encoding and an adjustment of the this pointer. An ABI
    // with another size stops the build here instead of yielding wrong slots.
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
    uintptr_t words[2];
    std::memcpy(words, &function, sizeof(words));
    // With 8-byte pointers, slot 2 is stored as 1 + 16 = 17: 17 % 8 is 1, and (17 - 1) / 8 gives 2
    // again. The check is EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual function";
    return (words[0] - 1) / sizeof(void*);
}

// A caller built separately picks a virtual function by its slot number alone. Inserting, removing
// or moving one shifts those after it, and such a caller would then run the wrong function without
// any link error.
TEST(PluginLayout, CaptureHardwareSlotsFollowTheContract)
{
    // Slots 0 and 1 are the complete and deleting destructors.
    const size_t slots[] = {
        VirtualSlot(&CaptureHardware::Init),
        VirtualSlot(&CaptureHardware::DeInit),
        VirtualSlot(&CaptureHardware::DetectDevices),
        VirtualSlot(&CaptureHardware::CloseDevice),
        VirtualSlot(&CaptureHardware::InitializeDevice),
        VirtualSlot(&CaptureHardware::ShutdownDevice),
        VirtualSlot(&CaptureHardware::SetPowerState),
        VirtualSlot(&CaptureHardware::SetAcquisitionState),
        VirtualSlot(&CaptureHardware::SetClockState),
        VirtualSlot(&CaptureHardware::AllocateBuffers),
        VirtualSlot(&CaptureHardware::FreeBuffers),
        VirtualSlot(&CaptureHardware::ReleaseCaptureBuffer),
        VirtualSlot(&CaptureHardware::RegisterDataReadyCallback),
        VirtualSlot(&CaptureHardware::RegisterTriggerCallback),
        VirtualSlot(&CaptureHardware::RegisterParameterUpdateCallback),
        VirtualSlot(&CaptureHardware::GetCaptureStatistic),
        VirtualSlot(&CaptureHardware::QueryDeviceParameters),
        VirtualSlot(&CaptureHardware::GetParameterID),
        VirtualSlot(&CaptureHardware::GetParameterSemantic),
        VirtualSlot(&CaptureHardware::SetDeviceParameters),
        VirtualSlot(&CaptureHardware::GetDeviceParameter),
        VirtualSlot(&CaptureHardware::SetFrameAccumulation),
        VirtualSlot(&CaptureHardware::GetFrameSize),
        VirtualSlot(&CaptureHardware::GetPaddedFrameSize),
        VirtualSlot(&CaptureHardware::GetMaxDataRate),
        VirtualSlot(&CaptureHardware::GetTimeStampInfo),
        VirtualSlot(&CaptureHardware::GetMetadata),
    };
    // The list position plus the two destructor slots gives the expected slot: Init at position 0
    // is slot 2, GetMetadata at position 26 is slot 28. A new operation has to be listed here in
    // its declared place.
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i], i + 2) << "operation " << i + 3;
}

TEST(PluginLayout, DeviceHWAccessSlotsFollowTheContract)
{
    // SetEnum and GetEnum are overloaded, so a cast has to choose which function's address is
    // taken. The overloads fill separate slots, and swapping their declarations would break
    // callers just like moving any other function.
    const size_t slots[] = {
        VirtualSlot(&DeviceHWAccess::SetBool),
        VirtualSlot(&DeviceHWAccess::SetInt),
        VirtualSlot(&DeviceHWAccess::SetFloat),
        VirtualSlot(static_cast<bool (DeviceHWAccess::*)(const char*, const char*)>(&DeviceHWAccess::SetEnum)),
        VirtualSlot(static_cast<bool (DeviceHWAccess::*)(unsigned, const char*)>(&DeviceHWAccess::SetEnum)),
        VirtualSlot(&DeviceHWAccess::ExecuteCommand),
        VirtualSlot(&DeviceHWAccess::GetBool),
        VirtualSlot(&DeviceHWAccess::GetInt),
        VirtualSlot(&DeviceHWAccess::GetFloat),
        VirtualSlot(static_cast<unsigned (DeviceHWAccess::*)(const char*)>(&DeviceHWAccess::GetEnum)),
        VirtualSlot(static_cast<unsigned (DeviceHWAccess::*)(unsigned)>(&DeviceHWAccess::GetEnum)),
        VirtualSlot(&DeviceHWAccess::GetString),
        VirtualSlot(&DeviceHWAccess::GetFloatMinMax),
        VirtualSlot(&DeviceHWAccess::GetIntMinMax),
        VirtualSlot(&DeviceHWAccess::FindParameterID),
        VirtualSlot(&DeviceHWAccess::FindParameterEnumID),
    };
    // Slots 0 and 1 belong to the destructors here too, so the operations run from 2 for SetBool
    // to 17 for FindParameterEnumID.
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i], i + 2) << "operation " << i + 3;
}

TEST(PluginLayout, CameraHWSlotsFollowTheContract)
{
    // Read across each row, left then right: that is the slot order, from 2 for
    // NegotiateTriggerMode to 11 for GetMaxDataRate.
    const size_t slots[] = {
        VirtualSlot(&CameraHW::NegotiateTriggerMode), VirtualSlot(&CameraHW::GenerateParametersSemantic),
        VirtualSlot(&CameraHW::InitializeDevice),     VirtualSlot(&CameraHW::ShutdownDevice),
        VirtualSlot(&CameraHW::SetAcquisitionState),  VirtualSlot(&CameraHW::SetDeviceParameters),
        VirtualSlot(&CameraHW::GetDeviceParameter),   VirtualSlot(&CameraHW::GetParameterID),
        VirtualSlot(&CameraHW::ParamUpdateCallback),  VirtualSlot(&CameraHW::GetMaxDataRate),
    };
    // The number in the failure message equals the expected slot here, while the two tests above
    // print one more than the slot.
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i], i + 2) << "operation " << i + 2;
}

TEST(PluginLayout, NewFrameDescriptorIsInItsCreationState)
{
    FRAME_DESC frame;
    // All eight bits set means that no node is taken yet, which agrees with the unlinked nodes
    // checked below.
    EXPECT_EQ(frame.freeNodeMask.load(), 0xFFu);
    for (const FRAME_LIST_NODE& node : frame.nodes)
    {
        // The owner pointer leads from a list node back to its frame, so it has to be set from
        // construction on, before the node joins a list.
        EXPECT_EQ(node.owner, &frame);
        EXPECT_EQ(node.previous, nullptr);
        EXPECT_EQ(node.next, nullptr);
        EXPECT_EQ(node.list, nullptr);
    }
    EXPECT_EQ(frame.framesInBuffer, 1u);
    // Unset handles are -1, which keeps 0 distinguishable as a value.
    EXPECT_EQ(frame.pluginHandle1, -1);
    EXPECT_EQ(frame.pluginHandle2, -1);
    EXPECT_EQ(frame.holderMask.load(), 0u);
    EXPECT_EQ(frame.data, nullptr);
    EXPECT_EQ(frame.frameSize + frame.paddedFrameSize, 0u);
}

TEST(PluginLayout, CopiedFrameDescriptorOwnsItsNodes)
{
    // A pool vector may reallocate before the pool is published: copies must not point at the old record.
    std::vector<FRAME_DESC> frames(1);
    frames[0].frameSize = 100;
    frames[0].pluginHandle1 = 7;
    // Growing from 1 to 64 elements moves the storage, so the first record is rebuilt at a new
    // address. Its plain fields must survive, but a node owner copied as it was would point into
    // freed memory.
    frames.resize(64);
    EXPECT_EQ(frames[0].frameSize, 100u);
    EXPECT_EQ(frames[0].pluginHandle1, 7);
    // Covers the relocated record as well as the 63 newly constructed ones.
    for (FRAME_DESC& frame : frames)
        for (const FRAME_LIST_NODE& node : frame.nodes)
            ASSERT_EQ(node.owner, &frame);
}

TEST(PluginLayout, ParameterRecordCopiesAreDeepAndKeepFlags)
{
    DEVICE_PARAMETER_DESC record;
    std::strcpy(record.name, "Width");
    record.children = {1, 2, 3};
    record.flags |= DPF_HIDDEN | DPF_DEFERRED;
    record.aux[0] = LongDouble(12);
    // The original is changed after this copy. The copy must still show three children and both
    // flags, which proves that it shares neither with the original.
    DEVICE_PARAMETER_DESC copy = record;
    record.children.push_back(4);
    // The cast comes before the complement so that the mask is formed as an unsigned 32-bit value,
    // clearing one bit and keeping the rest.
    record.flags &= ~uint32_t(DPF_HIDDEN);
    EXPECT_STREQ(copy.name, "Width");
    EXPECT_EQ(copy.children.size(), 3u);
    EXPECT_EQ(uint32_t(copy.flags), uint32_t(DPF_HIDDEN | DPF_DEFERRED));
    EXPECT_EQ(copy.aux[0].AsInt64(), 12);
    // Only the first aux value was set; the other must read as zero, not as leftover memory.
    EXPECT_EQ(copy.aux[1].AsInt64(), 0);
}

TEST(PluginLayout, SettingsArePackedTwelveByteRecords)
{
    DEVICE_PARAMETER__SETTING settings[2] = {{5, LongDouble::FromInt64(0x1122334455667788)}, {6, LongDouble(2.5)}};
    const auto* bytes = reinterpret_cast<const uint8_t*>(settings);
    uint32_t id;
    // The second record starts at byte 12, 4 for the ID and 8 for the value. With natural
    // alignment the value would sit at offset 8 and the next record at 16, and separately built
    // code would read the wrong bytes.
    std::memcpy(&id, bytes + 12, 4);
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(bytes[4], 0x88);  // little-endian value right after the ID
    // The value fills bytes 4 to 11 with its lowest byte first, so the highest byte, 0x11, comes
    // last.
    EXPECT_EQ(bytes[11], 0x11);
    double value;
    // 12 bytes for the first record plus 4 for the second ID put this value at byte 16. It is
    // copied out because a double read in place could be misaligned.
    std::memcpy(&value, bytes + 16, 8);
    EXPECT_EQ(value, 2.5);
}

TEST(PluginLayout, LongDoubleConstructors)
{
    EXPECT_EQ(Copied(LongDouble().ll), 0);
    EXPECT_EQ(Copied(LongDouble(-3).ll), -3);
    // An unsigned argument must widen with zeros to 4294967295; sign extension would give -1. The
    // signed -3 above has to keep its sign.
    EXPECT_EQ(Copied(LongDouble(0xFFFFFFFFu).ll), 0xFFFFFFFFll);
    EXPECT_EQ(Copied(LongDouble(1.25).d), 1.25);
}

TEST(PluginLayout, NameTables)
{
    EXPECT_STREQ(DeviceParameterSemanticName(SEMANTIC_USER_SET_SAVE), "SEMANTIC_USER_SET_SAVE");
    // The count lies one past the last semantic and gets the fallback name.
    EXPECT_STREQ(DeviceParameterSemanticName(SEMANTIC_COUNT), "SEMANTIC_UNKNOWN");
    EXPECT_STREQ(SemanticGroupDisplayName(SEMANTIC_GROUP_EXPOSURE_AUTO), "Auto exposure (Camera)");
    EXPECT_EQ(SemanticGroupParent(SEMANTIC_GROUP_WB_AUTO), uint32_t(SEMANTIC_GROUP_COLOR));
    EXPECT_STREQ(g_CameraSyncModeNames[SYNC_EXTERNAL_CAMERA], "External signal to each camera");
    EXPECT_STREQ(PixelFormatName(PIXEL_FORMAT_BGR), "BRG");
    EXPECT_STREQ(PixelFormatName(PIXEL_FORMAT_YUV411_R), "YUV411");
    // An unknown format yields an empty string, not a null pointer, which EXPECT_STREQ would tell
    // apart.
    EXPECT_STREQ(PixelFormatName(300), "");
    EXPECT_TRUE(PixelFormatIsBayer(PIXEL_FORMAT_BAYER_GB));
    // Raw Bayer data does not count as a colour format, although it passes the Bayer test.
    EXPECT_FALSE(PixelFormatIsColor(PIXEL_FORMAT_BAYER_RG));
    EXPECT_EQ(DeviceParameterPairedSemantic(SEMANTIC_FRAME_RATE), uint32_t(SEMANTIC_EXPOSURE));
    // A semantic without a partner answers SEMANTIC_NONE.
    EXPECT_EQ(DeviceParameterPairedSemantic(SEMANTIC_HEIGHT), uint32_t(SEMANTIC_NONE));
}

}  // namespace
