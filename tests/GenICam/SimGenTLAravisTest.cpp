// The descriptions the stand-in generates, loaded by Debian's aravis (the GenApi library the plugin
// builds on) over a device whose register access goes through the stand-in's remote port: the node
// types, values, limits, availability and writes all reach the feature table.
#include <arv.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GenTLTestSupport.h"

namespace
{

using gentltest::Producer;
using gentltest::Scenario;

// An aravis device whose memory is the stand-in's remote port.
struct StandInDevice
{
    // The parent instance has to be the first member: GObject treats a StandInDevice* and an
    // ArvDevice* as the same address, and the reinterpret_casts in the memory functions rely on
    // it.
    ArvDevice parent;
    // Borrowed from the fixture's producer, like the port below, and set by SetUp right after
    // construction. This type has no finalizer and releases neither, so the producer has to stay
    // open as long as the device is in use.
    GTL_ENTRY_POINTS* gtl;
    PORT_HANDLE port;
};
struct StandInDeviceClass
{
    ArvDeviceClass parent_class;
};

// Generates stand_in_device_get_type() and expects stand_in_device_init and
// stand_in_device_class_init under exactly these names.
G_DEFINE_TYPE(StandInDevice, stand_in_device, ARV_TYPE_DEVICE)

gboolean ReportError(GC_ERROR result, GError** error)
{
    // Follows the GLib convention: TRUE leaves the error untouched, FALSE sets it. A port result
    // of -1010 becomes the message "port access failed (-1010)".
    if (result == GC_ERR_SUCCESS)
        return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TRANSFER_ERROR, "port access failed (%d)", result);
    return FALSE;
}

gboolean StandInReadMemory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    auto* self = reinterpret_cast<StandInDevice*>(device);
    // The port call takes its length by pointer as a size_t, so the 32-bit size is copied into a
    // local of that type first.
    size_t length = size;
    return ReportError(self->gtl->GCReadPort(self->port, address, buffer, &length), error);
}

gboolean StandInWriteMemory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    auto* self = reinterpret_cast<StandInDevice*>(device);
    size_t length = size;
    return ReportError(self->gtl->GCWritePort(self->port, address, buffer, &length), error);
}

gboolean StandInReadRegister(ArvDevice* device, guint64 address, guint32* value, GError** error)
{
    // A register is a four-byte transfer through the memory path, so both kinds of access report
    // port errors in the same way.
    return StandInReadMemory(device, address, sizeof(*value), value, error);
}

gboolean StandInWriteRegister(ArvDevice* device, guint64 address, guint32 value, GError** error)
{
    // Passes the address of the by-value parameter, which lives only until this function returns;
    // the port call has to be done with it by then.
    return StandInWriteMemory(device, address, sizeof(value), &value, error);
}

void stand_in_device_init(StandInDevice*) {}

void stand_in_device_class_init(StandInDeviceClass* klass)
{
    // Replaces the four register and memory functions of the base class and leaves its other
    // virtual functions as inherited.
    ArvDeviceClass* device = ARV_DEVICE_CLASS(klass);
    device->read_memory = StandInReadMemory;
    device->write_memory = StandInWriteMemory;
    device->read_register = StandInReadRegister;
    device->write_register = StandInWriteRegister;
}

const char* const kAravisTable = R"(category Root
category ImageFormatControl display="Image Format Control" description="Size & format"
int Width category=ImageFormatControl value=64 min=16 max=640 inc=16 description="Width of the <image>"
int Height category=ImageFormatControl value=48 min=2 max=480 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono12=0x01100005,Mono16=0x01100007:NA,Mono14=0x01100025:NI" value=Mono8
int PayloadSize category=ImageFormatControl access=RO value=0
bool ReverseX category=ImageFormatControl value=0
category AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000 inc=10
enum TriggerMode category=AcquisitionControl entries="Off=0,On=1" value=Off
enum ExposureAuto category=AcquisitionControl entries="Off=0,Continuous=2" value=Continuous
command AcquisitionStart category=AcquisitionControl
int Gain category=AcquisitionControl access=NA value=3
int Hidden category=AcquisitionControl access=NI value=4
category DeviceControl
string DeviceModelName category=DeviceControl access=RO value="Aravis Cam"
int GevCurrentIPAddress category=DeviceControl access=RO value=0x0A000001 repr=IPV4Address
int DeviceTemperatureRaw category=DeviceControl access=RO value=255 repr=HexNumber
coupling bandwidth=3072000
)";

