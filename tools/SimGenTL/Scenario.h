// Scenario: what the GenTL producer stand-in (libsimgentl.cti) presents, read from the text file that
// ACQ_SIMGENTL_SCENARIO names when GCInitLib runs (no variable: a producer without interfaces).
//
// One item per line, '#' starts a comment, values with blanks in double quotes:
//   producer key=value ...
//       vendor= model= tltype=      what GCGetInfo answers (defaults "SimGenTL", "GenTL producer
//                                   stand-in", "Mixed")
//       calllog=<file>              append one line per call to this file
//       sloppystrings=1             a string longer than the caller's buffer fills it without a
//                                   terminator and the call succeeds (default: GC_ERR_BUFFER_TOO_SMALL)
//       fail=<faults>               GCInitLib, TLOpen, GCGetInfo, TLUpdateInterfaceList, TLGetNumInterfaces
//   interface <ID> key=value ...    interfaces in TLGetInterfaceID order
//       tltype=GEV|U3V|CXP|PCI|Custom|Mixed|...  display="..."
//       fail=<faults>               id (TLGetInterfaceID), info (TLGetInterfaceInfo), open
//                                   (TLOpenInterface), display (IFGetInfo), update
//                                   (IFUpdateDeviceList), count (IFGetNumDevices)
//   device <ID> interface=<ID> key=value ...   devices in list order of their interface
//       vendor= model= serial= tltype=   (defaults "SimVendor", "SimCam", the ID, the interface's type)
//       access=<0..6>               DEVICE_INFO_ACCESS_STATUS (default 1, or 4 when busy)
//       busy=1                      opened elsewhere: exclusive and control opens fail (-1004)
//       notready=<n>|always         IFGetDeviceID answers GC_ERR_NOT_AVAILABLE n times (or always)
//       listedafter=<n>             the device is listed from the n+1-th IFUpdateDeviceList on
//       mac=aa:bb:cc:dd:ee:ff       GigE bootstrap MAC at remote-port address 8
//       features=<file>             feature table (tools/SimCamera format, relative to the scenario
//                                   file); default: a small Mono8 camera
//       xml=plain|zip               how the description is served (default plain)
//       xmlfile=<file>              the description served is this file as it is (relative to the
//                                   scenario file) instead of one made from the feature table, which
//                                   still gives the frames
//       urls=<list>                 the port URLs, comma-separated, in order: xml (the description),
//                                   other (a URL of another scheme), bomb (a ZIP inflating beyond
//                                   64 MiB), size:<bytes> (a Local URL of the description's address
//                                   with that size); default xml
//       timestamp=none|interface|device|both   who answers DEVICE_INFO_TIMESTAMP_FREQUENCY
//       tsfrequency=<hz>            ticks per second of BUFFER_INFO_TIMESTAMP (default 1000000000)
//       nstimestamps=1              BUFFER_INFO_TIMESTAMP_NS is answered
//       announcemin=<n> alignment=<n>   STREAM_INFO_BUF_ANNOUNCE_MIN / _BUF_ALIGNMENT (0: not answered)
//       baseoffset=<n>              buffers the producer allocates start n bytes (at most 4096) past
//                                   their aligned allocation
//       payload=reported|none|<bytes>   STREAM_INFO_PAYLOAD_SIZE: the PayloadSize feature, not
//                                   answered, or a fixed value
//       eventsize=<n>               bytes of NEW_BUFFER event data delivered (16, or fewer)
//       fill=0                      frames are not written (buffers keep their bytes)
//       framestep=<n>               frame k holds the pattern generator's frame k x n (default 1): the
//                                   samples of deep formats then change in their top bits too
//       garbage=<items>             buffer information that makes no sense, comma-separated: filled
//                                   (BUFFER_INFO_SIZE_FILLED far beyond the buffer), user (the user
//                                   pointer of the event and of BUFFER_INFO_USER_PTR names no buffer),
//                                   timestamp (timestamps jump about)
//       stuck=<Name,...>            commands whose register never clears
//       failregisters=<Name,...>    reads and writes of these features' registers fail (GC_ERR_IO)
//       fail=<faults>               id, access, vendor, model, serial, tltype, timestamp (the
//                                   IFGetDeviceInfo items), openex, openro (IFOpenDevice), port,
//                                   read, write, numurls, urlinfo, porturl, portinfo, devinfo,
//                                   streams, streamid, openstream, announce, alloc, flush, queue,
//                                   start, stop, event (EventGetData), bufferinfo, streaminfo
// <faults> is a comma-separated list of <call>[=<code>][*<count>][@<after>]: the call answers the
// error code (default GC_ERR_ERROR) `count` times (default: always) once `after` calls succeeded.
//
// Threads: parsed once by GCInitLib; the fault counters change on every checked call (Producer
// guards them).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GenTLApi.h"

struct SCENARIO_FAULT
{
    GC_ERROR code = GC_ERR_ERROR;
    uint64_t count = UINT64_MAX;
    uint64_t after = 0;
    uint64_t calls = 0;  // calls checked so far
};

// Faults by call name. Fails() counts the call and answers whether it fails.
struct SCENARIO_FAULTS
{
    std::map<std::string, SCENARIO_FAULT> calls;

    bool Fails(const std::string& call, GC_ERROR* code);
};

struct SCENARIO_PRODUCER
{
    std::string vendor = "SimGenTL";
    std::string model = "GenTL producer stand-in";
    std::string tlType = "Mixed";
    std::string callLog;
    bool sloppyStrings = false;
    SCENARIO_FAULTS faults;
};

struct SCENARIO_INTERFACE
{
    std::string id;
    std::string tlType = "GEV";
    std::string displayName;
    SCENARIO_FAULTS faults;
};

enum class TimestampSource
{
    None,
    Interface,
    Device,
    Both,
};

enum class PayloadReport
{
    Feature,  // the PayloadSize feature
    None,     // not answered
    Fixed,
};

struct SCENARIO_DEVICE
{
    std::string id;
    std::string interfaceId;
    std::string vendor = "SimVendor";
    std::string model = "SimCam";
    std::string serial;
    std::string tlType;
    int32_t access = DEVICE_ACCESS_STATUS_READWRITE;
    bool busy = false;
    unsigned listedAfter = 0;
    uint64_t mac = 0;
    std::string featuresText;  // the feature table itself
    bool zipped = false;
    std::string descriptionText;  // xmlfile: served instead of the generated description
    std::vector<std::string> urls{"xml"};
    TimestampSource timestampSource = TimestampSource::None;
    uint64_t timestampFrequency = 1000000000;
    bool nsTimestamps = false;
    uint64_t announceMin = 0;
    uint64_t alignment = 0;
    uint64_t baseOffset = 0;
    PayloadReport payload = PayloadReport::Feature;
    uint64_t fixedPayload = 0;
    unsigned eventSize = sizeof(EVENT_NEW_BUFFER_DATA);
    bool fill = true;
    uint64_t frameStep = 1;
    std::set<std::string> garbage;
    std::set<std::string> stuckCommands;
    std::set<std::string> failRegisters;
    SCENARIO_FAULTS faults;
};

struct SCENARIO
{
    std::string directory;  // of the scenario file; relative paths start here
    SCENARIO_PRODUCER producer;
    std::vector<SCENARIO_INTERFACE> interfaces;
    std::vector<SCENARIO_DEVICE> devices;

    // False with a message naming the line and what is wrong.
    bool Parse(const std::string& text, const std::string& directory, std::string* error);
    bool Load(const std::string& path, std::string* error);
};

// The small camera of a device without a feature table.
extern const char* const SIMGENTL_DEFAULT_FEATURES;
