// Producer: the state of the GenTL producer stand-in between GCInitLib and GCCloseLib: the scenario,
// the call log, the transport layer, the interfaces with their device lists, one RemoteDevice per
// scenario device, the open devices with their ports and streams, and the registry that turns every
// handle the producer gave out back into its object (so a stale or foreign handle is refused with
// GC_ERR_INVALID_HANDLE instead of being followed).
//
// Threads: any caller thread. `mutex` guards everything here; an export looks its objects up under it
// and calls a stream's waiting operations after releasing it (it keeps the stream alive through a
// shared pointer). Lock order: `mutex`, then a stream's locks, then the fault lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CallLog.h"
#include "DataStream.h"
#include "GenTLApi.h"
#include "RemoteDevice.h"
#include "Scenario.h"

namespace simgentl
{

struct InterfaceState
{
    size_t index = 0;
    SCENARIO_INTERFACE* profile = nullptr;
    bool open = false;
    unsigned updates = 0;        // IFUpdateDeviceList calls so far
    std::vector<size_t> listed;  // scenario devices in list order, after the last update
};

struct DeviceState
{
    size_t device = 0;  // scenario index
    InterfaceState* owner = nullptr;
    DEVICE_ACCESS_FLAGS flags = DEVICE_ACCESS_NONE;
    std::shared_ptr<RemoteDevice> remote;
    std::shared_ptr<DataStream> stream;
    char port = 0;  // its address is the port handle
};

enum class HandleKind
{
    TransportLayer,
    Interface,
    Device,
    Port,
    Stream,
    Event,
};

struct HANDLE_ENTRY
{
    HandleKind kind;
    std::string name;  // for the call log
    std::shared_ptr<void> object;
};

class Producer
{
public:
    // The one instance, made on first use; Destroy() at unload closes everything and frees it.
    static Producer& Instance();
    static void Destroy();

    std::mutex mutex;
    bool initialized = false;
    SCENARIO scenario;
    CallLog log;
    bool transportLayerOpen = false;
    bool interfacesListed = false;
    char transportLayer = 0;  // its address is the TL handle
    std::vector<std::shared_ptr<InterfaceState>> interfaces;
    std::vector<std::shared_ptr<RemoteDevice>> devices;
    std::unordered_map<void*, HANDLE_ENTRY> handles;

    // The scenario's fault of `call` in `faults`: true (with its code) when this call fails.
    static bool Fails(SCENARIO_FAULTS& faults, const char* call, GC_ERROR* code);

    // Registry of handles.
    void Register(void* handle, HandleKind kind, std::string name, std::shared_ptr<void> object);
    void Unregister(void* handle);
    // The object of a live handle of that kind, or null; `name` (when not null) receives its log name ("?" if none).
    template <typename T>
    std::shared_ptr<T> Lookup(void* handle, HandleKind kind, std::string* name)
    {
        auto found = handles.find(handle);
        if (found == handles.end() || found->second.kind != kind)
        {
            if (name)
                *name = "?";
            return nullptr;
        }
        if (name)
            *name = found->second.name;
        return std::static_pointer_cast<T>(found->second.object);
    }

    // Reads the scenario named by ACQ_SIMGENTL_SCENARIO and makes the interfaces and devices.
    GC_ERROR Initialize();

    // Opening; each registers the new handle.
    void OpenTransportLayer();
    void OpenInterface(InterfaceState& item);
    DEV_HANDLE OpenDevice(InterfaceState& item, size_t device, DEVICE_ACCESS_FLAGS flags);
    DS_HANDLE OpenStream(DeviceState& device, const char* id);
    // Lists the interface's devices anew; true when the list changed.
    bool UpdateDeviceList(InterfaceState& item);
    // The registry's owning pointer of a stream (events keep their stream alive through it).
    std::shared_ptr<void> StreamObject(DataStream& stream);

    // Closing, each with everything below it.
    void CloseStream(DeviceState& device);
    void CloseStream(DataStream& stream);
    void CloseDevice(void* handle);
    void CloseInterface(InterfaceState& item);
    void CloseTransportLayer();
    void CloseLibrary();

    // The listed device of `id` on the interface, or null.
    const SCENARIO_DEVICE* ListedDevice(const InterfaceState& item, const char* id, size_t* index) const;
    // Whether some open device is that scenario device, and how it is opened.
    DeviceState* OpenState(size_t device);

    bool Sloppy() const { return scenario.producer.sloppyStrings; }

private:
    Producer() = default;
};

}  // namespace simgentl