// The parameter is the value of the device's xml= key, so each test runs once with the description
// served as plain XML and once as a zip archive.
class AravisTest : public ::testing::TestWithParam<const char*>
{
protected:
    // A failed ASSERT ends SetUp early and skips the test body, but TearDown still runs; the
    // members it releases therefore start as null.
    void SetUp() override
    {
        scenario = std::make_unique<Scenario>(
            std::string("interface GEV0\ndevice CAM1 interface=GEV0 features=cam.txt xml=") + GetParam() + "\n");
        scenario->AddFile("cam.txt", kAravisTable);
        ASSERT_TRUE(producer.Open());
        IF_HANDLE interface = producer.OpenInterface("GEV0");
        ASSERT_NE(interface, nullptr);
        ASSERT_EQ(producer.gtl.IFOpenDevice(interface, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
        ASSERT_EQ(producer.gtl.DevGetPort(device, &port), GC_ERR_SUCCESS);

        // The fixture owns the one reference that g_object_new returns. standIn and arvDevice are
        // the same object, and TearDown drops the reference.
        auto* standIn = static_cast<StandInDevice*>(g_object_new(stand_in_device_get_type(), nullptr));
        standIn->gtl = &producer.gtl;
        standIn->port = port;
        arvDevice = ARV_DEVICE(standIn);

        // The description, as a reader gets it: the URL, then the bytes it names.
        char url[256] = {};
        size_t size = sizeof(url);
        INFO_DATATYPE type = 0;
        ASSERT_EQ(producer.gtl.GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
        unsigned long long address = 0, length = 0;
        // Skips everything up to the first semicolon, then reads two hexadecimal numbers:
        // "local:cam.xml;1000;2A4" gives address 0x1000 and length 0x2A4. The skipped part is not
        // counted, hence 2 conversions.
        ASSERT_EQ(std::sscanf(url, "%*[^;];%llx;%llx", &address, &length), 2);
        std::string data(length, '\0');
        // The size variable held the length of the URL and now carries the number of bytes to
        // read.
        size = length;
        ASSERT_EQ(producer.gtl.GCReadPort(port, address, data.data(), &size), GC_ERR_SUCCESS);
        if (std::string(GetParam()) == "zip")
        {
            // The four bytes are the signature of a zip local file header, which shows that the
            // port served an archive and not bare XML.
            ASSERT_EQ(data.compare(0, 4, "PK\x03\x04"), 0);
            ArvZip* zip = arv_zip_new(data.data(), data.size());
            ASSERT_NE(zip, nullptr);
            const GSList* files = arv_zip_get_file_list(zip);
            ASSERT_NE(files, nullptr);
            ASSERT_EQ(g_slist_length(const_cast<GSList*>(files)), 1u);
            // The name belongs to the archive's entry, so it is used before arv_zip_free.
            const char* name = arv_zip_file_get_name(static_cast<ArvZipFile*>(files->data));
            size_t inflated = 0;
            void* xml = arv_zip_get_file(zip, name, &inflated);
            ASSERT_NE(xml, nullptr);
            // Copies the inflated XML with its explicit length, after which both the buffer and
            // the archive can be freed.
            description.assign(static_cast<char*>(xml), inflated);
            g_free(xml);
            arv_zip_free(zip);
        }
        else
            description = data;
        gc = arv_gc_new(arvDevice, description.data(), description.size());
        ASSERT_NE(gc, nullptr);
        // With the cache off, each read goes to the port. PayloadSize and the frame rate limit
        // change when another feature is written, and a cached value would hide that from the
        // tests.
        arv_gc_set_register_cache_policy(gc, ARV_REGISTER_CACHE_POLICY_DISABLE);
    }
    void TearDown() override
    {
        // Released from the top down: the node tree, then the device it reads through, then the
        // producer that owns the entry points and the port.
        if (gc)
            g_object_unref(gc);
        if (arvDevice)
            g_object_unref(arvDevice);
        producer.Close();
    }

    ArvGcNode* Node(const char* name)
    {
        ArvGcNode* node = arv_gc_get_node(gc, name);
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
        // A missing name is reported here by name and the null is passed on.
        EXPECT_NE(node, nullptr) << name;
        return node;
    }
    ArvGcFeatureNode* Feature(const char* name) { return ARV_GC_FEATURE_NODE(Node(name)); }
    ArvGcInteger* Integer(const char* name) { return ARV_GC_INTEGER(Node(name)); }
    ArvGcFloat* Float(const char* name) { return ARV_GC_FLOAT(Node(name)); }
    ArvGcEnumeration* Enumeration(const char* name) { return ARV_GC_ENUMERATION(Node(name)); }

    std::vector<std::string> CategoryFeatures(const char* name)
    {
        std::vector<std::string> names;
        // The list stays the property of the category node: its names are copied into strings and
        // nothing is freed.
        for (const GSList* item = arv_gc_category_get_features(ARV_GC_CATEGORY(Node(name))); item; item = item->next)
            names.push_back(static_cast<const char*>(item->data));
        return names;
    }

    std::unique_ptr<Scenario> scenario;
    Producer producer;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    ArvDevice* arvDevice = nullptr;
    ArvGc* gc = nullptr;
    std::string description;
    // Shared by the calls of a test. GLib wants it null when a call starts, so it is cleared after
    // each expected failure and by EXPECT_NO_GERROR.
    GError* error = nullptr;
};

// Reads the message before freeing the error and leaves the pointer null for the next call. The
// do/while makes the macro a single statement.
#define EXPECT_NO_GERROR()                                          \
    do                                                              \
    {                                                               \
        EXPECT_EQ(error, nullptr) << (error ? error->message : ""); \
        g_clear_error(&error);                                      \
    } while (0)

TEST_P(AravisTest, CategoriesListTheTableInOrder)
{
    // The three categories carry no category= key in the table and are expected under Root, in the
    // order of their lines.
    EXPECT_EQ(CategoryFeatures("Root"),
              (std::vector<std::string>{"ImageFormatControl", "AcquisitionControl", "DeviceControl"}));
    EXPECT_EQ(CategoryFeatures("ImageFormatControl"),
              (std::vector<std::string>{"Width", "Height", "PixelFormat", "PayloadSize", "ReverseX"}));
    EXPECT_STREQ(arv_gc_feature_node_get_display_name(Feature("ImageFormatControl")), "Image Format Control");
    EXPECT_STREQ(arv_gc_feature_node_get_tooltip(Feature("Width")), "Width of the <image>");
}

TEST_P(AravisTest, IntegersReadAndWriteTheirRegisters)
{
    ArvGcInteger* width = Integer("Width");
    EXPECT_EQ(arv_gc_integer_get_value(width, &error), 64);
    EXPECT_EQ(arv_gc_integer_get_min(width, &error), 16);
    EXPECT_EQ(arv_gc_integer_get_max(width, &error), 640);
    EXPECT_EQ(arv_gc_integer_get_inc(width, &error), 16);
    EXPECT_NO_GERROR();
    // 320 is within 16 to 640 and on the grid: 320 - 16 = 304 = 19 x 16.
    arv_gc_integer_set_value(width, 320, &error);
    EXPECT_NO_GERROR();
    EXPECT_EQ(arv_gc_integer_get_value(width, &error), 320);
    EXPECT_EQ(arv_gc_integer_get_value(Integer("PayloadSize"), &error), 320 * 48) << "computed when read";
    // At Mono8 a frame is 320 x 48 = 15360 bytes, so the coupled bandwidth allows 3072000 / 15360
    // = 200 frames per second, below the 1000 in the table.
    EXPECT_DOUBLE_EQ(arv_gc_float_get_max(Float("AcquisitionFrameRate"), &error), 3072000.0 / (320 * 48));
    EXPECT_NO_GERROR();
    EXPECT_EQ(scenario->Count("GCWritePort CAM1.port 0x10080 8 Width=320 -> 0"), 1u);

    // 321 - 16 = 305 is no multiple of 16. The write has to fail and leave the earlier 320 in
    // place.
    arv_gc_integer_set_value(width, 321, &error);
    EXPECT_NE(error, nullptr) << "the camera refuses a width off the increment";
    g_clear_error(&error);
    EXPECT_EQ(arv_gc_integer_get_value(width, &error), 320);

    EXPECT_EQ(arv_gc_integer_get_representation(Integer("GevCurrentIPAddress")), ARV_GC_REPRESENTATION_IPV4_ADDRESS);
    EXPECT_EQ(arv_gc_integer_get_representation(Integer("DeviceTemperatureRaw")), ARV_GC_REPRESENTATION_HEX_NUMBER);
    EXPECT_EQ(arv_gc_integer_get_value(Integer("GevCurrentIPAddress"), &error), 0x0A000001);
    EXPECT_NO_GERROR();
}

TEST_P(AravisTest, AccessFollowsAvailabilityImplementationAndLock)
{
    EXPECT_TRUE(arv_gc_feature_node_is_available(Feature("Width"), &error));
    EXPECT_TRUE(arv_gc_feature_node_is_implemented(Feature("Width"), &error));
    EXPECT_FALSE(arv_gc_feature_node_is_locked(Feature("Width"), &error));
    // Gain (NA) exists but cannot be used now, Hidden (NI) does not exist for the camera, and
    // PayloadSize (RO) counts as locked.
    EXPECT_FALSE(arv_gc_feature_node_is_available(Feature("Gain"), &error));
    EXPECT_TRUE(arv_gc_feature_node_is_implemented(Feature("Gain"), &error));
    EXPECT_FALSE(arv_gc_feature_node_is_implemented(Feature("Hidden"), &error));
    EXPECT_TRUE(arv_gc_feature_node_is_locked(Feature("PayloadSize"), &error));
    // Needed for the EXPECT_FALSE lines above: a query that fails may also return FALSE, and only
    // the error tells the two apart.
    EXPECT_NO_GERROR();
    EXPECT_EQ(arv_gc_feature_node_get_actual_access_mode(Feature("Width")), ARV_GC_ACCESS_MODE_RW);
    EXPECT_EQ(arv_gc_feature_node_get_actual_access_mode(Feature("PayloadSize")), ARV_GC_ACCESS_MODE_RO);
}

TEST_P(AravisTest, EnumerationsUseTheEntryNames)
{
    ArvGcEnumeration* format = Enumeration("PixelFormat");
    EXPECT_STREQ(arv_gc_enumeration_get_string_value(format, &error), "Mono8");
    EXPECT_NO_GERROR();
    arv_gc_enumeration_set_string_value(format, "Mono12", &error);
    EXPECT_NO_GERROR();
    EXPECT_EQ(arv_gc_enumeration_get_int_value(format, &error), 0x01100005);
    // Mono12 takes two bytes per sample: 64 x 48 x 2 = 6144. The width is the table's 64 again,
    // since each test has its own scenario.
    EXPECT_EQ(arv_gc_integer_get_value(Integer("PayloadSize"), &error), 64 * 48 * 2);
    EXPECT_NO_GERROR();
    guint count = 0;
    const char** available = arv_gc_enumeration_dup_available_string_values(format, &count, &error);
    ASSERT_NE(available, nullptr);
    // The caller owns the array but not the strings in it, so they are copied first and g_free
    // releases the array alone.
    std::vector<std::string> names(available, available + count);
    g_free(available);
    EXPECT_EQ(names, (std::vector<std::string>{"Mono8", "Mono12"})) << "NA and NI entries are not offered";

    // Two enumerations with an entry of the same name keep their own entries.
    EXPECT_STREQ(arv_gc_enumeration_get_string_value(Enumeration("TriggerMode"), &error), "Off");
    EXPECT_STREQ(arv_gc_enumeration_get_string_value(Enumeration("ExposureAuto"), &error), "Continuous");
    arv_gc_enumeration_set_string_value(Enumeration("ExposureAuto"), "Off", &error);
    EXPECT_NO_GERROR();
    EXPECT_EQ(arv_gc_enumeration_get_int_value(Enumeration("ExposureAuto"), &error), 0);
    arv_gc_enumeration_set_string_value(Enumeration("TriggerMode"), "On", &error);
    EXPECT_NO_GERROR();
    EXPECT_EQ(arv_gc_enumeration_get_int_value(Enumeration("TriggerMode"), &error), 1);
    // The log names the entry and not its number, so this also shows that the value 1 was matched
    // to TriggerMode's own On.
    EXPECT_EQ(scenario->Count("GCWritePort CAM1.port 0x10280 8 TriggerMode=On -> 0"), 1u);
}

TEST_P(AravisTest, FloatsBooleansStringsAndCommands)
{
    ArvGcFloat* exposure = Float("ExposureTime");
    EXPECT_DOUBLE_EQ(arv_gc_float_get_value(exposure, &error), 1000.0);
    EXPECT_DOUBLE_EQ(arv_gc_float_get_min(exposure, &error), 10.0);
    EXPECT_DOUBLE_EQ(arv_gc_float_get_inc(exposure, &error), 10.0);
    arv_gc_float_set_value(exposure, 2500.0, &error);
    EXPECT_NO_GERROR();
    EXPECT_DOUBLE_EQ(arv_gc_float_get_value(exposure, &error), 2500.0);

    ArvGcBoolean* reverse = ARV_GC_BOOLEAN(Node("ReverseX"));
    EXPECT_FALSE(arv_gc_boolean_get_value(reverse, &error));
    arv_gc_boolean_set_value(reverse, TRUE, &error);
    EXPECT_TRUE(arv_gc_boolean_get_value(reverse, &error));
    EXPECT_NO_GERROR();

    EXPECT_STREQ(arv_gc_string_get_value(ARV_GC_STRING(Node("DeviceModelName")), &error), "Aravis Cam");
    EXPECT_NO_GERROR();

    arv_gc_command_execute(ARV_GC_COMMAND(Node("AcquisitionStart")), &error);
    EXPECT_NO_GERROR();
    // A command is a write to its register, logged as "executed" in place of a value.
    EXPECT_EQ(scenario->Count("GCWritePort CAM1.port 0x10300 8 AcquisitionStart executed -> 0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Served, AravisTest, ::testing::Values("plain", "zip"));

}  // namespace
