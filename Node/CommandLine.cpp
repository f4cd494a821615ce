/*
 * Turns the argument vector into a NODE_COMMAND_LINE and holds the usage text. ParseCommandLine
 * scans the vector itself for the instance and benchmark arguments, then hands it to
 * ReadProgramArguments together with a predicate that claims those same arguments, and takes help
 * and version from that result. Both steps use the same first-letter test, so they must be changed
 * together.
 */
#include "Node/CommandLine.h"

#include <cctype>
#include <cstring>

namespace
{

// Decimal digits at the start of text; stops at the first other character, saturates at 2^32 - 1.
uint32_t ParseDecimal(const char* text)
{
    // 64 bits wide: value is at most 2^32 - 1 before a step, so ten times that plus 9 cannot
    // overflow ahead of the check.
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

char FirstLower(const char* argument)
{
    // The cast keeps a negative char out of tolower, where it would be undefined. A null or empty
    // argument gives 0, which matches no letter.
    return argument ? static_cast<char>(std::tolower(static_cast<unsigned char>(argument[0]))) : 0;
}

}  // namespace

NODE_COMMAND_LINE ParseCommandLine(int argc, const char* const* argv)
{
    NODE_COMMAND_LINE result;
    if (!argv)
        return result;
    // Position counts: in "b i2" the b is not last and so does not select the benchmark.
    const auto benchmark = [&](int i) { return i == argc - 1 && FirstLower(argv[i]) == 'b'; };
    // Later matches overwrite earlier ones: "i2 i3" gives 3, and "i2x" gives 2.
    for (int i = 1; i < argc; ++i)
        if (FirstLower(argv[i]) == 'i')
            result.instance = ParseDecimal(argv[i] + 1);
    // Without this check, a bare start would test argument 0, the program name, for a leading b.
    if (argc > 1)
        result.benchmark = benchmark(argc - 1);
    result.arguments =
        ReadProgramArguments(argc, argv, [&](int i) { return FirstLower(argv[i]) == 'i' || benchmark(i); });
    result.help = result.arguments.help;
    result.version = result.arguments.version;
    return result;
}

const char* NodeUsage()
{
    return "usage: AcqNode [i<N>] [b]\n"
           "The recording node: drives the cameras of this machine through its plugins, records to the local\n"
           "recording disks, plays back and exports, and takes its requests from the cluster manager AcqHub.\n"
           "  i<N>        instance N of several nodes on one machine (default 0; 0 and 1 are the same): its\n"
           "              files are local<N>.cfg, Log<N>.txt and node_lock<N> for N of 2 and more\n"
           "  b           (last) benchmark mode: measure the camera stream plugin, keep the result in\n"
           "              CameraStreamPerf.bin and end with 1\n"
           "  -h, --help  this help\n"
           "  --version   the version\n"
           "Other arguments are ignored, each named on the standard error.\n"
           "Files under the program-data path ($ACQ_PROGRAM_DATA, else /etc); missing directories are created:\n"
           "  Velt/Config/Server/   global.cfg, local.cfg (local<N>.cfg), emulator.cfg, CameraStreamPerf.bin\n"
           "  Velt/Log/Server/      Log.txt (Log<N>.txt), moved to Log.old at 4 MiB\n"
           "  Velt/node_lock        the single-instance lock (node_lock<N>)\n"
           "Outside benchmark mode SIGTERM and SIGINT end it as QUIT does (a second one ends it at once).\n"
           "Exit codes: 10 ended after QUIT, or could not start (no AVX2, another instance, unusable program-data\n"
           "directory, configuration not loadable); 0 the network could not start; 1 benchmark done;\n"
           "1 to 4 a recovery datagram with that code.\n";
}
