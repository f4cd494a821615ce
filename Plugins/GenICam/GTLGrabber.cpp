/*
 * Opens the interfaces of the configured type through the CTI and keeps up to GTL_MAX_INTERFACES
 * handles, which DeInitHardware gives up again by closing that same type. m_interfaceType must
 * therefore stay unchanged between the two calls.
 */
#include "GTLGrabber.h"

#include <cstring>

GTLGrabber::GTLGrabber(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, CTI* cti)
    : CaptureHardwareBase(config, MaxDmaBufferRule::Replace, config ? config->MaxDMABuffers : 0),
      m_cameraConfig(config), m_cti(cti), m_entryPoints(cti->EntryPoints()), m_transportLayer(cti->TransportLayer())
{}

GTLGrabber::~GTLGrabber()
{
    // Cameras left in the table go before the interfaces they were found on.
    DeleteAllCameras();
    DeInit();
}

GTLCamera* GTLGrabber::CreateCameraObject()
{
    return new GTLCamera(m_entryPoints);
}

bool GTLGrabber::InitHardware()
{
    // A repeated call keeps the handles it already has.
    if (m_interfaceCount > 0)
        return true;
    // The length is bounded and the terminator written by hand, so a longer configured name is
    // cut.
    const size_t length = strnlen(m_cameraConfig->Interface, sizeof(m_interfaceType) - 1);
    std::memcpy(m_interfaceType, m_cameraConfig->Interface, length);
    m_interfaceType[length] = 0;
    std::vector<void*> handles;
    m_cti->OpenInterface(m_interfaceType, &handles);
    for (void* handle : handles)
    {
        if (m_interfaceCount == GTL_MAX_INTERFACES)
            break;
        m_interfaces[m_interfaceCount++] = handle;
    }
    return m_interfaceCount > 0;
}

void GTLGrabber::DeInitHardware()
{
    if (m_interfaceCount == 0)
        return;
    m_cti->CloseInterface(m_interfaceType);
    std::memset(m_interfaces, 0, sizeof(m_interfaces));
    m_interfaceCount = 0;
}
