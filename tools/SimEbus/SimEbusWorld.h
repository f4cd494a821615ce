// World: the loaded scenario with the camera side of its devices and the event queue. One world serves
// every PvSystem of the process: it is read by the first PvSystem::Find after no PvSystem existed, and
// dropped with the last PvSystem (devices and streams still open keep their own device alive).
//
// Threads: g_worldMutex (inside SimEbusSystem.cpp) guards which world is current and the count of
// systems; a world is immutable after loading except for its devices (SimDevice) and m_faultMutex's
// system faults.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimEbusDevice.h"
#include "SimEbusEvents.h"
#include "SimEbusScenario.h"

namespace simebus
{

struct World
{
    SCENARIO scenario;
    std::vector<std::shared_ptr<SimDevice>> devices;  // in scenario order
    std::shared_ptr<EventQueue> events;
    std::mutex faultMutex;
    FAULT_LIST systemFaults;

    std::shared_ptr<SimDevice> Device(const std::string& id) const;
};

// The current world, or null when none is loaded.
std::shared_ptr<World> CurrentWorld();
// The reason the last scenario could not be read ("" when it was).
std::string LoadError();

}  // namespace simebus
