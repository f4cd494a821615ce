// Device parameter model shared by the node, the capture-hardware plugins and the camera-control
// plugins: one flat vector of DEVICE_PARAMETER_DESC records per device, whose index is the parameter ID.
//
// Threads: `flags` and the value cells (value, min, max, increment, aux) are atomic. The node's control
// and capture threads and the plugins' update threads change bits of one flag word concurrently (atomic
// OR, AND and store), and the capture plugin's update path rewrites value cells while node threads read
// them; both types allow no plain access. Every other field is written only before other threads see
// the vector (enumeration and semantic generation).
//
// The layouts below are part of the binary contract between separately built shared objects, and
// DEVICE_PARAMETER__SETTING also of the control protocol and the saved parameter-set files.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "parameter values travel little-endian and are stored in native order");

// 8-byte value cell: a signed 64-bit integer or an IEEE-754 double. Which one is fixed by the type of
// the parameter it belongs to; nothing inside the cell says which. The cell itself needs no alignment,
// because it also sits at offset 4 of the packed DEVICE_PARAMETER__SETTING; a parameter record holds
// its cells as DeviceParameterCell (below), aligned and atomic.
struct __attribute__((packed)) LongDouble
{
    union
    {
        int64_t ll;
        double d;
    };

    LongDouble() : ll(0) {}
    LongDouble(double value) : d(value) {}
    LongDouble(int value) : ll(value) {}
    LongDouble(unsigned value) : ll(value) {}

    static LongDouble FromInt64(int64_t value)
    {
        LongDouble cell;
        cell.ll = value;
        return cell;
    }
    static LongDouble FromDouble(double value) { return LongDouble(value); }

    int64_t AsInt64() const { return ll; }
    double AsDouble() const { return d; }
    uint64_t Bits() const
    {
        uint64_t bits;
        std::memcpy(&bits, this, sizeof(bits));
        return bits;
    }
    // Bitwise equality: the cell does not know its type, so 0.0 and -0.0 differ, and NaN equals itself.
    bool SameBits(const LongDouble& other) const { return Bits() == other.Bits(); }
};
static_assert(sizeof(LongDouble) == 8);
static_assert(alignof(LongDouble) == 1);

// 32-bit flag word whose OR, AND, store and read are sequentially consistent atomic operations.
// Copying a record copies the word's current value.
template <typename T>
class atomic_flags
{
public:
    atomic_flags() : m_value(0) {}
    atomic_flags(T value) : m_value(value) {}
    atomic_flags(const atomic_flags& other) : m_value(other.m_value.load()) {}
    atomic_flags& operator=(const atomic_flags& other)
    {
        m_value.store(other.m_value.load());
        return *this;
    }
    atomic_flags& operator=(T value)
    {
        m_value.store(value);
        return *this;
    }
    atomic_flags& operator|=(T bits)
    {
        m_value.fetch_or(bits);
        return *this;
    }
    atomic_flags& operator&=(T bits)
    {
        m_value.fetch_and(bits);
        return *this;
    }
    // Return the previous value, for callers that must know whether they changed a bit.
    T fetch_or(T bits) { return m_value.fetch_or(bits); }
    T fetch_and(T bits) { return m_value.fetch_and(bits); }
    T load() const { return m_value.load(); }
    operator T() const { return m_value.load(); }
    bool Any(T mask) const { return (m_value.load() & mask) != 0; }

private:
    std::atomic<T> m_value;
};
static_assert(sizeof(atomic_flags<unsigned int>) == 4);
static_assert(std::atomic<unsigned int>::is_always_lock_free);

// Value cell of a parameter record (value, min, max, increment, aux): the capture plugin's update path
// rewrites these cells while node threads read them, so the cell is reachable only through relaxed
// atomic 8-byte loads and stores and is never seen half written. Reads and writes stay independent
// per cell: a record's value and its limits may come from different updates. The cell holds the
// 8 bytes of a LongDouble at an 8-byte boundary, the same layout as a plain aligned LongDouble.
class DeviceParameterCell
{
public:
    DeviceParameterCell() : m_bits(0) {}
    DeviceParameterCell(LongDouble value) : m_bits(value.AsInt64()) {}
    DeviceParameterCell(const DeviceParameterCell& other) : m_bits(other.Load().AsInt64()) {}
    DeviceParameterCell& operator=(const DeviceParameterCell& other)
    {
        Store(other.Load());
        return *this;
    }
    DeviceParameterCell& operator=(LongDouble value)
    {
        Store(value);
        return *this;
    }

