// FeatureTable: a made-up camera described by a small text file, for tests and for the stand-ins of
// camera SDKs. It is the camera side: features with access modes, limits and entries, the writes a
// camera accepts or refuses, a log of every write and the coupling of dependent features.
//
// Text format, one item per line ('#' starts a comment; values with spaces in double quotes):
//   <kind> <Name> key=value ...
// kinds: category, int, float, bool, enum, command, string. Keys:
//   category=<parent category>   (absent: the root category, which is the one category without it)
//   display="..." description="..." access=RO|RW|WO|NA|NI (default RW)
//   value=<number | entry name | text> min= max= inc= repr=Linear|Logarithmic|HexNumber|IPV4Address|MACAddress
//   entries="Name=Value[:NA][:NI][:refuse],..."  (enum) refuse=1 (every write fails)
//   sets="Feature=value,..."  (command) what executing it changes on the camera, as the camera would by
//   itself (a preset that sets Width and Height): numbers for int and float, 0/1 for bool, an entry
//   name for enum; the changes are reported like those of writes and run the coupling below
// and one optional line "coupling bandwidth=<bytes per second> [limit=rate|resulting]": then Width,
// Height and PixelFormat writes recompute PayloadSize (Width x Height x bits per pixel / 8), the
// AcquisitionFrameRate maximum (its table maximum, lowered to bandwidth / PayloadSize) and
// ResultingFrameRate; AcquisitionFrameRate writes recompute ResultingFrameRate. With limit=resulting
// the AcquisitionFrameRate range stays as the table gives it and only ResultingFrameRate shows the
// bandwidth's bound (the rate the camera reaches), as some makes' cameras do.
//
// Threads: every operation takes the table's mutex; the change listener runs after it is released, on
// the thread that wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class FeatureKind
{
    Category,
    Integer,
    Float,
    Boolean,
    Enumeration,
    Command,
    String,
};

enum class FeatureAccess
{
    RO,
    RW,
    WO,
    NA,
    NI,
};

enum class FeatureRepresentation
{
    Linear,
    Logarithmic,
    HexNumber,
    IPV4Address,
    MACAddress,
};

struct FEATURE_ENTRY
{
    std::string name;
    int64_t value = 0;
    FeatureAccess access = FeatureAccess::RO;
    bool refused = false;
};

struct FEATURE
{
    std::string name;
    std::string displayName;
    std::string description;
    FeatureKind kind = FeatureKind::Integer;
    FeatureAccess access = FeatureAccess::RW;
    FeatureRepresentation representation = FeatureRepresentation::Linear;
    int64_t intValue = 0;
    int64_t intMin = INT64_MIN;
    int64_t intMax = INT64_MAX;
    int64_t intIncrement = 0;
    double floatValue = 0;
    double floatMin = -1.0e300;
    double floatMax = 1.0e300;
    double floatIncrement = 0;
    std::string text;                    // string value
    std::vector<FEATURE_ENTRY> entries;  // enumeration entries in the camera's order
    size_t entry = 0;                    // current entry
    std::string category;                // parent category, empty for the root
    std::vector<size_t> children;        // categories: members in file order
    bool refused = false;
    unsigned executions = 0;  // commands executed
    // Commands: (feature, value as text) set in this order by every accepted execution.
    std::vector<std::pair<std::string, std::string>> effects;

    bool Readable() const { return access == FeatureAccess::RO || access == FeatureAccess::RW; }
    bool Writable() const { return access == FeatureAccess::RW || access == FeatureAccess::WO; }
};

// One write as the camera saw it.
struct FEATURE_WRITE
{
    std::string operation;  // "SetBool", "SetInt", "SetFloat", "SetEnum", "Execute"
    std::string name;
    std::string value;  // as text; entry name for SetEnum, empty for Execute
    bool accepted;

    bool operator==(const FEATURE_WRITE&) const = default;
};

class FeatureTable
{
public:
    static constexpr size_t NPOS = static_cast<size_t>(-1);
    using ChangeListener = std::function<void(const std::vector<size_t>& features)>;

