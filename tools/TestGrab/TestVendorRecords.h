// Camera records get their vendor patterns from the capture catalogue, which knows no test hardware:
// libgrab_test's cameras ("TestVendor Inc") find their records by this pattern once it is filled in.
#pragma once

#include <cstdio>

#include "Node/Config/Config.h"

inline void GiveCameraRecordsTestVendorPattern(Config& config)
{
    for (CONFIGURATION__CAPTURE_HARDWARE* entry : *config.GetCaptureConfig(CAPTURE_DEVICE_TYPE__CAMERA))
        for (CONFIGURATION__CAPTURE_DEVICE__CAMERA* record :
             static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry)->Cameras)
            if (record->VendorPatterns[0] == 0)
                std::snprintf(record->VendorPatterns, sizeof(record->VendorPatterns), "TestVendor");
}
