// Loads the committed fixtures: parameter-set bytes and ffmpeg's trace_headers lines for them.
#pragma once

#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace codectest
{

// Turns a text trace into titled sections of named values, so that tests can look up what a parser
// should have read from the matching bytes. LoadTrace opens a section at each title line and adds
// the value lines below it; FindSection then picks a section, and Find or Get a value in it.
struct TraceEntry
{
    std::string name;  // "general_profile_compatibility_flag[3]"
    std::string bits;
    int64_t value = 0;
};

struct TraceSection
{
    std::string title;  // "Sequence Parameter Set", "Slice Header", ...
    std::vector<TraceEntry> entries;

    // The first match wins, so a later entry with the same name is reachable only through entries.
    std::optional<int64_t> Find(const std::string& name) const
    {
        for (const TraceEntry& e : entries)
            if (e.name == name)
                return e.value;
        return std::nullopt;
    }
    // Elements the stream leaves out are 0 in the parser's sets unless a default applies.
    int64_t Get(const std::string& name, int64_t absent = 0) const { return Find(name).value_or(absent); }
};

inline std::filesystem::path FixtureDir()
{
    return acqtest::SourceDir() / "tests/codecinfo/fixtures";
}

inline std::vector<uint8_t> LoadFixtureBytes(const std::string& file)
{
    const std::string text = acqtest::ReadFile(FixtureDir() / file);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<TraceSection> LoadTrace(const std::string& file)
{
    std::vector<TraceSection> sections;
    std::istringstream in(acqtest::ReadFile(FixtureDir() / file));
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty())
            continue;
        if (!std::isdigit(static_cast<unsigned char>(line[0])))
        {
            sections.push_back(TraceSection{line, {}});
            continue;
        }
        // Value lines before the first title belong to no section and are dropped.
        if (sections.empty())
            continue;
        std::istringstream fields(line);
        std::string position, equals;
        TraceEntry entry;
        // "8 level_idc 00011110 = 30" gives bits "00011110" and value 30; with the bits left out,
        // equals would hold "30" and the line is skipped.
        fields >> position >> entry.name >> entry.bits >> equals >> entry.value;
        if (equals == "=")
            sections.back().entries.push_back(entry);
    }
    return sections;
}

// The result points into sections, so the vector must outlive it unchanged.
inline const TraceSection* FindSection(const std::vector<TraceSection>& sections, const std::string& title,
                                       int index = 0)
{
    // index drops only on a title match: 1 gives the second such section.
    for (const TraceSection& s : sections)
        if (s.title == title && index-- == 0)
            return &s;
    return nullptr;
}

}  // namespace codectest
