// libcapproc_test loaded into a test process (TestProcessorLibrary), with a release callback that
// routes the plugin's hand-backs to the test's own devices (they are not in g_Capture): the test lists
// them in RoutedDevices(), index = global device ID - 1.
//
// Threads: the plugin's release thread calls RouteRelease; the list is guarded by its lock.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "CapProcTestControl.h"
#include "LogLib/Log.h"
#include "Node/Capture/Device.h"
#include "TestSupport.h"
#include "sysport/sysport.h"

namespace capturetest
{

struct RoutedDevices
{
    std::mutex lock;
    std::vector<Device*> devices;

    static RoutedDevices& Get()
    {
        static RoutedDevices routed;
        return routed;
    }
    void Set(std::vector<Device*> list)
    {
        std::lock_guard<std::mutex> guard(lock);
        devices = std::move(list);
    }
};

inline void RouteRelease(CAPTURE_DEVICE_TYPE, uint32_t globalID, FRAME_DESC* frame)
{
    RoutedDevices& routed = RoutedDevices::Get();
    std::lock_guard<std::mutex> guard(routed.lock);
    if (globalID >= 1 && globalID <= routed.devices.size())
        routed.devices[globalID - 1]->ReleaseCaptureBuffer(frame, FRAME_HOLDER_CAPTURE_PROCESSING);
    else
        ADD_FAILURE() << "release for unknown device " << globalID;
}

// libcapproc_test, created with the routing release callback.
class TestProcessorLibrary
{
public:
    TestProcessorLibrary()
    {
        const std::string path = (acqtest::OutputDir() / "libcapproc_test.so").string();
        m_library = OS_LoadLibrary(path.c_str());
        if (!m_library)
            return;
        configure = reinterpret_cast<CAPPROC_TEST_CONFIGURE_FN>(OS_GetProcAddress(m_library, "CapProcTest_Configure"));
        report = reinterpret_cast<CAPPROC_TEST_GET_REPORT_FN>(OS_GetProcAddress(m_library, "CapProcTest_GetReport"));
        m_create =
            reinterpret_cast<CREATE_CAPTURE_PROCESSOR_FN>(OS_GetProcAddress(m_library, CREATE_CAPTURE_PROCESSOR_NAME));
        m_destroy = reinterpret_cast<DESTROY_CAPTURE_PROCESSOR_FN>(
            OS_GetProcAddress(m_library, DESTROY_CAPTURE_PROCESSOR_NAME));
    }
    ~TestProcessorLibrary()
    {
        if (processor)
            m_destroy(processor);
        if (m_library)
            OS_UnloadLibrary(m_library);
    }
    bool Create(const CAPPROC_TEST_SETTINGS& settings)
    {
        if (!m_create || !configure || !report)
            return false;
        configure(&settings);
        processor = m_create(Log, RouteRelease);
        return processor != nullptr;
    }
    // Answers in turn; kept frames handed back within maxKeepMilliseconds.
    bool CreateAnswering(std::initializer_list<int> answers, uint32_t maxKeepMilliseconds, uint32_t seed)
    {
        CAPPROC_TEST_SETTINGS settings{};
        for (int answer : answers)
            if (settings.answerCount < 16)
                settings.answers[settings.answerCount++] = answer;
        settings.maxKeepMilliseconds = maxKeepMilliseconds;
        settings.seed = seed;
        return Create(settings);
    }
    CAPPROC_TEST_REPORT Report()
    {
        CAPPROC_TEST_REPORT seen{};
        report(&seen);
        return seen;
    }

    CaptureProcessor* processor = nullptr;
    CAPPROC_TEST_CONFIGURE_FN configure = nullptr;
    CAPPROC_TEST_GET_REPORT_FN report = nullptr;

private:
    OS_HANDLE m_library = nullptr;
    CREATE_CAPTURE_PROCESSOR_FN m_create = nullptr;
    DESTROY_CAPTURE_PROCESSOR_FN m_destroy = nullptr;
};

}  // namespace capturetest
