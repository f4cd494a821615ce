// Device-parameter commands of the stand-in client: the bodies of param-get and param-set, one group
// for one device (its global ID) or every device of the type ("all"). A value with a decimal point, an
// exponent, "inf" or "nan" travels as a double, any other as a 64-bit integer (decimal, or hexadecimal
// after "0x").
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

// "camera", "sensor" (or their plurals) or a number.
bool AcqCtlParseDeviceType(const std::string& text, uint32_t* type);
// One parameter value as the node's 8-byte cell.
bool AcqCtlParseParameterValue(const std::string& text, LongDouble* value);

// <type> <device|all> <id> [<id> ...]
bool AcqCtlBuildParamGet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <type> <device|all> <id>=<value> [...]; "id = value" with spaces is read the same.
bool AcqCtlBuildParamSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
