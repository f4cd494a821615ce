// Setting IDs of the settings tree, of reply 210 and of setting pushes (u32):
//   bits 28-31 device type (0 cameras, 1 sensors); bits 16-23 hardware kind (0 global or recorder
//   setting, 1..15 a kind of the capture catalogue, 0xFF hardware setting); bits 8-15 make
//   (1..31 a catalogue make, or a recorder setting, 0xFF device setting); bits 0-7 index.
// A hardware-kind group is kind x 0x10000, a camera make kind x 0x10000 + make x 0x100.
#pragma once

#include <cstdint>

namespace ConfigSetting
{

constexpr uint32_t DeviceType(uint32_t id)
{
    return id >> 28;
}
constexpr uint32_t Kind(uint32_t id)
{
    return (id >> 16) & 0xFF;
}
constexpr uint32_t Make(uint32_t id)
{
    return (id >> 8) & 0xFF;
}
constexpr uint32_t Index(uint32_t id)
{
    return id & 0xFF;
}
constexpr uint32_t KindID(uint32_t kind)
{
    return kind << 16;
}
constexpr uint32_t MakeID(uint32_t kind, uint32_t make)
{
    return kind << 16 | make << 8;
}

// Global settings (the cluster-wide group of a push).
constexpr uint32_t MANAGER_IP = 1;
constexpr uint32_t SHOW_ALL_PARAMETERS = 4;
constexpr uint32_t ALLOW_FAILED_DEVICES = 5;
constexpr uint32_t ALLOW_FAILED_NODES = 6;
constexpr uint32_t NODES_OFFLINE = 7;
constexpr uint32_t LOAD_LAST_USED_CONFIGURATION = 8;
// Recorder settings.
constexpr uint32_t CONTROL_IP = 0x100;
constexpr uint32_t STREAM_IP = 0x200;
constexpr uint32_t MAX_MEMORY_USE = 0x300;    // percent, a double
constexpr uint32_t OFFLINE_DEVICES = 0x8000;  // + device type x 0x10000000; 64-bit mask
// Hardware settings: apply to the hardware entries of their block.
constexpr uint32_t SYNC_MODE = 0xFF0001;
constexpr uint32_t MAX_DETECTION_TIME = 0xFF0002;  // seconds
constexpr uint32_t LINK_SPEED = 0xFF0003;
constexpr uint32_t PROVIDER_ETHERNET = 0xFF0004;  // generic-provider choice
constexpr uint32_t PROVIDER_USB = 0xFF0005;
// Device setting: applies to the camera it follows.
constexpr uint32_t CAMERA_MAC = 0x8FF01;

}  // namespace ConfigSetting
