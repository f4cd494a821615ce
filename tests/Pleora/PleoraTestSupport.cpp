/*
 * Builds simulated cameras for tests, drives the capture plugin over them and reads back what
 * happened. A scenario text and its tables go to a temporary directory, and ACQ_SIMEBUS_SCENARIO
 * points at the text for as long as the ScenarioFile lives, so both fixtures make the scenario
 * before the hardware object. One fixture loads grab_pleora through the harness, the other creates
 * eBus directly in the test. Both clear the shared harness log in SetUp and print it in TearDown
 * when the test has failed. Both also drop the old hardware before a new scenario replaces the one
 * it was created on.
 */
#include "PleoraTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "PluginGlobals.h"

namespace pleoratest
{

ScenarioFile::ScenarioFile(const std::string& text, const std::map<std::string, std::string>& tables)
    : m_dir("ebus-scenario")
{
    // Each key becomes a file name beside scenario.txt, which is how a device line can refer to
    // its table with features=cam.features.
    for (const auto& [name, content] : tables)
        acqtest::WriteFile(m_dir.path() / name, content);
    const std::filesystem::path path = m_dir.path() / "scenario.txt";
    acqtest::WriteFile(path, text);
    // Set last, when the files it leads to exist. m_env is declared after m_dir and so destroyed
    // first: the variable is restored before the directory object goes.
    m_env = std::make_unique<acqtest::ScopedEnv>("ACQ_SIMEBUS_SCENARIO", path.string());
}

namespace
{

// Width x height x the bits per pixel of the format's PFNC code / 8, as the camera reports it.
unsigned long long PayloadOf(const std::string& pixelFormat, unsigned width, unsigned height)
{
    // These are the bits stored per pixel, not the significant ones: Mono10 takes 16, Mono10Packed
    // 12 and Mono10p 10.
    const std::map<std::string, unsigned> bits = {{"Mono8", 8},    {"Mono10", 16},       {"Mono12", 16},
                                                  {"Mono14", 16},  {"Mono10Packed", 12}, {"Mono12Packed", 12},
                                                  {"Mono10p", 10}, {"Mono12p", 12}};
    const auto found = bits.find(pixelFormat);
    // 1ull makes the whole product 64-bit, and the division comes last so that only the end result
    // is truncated. A 64 x 48 Mono10p frame gives 64 * 48 * 10 / 8 = 3840 bytes. A format that is
    // not in the table gives 0.
    return found == bits.end() ? 0 : 1ull * width * height * found->second / 8;
}

}  // namespace

// PayloadSize is computed from the same arguments as Width, Height and PixelFormat, so the table
// agrees with itself. The arguments are printed as given, without a check against the min, max and
// inc in the same lines; the default 64 x 48 fits the steps of 16 and 2.
std::string CameraTable(const std::string& extra, const std::string& pixelFormat, unsigned width, unsigned height,
                        double frameRate)
{
    // snprintf cuts the text at 2047 characters without failing, so a table that grows beyond that
    // needs a larger buffer. The lines in extra are appended afterwards and do not count.
    char text[2048];
    std::snprintf(text, sizeof(text), R"(category Root
category DeviceControl display="Device Control"
string DeviceVendorName category=DeviceControl access=RO value="SimVendor"
string DeviceModelName category=DeviceControl access=RO value="SimCam"
string DeviceSerialNumber category=DeviceControl access=RO value="0000"
category ImageFormatControl display="Image Format Control"
int Width category=ImageFormatControl value=%u min=16 max=4096 inc=16
int Height category=ImageFormatControl value=%u min=2 max=4096 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono10=0x01100003,Mono12=0x01100005,Mono14=0x01100025,Mono10Packed=0x010C0004,Mono12Packed=0x010C0006,Mono10p=0x010A0046,Mono12p=0x010C0047" value=%s
int PayloadSize category=ImageFormatControl access=RO value=%llu
category AcquisitionControl display="Acquisition Control"
float AcquisitionFrameRate category=AcquisitionControl value=%g min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
coupling bandwidth=0
)",
                  width, height, pixelFormat.c_str(), PayloadOf(pixelFormat, width, height), frameRate);
    // The formatted text ends with a newline, so extra begins on a line of its own.
    return text + extra;
}

namespace
{

// A newline at the end adds no empty element and an empty text gives an empty vector, but blank
// lines in between are kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Calls read twice: with a null buffer and size 0 to learn the length, then with a buffer one byte
// longer to leave room for the terminator.
template <typename Read>
std::string ReadAll(Read&& read)
{
    std::string text(read(nullptr, 0) + 1, '\0');
    read(text.data(), static_cast<unsigned>(text.size()));
    // Going through the C string ends the result at the first zero byte, so the spare byte does
    // not become part of it.
    return text.c_str();
}

}  // namespace

