// The stand-in's scenario file: a broken file leaves the machine without grabbers and says why.
#include <gtest/gtest.h>

#include "KyfgTestSupport.h"

namespace
{

using kyfgtest::ScenarioFile;

// Reads the reason for the latest failed load. The tests call it after KYFG_Scan, since the scan
// is what loads the scenario.
std::string LoadError()
{
    char text[512] = {};
    SimKaya_LoadError(text, sizeof(text));
    return text;
}

TEST(SimKayaScenario, BrokenFilesAreRefusedWithTheLineAndReason)
{
    struct Case
    {
        const char* text;
        const char* reason;
    };
    // The number after the file name is the line within the whole text, counted from 1. A missing
    // product has no line of its own, so that message names the grabber's index instead.
    const Case cases[] = {
        {"[grabber]\nproduct = 0x200\ntimers = 9\n", "scenario.txt:3: invalid value '9' for timers"},
        {"[grabber]\nproduct = -1\n", "scenario.txt:2: invalid value '-1' for product"},
        {"[camera]\nvendor = KAYA\n", "scenario.txt:1: [camera] before any [grabber]"},
        {"[grabber]\nproduct = 0x200\ncolour = red\n", "scenario.txt:3: unknown key 'colour' in [grabber]"},
        {"[grabber]\nproduct = 0x200\ndefines = Temperature\n",
         "scenario.txt:3: unknown optional feature 'Temperature'"},
        {"[grabber]\nproduct = 0x200\nfail = set:\n", "scenario.txt:3: unknown grabber failure 'set:'"},
        {"[system]\nloopback = maybe\n", "scenario.txt:2: invalid value 'maybe' for loopback"},
        {"loopback = on\n", "scenario.txt:1: key 'loopback' outside a section"},
        {"[system]\nwrite_log =\n", "scenario.txt:2: invalid value '' for write_log"},
        {"[grabber]\nname = no product\n", "scenario.txt: grabber 0 has no product"},
        {"[grabbers]\n", "scenario.txt:1: unknown section [grabbers]"},
        {"[grabber]\nproduct = 0x200\n[camera]\nfail = stop\n", "scenario.txt:4: unknown camera failure 'stop'"},
        {"[grabber]\nproduct = 0x200\n[camera]\nselector = GainSelector\n",
         "scenario.txt:4: invalid value 'GainSelector' for selector"},
        {"[grabber]\nproduct = 0x200\n[camera]\nsegments_max = 0\n",
         "scenario.txt:4: invalid value '0' for segments_max"},
        {"[grabber]\nproduct = 0x200\n[camera]\nfeatures = missing.features\n", "missing.features: "},
    };
    for (const Case& c : cases)
    {
        // Created anew for each case, so every scan has to load the file that the environment
        // variable names at that moment.
        ScenarioFile file(c.text);
        uint32_t ids[5] = {};
        // Several cases hold a valid [grabber] before the broken line, and it must not be reported
        // either.
        EXPECT_EQ(KYFG_Scan(ids, 5), 0) << c.text;
        const std::string error = LoadError();
        // Searched for as a part of the message, because the text in front of it, such as the
        // temporary directory, differs between runs.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(SimKayaScenario, MissingFileAndNoFile)
{
    {
        acqtest::ScopedEnv missing("ACQ_SIMKAYA_SCENARIO", "/nonexistent/scenario.txt");
        EXPECT_EQ(KYFG_Scan(nullptr, 0), 0);
        EXPECT_EQ(LoadError(), "/nonexistent/scenario.txt: cannot be read");
    }
    acqtest::ScopedEnv none("ACQ_SIMKAYA_SCENARIO", "");
    // Zero grabbers without an error text: the message left by the failed scan above must be gone
    // as well.
    EXPECT_EQ(KYFG_Scan(nullptr, 0), 0);
    EXPECT_EQ(LoadError(), "");
}

// A program that loads the stand-in shows its writes to a test in another process through the file.
TEST(SimKayaScenario, WriteLogFileGetsEveryWriteLine)
{
    acqtest::TempDir directory("kyfg-write-log");
    const std::filesystem::path log = directory.path() / "writes.txt";
    ScenarioFile file("[system]\nwrite_log = " + log.string() + "\n" + kyfgtest::Grabber(0x200));
    ASSERT_EQ(KYFG_Scan(nullptr, 0), 1);
    const FGHANDLE grabber = KYFG_Open(0);
    ASSERT_NE(grabber, INVALID_FGHANDLE);
    EXPECT_EQ(KYFG_SetGrabberValueFloat(grabber, "TimerDelay", 10000), FGSTATUS_OK);
    EXPECT_NE(KYFG_SetGrabberValueFloat(grabber, "NoSuchFeature", 1), FGSTATUS_OK);
    EXPECT_EQ(KYFG_Close(grabber), FGSTATUS_OK);
    const std::vector<std::string> lines = kyfgtest::WriteLog();
    // Without this, two empty logs would compare as equal.
    ASSERT_FALSE(lines.empty());
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\n";
    EXPECT_EQ(acqtest::ReadFile(log), expected);
    // Pins one known line, with its device prefix and the value written without decimals although
    // it was set as a float.
    EXPECT_NE(expected.find("FG0 TimerDelay=10000\n"), std::string::npos) << expected;
}

TEST(SimKayaScenario, ScanReportsEveryGrabberAndFillsOnlyTheGivenSlots)
{
    std::string text;
    for (unsigned i = 0; i < 7; ++i)
        text += kyfgtest::Grabber(0x200 + i);
    ScenarioFile file(text);
    uint32_t ids[6] = {};
    // The array has one slot more than the call is told about. All 7 grabbers are counted, slots 0
    // to 4 are filled up to 0x204, and the sixth must keep its 0.
    EXPECT_EQ(KYFG_Scan(ids, 5), 7);
    EXPECT_EQ(ids[4], 0x204u);
    EXPECT_EQ(ids[5], 0u);
}

}  // namespace
