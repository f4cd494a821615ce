// Grabber models of libgrab_kyfg: the model derived from the PCI product ID and the per-model tables
// of timers, I/O lines and power over CoaXPress. Constant data; no threads.
#pragma once

#include <cstdint>

enum _FG_MODEL : uint32_t
{
    FG_MODEL_UNSUPPORTED = 0,
    FG_MODEL_VIRTUAL = 1,  // 0x12345678 or 0xFACED200
    FG_MODEL_200 = 2,      // 0x200
    FG_MODEL_210 = 3,      // 0x210 or 0x250
    FG_MODEL_220 = 4,      // 0x220
    FG_MODEL_221 = 5,      // 0x221 or 0x321
    FG_MODEL_222 = 6,      // 0x222; its cameras are announced as GigE Vision
    FG_MODEL_400 = 7,      // 0x400
    FG_MODEL_410 = 8,      // 0x410
    FG_MODEL_420 = 9,      // 0x420
    FG_MODEL_421 = 10,     // 0x421
};
inline constexpr unsigned FG_MODEL_COUNT = 11;

// Link-error counter a grabber offers.
enum _STAT_TYPE : uint32_t
{
    STAT_TYPE_NONE = 0,
    STAT_TYPE_CRC = 1,  // "CRCErrorCounter"
    STAT_TYPE_FEC = 2,  // "FEC_CorruptedPackets"
};

// Roles of the four line numbers of g_GPIO_SyncPinout.
enum SYNC_PINOUT : unsigned
{
    SYNC_PIN_OPTO_OUT = 0,  // opto-coupled output driven high towards the synchronisation module
    SYNC_PIN_TTL_OUT = 1,   // TTL line that carries the clock out
    SYNC_PIN_TTL_IN = 2,    // TTL line that takes the clock in
    SYNC_PIN_OPTO_IN = 3,   // opto-coupled input of the external trigger
};

// Grabber timers per model; the last one (count - 1) is the frame clock in sync modes 1 and 2.
extern const unsigned g_Timer_Count[FG_MODEL_COUNT];
// TTL lines, and LVTTL lines, set to inputs at start.
extern const unsigned g_GPIO_Count[FG_MODEL_COUNT];
// Line numbers by SYNC_PINOUT role.
extern const unsigned g_GPIO_SyncPinout[FG_MODEL_COUNT][4];
// Models whose power over CoaXPress the plugin switches.
extern const bool g_PoCXP_Switched[FG_MODEL_COUNT];

// The model of a PCI product ID; FG_MODEL_UNSUPPORTED for an ID not in the table.
_FG_MODEL ModelFromProductID(uint32_t productId);

// Index of the model's last timer, -1 for a model without timers.
inline int LastTimer(_FG_MODEL model)
{
    return model < FG_MODEL_COUNT ? static_cast<int>(g_Timer_Count[model]) - 1 : -1;
}
