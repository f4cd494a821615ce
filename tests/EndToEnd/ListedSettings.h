// The settings that acqctl param-list prints, parsed by name for the end-to-end tests: ID, value,
// range, enumeration entries and flags of each line ` <id> "<name>" = <value> ... flags 0x<hex>`.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <string>

namespace e2e
{

// One setting of a param-list output.
struct ListedSetting
{
    int id = -1;
    std::string value;  // as printed: a number or "entry <id>"
    double minimum = 0, maximum = 0;
    std::map<std::string, int> entries;  // enumerations: entry name -> entry id
    unsigned flags = 0;
};

// The settings of a param-list output by name: of the first camera listed, or of camera `device`.
inline std::map<std::string, ListedSetting> ParseSettings(const std::string& output, uint32_t device = 0)
{
    std::string list = output;
    if (device != 0)
    {
        const std::string header = "device type 0, device " + std::to_string(device) + "\n";
        const size_t start = output.find(header);
        if (start == std::string::npos)
            return {};
        // From the device's header line (kept for the leading line break) to the next device's.
        const size_t end = output.find("device type 0, device ", start + header.size());
        list = "\n" + output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    std::map<std::string, ListedSetting> settings;
    static const std::regex line("\\n *(-?[0-9]+) \"([^\"]*)\" = ([^\\n]*) flags 0x([0-9a-f]+)(?=\\n)");
    static const std::regex range("^(\\S+) \\[(\\S+) \\.\\. (\\S+)\\]$");
    static const std::regex entry(" (-?[0-9]+):\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator(); ++it)
    {
        ListedSetting setting;
        setting.id = std::stoi((*it)[1].str());
        setting.flags = static_cast<unsigned>(std::stoul((*it)[4].str(), nullptr, 16));
        const std::string rest = (*it)[3].str();
        std::smatch numbers;
        if (std::regex_match(rest, numbers, range))
        {
            setting.value = numbers[1].str();
            setting.minimum = std::stod(numbers[2].str());
            setting.maximum = std::stod(numbers[3].str());
        }
        else if (rest.rfind("entry ", 0) == 0)
        {
            setting.value = rest.substr(0, rest.find(" of"));
            for (auto e = std::sregex_iterator(rest.begin(), rest.end(), entry); e != std::sregex_iterator(); ++e)
                setting.entries[(*e)[2].str()] = std::stoi((*e)[1].str());
        }
        else
            setting.value = rest;
        settings.emplace((*it)[2].str(), setting);  // the first device listed, when several are
    }
    return settings;
}

}  // namespace e2e
