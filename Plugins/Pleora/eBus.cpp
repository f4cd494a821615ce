// eBus: creation, the SDK system and the camera records.
#include "eBus.h"

#include <strings.h>

#include <cstdio>

eBus* eBus::Create(CONFIGURATION__CAPTURE_HARDWARE* config)
{
    // The type test is what makes the downcast below valid, and the null test has to come before
    // it.
    if (!config || config->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
    {
        Log(LOG_LEVEL_ERROR, "grab_pleora serves camera entries only");
        return nullptr;
    }
    // The node hands the camera form of the entry for camera hardware.
    return new eBus(static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(config));
}

eBus::eBus(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config)
    : CaptureHardwareBase(config, MaxDmaBufferRule::Replace, config->MaxDMABuffers), m_configuration(config)
{}

eBus::~eBus()
{
    // Called here because a virtual call made from the base destructor would no longer reach this
    // class's DeInitHardware.
    DeInit();
}

bool eBus::InitHardware()
{
    // A repeated call keeps the existing system, since cameras hold device information that
    // belongs to it.
    if (!m_system)
        m_system = new PvSystem;
    Log(LOG_LEVEL_ALWAYS, "Initialized eBus");
    return true;
}

void eBus::DeInitHardware()
{
    // Device information belongs to the system: its cameras go first.
    DeleteAllCameras();
    delete m_system;
    // Cleared so that a later InitHardware creates a new system and a second pass deletes only
    // null.
    m_system = nullptr;
}

bool eBus::UsbMode() const
{
    return strcasecmp(m_configuration->Name, "USB") == 0;
}

CONFIGURATION__CAPTURE_DEVICE__CAMERA* eBus::FindCameraConfig(const char* vendor, const char*) const
{
    // The leading :: is needed: the member of the same name hides the free function.
    return ::FindCameraConfig(m_configuration, vendor, CameraConfigMatch::SingleRecordShortcut);
}

uint32_t ParseIPv4Text(const char* text)
{
    unsigned char octets[4] = {};
    if (!text || std::sscanf(text, "%hhu.%hhu.%hhu.%hhu", &octets[0], &octets[1], &octets[2], &octets[3]) != 4)
        return 0;
    return (uint32_t(octets[0]) << 24) | (uint32_t(octets[1]) << 16) | (uint32_t(octets[2]) << 8) | octets[3];
}

bool ParseMacText(const char* text, uint64_t* mac)
{
    unsigned char octets[6] = {};
    if (!text || std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &octets[0], &octets[1], &octets[2], &octets[3],
                             &octets[4], &octets[5]) != 6)
        return false;
    uint64_t value = 0;
    // Each pass moves the earlier octets up by 8 bits, so "00:11:22:33:44:55" becomes
    // 0x001122334455. *mac is written only after all six fields were read.
    for (unsigned char octet : octets)
        value = (value << 8) | octet;
    *mac = value;
    return true;
}
