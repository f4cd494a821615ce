// Fixtures of the configuration push and list tests: a node configuration in a temporary
// program-data directory, setting-push bodies, the producer directories of the environment, and a
// snapshot of the settings tree (its flag words and captions persist in the process by design).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "Node/Config/Config.h"
#include "NodeTestSupport.h"
#include "Protocol/CtrlCodec.h"

namespace configtest
{

inline DEVICE_PARAMETER__SETTING Setting(uint32_t id, int64_t value = 0)
{
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    setting.value = LongDouble::FromInt64(value);
    return setting;
}

inline DEVICE_PARAMETER__SETTING DoubleSetting(uint32_t id, double value)
{
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    setting.value = LongDouble::FromDouble(value);
    return setting;
}

inline std::vector<uint8_t> PushBody(const std::vector<CtrlConfigGroup>& groups)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeConfigPushBin(groups, &body));
    return body;
}

// Sets or removes an environment variable for a scope.
class EnvSetting
{
public:
    EnvSetting(const char* name, const char* value) : m_Name(name)
    {
        if (const char* old = std::getenv(name))
            m_Old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting()
    {
        if (m_Old)
            setenv(m_Name.c_str(), m_Old->c_str(), 1);
        else
            unsetenv(m_Name.c_str());
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    std::string m_Name;
    std::optional<std::string> m_Old;
};

// A node of a two-node cluster ("Push Cluster") with the given local text.
class ConfigFixture : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        m_Tree = Config::m_ConfigList;
        // No producer directory unless a test names one.
        m_Producers.emplace_back("GENICAM_GENTL64_PATH", nullptr);
        m_Producers.emplace_back("BGAPI2_SDK_PATH", nullptr);
        m_Producers.emplace_back("Path", nullptr);
    }
    void TearDown() override
    {
        Config::m_ConfigList = m_Tree;
        NodeFixture::TearDown();
    }

    static std::string Global(uint32_t camerasNode1 = 0, uint32_t camerasNode2 = 0, const std::string& extra = "")
    {
        return "ClusterName = \"Push Cluster\"\nNodeCount = 2\nLogLevelNode = 0\nManagerMachineIP = 127.0.0.1\n"
               "CamerasConnectedToNode1 = " +
               std::to_string(camerasNode1) + "\nCamerasConnectedToNode2 = " + std::to_string(camerasNode2) + "\n" +
               extra;
    }
    // Loads the configuration; the result of LoadConfig.
    int Load(const std::string& global, const std::string& local)
    {
        WriteConfig("global.cfg", global);
        WriteConfig("local.cfg", local);
        return g_Config.LoadConfig();
    }
    std::string ReadConfig(const std::string& name) const { return acqtest::ReadFile(ConfigDir() / name); }
    std::string LastError() const
    {
        char text[8192];
        CopyLastError(text, sizeof(text), nullptr);
        return text;
    }
    bool Push(const std::vector<uint8_t>& body, uint32_t pushId = 0)
    {
        ClearLastError();
        return g_Config.PushNewConfig_Bin(reinterpret_cast<const CTRL_PACKET__CONFIG_PUSH__BIN*>(body.data()),
                                          static_cast<uint32_t>(body.size()), pushId);
    }
    const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* Camera(size_t entry) const
    {
        auto* entries = g_Config.GetCaptureConfig(CAPTURE_DEVICE_TYPE__CAMERA);
        if (!entries || entry >= entries->size())
            return nullptr;
        return static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>((*entries)[entry]);
    }
    size_t CameraEntries() const
    {
        auto* entries = g_Config.GetCaptureConfig(CAPTURE_DEVICE_TYPE__CAMERA);
        return entries ? entries->size() : 0;
    }

    std::vector<DEVICE_PARAMETER_DESC> m_Tree;
    std::list<EnvSetting> m_Producers;
};

}  // namespace configtest
