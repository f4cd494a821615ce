// FakeEncoder: stands in for FFmpeg as the export's outside encoder. It records its argument vector,
// connects to the input named after "-i" (tcp://<IPv4>:<port>), reads until the end of the input,
// hashes what it read (FNV-1a, 64 bits) and exits. It is started with an empty environment, so its
// settings come from the file "<argv[0]>.conf" (lines "key = value"; a test links the program into
// its own directory to give it its own settings):
//   report = <path>     where the report goes (default "<argv[0]>.report")
//   exit = <code>       exit code after the end of the input (default 0)
//   die-after = <n>     killed by SIGKILL once n bytes have been read
//   connect = no        never connects (waits to be ended)
//   connect-delay = <ms>  waits before connecting
//   read-pause = <ms>   waits after each read of at most 64 KiB, as an encoder slower than the feed
//   hang = term|kill    after the end of the input, waits to be ended: by SIGTERM, or only by
//                       SIGKILL (SIGTERM ignored)
//   stderr = <text>     written to the standard error after the output ("\n", "\r" and "\\" are
//                       a newline, a carriage return and a backslash), as an encoder logs
// Report lines: "pid <pid>", one "arg <argument>" per argument ('\' and newline escaped as "\\" and
// "\n"), "connected", then at the end "bytes <n>" and "hash <16 hex digits>".
// The output argument (the last one, after "file:") gets a file holding the hash: the name as given
// for a video file, the first file name of the pattern for an image sequence.
// Every wait is bounded (60 s), so a fake that nobody ends does not stay behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace
{
constexpr unsigned kLongestWaitSeconds = 60;

std::map<std::string, std::string> ReadSettings(const std::string& path)
{
    std::map<std::string, std::string> settings;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        auto trim = [](std::string text) {
            const size_t first = text.find_first_not_of(" \t");
            const size_t last = text.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        settings[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    return settings;
}

std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text)
    {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 == text.size())
        {
            plain += text[i];
            continue;
        }
        const char next = text[++i];
        plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return plain;
}

void Report(FILE* report, const std::string& line)
{
    if (!report)
        return;
    std::fprintf(report, "%s\n", line.c_str());
    std::fflush(report);
}

void WaitToBeEnded()
{
    for (unsigned i = 0; i < kLongestWaitSeconds; ++i)
        sleep(1);
}

int Connect(const std::string& url)
{
    const std::string prefix = "tcp://";
    const size_t colon = url.rfind(':');
    if (url.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos || colon < prefix.size())
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1)));
    if (inet_pton(AF_INET, url.substr(prefix.size(), colon - prefix.size()).c_str(), &address.sin_addr) != 1)
        return -1;
    for (unsigned attempt = 0; attempt < 50; ++attempt)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        close(fd);
        usleep(100000);
    }
    return -1;
}

// First file name of an image-sequence pattern: "%%" is '%', "%0<w>d" the start number.
std::string FirstFileName(const std::string& pattern, unsigned long long start)
{
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] != '%')
        {
            name += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%')
        {
            name += '%';
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9')
            ++end;
        if (end >= pattern.size() || pattern[end] != 'd')
            return std::string();
        const int width = std::atoi(pattern.substr(i + 1, end - i - 1).c_str());
        char number[32];
        std::snprintf(number, sizeof(number), "%0*llu", width, start);
        name += number;
        i = end;
    }
    return name;
}

void WriteOutput(int argc, char** argv, const std::string& hash)
{
    const std::string output = argv[argc - 1];
    if (output.compare(0, 5, "file:") != 0)
        return;
    std::string path = output.substr(5);
    unsigned long long start = 0;
    bool sequence = false;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-start_number") == 0)
        {
            start = std::strtoull(argv[i + 1], nullptr, 10);
            sequence = true;
        }
    if (sequence)
        path = FirstFileName(path, start);
    if (path.empty())
        return;
    std::ofstream file(path);
    file << hash << "\n";
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::map<std::string, std::string> settings = ReadSettings(std::string(argv[0]) + ".conf");
    const std::string reportPath = settings.count("report") ? settings["report"] : std::string(argv[0]) + ".report";
    FILE* report = std::fopen(reportPath.c_str(), "w");
    Report(report, "pid " + std::to_string(getpid()));
    std::string input;
    for (int i = 0; i < argc; ++i)
    {
        Report(report, "arg " + Escape(argv[i]));
        if (i > 0 && std::strcmp(argv[i - 1], "-i") == 0)
            input = argv[i];
    }
    const std::string hang = settings["hang"];
    if (hang == "kill")
        std::signal(SIGTERM, SIG_IGN);
    if (settings["connect"] == "no")
    {
        WaitToBeEnded();
        return 1;
    }
    if (settings.count("connect-delay"))
        usleep(static_cast<useconds_t>(std::atoi(settings["connect-delay"].c_str())) * 1000);
    const int connection = Connect(input);
    if (connection < 0)
    {
        Report(report, "cannot connect to " + input);
        return 3;
    }
    Report(report, "connected");
    const unsigned long long dieAfter =
        settings.count("die-after") ? std::strtoull(settings["die-after"].c_str(), nullptr, 10) : ~0ull;
    const useconds_t readPause =
        settings.count("read-pause") ? static_cast<useconds_t>(std::atoi(settings["read-pause"].c_str())) * 1000 : 0;
    uint64_t hash = 14695981039346656037ull;
    unsigned long long total = 0;
    static unsigned char buffer[1 << 16];
    for (;;)
    {
        const size_t room = dieAfter - total < sizeof(buffer) ? static_cast<size_t>(dieAfter - total) : sizeof(buffer);
        if (room == 0)
        {
            Report(report, "bytes " + std::to_string(total));
            raise(SIGKILL);
        }
        const ssize_t got = recv(connection, buffer, room, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
        {
            hash ^= buffer[i];
            hash *= 1099511628211ull;
        }
        total += static_cast<unsigned long long>(got);
        if (readPause)
            usleep(readPause);
    }
    close(connection);
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    Report(report, "bytes " + std::to_string(total));
    Report(report, std::string("hash ") + hex);
    WriteOutput(argc, argv, hex);
    const std::string log = Unescape(settings["stderr"]);
    if (!log.empty() && write(STDERR_FILENO, log.data(), log.size()) < 0)
        return 4;
    if (!hang.empty())
        WaitToBeEnded();
    return settings.count("exit") ? std::atoi(settings["exit"].c_str()) : 0;
}
