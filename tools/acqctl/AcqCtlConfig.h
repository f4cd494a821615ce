// Configuration commands of the stand-in client: the bodies of config-push (setting push) and
// device-info-set, and the text of the configuration lists (reply 210).
//
// config-push takes one argument per group: "<node>:" followed by comma-separated settings
// "<id>[=<value>]" (an ID without a value sends 0; node 0 is the cluster-wide group), e.g.
//   acqctl config-push 0:5=1 1:0x10000,0x10100 2:0x10000,0x10100
// IDs and values are read as by param-set (0x for hexadecimal; 35.0 travels as a double).
//
// config-push-text takes the file of the global text ("-": none) and one "<node>:<file>" per local
// text, e.g.
//   acqctl config-push-text global.cfg 1:local1.cfg 2:local2.cfg
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// <node>:<id>[=<value>],... per group.
bool AcqCtlBuildConfigPush(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <global file|-> [<node>:<local file>]...: the texts as the files hold them.
bool AcqCtlBuildConfigPushText(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                               std::string* error);
// camera|sensor <device> <name> [up to seven values]: one record, the device map unchanged.
bool AcqCtlBuildDeviceInfoSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                              std::string* error);
// Reply 210 as the manager sends it: each node's NodeID, its settings tree and its values.
bool AcqCtlFormatConfigLists(const uint8_t* body, uint64_t size, std::string* text);
