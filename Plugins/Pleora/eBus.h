// eBus: the hardware object of libgrab_pleora, one per capture-hardware entry. The entry named "USB"
// (any case) serves USB3 Vision cameras, any other name GigE Vision cameras; the eBUS SDK's PvSystem
// finds them, and each becomes an eBusCamera. There is no grabber clock and no trigger input: the
// cameras synchronise themselves, and every camera is its own time-stamp domain.
//
// Threads: the node's control thread calls every operation (per-camera ones are forwarded by
// CaptureHardwareBase; eBusCamera.h lists the camera's own threads). No lock of its own.
#pragma once

#include <cstdint>

#include "PluginFramework.h"
#include "PvSystem.h"
#include "eBusCamera.h"

class eBus : public CaptureHardwareBase<eBusCamera, 512>
{
public:
    // The factory's object; null for an entry that is not a camera entry.
    static eBus* Create(CONFIGURATION__CAPTURE_HARDWARE* config);

    explicit eBus(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config);
    ~eBus() override;

    // The camera record for a detected device: the entry's only record, else the first whose
    // patterns match the vendor name (the model name is not used).
    CONFIGURATION__CAPTURE_DEVICE__CAMERA* FindCameraConfig(const char* vendor, const char* model) const;

    bool UsbMode() const;
    PvSystem* System() const { return m_system; }

protected:
    bool InitHardware() override;
    void DeInitHardware() override;
    unsigned DetectCameras(unsigned expected) override;

private:
    // Creates the camera for one device that passed the filters; false when it is not created.
    bool AddDetectedCamera(const PvDeviceInfo* info, uint32_t cameraIp, uint32_t hostIp);

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_configuration;
    PvSystem* m_system = nullptr;
};

// "%hhu.%hhu.%hhu.%hhu" into a u32 with the first octet most significant; 0 when it does not parse.
uint32_t ParseIPv4Text(const char* text);
// "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx" into a 48-bit number, first octet most significant; false with
// fewer than six fields.
bool ParseMacText(const char* text, uint64_t* mac);