// A failed read and an empty value both come back as an empty string, so a caller cannot tell them
// apart.
std::string Feature(const std::string& device, const std::string& name)
{
    char text[256] = {};
    return SimEbus_GetFeature(device.c_str(), name.c_str(), text, sizeof(text)) ? text : "";
}

std::vector<std::string> WriteLog(const std::string& device)
{
    return Lines(ReadAll([&](char* text, unsigned size) { return SimEbus_WriteLog(device.c_str(), text, size); }));
}

std::string ConfigurationLog(const std::string& device)
{
    return ReadAll([&](char* text, unsigned size) { return SimEbus_ConfigurationLog(device.c_str(), text, size); });
}

// The whole line has to equal text, unlike a search for a part of it, and the level has to match
// too.
bool Logged(const std::string& text, LOG_LEVEL level)
{
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        if (line.text == text && line.level == level)
            return true;
    return false;
}

// Compares whole lines but ignores the level, for checks that a message came exactly so many
// times.
size_t LoggedCount(const std::string& text)
{
    size_t count = 0;
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        count += line.text == text;
    return count;
}

// The numeric level goes in front of each text, so a failed comparison of the list shows both.
std::vector<std::string> LogTexts()
{
    std::vector<std::string> texts;
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        texts.push_back("[" + std::to_string(line.level) + "] " + line.text);
    return texts;
}

acqtest::CameraRecordEntry GenericRecord(const std::string& patterns, uint64_t mac)
{
    return acqtest::CameraRecordEntry{"Generic", "camctl_generic", patterns, mac};
}

::testing::AssertionResult HoldsPattern(const FRAME_DESC* frame, const PATTERN_FORMAT& format, uint64_t index)
{
    const uint64_t bytes = PatternFrameBytes(format);
    std::vector<uint8_t> expected(bytes);
    FillPattern(format, index, expected.data(), bytes);
    // Refuses only a pattern larger than both sizes, so a pattern may reach into the padding. This
    // has to come before the comparison, which reads bytes from frame->data without a bound of its
    // own.
    if (bytes > frame->frameSize && bytes > frame->paddedFrameSize)
        return ::testing::AssertionFailure() << "frame of " << frame->frameSize << " bytes, pattern of " << bytes;
    // Covers exactly the pattern's length; whatever follows it in the frame is not looked at.
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), frame->data);
    if (mismatch.first != expected.end())
        return ::testing::AssertionFailure() << "frame " << frame->frameNumber << " differs from pattern " << index
                                             << " at byte " << (mismatch.first - expected.begin());
    return ::testing::AssertionSuccess();
}

// Close ends with DeInit and leaves the hardware object in place, so it is destroyed here, while
// m_config, whose pointer went into Create, still exists.
PluginBench::~PluginBench()
{
    if (m_harness.Hardware())
        m_harness.Destroy();
}

// Returns at the first step that fails and undoes nothing; the destructor then destroys the object
// if there is one. The || chain fixes the order load, create, Init, so hw() is used only after
// Create has succeeded.
bool PluginBench::Open(unsigned expected)
{
    m_config = acqtest::MakeCameraHardwareConfig(m_setup);
    if (!m_harness.Load("grab_pleora") || !m_harness.Create(m_config.get()) || !hw()->Init())
        return false;
    if (hw()->DetectDevices(expected) != expected)
        return false;
    for (unsigned i = 0; i < expected; ++i)
        if (!hw()->InitializeDevice(i))
            return false;
    return true;
}

// The order matters: held frames go back before FreeBuffers ends their memory, and DeInit follows
// once the last camera is closed. The number of cameras is not stored, so the caller passes what
// it opened.
void PluginBench::Close(unsigned cameras)
{
    for (unsigned i = 0; i < cameras; ++i)
    {
        m_harness.ReleaseAll(i);
        hw()->FreeBuffers(i);
        hw()->ShutdownDevice(i);
        hw()->CloseDevice(i);
    }
    hw()->DeInit();
}

// Only the local vector of pointers is sorted. The frames themselves are not moved and stay held.
std::vector<FRAME_DESC*> PluginBench::Frames(unsigned idx)
{
    std::vector<FRAME_DESC*> frames = m_harness.Held(idx);
    std::sort(frames.begin(), frames.end(),
              [](const FRAME_DESC* a, const FRAME_DESC* b) { return a->frameNumber < b->frameNumber; });
    return frames;
}