    FeatureTable() = default;
    FeatureTable(const FeatureTable&) = delete;
    FeatureTable& operator=(const FeatureTable&) = delete;

    // False with a message naming the line and what is wrong; the table is then unchanged.
    bool Parse(const std::string& text, std::string* error);
    bool Load(const std::string& path, std::string* error);

    size_t Count() const;
    size_t Root() const { return 0; }
    size_t Find(const std::string& name) const;
    // A copy of one feature, for readers on other threads.
    FEATURE Snapshot(size_t index) const;
    // Calls `read(feature)` under the table's lock, for readers of a few fields that need no copy of
    // the whole feature; `read` must not call the table. Nothing happens for an index out of range.
    template <typename Read>
    void Inspect(size_t index, Read&& read) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index < m_features.size())
            read(static_cast<const FEATURE&>(m_features[index]));
    }

    // Camera-side writes: false when the feature is absent, of another kind, not writable, refused,
    // or the value is outside the limits or off the increment. Every attempt goes into the write log.
    bool SetBool(const std::string& name, bool value);
    bool SetInt(const std::string& name, int64_t value);  // Boolean, Enumeration (by entry value), Integer
    bool SetFloat(const std::string& name, double value);
    bool SetEnum(const std::string& name, const std::string& entry);
    // A command; an accepted execution applies the command's effects.
    bool Execute(const std::string& name);

    // Test control.
    void SetRefused(const std::string& name, bool refused);
    void SetEntryRefused(const std::string& name, const std::string& entry, bool refused);
    void SetAccess(const std::string& name, FeatureAccess access);
    // Changes a value as the camera would by itself (for instance a new maximum), and reports it.
    void SetIntLimits(const std::string& name, int64_t min, int64_t max);
    void SetFloatValueAndMax(const std::string& name, double value, double max);
    std::vector<FEATURE_WRITE> WriteLog() const;
    void ClearWriteLog();

    // Called with the features whose value, limits or access changed through a write.
    void SetChangeListener(ChangeListener listener);

    // Bits per pixel of a PixelFormat entry value (PFNC bits 16-23, or a CoaXPress code).
    static unsigned BitsPerPixel(int64_t formatValue);

private:
    bool WriteLocked(const std::string& operation, const std::string& name, const std::string& valueText,
                     const std::function<bool(FEATURE&)>& apply, std::vector<size_t>* changed);
    void Couple(size_t written, std::vector<size_t>* changed);
    void ApplyEffectsLocked(const std::vector<std::pair<std::string, std::string>>& effects,
                            std::vector<size_t>* changed);
    void Notify(const std::vector<size_t>& changed);
    size_t FindLocked(const std::string& name) const;

    mutable std::mutex m_mutex;
    std::vector<FEATURE> m_features;
    std::vector<FEATURE_WRITE> m_writes;
    double m_bandwidth = -1;            // bytes per second; 0: no limit; below 0: no coupling
    double m_rateCap = 0;               // the AcquisitionFrameRate maximum of the table
    bool m_limitResultingOnly = false;  // the bound shows in ResultingFrameRate only
    ChangeListener m_listener;
};

const char* FeatureAccessName(FeatureAccess access);

// Splits a line of a table (or of a stand-in's scenario file) into tokens at blanks; double quotes
// group blanks into a token and are removed. False for an unterminated quote.
bool TokenizeTableLine(const std::string& line, std::vector<std::string>* tokens);
// A whole token as a 64-bit integer (decimal, 0x hexadecimal or 0 octal); false otherwise.
bool ParseTableInteger(const std::string& text, int64_t* value);
// The same, not negative.
bool ParseTableCount(const std::string& text, uint64_t* value);
// The items of a comma-separated list, empty ones left out.
std::vector<std::string> SplitTableList(const std::string& text);
// The whole content of a table or scenario file; false when it cannot be opened.
bool ReadTableFile(const std::string& path, std::string* text);
