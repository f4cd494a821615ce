// The README's walkthrough is the demo's: every acqctl line of its walkthrough parses (a dry run ends
// with 0) and is a step of scripts/demo, and every acqctl step of the demo is in the walkthrough, so
// that neither the guide nor the demo can drift from the program or from each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ReadmeWalkthrough.h"
#include "TestSupport.h"
#include "tools/acqctl/AcqCtl.h"

namespace
{

using acqtest::Trimmed;
using acqtest::WalkthroughCommands;
using acqtest::Words;

// The acqctl lines the demo runs as walkthrough steps ("step acqctl ...").
std::vector<std::string> DemoSteps(const std::string& demo)
{
    std::vector<std::string> steps;
    std::istringstream lines(demo);
    for (std::string line; std::getline(lines, line);)
    {
        line = Trimmed(line);
        if (line.rfind("step acqctl ", 0) == 0)
            steps.push_back(line.substr(5));
    }
    return steps;
}

TEST(AcqCtlReadme, WalkthroughCommandsParseAndAreTheDemosSteps)
{
    const std::string readme = acqtest::ReadFile(acqtest::SourceDir() / "README.md");
    const std::string demo = acqtest::ReadFile(acqtest::SourceDir() / "scripts/demo");
    const std::vector<std::string> commands = WalkthroughCommands(readme);
    const std::vector<std::string> steps = DemoSteps(demo);
    ASSERT_FALSE(commands.empty()) << "no acqctl line in the README's walkthrough";
    ASSERT_FALSE(steps.empty()) << "no acqctl step in scripts/demo";

    for (const std::string& command : commands)
    {
        SCOPED_TRACE(command);
        EXPECT_EQ(command.find_first_of("\"'$`\\*?"), std::string::npos) << "the test reads plain words only";
        std::vector<std::string> arguments = Words(command);
        arguments[0] = "--dry-run";  // in place of the program name
        std::ostringstream out, err;
        EXPECT_EQ(AcqCtlMain(arguments, out, err), ACQCTL_EXIT__OK) << err.str();
        EXPECT_NE(out.str().find("dry run"), std::string::npos) << out.str();
        EXPECT_NE(std::find(steps.begin(), steps.end(), command), steps.end()) << "not a step of scripts/demo";
    }
    for (const std::string& step : steps)
        EXPECT_NE(std::find(commands.begin(), commands.end(), step), commands.end())
            << "the demo's step \"" << step << "\" is not in the README's walkthrough";
    // In the same order.
    EXPECT_EQ(commands, steps);
}

}  // namespace
