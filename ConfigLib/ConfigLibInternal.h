// Helpers shared by the sources of the configuration library (not part of its face).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ConfigLib.h"
#include "ConfigLineReader.h"
#include "ConfigLineScanner.h"

namespace ConfigLib
{

// Results of the loaders: the file could not be used, it was loaded but something in it was
// skipped, or it was loaded as it stands.
constexpr unsigned RESULT_FAILED = 0;
constexpr unsigned RESULT_WARNING = 1;
constexpr unsigned RESULT_VALID = 2;

// Longest line, in characters, that each file accepts.
constexpr size_t GLOBAL_LINE_MAX = 2207;
constexpr size_t LOCAL_LINE_MAX = 4095;
constexpr size_t DEVICE_INFO_LINE_MAX = 2047;

// Indices of the four device-type words.
enum DEVICE_TYPE_WORD : uint32_t
{
    DEVICE_TYPE_WORD__SINGULAR = 0,        // "Camera"
    DEVICE_TYPE_WORD__SINGULAR_LOWER = 1,  // "camera"
    DEVICE_TYPE_WORD__PLURAL = 2,          // "Cameras"
    DEVICE_TYPE_WORD__PLURAL_LOWER = 3,    // "cameras"
};

inline const char* DeviceTypeWord(uint32_t type, DEVICE_TYPE_WORD word)
{
    return g_DeviceTypeName[type][word];
}

// Every message of the library goes through here: logged at level 2, or, while a ProblemCollector
// lives on the calling thread, kept by it instead.
void LogProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Keeps the messages of the library on this thread for its lifetime, one per line, in *messages,
// so that a load in memory can hand them to its caller. Collectors nest: the innermost one keeps.
class ProblemCollector
{
public:
    explicit ProblemCollector(std::string* messages);
    ~ProblemCollector();
    ProblemCollector(const ProblemCollector&) = delete;
    ProblemCollector& operator=(const ProblemCollector&) = delete;

private:
    std::string* m_previous;
};

// The configuration directory with its final "/". False, with a message and errno ENAMETOOLONG,
// when the program-data path leaves no room to name it; nothing may then be read or written.
bool ConfigDirectory(std::string& directory);
// "" for instance index 0, else the instance number in decimal.
std::string InstanceSuffix();

// Appends printf-formatted text to a string.
void AppendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Why a value cannot stand between double quotes in a file, or null when it can. The file cannot
// hold a double quote or a line break inside quotes, and where the reader stops at a comma (names
// read "up to a comma") not a comma either. The reader and the writers apply this one rule, so
// that whatever loads can be saved again.
const char* QuotedValueFault(const char* value, size_t length, bool commaAllowed);
// Writer side: checks text that a writer puts between double quotes; the field must also be
// NUL-terminated within its size. Logs "Config: Cannot save %s '%s': ..." and sets errno to EINVAL
// when refused.
bool CheckQuotedValue(const char* what, const char* value, size_t fieldSize, bool commaAllowed);
// Reader side: logs "Config: Cannot use %s '%s': ...; line ignored" when a value read from a line
// breaks the rule; the caller then ignores the line.
bool AcceptReadValue(const char* what, const std::string& value, bool commaAllowed);

// Stores a path read from a file into a field of CONFIG_PATH_SIZE bytes, appending the separator
// "/" when the path has at least two characters and ends in neither "/" nor "\". A path that
// does not fit with its separator is refused (false, field left empty).
bool StorePathWithSeparator(char* field, const std::string& path);

// The texts that ConfigLib_Save_Global and ConfigLib_Save_Local write for a record. False (logged,
// errno EINVAL or ENOMEM) when the record cannot be saved.
bool FormatGlobalFile(const CONFIGURATION__GLOBAL& record, std::string& text);
bool FormatLocalFile(const CONFIGURATION__LOCAL& record, std::string& text);

// The loaders of global.cfg and local[N].cfg over the lines of an open reader (a file or a text in
// memory, `name` in messages), into the given records.
unsigned LoadGlobalLines(ConfigLineReader& reader, const std::string& name, CONFIGURATION__GLOBAL& global);
unsigned LoadLocalLines(ConfigLineReader& reader, const std::string& name, const CONFIGURATION__GLOBAL& global,
                        CONFIGURATION__LOCAL& local);

// Copies text into a fixed field, cut to fieldSize - 1 characters, NUL-terminated.
void CopyCut(char* field, size_t fieldSize, const std::string& text);

// Reads "a.b.c.d" optionally followed by ",e.f.g.h" as scanf("%u.%u.%u.%u,%u.%u.%u.%u") would:
// the result is the count of numbers read (0 to 8). outOfRange tells whether any was above 255.
uint32_t ScanAddressPair(ConfigLineScanner& scanner, uint32_t numbers[8], bool& outOfRange);
// Packs four dotted numbers into network byte order (first number in the lowest byte).
uint32_t PackAddress(const uint32_t numbers[4]);

// Formats an IPv4 address held in network byte order (first dotted number in the lowest byte).
void AppendAddress(std::string& text, uint32_t address);

}  // namespace ConfigLib

