/*
 * Asks the manager about the cluster and turns its replies into lists the commands can use: stream
 * endpoints, the node of each camera, parameter lists, saved sets and media. Each query goes
 * through AcqCtlAwaitReply, which sends one request and reads packets until its reply or the
 * deadline comes. An exit code of OK from that function means only that a reply arrived; the
 * functions built on it decode the body, and those for device types and media also check its error
 * entries.
 */
#include "tools/acqctl/AcqCtlCluster.h"

#include <arpa/inet.h>
#include <chrono>

#include "CaptureDeviceType.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlOptions.h"

namespace
{

using Clock = std::chrono::steady_clock;

}  // namespace

// Sends the request, then reads packets until one has options.requestId and a reply code. Packets
// that are not the reply go to other, if it is set, and are overwritten in *reply by the next one,
// so a handler must copy what it wants to keep. After a failure *reply may still hold such a
// packet and must not be used.
int AcqCtlAwaitReply(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, CtrlResponse* reply, std::ostream& err,
                     const std::function<void(const CtrlResponse&)>& other)
{
    std::string error;
    if (!client.SendRequest(command, body, options.requestId, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    const uint32_t waitMs = AcqCtlReplyWaitMs(command, options);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Waits in slices of at most 200 ms: with 450 ms left it asks for 200, with 120 left for
        // 120. The lower bound of 1 covers a remainder that rounds to 0, or turns negative because
        // the deadline passed after the loop test; cast to unsigned, a negative value would become
        // a huge wait.
        const int result = client.Receive(reply, uint32_t(std::max<long long>(1, std::min<long long>(left, 200))));
        if (result < 0)
        {
            err << "acqctl: connection to the manager lost before the reply to " << CtrlCommandName(command)
                << " (a packet that cannot be read, or the manager closed the connection: it serves one client at "
                   "a time)\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        // 0 means that no packet began within this slice, so only the deadline ends the loop.
        if (result != 1)
            continue;
        if (AcqCtlIsReplyTo(*reply, options.requestId))
            return ACQCTL_EXIT__OK;
        if (other)
            other(*reply);
    }
    err << "acqctl: no reply to " << CtrlCommandName(command) << " within " << waitMs << " ms\n";
    return ACQCTL_EXIT__NO_ANSWER;
}

// Fills in what a node leaves out of its status entry. A port of 0 becomes CTRL_PORT__STREAM_BASE
// plus the node number, so node 3 gets the base plus 3, and an address of 0 becomes the host used
// to reach the manager. On false, *nodes holds only the entries before the failing one.
bool AcqCtlNodeStreamsOf(const CtrlClusterStatus& status, const std::string& managerHost,
                         std::vector<AcqCtlNodeStream>* nodes)
{
    nodes->clear();
    for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
    {
        AcqCtlNodeStream stream;
        stream.node = entry.node;
        stream.state = entry.state;
        stream.port = entry.streamPort ? uint16_t(entry.streamPort) : uint16_t(CTRL_PORT__STREAM_BASE + entry.node);
        if (entry.streamAddress)
        {
            in_addr address;
            // The value is copied without a byte swap, so streamAddress has to be in network byte
            // order already.
            address.s_addr = uint32_t(entry.streamAddress);
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &address, text, sizeof(text)))
                return false;
            stream.host = text;
        }
        else
        {
            stream.host = managerHost;
        }
        nodes->push_back(stream);
    }
    return true;
}

