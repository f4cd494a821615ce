// Capture: the start records of the capture-processing plugin.
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "Node/Storage/Storage.h"

// Builds one record per device position, in type and position order, which StartCaptureProcessor
// hands to the plugin as an array.
void Capture::BuildCaptureProcessingStartRecords(std::vector<CAPTURE_PROCESSOR_START_RECORD>& records)
{
    records.clear();
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        const auto type = static_cast<CAPTURE_DEVICE_TYPE>(t);
        const uint32_t positions = PositionCount(type);
        for (uint32_t position = 0; position < positions; ++position)
        {
            CAPTURE_PROCESSOR_START_RECORD record{};
            record.deviceType = type;
            record.globalDeviceID = g_Config.GetGlobalDeviceID(type, position);
            g_Config.GetDeviceInfo(type, position, &record.info);
            // A position without a device still gets a record, with ticksPerSecond and format left
            // at their initial values.
            if (Device* device = m_devices[t][position])
            {
                const uint32_t domain = device->GetClockDomainIndex();
                // A domain index beyond the list leaves the tick rate at its initial value instead
                // of reading past the end.
                if (domain < m_shared.clockDomains.size())
                    record.ticksPerSecond = m_shared.clockDomains[domain].ticksPerSecond;
                device->GetMainParameters(&record.format);
            }
            g_Storage.GetMediaPath_CurrentConfig(record.path, type, record.globalDeviceID);
            records.push_back(record);
        }
    }
}
