// Fixture of the configuration library tests: a temporary program-data directory, the library
// set up for one instance, and the log messages captured by replacing the Log pointer.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "LogCapture.h"
#include "LogLib/Log.h"
#include "TestSupport.h"

namespace configtest
{

using acqtest::CapturedMessages;
using acqtest::CaptureLog;
using acqtest::LoggedMessage;

class ConfigLibTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedLog = Log;
        Log = &CaptureLog;
        CapturedMessages().clear();
        ConfigLib_Init(0);
    }
    void TearDown() override
    {
        ConfigLib_DeInit();
        ConfigLib_Init(0);  // instance index back to 0 for the next test
        ConfigLib_DeInit();
        Log = m_savedLog;
    }

    void UseInstance(unsigned instance) { ConfigLib_Init(instance); }

    std::filesystem::path ConfigPath(const std::string& name) const { return m_programData.configDir() / name; }
    // Removes the old file first: truncating a file in place makes the file system flush it on
    // close, which slows the tests that rewrite a file hundreds of times.
    void WriteConfig(const std::string& name, const std::string& content)
    {
        std::error_code ignored;
        std::filesystem::remove(ConfigPath(name), ignored);
        acqtest::WriteFile(ConfigPath(name), content);
    }
    std::string ReadConfig(const std::string& name) const { return acqtest::ReadFile(ConfigPath(name)); }
    bool ConfigExists(const std::string& name) const { return std::filesystem::exists(ConfigPath(name)); }

    // Texts of the messages logged since the last call (all at level 2, which is checked).
    std::vector<std::string> TakeMessages()
    {
        std::vector<std::string> texts;
        for (const LoggedMessage& message : CapturedMessages())
        {
            EXPECT_EQ(message.level, LOG_LEVEL_ERROR) << message.text;
            texts.push_back(message.text);
        }
        CapturedMessages().clear();
        return texts;
    }

    // Files left in the configuration directory (to find stray temporary files).
    std::vector<std::string> ConfigDirectoryEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_programData.configDir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    acqtest::TempProgramData m_programData;

private:
    LOG_FUNCTION m_savedLog = nullptr;
};

// A global.cfg text for a cluster of node counts per node (cameras, then sensors).
inline std::string GlobalText(const std::vector<unsigned>& cameras, const std::vector<unsigned>& sensors = {})
{
    std::string text = "ClusterName = \"Test\"\nNodeCount = " + std::to_string(cameras.size()) + "\n";
    for (size_t n = 0; n < cameras.size(); ++n)
        text += "CamerasConnectedToNode" + std::to_string(n + 1) + " = " + std::to_string(cameras[n]) + "\n";
    for (size_t n = 0; n < sensors.size(); ++n)
        text += "SensorsConnectedToNode" + std::to_string(n + 1) + " = " + std::to_string(sensors[n]) + "\n";
    return text;
}

}  // namespace configtest