    LongDouble Load() const { return LongDouble::FromInt64(m_bits.load(std::memory_order_relaxed)); }
    void Store(LongDouble value) { m_bits.store(value.AsInt64(), std::memory_order_relaxed); }
    int64_t AsInt64() const { return Load().AsInt64(); }
    double AsDouble() const { return Load().AsDouble(); }

private:
    std::atomic<int64_t> m_bits;
};
static_assert(sizeof(DeviceParameterCell) == 8 && alignof(DeviceParameterCell) == 8);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Record kinds (`kind`).
enum DEVICE_PARAMETER_KIND : uint32_t
{
    DPK_GROUP = 0,
    DPK_PARAMETER = 1,
    DPK_ENTRY = 3,
};

// Value types (`type`).
enum DEVICE_PARAMETER_TYPE : uint32_t
{
    DPT_BOOL = 0,     // integer 0 or 1
    DPT_INT = 1,      // 64-bit integers
    DPT_FLOAT = 2,    // doubles
    DPT_ENUM = 3,     // value = ID of the current entry record; children = the entries
    DPT_COMMAND = 4,  // using the parameter executes the command
    DPT_STRING = 5,   // the string is in `description`
    DPT_OTHER = 6,    // never written or printed
    DPT_MAC = 7,      // MAC address as an integer
    DPT_IPV4 = 8,     // IPv4 address as an integer
};

// Flag bits (`flags`).
enum DEVICE_PARAMETER_FLAG : uint32_t
{
    DPF_DEFERRED = 0x1,
    DPF_READ_ONLY = 0x2,
    DPF_LOCKED = 0x4,
    DPF_HIDDEN = 0x8,
    DPF_NOT_AVAILABLE = 0x10,
    DPF_NOT_WRITABLE = DPF_READ_ONLY | DPF_LOCKED | DPF_NOT_AVAILABLE,  // 0x16, a mask
    DPF_PRIVATE = 0x20,
    DPF_SHOW_HEX = 0x100,
    DPF_NODE_SIDE = 0x1000,
    DPF_VALUE_HIDDEN = 0x2000,
    DPF_STORED = 0x4000,
    DPF_READ_ONLY_AT_START = 0x8000,
    DPF_SETTING = 0x10000,
    // Apply class, bits 28-29: pending values are applied class 0, then 1, then 2.
    DPF_CLASS_MASK = 0x30000000,
    DPF_CLASS_GENERAL = 0x00000000,
    DPF_CLASS_FORMAT = 0x10000000,      // image size, pixel format, frame timing
    DPF_CLASS_NO_REALLOC = 0x20000000,  // needs no new frame buffers
};
static_assert(DPF_NOT_WRITABLE == 0x16);

struct DEVICE_PARAMETER_FLAG_NAME
{
    uint32_t bit;
    const char* name;
};
inline constexpr DEVICE_PARAMETER_FLAG_NAME g_DeviceParameterFlagNames[] = {
    {DPF_DEFERRED, "DPF_DEFERRED"},
    {DPF_READ_ONLY, "DPF_READ_ONLY"},
    {DPF_LOCKED, "DPF_LOCKED"},
    {DPF_HIDDEN, "DPF_HIDDEN"},
    {DPF_NOT_AVAILABLE, "DPF_NOT_AVAILABLE"},
    {DPF_PRIVATE, "DPF_PRIVATE"},
    {DPF_SHOW_HEX, "DPF_SHOW_HEX"},
    {DPF_NODE_SIDE, "DPF_NODE_SIDE"},
    {DPF_VALUE_HIDDEN, "DPF_VALUE_HIDDEN"},
    {DPF_STORED, "DPF_STORED"},
    {DPF_READ_ONLY_AT_START, "DPF_READ_ONLY_AT_START"},
    {DPF_SETTING, "DPF_SETTING"},
    {DPF_CLASS_FORMAT, "DPF_CLASS_FORMAT"},
    {DPF_CLASS_NO_REALLOC, "DPF_CLASS_NO_REALLOC"},
};

