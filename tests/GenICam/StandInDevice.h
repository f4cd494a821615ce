// One device of the GenTL producer stand-in opened directly through its entry points, for the tests of
// the GenApi facade and the feature model: the scenario (one GigE interface, device CAM1 with the
// given feature table and keys), the device's remote port and the description its URLs name.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "GenTLTestSupport.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace gentltest
{

class StandInDevice
{
public:
    // Opens CAM1 exclusively; false (with a gtest failure) at the first step that fails.
    bool Open(const std::string& table, const std::string& deviceKeys = "")
    {
        PluginSetHost(acqtest::HarnessLog::Function(), 0);
        acqtest::HarnessLog::Clear();
        scenario = std::make_unique<Scenario>(
            "interface GEV0 tltype=GEV\ndevice CAM1 interface=GEV0 features=cam.txt " + deviceKeys + "\n");
        scenario->AddFile("cam.txt", table);
        producer = std::make_unique<Producer>();
        EXPECT_TRUE(producer->Loaded());
        if (!producer->Loaded() || !producer->Open())
            return false;
        interface = producer->OpenInterface("GEV0");
        EXPECT_NE(interface, nullptr);
        if (!interface)
            return false;
        EXPECT_EQ(gtl().IFOpenDevice(interface, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
        EXPECT_EQ(gtl().DevGetPort(device, &port), GC_ERR_SUCCESS);
        return device && port;
    }
    ~StandInDevice()
    {
        if (producer)
            producer->Close();
    }

    GTL_ENTRY_POINTS& gtl() { return producer->gtl; }

    // The bytes that URL `index` names, and whether they are a ZIP archive.
    std::string Description(uint32_t index = 0, bool* zipped = nullptr)
    {
        char url[256] = {};
        size_t size = sizeof(url);
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gtl().GCGetPortURLInfo(port, index, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
        unsigned long long address = 0, length = 0;
        EXPECT_EQ(std::sscanf(url, "%*[^;];%llx;%llx", &address, &length), 2) << url;
        std::string data(length, '\0');
        size = length;
        EXPECT_EQ(gtl().GCReadPort(port, address, data.data(), &size), GC_ERR_SUCCESS);
        if (zipped)
            *zipped = data.compare(0, 4, "PK\x03\x04") == 0;
        return data;
    }

    std::unique_ptr<Scenario> scenario;
    std::unique_ptr<Producer> producer;
    IF_HANDLE interface = nullptr;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
};

}  // namespace gentltest
