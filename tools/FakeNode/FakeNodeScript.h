// Script of the fake node: who it is (NodeID, cluster, topology, state) and how it answers each
// request. Text form, one statement per line, '#' starts a comment, strings in double quotes with
// \n, \t, \" and \\ escapes:
//
//   node 2                          NodeID (sender of every packet); default 1
//   cluster "Studio"                cluster name of the configuration summary; default "Cluster"
//   nodes 3                         NodeCount of the summary; default 1
//   devices camera 2 2 1            device counts of a type on nodes 1..N (type: camera, sensor, number)
//   state IDLE                      initial GENERAL_STATE; default IDLE
//   version 0x04020100              configuration word of the summary (0: not configured)
//   stream-address 127.0.0.1        streaming bind address of the summary
//   log "text"                      the node's log text (reply 212)
//   param-bound 10                  N of the DEVICE_PARAMETERS bound 28 x N (default 64; 0 refuses all)
//   recording-progress 500          while RECORDING, a progress notification every 500 ms (at least 10)
//                                   with the milliseconds since the recording began, as a node sends
//   on <request> [step S] [times K] do <action> [; <action> ...]
//
// A body file:PATH is read when the script is parsed (bodies too long for hex); a relative PATH is
// taken from the script's directory.
// <request> is a code or a request name (GET_STATUS, RECORDING_START, ...). A rule with "times K"
// serves K matching requests and then lets later rules or the default answer take over. Actions:
//   reply <code|name> [error C] [text "T"] [body status|config|log|empty|request|hex:HEX|file:PATH] [id N] [step N]
//   delay <ms>          wait before the next action
//   silence             no answer at all (the node still sends its signs of life)
//   hang                no answer, no sign of life any more: a process that hangs behind its open
//                       connection (requests are still read and logged)
//   state <STATE>       change the node's state (later status bodies show it)
//   progress <fraction> send a progress notification
//   close               drop the connection
//
// Without a matching rule the node answers like a healthy node: status, configuration and log
// requests with their data replies, state changes with a status notification, the rest with 200.
// Like a node, it sends its identity again whenever it has sent nothing for a heartbeat's time
// (Protocol/CtrlLiveness.h), until it hangs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

enum FAKE_BODY : int
{
    FAKE_BODY__DEFAULT = 0,  // what a node sends with that reply code
    FAKE_BODY__EMPTY,
    FAKE_BODY__STATUS,
    FAKE_BODY__CONFIG,
    FAKE_BODY__LOG,
    FAKE_BODY__REQUEST,  // the request's own body (as 205 echoes it)
    FAKE_BODY__HEX,      // the bytes of hex: or file:
};

enum FAKE_ACTION : int
{
    FAKE_ACTION__REPLY = 0,
    FAKE_ACTION__DELAY,
    FAKE_ACTION__SILENCE,
    FAKE_ACTION__STATE,
    FAKE_ACTION__PROGRESS,
    FAKE_ACTION__CLOSE,
    FAKE_ACTION__HANG,
};

struct FakeNodeAction
{
    FAKE_ACTION kind = FAKE_ACTION__REPLY;
    uint32_t command = 0;  // reply code
    uint32_t errorCode = 0;
    std::string text;
    FAKE_BODY body = FAKE_BODY__DEFAULT;
    std::vector<uint8_t> hexBody;  // hex: or file: bytes
    bool overrideRequestId = false;
    uint32_t requestId = 0;
    bool overrideStep = false;
    uint32_t step = 0;
    uint32_t value = 0;  // delay in ms, or the new state
    float progress = 0.0f;
};

struct FakeNodeRule
{
    uint32_t request = 0;
    bool matchStep = false;
    uint32_t step = 0;
    uint32_t times = 0;  // 0: every time
    std::vector<FakeNodeAction> actions;
};

struct FakeNodeScript
{
    uint32_t nodeId = 1;
    std::string clusterName = "Cluster";
    uint32_t nodeCount = 1;
    std::vector<std::vector<uint32_t>> devices;  // [type][node - 1]
    uint32_t state = IDLE;
    uint32_t version = CTRL_NODE_VERSION;
    uint32_t streamAddress = 0;  // network byte order
    std::string logText = "Fake node log\n";
    uint32_t parameterBound = 64;
    uint32_t recordingProgressMs = 0;  // 0: no progress of its own while recording
    std::vector<FakeNodeRule> rules;
};

// Parses a script; false with "line N: reason" in *error. Relative body files are read from
// `directory` (the current directory when empty).
bool FakeNodeParseScript(const std::string& text, FakeNodeScript* script, std::string* error,
                         const std::string& directory = "");
// Request or reply code by number or name (the name table of the protocol); 0 when unknown.
uint32_t FakeNodeParseCommand(const std::string& word);