#include "ConfigFileWriter.h"

namespace ConfigLib
{

// Replaces target by content through the temporary file. Logs a failed write or flush
// ("Config: Cannot write config file '%s' (%u)"); a failed open or rename is left to the caller,
// whose messages differ per file. errno tells why on failure.
ConfigFileWriter::Result ReplaceFile(const std::string& target, const std::string& temporary, const void* data,
                                     size_t size);
// ReplaceFile that also logs a failed open ("Config: Cannot open config file '%s' (%u)" with the
// temporary file's path): 1 when the file was replaced, else 0 with errno telling why.
unsigned SaveConfigText(const std::string& target, const std::string& temporary, const void* data, size_t size);
// The first half of SaveConfigText (ConfigFileWriter::Prepare), logged alike: 1 when the temporary
// file was written in full, else 0 with errno telling why. ConfigFileWriter::Commit then replaces
// the target.
unsigned PrepareConfigText(const std::string& target, const std::string& temporary, const void* data, size_t size);

// One file of a change that spans several files.
struct CONFIG_FILE_CHANGE
{
    std::string target;
    std::string temporary;
    const void* data;
    size_t size;
    CONFIG_SAVE_FAILURE file;  // what a failure of this file reports
};
// Replaces every target as one change: all temporary files are written in full before any target is
// replaced, and when a target cannot be replaced the ones replaced before it get their old content
// back (or are removed when there was none). 1, or 0 with `failed` naming the file and errno why.
unsigned SaveConfigTextsTogether(const CONFIG_FILE_CHANGE* changes, size_t count, CONFIG_SAVE_FAILURE& failed);
// The whole content of a file, or nothing when there is no file; false (errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::optional<std::string>& content);

// Logs a line longer than the file's limit, which the reader skipped.
void LogLineTooLong(const std::string& path, uint32_t lineNumber, size_t maxLength);
// Logs a line with a line break (carriage return) inside quotes, which the reader skipped.
void LogLineWithLineBreak(const std::string& path, uint32_t lineNumber);
// A key of a file, lower-case as the normalised lines hold it; a numbered key is followed by a
// number or a range (RecordingStorage2, CameraModel3-5).
struct CONFIG_KEY
{
    std::string name;
    bool numbered;
};
// Logs "Config: Line %u of '%s': unknown key '%s' ignored" when the key of a normalised line (the
// text before its '=', or the whole line) is none of `keys`; a section header is not a key. The note
// leaves the loader's result as it is: an unknown key changes no setting, and a file that another
// version of a program wrote, with a key this one does not know, stays loadable.
void NoteUnknownKey(const char* line, const std::string& path, uint32_t lineNumber, const CONFIG_KEY* keys,
                    size_t keyCount);
// Logs a file that could not be read to its end.
void LogReadError(const std::string& path, int error);

// Reads the open file to its end and hands every line that is not empty once its blanks are removed
// to applyLine, which returns false to end the load. A line over maxLength, and a line whose quoted
// text holds a carriage return (no writer could save that value again), are logged, skipped and
// reported to skippedLine. False when applyLine ended the load or the file could not be read to its
// end (logged).
template <typename ApplyLine, typename SkippedLine>
bool ReadConfigLines(ConfigLineReader& reader, const std::string& path, size_t maxLength, ApplyLine applyLine,
                     SkippedLine skippedLine)
{
    for (;;)
    {
        ConfigLineReader::Status status = reader.Next();
        if (status == ConfigLineReader::Status::End)
            return true;
        if (status == ConfigLineReader::Status::Error)
        {
            LogReadError(path, reader.ReadError());
            return false;
        }
        if (status == ConfigLineReader::Status::TooLong)
        {
            LogLineTooLong(path, reader.LineNumber(), maxLength);
            skippedLine();
            continue;
        }
        char* line = reader.Text();
        ConfigFile_Utils_RemoveSpaces(line);
        // Outside quotes a carriage return is dropped as a blank; one that is left stood in quotes.
        if (std::strchr(line, '\r'))
        {
            LogLineWithLineBreak(path, reader.LineNumber());
            skippedLine();
            continue;
        }
        if (*line && !applyLine(line))
            return false;
    }
}

}  // namespace ConfigLib
