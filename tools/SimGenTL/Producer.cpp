/*
 * Keeps the registry of live handles and opens and closes the objects behind them. Initialize
 * loads the scenario and builds the interface and device states; the Open functions then add
 * entries to `handles`, and each Close function first closes what hangs below its object. Those
 * states point into `scenario`, so its vectors must stay unchanged while they exist. Instance,
 * Destroy and Fails lock for themselves; the other functions expect the caller to hold `mutex`.
 */
#include "Producer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simgentl
{

namespace
{

// Guarded by g_instanceMutex. A plain pointer has no destructor, so the producer lives until
// Destroy deletes it.
Producer* g_producer = nullptr;
std::mutex g_instanceMutex;
// Innermost lock: the scenario's fault counters, checked from any thread.
std::mutex g_faultMutex;

}  // namespace

Producer& Producer::Instance()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_producer)
        g_producer = new Producer();
    return *g_producer;
}

void Producer::Destroy()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_producer)
        return;
    {
        // The inner block releases this lock before the delete below, because the mutex is a
        // member of the object being freed.
        std::lock_guard<std::mutex> state(g_producer->mutex);
        g_producer->CloseLibrary();
        g_producer->log.Write("unload");
        g_producer->log.Close();
    }
    delete g_producer;
    g_producer = nullptr;
}

// Each question counts as one call of `call`, so an export must ask once per invocation. The empty
// check comes under the lock too and spares building a string when no faults are set.
bool Producer::Fails(SCENARIO_FAULTS& faults, const char* call, GC_ERROR* code)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    return !faults.calls.empty() && faults.Fails(call, code);
}

// An entry already stored under the same address is replaced.
void Producer::Register(void* handle, HandleKind kind, std::string name, std::shared_ptr<void> object)
{
    handles[handle] = HANDLE_ENTRY{kind, std::move(name), std::move(object)};
}

void Producer::Unregister(void* handle)
{
    handles.erase(handle);
}

GC_ERROR Producer::Initialize()
{
    // Filled as a local, so a file that fails to load leaves the current scenario as it was.
    SCENARIO loaded;
    std::string error;
    const char* path = std::getenv("ACQ_SIMGENTL_SCENARIO");
    // An unset or empty variable is no error: the default-constructed scenario is used.
    if (path && *path && !loaded.Load(path, &error))
    {
        std::fprintf(stderr, "SimGenTL: %s\n", error.c_str());
        return GC_ERR_INVALID_PARAMETER;
    }
    if (!log.Open(loaded.producer.callLog))
    {
        std::fprintf(stderr, "SimGenTL: cannot open the call log '%s'\n", loaded.producer.callLog.c_str());
        return GC_ERR_IO;
    }
    // Moved to its final place before the states are built, since they keep the addresses of its
    // elements.
    scenario = std::move(loaded);
    GC_ERROR code = GC_ERR_SUCCESS;
    if (Fails(scenario.producer.faults, "GCInitLib", &code))
        return code;

    interfaces.clear();
    for (size_t i = 0; i < scenario.interfaces.size(); ++i)
    {
        auto item = std::make_shared<InterfaceState>();
        item->index = i;
        item->profile = &scenario.interfaces[i];
        interfaces.push_back(std::move(item));
    }
    devices.clear();
    for (const SCENARIO_DEVICE& device : scenario.devices)
        devices.push_back(std::make_shared<RemoteDevice>(device));
    initialized = true;
    return GC_ERR_SUCCESS;
}

void Producer::OpenTransportLayer()
{
    transportLayerOpen = true;
    // The handle's object is the producer's own member: registered without ownership.
    Register(&transportLayer, HandleKind::TransportLayer, "TL", std::shared_ptr<void>(&transportLayer, [](void*) {}));
}

// Restarts the update count and the list, so `listedAfter` is counted anew from each opening. The
// registry shares ownership with `interfaces`, so the state outlives the handle.
void Producer::OpenInterface(InterfaceState& item)
{
    item.open = true;
    item.updates = 0;
    item.listed.clear();
    Register(&item, HandleKind::Interface, item.profile->id, interfaces[item.index]);
}

bool Producer::UpdateDeviceList(InterfaceState& item)
{
    ++item.updates;
    std::vector<size_t> listed;
    for (size_t d = 0; d < scenario.devices.size(); ++d)
    {
        const SCENARIO_DEVICE& device = scenario.devices[d];
        // With listedAfter = 2 the device is missing from updates 1 and 2 and appears at the
        // third, when 2 < 3.
        if (device.interfaceId == item.profile->id && device.listedAfter < item.updates)
            listed.push_back(d);
    }
    const bool changed = listed != item.listed;
    item.listed = std::move(listed);
    return changed;
}

