// What the stand-in client asks the manager for its own use, before or beside the request it was
// given: the cluster status with each node's data-stream address, the cluster configuration with the
// nodes' device counts (which node holds which camera), and the media list that turns scene names into
// media IDs. Their packets are read, not printed.
//
// Threads: everything runs on the caller's thread; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlMediaBodies.h"
#include "tools/acqctl/AcqCtlClient.h"

struct AcqCtlOptions;

// Sends the request on the identified connection and waits (options' time-out) for its reply; the
// packets that arrive meanwhile go to `other`, or are dropped. An ACQCTL_EXIT code; the reason goes to err.
int AcqCtlAwaitReply(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, CtrlResponse* reply, std::ostream& err,
                     const std::function<void(const CtrlResponse&)>& other = nullptr);

// The data stream of one node as the cluster status gives it.
struct AcqCtlNodeStream
{
    uint32_t node = 0;
    uint32_t state = 0;  // GENERAL_STATE
    std::string host;    // the node's streaming address; the manager's host for a node bound to all interfaces
    uint16_t port = 0;
};

// The cluster status decoded into the nodes' data streams (every node the status lists).
bool AcqCtlNodeStreamsOf(const CtrlClusterStatus& status, const std::string& managerHost,
                         std::vector<AcqCtlNodeStream>* nodes);
// GET_STATUS on the connection, then AcqCtlNodeStreamsOf.
int AcqCtlNodeStreams(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<AcqCtlNodeStream>* nodes,
                      std::ostream& err);
// Connects, identifies, asks for the status and leaves: the data stream of one node. A node that is
// not connected to the manager (OFFLINE) is an error.
int AcqCtlNodeStreamOf(const AcqCtlOptions& options, uint32_t node, AcqCtlNodeStream* stream, std::ostream& err);

// The node of each camera (global number c at [c - 1]) by the cluster configuration (GET_CONFIG).
int AcqCtlCameraNodes(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<uint32_t>* nodes,
                      std::ostream& err);

// The parameter lists of the devices of a type (DEVICE_PARAMETERS_GET_LIST), decoded; *known false
// when the cluster gave none (devices off, a node refused): the request then goes as written and the
// nodes say why.
int AcqCtlParameterListsOf(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t deviceType,
                           std::vector<CtrlParameterUpdate>* lists, bool* known, std::ostream& err);
// The names of the saved parameter sets of a device type; *known false when the cluster gave none.
int AcqCtlSavedSets(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t deviceType,
                    std::vector<std::string>* names, bool* known, std::ostream& err);

// The media list of a location, decoded.
int AcqCtlMediaList(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t location, CtrlMediaList* list,
                    std::ostream& err);
