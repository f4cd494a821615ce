/*
 * Registers a GObject subclass of ArvDevice and fills in its four access methods, so that aravis
 * reaches memory through an IPort. Register access is turned into memory access of four bytes, and
 * both directions end in Report, which maps the port's result to a GError. The type is registered
 * when PortDeviceNew first needs it.
 */
#include "PortDevice.h"

#include <cstdio>

namespace
{

// The parent must be the first member: GObject treats a pointer to the instance as a pointer to
// its parent, and the casts below depend on that.
struct AcqPortDevice
{
    ArvDevice parent;
    GenApi::IPort* port;
};

struct AcqPortDeviceClass
{
    ArvDeviceClass parent_class;
};

// Zero is success; any other result becomes the error code unchanged. Result -1 for 4 bytes at
// 0x1000 reads "port read of 4 bytes at 0x1000 failed (-1)".
gboolean Report(int result, const char* operation, guint64 address, guint32 size, GError** error)
{
    if (result == 0)
        return TRUE;
    g_set_error(error, PortDeviceErrorQuark(), result, "port %s of %u bytes at 0x%llx failed (%d)", operation, size,
                static_cast<unsigned long long>(address), result);
    return FALSE;
}

gboolean ReadMemory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    GenApi::IPort* port = reinterpret_cast<AcqPortDevice*>(device)->port;
    return Report(port->Read(buffer, static_cast<int64_t>(address), size), "read", address, size, error);
}

gboolean WriteMemory(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    GenApi::IPort* port = reinterpret_cast<AcqPortDevice*>(device)->port;
    return Report(port->Write(buffer, static_cast<int64_t>(address), size), "write", address, size, error);
}

gboolean ReadRegister(ArvDevice* device, guint64 address, guint32* value, GError** error)
{
    return ReadMemory(device, address, sizeof(*value), value, error);
}

gboolean WriteRegister(ArvDevice* device, guint64 address, guint32 value, GError** error)
{
    return WriteMemory(device, address, sizeof(value), &value, error);
}

// GObject calls this once, before the first instance exists; methods not set here keep what
// ArvDevice provides.
void ClassInit(gpointer klass, gpointer)
{
    ArvDeviceClass* device = ARV_DEVICE_CLASS(klass);
    device->read_memory = ReadMemory;
    device->write_memory = WriteMemory;
    device->read_register = ReadRegister;
    device->write_register = WriteRegister;
}

// Every copy of this code in a process (the plugin, a test program that links the same sources)
// registers a type of its own: GObject type names are global, and each type must point at code
// that stays loaded with it.
GType PortDeviceType()
{
    // The static initialiser registers the type once, even with several threads; GObject refuses a
    // second registration of the same name.
    static const GType type = [] {
        char name[64];
        // The function's address differs between loaded copies of this code, which keeps the names
        // apart.
        std::snprintf(name, sizeof(name), "AcqPortDevice%p", reinterpret_cast<void*>(&ClassInit));
        GTypeInfo info{};
        info.class_size = sizeof(AcqPortDeviceClass);
        info.class_init = ClassInit;
        info.instance_size = sizeof(AcqPortDevice);
        return g_type_register_static(ARV_TYPE_DEVICE, name, &info, GTypeFlags(0));
    }();
    return type;
}

}  // namespace

GQuark PortDeviceErrorQuark()
{
    // Equal strings give the same quark throughout the process.
    static const GQuark quark = g_quark_from_string("acq-genicam-port-error");
    return quark;
}

ArvDevice* PortDeviceNew(GenApi::IPort* port)
{
    auto* device = static_cast<AcqPortDevice*>(g_object_new(PortDeviceType(), nullptr));
    device->port = port;
    return ARV_DEVICE(device);
}