// System-wide meaning of a parameter (`semantic`). The per-camera semantic map has SEMANTIC_COUNT slots.
enum DEVICE_PARAMETER_SEMANTIC : uint32_t
{
    SEMANTIC_NONE = 0,
    SEMANTIC_VENDOR = 1,
    SEMANTIC_MODEL = 2,
    SEMANTIC_SERIAL = 3,
    SEMANTIC_PAYLOAD_SIZE = 4,
    SEMANTIC_WIDTH = 5,
    SEMANTIC_HEIGHT = 6,
    SEMANTIC_RESOLUTION = 7,
    SEMANTIC_PIXEL_FORMAT = 8,
    SEMANTIC_COMPONENT_SIZE = 9,
    SEMANTIC_PIXEL_SIZE = 10,
    SEMANTIC_FRAME_RATE = 11,
    SEMANTIC_WIDTH_ALIGNMENT = 12,
    SEMANTIC_HEIGHT_ALIGNMENT = 13,
    SEMANTIC_EXPOSURE = 14,
    SEMANTIC_GAIN = 15,
    SEMANTIC_BLACK_LEVEL = 16,
    SEMANTIC_GAMMA = 17,
    SEMANTIC_COLOR_TEMPERATURE = 18,
    SEMANTIC_WB_RED = 19,
    SEMANTIC_WB_GREEN = 20,
    SEMANTIC_WB_BLUE = 21,
    SEMANTIC_BALANCE_RATIO_SELECTOR = 22,
    SEMANTIC_BALANCE_RATIO = 23,
    SEMANTIC_TEST_PATTERN = 24,
    SEMANTIC_LINK_CONFIGURATION = 25,
    SEMANTIC_IP = 26,
    SEMANTIC_IP_HOST = 27,
    SEMANTIC_28 = 28,
    SEMANTIC_29 = 29,
    SEMANTIC_30 = 30,
    SEMANTIC_SW_AE_MODE = 31,
    SEMANTIC_SW_AE_TARGET = 32,
    SEMANTIC_SW_AE_AVERAGING = 33,
    SEMANTIC_SW_AE_STEP_TIME = 34,
    SEMANTIC_SW_WB_MODE = 35,
    SEMANTIC_SW_WB_COLOR_TEMPERATURE = 36,
    SEMANTIC_SW_WB_37 = 37,
    SEMANTIC_SW_WB_38 = 38,
    SEMANTIC_SW_WB_39 = 39,
    SEMANTIC_OFFSET_X = 40,
    SEMANTIC_OFFSET_Y = 41,
    SEMANTIC_REVERSE_X = 42,
    SEMANTIC_REVERSE_Y = 43,
    SEMANTIC_REGION_MODE = 44,
    SEMANTIC_BINNING_H = 45,
    SEMANTIC_BINNING_V = 46,
    SEMANTIC_DECIMATION_H = 47,
    SEMANTIC_DECIMATION_V = 48,
    SEMANTIC_HW_PIXEL_FORMAT = 49,
    SEMANTIC_PIXEL_CODING = 50,
    SEMANTIC_HW_PIXEL_SIZE = 51,
    SEMANTIC_EXPOSURE_MODE = 52,
    SEMANTIC_ACQUISITION_MODE = 53,
    SEMANTIC_TRIGGER_SELECTOR = 54,
    SEMANTIC_TRIGGER_MODE = 55,
    SEMANTIC_TRIGGER_SOURCE = 56,
    SEMANTIC_TRIGGER_ACTIVATION = 57,
    SEMANTIC_TRIGGER_DELAY = 58,
    SEMANTIC_ACQUISITION_START = 59,
    SEMANTIC_ACQUISITION_STOP = 60,
    SEMANTIC_USER_SET_SAVE = 61,
    SEMANTIC_COUNT = 62,
};

// Semantics whose features the camera plugin drives itself (hidden at semantic generation).
inline constexpr uint32_t SEMANTIC_DRIVEN_FIRST = SEMANTIC_OFFSET_X;
inline constexpr uint32_t SEMANTIC_DRIVEN_LAST = SEMANTIC_ACQUISITION_STOP;

