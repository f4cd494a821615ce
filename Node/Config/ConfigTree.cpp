// The settings tree Config::m_ConfigList: 350 records at fixed indices (a record index identifies a
// record inside the node only; the client sees setting IDs). Built before main; afterwards only the
// flag words change (the availability check of the configuration list).
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "Node/Config/Config.h"
#include "Node/Config/ConfigSettingID.h"

using namespace ConfigSetting;

namespace
{

constexpr uint32_t kRecordCount = 350;
constexpr uint32_t kSyncOptions = 330;        // 330..334, the CAMERA_SYNC_MODE values
constexpr uint32_t kSpeedOptions = 335;       // 335..339
constexpr uint32_t kEthernetProviders = 340;  // 340..342
constexpr uint32_t kUsbProvider = 345;

class TreeBuilder
{
public:
    TreeBuilder() : m_Records(kRecordCount) {}

    std::vector<DEVICE_PARAMETER_DESC> Take() { return std::move(m_Records); }

    void Group(uint32_t at, const char* caption, uint32_t id, uint32_t flags, std::initializer_list<uint32_t> children)
    {
        DEVICE_PARAMETER_DESC& record = Record(at, DPK_GROUP, caption, flags, DPT_BOOL);
        record.value = LongDouble::FromInt64(id);
        record.children.assign(children.begin(), children.end());
    }
    void AddChildren(uint32_t group, uint32_t first, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            m_Records[group].children.push_back(first + i);
    }
    void Setting(uint32_t at, const char* caption, uint32_t type, uint32_t id, uint32_t flags = 0)
    {
        Record(at, DPK_PARAMETER, caption, flags, type).value = LongDouble::FromInt64(id);
    }
    void Integer(uint32_t at, const char* caption, uint32_t id, uint32_t flags, int64_t min, int64_t max, int64_t step)
    {
        DEVICE_PARAMETER_DESC& record = Record(at, DPK_PARAMETER, caption, flags, DPT_INT);
        record.value = LongDouble::FromInt64(id);
        record.min = LongDouble::FromInt64(min);
        record.max = LongDouble::FromInt64(max);
        record.increment = LongDouble::FromInt64(step);
    }
    void Float(uint32_t at, const char* caption, uint32_t id, double min, double max, double step)
    {
        // The value slot holds the setting ID as an integer even here.
        DEVICE_PARAMETER_DESC& record = Record(at, DPK_PARAMETER, caption, 0, DPT_FLOAT);
        record.value = LongDouble::FromInt64(id);
        record.min = LongDouble::FromDouble(min);
        record.max = LongDouble::FromDouble(max);
        record.increment = LongDouble::FromDouble(step);
    }
    // An enumeration: the value slot holds the default option's record index (or 0), the increment
    // slot the setting ID, the children the option records.
    void Enumeration(uint32_t at, const char* caption, uint32_t id, uint32_t defaultOption,
                     std::initializer_list<uint32_t> options)
    {
        DEVICE_PARAMETER_DESC& record = Record(at, DPK_PARAMETER, caption, 0, DPT_ENUM);
        record.value = LongDouble::FromInt64(defaultOption);
        record.increment = LongDouble::FromInt64(id);
        record.children.assign(options.begin(), options.end());
    }
    void Option(uint32_t at, const char* caption, int64_t value)
    {
        Record(at, DPK_ENTRY, caption, 0, DPT_BOOL).value = LongDouble::FromInt64(value);
    }
    // Hidden bool settings that keep the record indices stable.
    void Unused(uint32_t first, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            Setting(first + i, "Unused", DPT_BOOL, 0, DPF_HIDDEN);
    }

private:
    DEVICE_PARAMETER_DESC& Record(uint32_t at, uint32_t kind, const char* caption, uint32_t flags, uint32_t type)
    {
        DEVICE_PARAMETER_DESC& record = m_Records[at];
        record.kind = kind;
        std::strncpy(record.displayName, caption, sizeof(record.displayName) - 1);
        record.flags = flags;
        record.type = type;
        return record;
    }

