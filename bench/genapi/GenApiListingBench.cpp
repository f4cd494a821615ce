// What opening a camera costs per feature of its description: the GenApi facade builds the node map
// (reference check included), lists the root category and registers a change callback on every
// feature, for a category of 2,000 and one of 20,000 integer features. The two are measured in
// alternated pairs and the median of the ratio of their times per feature is printed beside the goal:
// a reading linear in the description's size keeps the ratio near 1 (at most 2); the quadratic
// listing and registering this replaced gave about 4 (20,000 features: 47 us each, 0.9 s in all).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "GenApi/GenApi.h"
#include "HostileDescriptions.h"
#include "ZeroPort.h"

namespace
{

using hostile::ZeroPort;

// Seconds to read the description and list and watch its features.
double Open(const std::string& xml, size_t features)
{
    ZeroPort port;
    const auto start = std::chrono::steady_clock::now();
    GenApi::NodeMap map(&port, xml.data(), xml.size(), false);
    const std::vector<GenApi::INode*> listed = map.GetNode("Root")->GetFeatures();
    for (GenApi::INode* node : listed)
        map.RegisterCallback(node, [](GenApi::INode*) {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (listed.size() != features)
        std::fprintf(stderr, "listed %zu of %zu features\n", listed.size(), features);
    return seconds;
}

std::string Load()
{
    std::ifstream file("/proc/loadavg");
    std::string load;
    std::getline(file, load);
    return load;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main()
{
    constexpr size_t SMALL = 2000, LARGE = 20000;
    constexpr int PAIRS = 9;
    const std::string small = hostile::ManyFeatures(SMALL);
    const std::string large = hostile::ManyFeatures(LARGE);
    std::printf("load before: %s\n", Load().c_str());
    std::vector<double> ratios, smallUs, largeUs;
    for (int pair = 0; pair < PAIRS; ++pair)
    {
        // Alternate which goes first, so that a change of load touches both alike.
        double a = 0, b = 0;
        if (pair % 2 == 0)
        {
            a = Open(small, SMALL);
            b = Open(large, LARGE);
        }
        else
        {
            b = Open(large, LARGE);
            a = Open(small, SMALL);
        }
        smallUs.push_back(a / SMALL * 1e6);
        largeUs.push_back(b / LARGE * 1e6);
        ratios.push_back((b / LARGE) / (a / SMALL));
    }
    std::printf("per feature: %zu features %.2f us, %zu features %.2f us (medians of %d alternated pairs)\n", SMALL,
                Median(smallUs), LARGE, Median(largeUs), PAIRS);
    std::printf("ratio large/small per feature: %.2f (goal: at most 2; linear is 1)\n", Median(ratios));
    std::printf("load after: %s\n", Load().c_str());
    return 0;
}
