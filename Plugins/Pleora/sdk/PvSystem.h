// The eBUS SDK's device discovery as libgrab_pleora uses it: the system, its interfaces (network
// adapters, USB host controllers, others) and the information of the devices found on them.
//
// Threads: the control thread. Interfaces and device information belong to the PvSystem and stay
// valid until it is deleted.
#pragma once

#include <cstdint>

#include "PvBase.h"

struct PvSystemImpl;
struct PvInterfaceImpl;
struct PvDeviceInfoImpl;

class PV_API PvDeviceInfo
{
public:
    virtual ~PvDeviceInfo();
    PvDeviceInfo(const PvDeviceInfo&) = delete;
    PvDeviceInfo& operator=(const PvDeviceInfo&) = delete;

    PvString GetVendorName() const;
    PvString GetModelName() const;
    PvString GetManufacturerInfo() const;
    PvString GetSerialNumber() const;

    explicit PvDeviceInfo(PvDeviceInfoImpl* impl) : m_impl(impl) {}
    PvDeviceInfoImpl* Impl() const { return m_impl; }

protected:
    PvDeviceInfoImpl* m_impl;
};

// A GigE Vision device; addresses as text ("192.168.1.20", "00:11:22:33:44:55").
class PV_API PvDeviceInfoGEV : public PvDeviceInfo
{
public:
    using PvDeviceInfo::PvDeviceInfo;
    PvString GetIPAddress() const;
    PvString GetMACAddress() const;
};

// A USB3 Vision device.
class PV_API PvDeviceInfoUSB : public PvDeviceInfo
{
public:
    using PvDeviceInfo::PvDeviceInfo;
};

class PV_API PvInterface
{
public:
    virtual ~PvInterface();
    PvInterface(const PvInterface&) = delete;
    PvInterface& operator=(const PvInterface&) = delete;

    PvInterfaceType GetType() const;
    uint32_t GetDeviceCount() const;
    const PvDeviceInfo* GetDeviceInfo(uint32_t index) const;

    explicit PvInterface(PvInterfaceImpl* impl) : m_impl(impl) {}

protected:
    PvInterfaceImpl* m_impl;
};

class PV_API PvNetworkAdapter : public PvInterface
{
public:
    using PvInterface::PvInterface;
    // Address `index` of the adapter as text; empty beyond the last.
    PvString GetIPAddress(uint32_t index) const;
};

class PV_API PvSystem
{
public:
    PvSystem();
    ~PvSystem();
    PvSystem(const PvSystem&) = delete;
    PvSystem& operator=(const PvSystem&) = delete;

    // Looks for interfaces and devices; earlier interface and device objects stay valid.
    PvResult Find();
    uint32_t GetInterfaceCount() const;
    const PvInterface* GetInterface(uint32_t index) const;

private:
    PvSystemImpl* m_impl;
};
