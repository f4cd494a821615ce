// Capture catalogue: which capture-hardware plugin, GenTL producer, interface, default capture
// settings, camera-control plugin and vendor patterns serve each device type, hardware kind and
// camera make; and the generic GenTL providers for Ethernet and USB cameras without a make-specific
// producer. Both tables are constant data (Config::m_ConfigTable, Config::m_ConfigTable_Generic).
//
// Texts are pointers to string literals, never null ("" when absent); copy them with bounded copies
// into the configuration records, whose fields have the sizes noted below.
#pragma once

#include <cstddef>
#include <cstdint>

// One cell: [device type 0..1][hardware kind 0..15][make 0..31]. A cell is empty when its hardware name
// is empty: kind 0, make 0 and every sensor cell are empty.
struct CONFIG_TABLE_ENTRY
{
    const char* szHardwareName = "";    // char[64] in records; same in every cell of a kind
    const char* szHardwarePlugin = "";  // char[2048]; "*" = generic provider chosen from the generic table
    const char* szProducer = "";        // char[2048]; GenTL producer file, "" none, "*" from the generic table
    const char* szInterface = "";       // char[32]: "CXP", "GEV", "U3V", "PCI", "Custom" or ""
    uint32_t uiMaxDMABuffers = 0;       // defaults copied into a pushed hardware entry
    uint32_t uiMaxDetectionTime = 0;    // milliseconds
    uint32_t uiDeviceOptions = 0;
    const char* szMakeName = "";        // char[64]; as written in local.cfg CameraModel
    const char* szCameraPlugin = "";    // char[2048]; camera-control plugin name
    const char* szVendorPatterns = "";  // char[64]; comma-separated texts matched against vendor and model

    constexpr bool IsEmpty() const { return szHardwareName[0] == 0; }
};

// Generic GenTL provider: [hardware kind 0..15][choice 0..2].
struct CONFIG_TABLE_GENERIC_ENTRY
{
    const char* szPlugin = "";    // char[32]
    const char* szProducer = "";  // char[32]
    uint32_t uiOptionRecord = 0;  // settings-tree record of the enumeration option offering this choice
};

constexpr uint32_t CONFIG_TABLE_DEVICE_TYPES = 2;
constexpr uint32_t CONFIG_TABLE_HARDWARE_KINDS = 16;
constexpr uint32_t CONFIG_TABLE_MAKES = 32;
constexpr uint32_t CONFIG_TABLE_GENERIC_CHOICES = 3;

// Hardware kinds of device type 0 (cameras).
enum CONFIG_TABLE_HARDWARE_KIND : uint32_t
{
    HARDWARE_KIND__SOFTWARE_EMULATOR = 1,
    HARDWARE_KIND__ACTIVE_SILICON = 2,
    HARDWARE_KIND__BITFLOW = 3,
    HARDWARE_KIND__EURESYS = 4,
    HARDWARE_KIND__KAYA = 5,
    HARDWARE_KIND__MATROX = 6,
    HARDWARE_KIND__SILICON_SOFTWARE = 7,
    HARDWARE_KIND__ETHERNET = 8,
    HARDWARE_KIND__USB = 9,
    HARDWARE_KIND__PCIE = 10,
    HARDWARE_KIND__THUNDERBOLT = 11,
};

struct CONFIG_TABLE
{
    CONFIG_TABLE_ENTRY cells[CONFIG_TABLE_DEVICE_TYPES][CONFIG_TABLE_HARDWARE_KINDS][CONFIG_TABLE_MAKES];

    constexpr const CONFIG_TABLE_ENTRY (&operator[](size_t type) const)[CONFIG_TABLE_HARDWARE_KINDS][CONFIG_TABLE_MAKES]
    {
        return cells[type];
    }
};

struct CONFIG_TABLE_GENERIC
{
    CONFIG_TABLE_GENERIC_ENTRY entries[CONFIG_TABLE_HARDWARE_KINDS][CONFIG_TABLE_GENERIC_CHOICES];

    constexpr const CONFIG_TABLE_GENERIC_ENTRY (&operator[](size_t kind) const)[CONFIG_TABLE_GENERIC_CHOICES]
    {
        return entries[kind];
    }
};
