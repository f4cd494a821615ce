// A feature-table camera driven through a camera-control object as a capture plugin drives it: a
// camera-control plugin (libcamctl_generic unless another is named) loaded by name through
// CameraControlPlugin, or (for trigger capabilities and make-like steps, which the generic plugin does
// not have) a class derived from GenericCamera.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraControlPlugin.h"
#include "FeatureTables.h"
#include "GenericCamera.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"
#include "SimCamera.h"

namespace camtest
{

using acqtest::HarnessLog;

// A GenericCamera with a trigger capability and a hook that runs before semantic generation, the way
// a make's class adds its steps.
class MakeCamera : public GenericCamera
{
public:
    MakeCamera(unsigned id, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
               CAMERA_INTERFACE_INFO* info, unsigned capability)
        : GenericCamera(id, access, parameters, info)
    {
        m_triggerMask = capability;
    }
    bool GenerateParametersSemantic() override
    {
        if (beforeGeneration)
            beforeGeneration(*this);
        if (!GenericCamera::GenerateParametersSemantic())
            return false;
        if (afterGeneration)
            afterGeneration(*this);
        return true;
    }
    std::function<void(MakeCamera&)> beforeGeneration;
    std::function<void(MakeCamera&)> afterGeneration;

    using GenericCamera::FormatLists;
    using GenericCamera::MoveToNewParent;
    using GenericCamera::UpdateSemanticMapping;
    void Seed(unsigned semantic, unsigned id) { m_semanticMap[semantic] = id; }
    double MaxFrameRate() const { return m_maxFrameRate; }
    double MaxExposure() const { return m_maxExposure; }
    unsigned RestoreEntry() const { return m_gainSelectorRestore; }
};

struct StartOptions
{
    CAMERA_SYNC_MODE syncMode = SYNC_NONE;
    uint32_t interfaceType = CAMERA_INTERFACE_U3V;
    unsigned offeredTriggers = 0;
    unsigned debugOptions = 0;
    // Non-zero, or any hook set: a MakeCamera with this capability instead of the plugin.
    unsigned capability = 0;
    std::function<void(MakeCamera&)> beforeGeneration;
    std::function<void(MakeCamera&)> afterGeneration;
    // The camera-control plugin loaded by name.
    std::string plugin = "camctl_generic";
    // Runs on the camera's table before the plugin sees the camera (refusals, access modes).
    std::function<void(FeatureTable&)> prepare;
};

// A feature-table fixture of tests/CameraPlugins/fixtures by file name without ".features".
inline std::string FixtureTable(const std::string& name)
{
    std::string path = ACQ_CAMERA_FIXTURES;
    path += "/" + name + ".features";
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot open " << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// `text` with the first `from` replaced by `to`; a missing `from` fails the test.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class CameraFixture
{
public:
    static constexpr unsigned CAMERA_ID = 7;

    ~CameraFixture() { Stop(); }

    // Builds the camera from `table` and runs the start sequence; false when the camera was refused.
    bool Start(const std::string& table, const StartOptions& options = {})
    {
        std::string error;
        sim = SimCamera::FromText(table, &error);
        if (!sim)
        {
            ADD_FAILURE() << "fixture table: " << error;
            return false;
        }
        if (options.prepare)
            options.prepare(sim->Table());
        PluginSetHost(HarnessLog::Function(), options.debugOptions);
        HarnessLog::Clear();
        info = CAMERA_INTERFACE_INFO{options.interfaceType, options.offeredTriggers, 0};
        if (options.capability || options.beforeGeneration || options.afterGeneration)
            return StartDirect(options);
        if (!plugin.LoadCameraDLL(options.plugin.c_str()))
        {
            ADD_FAILURE() << HarnessLog::Dump();
            return false;
        }
        CameraControlPlugin::StartArguments arguments;
        arguments.globalId = CAMERA_ID;
        arguments.access = sim->Access();
        arguments.parameters = &sim->Parameters();
        arguments.info = &info;
        arguments.syncMode = options.syncMode;
        arguments.enableNotifications = [](void* context) {
            auto* self = static_cast<CameraFixture*>(context);
            self->sim->SetCameraHW(self->plugin.Camera(), self->plugin.TriggerModes());
            self->sim->EnableParametersUpdate(true);
        };
        arguments.context = this;
        return plugin.Start(arguments);
    }

    void Stop()
    {
        if (sim)
            sim->EnableParametersUpdate(false);
        plugin.Stop();
        direct.reset();
    }

    CameraHW* Camera() { return direct ? direct.get() : plugin.Camera(); }
    MakeCamera* Make() { return direct.get(); }
    std::vector<DEVICE_PARAMETER_DESC>& Parameters() { return sim->Parameters(); }
    FeatureTable& Table() { return sim->Table(); }

    unsigned Id(const std::string& name)
    {
        for (size_t id = 0; id < Parameters().size(); ++id)
            if (Parameters()[id].kind != DPK_ENTRY && name == Parameters()[id].name)
                return static_cast<unsigned>(id);
        ADD_FAILURE() << "no record " << name;
        return 0;
    }
    DEVICE_PARAMETER_DESC& Record(const std::string& name) { return Parameters()[Id(name)]; }
    unsigned SemanticId(unsigned semantic)
    {
        return Camera()->GetParameterID(static_cast<DEVICE_PARAMETER_SEMANTIC>(semantic));
    }
    DEVICE_PARAMETER_DESC& BySemantic(unsigned semantic) { return Parameters().at(SemanticId(semantic)); }
    // Entry `name` (internal or display name) of enumeration record `parent`.
    unsigned Entry(unsigned parent, const std::string& name)
    {
        for (unsigned child : Parameters().at(parent).children)
            if (name == Parameters()[child].name || name == Parameters()[child].displayName)
                return child;
        ADD_FAILURE() << "no entry " << name;
        return 0;
    }
    std::vector<std::string> EntryNames(unsigned parent)
    {
        std::vector<std::string> names;
        for (unsigned child : Parameters().at(parent).children)
            names.push_back(Parameters()[child].name[0] ? Parameters()[child].name : Parameters()[child].displayName);
        return names;
    }

    bool Set(std::vector<DEVICE_PARAMETER__SETTING>& settings)
    {
        return Camera()->SetDeviceParameters(settings.data(), static_cast<unsigned>(settings.size()));
    }
    bool Get(unsigned id, LongDouble* value)
    {
        DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
        const bool ok = Camera()->GetDeviceParameter(&setting);
        *value = setting.value;
        return ok;
    }

    // Writes the camera accepted since the last clear, as "Operation Name Value".
    std::vector<std::string> Writes(bool acceptedOnly = true)
    {
        std::vector<std::string> lines;
        for (const FEATURE_WRITE& write : Table().WriteLog())
            if (write.accepted || !acceptedOnly)
                lines.push_back(write.operation + " " + write.name + (write.value.empty() ? "" : " " + write.value));
        return lines;
    }

    // Every write the camera saw since the last clear, refused ones marked " (refused)".
    std::vector<std::string> AllWrites()
    {
        std::vector<std::string> lines;
        for (const FEATURE_WRITE& write : Table().WriteLog())
            lines.push_back(write.operation + " " + write.name + (write.value.empty() ? "" : " " + write.value) +
                            (write.accepted ? "" : " (refused)"));
        return lines;
    }

    std::unique_ptr<SimCamera> sim;
    CAMERA_INTERFACE_INFO info{};
    CameraControlPlugin plugin;
    std::unique_ptr<MakeCamera> direct;

private:
    bool StartDirect(const StartOptions& options)
    {
        direct = std::make_unique<MakeCamera>(CAMERA_ID, sim->Access(), &sim->Parameters(), &info, options.capability);
        direct->beforeGeneration = options.beforeGeneration;
        direct->afterGeneration = options.afterGeneration;
        const unsigned modes = direct->NegotiateTriggerMode(info.triggerModes, options.syncMode) & info.triggerModes;
        if (!direct->GenerateParametersSemantic())
            return false;
        sim->SetCameraHW(direct.get(), modes);
        sim->EnableParametersUpdate(true);
        return direct->InitializeDevice();
    }
};

// A node thread that reads every value cell and flag word of the records, over and over, while the
// test applies settings (ThreadSanitizer judges the accesses under -DACQ_TSAN=ON).
class RecordReader
{
public:
    explicit RecordReader(std::vector<DEVICE_PARAMETER_DESC>& records)
        : m_thread([this, &records] {
              uint64_t sum = 0;
              while (!m_done.load())
              {
                  for (const DEVICE_PARAMETER_DESC& record : records)
                      sum += record.value.Load().Bits() ^ record.max.Load().Bits() ^ record.min.Load().Bits() ^
                             record.increment.Load().Bits() ^ record.flags.load();
                  m_reads.fetch_add(1);
              }
              EXPECT_NE(sum, 1u);  // keeps the reads
          })
    {}
    ~RecordReader() { Stop(); }

    // Lets the reader see the current state at least once, then ends it.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        const uint64_t seen = m_reads.load();
        while (m_reads.load() < seen + 2)
            std::this_thread::yield();
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<uint64_t> m_reads{0};
    std::thread m_thread;
};

}  // namespace camtest
