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

// The parameter lists of one device type as the cluster gives them, one per device.
typedef std::vector<CtrlParameterUpdate> AcqCtlParameterLists;

// The setting of parameter `id` in the list of `device`; null when that list does not show it.
const CtrlParamToken* AcqCtlFindParameter(const AcqCtlParameterLists& lists, uint32_t device, uint32_t id);
// One value in the parameter's own type (integer, decimal, boolean, enumeration entry by its ID)
// and within its range (a deferred parameter's range is the camera's to apply); else why not, naming
// the type and the range.
bool AcqCtlParseTypedValue(const CtrlParamToken& parameter, const std::string& text, LongDouble* value,
                           std::string* error);
// A value as its parameter's type shows it: "5000", "12.5", "12 \"Mono\"" (an enumeration's entry);
// a parameter not known shows as an integer when its bits are no normal double, else as a decimal.
std::string AcqCtlParameterValueText(const CtrlParamToken* parameter, const LongDouble& value);
// param-get, param-set, apply and param-save checked against the lists of their device type before
// anything is sent: a device the lists do not hold is refused, "all" stands for each device listed,
// every value is encoded in its parameter's own type and range. Devices without a list (an empty
// cluster for param-save) are refused with the reason.
bool AcqCtlBuildCheckedParameters(uint32_t request, const std::vector<std::string>& arguments,
                                  const AcqCtlParameterLists& lists, std::vector<uint8_t>* body, std::string* error);
// param-load: the set must be one of the saved sets of the device type.
bool AcqCtlCheckSetName(const std::vector<std::string>& arguments, const std::vector<std::string>& saved,
                        std::string* error);

// <type> <device|all>...: the device mask of DEVICE_PARAMETERS_APPLY_DEFERRED.
bool AcqCtlBuildApply(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// [<type>] <set name>; the type defaults to camera.
bool AcqCtlBuildParameterSetName(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                 std::string* error);
// <type> <device|all> <id> [<id> ...]
bool AcqCtlBuildParamGet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <type> <device|all> <id>=<value> [...]; "id = value" with spaces is read the same.
bool AcqCtlBuildParamSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
