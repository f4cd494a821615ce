/*
 * Gives the tests builders for scenario texts, readers for what reached the simulated hardware,
 * and fixtures that own the objects under test. A scenario text goes through ScenarioFile into a
 * file whose path is put in ACQ_SIMKAYA_SCENARIO, and only then is the hardware created.
 * KayaFGTest and KayaCameraTest create a KayaFG directly, while KyfgHarnessTest goes through the
 * loaded grab_kyfg plugin. The fixtures hold one scenario and one hardware object at a time, so
 * opening a new one first destroys the old hardware and then the old scenario.
 */
#include "KyfgTestSupport.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "PluginGlobals.h"

namespace kyfgtest
{

// The variable is set last, when the scenario and its companion files are already on disk. All of
// them share one directory.
ScenarioFile::ScenarioFile(const std::string& text, const std::map<std::string, std::string>& files)
    : m_dir("kyfg-scenario")
{
    for (const auto& [name, content] : files)
        acqtest::WriteFile(m_dir.path() / name, content);
    const std::filesystem::path path = m_dir.path() / "scenario.txt";
    acqtest::WriteFile(path, text);
    m_env = std::make_unique<acqtest::ScopedEnv>("ACQ_SIMKAYA_SCENARIO", path.string());
}

// extra comes before the [camera] sections so that its keys belong to the grabber, and it must end
// with a newline or the next header would join its last line. Grabber(0x200, "", 1) gives the four
// lines "[grabber]", "product = 0x200", "[camera]" and "link = 0". Results can be joined with +
// for several grabbers.
std::string Grabber(uint32_t productId, const std::string& extra, unsigned cameras)
{
    char product[32];
    std::snprintf(product, sizeof(product), "0x%X", productId);
    std::string text = std::string("[grabber]\nproduct = ") + product + "\n" + extra;
    for (unsigned i = 0; i < cameras; ++i)
        text += "[camera]\nlink = " + std::to_string(i) + "\n";
    return text;
}

// A feature that cannot be read gives an empty string, the same as a feature with an empty value.
std::string Feature(unsigned device, const std::string& name, const std::string& selector)
{
    char text[256] = {};
    if (!SimKaya_GetFeature(device, name.c_str(), selector.c_str(), text, sizeof(text)))
        return "";
    return text;
}

std::vector<std::string> WriteLog()
{
    // The first call, without a buffer, only asks for the length; the extra character leaves room
    // for the terminator.
    std::string text(SimKaya_WriteLog(nullptr, 0) + 1, '\0');
    SimKaya_WriteLog(text.data(), static_cast<unsigned>(text.size()));
    std::vector<std::string> lines;
    // c_str() ends the text at the first terminator, so unused buffer space does not turn into a
    // line.
    std::stringstream stream(text.c_str());
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> WriteLogOf(unsigned device)
{
    // The trailing space keeps device 1 from matching the lines of device 10.
    const std::string prefix = "FG" + std::to_string(device) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : WriteLog())
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

// The expected writes for a reset of count timers, four lines each, so 4 timers give 16. The
// selector comes first because the three writes after it apply to the selected timer, and the
// order matters when compared with a write log.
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

std::string CameraFeature(unsigned device, unsigned camera, const std::string& name)
{
    char text[256] = {};
    return SimKaya_GetCameraFeature(device, camera, name.c_str(), text, sizeof(text)) ? text : "";
}

std::string CameraGrabberFeature(unsigned device, unsigned camera, const std::string& name)
{
    char text[256] = {};
    return SimKaya_GetCameraGrabberFeature(device, camera, name.c_str(), text, sizeof(text)) ? text : "";
}

std::vector<std::string> CameraWriteLog(unsigned device, unsigned camera)
{
    // Camera lines start with "CAM", for example "CAM0.1 ", so WriteLogOf, which looks for "FG",
    // leaves them out.
    const std::string prefix = "CAM" + std::to_string(device) + "." + std::to_string(camera) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : WriteLog())
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

double TimerValue(unsigned device, unsigned timer, const std::string& name)
{
    const std::string text = Feature(device, name, "Timer" + std::to_string(timer));
    // NaN is unequal to every number, so a missing feature fails an equality check instead of
    // passing as 0. Text that is not a number makes std::stod throw.
    return text.empty() ? std::nan("") : std::stod(text);
}

// format must be one of the four names in the PixelFormat entries. PayloadSize is a fixed 307200,
// which is 640 * 480 at one byte per pixel, and does not follow the chosen format. extra is added
// at the end and needs complete lines of its own.
std::string MonoCameraTable(const std::string& extra, const std::string& format)
{
    return "category Root\n"
           "category DeviceControl\n"
           "string DeviceVendorName category=DeviceControl access=RO value=KAYA\n"
           "string DeviceModelName category=DeviceControl access=RO value=Test\n"
           "string DeviceSerialNumber category=DeviceControl access=RO value=0001\n"
           "category ImageFormatControl\n"
           "int SensorWidth category=ImageFormatControl access=RO value=640\n"
           "int SensorHeight category=ImageFormatControl access=RO value=480\n"
           "int Width category=ImageFormatControl value=640 min=16 max=640 inc=16\n"
           "int Height category=ImageFormatControl value=480 min=2 max=480 inc=2\n"
           "enum PixelFormat category=ImageFormatControl value=" +
           format +
           " entries=\"Mono8=0x0101,Mono10=0x0102,Mono12=0x0103,Mono14=0x0104\"\n"
           "int PayloadSize category=ImageFormatControl access=RO value=307200\n"
           "category AcquisitionControl\n"
           "enum AcquisitionMode category=AcquisitionControl value=Continuous entries=\"SingleFrame=0,Continuous=2\"\n"
           "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000\n"
           "float ExposureTime category=AcquisitionControl value=5000 min=10 max=1000000\n"
           "category AnalogControl\n"
           "float Gain category=AnalogControl value=1 min=0 max=24\n"
           "coupling bandwidth=0\n" +
           extra;
}

std::string CameraSection(const std::string& features, const std::string& extra)
{
    return "[camera]\nfeatures = " + features + "\n" + extra;
}

// These tests call KayaFG without the harness, so the log function has to be installed here before
// any object is created.
void KayaFGTest::SetUp()
{
    PluginSetHost(acqtest::HarnessLog::Function(), 0);
    acqtest::HarnessLog::Clear();
    setup.plugin = "grab_kyfg";
    setup.cameras = {acqtest::CameraRecordEntry{}};
}

void KayaFGTest::TearDown()
{
    // The hardware goes while its scenario is still set, and what it logs on the way is part of
    // the dump.
    hardware.reset();
    if (HasFailure())
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

// The fixture keeps ownership, so a pointer from an earlier call is invalid after the next one.
// The result is null when KayaFG::Create gives no object.
KayaFG* KayaFGTest::Create(const std::string& scenarioText)
{
    hardware.reset();
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(scenarioText, files);
    config = acqtest::MakeCameraHardwareConfig(setup);
    hardware.reset(KayaFG::Create(config.get()));
    return hardware.get();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The object is
// returned even if Init fails; only a failed Create gives null.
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

namespace kyfgtest
{

void KayaCameraTest::SetUp()
{
    // Has to run first: the base SetUp assigns setup.cameras too and would overwrite the record
    // set below.
    KayaFGTest::SetUp();
    setup.cameras = {acqtest::CameraRecordEntry{"KAYA", "camctl_kyfgtest", ""}};
}

// Returns a KayaFG with the first cameras devices initialized, or null after recording a failure,
// so callers must check the result before using it.
KayaFG* KayaCameraTest::Open(const std::string& scenarioText, unsigned cameras)
{
    KayaFG* fg = CreateAndInit(scenarioText);
    if (!fg)
        return nullptr;
    EXPECT_EQ(fg->DetectDevices(cameras), cameras);
    for (unsigned idx = 0; idx < cameras; ++idx)
        if (!fg->Camera(idx) || !fg->InitializeDevice(idx))
        {
            ADD_FAILURE() << "camera " << idx << " did not open";
            return nullptr;
        }
    return fg;
}

unsigned KayaCameraTest::Id(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic)
{
    return Camera(idx)->GetParameterID(semantic);
}

// Returns a non-const reference, so a test can change the record through it.
DEVICE_PARAMETER_DESC& KayaCameraTest::Record(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic)
{
    return Camera(idx)->Parameters().at(Id(idx, semantic));
}

// An unknown name records a failure but still returns INVALID_PARAMETER_ID, and the test goes on.
unsigned KayaCameraTest::IdOf(unsigned idx, const std::string& name)
{
    const unsigned id = Camera(idx)->FindParameter(name.c_str());
    EXPECT_NE(id, INVALID_PARAMETER_ID) << "no record " << name;
    return id;
}

// Sends rate and exposure as one batch, in that order, whereas SetExposure sends the exposure
// alone.
bool KayaCameraTest::SetRate(unsigned idx, double fps, double exposure)
{
    DEVICE_PARAMETER__SETTING settings[2] = {{Id(idx, SEMANTIC_FRAME_RATE), LongDouble(fps)},
                                             {Id(idx, SEMANTIC_EXPOSURE), LongDouble(exposure)}};
    return hardware->SetDeviceParameters(idx, settings, 2);
}

bool KayaCameraTest::SetExposure(unsigned idx, double exposure)
{
    DEVICE_PARAMETER__SETTING setting{Id(idx, SEMANTIC_EXPOSURE), LongDouble(exposure)};
    return hardware->SetDeviceParameters(idx, &setting, 1);
}

double KayaCameraTest::Get(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic)
{
    DEVICE_PARAMETER__SETTING setting{Id(idx, semantic), LongDouble()};
    if (!hardware->GetDeviceParameter(idx, &setting))
        return std::nan("");
    const DEVICE_PARAMETER_DESC& record = Camera(idx)->Parameters().at(setting.id);
    // The record's type decides which part of the value is read; everything but DPT_FLOAT is read
    // as an integer and converted.
    return record.type == DPT_FLOAT ? setting.value.AsDouble() : double(setting.value.AsInt64());
}

}  // namespace kyfgtest

namespace kyfgtest
{

void KyfgHarnessTest::SetUp()
{
    acqtest::HarnessLog::Clear();
    ASSERT_TRUE(harness.Load("grab_kyfg")) << harness.Error();
    setup.plugin = "grab_kyfg";
    setup.cameras = {acqtest::CameraRecordEntry{"KAYA", "camctl_kyfgtest", ""}};
}

void KyfgHarnessTest::TearDown()
{
    harness.Destroy();
    if (HasFailure())
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

CaptureHardware* KyfgHarnessTest::Open(const std::string& scenarioText, unsigned cameras)
{
    // Same order as in KayaFGTest::Create: the hardware goes before the scenario it was created
    // from.
    harness.Destroy();
    scenario.reset();
    scenario = std::make_unique<ScenarioFile>(scenarioText, files);
    config = acqtest::MakeCameraHardwareConfig(setup);
    if (!harness.Create(config.get()))
    {
        ADD_FAILURE() << harness.Error();
        return nullptr;
    }
    CaptureHardware* hw = harness.Hardware();
    // Unlike CreateAndInit, a failed Init ends here with null. The || also keeps DetectDevices
    // from running after it.
    if (!hw->Init() || hw->DetectDevices(cameras) != cameras)
    {
        ADD_FAILURE() << "grabbers or cameras missing";
        return nullptr;
    }
    for (unsigned idx = 0; idx < cameras; ++idx)
        if (!hw->InitializeDevice(idx))
        {
            ADD_FAILURE() << "camera " << idx << " did not open";
            return nullptr;
        }
    return hw;
}

bool KyfgHarnessTest::SetRate(unsigned idx, double fps, double exposure)
{
    DEVICE_PARAMETER__SETTING settings[2] = {{Id(idx, SEMANTIC_FRAME_RATE), LongDouble(fps)},
                                             {Id(idx, SEMANTIC_EXPOSURE), LongDouble(exposure)}};
    return harness.Hardware()->SetDeviceParameters(idx, settings, 2);
}

// Each pulse is one rising and one falling edge, so times is the number of rising edges on the
// line.
void KyfgHarnessTest::Pulse(unsigned device, const std::string& line, unsigned times)
{
    for (unsigned i = 0; i < times; ++i)
    {
        SimKaya_SetInputLevel(device, line.c_str(), 1);
        SimKaya_SetInputLevel(device, line.c_str(), 0);
        // One tick at a time: each frame finds the buffers the previous one left.
        EXPECT_EQ(SimKaya_WaitIdle(10000), 1);
    }
}

// Waits for the simulation to go idle first; if that fails, the && skips the wait for delivered
// frames and the result is false.
bool KyfgHarnessTest::WaitFrames(unsigned idx, uint64_t count)
{
    return SimKaya_WaitIdle(10000) == 1 && harness.WaitForDelivered(idx, count);
}

}  // namespace kyfgtest