// Identifier text of every semantic, indexed by value (for log lines).
inline constexpr const char* g_DeviceParameterSemanticNames[SEMANTIC_COUNT] = {
    "SEMANTIC_NONE",
    "SEMANTIC_VENDOR",
    "SEMANTIC_MODEL",
    "SEMANTIC_SERIAL",
    "SEMANTIC_PAYLOAD_SIZE",
    "SEMANTIC_WIDTH",
    "SEMANTIC_HEIGHT",
    "SEMANTIC_RESOLUTION",
    "SEMANTIC_PIXEL_FORMAT",
    "SEMANTIC_COMPONENT_SIZE",
    "SEMANTIC_PIXEL_SIZE",
    "SEMANTIC_FRAME_RATE",
    "SEMANTIC_WIDTH_ALIGNMENT",
    "SEMANTIC_HEIGHT_ALIGNMENT",
    "SEMANTIC_EXPOSURE",
    "SEMANTIC_GAIN",
    "SEMANTIC_BLACK_LEVEL",
    "SEMANTIC_GAMMA",
    "SEMANTIC_COLOR_TEMPERATURE",
    "SEMANTIC_WB_RED",
    "SEMANTIC_WB_GREEN",
    "SEMANTIC_WB_BLUE",
    "SEMANTIC_BALANCE_RATIO_SELECTOR",
    "SEMANTIC_BALANCE_RATIO",
    "SEMANTIC_TEST_PATTERN",
    "SEMANTIC_LINK_CONFIGURATION",
    "SEMANTIC_IP",
    "SEMANTIC_IP_HOST",
    "SEMANTIC_28",
    "SEMANTIC_29",
    "SEMANTIC_30",
    "SEMANTIC_SW_AE_MODE",
    "SEMANTIC_SW_AE_TARGET",
    "SEMANTIC_SW_AE_AVERAGING",
    "SEMANTIC_SW_AE_STEP_TIME",
    "SEMANTIC_SW_WB_MODE",
    "SEMANTIC_SW_WB_COLOR_TEMPERATURE",
    "SEMANTIC_SW_WB_37",
    "SEMANTIC_SW_WB_38",
    "SEMANTIC_SW_WB_39",
    "SEMANTIC_OFFSET_X",
    "SEMANTIC_OFFSET_Y",
    "SEMANTIC_REVERSE_X",
    "SEMANTIC_REVERSE_Y",
    "SEMANTIC_REGION_MODE",
    "SEMANTIC_BINNING_H",
    "SEMANTIC_BINNING_V",
    "SEMANTIC_DECIMATION_H",
    "SEMANTIC_DECIMATION_V",
    "SEMANTIC_HW_PIXEL_FORMAT",
    "SEMANTIC_PIXEL_CODING",
    "SEMANTIC_HW_PIXEL_SIZE",
    "SEMANTIC_EXPOSURE_MODE",
    "SEMANTIC_ACQUISITION_MODE",
    "SEMANTIC_TRIGGER_SELECTOR",
    "SEMANTIC_TRIGGER_MODE",
    "SEMANTIC_TRIGGER_SOURCE",
    "SEMANTIC_TRIGGER_ACTIVATION",
    "SEMANTIC_TRIGGER_DELAY",
    "SEMANTIC_ACQUISITION_START",
    "SEMANTIC_ACQUISITION_STOP",
    "SEMANTIC_USER_SET_SAVE",
};

inline const char* DeviceParameterSemanticName(uint32_t semantic)
{
    return semantic < SEMANTIC_COUNT ? g_DeviceParameterSemanticNames[semantic] : "SEMANTIC_UNKNOWN";
}

// Presentation group of a parameter (`semanticGroup`, 0 when none).
enum DEVICE_PARAMETER_SEMANTIC_GROUP : uint32_t
{
    SEMANTIC_GROUP_NONE = 0,
    SEMANTIC_GROUP_IMAGE = 0x10000000,
    SEMANTIC_GROUP_TIMING = 0x10000001,
    SEMANTIC_GROUP_EXPOSURE_AUTO = 0x10000002,
    SEMANTIC_GROUP_ANALOG = 0x10000003,
    SEMANTIC_GROUP_GAIN_AUTO = 0x10000004,
    SEMANTIC_GROUP_COLOR = 0x10000005,
    SEMANTIC_GROUP_WB_AUTO = 0x10000006,
    SEMANTIC_GROUP_LENS = 0x10000007,
};
inline constexpr uint32_t SEMANTIC_GROUP_FIRST = SEMANTIC_GROUP_IMAGE;
inline constexpr uint32_t SEMANTIC_GROUP_COUNT = 8;

// Text the node shows for each group, indexed by (group - SEMANTIC_GROUP_FIRST).
inline constexpr const char* g_SemanticGroupDisplayNames[SEMANTIC_GROUP_COUNT] = {
    "Image Format", "Frame Rate and Exposure", "Auto exposure (Camera)", "Sensitivity",
    "Auto gain",    "Color correction",        "Auto white balance",     "Lens",
};

