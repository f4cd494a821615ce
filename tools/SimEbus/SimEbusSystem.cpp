// PvSystem, its interfaces and device information, and the world they present.
#include <cstdlib>

#include "PvSystem.h"
#include "SimEbusWorld.h"

// The objects in `infos` point to those in `infoImpls`. Members are destroyed in reverse order, so
// the pointing objects go first, and the unique_ptrs keep addresses stable while the vectors grow.
struct PvInterfaceImpl
{
    simebus::SCENARIO_INTERFACE profile;
    std::vector<std::unique_ptr<PvDeviceInfoImpl>> infoImpls;
    std::vector<std::unique_ptr<PvDeviceInfo>> infos;
};

// The same order matters here: `interfaces` is destroyed before the `interfaceImpls` it points to,
// and the world outlives both.
struct PvSystemImpl
{
    std::shared_ptr<simebus::World> world;
    std::vector<std::unique_ptr<PvInterfaceImpl>> interfaceImpls;
    std::vector<std::unique_ptr<PvInterface>> interfaces;
};

namespace simebus
{

namespace
{

std::mutex g_worldMutex;
std::shared_ptr<World> g_world;
unsigned g_systems = 0;
std::string g_loadError;

// Reads the scenario named by ACQ_SIMEBUS_SCENARIO (none: a world without interfaces).
std::shared_ptr<World> LoadWorld()
{
    // The caller holds g_worldMutex, which also guards g_loadError.
    auto world = std::make_shared<World>();
    world->events = std::make_shared<EventQueue>();
    g_loadError.clear();
    const char* path = std::getenv("ACQ_SIMEBUS_SCENARIO");
    // A scenario that cannot be read is replaced by an empty one, so nothing half parsed remains.
    // PvSystem::Find then still succeeds but shows no interfaces, and LoadError has the reason.
    if (path && *path && !world->scenario.Load(path, &g_loadError))
        world->scenario = SCENARIO{};
    // The fault counters run down in this copy, so the scenario itself stays as it was read.
    world->systemFaults = world->scenario.systemFaults;
    for (size_t i = 0; i < world->scenario.devices.size(); ++i)
    {
        // One SimDevice is made per scenario entry in the same order, so devices[i] belongs to
        // scenario.devices[i]; World::Device and PvSystem::Find rely on equal indices. Device
        // numbers start at 1, and the host address stays empty unless the interface is a network
        // adapter.
        const SCENARIO_DEVICE& profile = world->scenario.devices[i];
        std::string hostIp;
        for (const SCENARIO_INTERFACE& item : world->scenario.interfaces)
            if (item.id == profile.interfaceId && item.kind == InterfaceKind::Network)
                hostIp = item.ip;
        world->devices.push_back(
            std::make_shared<SimDevice>(profile, static_cast<unsigned>(i + 1), hostIp, world->events));
    }
    return world;
}

}  // namespace

std::shared_ptr<SimDevice> World::Device(const std::string& id) const
{
    for (size_t i = 0; i < scenario.devices.size(); ++i)
        if (scenario.devices[i].id == id)
            return devices[i];
    return nullptr;
}

std::shared_ptr<World> CurrentWorld()
{
    // The shared_ptr is copied under the lock, so the caller's world stays alive even if the last
    // PvSystem goes away meanwhile.
    std::lock_guard<std::mutex> lock(g_worldMutex);
    return g_world;
}

std::string LoadError()
{
    std::lock_guard<std::mutex> lock(g_worldMutex);
    return g_loadError;
}

}  // namespace simebus

// ---- PvSystem ----

PvSystem::PvSystem() : m_impl(new PvSystemImpl)
{
    std::lock_guard<std::mutex> lock(simebus::g_worldMutex);
    ++simebus::g_systems;
}

PvSystem::~PvSystem()
{
    delete m_impl;
    // Declared before the lock so that it is destroyed after it: when the last system goes, the
    // world and its devices are torn down with g_worldMutex already released.
    std::shared_ptr<simebus::World> dropped;
    std::lock_guard<std::mutex> lock(simebus::g_worldMutex);
    if (--simebus::g_systems == 0)
        dropped = std::move(simebus::g_world);
}