// The one record has neither a pattern nor a MAC, so a test about matching or filtering has to
// change cameras in the entry first.
acqtest::CameraHardwareSetup PleoraEntry(const std::string& name, unsigned firstId)
{
    acqtest::CameraHardwareSetup entry;
    entry.name = name;
    entry.plugin = "grab_pleora";
    entry.firstId = firstId;
    entry.cameras = {GenericRecord()};
    return entry;
}

namespace
{

void PrintLogOnFailure(bool failed)
{
    if (failed)
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

}  // namespace

void PleoraPluginTest::SetUp()
{
    // Lines left by an earlier test would otherwise count in Logged and LoggedCount.
    acqtest::HarnessLog::Clear();
    setup = PleoraEntry();
}

void PleoraPluginTest::TearDown()
{
    // The bench goes before the log is printed, so messages from its destruction are included.
    bench.reset();
    PrintLogOnFailure(HasFailure());
}

// deviceKeys is joined to the end of the device line and has to hold keys for that line.
// PluginBench copies setup, so changes to it must be made before this call.
PluginBench* PleoraPluginTest::Open(const std::string& deviceKeys, const std::string& table, bool usb,
                                    unsigned expected)
{
    const std::string text = usb ? "interface U type=usb\ndevice CAM interface=U features=cam.features " + deviceKeys
                                 : "interface N type=network ip=10.1.2.3\n"
                                   "device CAM interface=N features=cam.features " +
                                       deviceKeys;
    bench.reset();
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(text + "\n", std::map<std::string, std::string>{{"cam.features", table}});
    if (usb)
        setup.name = "USB";
    bench = std::make_unique<PluginBench>(setup);
    // A failure marks the test as failed but does not end it, and the returned pointer is not null
    // even then.
    EXPECT_TRUE(bench->Open(expected)) << bench->harness().Error();
    return bench.get();
}

// Needs an earlier Open, because bench is used unchecked. Each step is an EXPECT, so later steps
// run even when one has failed. The returned frames are still held, and their data can be read
// until they are released or the bench goes.
std::vector<FRAME_DESC*> PleoraPluginTest::Acquire(unsigned frames, unsigned count, unsigned alignment)
{
    EXPECT_TRUE(bench->harness().Prepare(0, count, alignment, 1, &prepared)) << bench->harness().Error();
    EXPECT_TRUE(bench->harness().Start(0));
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, frames));
    EXPECT_TRUE(bench->harness().Stop(0));
    EXPECT_TRUE(bench->harness().Violations(0).empty());
    return bench->Frames(0);
}

void PleoraTest::SetUp()
{
    // No harness creates the hardware in this fixture, so the test installs the log function
    // itself, before eBus exists.
    PluginSetHost(acqtest::HarnessLog::Function(), 0);
    acqtest::HarnessLog::Clear();
    setup = PleoraEntry();
}

void PleoraTest::TearDown()
{
    hardware.reset();
    PrintLogOnFailure(HasFailure());
}

eBus* PleoraTest::Create(const std::string& scenarioText, const std::map<std::string, std::string>& tables)
{
    hardware.reset();
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(scenarioText, tables);
    // Kept in a member because eBus gets a plain pointer to it. The old hardware is already gone
    // here, so it cannot outlive the configuration it was given.
    config = acqtest::MakeCameraHardwareConfig(setup);
    hardware.reset(eBus::Create(config.get()));
    EXPECT_NE(hardware, nullptr);
    // EXPECT_NE does not leave the function, so this check keeps Init off a null pointer. When
    // Init fails, the test is marked as failed but the object is still returned.
    if (hardware)
    {
        EXPECT_TRUE(hardware->Init());
    }
    return hardware.get();
}

// Returns early only when there is no hardware object. A wrong count or a failed InitializeDevice
// is recorded and the call goes on to Camera(0). Cameras above 0 are detected but not initialised.
eBusCamera* PleoraTest::Open(const std::string& scenarioText, unsigned expected,
                             const std::map<std::string, std::string>& tables)
{
    if (!Create(scenarioText, tables))
        return nullptr;
    EXPECT_EQ(hardware->DetectDevices(expected), expected);
    EXPECT_TRUE(hardware->InitializeDevice(0));
    return hardware->Camera(0);
}

DEVICE_PARAMETER_DESC& PleoraTest::Record(eBusCamera* camera, const std::string& name)
{
    // A reference has to be returned even when the feature is absent. This static one avoids
    // indexing with INVALID_PARAMETER_ID; it is shared by later calls, so values written to it
    // remain.
    static DEVICE_PARAMETER_DESC missing;
    const unsigned id = camera->FindParameter(name.c_str());
    EXPECT_NE(id, INVALID_PARAMETER_ID) << name;
    return id == INVALID_PARAMETER_ID ? missing : camera->Parameters()[id];
}

}  // namespace pleoratest