// Group that lists a sub-group inside itself, or 0 for a top-level group.
inline constexpr uint32_t SemanticGroupParent(uint32_t group)
{
    switch (group)
    {
    case SEMANTIC_GROUP_EXPOSURE_AUTO: return SEMANTIC_GROUP_TIMING;
    case SEMANTIC_GROUP_GAIN_AUTO: return SEMANTIC_GROUP_ANALOG;
    case SEMANTIC_GROUP_WB_AUTO: return SEMANTIC_GROUP_COLOR;
    default: return 0;
    }
}

inline const char* SemanticGroupDisplayName(uint32_t group)
{
    if (group < SEMANTIC_GROUP_FIRST || group - SEMANTIC_GROUP_FIRST >= SEMANTIC_GROUP_COUNT)
        return "";
    return g_SemanticGroupDisplayNames[group - SEMANTIC_GROUP_FIRST];
}

// Synchronisation mode of a capture-hardware entry (configuration key SyncMode).
enum CAMERA_SYNC_MODE : uint32_t
{
    SYNC_NONE = 0,
    SYNC_IN_GRABBER = 1,
    SYNC_ACROSS_GRABBERS = 2,
    SYNC_EXTERNAL_GRABBER = 3,
    SYNC_EXTERNAL_CAMERA = 4,
};
inline constexpr uint32_t CAMERA_SYNC_MODE_COUNT = 5;

inline constexpr const char* g_CameraSyncModeNames[CAMERA_SYNC_MODE_COUNT] = {
    "Not synchronized",
    "Within frame grabber",
    "Across frame grabbers",
    "External signal to frame grabber",
    "External signal to each camera",
};

// In these modes the frame rate is dictated by an outside signal and reported as 0.
inline constexpr bool SyncModeIsExternal(uint32_t mode)
{
    return mode == SYNC_EXTERNAL_GRABBER || mode == SYNC_EXTERNAL_CAMERA;
}

// Trigger mask exchanged by CameraHW::NegotiateTriggerMode.
enum CAMERA_TRIGGER_MODE : uint32_t
{
    TRIGGER_NONE = 0,
    TRIGGER_GRABBER_1 = 1,    // the frame grabber triggers each frame
    TRIGGER_GRABBER_2 = 2,    // likewise, second kind; treated alike by the camera plugins
    TRIGGER_PULSE_WIDTH = 4,  // exposure time is the width of the trigger pulse
    TRIGGER_ALL = 7,
};

inline constexpr uint32_t INVALID_PARAMETER_ID = 0xFFFFFFFF;

// One group, parameter or enumeration entry. A value type: copying copies the strings, the scalars
// and the children list.
struct DEVICE_PARAMETER_DESC
{
    uint32_t kind = DPK_GROUP;
    char name[256] = {};
    char displayName[256] = {};
    char description[256] = {};
    atomic_flags<unsigned int> flags;
    uint32_t type = DPT_BOOL;
    DeviceParameterCell value;
    DeviceParameterCell min;
    DeviceParameterCell max;
    DeviceParameterCell increment;
    std::vector<unsigned int> children;
    uint32_t parent = 0;
    uint32_t semantic = SEMANTIC_NONE;
    uint32_t semanticGroup = SEMANTIC_GROUP_NONE;
    // Auxiliary values, zero unless stated: aux[0] of a PixelSize enumeration entry holds the number
    // of bits that entry stands for.
    DeviceParameterCell aux[4];
};
static_assert(sizeof(std::vector<unsigned int>) == 24, "the record layout assumes a 24-byte vector");
static_assert(offsetof(DEVICE_PARAMETER_DESC, kind) == 0);
static_assert(offsetof(DEVICE_PARAMETER_DESC, name) == 4);
static_assert(offsetof(DEVICE_PARAMETER_DESC, displayName) == 260);
static_assert(offsetof(DEVICE_PARAMETER_DESC, description) == 516);
static_assert(offsetof(DEVICE_PARAMETER_DESC, flags) == 772);
static_assert(offsetof(DEVICE_PARAMETER_DESC, type) == 776);
static_assert(offsetof(DEVICE_PARAMETER_DESC, value) == 784);
static_assert(offsetof(DEVICE_PARAMETER_DESC, min) == 792);
static_assert(offsetof(DEVICE_PARAMETER_DESC, max) == 800);
static_assert(offsetof(DEVICE_PARAMETER_DESC, increment) == 808);
static_assert(offsetof(DEVICE_PARAMETER_DESC, children) == 816);
static_assert(offsetof(DEVICE_PARAMETER_DESC, parent) == 840);
static_assert(offsetof(DEVICE_PARAMETER_DESC, semantic) == 844);
static_assert(offsetof(DEVICE_PARAMETER_DESC, semanticGroup) == 848);
static_assert(offsetof(DEVICE_PARAMETER_DESC, aux) == 856);
static_assert(sizeof(DEVICE_PARAMETER_DESC) == 888);

