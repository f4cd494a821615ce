// Parameter-test tools:
// - TableHardware: a scripted CaptureHardware serving one camera from a table the test builds. It
//   logs the IDs of every SetDeviceParameters call and the frame accumulations asked, can refuse sets,
//   make parameters unreadable and report the changes of a set through the update callback, as
//   cameras do.
// - ProbeCamera: a Camera with test access to its table, state and timestamp figures.
//
// Threads: the test thread only.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Copied.h"
#include "FramePathTestSupport.h"
#include "ScriptedTable.h"

namespace capturetest
{

class TableHardware : public StubHardware
{
public:
    explicit TableHardware(std::vector<DEVICE_PARAMETER_DESC> parameters) : table(std::move(parameters)) {}

    bool QueryDeviceParameters(unsigned, std::vector<DEVICE_PARAMETER_DESC>** parameters) override
    {
        *parameters = &table;
        return true;
    }
    bool GetDeviceParameter(unsigned, DEVICE_PARAMETER__SETTING* setting) override
    {
        const uint32_t id = setting->id;
        if (id >= table.size() || table[id].kind != DPK_PARAMETER || unreadable.count(id))
            return false;
        setting->value = table[id].value.Load();
        return true;
    }
    bool SetDeviceParameters(unsigned, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        std::vector<uint32_t> ids;
        for (unsigned i = 0; i < count; ++i)
            ids.push_back(Copied(settings[i].id));
        sends.push_back(ids);
        if (refuseSets)
            return false;
        std::vector<unsigned> changed;
        for (unsigned i = 0; i < count; ++i)
            if (settings[i].id < table.size())
            {
                table[settings[i].id].value.Store(settings[i].value);
                changed.push_back(Copied(settings[i].id));
            }
        if (reportChanges && updateCallback)
            updateCallback(updateContext, &changed);
        return true;
    }
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned, unsigned id) override
    {
        return id < table.size() ? static_cast<DEVICE_PARAMETER_SEMANTIC>(table[id].semantic) : SEMANTIC_NONE;
    }
    bool RegisterParameterUpdateCallback(unsigned, PARAMETER_UPDATE_CALLBACK callback, void* context) override
    {
        updateCallback = callback;
        updateContext = context;
        return true;
    }
    bool SetFrameAccumulation(unsigned, unsigned* frames) override
    {
        accumulationsAsked.push_back(*frames);
        if (accumulationFails)
            return false;
        if (pluginAccumulation)
            *frames = pluginAccumulation;
        return true;
    }
    unsigned GetFrameSize(unsigned) override { return frameSize; }
    unsigned GetPaddedFrameSize(unsigned) override { return frameSize; }

    std::vector<DEVICE_PARAMETER_DESC> table;
    std::vector<std::vector<uint32_t>> sends;
    std::vector<unsigned> accumulationsAsked;
    std::set<uint32_t> unreadable;
    bool refuseSets = false;
    bool reportChanges = false;
    bool accumulationFails = false;
    unsigned pluginAccumulation = 0;  // 0: the plugin keeps the count asked
    uint32_t frameSize = 4096;
    PARAMETER_UPDATE_CALLBACK updateCallback = nullptr;
    void* updateContext = nullptr;
};

class ProbeCamera : public Camera
{
public:
    ProbeCamera(TableHardware* hardware, CAPTURE_SHARED* shared, uint32_t localIndex = 0)
        : Camera(localIndex, hardware, 0, shared)
    {}
    std::vector<DEVICE_PARAMETER_DESC>& Table() { return *m_parameterTable; }
    const uint32_t* Map() const { return m_semanticMap; }
    void SetMinimumInterval(uint64_t interval) { m_minimumInterval = interval; }
    void SetImageFrameRate(float rate)
    {
        UpdateImageFormat([&](IMAGE_FORMAT& format) { format.FrameRate = rate; });
    }
};

// The basic table with an exposure time (writable, applied at once) and more records a test adds.
inline std::vector<DEVICE_PARAMETER_DESC> CameraTable(std::vector<DEVICE_PARAMETER_DESC> more = {})
{
    std::vector<DEVICE_PARAMETER_DESC> table = scripted::BasicCameraTable("Probe");
    table.push_back(scripted::Float("ExposureTime", SEMANTIC_EXPOSURE, 5000.0, 10.0, 1000000.0, 1.0));
    table[0].children.push_back(static_cast<unsigned>(table.size() - 1));
    for (DEVICE_PARAMETER_DESC& record : more)
    {
        table.push_back(std::move(record));
        if (table.back().kind != DPK_ENTRY)
            table[0].children.push_back(static_cast<unsigned>(table.size() - 1));
    }
    return table;
}
inline constexpr uint32_t ExposureID = scripted::BASIC_COUNT;
inline constexpr uint32_t FirstExtraID = scripted::BASIC_COUNT + 1;

inline std::string Hex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace capturetest
