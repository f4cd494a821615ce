// SimEbusScenario: what the eBUS SDK stand-in (libebus_sim.so) presents, read from the text file that
// ACQ_SIMEBUS_SCENARIO names when a PvSystem first looks for devices (no variable: no interfaces).
//
// One item per line, '#' starts a comment, values with blanks in double quotes:
//   system fail=<faults>              find (PvSystem::Find)
//   interface <ID> type=network|usb|other ip=<text>
//       network adapters carry the IP address that GigE streams are sent to (default 10.0.0.1)
//   device <ID> interface=<ID> key=value ...   devices in the order of their interface
//       kind=gev|usb                  device information kind (default: gev on a network adapter,
//                                     usb elsewhere)
//       vendor= manufacturer= model= serial=   (defaults "SimVendor", "Sim manufacturer", "SimCam", ID)
//       mac= ip=                      GigE texts, reported as written (a malformed MAC too; defaults
//                                     "02:00:00:00:00:<n>" and "10.0.0.<n + 100>", n counting devices from 1)
//       features=<file>               feature table (tools/SimCamera format, relative to the scenario
//                                     file); default: a small Mono8 camera with vendor, model and serial
//       queuemax=<n>                  GetQueuedBufferMaximum (default 64)
//       payload=<bytes>               what GetPayloadSize answers instead of the features' size
//       hwtimestamps=0|1              the stream offers device time stamps: TimestampSourcePreferred and
//                                     ...Effective exist and "Hardware" takes effect (default 1 for usb,
//                                     0 for gev, whose streams then lack both features)
//       stuck=<Name,...>              commands that execute but never report done
//       imageerror=<n>                every n-th frame comes back with IMAGE_ERROR (ResultImageError
//                                     counts them)
//       drop=<n>                      every n-th frame is lost on the link: its block ID is skipped and
//                                     it counts with the frames dropped
//       frames=<n>                    each acquisition makes n frames and then none (default: no end)
//       fail=<faults>                 connect, parameters (GetParameters), payload, stream (CreateAndOpen),
//                                     packetsize, destination, enable, disable, queue, retrieve (fails at
//                                     once), type:<Name>, category:<Name>, othertype:<Name>,
//                                     entrycount:<Name>, name:<Name> (the parameter's GetType,
//                                     GetCategory, a type outside the six kinds, GetEntriesCount, GetName)
// <faults> is a comma-separated list of <call>[*<count>]: the call fails `count` times (default: always).
//
// Threads: parsed once per load; the fault counters are guarded by their owner.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace simebus
{

// Calls that fail, with the number of failures still to come.
struct FAULT_LIST
{
    std::map<std::string, uint64_t> remaining;

    // Counts one failure of `call` and answers whether it fails now.
    bool Fails(const std::string& call);
    void Set(const std::string& call, bool on, uint64_t count = UINT64_MAX);
    // Adds (on) or removes the faults of a "<call>[*<count>],..." list; false when it does not parse.
    bool Apply(const std::string& list, bool on);
};

enum class InterfaceKind
{
    Usb,
    Network,
    Other,
};

struct SCENARIO_INTERFACE
{
    std::string id;
    InterfaceKind kind = InterfaceKind::Network;
    std::string ip = "10.0.0.1";
};

struct SCENARIO_DEVICE
{
    std::string id;
    std::string interfaceId;
    bool gev = true;
    std::string vendor = "SimVendor";
    std::string manufacturer = "Sim manufacturer";
    std::string model = "SimCam";
    std::string serial;
    std::string mac;
    std::string ip;
    std::string featuresText;
    uint32_t queueMax = 64;
    uint64_t payload = 0;  // 0: from the features
    bool hwTimestamps = false;
    std::set<std::string> stuckCommands;
    uint64_t imageErrorEvery = 0;
    uint64_t dropEvery = 0;
    uint64_t frameCount = 0;  // 0: no end
    FAULT_LIST faults;
};

struct SCENARIO
{
    FAULT_LIST systemFaults;
    std::vector<SCENARIO_INTERFACE> interfaces;
    std::vector<SCENARIO_DEVICE> devices;

    // False with a message naming the line and what is wrong.
    bool Parse(const std::string& text, const std::string& directory, std::string* error);
    bool Load(const std::string& path, std::string* error);
};

// The camera of a device without a feature table.
extern const char* const SIMEBUS_DEFAULT_FEATURES;

}  // namespace simebus
