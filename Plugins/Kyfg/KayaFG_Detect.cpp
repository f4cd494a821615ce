// Camera discovery: up to two scans of every open grabber, then one KayaCamera per camera that has a
// configuration record and whose camera-control plugin loads.
#include <algorithm>
#include <memory>

#include "KayaFG.h"
#include "KayaFieldText.h"

// Works in two passes: the scans pack the handles of all grabbers one after another into one
// array, then the second pass walks that array in the same grabber order and builds the cameras.
unsigned KayaFG::DetectCameras(unsigned expected)
{
    DeleteAllCameras();
    std::fill(std::begin(m_camerasPerGrabber), std::end(m_camerasPerGrabber), 0u);
    if (m_openCount == 0)
        return FinishDetection(expected);

    // A scan that finds fewer cameras than expected is repeated once: cameras that were just
    // powered may not have answered yet.
    CAMHANDLE handles[CAMERA_TABLE_SIZE];
    for (unsigned scan = 0; scan < 2; ++scan)
    {
        std::fill(std::begin(handles), std::end(handles), 0u);
        unsigned total = 0;
        for (unsigned g = 0; g < m_openCount; ++g)
        {
            const unsigned room = CAMERA_TABLE_SIZE - total;
            // Goes in as the free slots and comes back as the cameras found. The result is limited
            // to 0..room below, so total cannot pass the end of handles.
            int found = static_cast<int>(room);
            if (KYFG_CameraScan(m_grabber[g], handles + total, &found) != FGSTATUS_OK)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Error detecting cameras connected to this device", g + 1);
                // With all counts at zero, SwitchClock has no camera timers to switch after a
                // failed scan.
                std::fill(std::begin(m_camerasPerGrabber), std::end(m_camerasPerGrabber), 0u);
                return 0;
            }
            m_camerasPerGrabber[g] = std::min(static_cast<unsigned>(std::max(found, 0)), room);
            total += m_camerasPerGrabber[g];
        }
        if (total > expected)
            Log(LOG_LEVEL_INFO, "Detected more cameras than expected (%u > %u)", total, expected);
        // With 4 expected, finding 3 leads to the second scan, finding 4 or 5 does not. After the
        // second scan the cameras found are used, however few.
        if (total >= expected)
            break;
    }

    const unsigned wanted = std::min(expected, CAMERA_TABLE_SIZE);
    unsigned position = 0;
    for (unsigned g = 0; g < m_openCount && CameraCount() < wanted; ++g)
    {
        // The master's last timer is the clock for the other grabbers. With four timers, three
        // cameras still get every mode, but a fourth leaves only edge triggers for that grabber.
        const bool edgeOnly =
            static_cast<int>(g) == m_masterGrabber && m_camerasPerGrabber[g] >= g_Timer_Count[m_model[g]];
        const unsigned offered = edgeOnly ? OFFERED_TRIGGER_MODES_EDGE : OFFERED_TRIGGER_MODES;
        for (unsigned i = 0; i < m_camerasPerGrabber[g] && CameraCount() < wanted; ++i)
        {
            const CAMHANDLE handle = handles[position + i];
            // Counts accepted cameras only, so a skipped one leaves no gap: with FirstDeviceID 1
            // and two accepted, the next is 3. The index i passed to Init does count skipped ones.
            const unsigned globalId = m_configuration->FirstDeviceID + CameraCount();
            KYFGCAMERA_INFO info{};
            if (KYFG_CameraInfo(handle, &info) != FGSTATUS_OK)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Error getting cameras %u info", g + 1, globalId);
                continue;
            }
            const FieldText vendor(info.deviceVendorName);
            const FieldText model(info.deviceModelName);
            CONFIGURATION__CAPTURE_DEVICE__CAMERA* record = FindCameraConfig(vendor.c_str(), model.c_str());
            if (!record)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Cannot find configuration for camera %u", g + 1, globalId);
                continue;
            }
            auto camera = std::make_unique<KayaCamera>();
            if (!camera->Init(record, m_grabber[g], m_model[g], m_statType[g], handle, i, globalId, offered,
                              static_cast<CAMERA_SYNC_MODE>(m_configuration->SyncMode)))
            {
                camera->DeInit();
                continue;
            }
            // Must come before AddCamera, while CameraCount() is still the index this camera will
            // get.
            m_timeStampDomain[CameraCount()] = g;
            AddCamera(camera.release());
        }
        // Moves past all handles of this grabber, skipped cameras included: after 3 found on
        // grabber 0, grabber 1 starts at handles[3].
        position += m_camerasPerGrabber[g];
    }
    return FinishDetection(expected);
}