    std::vector<DEVICE_PARAMETER_DESC> m_Records;
};

// The CoaXPress kinds: 30 records each from the kind group.
struct CxpKindTree
{
    uint32_t base;
    uint32_t kind;
    const char* caption;
    uint32_t flags;
    bool detectionTime;
    bool connectionSpeed;
    uint32_t syncDefault;
    uint32_t speedDefault;
    bool disableSomeMakes;  // Imperx, Sentech and SVS-Vistek shown disabled
};

constexpr CxpKindTree kCxpKindTrees[] = {
    {40, HARDWARE_KIND__ACTIVE_SILICON, "Active Silicon CoaXPress Frame Grabber", DPF_HIDDEN, true, false, 0, 0, false},
    {70, HARDWARE_KIND__BITFLOW, "BitFlow CoaXPress Frame Grabber", DPF_HIDDEN, true, false, 0, 0, false},
    {100, HARDWARE_KIND__EURESYS, "Euresys Coaxlink Frame Grabber", 0, true, true, kSyncOptions, kSpeedOptions, true},
    {130, HARDWARE_KIND__KAYA, "KAYA Instruments Frame Grabber", 0, false, false, 0, 0, true},
    {160, HARDWARE_KIND__MATROX, "Matrox CoaXPress Frame Grabber", DPF_HIDDEN, true, false, 0, 0, false},
    {190, HARDWARE_KIND__SILICON_SOFTWARE, "Silicon Software Frame Grabber", DPF_HIDDEN, true, false, 0, 0, false},
};

// Captions of the CoaXPress makes in slot order, with the catalogue make name each stands for.
struct CxpMakeCaption
{
    const char* caption;
    const char* makeName;  // of the kinds that spell it so; "Vieworks" is "Viewworks" in kinds 2 and 3
    bool disabled;
};
constexpr CxpMakeCaption kCxpMakeCaptions[] = {
    {"Generic", "Generic camera", false},
    {"Adimec", "Adimec", false},
    {"Allied Vision", "Allied Vision", false},
    {"CIS", "CIS", false},
    {"Imperx", "Imperx", true},
    {"IO Industries", "IO Industries", false},
    {"ISVI", "ISVI", false},
    {"JAI", "JAI", false},
    {"KAYA", "KAYA", false},
    {"Mikrotron", "Mikrotron", false},
    {"Optronis", "Optronis", false},
    {"Sentech", "Sentech", true},
    {"SVS-Vistek", "SVS-Vistek", true},
    {"Viewworks", "Vieworks", false},
    {"Vision Research", "Vision Research", false},
};

// The make index of the catalogue cell of `name` in `kind` (0 when the kind has no such make).
uint32_t CatalogueMake(const CONFIG_TABLE& catalogue, uint32_t kind, const char* name)
{
    for (uint32_t make = 1; make < CONFIG_TABLE_MAKES; ++make)
    {
        const CONFIG_TABLE_ENTRY& cell = catalogue[CAPTURE_DEVICE_TYPE__CAMERA][kind][make];
        if (cell.IsEmpty())
            continue;
        // The Active Silicon and BitFlow cells spell Vieworks "Viewworks".
        if (std::strcmp(cell.szMakeName, name) == 0 ||
            (std::strcmp(name, "Vieworks") == 0 && std::strcmp(cell.szMakeName, "Viewworks") == 0))
            return make;
    }
    return 0;
}

void AddCxpKind(TreeBuilder& tree, const CONFIG_TABLE& catalogue, const CxpKindTree& kind)
{
    const uint32_t settings = kind.base + 1, devices = kind.base + 10;
    tree.Group(kind.base, kind.caption, KindID(kind.kind), kind.flags, {settings, devices});
    tree.Group(settings, "### Capture Hardware Settings ###", 0, 0, {});
    uint32_t slot = settings + 1;
    tree.Enumeration(slot++, "Camera synchronization", SYNC_MODE, kind.syncDefault,
                     {kSyncOptions, kSyncOptions + 1, kSyncOptions + 2, kSyncOptions + 3, kSyncOptions + 4});
    if (kind.detectionTime)
        tree.Integer(slot++, "Max detection time, s", MAX_DETECTION_TIME, 0, 10, 90, 5);
    if (kind.connectionSpeed)
        tree.Enumeration(slot++, "Max connection speed", LINK_SPEED, kind.speedDefault,
                         {kSpeedOptions, kSpeedOptions + 1, kSpeedOptions + 2, kSpeedOptions + 3, kSpeedOptions + 4});
    tree.Unused(slot, devices - slot);
    tree.AddChildren(settings, settings + 1, 8);

    tree.Group(devices, "### Capture Device ###", 0, 0, {});
    slot = devices + 1;
    for (const CxpMakeCaption& make : kCxpMakeCaptions)
    {
        const uint32_t index = CatalogueMake(catalogue, kind.kind, make.makeName);
        if (index == 0)
            continue;
        tree.Setting(slot++, make.caption, DPT_BOOL, MakeID(kind.kind, index),
                     kind.disableSomeMakes && make.disabled ? uint32_t(DPF_READ_ONLY) : 0u);
    }
    tree.Unused(slot, kind.base + 30 - slot);
    tree.AddChildren(devices, devices + 1, 19);
}

// Records of an Ethernet or USB make group after the group record: the makes, then hidden ones. The
// next group follows at once, so a make index beyond this has no record.
constexpr uint32_t kMakeRecords = 19;

// The highest make index of `kind` in the catalogue (0 when it has none).
uint32_t HighestMake(const CONFIG_TABLE& catalogue, uint32_t kind)
{
    uint32_t highest = 0;
    for (uint32_t make = 1; make < CONFIG_TABLE_MAKES; ++make)
        if (!catalogue[CAPTURE_DEVICE_TYPE__CAMERA][kind][make].IsEmpty())
            highest = make;
    return highest;
}

// The Ethernet and USB makes: one bool setting per make index up to the kind's highest, "Generic" for
// make 1. The bound is the kind's own: a higher one would offer an empty caption whose push the node
// refuses as an unknown device.
void AddMakes(TreeBuilder& tree, const CONFIG_TABLE& catalogue, uint32_t group, uint32_t kind,
              std::initializer_list<uint32_t> disabled)
{
    tree.Group(group, "### Capture Device ###", 0, 0, {});
    // A make beyond the block is left out rather than overwrite the next group.
    const uint32_t highest = std::min(HighestMake(catalogue, kind), kMakeRecords);
    for (uint32_t make = 1; make <= highest; ++make)
    {
        const CONFIG_TABLE_ENTRY& cell = catalogue[CAPTURE_DEVICE_TYPE__CAMERA][kind][make];
        uint32_t flags = 0;
        for (uint32_t off : disabled)
            flags |= off == make ? uint32_t(DPF_READ_ONLY) : 0u;
        tree.Setting(group + make, make == 1 ? "Generic" : cell.szMakeName, DPT_BOOL, MakeID(kind, make), flags);
    }
    tree.Unused(group + highest + 1, kMakeRecords - highest);
    tree.AddChildren(group, group + 1, kMakeRecords);
}

// PCIE and ThunderBolt: 20 records, synchronization and one Ximea make.
void AddXimeaKind(TreeBuilder& tree, uint32_t base, uint32_t kind, const char* caption, uint32_t flags,
                  const char* makeCaption)
{
    tree.Group(base, caption, KindID(kind), flags, {base + 1, base + 10});
    tree.Group(base + 1, "### Capture Hardware Settings ###", 0, 0, {});
    tree.Enumeration(base + 2, "Camera synchronization", SYNC_MODE, 0, {kSyncOptions, kSyncOptions + 4});
    tree.Unused(base + 3, 7);
    tree.AddChildren(base + 1, base + 2, 8);
    tree.Group(base + 10, "### Capture Device ###", 0, 0, {});
    tree.Setting(base + 11, makeCaption, DPT_BOOL, MakeID(kind, 1));
    tree.Unused(base + 12, 8);
    tree.AddChildren(base + 10, base + 11, 9);
}

}  // namespace

