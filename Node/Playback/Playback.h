// Playback: plays one stored recording to the client as frame packets on the data stream. Start
// opens the recording and creates a PlaybackCamera (with its own thread) per recorded camera of
// this node; ProcessRequest routes each PLAYBACK_GET_DATA entry to its device (a cancel, an update
// or a new request) or answers it with an end-of-request packet; Stop ends every device.
//
// Threads: Init and DeInit run on the main thread; Start, ProcessRequest and Stop on the network
// (main) thread. Start and Stop hold the start/stop lock; ProcessRequest holds none (the table only
// changes under Start and Stop, on the same thread). Packets go out on the devices' threads.
#pragma once

#include <cstdint>
#include <memory>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "CtrlProtocol.h"

class PlaybackDevice;

class Playback
{
public:
    static constexpr uint32_t DeviceTypes = 2;
    static constexpr uint32_t MaxDevicesPerType = 64;

    Playback();
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Stops and frees any playback device left from before; returns true.
    bool Init();
    // Frees the recording's topology when one is held.
    void DeInit();
    // Opens the recording and starts a device per recorded camera of this node. The node enters
    // PLAYBACK (and says so) even when the recording cannot be found; the result is the lookup's.
    bool Start(const MEDIA_ID* id);
    void ProcessRequest(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, uint64_t requestId, uint64_t start,
                        uint64_t end, uint64_t step, const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t flags);
    void Stop();

    // The device that plays (type, number) here, or null.
    PlaybackDevice* FindDevice(uint32_t type, uint32_t number) const;

    // Where the devices' packets go: the node's data stream, or a test's receiver (installed in the
    // devices' layer).
    using PacketSink = void (*)(const NETWORK_STREAM_PACKET_DESC* packet);
    static void SetPacketSink(PacketSink sink);

private:
    void CreateDevices(uint32_t nodeID);
    // Stops every device before it frees any: a device's end waits for its packets, which may be
    // queued behind another's.
    void DestroyDevices();

    MEDIA_ID m_Id{};
    std::unique_ptr<ClusterTopology> m_pTopology;
    std::unique_ptr<PlaybackDevice> m_Devices[DeviceTypes][MaxDevicesPerType];
};

extern Playback g_Playback;
