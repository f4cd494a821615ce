// Constant data of the capture catalogue and the generic provider table.
#include "Node/Config/Config.h"

namespace
{

// What the cells of one hardware kind have in common. Plugin, producer and interface are defaults
// that a make may replace; the hardware name goes unchanged into each cell of the kind.
struct KindDesc
{
    uint32_t kind;
    const char* hardwareName;
    const char* plugin;
    const char* producer;
    const char* interfaceName;
};

// One camera make under one kind. A null plugin, producer or interface takes the kind's value,
// while "" is a value of its own and means none. The rows below are filled by position, so the
// three numbers in each are DMA buffers, detection time and device options, in that order.
struct MakeDesc
{
    uint32_t make;
    const char* name;
    const char* plugin;    // nullptr: the kind's plugin
    const char* producer;  // nullptr: the kind's producer
    const char* cameraPlugin;
    const char* vendorPatterns;
    uint32_t maxDMABuffers;
    uint32_t maxDetectionTime;
    uint32_t deviceOptions;
    const char* interfaceName;  // nullptr: the kind's interface
};

// Writes one cell of device type 0; the sensor half of the table is never touched. The kind must
// be below 16 and the make below 32: as the table is built in constant evaluation, an index
// outside it stops the build. A second call with the same pair silently replaces the first.
constexpr void SetCell(CONFIG_TABLE& table, const KindDesc& kind, const MakeDesc& make)
{
    CONFIG_TABLE_ENTRY& cell = table.cells[0][kind.kind][make.make];
    cell.szHardwareName = kind.hardwareName;
    // The test is for null, not for empty text. Ethernet make 7 gives "" as its producer and keeps
    // it, and a "*" is likewise stored as it stands.
    cell.szHardwarePlugin = make.plugin ? make.plugin : kind.plugin;
    cell.szProducer = make.producer ? make.producer : kind.producer;
    cell.szInterface = make.interfaceName ? make.interfaceName : kind.interfaceName;
    cell.uiMaxDMABuffers = make.maxDMABuffers;
    cell.uiMaxDetectionTime = make.maxDetectionTime;
    cell.uiDeviceOptions = make.deviceOptions;
    cell.szMakeName = make.name;
    cell.szCameraPlugin = make.cameraPlugin;
    cell.szVendorPatterns = make.vendorPatterns;
}

// CoaXPress makes; the make index differs between kinds (2, 3, 4, 7 | 5 | 6), 0 = not offered.
struct CxpMake
{
    // Make numbers by column: 0 for kinds 2, 3, 4 and 7, 1 for kind 5, 2 for kind 6. Mikrotron is
    // thus make 10 under kind 5, but 9 under the others.
    uint32_t index[3];
    const char* name;
    const char* cameraPlugin;
    const char* vendorPatterns;
    uint32_t maxDetectionTime;
};

// Within a column each nonzero number may stand only once, or the later row would overwrite the
// earlier one's cell. Columns 0 and 2 use 1 to 14 and column 1 uses 1 to 15. Imperx and IO
// Industries change places in column 2, so the row order does not give the number.
constexpr CxpMake kCxpMakes[] = {
    {{1, 1, 1}, "Generic camera", "camctl_generic", "", 0},
    {{2, 2, 2}, "Adimec", "camctl_adimec", "Adimec", 0},
    {{3, 3, 3}, "Allied Vision", "camctl_alliedvision", "Allied", 0},
    {{4, 4, 4}, "CIS", "camctl_cis", "CIS", 0},
    {{5, 5, 6}, "Imperx", "Imperx", "Imperx", 0},
    {{6, 6, 5}, "IO Industries", "camctl_ioindustries", "IO_Industries,IO Industries,IOI", 0},
    {{7, 7, 7}, "ISVI", "camctl_isvi", "ISVI", 0},
    {{8, 8, 8}, "JAI", "JAI", "JAI", 60000},
    {{0, 9, 0}, "KAYA", "camctl_kaya", "KAYA", 0},
    {{9, 10, 9}, "Mikrotron", "camctl_mikrotron", "Mikrotron", 0},
    {{10, 11, 10}, "Optronis", "camctl_optronis", "Optronis", 0},
    {{11, 12, 11}, "Sentech", "Sentech", "Sentech,Omron", 0},
    {{12, 13, 12}, "SVS-Vistek", "SVSVistek", "SVS,Vistek", 0},
    {{13, 14, 13}, "Vieworks", "camctl_vieworks", "Vieworks", 0},
    {{14, 15, 14}, "Vision Research", "camctl_visionresearch", "Vision_Research,Vision Research,Phantom", 0},
};

// Kinds that share the make list above. Those with an empty producer also have an empty interface;
// the others name a producer file and use "CXP".
constexpr KindDesc kCxpKinds[] = {
    {HARDWARE_KIND__ACTIVE_SILICON, "Active Silicon CXP frame grabber", "ActiveSilicon", "", ""},
    {HARDWARE_KIND__BITFLOW, "BitFlow CXP frame grabber", "BitFlow", "BFGTL.cti", "CXP"},
    {HARDWARE_KIND__EURESYS, "Euresys Coaxlink frame grabber", "Euresys", "coaxlink.cti", "CXP"},
    {HARDWARE_KIND__KAYA, "KAYA Instruments frame grabber", "grab_kyfg", "", ""},
    {HARDWARE_KIND__MATROX, "Matrox Imaging frame grabber", "Matrox", "", ""},
    {HARDWARE_KIND__SILICON_SOFTWARE, "Silicon Software frame grabber", "SiliconSoftware", "siso_gentl.cti", "CXP"},
};

// Only the name and the interface of this entry reach the table, because each Ethernet make names
// its own plugin and producer.
constexpr KindDesc kEthernet = {HARDWARE_KIND__ETHERNET, "Ethernet", "", "", "GEV"};
// Where the plugin is "*", the producer is "*" too, and the pair is to be taken from the generic
// table. Make numbers hold for this kind only: JAI is 11 here and 10 under USB, which gives the
// setting IDs 0x80B00 and 0x90A00.
constexpr MakeDesc kEthernetMakes[] = {
    {1, "Generic camera", "*", "*", "camctl_generic", "", 0, 0, 0, nullptr},
    {2, "Allied Vision", "grab_genicam", "VimbaGigETL.cti", "camctl_alliedvision", "Allied", 0, 0, 8, nullptr},
    {3, "Basler", "grab_genicam", "ProducerGEV.cti", "camctl_basler", "Basler", 0, 0, 0, nullptr},
    {4, "Baumer", "grab_genicam", "bgapi2_gige.cti", "camctl_baumer", "Baumer", 0, 0, 0, nullptr},
    {5, "Emergent", "grab_genicam", "EmergentGenTL.cti", "Emergent", "Emergent", 0, 0, 0, nullptr},
    {6, "FLIR (Point Grey)", "grab_genicam", "GenTL_v140.dll", "camctl_ptgrey", "Point Grey,PointGrey,PtGrey,FLIR", 0,
     0, 61, nullptr},
    {7, "IDS (UI series)", "grab_ueye", "", "camctl_ids", "IDS", 0, 0, 0, nullptr},
    {8, "IDS (GV series)", "grab_genicam", "ids_gevgentlk.cti", "camctl_ids", "IDS", 0, 0, 0, nullptr},
    {9, "Imaging Source", "*", "*", "ImagingSource", "ImagingSource,Imaging Source", 0, 0, 0, nullptr},
    {10, "Imperx", "*", "*", "Imperx", "Imperx", 0, 0, 0, nullptr},
    {11, "JAI", "grab_genicam", "JaiGevTL.cti", "JAI", "JAI", 0, 0, 0, nullptr},
    {12, "Lucid", "*", "*", "Lucid", "Lucid", 0, 0, 0, nullptr},
    {13, "Mikrotron", "*", "*", "camctl_mikrotron", "Mikrotron", 0, 0, 0, nullptr},
    {14, "Sentech", "*", "*", "Sentech", "Sentech,Omron", 0, 0, 0, nullptr},
    {15, "SVS-Vistek", "*", "*", "SVSVistek", "SVS,Vistek", 0, 0, 0, nullptr},
    {16, "Toshiba", "ToshibaGigE", "", "camctl_toshiba", "Toshiba", 64, 0, 0, nullptr},
};

constexpr KindDesc kUsb = {HARDWARE_KIND__USB, "USB", "", "", "U3V"};
// Makes 14 and 15 replace the interface with "Custom"; make 16 leaves it null and so gets "U3V"
// from the kind.
constexpr MakeDesc kUsbMakes[] = {
    {1, "Generic camera", "*", "*", "camctl_generic", "", 0, 0, 0, nullptr},
    {2, "Allied Vision", "grab_genicam", "VimbaUSBTL.cti", "camctl_alliedvision", "Allied", 0, 0, 0, nullptr},
    {3, "Basler", "grab_genicam", "ProducerU3V.cti", "camctl_basler", "Basler", 0, 0, 0, nullptr},
    {4, "Baumer", "grab_genicam", "bgapi2_usb.cti", "camctl_baumer", "Baumer", 0, 0, 0, nullptr},
    {5, "FLIR (Point Grey)", "grab_genicam", "GenTL_v140.dll", "camctl_ptgrey", "FLIR,Point Grey,PtGrey", 0, 0, 53,
     nullptr},
    {6, "IDS (UI series)", "grab_ueye", "", "camctl_ids", "IDS", 0, 0, 0, nullptr},
    {7, "IDS (U3 series)", "grab_genicam", "ids_u3vgentlk.cti", "camctl_ids", "IDS", 0, 0, 0, nullptr},
    {8, "Imaging Source", "*", "*", "ImagingSource", "ImagingSource,Imaging Source", 0, 0, 0, nullptr},
    {9, "Imperx", "*", "*", "Imperx", "Imperx", 0, 0, 0, nullptr},
    {10, "JAI", "grab_genicam", "JaiUSB3vTL.cti", "JAI", "JAI", 0, 0, 0, nullptr},
    {11, "Sentech", "*", "*", "Sentech", "Sentech,Omron", 0, 0, 0, nullptr},
    {12, "SVS-Vistek", "*", "*", "SVSVistek", "SVS,Vistek", 0, 0, 0, nullptr},
    {13, "Toshiba", "grab_genicam", "TeliCamTL64.cti", "camctl_toshiba", "Toshiba", 0, 0, 0, nullptr},
    {14, "Ximea (xiD xiQ xiMU9)", "grab_genicam", "ximea.gentl.64.cti", "camctl_ximea", "Ximea", 0, 0, 0, "Custom"},
    {15, "Ximea (xiJ xiMU1)", "grab_genicam", "ximea.gentl2.64.cti", "camctl_ximea", "Ximea", 0, 0, 0, "Custom"},
    {16, "Ximea (xiC)", "grab_genicam", "ximea.gentl2.64.cti", "camctl_ximea", "Ximea", 0, 0, 0, nullptr},
};

// Starts from a table whose cells all hold "" and 0, then fills the ones on offer. Whatever is not
// set here stays empty with non-null texts, so a reader can look up any kind and make in range and
// ask IsEmpty.
constexpr CONFIG_TABLE BuildConfigTable()
{
    CONFIG_TABLE table{};

    SetCell(table, {HARDWARE_KIND__SOFTWARE_EMULATOR, "Software Emulator", "grab_simulated", "", ""},
            {1, "Software Camera Emulator", nullptr, nullptr, "grab_simulated", "", 0, 0, 0, nullptr});

    for (const KindDesc& kind : kCxpKinds)
    {
        // Kinds without a column of their own fall to column 0, so a new kind added to the list
        // takes those numbers unless it is named here.
        const uint32_t column = kind.kind == HARDWARE_KIND__KAYA ? 1 : kind.kind == HARDWARE_KIND__MATROX ? 2 : 0;
        // The Active Silicon and BitFlow cells spell the Vieworks make "Viewworks" throughout.
        const bool viewworks = kind.kind == HARDWARE_KIND__ACTIVE_SILICON || kind.kind == HARDWARE_KIND__BITFLOW;
        for (const CxpMake& make : kCxpMakes)
        {
            const uint32_t index = make.index[column];
            // Without this skip the row would land in make 0, which has to stay empty. It leaves
            // out the KAYA camera under all kinds but 5.
            if (index == 0)
                continue;
            MakeDesc desc{
                index, make.name, nullptr, nullptr, make.cameraPlugin, make.vendorPatterns, 0, make.maxDetectionTime,
                0,     nullptr};
            // Four characters are compared by hand because strcmp cannot run in constant
            // evaluation. They are enough for this list: "Vision Research" already differs at the
            // third letter.
            if (viewworks && make.name[0] == 'V' && make.name[1] == 'i' && make.name[2] == 'e' && make.name[3] == 'w')
            {
                // Only the local copy changes, so the other kinds keep the spelling of the shared
                // row. The make number stays the same, 13 for both kinds concerned.
                desc.name = "Viewworks";
                desc.cameraPlugin = "camctl_viewworks";
                desc.vendorPatterns = "Viewworks";
            }
            SetCell(table, kind, desc);
        }
    }

    for (const MakeDesc& make : kEthernetMakes)
        SetCell(table, kEthernet, make);
    for (const MakeDesc& make : kUsbMakes)
        SetCell(table, kUsb, make);

    // This cell and the next share plugin and producer, and differ in interface and device options
    // (2 here, 0 there).
    SetCell(table, {HARDWARE_KIND__PCIE, "PCIE", "grab_genicam", "ximea.gentl2.64.cti", "PCI"},
            {1, "Ximea", nullptr, nullptr, "camctl_ximea", "Ximea", 0, 0, 2, nullptr});
    SetCell(table, {HARDWARE_KIND__THUNDERBOLT, "ThunderBolt", "grab_genicam", "ximea.gentl2.64.cti", "Custom"},
            {1, "Ximea", nullptr, nullptr, "camctl_ximea", "Ximea", 0, 0, 0, nullptr});
    return table;
}

// Fills the choices that a "*" cell refers to: three for Ethernet, one for USB. The remaining
// entries keep an empty plugin and option record 0, so a reader must not take each of the three
// places as offered.
constexpr CONFIG_TABLE_GENERIC BuildConfigTableGeneric()
{
    CONFIG_TABLE_GENERIC table{};
    table.entries[HARDWARE_KIND__ETHERNET][0] = {"grab_pleora", "", 340};
    table.entries[HARDWARE_KIND__ETHERNET][1] = {"grab_genicam", "bgapi2_gige.cti", 341};
    table.entries[HARDWARE_KIND__ETHERNET][2] = {"grab_genicam", "ids_gevgentlk.cti", 342};
    table.entries[HARDWARE_KIND__USB][0] = {"grab_pleora", "", 345};
    return table;
}

}  // namespace

// constinit makes the build fail if a table cannot be computed at compile time. Both are therefore
// ready before any dynamic initialization runs, and their texts, being string literals, last as
// long as the program.
constinit const CONFIG_TABLE Config::m_ConfigTable = BuildConfigTable();
constinit const CONFIG_TABLE_GENERIC Config::m_ConfigTable_Generic = BuildConfigTableGeneric();