std::vector<DEVICE_PARAMETER_DESC> Config::BuildConfigList(const CONFIG_TABLE& catalogue)
{
    TreeBuilder tree;
    tree.Group(0, "", 0, 0, {1, 15, 25, 29});

    tree.Group(1, "### Global Settings ###", 0, 0, {});
    tree.Setting(2, "Manager machine IP", DPT_IPV4, MANAGER_IP, DPF_READ_ONLY);
    tree.Setting(3, "Show device specific OEM parameters in UI", DPT_BOOL, SHOW_ALL_PARAMETERS);
    tree.Setting(4, "Allow failed devices", DPT_BOOL, ALLOW_FAILED_DEVICES);
    tree.Setting(5, "Allow failed recorders", DPT_BOOL, ALLOW_FAILED_NODES, DPF_READ_ONLY);
    tree.Setting(6, "Load last used devices configuration", DPT_BOOL, LOAD_LAST_USED_CONFIGURATION);
    tree.Unused(7, 8);
    tree.AddChildren(1, 2, 13);

    tree.Group(15, "### Per recorder settings ###", 0, 0, {});
    tree.Setting(16, "IP (Control)", DPT_IPV4, CONTROL_IP, DPF_READ_ONLY);
    tree.Setting(17, "IP (Stream)", DPT_IPV4, STREAM_IP, DPF_READ_ONLY);
    tree.Float(18, "Maximum memory usage, %", MAX_MEMORY_USE, 20.0, 80.0, 5.0);
    tree.Unused(19, 6);
    tree.AddChildren(15, 16, 9);

    tree.Group(25, "### Unused ###", 0, DPF_HIDDEN, {26, 27, 28});
    tree.Unused(26, 3);

    tree.Group(29, "### Capture Hardware ###", 0, 0, {30, 40, 70, 100, 130, 160, 190, 220, 260, 290, 310});

    tree.Group(30, "Software Emulator", KindID(HARDWARE_KIND__SOFTWARE_EMULATOR), 0, {31});
    tree.Group(31, "### Capture Device ###", 0, 0, {32});
    tree.Setting(32, "Software Camera Emulator", DPT_BOOL, MakeID(HARDWARE_KIND__SOFTWARE_EMULATOR, 1));
    tree.Group(33, "Unused", 0, DPF_HIDDEN, {});
    tree.Unused(34, 6);

    for (const CxpKindTree& kind : kCxpKindTrees)
        AddCxpKind(tree, catalogue, kind);

    tree.Group(220, "Ethernet", KindID(HARDWARE_KIND__ETHERNET), 0, {221, 230, 250});
    tree.Group(221, "### Capture Hardware Settings ###", 0, 0, {});
    tree.Enumeration(222, "Camera synchronization", SYNC_MODE, 0, {kSyncOptions, kSyncOptions + 4});
    tree.Integer(223, "Max detection time, s", MAX_DETECTION_TIME, DPF_HIDDEN, 1000, 30000, 1000);
    tree.Enumeration(224, "Cameras without OEM driver will use", PROVIDER_ETHERNET, kEthernetProviders,
                     {kEthernetProviders, kEthernetProviders + 1, kEthernetProviders + 2});
    tree.Unused(225, 5);
    tree.AddChildren(221, 222, 8);
    // Emergent, Imaging Source, Imperx, Lucid, Mikrotron, Sentech, SVS-Vistek.
    AddMakes(tree, catalogue, 230, HARDWARE_KIND__ETHERNET, {5, 9, 10, 12, 13, 14, 15});
    tree.Group(250, "### Capture Device Settings ###", 0, 0, {});
    tree.Setting(251, "MAC", DPT_MAC, CAMERA_MAC);
    tree.Unused(252, 8);
    tree.AddChildren(250, 251, 9);

    tree.Group(260, "USB", KindID(HARDWARE_KIND__USB), 0, {261, 270});
    tree.Group(261, "### Capture Hardware Settings ###", 0, 0, {});
    tree.Enumeration(262, "Camera synchronization", SYNC_MODE, 0, {kSyncOptions, kSyncOptions + 4});
    tree.Integer(263, "Max detection time, s", MAX_DETECTION_TIME, DPF_HIDDEN, 1000, 15000, 1000);
    tree.Enumeration(264, "Cameras without OEM driver will use", PROVIDER_USB, kUsbProvider, {kUsbProvider});
    tree.Unused(265, 5);
    tree.AddChildren(261, 262, 8);
    // Imaging Source, Imperx, Sentech, SVS-Vistek.
    AddMakes(tree, catalogue, 270, HARDWARE_KIND__USB, {8, 9, 11, 12});

    AddXimeaKind(tree, 290, HARDWARE_KIND__PCIE, "PCIE", 0, "Ximea");
    AddXimeaKind(tree, 310, HARDWARE_KIND__THUNDERBOLT, "ThunderBolt", DPF_HIDDEN, "XIMEA");

    const char* const syncCaptions[] = {"Not synchronized", "Within frame grabber", "Across frame grabbers",
                                        "External signal to frame grabber", "External signal to each camera"};
    for (uint32_t i = 0; i < 5; ++i)
        tree.Option(kSyncOptions + i, syncCaptions[i], i);
    const char* const speedCaptions[] = {"Detected", "CXP3", "CXP6", "CXP10", "CXP12"};
    const int64_t speeds[] = {0, 3, 6, 10, 12};
    for (uint32_t i = 0; i < 5; ++i)
        tree.Option(kSpeedOptions + i, speedCaptions[i], speeds[i]);
    tree.Option(340, "Pleora eBus driver", 0);
    tree.Option(341, "Baumer GAPI driver", 1);
    tree.Option(342, "IDS Peak driver", 2);
    tree.Option(343, "", 3);
    tree.Option(344, "", 4);
    tree.Option(345, "Pleora eBus driver", 0);
    for (uint32_t at = 346; at <= 348; ++at)
        tree.Option(at, "", 3);
    tree.Option(349, "", 4);
    return tree.Take();
}

std::vector<DEVICE_PARAMETER_DESC> Config::m_ConfigList = BuildConfigList(m_ConfigTable);
