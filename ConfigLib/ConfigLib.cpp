// Set-up, directory and line rules shared by every configuration file, and the library's
// process-wide state.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

#include "ConfigLibInternal.h"
#include "LogLib/Log.h"
#include "sysport/sysport.h"

uint32_t g_uiConfigIdx = 0;

const char g_DeviceTypeName_built_in[CAPTURE_DEVICE_TYPE__COUNT][4][32] = {
    {"Camera", "camera", "Cameras", "cameras"},
    {"Sensor", "sensor", "Sensors", "sensors"},
};

// Points at the built-in table until ConfigLib_Init makes the library's copy, and again after
// ConfigLib_DeInit, so that a message formatted outside that window never reads freed memory.
const char (*g_DeviceTypeName)[4][32] = g_DeviceTypeName_built_in;
// Owns the copy made by ConfigLib_Init and is null while there is none; g_DeviceTypeName only
// borrows it.
static char (*s_DeviceTypeNameCopy)[4][32] = nullptr;

unsigned char g_MapInfoStub[CONFIG_MAP_INFO_STUB_SIZE] = {};

// May be called again: the earlier copy is freed first, and delete[] on null does nothing on the
// first call. Word pointers that a caller took from the earlier copy dangle afterwards.
void ConfigLib_Init(unsigned instance)
{
    // Instances 0 and 1 share index 0 and therefore the same unnumbered files; instance 2 gets
    // index 2.
    g_uiConfigIdx = instance < 2 ? 0 : instance;
    delete[] s_DeviceTypeNameCopy;
    s_DeviceTypeNameCopy = new char[CAPTURE_DEVICE_TYPE__COUNT][4][32];
    memcpy(s_DeviceTypeNameCopy, g_DeviceTypeName_built_in, sizeof(g_DeviceTypeName_built_in));
    g_DeviceTypeName = s_DeviceTypeNameCopy;
}

void ConfigLib_DeInit()
{
    // The public pointer goes back to the built-in table before the copy is freed, so it never
    // refers to released memory.
    g_DeviceTypeName = g_DeviceTypeName_built_in;
    delete[] s_DeviceTypeNameCopy;
    s_DeviceTypeNameCopy = nullptr;
}

// The buffer must hold CONFIG_LOCATION_SIZE bytes, because its size is not passed in. An empty
// string is the only sign of failure, so callers test the first byte.
void ConfigFile_Utils_GetConfigFileLocation(char* buffer)
{
    // A cut path would name another directory (or one at the root): none at all is named instead.
    char programData[CONFIG_LOCATION_SIZE] = {};
    const int written = OS_GetProgramDataPath(programData, sizeof(programData))
                            ? snprintf(buffer, CONFIG_LOCATION_SIZE, "%s/Velt/Config/Server/", programData)
                            : -1;
    // snprintf returns the length it wanted to write, so a value of 2048 or more means the path
    // was cut. The fixed tail has 20 characters, so a program-data path of 2027 characters still
    // fits (2047 plus the terminator) and one of 2028 does not.
    if (written < 0 || static_cast<size_t>(written) >= CONFIG_LOCATION_SIZE)
        buffer[0] = 0;
}

