// Test helper started by the process tests. Records its arguments and environment in the
// current directory, then waits until the test has taken the record, so that the test can
// check the arguments of a child that is still running when it was started.
//
//   sysport_argv_echo ...                      writes argv_echo.args and argv_echo.env
//                                              (entries separated by NUL), waits until
//                                              argv_echo.args is removed (at most 30 s)
//   sysport_argv_echo --exit-after-ms N CODE   writes nothing, exits with CODE after N ms
//   sysport_argv_echo --sleep-ms N             writes nothing, exits with 0 after N ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{

bool WriteRecord(const char* name, char** entries, int count)
{
    std::string temporary = std::string(name) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    for (int i = 0; count < 0 ? entries[i] != nullptr : i < count; ++i)
        std::fwrite(entries[i], 1, std::strlen(entries[i]) + 1, file);
    bool ok = std::fclose(file) == 0;
    // The test looks for the final name only: it never reads a half-written record.
    return ok && std::rename(temporary.c_str(), name) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace std::chrono;
    if (argc >= 4 && std::strcmp(argv[1], "--exit-after-ms") == 0)
    {
        std::this_thread::sleep_for(milliseconds(std::atoi(argv[2])));
        return std::atoi(argv[3]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--sleep-ms") == 0)
    {
        std::this_thread::sleep_for(milliseconds(std::atoi(argv[2])));
        return 0;
    }
    char* noEntries[] = {nullptr};
    if (!WriteRecord("argv_echo.env", environ ? environ : noEntries, -1))
        return 2;
    if (!WriteRecord("argv_echo.args", argv, argc))
        return 2;
    auto giveUp = steady_clock::now() + seconds(30);
    while (access("argv_echo.args", F_OK) == 0 && steady_clock::now() < giveUp)
        std::this_thread::sleep_for(milliseconds(5));
    return 0;
}