PvResult PvSystem::Find()
{
    {
        std::lock_guard<std::mutex> lock(simebus::g_worldMutex);
        if (!simebus::g_world)
            simebus::g_world = simebus::LoadWorld();
        m_impl->world = simebus::g_world;
    }
    simebus::World& world = *m_impl->world;
    {
        // The fault is asked for on every call, also when the interfaces have already been built.
        std::lock_guard<std::mutex> lock(world.faultMutex);
        if (world.systemFaults.Fails("find"))
            return PvResult::Code::GENERIC_ERROR;
    }
    // The interfaces are built once per PvSystem. Later calls keep them, so pointers handed out by
    // GetInterface and GetDeviceInfo stay valid until the system is destroyed.
    if (!m_impl->interfaces.empty())
        return PvResult::Code::OK;
    for (const simebus::SCENARIO_INTERFACE& profile : world.scenario.interfaces)
    {
        auto impl = std::make_unique<PvInterfaceImpl>();
        impl->profile = profile;
        for (size_t i = 0; i < world.scenario.devices.size(); ++i)
        {
            if (world.scenario.devices[i].interfaceId != profile.id)
                continue;
            // The information object holds a shared_ptr to the device, and the PvDeviceInfo made
            // next only points to this object.
            impl->infoImpls.push_back(std::make_unique<PvDeviceInfoImpl>(PvDeviceInfoImpl{world.devices[i]}));
            PvDeviceInfoImpl* info = impl->infoImpls.back().get();
            if (world.scenario.devices[i].gev)
                impl->infos.push_back(std::make_unique<PvDeviceInfoGEV>(info));
            else
                impl->infos.push_back(std::make_unique<PvDeviceInfoUSB>(info));
        }
        if (profile.kind == simebus::InterfaceKind::Network)
            m_impl->interfaces.push_back(std::make_unique<PvNetworkAdapter>(impl.get()));
        else
            m_impl->interfaces.push_back(std::make_unique<PvInterface>(impl.get()));
        m_impl->interfaceImpls.push_back(std::move(impl));
    }
    return PvResult::Code::OK;
}

uint32_t PvSystem::GetInterfaceCount() const
{
    return static_cast<uint32_t>(m_impl->interfaces.size());
}

const PvInterface* PvSystem::GetInterface(uint32_t index) const
{
    return index < m_impl->interfaces.size() ? m_impl->interfaces[index].get() : nullptr;
}

// ---- PvInterface ----

PvInterface::~PvInterface() = default;

PvInterfaceType PvInterface::GetType() const
{
    switch (m_impl->profile.kind)
    {
    case simebus::InterfaceKind::Usb: return PvInterfaceTypeUSBHostController;
    case simebus::InterfaceKind::Network: return PvInterfaceTypeNetworkAdapter;
    default: return PvInterfaceTypeOther;
    }
}

uint32_t PvInterface::GetDeviceCount() const
{
    return static_cast<uint32_t>(m_impl->infos.size());
}

const PvDeviceInfo* PvInterface::GetDeviceInfo(uint32_t index) const
{
    return index < m_impl->infos.size() ? m_impl->infos[index].get() : nullptr;
}

PvString PvNetworkAdapter::GetIPAddress(uint32_t index) const
{
    // An adapter has a single address, at index 0; other indices give an empty string.
    return index == 0 ? PvString(m_impl->profile.ip) : PvString();
}

// ---- PvDeviceInfo ----

PvDeviceInfo::~PvDeviceInfo() = default;

PvString PvDeviceInfo::GetVendorName() const
{
    return PvString(m_impl->device->Profile().vendor);
}

PvString PvDeviceInfo::GetModelName() const
{
    return PvString(m_impl->device->Profile().model);
}

PvString PvDeviceInfo::GetManufacturerInfo() const
{
    return PvString(m_impl->device->Profile().manufacturer);
}

PvString PvDeviceInfo::GetSerialNumber() const
{
    return PvString(m_impl->device->Profile().serial);
}

PvString PvDeviceInfoGEV::GetIPAddress() const
{
    return PvString(m_impl->device->Profile().ip);
}

PvString PvDeviceInfoGEV::GetMACAddress() const
{
    return PvString(m_impl->device->Profile().mac);
}
