#include "KyfgTestSupport.h"

#include <cstdio>
#include <sstream>

#include "PluginGlobals.h"

namespace kyfgtest {

ScenarioFile::ScenarioFile(const std::string& text) : m_dir("kyfg-scenario")
{
    const std::filesystem::path path = m_dir.path() / "scenario.txt";
    acqtest::WriteFile(path, text);
    m_env = std::make_unique<acqtest::ScopedEnv>("ACQ_SIMKAYA_SCENARIO", path.string());
}

std::string Grabber(uint32_t productId, const std::string& extra, unsigned cameras)
{
    char product[32];
    std::snprintf(product, sizeof(product), "0x%X", productId);
    std::string text = std::string("[grabber]\nproduct = ") + product + "\n" + extra;
    for (unsigned i = 0; i < cameras; ++i)
        text += "[camera]\nlink = " + std::to_string(i) + "\n";
    return text;
}

std::string Feature(unsigned device, const std::string& name, const std::string& selector)
{
    char text[256] = {};
    if (!SimKaya_GetFeature(device, name.c_str(), selector.c_str(), text, sizeof(text)))
        return "";
    return text;
}

std::vector<std::string> WriteLog()
{
    std::string text(SimKaya_WriteLog(nullptr, 0) + 1, '\0');
    SimKaya_WriteLog(text.data(), static_cast<unsigned>(text.size()));
    std::vector<std::string> lines;
    std::stringstream stream(text.c_str());
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> WriteLogOf(unsigned device)
{
    const std::string prefix = "FG" + std::to_string(device) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : WriteLog())
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

bool Logged(const std::string& text, LOG_LEVEL level)
{
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        if (line.text == text && line.level == level)
            return true;
    return false;
}

size_t LoggedCount(const std::string& text)
{
    size_t count = 0;
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        count += line.text == text;
    return count;
}

std::vector<std::string> TimerResetLines(unsigned count)
{
    std::vector<std::string> lines;
    for (unsigned t = 0; t < count; ++t)
    {
        lines.push_back("TimerSelector=Timer" + std::to_string(t));
        lines.push_back("TimerTriggerSource=KY_DISABLED");
        lines.push_back("TimerActivation=RisingEdge");
        lines.push_back("TimerEventMode=Disabled");
    }
    return lines;
}

void KayaFGTest::SetUp()
{
    PluginSetHost(acqtest::HarnessLog::Function(), 0);
    acqtest::HarnessLog::Clear();
    setup.plugin = "grab_kyfg";
    setup.cameras = {acqtest::CameraRecordSpec{}};
}

void KayaFGTest::TearDown()
{
    hardware.reset();
    if (HasFailure())
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

KayaFG* KayaFGTest::Create(const std::string& scenarioText)
{
    hardware.reset();
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(scenarioText);
    config = acqtest::MakeCameraHardwareConfig(setup);
    hardware.reset(KayaFG::Create(config.get()));
    return hardware.get();
}

KayaFG* KayaFGTest::CreateAndInit(const std::string& scenarioText)
{
    KayaFG* created = Create(scenarioText);
    EXPECT_NE(created, nullptr);
    if (created)
    {
        EXPECT_TRUE(created->Init());
    }
    return created;
}

}  // namespace kyfgtest