// What a host sees of a record (value, limits, increment, flags), taken before an update so that the
// update can tell whether it changed any of it and must be reported.
struct DeviceParameterSnapshot
{
    explicit DeviceParameterSnapshot(const DEVICE_PARAMETER_DESC& record)
        : value(record.value.Load()), min(record.min.Load()), max(record.max.Load()),
          increment(record.increment.Load()), flags(record.flags.load())
    {}

    // True when `record` now differs; the value counts only with `valueCounts` (a value driven from
    // outside, which the update leaves alone, is not the update's change).
    bool Changed(const DEVICE_PARAMETER_DESC& record, bool valueCounts) const
    {
        return (valueCounts && !value.SameBits(record.value.Load())) || !min.SameBits(record.min.Load()) ||
               !max.SameBits(record.max.Load()) || !increment.SameBits(record.increment.Load()) ||
               flags != record.flags.load();
    }

    LongDouble value;
    LongDouble min;
    LongDouble max;
    LongDouble increment;
    uint32_t flags;
};

// Lookups in a device's parameter vector; INVALID_PARAMETER_ID when nothing matches. Names compare
// without regard to case; a parameter name never matches an enumeration entry.
inline unsigned FindParameterRecord(const std::vector<DEVICE_PARAMETER_DESC>& parameters, const char* name)
{
    if (!name || !name[0])
        return INVALID_PARAMETER_ID;
    for (size_t id = 0; id < parameters.size(); ++id)
        if (parameters[id].kind != DPK_ENTRY && strcasecmp(parameters[id].name, name) == 0)
            return static_cast<unsigned>(id);
    return INVALID_PARAMETER_ID;
}

// The entry of enumeration `id` named `entry`.
inline unsigned FindEntryRecord(const std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned id, const char* entry)
{
    if (id >= parameters.size() || !entry)
        return INVALID_PARAMETER_ID;
    for (unsigned child : parameters[id].children)
        if (child < parameters.size() && strcasecmp(parameters[child].name, entry) == 0)
            return child;
    return INVALID_PARAMETER_ID;
}

// The entry of enumeration `id` whose value is the hardware's enumeration value.
inline unsigned FindEntryRecordByValue(const std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned id, int64_t value)
{
    if (id >= parameters.size())
        return INVALID_PARAMETER_ID;
    for (unsigned child : parameters[id].children)
        if (child < parameters.size() && parameters[child].value.AsInt64() == value)
            return child;
    return INVALID_PARAMETER_ID;
}

// One parameter ID with its value; packed, used on the wire and in saved parameter-set files.
#pragma pack(push, 1)
struct DEVICE_PARAMETER__SETTING
{
    uint32_t id;
    LongDouble value;
};
#pragma pack(pop)
static_assert(offsetof(DEVICE_PARAMETER__SETTING, id) == 0);
static_assert(offsetof(DEVICE_PARAMETER__SETTING, value) == 4);
static_assert(sizeof(DEVICE_PARAMETER__SETTING) == 12);

// Settings that are always sent together: the second must follow the first within the same array.
struct DEVICE_PARAMETER_PAIR
{
    uint32_t first;
    uint32_t second;
};
inline constexpr DEVICE_PARAMETER_PAIR g_DeviceParameterPairs[] = {
    {SEMANTIC_WIDTH, SEMANTIC_HEIGHT},
    {SEMANTIC_FRAME_RATE, SEMANTIC_EXPOSURE},
    {SEMANTIC_PIXEL_FORMAT, SEMANTIC_COMPONENT_SIZE},
};

// Second semantic of the pair that `semantic` opens, or SEMANTIC_NONE when it opens none.
inline constexpr uint32_t DeviceParameterPairedSemantic(uint32_t semantic)
{
    for (const DEVICE_PARAMETER_PAIR& pair : g_DeviceParameterPairs)
        if (pair.first == semantic)
            return pair.second;
    return SEMANTIC_NONE;
}
