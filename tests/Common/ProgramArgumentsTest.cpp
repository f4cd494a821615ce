// The programs' shared command-line habits: --version and --help answer and start nothing, and each
// argument a program does not read is named once on the standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Common/ProgramArguments.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

namespace
{

TEST(ProgramArguments, HelpAndVersionAreReadAndTheRestNamedUnlessTheProgramReadsIt)
{
    struct Case
    {
        std::vector<const char*> arguments;
        int read;  // the index the program reads itself; 0 none
        bool help, version;
        std::vector<std::string> ignored;
    } cases[] = {
        {{}, 0, false, false, {}},
        {{"--bogus", "i2", "--help", "x"}, 2, true, false, {"--bogus", "x"}},
        {{"--version", "-h"}, 0, true, true, {}},
        {{"-help", "--versions", ""}, 0, false, false, {"-help", "--versions", ""}},
    };
    for (const Case& test : cases)
    {
        std::vector<const char*> argv{"Program"};
        argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
        argv.push_back(nullptr);
        const PROGRAM_ARGUMENTS read =
            ReadProgramArguments(int(argv.size() - 1), argv.data(), [&](int i) { return i == test.read; });
        EXPECT_EQ(read.help, test.help);
        EXPECT_EQ(read.version, test.version);
        EXPECT_EQ(read.ignored, test.ignored);
    }
    PROGRAM_ARGUMENTS arguments;
    arguments.ignored = {"--bogus", "x"};
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ReportIgnoredArguments(arguments, file);
    std::rewind(file);
    char text[128] = {};
    const size_t size = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, size), "argument --bogus ignored\nargument x ignored\n");
}

// Each program as a user starts it. --version and --help leave the program-data directory as it was
// (here: absent); ignored arguments are named whether the start then goes on or not (here it ends at
// a program-data path that is too long, or, for the configurator, at the missing display).
TEST(ProgramArguments, ProgramsAnswerVersionAndHelpAndNameWhatTheyIgnore)
{
    const acqtest::TempDir data("acq-arguments");
    const std::string absent = (data.path() / "absent").string();
    const std::string tooLong = data.path().string() + "/" + std::string(3000, 'd');
    std::optional<std::string> display;
    if (const char* value = std::getenv("DISPLAY"))
        display = value;
    unsetenv("DISPLAY");
    const std::string version = std::string(" ") + ProgramVersion() + "\n";
    struct Case
    {
        const char* program;
        std::vector<std::string> arguments;
        const std::string& programData;
        int exitCode;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"AcqNode", {"--version"}, absent, 0, {"AcqNode" + version}, {"Veltrane"}},
        {"AcqHub", {"--version"}, absent, 0, {"AcqHub" + version}, {"usage"}},
        {"AcqConfigurator", {"--version"}, absent, 0, {"AcqConfigurator" + version}, {}},
        {"AcqConfigurator",
         {"--help"},
         absent,
         0,
         {"usage: AcqConfigurator\n", "--version   the version\n"},
         {"Failed to initialize"}},
        {"AcqNode",
         {"--bogus", "i2", "extra", "b"},
         tooLong,
         10,
         {"argument --bogus ignored\n", "argument extra ignored\n", "is too long"},
         {"argument i2", "argument b"}},
        {"AcqHub", {"--bogus"}, tooLong, 1, {"argument --bogus ignored\n", "is too long"}, {}},
        {"AcqConfigurator", {"--bogus"}, absent, 0, {"argument --bogus ignored\n"}, {}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.program) + " " + test.arguments[0]);
        if (!std::filesystem::exists(acqtest::OutputDir() / test.program))
        {
            ADD_FAILURE() << test.program << " is not built";
            continue;
        }
        const acqtest::ScopedEnv programData("ACQ_PROGRAM_DATA", test.programData);
        const tooltest::ProgramRun run = tooltest::RunProgram(test.program, test.arguments);
        EXPECT_EQ(run.exitCode, test.exitCode) << run.output;
        for (const std::string& part : test.expected)
        {
            const size_t at = run.output.find(part);
            EXPECT_NE(at, std::string::npos) << part << "\n" << run.output;
            EXPECT_EQ(run.output.rfind(part), at) << "named once: " << part << "\n" << run.output;
        }
        for (const std::string& part : test.absent)
            EXPECT_EQ(run.output.find(part), std::string::npos) << run.output;
        std::error_code unreadable;  // a name too long for the system is not there either
        if (test.arguments[0] != "--bogus" || test.programData == tooLong)
        {
            EXPECT_FALSE(std::filesystem::exists(test.programData, unreadable))
                << "the program made " << test.programData;
        }
    }
    if (display)
        setenv("DISPLAY", display->c_str(), 1);
}

}  // namespace
