// The scenario of the uEye API stand-in: the cameras of the simulated machine, read from the text file
// described in SimUEyeControl.h, and the failure forms of its "fail =" keys. Plain data and a parser;
// no threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simueye
{

inline constexpr unsigned MAX_CAMERAS = 64;
inline constexpr int NO_COUNT_LIMIT = -1;

// One failure: the call (and command) answers `code`, `remaining` more times (NO_COUNT_LIMIT: always).
struct Failure
{
    int code = -1;
    int remaining = NO_COUNT_LIMIT;
};

// Failures by key "<Call>" or "<Call>:<command>".
using FailureTable = std::map<std::string, Failure>;

// Parses "<call>[:<command>][=<code>][*<count>]" into its key and failure; false when malformed.
bool ParseFailure(const std::string& text, std::string* key, Failure* failure);

// A range with its current value (colour temperature, pixel clock, black level).
struct ValueRange
{
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t step = 0;
    int64_t value = 0;
};

struct CameraProfile
{
    bool gige = false;
    uint32_t deviceId = 0;
    uint32_t cameraId = 0;
    std::string serial;
    std::string model = "UI-3000";
    std::string fullModel;  // empty: the model
    uint64_t mac = 0;
    bool macGiven = false;
    bool inUse = false;
    bool bayer = false;
    int bayerStart = 0;
    int32_t width = 1280;
    int32_t height = 1024;
    int32_t widthStep = 8;
    int32_t heightStep = 2;
    std::vector<int> converters;  // colour modes; empty: the default for the sensor
    int colorMode = 0;            // 0: the first converter
    bool masterGain = true;
    int gain = 0;
    bool gamma = false;
    bool colorTemperature = false;
    ValueRange temperature;
    uint32_t testImages = 0;
    bool pixelClockRange = true;
    ValueRange pixelClock{10, 100, 1, 100};
    double fps = 25.0;
    bool exposure = true;
    ValueRange blackLevel{0, 255, 1, 0};
    uint64_t loseConnectionAfter = 0;  // 0: never
    FailureTable failures;
};

struct Scenario
{
    FailureTable systemFailures;
    std::vector<CameraProfile> cameras;
};

// Colour mode of a converter name ("mono8" .. "raw12"), or 0.
int ColorModeOfName(const std::string& name);
// Bits per sample of a colour mode (8, 10, 12), or 0 for an unknown mode.
int ColorModeBits(int mode);

// Parses scenario text; `source` names it in error messages ("<source>:<line>: <reason>"). Defaults
// that depend on a camera's position or sensor are filled in.
bool ParseScenario(const std::string& text, const std::string& source, Scenario* scenario, std::string* error);
// Reads and parses a file.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error);

}  // namespace simueye
