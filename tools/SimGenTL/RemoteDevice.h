// RemoteDevice: the camera side of one scenario device for as long as the producer is initialised:
// its feature table (the camera's settings persist across opens), the register map of its remote port
// (GenICamXml.h), the URLs of its description and the frame format its stream sends.
//
// Threads: any caller thread. The table has its own mutex; m_mutex guards the built descriptions and
// the commands still executing. No other lock is taken while m_mutex is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FeatureTable.h"
#include "GenICamXml.h"
#include "GenTLApi.h"
#include "PatternGenerator.h"
#include "Scenario.h"

namespace simgentl
{

// What a stream sends, read from the table when acquisition starts.
struct FRAME_SETUP
{
    PATTERN_FORMAT format;
    uint64_t payload = 0;     // bytes of one frame as the device sends it
    double frameRate = 30.0;  // frames per second
    int64_t pixelFormat = 0;  // the PixelFormat entry value (0 without the feature)
};

class RemoteDevice
{
public:
    explicit RemoteDevice(const SCENARIO_DEVICE& profile);

    const SCENARIO_DEVICE& Profile() const { return m_profile; }
    FeatureTable& Table() { return m_table; }

    // Register access; `note` receives what a write did ("Width=640"), for the call log.
    GC_ERROR Read(uint64_t address, void* buffer, size_t size);
    GC_ERROR Write(uint64_t address, const void* buffer, size_t size, std::string* note);

    size_t UrlCount() const { return m_profile.urls.size(); }
    // The text of URL `index` ("Local:<file>;<address>;<size>" and the like).
    std::string Url(size_t index);

    // PayloadSize as the device computes it: Width x Height x bits per pixel / 8 when the table has
    // the three, else the table's PayloadSize (0 without it).
    uint64_t PayloadSize() const;
    FRAME_SETUP FrameSetup() const;

private:
    const std::string& Description();
    const std::string& Bomb();
    // The registers of one feature, as they read now.
    void FeatureBlock(size_t feature, char (&block)[FEATURE_STRIDE]);
    // True when the scenario makes the registers of `feature` fail.
    bool RegisterFails(size_t feature) const;
    std::string Bootstrap();

    const SCENARIO_DEVICE& m_profile;
    FeatureTable m_table;
    std::mutex m_mutex;
    std::string m_description;  // built on first use
    std::string m_bomb;
    std::set<size_t> m_executing;  // stuck commands written
};

}  // namespace simgentl
