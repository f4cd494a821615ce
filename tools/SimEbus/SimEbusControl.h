// Test controls of libebus_sim.so, the eBUS SDK stand-in: the load error of the scenario, the camera
// side of a device (features, faults, event sinks, retrievals, GigE configuration calls) and waiting
// for the event thread. Devices are named by their scenario ID; the controls act on the world the
// current PvSystem objects share (SimEbusWorld.h) and answer 0 / -1 / "" when none is loaded.
//
// Threads: any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // The reason the last scenario could not be read ("" when it was); result: the text's length.
    unsigned SimEbus_LoadError(char* text, unsigned size);

    // A feature's value as text (integers and booleans in decimal, floats %g, enumerations by entry name,
    // strings as they are). 1 when the feature exists.
    int SimEbus_GetFeature(const char* device, const char* name, char* text, unsigned size);
    // Writes a feature as the camera would change it by itself (entry name for enumerations), with the
    // table's coupling and the change reports that follow. 1 when written.
    int SimEbus_SetFeature(const char* device, const char* name, const char* value);
    // Changes a feature's access mode ("RO", "RW", "WO", "NA", "NI") and reports it. 1 when done.
    int SimEbus_SetAccess(const char* device, const char* name, const char* access);

    // Adds (on != 0) or removes failures in the scenario's "fail=" form ("disable*1,queue"); a null or
    // empty device names the system ("find"). 1 when the device exists and the list parses.
    int SimEbus_SetFailure(const char* device, const char* failure, int on);

    // Waits until the event thread has nothing queued or in delivery. 1 when idle.
    int SimEbus_WaitEventsIdle(unsigned timeoutMs);
    // Change reports delivered to sinks so far.
    uint64_t SimEbus_EventsDelivered(void);
    // Sinks registered on the device's connected parameter array (0 when not connected).
    unsigned SimEbus_EventSinkCount(const char* device);

    // 1 when connected / when a stream is open, 0 when not, -1 for an unknown device.
    int SimEbus_IsConnected(const char* device);
    int SimEbus_IsStreamOpen(const char* device);
    // RetrieveBuffer calls on the device's streams so far.
    uint64_t SimEbus_RetrieveCalls(const char* device);
    // Frames the device's streams dropped so far: no buffer was queued, or the link lost them (drop=).
    uint64_t SimEbus_FramesDropped(const char* device);
    // The GigE configuration calls, one line each; result: the full length (copies at most size-1).
    unsigned SimEbus_ConfigurationLog(const char* device, char* text, unsigned size);
    // The device table's write log, one line per write ("SetInt Width=640", "Execute AcquisitionStart",
    // " !" appended when refused); result: the full length.
    unsigned SimEbus_WriteLog(const char* device, char* text, unsigned size);

#ifdef __cplusplus
}
#endif
