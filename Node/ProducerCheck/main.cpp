// AcqProducerCheck <producer> <device options>: the node's check of a GenTL producer named by a
// configuration (Node/Config/ProducerCheck.h). It loads and binds the producer exactly as
// libgrab_genicam's factory does (GenTLProducerLoad), in the environment it was given, and writes the
// verdict to its descriptor 3: "+" when the plugin would load it, "-" and the loader's message when
// not. The producer's initialisers run in this process, so that one that hangs, crashes or ends the
// process stops only this check: the node reads such an end from the exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/GenTLProducer.h"
#include "Common/ProgramArguments.h"

namespace
{

constexpr int kVerdictDescriptor = 3;

bool ReadOptions(const char* text, uint32_t* options)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!text[0] || *end || errno || value > UINT32_MAX)
        return false;
    *options = static_cast<uint32_t>(value);
    return true;
}

void Usage(FILE* out)
{
    std::fprintf(out, "usage: AcqProducerCheck <producer> <device options>\n"
                      "  loads a GenTL producer as libgrab_genicam does and writes the verdict to descriptor 3\n"
                      "  --version   the version\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const PROGRAM_ARGUMENTS arguments = ReadProgramArguments(argc, argv, [](int i) { return i <= 2; });
    if (arguments.help)
    {
        Usage(stdout);
        return 0;
    }
    if (arguments.version)
    {
        std::printf("AcqProducerCheck %s\n", ProgramVersion());
        return 0;
    }
    uint32_t options = 0;
    if (argc != 3 || !ReadOptions(argv[2], &options))
    {
        Usage(stderr);
        return 2;
    }
    std::string failure;
    GTL_ENTRY_POINTS entryPoints;
    const bool loaded = GenTLProducerLoad(argv[1], options, &entryPoints, &failure) != nullptr;
    // Written over anything the producer may have written there; the producer stays loaded, since its
    // unloading is no part of what the plugin's load needs.
    const std::string verdict = loaded ? "+" : "-" + failure;
    if (ftruncate(kVerdictDescriptor, 0) != 0 ||
        pwrite(kVerdictDescriptor, verdict.data(), verdict.size(), 0) != static_cast<ssize_t>(verdict.size()))
    {
        std::fprintf(stderr, "AcqProducerCheck: cannot write the verdict to descriptor 3\n");
        _exit(2);
    }
    // Nothing of the producer runs after the verdict: no destructor, no handler at exit.
    _exit(0);
}