// Builds the location anew on each call and keeps nothing. The text returned is a string literal,
// so the caller must not free it.
const char* ConfigLib_ProgramDataPathFault()
{
    char location[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(location);
    if (location[0])
        return nullptr;
    return "The program-data path (ACQ_PROGRAM_DATA) is too long: its configuration directory does not fit in 2047 "
           "characters";
}

// Works in place because the write position never passes the read position. For example,
// ClusterName = "My Lab" becomes clustername=My Lab: the blanks around the equals sign go, the one
// inside the quotes stays. Without a closing quote the rest of the line counts as quoted.
void ConfigFile_Utils_RemoveSpaces(char* line)
{
    bool quoted = false;
    char* out = line;
    for (const char* in = line; *in; ++in)
    {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c == '"')
        {
            quoted = !quoted;
            continue;
        }
        if (quoted)
            *out++ = static_cast<char>(c);
        else if (c >= 0x21 && c <= 0x7F)
            *out++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    *out = 0;
}

bool ConfigLib_Result_Usable(unsigned result)
{
    return result == ConfigLib::RESULT_VALID;
}

namespace ConfigLib
{

namespace
{

// The messages of the innermost ProblemCollector of the thread; null: they are logged.
thread_local std::string* t_collected = nullptr;

}  // namespace

// Sends the message to the thread's innermost ProblemCollector, or to the log when there is none.
// A logged message is cut at 2047 characters, a collected one is kept whole. Either path may
// change errno, so callers that report through errno save it before or set it after.
void LogProblem(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (!t_collected)
    {
        char text[2048];
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        // The finished text is passed as an argument, not as the format, so percent signs in a
        // path or value are not interpreted again.
        Log(LOG_LEVEL_ERROR, "%s", text);
        return;
    }
    // Measuring uses up a va_list, so it runs on a copy and leaves args fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0)
    {
        std::string& collected = *t_collected;
        // The newline goes between messages, not after each, so the collected text has no trailing
        // line break.
        if (!collected.empty())
            collected += '\n';
        const size_t start = collected.size();
        // One extra byte makes room for the terminator that vsnprintf writes; the second resize
        // takes it off again.
        collected.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(&collected[start], static_cast<size_t>(length) + 1, format, args);
        collected.resize(start + static_cast<size_t>(length));
    }
    va_end(args);
}

// Saves the current target and replaces it, so collectors nest and must end in reverse order on
// the thread that made them. The string must outlive the collector. A null pointer sends messages
// to the log even inside an outer collector.
ProblemCollector::ProblemCollector(std::string* messages) : m_previous(t_collected)
{
    t_collected = messages;
}

ProblemCollector::~ProblemCollector()
{
    t_collected = m_previous;
}

bool ConfigDirectory(std::string& directory)
{
    char location[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(location);
    directory = location;
    if (location[0])
        return true;
    LogProblem("Config: %s", ConfigLib_ProgramDataPathFault());
    // Set after logging, which could otherwise overwrite it.
    errno = ENAMETOOLONG;
    return false;
}

std::string InstanceSuffix()
{
    return g_uiConfigIdx >= 2 ? std::to_string(g_uiConfigIdx) : std::string();
}

// Measures first and then formats straight into the string, so there is no length limit. The
// arguments must not point into text itself, because the resize may move its storage before they
// are read. If formatting fails, text stays as it was.
void AppendFormat(std::string& text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0)
    {
        size_t start = text.size();
        text.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(&text[start], static_cast<size_t>(length) + 1, format, args);
        text.resize(start + static_cast<size_t>(length));
    }
    va_end(args);
}

// A quote inside a value would end the quoted text early when the line is normalised, since there
// is no escape for it, and a line break would split the line. Looks at exactly length bytes and
// needs no terminator. Returns null when the value can be stored.
const char* QuotedValueFault(const char* value, size_t length, bool commaAllowed)
{
    if (memchr(value, '"', length) || memchr(value, '\r', length) || memchr(value, '\n', length))
        return "it contains a double quote or a line break";
    if (!commaAllowed && memchr(value, ',', length))
        return "it contains a comma";
    return nullptr;
}

// The value goes into the log line, which must stay one line.
static std::string Printable(const char* value, size_t length)
{
    // A zero byte also becomes a question mark, so printing the result with %s does not stop in
    // the middle of the value.
    std::string shown(value, length);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    return shown;
}

bool CheckQuotedValue(const char* what, const char* value, size_t fieldSize, bool commaAllowed)
{
    // strnlen returns fieldSize when no terminator is found, so an unterminated field is
    // recognised without reading past its end, and the message below prints only the field's own
    // bytes.
    size_t length = strnlen(value, fieldSize);
    const char* reason =
        length == fieldSize ? "it is not terminated within its field" : QuotedValueFault(value, length, commaAllowed);
    if (!reason)
        return true;
    LogProblem("Config: Cannot save %s '%s': %s", what, Printable(value, length).c_str(), reason);
    errno = EINVAL;
    return false;
}

// The reading counterpart of CheckQuotedValue: it applies the same rule but leaves errno alone, as
// the caller just skips the line.
bool AcceptReadValue(const char* what, const std::string& value, bool commaAllowed)
{
    const char* reason = QuotedValueFault(value.data(), value.size(), commaAllowed);
    if (!reason)
        return true;
    LogProblem("Config: Cannot use %s '%s': %s; line ignored", what, Printable(value.data(), value.size()).c_str(),
               reason);
    return false;
}

bool StorePathWithSeparator(char* field, const std::string& path)
{
    std::string stored = path;
    // Either kind of slash counts as a separator. Empty and one-character paths are stored as they
    // are, so an empty path does not turn into the root directory.
    if (stored.size() >= 2 && stored.back() != '/' && stored.back() != '\\')
        stored.push_back('/');
    // Tested after the separator is added, and a length equal to the field size is refused too,
    // because the terminator needs the last byte. The field is emptied, so no cut path remains.
    if (stored.size() >= CONFIG_PATH_SIZE)
    {
        field[0] = 0;
        return false;
    }
    memcpy(field, stored.c_str(), stored.size() + 1);
    return true;
}

// Cuts silently to fieldSize - 1 bytes and always terminates. fieldSize must be at least 1, since
// 0 would wrap around in the subtraction.
void CopyCut(char* field, size_t fieldSize, const std::string& text)
{
    size_t length = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
    memcpy(field, text.data(), length);
    field[length] = 0;
}

uint32_t ScanAddressPair(ConfigLineScanner& scanner, uint32_t numbers[8], bool& outOfRange)
{
    uint32_t count = 0;
    outOfRange = false;
    for (; count < 8; ++count)
    {
        if (count > 0 && !scanner.Literal(count == 4 ? "," : "."))
            break;
        if (!scanner.Unsigned(numbers[count]))
            break;
        if (numbers[count] > 255)
            outOfRange = true;
    }
    return count;
}

uint32_t PackAddress(const uint32_t numbers[4])
{
    return (numbers[0] & 0xFF) | (numbers[1] & 0xFF) << 8 | (numbers[2] & 0xFF) << 16 | (numbers[3] & 0xFF) << 24;
}

void AppendAddress(std::string& text, uint32_t address)
{
    AppendFormat(text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24);
}

}  // namespace ConfigLib

namespace ConfigLib
{

namespace
{

// Logs a failed write of a temporary file; errno is kept.
void LogWriteFailure(ConfigFileWriter::Result result, const std::string& temporary)
{
    if (result != ConfigFileWriter::Result::WriteFailed)
        return;
    int error = errno;
    LogProblem("Config: Cannot write config file '%s' (%u)", temporary.c_str(), static_cast<unsigned>(error));
    errno = error;
}

// Reports open failures only; write failures were already logged by LogWriteFailure, so each is
// logged once.
unsigned SaveResult(ConfigFileWriter::Result result, const std::string& temporary)
{
    if (result == ConfigFileWriter::Result::Done)
        return 1;
    if (result == ConfigFileWriter::Result::OpenFailed)
    {
        int error = errno;
        LogProblem("Config: Cannot open config file '%s' (%u)", temporary.c_str(), static_cast<unsigned>(error));
        errno = error;
    }
    return 0;
}

}  // namespace

ConfigFileWriter::Result ReplaceFile(const std::string& target, const std::string& temporary, const void* data,
                                     size_t size)
{
    ConfigFileWriter::Result result = ConfigFileWriter::Replace(target, temporary, data, size);
    LogWriteFailure(result, temporary);
    return result;
}

unsigned SaveConfigText(const std::string& target, const std::string& temporary, const void* data, size_t size)
{
    return SaveResult(ReplaceFile(target, temporary, data, size), temporary);
}

unsigned PrepareConfigText(const std::string& target, const std::string& temporary, const void* data, size_t size)
{
    ConfigFileWriter::Result result = ConfigFileWriter::Prepare(target, temporary, data, size);
    LogWriteFailure(result, temporary);
    return SaveResult(result, temporary);
}

// A missing file is a success with no content, which differs from an empty file, whose content is
// an empty string. The restore in SaveConfigTextsTogether relies on that difference.
bool ReadWholeFile(const std::string& path, std::optional<std::string>& content)
{
    content.reset();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    std::string text;
    char chunk[4096];
    for (;;)
    {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        // A read interrupted by a signal has failed for no lasting reason and is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            // close may change errno, so the read's error is kept across it.
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (got == 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    content = std::move(text);
    return true;
}

// Runs in three passes: prepare every temporary file, read the old contents, then rename in order.
// Until the first rename no target has changed, so failures up to there only need the temporaries
// discarded. failed is written only on failure.
unsigned SaveConfigTextsTogether(const CONFIG_FILE_CHANGE* changes, size_t count, CONFIG_SAVE_FAILURE& failed)
{
    auto discardFrom = [&](size_t first) {
        for (size_t i = first; i < count; ++i)
            ConfigFileWriter::Discard(changes[i].temporary);
    };
    for (size_t i = 0; i < count; ++i)
    {
        const CONFIG_FILE_CHANGE& change = changes[i];
        if (!PrepareConfigText(change.target, change.temporary, change.data, change.size))
        {
            failed = change.file;
            for (size_t j = 0; j < i; ++j)
                ConfigFileWriter::Discard(changes[j].temporary);
            return 0;
        }
    }
    // Every file is whole on the disk; only a failed rename can still split the change, and then the
    // files already replaced get their old content back. The last file's is never needed.
    std::vector<std::optional<std::string>> previous(count);
    // Written as i + 1 < count because count - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < count; ++i)
    {
        if (!ReadWholeFile(changes[i].target, previous[i]))
        {
            const int error = errno;
            LogProblem("Config: Cannot read config file '%s' (%u)", changes[i].target.c_str(),
                       static_cast<unsigned>(error));
            failed = changes[i].file;
            discardFrom(0);
            errno = error;
            return 0;
        }
    }
    for (size_t i = 0; i < count; ++i)
    {
        const CONFIG_FILE_CHANGE& change = changes[i];
        if (ConfigFileWriter::Commit(change.target, change.temporary) == ConfigFileWriter::Result::Done)
            continue;
        const int error = errno;
        LogProblem("Config: Cannot replace config file '%s' (%u)", change.target.c_str(), static_cast<unsigned>(error));
        failed = change.file;
        // With two files, a failure on the first discards the second's temporary and restores
        // nothing; a failure on the second has nothing left to discard and puts the first back.
        discardFrom(i + 1);
        for (size_t j = 0; j < i; ++j)
        {
            // A file that did not exist before is removed again instead of being rewritten. A
            // failed restore is logged and the loop continues, so the other files still get their
            // turn.
            const bool restored = previous[j]
                                      ? ReplaceFile(changes[j].target, changes[j].temporary, previous[j]->data(),
                                                    previous[j]->size()) == ConfigFileWriter::Result::Done
                                      : unlink(changes[j].target.c_str()) == 0;
            if (!restored)
                LogProblem("Config: Cannot restore config file '%s' (%u)", changes[j].target.c_str(),
                           static_cast<unsigned>(errno));
        }
        // The caller sees why the rename failed, not what the restore left in errno.
        errno = error;
        return 0;
    }
    return 1;
}

void LogLineWithLineBreak(const std::string& path, uint32_t lineNumber)
{
    LogProblem("Config: Line %u of '%s' holds a line break inside quotes and was ignored", lineNumber, path.c_str());
}

void LogLineTooLong(const std::string& path, uint32_t lineNumber, size_t maxLength)
{
    LogProblem("Config: Line %u of '%s' is longer than %zu characters and was ignored", lineNumber, path.c_str(),
               maxLength);
}

// Comparison is byte for byte, so the line and the key names must use the same case. A numbered
// key may be followed by digits and hyphens: for a numbered name "abc", "abc3-5" is known and
// "abc3x" is not. A name that matches only as a prefix does not end the search, because a longer
// name may still fit.
void NoteUnknownKey(const char* line, const std::string& path, uint32_t lineNumber, const CONFIG_KEY* keys,
                    size_t keyCount)
{
    if (line[0] == '[')
        return;  // a section header
    const char* equals = std::strchr(line, '=');
    const std::string key(line, equals ? static_cast<size_t>(equals - line) : std::strlen(line));
    for (size_t k = 0; k < keyCount; ++k)
    {
        const std::string& name = keys[k].name;
        if (key.compare(0, name.size(), name) != 0)
            continue;
        if (key.size() == name.size() ||
            (keys[k].numbered && key.find_first_not_of("0123456789-", name.size()) == std::string::npos))
            return;
    }
    // A key can be as long as its line: the note shows its start.
    constexpr size_t shownMax = 64;
    LogProblem("Config: Line %u of '%s': unknown key '%s%s' ignored", lineNumber, path.c_str(),
               Printable(key.data(), std::min(key.size(), shownMax)).c_str(), key.size() > shownMax ? "..." : "");
}

void LogReadError(const std::string& path, int error)
{
    LogProblem("Config: Cannot read config file '%s' (%u)", path.c_str(), static_cast<unsigned>(error));
}

}  // namespace ConfigLib
