// acqctl's body builders of the simple commands: a switch, a device type, a media location, a log level,
// a path, and any request's raw body (send). Each takes the command's words and appends the body, or
// says in *error what is wrong.
//
// Threads: none; plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// on|off.
bool AcqCtlBuildOnOff(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// camera, sensor or a number.
bool AcqCtlBuildDeviceType(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// recording, general or a number.
bool AcqCtlBuildLocation(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// A log level.
bool AcqCtlBuildDebug(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// A path in its 2,048-byte field.
bool AcqCtlBuildPath(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// send <code> [hex body]: any request, for tests and for requests without a row of their own.
bool AcqCtlBuildRaw(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
