// The acqctl command lines of the README's walkthrough, which scripts/demo runs step by step: read by
// the test that holds them to the program and the demo, and by the end-to-end test that runs them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace acqtest
{

inline std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The lines beginning with "acqctl " in the code blocks of the README's "Walkthrough" section (a
// trailing "# comment" dropped).
inline std::vector<std::string> WalkthroughCommands(const std::string& readme)
{
    std::vector<std::string> commands;
    const size_t start = readme.find("\n## Walkthrough");
    if (start == std::string::npos)
        return commands;
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    bool inBlock = false;
    for (std::string line; std::getline(section, line);)
    {
        if (line.rfind("```", 0) == 0)
        {
            inBlock = !inBlock;
            continue;
        }
        line = Trimmed(line.substr(0, line.find(" #")));
        if (inBlock && line.rfind("acqctl ", 0) == 0)
            commands.push_back(line);
    }
    return commands;
}

// Words as the shell splits a line without quotes or expansions (the walkthrough keeps to those).
inline std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

}  // namespace acqtest
