// The scenario of the KYFGLib stand-in: the grabbers of the simulated machine and their cameras, read
// from the text file described in SimKayaControl.h. Plain data and a parser; no threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simkaya {

inline constexpr unsigned MAX_LINKS = 8;
inline constexpr unsigned MAX_TIMERS = 8;
inline constexpr unsigned MAX_GRABBERS = 16;
inline constexpr unsigned MAX_CAMERAS_PER_GRABBER = 64;

struct CameraSpec
{
    std::string vendor = "KAYA";
    std::string model = "Camera";
    std::string serial;
    unsigned link = 0;
    unsigned firstScan = 1;
    bool failInfo = false;
};

struct GrabberSpec
{
    uint32_t productId = 0;
    std::string name;
    uint32_t serial = 0;
    unsigned links = 4;
    unsigned timers = MAX_TIMERS;
    std::vector<std::string> defines;  // optional features, in definition order
    bool pocxp = true;
    bool pocxpAutoActive = false;
    bool power = true;
    std::string syncOut = "KY_TTL_3";
    std::string syncIn = "KY_TTL_1";
    std::vector<std::string> failures;  // "open", "set:Name=Value", ...
    std::vector<CameraSpec> cameras;
};

struct Scenario
{
    bool loopback = false;
    std::vector<GrabberSpec> grabbers;
};

// The optional features a grabber may define.
bool IsOptionalFeature(const std::string& name);
// True for the forms of "fail =" of a grabber.
bool IsGrabberFailure(const std::string& failure);

// Parses scenario text; `source` names it in error messages ("<source>:<line>: <reason>").
bool ParseScenario(const std::string& text, const std::string& source, Scenario* scenario, std::string* error);
// Reads and parses a file.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error);

}  // namespace simkaya