// The device and its port are two handles to one DeviceState. Both entries own it, which keeps the
// address of `port` valid while either is registered.
DEV_HANDLE Producer::OpenDevice(InterfaceState& item, size_t index, DEVICE_ACCESS_FLAGS flags)
{
    auto device = std::make_shared<DeviceState>();
    device->device = index;
    device->owner = &item;
    device->flags = flags;
    device->remote = devices[index];
    const std::string& id = scenario.devices[index].id;
    Register(device.get(), HandleKind::Device, id, device);
    Register(&device->port, HandleKind::Port, id + ".port", device);
    return device.get();
}

DS_HANDLE Producer::OpenStream(DeviceState& device, const char* id)
{
    // The callback keeps this address, not a copy, so the stream's calls use up the same counters
    // as the device's.
    SCENARIO_FAULTS* faults = &scenario.devices[device.device].faults;
    device.stream = std::make_shared<DataStream>(
        device.remote, scenario.devices[device.device].id + "." + id,
        [faults](const char* call, GC_ERROR* code) { return Producer::Fails(*faults, call, code); });
    Register(device.stream.get(), HandleKind::Stream, device.stream->Name(), device.stream);
    return device.stream.get();
}

std::shared_ptr<void> Producer::StreamObject(DataStream& stream)
{
    auto found = handles.find(&stream);
    return found != handles.end() ? found->second.object : nullptr;
}

// Finds the owning device first, because the device's own pointer has to be cleared as well.
void Producer::CloseStream(DataStream& stream)
{
    for (const auto& [handle, entry] : handles)
        if (entry.kind == HandleKind::Device)
        {
            auto* device = static_cast<DeviceState*>(entry.object.get());
            if (device->stream.get() == &stream)
            {
                // This erases entries from `handles`, so the search must end here.
                CloseStream(*device);
                return;
            }
        }
}

void Producer::CloseStream(DeviceState& device)
{
    if (!device.stream)
        return;
    // The event handle is obtained from the stream, so it is unregistered while the stream still
    // exists. Both handles are gone before Close runs, and a caller with a StreamObject pointer
    // keeps the object alive past the reset.
    Unregister(device.stream->EventHandle());
    Unregister(device.stream.get());
    device.stream->Close();
    device.stream.reset();
}

void Producer::CloseDevice(void* handle)
{
    auto found = handles.find(handle);
    if (found == handles.end() || found->second.kind != HandleKind::Device)
        return;
    // An owning copy: erasing the entries below would otherwise free the state while it is in use.
    auto device = std::static_pointer_cast<DeviceState>(found->second.object);
    CloseStream(*device);
    Unregister(&device->port);
    Unregister(handle);
}

void Producer::CloseInterface(InterfaceState& item)
{
    // Collected first, since CloseDevice erases from `handles` and must not do so during the
    // iteration.
    std::vector<void*> open;
    for (const auto& [handle, entry] : handles)
        if (entry.kind == HandleKind::Device && static_cast<DeviceState*>(entry.object.get())->owner == &item)
            open.push_back(handle);
    for (void* handle : open)
        CloseDevice(handle);
    Unregister(&item);
    item.open = false;
}

void Producer::CloseTransportLayer()
{
    for (const auto& item : interfaces)
        if (item->open)
            CloseInterface(*item);
    Unregister(&transportLayer);
    transportLayerOpen = false;
    interfacesListed = false;
}

// Works from any state, even after a failed Initialize, because closing what is not open does
// nothing. Dropping `devices` also drops the camera settings.
void Producer::CloseLibrary()
{
    CloseTransportLayer();
    handles.clear();
    interfaces.clear();
    devices.clear();
    initialized = false;
}

// A device the scenario has but the last update did not list is not found. `index` is written only
// on a match.
const SCENARIO_DEVICE* Producer::ListedDevice(const InterfaceState& item, const char* id, size_t* index) const
{
    if (!id)
        return nullptr;
    for (size_t device : item.listed)
        if (scenario.devices[device].id == id)
        {
            *index = device;
            return &scenario.devices[device];
        }
    return nullptr;
}

// The pointer is owned by the registry and is good until that device is closed.
DeviceState* Producer::OpenState(size_t device)
{
    for (const auto& [handle, entry] : handles)
        if (entry.kind == HandleKind::Device)
        {
            auto* state = static_cast<DeviceState*>(entry.object.get());
            if (state->device == device)
                return state;
        }
    return nullptr;
}

}  // namespace simgentl
