// The eBUS SDK's device as libgrab_pleora uses it: connecting, the payload size, stream enabling and
// the device's parameter array; for GigE Vision also the packet size and the stream destination.
//
// Threads: the control thread; the parameter array as PvGenParameter.h says.
#pragma once

#include <cstdint>

#include "PvBase.h"
#include "PvGenParameter.h"
#include "PvSystem.h"

struct PvDeviceImpl;

class PV_API PvDevice
{
public:
    // A PvDeviceGEV for GigE Vision device information; null with the reason in *result.
    static PvDevice* CreateAndConnect(const PvDeviceInfo* info, PvResult* result);
    // Disconnects when connected and deletes the device (null is ignored).
    static void Free(PvDevice* device);

    virtual ~PvDevice();
    PvDevice(const PvDevice&) = delete;
    PvDevice& operator=(const PvDevice&) = delete;

    PvResult Disconnect();
    uint32_t GetPayloadSize();
    PvResult StreamEnable(uint32_t channel = 0);
    PvResult StreamDisable(uint32_t channel = 0);
    PvGenParameterArray* GetParameters();

    explicit PvDevice(PvDeviceImpl* impl) : m_impl(impl) {}

protected:
    PvDeviceImpl* m_impl;
};

class PV_API PvDeviceGEV : public PvDevice
{
public:
    using PvDevice::PvDevice;
    // packetSize 0: the largest size the path carries.
    PvResult NegotiatePacketSize(uint32_t channel = 0, uint32_t packetSize = 0);
    PvResult SetStreamDestination(const PvString& ipAddress, uint16_t port, uint32_t channel = 0);
};
