/*
 * Carries one acqctl command line from its words to an exit code. AcqCtlMain takes out the
 * options, finds the command and hands local commands to RunLocal. For the others it builds the
 * request body first, and a dry run ends there. Only then does it connect, replace media names by
 * GUIDs, check device parameters against the cluster's lists and let RunRemote send the request.
 * The steps report their own errors on err and return an exit code, which callers pass on when it
 * is not zero.
 */
#include "tools/acqctl/AcqCtl.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "Protocol/ActionTable.h"
#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlInterrupt.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlPlayback.h"
#include "tools/acqctl/AcqCtlRecInfo.h"
#include "tools/acqctl/AcqCtlRecording.h"
#include "tools/acqctl/AcqCtlStream.h"
#include "tools/acqctl/AcqCtlWatch.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Connects and identifies in one step; Identify is not tried when Connect fails, and error then
// holds the reason. Callers test the result as a condition, which needs ACQCTL_EXIT__OK to be
// zero.
int Connected(AcqCtlClient& client, const AcqCtlOptions& options, std::ostream& err)
{
    std::string error;
    if (!client.Connect(options.host, options.port, &error) || !client.Identify(&error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int Listen(const AcqCtlOptions& options, uint32_t seconds, std::ostream& out, std::ostream& err)
{
    AcqCtlClient client;
    if (int result = Connected(client, options, err))
        return result;
    const Clock::time_point start = Clock::now();
    const AcqCtlView view{options.verbose, 0};
    // Waits in slices of at most 200 ms, and the last slice is cut to the time left: with 1 s
    // asked and 900 ms gone, it waits 100 ms.
    while (AcqCtlMillisecondsSince(start) < seconds * 1000u)
    {
        CtrlResponse response;
        const int result =
            client.Receive(&response, std::min<uint32_t>(200, seconds * 1000u - AcqCtlMillisecondsSince(start)));
        // A negative result is a lost connection and 1 is a response to print; otherwise nothing
        // came in this slice and the loop goes on.
        if (result < 0)
        {
            err << "acqctl: connection to the manager lost\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1)
            out << AcqCtlFormatResponse(response, view) << std::flush;
    }
    return ACQCTL_EXIT__OK;
}

// stream <node|address:port> [count] [seconds] [directory]
int Stream(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
           std::ostream& err)
{
    // A count of 0 means no limit on packets; the time limit applies in either case.
    uint32_t node = 0, count = 0, seconds = 10;
    std::string host;
    uint32_t port = 0;
    // A colon anywhere in the first word makes it an address, split at the last colon; without one
    // it must be a node number. The test for an empty list keeps arguments[0] from being read too
    // early.
    const size_t colon = arguments.empty() ? std::string::npos : arguments[0].rfind(':');
    const bool address = colon != std::string::npos;
    if (address)
    {
        sockaddr_in parsed;
        host = arguments[0].substr(0, colon);
        // The port range is checked before the cast to 16 bits, which would turn 70000 into 4464.
        if (!AcqCtlParseU32(arguments[0].substr(colon + 1), &port) || port < 1 || port > 65535 ||
            !AcqCtlParseAddress(host, uint16_t(port), &parsed))
        {
            err << "acqctl: stream: not an address:port: " << arguments[0] << "\n";
            return ACQCTL_EXIT__USAGE;
        }
    }
    // The empty list is tested first, because the later conditions read arguments[0]. An address
    // has been checked above, so only a node number is parsed here.
    if (arguments.empty() || arguments.size() > 4 ||
        (!address && (!AcqCtlParseU32(arguments[0], &node) || node < 1 || node > CTRL_MAX_NODE_ID)) ||
        (arguments.size() > 1 && !AcqCtlParseU32(arguments[1], &count)) ||
        (arguments.size() > 2 && !AcqCtlParseU32(arguments[2], &seconds)))
    {
        err << "acqctl: usage: stream <node 1..64|address:port> [count] [seconds] [directory]\n";
        return ACQCTL_EXIT__USAGE;
    }
    const std::string directory = arguments.size() > 3 ? arguments[3] : "";
    // Comes after all checks of the words, so a dry run reports the same usage mistakes as a real
    // one, but before the node is asked or a directory is made.
    if (options.dryRun)
    {
        out << "dry run: would read the data stream of " << (address ? arguments[0] : "node " + arguments[0]) << "\n";
        return ACQCTL_EXIT__OK;
    }
    if (!address)
    {
        AcqCtlNodeStream stream;
        // A node number says nothing about where its stream is, so host and port are asked for
        // first. With an address this step is skipped and no manager is needed.
        if (int result = AcqCtlNodeStreamOf(options, node, &stream, err))
            return result;
        host = stream.host;
        port = stream.port;
    }
    std::string error;
    // Made before the stream is opened, so a directory that cannot be created is reported without
    // connecting.
    if (!directory.empty() && !AcqCtlMakeDirectory(directory, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__USAGE;
    }
    // From the connection on, a stop signal ends the reading through the normal exit (the node's
    // stream goes on).
    const AcqCtlInterruptScope interruptible("the reading of the data stream", nullptr);
    AcqCtlStreamReader reader;
    if (!reader.Connect(host, uint16_t(port), &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    // The first line tells a script that the stream is connected (frames sent before that are lost).
    out << "reading the data stream of " << (address ? std::string("") : "node " + std::to_string(node) + " at ")
        << host << ":" << port << "\n"
        << std::flush;
    const Clock::time_point start = Clock::now();
    uint32_t received = 0;
    // Ends at the packet count or at the time limit, whichever comes first. The short waits inside
    // let a stop signal be noticed soon even when no packets come.
    while ((count == 0 || received < count) && AcqCtlMillisecondsSince(start) < seconds * 1000u)
    {
        if (AcqCtlInterrupted())
        {
            err << "acqctl: data stream reading stopped after " << received << " packets\n";
            return ACQCTL_EXIT__INTERRUPTED;
        }
        AcqCtlStreamPacket packet;
        const int result = reader.Next(
            &packet, std::min<uint32_t>(200, seconds * 1000u - AcqCtlMillisecondsSince(start)), !directory.empty());
        if (result < 0)
        {
            err << "acqctl: data stream ended\n";
            // A stream that ends by itself is a success once at least one packet was read, even if
            // fewer came than count asked for.
            return received ? ACQCTL_EXIT__OK : ACQCTL_EXIT__NO_ANSWER;
        }
        if (result == 1)
        {
            out << AcqCtlFormatStreamPacket(packet) << std::flush;
            // Each packet counts towards the limit, whatever its type; only frame packets that
            // carry data are saved to the directory.
            received++;
            if (!directory.empty() && !packet.data.empty() && packet.prefix.type == STREAM_PACKET__FRAME &&
                !AcqCtlSaveStreamData(packet, directory, &error))
            {
                err << "acqctl: " << error << "\n";
                return ACQCTL_EXIT__USAGE;
            }
        }
    }
    // Running out of time is a failure only when a count was asked for. With count 0 it is the
    // normal end, even if no packet came.
    if (count && received < count)
    {
        err << "acqctl: " << received << " of " << count << " packets within " << seconds << " s\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int Recover(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
            std::ostream& err)
{
    uint32_t node = 0, code = 0;
    uint16_t port = 0;
    // The two forms differ in length, three words for a node and two for the manager, so at most
    // one can match. The numbers are parsed inside the conditions, and a word that is not a number
    // ends in the usage message.
    if (arguments.size() == 3 && arguments[0] == "node" && AcqCtlParseU32(arguments[1], &node) && node >= 1 &&
        node <= CTRL_MAX_NODE_ID && AcqCtlParseU32(arguments[2], &code))
    {
        // Each node has its own recovery port, the base plus its number: node 3 listens at base +
        // 3. The range check above keeps node 0 and numbers over CTRL_MAX_NODE_ID out of this sum.
        port = uint16_t(CTRL_PORT__NODE_RECOVERY_BASE + node);
    }
    else if (arguments.size() == 2 && arguments[0] == "manager" && AcqCtlParseU32(arguments[1], &code))
    {
        port = CTRL_PORT__MANAGER_RECOVERY;
    }
    else
    {
        err << "acqctl: usage: recover node <n> <code> | recover manager <code>\n";
        return ACQCTL_EXIT__USAGE;
    }
    if (options.dryRun)
    {
        out << "dry run: would send recovery code " << code << " to " << options.host << ":" << port << "\n";
        return ACQCTL_EXIT__OK;
    }
    std::string error;
    if (!AcqCtlSendRecovery(options.host, port, code, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    out << "recovery code " << code << " sent to " << options.host << ":" << port << "\n";
    return ACQCTL_EXIT__OK;
}

const char* const kVersion = ACQCTL_VERSION;

// A media path given by names is looked up in the location's media list on the connection; the
// argument then holds the GUIDs.
int ResolveMedia(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command,
                 std::vector<std::string>* arguments, std::ostream& err)
{
    // Index of the media path among the command's words. The word before it must be the location,
    // so an index of 0 leaves nothing to look up.
    const size_t at = size_t(command.mediaArgument);
    MEDIA_ID id{};
    uint32_t location = 0;
    if (at == 0 || arguments->size() <= at || !AcqCtlParseLocation((*arguments)[at - 1], &location) ||
        AcqCtlParseMediaPath((*arguments)[at], &id))
        return ACQCTL_EXIT__OK;  // GUIDs already, or a mistake the body builder reports
    CtrlMediaList list;
    if (int result = AcqCtlMediaList(client, options, location, &list, err))
        return result;
    AcqCtlFoundMedia found;
    std::string error;
    // The list was read without trouble but the names do not lead to a medium in it, so this
    // counts as a failed request and not as a usage mistake.
    if (!AcqCtlFindMedia(list, (*arguments)[at], &found, &error))
    {
        err << "acqctl: " << command.name << ": " << error << "\n";
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    (*arguments)[at] = AcqCtlMediaPathText(found.id, found.levels);
    return ACQCTL_EXIT__OK;
}

// Parameter commands are checked against what the cluster lists before they go (AcqCtlParams.h): the
// body is built again from the lists. A cluster that lists nothing (devices off) gets the request as
// written, and its nodes say why they refuse it.
int CheckParameters(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command,
                    const std::vector<std::string>& rest, std::vector<uint8_t>* body, AcqCtlParameterLists* lists,
                    std::ostream& err)
{
    const uint32_t request = command.request;
    // These two commands take the name of a parameter set, which changes where the device type
    // stands among the words.
    const bool named = request == CTRL_REQUEST__MEDIA_PARAMETERS_SAVE || request == CTRL_REQUEST__MEDIA_PARAMETERS_LOAD;
    if (!named && request != CTRL_REQUEST__DEVICE_PARAMETERS_SET && request != CTRL_REQUEST__DEVICE_PARAMETERS_GET &&
        request != CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED)
        return ACQCTL_EXIT__OK;
    uint32_t type = CAPTURE_DEVICE_TYPE__CAMERA;
    // Save and load name a device type only when they have two words; with a single word the type
    // stays camera. The other commands have it first. A word that is no device type leaves the
    // body as already built.
    if (!rest.empty() && (!named || rest.size() == 2) && !AcqCtlParseDeviceType(rest[0], &type))
        return ACQCTL_EXIT__OK;
    bool known = false;
    std::string error;
    // Loading needs only the names of the saved sets, so its body is not rebuilt. Saving goes
    // through the parameter lists below, like the set, get and apply commands.
    if (request == CTRL_REQUEST__MEDIA_PARAMETERS_LOAD)
    {
        std::vector<std::string> names;
        if (int result = AcqCtlSavedSets(client, options, type, &names, &known, err))
            return result;
        // Without a list there is nothing to check against, and the request goes as written. Only
        // a known list that lacks the name leads to the error at the end.
        if (!known || AcqCtlCheckSetName(rest, names, &error))
            return ACQCTL_EXIT__OK;
    }
    else
    {
        if (int result = AcqCtlParameterListsOf(client, options, type, lists, &known, err))
            return result;
        // Leaves no half-filled lists behind: AcqCtlMain takes an empty result as having no lists
        // to pass on.
        if (!known)
            lists->clear();
        // On success the checked body has replaced the one built from the words alone.
        if (!known || AcqCtlBuildCheckedParameters(request, rest, *lists, body, &error))
            return ACQCTL_EXIT__OK;
    }
    err << "acqctl: " << command.name << ": " << error << "; nothing was sent\n";
    return ACQCTL_EXIT__REQUEST_FAILED;
}

// For the dry run: a name path stands for what the media list would give.
std::vector<std::string> WithPlaceholders(const AcqCtlCommand& command, std::vector<std::string> arguments)
{
    // Works on its own copy of the words, so the caller keeps the names for ResolveMedia.
    // AcqCtlMain also uses the result for the first check of a real run, before there is a
    // connection to look names up on.
    MEDIA_ID id{};
    const size_t at = size_t(command.mediaArgument);
    if (command.mediaArgument > 0 && arguments.size() > at && !AcqCtlParseMediaPath(arguments[at], &id))
    {
        // One zero for each level, so the path keeps its depth: a/b/c becomes 0/0/0.
        std::string zeros = "0";
        for (char c : arguments[at])
            if (c == '/')
                zeros += "/0";
        arguments[at] = zeros;
    }
    return arguments;
}

bool ParseSeconds(const std::string& text, double* seconds)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number, so 12x is refused. Writing the test as not above zero also
    // catches NaN, and the upper limit of 86400, one day in seconds, catches infinity.
    if (text.empty() || *end || !(value > 0.0) || value > 86400.0)
        return false;
    *seconds = value;
    return true;
}

// Picks the local command by its name and checks its words. These commands never reach BuildBody,
// so each one answers for its own usage message and dry run.
int RunLocal(const AcqCtlCommand& command, const AcqCtlOptions& options, const std::vector<std::string>& rest,
             std::ostream& out, std::ostream& err)
{
    if (std::strcmp(command.name, "listen") == 0)
    {
        uint32_t seconds = 10;
        if (rest.size() > 1 || (rest.size() == 1 && !AcqCtlParseU32(rest[0], &seconds)))
        {
            err << "acqctl: usage: listen [seconds]\n";
            return ACQCTL_EXIT__USAGE;
        }
        if (options.dryRun)
        {
            out << "dry run: would print the notifications of " << seconds << " s\n";
            return ACQCTL_EXIT__OK;
        }
        return Listen(options, seconds, out, err);
    }
    if (std::strcmp(command.name, "stream") == 0)
        return Stream(options, rest, out, err);
    if (std::strcmp(command.name, "stream-start") == 0)
        return AcqCtlStreamStart(options, rest, out, err);
    if (std::strcmp(command.name, "rec-info") == 0)
    {
        if (rest.size() != 1)
        {
            err << "acqctl: usage: rec-info <scene directory>\n";
            return ACQCTL_EXIT__USAGE;
        }
        if (options.dryRun)
        {
            out << "dry run: would check the recorded files in " << rest[0] << "\n";
            return ACQCTL_EXIT__OK;
        }
        return AcqCtlRecInfo(rest[0], out, err);
    }
    // Whatever name was not matched above is run as recover. A new local command needs its own
    // test before this line, or its words would be read as a recovery request.
    return Recover(options, rest, out, err);
}

// The export's count, from the scene's media information asked on the connection before the export
// starts. Nothing counted (null) when the cluster has no information on the scene or it is not readable:
// the export still runs and reports as other operations do.
int ExportCountOf(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& exportStart,
                  std::optional<AcqCtlExportCount>* count, std::ostream& err)
{
    CTRL_PACKET__EXPORT_START packet;
    // The copy below fills a whole packet, so a body of any other size is left uncounted.
    if (exportStart.size() != sizeof(packet))
        return ACQCTL_EXIT__OK;
    std::memcpy(&packet, exportStart.data(), sizeof(packet));
    // The information request has just the scene's ID as its body, taken out of the export request
    // byte for byte.
    const MEDIA_ID scene = packet.id;
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&scene),
                                    reinterpret_cast<const uint8_t*>(&scene) + sizeof(scene));
    CtrlResponse reply;
    // Only a failure to get a reply stops the export here. A reply of another kind, or one that
    // cannot be decoded or counted, leaves *count as it was.
    if (int result = AcqCtlAwaitReply(client, CTRL_REQUEST__MEDIA_GET_INFO, body, options, &reply, err))
        return result;
    CtrlMediaInfo info;
    AcqCtlExportCount counted;
    if (reply.command == RESPONSE__MEDIA_INFO &&
        CtrlDecodeMediaInfo(reply.body.data(), reply.body.size(), &info) == CTRL_DECODE__OK &&
        AcqCtlCountExport(info, exportStart, &counted))
        *count = counted;
    return ACQCTL_EXIT__OK;
}

// The command of the line, its options taken out; null when the line is answered here (help, the
// version, a mistake), with the exit code in *exitCode.
const AcqCtlCommand* TakeCommand(std::vector<std::string>* arguments, AcqCtlOptions* options, int* exitCode,
                                 std::ostream& out, std::ostream& err)
{
    // Sets the exit code and gives the null result together, so no early return can forget one of
    // them.
    const auto answered = [exitCode](int code) -> const AcqCtlCommand* {
        *exitCode = code;
        return nullptr;
    };
    bool help = false, version = false;
    if (!AcqCtlTakeOptions(arguments, options, &help, &version, err))
        return answered(ACQCTL_EXIT__USAGE);
    // Answered before the command is looked at, so the version is printed whatever else stands on
    // the line.
    if (version)
    {
        out << "acqctl " << kVersion << "\n";
        return answered(ACQCTL_EXIT__OK);
    }
    // Turns the word help into the option: help listen is handled like listen with --help, and
    // help alone leaves an empty list, which prints the general usage.
    if (!arguments->empty() && (*arguments)[0] == "help")
    {
        arguments->erase(arguments->begin());
        help = true;
    }
    if (arguments->empty() && help)
    {
        AcqCtlUsage(out);
        return answered(ACQCTL_EXIT__OK);
    }
    if (arguments->empty())
    {
        err << "usage: acqctl [options] <command> [arguments]\nacqctl --help lists the commands and options\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    // Refers into *arguments, so the list must not change from here on.
    const std::string& name = (*arguments)[0];
    const AcqCtlCommand* command = AcqCtlFindCommand(name);
    // The known options are already taken out, so a leading dash here is a mistyped option. A lone
    // dash is reported as an unknown command instead.
    if (!command && name.size() > 1 && name[0] == '-')
    {
        err << "acqctl: unknown option " << name << "; acqctl --help lists the options\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    if (!command)
    {
        err << "acqctl: unknown command \"" << name << "\"; acqctl --help lists the commands\n";
        return answered(ACQCTL_EXIT__USAGE);
    }
    // Tested after the lookup, so asking for help on an unknown command is still an error.
    if (help)
    {
        AcqCtlCommandHelp(*command, out);
        return answered(ACQCTL_EXIT__OK);
    }
    return command;
}

// What acqctl does around the request: record for a time (--for), save what a playback sends (--save).
struct ClientWork
{
    bool recordFor = false;
    // Has a meaning only with recordFor; it is then above 0 and at most 86400.
    double seconds = 0.0;
    bool save = false;
    std::string saveDirectory;
};

// Runs before BuildBody, which gets the words left in rest. The --for option is looked for only
// with a recording start and --save only with a playback request.
bool TakeClientWork(const AcqCtlCommand& command, std::vector<std::string>* rest, ClientWork* work, std::ostream& err)
{
    std::string forText;
    if (command.request == CTRL_REQUEST__RECORDING_START &&
        (!AcqCtlTakeClientOption(rest, "--for", &forText, &work->recordFor, err) ||
         (work->recordFor && !ParseSeconds(forText, &work->seconds))))
    {
        if (work->recordFor)
            err << "acqctl: --for needs seconds above 0 (at most a day): " << forText << "\n";
        return false;
    }
    // For other requests this is true without a look at the words, so a stray --save stays in rest
    // and is left to BuildBody.
    return command.request != CTRL_REQUEST__PLAYBACK_GET_DATA ||
           AcqCtlTakeClientOption(rest, "--save", &work->saveDirectory, &work->save, err);
}

// The request's body from the command's words; `send` takes its request code from the first word.
bool BuildBody(const AcqCtlCommand& command, const std::vector<std::string>& words, uint32_t* request,
               std::vector<uint8_t>* body, std::ostream& err)
{
    // AcqCtlMain builds into the same vector twice when the command has a media path, so the first
    // result must go.
    body->clear();
    std::string error;
    // A command with a build function has its words judged there. One without takes no words at
    // all, and the branches below only choose the message, for an option or for a plain word.
    if (command.build)
    {
        if (!command.build(words, body, &error))
        {
            err << "acqctl: " << command.name << ": " << error << "\n"
                << "usage: acqctl " << command.name << " " << command.arguments << "\n";
            return false;
        }
    }
    else if (!words.empty() && words[0].rfind("-", 0) == 0 && words[0].size() > 1)
    {
        err << "acqctl: " << command.name << " takes no option " << words[0] << "\n";
        return false;
    }
    else if (!words.empty())
    {
        err << "acqctl: " << command.name << " takes no arguments\n";
        return false;
    }
    // A code of 0 marks the command that names its request itself. The parsed code is written back
    // through the pointer and used for sending. The build function must have refused an empty list
    // by now, because words[0] is read unchecked.
    if (*request == 0 && (!AcqCtlParseU32(words[0], request) || !ActionClientMaySend(*request)))
    {
        // The manager would not answer it: it takes from a client only the requests of its action table.
        err << "acqctl: send: " << words[0];
        // The name is added only for a code that is a request at all, to show that a known request
        // was refused and not mistyped.
        if (CtrlIsRequest(*request))
            err << " (" << CtrlCommandName(*request) << ")";
        err << " is not a request a client may send\n";
        return false;
    }
    return true;
}

int DryRun(uint32_t request, const std::vector<uint8_t>& body, const AcqCtlOptions& options, const ClientWork& work,
           std::ostream& out)
{
    out << AcqCtlText("dry run: %s (%u), %zu body bytes, to %s:%u\n", CtrlCommandName(request), request, body.size(),
                      options.host.c_str(), options.port);
    if (request == CTRL_REQUEST__PLAYBACK_GET_DATA)
        out << AcqCtlDescribePlaybackRequests(body);
    // Shows the second request as well, which a timed recording sends by itself later and which is
    // not part of body.
    if (work.recordFor)
        out << AcqCtlText("then RECORDING_STOP after %g s\n", work.seconds);
    return ACQCTL_EXIT__OK;
}

// The request on the identified connection, with what acqctl does around it.
int RunRemote(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlCommand& command, uint32_t request,
              const std::vector<uint8_t>& body, const std::vector<std::string>& rest, const ClientWork& work,
              std::ostream& out, std::ostream& err)
{
    if (request == CTRL_REQUEST__PLAYBACK_GET_DATA)
        out << AcqCtlDescribePlaybackRequests(body);
    if (request == CTRL_REQUEST__RECORDING_START)
        out << AcqCtlRecordingIds(body) << "\n";
    // A timed recording and a saved playback need more than one request and its answer, so they
    // have their own functions and skip the export steps and AcqCtlRunRequest below.
    if (work.recordFor)
        return AcqCtlRecordFor(client, options, body, work.seconds, out, err);
    if (work.save)
        return AcqCtlPlaybackRead(client, options, body, work.saveDirectory, out, err);
    std::optional<AcqCtlExportCount> exportCount;
    std::optional<std::vector<AcqCtlLogMark>> logMarks;
    // The count has to be asked for before the export request goes out, since both use the same
    // connection and the count is handed to AcqCtlRunRequest.
    if (request == CTRL_REQUEST__EXPORT_START)
    {
        if (int result = ExportCountOf(client, options, body, &exportCount, err))
            return result;
        if (exportCount)
            out << AcqCtlKeptRateText(*exportCount, body);
    }
    // Figures not known beforehand are the nodes' to say once the export is done: their logs are
    // marked now.
    if (exportCount && !exportCount->framesExact)
        logMarks = AcqCtlMarkNodeLogs(client, options);
    // Both optional values go in as pointers, null when there is no count or no marks. They stay
    // in this function until the call returns.
    const int result = AcqCtlRunRequest(client, request, body, options, out, err,
                                        command.kind == ACQCTL_KIND__OPERATION, exportCount ? &*exportCount : nullptr,
                                        logMarks ? &*logMarks : nullptr, AcqCtlCommandNameOf(request));
    // The third word of the export command is the output path. Reading it unchecked relies on the
    // command's build function refusing fewer than three words.
    if (result == ACQCTL_EXIT__OK && request == CTRL_REQUEST__EXPORT_START)
        out << "the files are on each node under " << rest[2] << "\n";
    return result;
}

}  // namespace

int AcqCtlMain(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err, bool terminal)
{
    AcqCtlOptions options;
    options.progressInPlace = terminal;
    std::vector<std::string> arguments = commandLine;
    int exitCode = ACQCTL_EXIT__OK;
    const AcqCtlCommand* command = TakeCommand(&arguments, &options, &exitCode, out, err);
    if (!command)
        return exitCode;
    // TakeCommand returns a command only when a first word exists, so skipping one word is valid.
    // From here on, indexes such as mediaArgument count without the command's name.
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command->kind == ACQCTL_KIND__LOCAL)
        return RunLocal(*command, options, rest, out, err);
    ClientWork work;
    if (!TakeClientWork(*command, &rest, &work, err))
        return ACQCTL_EXIT__USAGE;
    // A copy, because BuildBody may replace it with the code given on the command line.
    uint32_t request = command->request;
    std::vector<uint8_t> body;
    // The command line is checked in full before anything is sent.
    if (!BuildBody(*command, WithPlaceholders(*command, rest), &request, &body, err))
        return ACQCTL_EXIT__USAGE;
    // Returns before a client exists, so a dry run needs no manager. Media names appear in its
    // body as zeros, and the parameters are not compared with the cluster's lists.
    if (options.dryRun)
        return DryRun(request, body, options, work, out);

    AcqCtlClient client;
    if (int result = Connected(client, options, err))
        return result;
    // The first body was built with zeros where names stood. Once ResolveMedia has put the GUIDs
    // into rest, the body must be built again, or the zeros would be sent.
    if (command->mediaArgument > 0)
    {
        if (int result = ResolveMedia(client, options, *command, &rest, err))
            return result;
        if (!BuildBody(*command, rest, &request, &body, err))
            return ACQCTL_EXIT__USAGE;
    }
    AcqCtlParameterLists parameterLists;
    // Has to follow the rebuild above, since it may replace the body itself and a later rebuild
    // would undo that.
    if (int result = CheckParameters(client, options, *command, rest, &body, &parameterLists, err))
        return result;
    AcqCtlOptions run = options;
    // The pointer leads to the local lists, which live until RunRemote has returned. Null stands
    // for no lists, so later code need not tell an empty set apart.
    run.parameterLists = parameterLists.empty() ? nullptr : &parameterLists;
    return RunRemote(client, run, *command, request, body, rest, work, out, err);
}
