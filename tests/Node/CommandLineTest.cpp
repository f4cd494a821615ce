/*
 * Runs ParseCommandLine over a table of argument lists and compares the instance, the benchmark
 * and help flags and the list of ignored arguments with each row. The test puts a program name in
 * front of the row's arguments, so the parser sees what main would receive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Node/CommandLine.h"

namespace
{

struct CommandLineCase
{
    std::vector<std::string> arguments;
    uint32_t instance;
    bool benchmark;
    bool help = false;
    std::vector<std::string> ignored = {};  // named on the standard error
};

class NodeCommandLine : public ::testing::TestWithParam<CommandLineCase>
{};

TEST_P(NodeCommandLine, SelectsInstanceAndBenchmarkAndNamesTheRest)
{
    const CommandLineCase& c = GetParam();
    // The array holds pointers into the strings of the row, which the test framework keeps alive
    // for the whole test.
    std::vector<const char*> argv{"AcqNode"};
    for (const std::string& argument : c.arguments)
        argv.push_back(argument.c_str());
    // As in main, the array ends with a null pointer that the count leaves out: {"i2", "b"} gives
    // four entries and a count of 3.
    argv.push_back(nullptr);
    const NODE_COMMAND_LINE parsed = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(parsed.instance, c.instance);
    EXPECT_EQ(parsed.benchmark, c.benchmark);
    EXPECT_EQ(parsed.help, c.help);
    EXPECT_EQ(parsed.arguments.ignored, c.ignored);
}

// A row that stops after the benchmark flag also asserts no help and nothing ignored, so the
// "--version" row requires that this argument is not reported.
INSTANTIATE_TEST_SUITE_P(
    NodeTable, NodeCommandLine,
    ::testing::Values(CommandLineCase{{}, 0, false},
                      CommandLineCase{{"i2", "b"}, 2, true},  // benchmark only as last argument
                      CommandLineCase{{"b", "i2"}, 2, false, false, {"b"}},
                      CommandLineCase{{"I3"}, 3, false},        // upper case selects too
                      CommandLineCase{{"i2", "i5"}, 5, false},  // a later instance wins
                      CommandLineCase{{"i"}, 0, false},         // no digits give 0
                      CommandLineCase{{"i7x"}, 7, false},       // digits up to the first other character
                      CommandLineCase{{"ix9"}, 0, false}, CommandLineCase{{"B"}, 0, true},
                      CommandLineCase{{"bench", "junk"}, 0, false, false, {"bench", "junk"}},
                      CommandLineCase{{"junk", "--help", ""}, 0, false, true, {"junk", ""}},
                      CommandLineCase{{"i2", "-h", "b"}, 2, true, true},  // the node prints the usage only
                      CommandLineCase{{"-help", "--helps", "h"}, 0, false, false, {"-help", "--helps", "h"}},
                      CommandLineCase{{"--version", "i1"}, 1, false},
                      CommandLineCase{{"i99999999999"}, 0xFFFFFFFFu, false}));  // saturates instead of wrapping

}  // namespace
