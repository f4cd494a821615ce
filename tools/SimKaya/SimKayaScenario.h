// The scenario of the KYFGLib stand-in: the grabbers of the simulated machine and their cameras, read
// from the text file described in SimKayaControl.h. Plain data and a parser; no threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simkaya
{

inline constexpr unsigned MAX_LINKS = 8;
inline constexpr unsigned MAX_TIMERS = 8;
inline constexpr unsigned MAX_GRABBERS = 16;
inline constexpr unsigned MAX_CAMERAS_PER_GRABBER = 64;

// A selector of the camera's features and the features it governs (their definitions name it).
struct SelectorProfile
{
    std::string selector;
    std::vector<std::string> governed;
};

struct CameraProfile
{
    std::string vendor = "KAYA";
    std::string model = "Camera";
    std::string serial;
    unsigned link = 0;
    unsigned firstScan = 1;
    std::string features;        // feature-table file, "" for the built-in camera
    bool containers = false;     // 9- to 15-bit samples in 16-bit containers whatever PackedDataMode says
    uint64_t alignment = 64;     // the stream's buffer alignment
    unsigned segmentsMax = 256;  // "SegmentsPerBuffer" is cut to this
    uint64_t payloadExtra = 0;   // bytes the stream's payload has beyond its frames
    std::vector<SelectorProfile> selectors;
    std::vector<std::string> failures;  // "info", "open", ...

    bool Fails(const std::string& failure) const;
};

struct GrabberProfile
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
    std::vector<CameraProfile> cameras;
};

struct Scenario
{
    bool loopback = false;
    std::string writeLog;  // file that every write-log line is appended to, "" for none
    std::vector<GrabberProfile> grabbers;
};

// The optional features a grabber may define.
bool IsOptionalFeature(const std::string& name);
// True for the forms of "fail =" of a grabber, and of a camera.
bool IsGrabberFailure(const std::string& failure);
bool IsCameraFailure(const std::string& failure);

// Parses scenario text; `source` names it in error messages ("<source>:<line>: <reason>"), and a
// relative feature-table path is taken from the directory of `source`.
bool ParseScenario(const std::string& text, const std::string& source, Scenario* scenario, std::string* error);
// Reads and parses a file.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error);

}  // namespace simkaya