int AcqCtlNodeStreams(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<AcqCtlNodeStream>* nodes,
                      std::ostream& err)
{
    CtrlResponse reply;
    // Here and in the functions below, a nonzero result is passed straight up, which needs
    // ACQCTL_EXIT__OK to be 0. The message has already been written to err by then.
    if (int result = AcqCtlAwaitReply(client, CTRL_REQUEST__GET_STATUS, {}, options, &reply, err))
        return result;
    CtrlClusterStatus status;
    const CTRL_DECODE_RESULT decoded = CtrlDecodeClusterStatus(reply.body.data(), reply.body.size(), &status);
    if (decoded != CTRL_DECODE__OK || !AcqCtlNodeStreamsOf(status, options.host, nodes))
    {
        err << "acqctl: the cluster status is not readable (" << CtrlDecodeResultName(decoded) << ")\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

// Opens a connection of its own for this one question; the client's destructor closes it on every
// return path. A node that is absent or OFFLINE gives REQUEST_FAILED, while trouble with the
// manager gives NO_ANSWER, so the two can be told apart by exit code. *stream is written only on
// success.
int AcqCtlNodeStreamOf(const AcqCtlOptions& options, uint32_t node, AcqCtlNodeStream* stream, std::ostream& err)
{
    AcqCtlClient client;
    std::string error;
    if (!client.Connect(options.host, options.port, &error) || !client.Identify(&error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    std::vector<AcqCtlNodeStream> nodes;
    if (int result = AcqCtlNodeStreams(client, options, &nodes, err))
        return result;
    for (const AcqCtlNodeStream& candidate : nodes)
        if (candidate.node == node)
        {
            if (candidate.state == OFFLINE)
            {
                err << "acqctl: node " << node << " is not connected to the manager (OFFLINE)\n";
                return ACQCTL_EXIT__REQUEST_FAILED;
            }
            *stream = candidate;
            return ACQCTL_EXIT__OK;
        }
    err << "acqctl: the cluster has no node " << node << "\n";
    return ACQCTL_EXIT__REQUEST_FAILED;
}

// Builds a list with one element per camera, holding the number of its node. With 2 cameras on
// node 1, none on node 2 and 3 on node 3, the result is 1, 1, 3, 3, 3.
int AcqCtlCameraNodes(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<uint32_t>* nodes,
                      std::ostream& err)
{
    CtrlResponse reply;
    if (int result = AcqCtlAwaitReply(client, CTRL_REQUEST__GET_CONFIG, {}, options, &reply, err))
        return result;
    CtrlClusterConfig config;
    const CTRL_DECODE_RESULT decoded = CtrlDecodeClusterConfig(reply.body.data(), reply.body.size(), &config);
    if (decoded != CTRL_DECODE__OK)
    {
        err << "acqctl: the cluster configuration is not readable (" << CtrlDecodeResultName(decoded) << ")\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    nodes->clear();
    // Each node's cameras follow those of the nodes before it; global numbers go up to 4096.
    for (const CTRL_PACKET__CONFIG_TYPE_ROW& row : config.rows)
    {
        if (row.deviceType != CAPTURE_DEVICE_TYPE__CAMERA)
            continue;
        // Counts are indexed by node number, starting at 1. The second condition keeps the index
        // within CTRL_MAX_NODE_ID even when the reply claims more nodes.
        for (uint32_t n = 1; n <= config.nodeCount && n <= CTRL_MAX_NODE_ID; n++)
        {
            // Checked before the insert, so a huge count cannot make the list grow. The
            // subtraction cannot wrap, because the size never passes 4096: with 4000 cameras
            // listed, 96 more fit and 97 are refused.
            if (row.deviceCount[n] > 4096 - nodes->size())
            {
                err << "acqctl: the cluster configuration counts more than 4096 cameras\n";
                return ACQCTL_EXIT__NO_ANSWER;
            }
            nodes->insert(nodes->end(), row.deviceCount[n], n);
        }
    }
    return ACQCTL_EXIT__OK;
}

namespace
{

// The reply to a request about one device type, when it came without an error.
int DeviceTypeReply(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t command, uint32_t deviceType,
                    uint32_t replyCommand, CtrlResponse* reply, bool* known, std::ostream& err)
{
    *known = false;
    // The body is the four bytes of the number as they lie in memory.
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&deviceType),
                                    reinterpret_cast<const uint8_t*>(&deviceType) + sizeof(deviceType));
    if (int result = AcqCtlAwaitReply(client, command, body, options, reply, err))
        return result;
    *known = reply->command == replyCommand;
    // One failing entry is enough to clear *known, whatever the others say. The function still
    // returns OK then, because the exchange itself worked.
    for (const CtrlErrorEntry& entry : reply->entries)
        *known = *known && entry.code < ERROR_CODE__REQUEST_FAILED;
    return ACQCTL_EXIT__OK;
}

}  // namespace

// Callers need both results: the exit code tells whether the manager answered, *known whether the
// answer was a usable list. The body is decoded only when the reply has the expected code and no
// failing entry, and a body that does not decode also clears *known. Use *lists only when *known
// is true.
int AcqCtlParameterListsOf(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t deviceType,
                           std::vector<CtrlParameterUpdate>* lists, bool* known, std::ostream& err)
{
    CtrlResponse reply;
    if (int result = DeviceTypeReply(client, options, CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, deviceType,
                                     RESPONSE__DEVICE_PARAMETERS_LIST, &reply, known, err))
        return result;
    *known = *known && CtrlDecodeParameterLists(reply.body.data(), reply.body.size(), lists) == CTRL_DECODE__OK;
    return ACQCTL_EXIT__OK;
}

// Works as AcqCtlParameterListsOf does, with a list of names as the body: an OK return with *known
// false means that a reply came but gave no usable names.
int AcqCtlSavedSets(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t deviceType,
                    std::vector<std::string>* names, bool* known, std::ostream& err)
{
    CtrlResponse reply;
    if (int result = DeviceTypeReply(client, options, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, deviceType,
                                     RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, &reply, known, err))
        return result;
    *known = *known && CtrlDecodeNameList(reply.body.data(), reply.body.size(), names) == CTRL_DECODE__OK;
    return ACQCTL_EXIT__OK;
}

int AcqCtlMediaList(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t location, CtrlMediaList* list,
                    std::ostream& err)
{
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&location),
                                    reinterpret_cast<const uint8_t*>(&location) + sizeof(location));
    CtrlResponse reply;
    if (int result = AcqCtlAwaitReply(client, CTRL_REQUEST__MEDIA_GET_LIST, body, options, &reply, err))
        return result;
    // The entries are checked before the body, so a failure reported by a node is shown as such
    // and not as an unreadable list. The first failing entry ends the call, even if other nodes
    // succeeded. Unlike the device type queries, this one returns a failure as an exit code.
    for (const CtrlErrorEntry& entry : reply.entries)
        if (entry.code >= ERROR_CODE__REQUEST_FAILED)
        {
            err << "acqctl: the media list could not be read: " << AcqCtlErrorEntryText(entry, false) << "\n";
            return ACQCTL_EXIT__REQUEST_FAILED;
        }
    const CTRL_DECODE_RESULT decoded = CtrlDecodeMediaList(reply.body.data(), reply.body.size(), list);
    if (decoded != CTRL_DECODE__OK)
    {
        err << "acqctl: the media list is not readable (" << CtrlDecodeResultName(decoded) << ")\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}
