/*
 * Builds the table of decoders that the fuzz tests run, each with byte samples made by the
 * matching encoder. MakeTargets fills ordinary structs, encodes them, and stores the bytes beside
 * a lambda that decodes its input into a fresh local object and returns the decoder's verdict. The
 * stored lambdas capture nothing and the samples are copies, so a target keeps no link to the
 * structs it was made from. The table is built on the first call of CtrlFuzzTargets and then
 * shared read-only by its callers. Its order matters to the libFuzzer entry, which picks a target
 * by index.
 */
#include "CtrlFuzzTargets.h"

#include <cstring>

#include "Protocol/CtrlMediaBodies.h"
#include "Protocol/CtrlResponseParser.h"

namespace
{

// The bytes are copied, so the source may go out of scope afterwards.
std::vector<uint8_t> Bytes(const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Copies the object's memory as it stands, padding included. It suits flat records whose layout in
// memory is also their layout on the wire, not types that hold strings or vectors.
template <typename T>
std::vector<uint8_t> Record(const T& record)
{
    return Bytes(&record, sizeof(record));
}

// Runs the callable on an empty byte vector and returns what it wrote. The encoder's own result is
// not looked at here, so the struct passed in must be one the encoder accepts.
template <typename Encode>
std::vector<uint8_t> Encoded(Encode encode)
{
    std::vector<uint8_t> out;
    encode(&out);
    return out;
}

// Parameter values travel as LongDouble, so the integer is converted here instead of being
// assigned directly.
DEVICE_PARAMETER__SETTING Setting(uint32_t id, int64_t value)
{
    DEVICE_PARAMETER__SETTING setting;
    setting.id = id;
    setting.value = LongDouble::FromInt64(value);
    return setting;
}

// T is deduced from the sample and fixes the type that the lambda decodes into. The sample itself
// supplies just its bytes. The length is strict because a fixed record has one size, sizeof(T),
// and a shorter input must be refused.
template <typename T>
CtrlFuzzTarget FixedTarget(const std::string& name, const T& sample)
{
    return CtrlFuzzTarget{name,
                          [](const uint8_t* data, size_t size) {
                              T out;
                              return CtrlDecodeFixed(data, size, &out);
                          },
                          {Record(sample)},
                          true};
}

// Tokens form a flat sequence in which nesting is shown by order: the group opens, its two
// settings follow, and the END token closes it. The parameter update sample takes element 1 by
// index, so a token inserted before Width would change that sample as well.
std::vector<CtrlParamToken> SampleTokens()
{
    std::vector<CtrlParamToken> tokens(4);
    tokens[0].kind = PARAM_TOKEN__GROUP;
    tokens[0].name = "Image";
    tokens[1].kind = PARAM_TOKEN__SETTING;
    tokens[1].name = "Width";
    tokens[1].valueType = DPT_INT;
    tokens[1].value = LongDouble::FromInt64(640);
    tokens[2].kind = PARAM_TOKEN__SETTING;
    tokens[2].name = "Format";
    tokens[2].valueType = DPT_ENUM;
    tokens[2].entries = {{3, "Mono8"}, {4, "Mono12"}};
    tokens[3].kind = PARAM_TOKEN__END;
    return tokens;
}

// The last field of a target says whether every shorter prefix of its samples must be refused. It
// is false where a cut can fall on a valid boundary, for instance between two list records or just
// before an optional block, so check this when a sample changes. There are 32 targets, and the
// libFuzzer entry takes the first byte modulo that number: byte 33 gives index 1, the request
// header. Inserting a target shifts the later ones, and saved inputs then reach other decoders.
std::vector<CtrlFuzzTarget> MakeTargets()
{
    std::vector<CtrlFuzzTarget> targets;

    CtrlResponse response;
    response.command = RESPONSE__STATUS;
    // Three entries need the CTRL_LIMITS__CLIENT limits used in the decoder below; under
    // CTRL_LIMITS__NODE_PACKET two entries are already too many, as the framing test shows.
    response.entries = {{0, 2, "Manager text"}, {1, 0, ""}, {2, 2, "Not responding"}};
    response.body = {1, 2, 3, 4};
    // The second sample has neither entries nor body, so the shortest form of a response is
    // covered too.
    CtrlResponse plain;
    plain.command = RESPONSE__GENERAL;
    targets.push_back({"response",
                       [](const uint8_t* data, size_t size) {
                           CtrlResponse out;
                           return CtrlDecodeResponse(data, size, CTRL_LIMITS__CLIENT, &out, nullptr);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeResponse(response, out); }),
                        Encoded([&](auto* out) { CtrlEncodeResponse(plain, out); })},
                       true});

    targets.push_back({"request header",
                       [](const uint8_t* data, size_t size) {
                           CTRL_REQUEST__PACKET_HEADER header;
                           return CtrlDecodeRequestHeader(data, size, &header);
                       },
                       {Record(CTRL_REQUEST__PACKET_HEADER{100, 0, 1, 0})},
                       true});

    CtrlNodeStatus status;
    CtrlDeviceFlags flags;
    // The chained assignment gives the four lists the same three values, so they agree on a count
    // of three devices. The cluster status sample reuses this object.
    flags.running = flags.streaming = flags.deferred = flags.placeholder = {1, 0, 1};
    // The second device type has empty lists, which puts a type without devices behind one that
    // has three.
    status.types = {flags, CtrlDeviceFlags{}};
    status.errorText = "Camera 1: lost";
    targets.push_back({"node status",
                       [](const uint8_t* data, size_t size) {
                           CtrlNodeStatus out;
                           return CtrlDecodeNodeStatus(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeNodeStatus(status, out); }),
                        Encoded([&](auto* out) { CtrlEncodeNodeStatus(CtrlNodeStatus{}, out); })},
                       true});

    CtrlNodeConfig config;
    config.clusterName = "Studio";
    config.rows.resize(2);
    targets.push_back({"node config",
                       [](const uint8_t* data, size_t size) {
                           CtrlNodeConfig out;
                           return CtrlDecodeNodeConfig(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeNodeConfig(config, out); })},
                       true});

    CtrlClusterConfig clusterConfig;
    clusterConfig.clusterName = "Studio";
    clusterConfig.rows.resize(2);
    targets.push_back({"cluster config",
                       [](const uint8_t* data, size_t size) {
                           CtrlClusterConfig out;
                           return CtrlDecodeClusterConfig(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeClusterConfig(clusterConfig, out); })},
                       true});

    CtrlClusterStatus clusterStatus;
    clusterStatus.types = {flags};
    clusterStatus.nodes.resize(2);
    // Two nodes go with three errors: number 0 for the manager, as in the log sample, then 1 and 2
    // for the nodes. Only the middle one has text, so empty and filled strings alternate.
    clusterStatus.errors = {{0, 0, ""}, {1, 2, "failed"}, {2, 0, ""}};
    targets.push_back({"cluster status",
                       [](const uint8_t* data, size_t size) {
                           CtrlClusterStatus out;
                           return CtrlDecodeClusterStatus(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeClusterStatus(clusterStatus, out); })},
                       true});

    // Two groups of different length: two settings for CTRL_ALL_DEVICES, then one for device 5.
    // The same object feeds both the decoder target and the walk target below, so the two are
    // tried on identical bytes.
    CtrlParameterExchange exchange{0, {{CTRL_ALL_DEVICES, {Setting(1, 2), Setting(3, 4)}}, {5, {Setting(6, 7)}}}};
    targets.push_back({"parameter exchange",
                       [](const uint8_t* data, size_t size) {
                           CtrlParameterExchange out;
                           return CtrlDecodeParameterExchange(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeParameterExchange(exchange, out); })},
                       true});

    // The walker reports offsets and counts instead of a decode result, so this lambda turns its
    // report into one.
    targets.push_back(
        {"parameter walk",
         [](const uint8_t* data, size_t size) {
             uint32_t groups = 0;
             // The group count is read from bytes 4 to 7 of the body, which is 2 for the sample.
             // Inputs shorter than 8 bytes keep the count at 0, so the copy does not read past
             // their end.
             if (size >= 8)
                 std::memcpy(&groups, data + 4, 4);
             uint64_t sum = 0;
             const CTRL_PARAMETER_WALK walk = CtrlWalkParameterGroups(
                 data, size, groups,
                 [&](const CTRL_PACKET__DEVICE_PARAMETERS_GROUP& group, const uint8_t* settings, uint64_t) {
                     // Reads one byte from each setting, 12 bytes apart. If the walker handed out
                     // a pointer or count reaching beyond the input, this access would touch the
                     // foreign memory and a sanitizer would report it.
                     for (uint32_t i = 0; i < group.count; i++)
                         sum += settings[i * 12];
                     return true;
                 });
             // The body counts as valid when the walk ends exactly at its last byte, was not cut
             // short and saw every announced group; one extra byte at the end is therefore
             // malformed. A sum of single bytes does not get near UINT64_MAX, so that comparison
             // leaves the verdict alone and merely makes it depend on the bytes read.
             return walk.endOffset == size && !walk.cutShort && walk.groupsVisited == groups && sum < UINT64_MAX
                        ? CTRL_DECODE__OK
                        : CTRL_DECODE__MALFORMED;
         },
         {Encoded([&](auto* out) { CtrlEncodeParameterExchange(exchange, out); })},
         true});

    targets.push_back({"config push bin",
                       [](const uint8_t* data, size_t size) {
                           std::vector<CtrlConfigGroup> out;
                           return CtrlDecodeConfigPushBin(data, size, &out);
                       },
                       {Encoded([&](auto* out) {
                           CtrlEncodeConfigPushBin({{0, {Setting(5, 1)}}, {1, {Setting(0x80300, 0)}}}, out);
                       })},
                       true});

    // One node text ends with a newline and the other does not, so both endings pass through the
    // encoder and decoder.
    CtrlConfigPushText text{"ClusterName = \"Studio\"\n", {{1, "NodeID = 1\n"}, {2, "NodeID = 2"}}};
    targets.push_back({"config push text",
                       [](const uint8_t* data, size_t size) {
                           CtrlConfigPushText out;
                           return CtrlDecodeConfigPushText(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeConfigPushText(text, out); })},
                       true});

    CtrlDeviceInfo info;
    info.records.resize(2);
    info.hasDeviceMap = true;
    info.deviceMap.assign(44, 0);
    // A device map block has a 40-byte head with the payload length at offset 36. Writing 4 there
    // announces 40 + 4 = 44 bytes, exactly the size assigned above; change the two together or the
    // block is no longer whole.
    info.deviceMap[36] = 4;
    // The length is not strict because the device map is an optional last block: a cut right
    // before it leaves the records alone, which is a valid body.
    targets.push_back({"device info",
                       [](const uint8_t* data, size_t size) {
                           CtrlDeviceInfo out;
                           return CtrlDecodeDeviceInfo(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeDeviceInfo(info, out); })},
                       false});

    CtrlProcessStart process;
    process.outputPath = "/out";
    // The two paths differ in length, so the second entry is found only by following the real
    // length of the first.
    process.entries = {{0, 1, {}, "/a"}, {1, 2, {}, "/bb"}};
    targets.push_back({"process start",
                       [](const uint8_t* data, size_t size) {
                           CtrlProcessStart out;
                           return CtrlDecodeProcessStart(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeProcessStart(process, out); })},
                       true});

    // A node's media list: one location, a media, a recording with two scenes.
    CtrlMediaList list;
    // The tree is built from the inside out, since assigning children copies them. A scene changed
    // after it was put into the recording, or a recording changed after it was put into the media,
    // would not reach the list.
    list.summary = {MEDIA_LOCATION__RECORDING_STORAGE, 0.5f, 60.0f};
    list.locations.resize(1);
    CtrlMediaListRecord scene;
    scene.name = "Scene";
    scene.notes = "notes";
    CtrlMediaListRecord recording;
    recording.name = "Take";
    recording.word = 2;
    recording.children = {scene, scene};
    CtrlMediaListRecord media;
    media.name = "Day";
    media.children = {recording};
    list.locations[0].children = {media};
    // The second sample is a list without locations, the shortest valid body. The length is strict
    // since the list ends with a closing record that a cut would damage or remove.
    targets.push_back({"media list",
                       [](const uint8_t* data, size_t size) {
                           CtrlMediaList out;
                           return CtrlDecodeMediaList(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeMediaList(list, 0xFF, out); }),
                        Encoded([&](auto* out) { CtrlEncodeMediaList(CtrlMediaList{}, 0xFF, out); })},
                       true});

    CtrlMediaInfo mediaInfo;
    mediaInfo.entries.resize(2);
    // TailLength and the size of tail describe the same bytes and must agree, because the path is
    // located by adding TailLength to the fixed part of the entry.
    mediaInfo.entries[0].header.TailLength = 68;
    mediaInfo.entries[0].tail.assign(68, 7);
    mediaInfo.entries[0].path = "//node1/a";
    mediaInfo.entries[1].path = "/b";
    mediaInfo.hasDeviceMap = true;
    mediaInfo.deviceMap.assign(44, 0);
    mediaInfo.deviceMap[36] = 4;
    // As with device info, the body stays valid when it is cut exactly before the device map, so
    // the length is not strict.
    targets.push_back({"media info",
                       [](const uint8_t* data, size_t size) {
                           CtrlMediaInfo out;
                           return CtrlDecodeMediaInfo(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeMediaInfo(mediaInfo, out); })},
                       false});

    CtrlExportStart exportStart;
    exportStart.exportRoot = "/export";
    exportStart.devices.resize(1);
    targets.push_back({"export start",
                       [](const uint8_t* data, size_t size) {
                           CtrlExportStart out;
                           return CtrlDecodeExportStart(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeExportStart(exportStart, out); })},
                       false});

    // Two equal-sized records stand one after the other, and a cut after the first leaves a valid
    // list of one request.
    targets.push_back(
        {"playback requests",
         [](const uint8_t* data, size_t size) {
             std::vector<CTRL_PACKET__PLAYBACK_REQUEST> out;
             return CtrlDecodePlaybackRequests(data, size, &out);
         },
         {Encoded([&](auto* out) { CtrlEncodePlaybackRequests(std::vector<CTRL_PACKET__PLAYBACK_REQUEST>(2), out); })},
         false});

    // Cutting after the entry "one" leaves a complete shorter log, hence no strict length. The
    // name list and path list behave the same way, while the single path after them is strict.
    targets.push_back({"log",
                       [](const uint8_t* data, size_t size) {
                           std::vector<CtrlLogEntry> out;
                           return CtrlDecodeLog(data, size, &out);
                       },
                       {Encoded([&](auto* out) {
                           CtrlEncodeLog({{1, "one"}, {0, "manager"}}, out);
                       })},
                       false});

    targets.push_back({"name list",
                       [](const uint8_t* data, size_t size) {
                           std::vector<std::string> out;
                           return CtrlDecodeNameList(data, size, &out);
                       },
                       {Encoded([&](auto* out) {
                           CtrlEncodeNameList({"Day", "Night"}, out);
                       })},
                       false});

    targets.push_back({"path list",
                       [](const uint8_t* data, size_t size) {
                           std::vector<std::string> out;
                           return CtrlDecodePathList(data, size, &out);
                       },
                       {Encoded([&](auto* out) {
                           CtrlEncodePathList({"/mnt/a", "/mnt/b"}, out);
                       })},
                       false});

    targets.push_back({"path",
                       [](const uint8_t* data, size_t size) {
                           std::string out;
                           return CtrlDecodePath(data, size, &out);
                       },
                       {Encoded([&](auto* out) { CtrlEncodePath("/data", out); })},
                       true});

    // This sample is put together by hand: the record naming the device, one setting, then the
    // closing token. The steps append to the same vector, so their order is the order on the wire.
    std::vector<uint8_t> update;
    CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE{0, 1}, &update);
    // The token has to be copied here, because the vector returned by SampleTokens is destroyed at
    // the end of this statement and a reference into it would dangle.
    CtrlParamToken setting = SampleTokens()[1];
    CtrlEncodeParamToken(setting, &update);
    CtrlParamToken end;
    CtrlEncodeParamToken(end, &update);
    targets.push_back({"parameter update",
                       [](const uint8_t* data, size_t size) {
                           CtrlParameterUpdate out;
                           return CtrlDecodeParameterUpdate(data, size, &out);
                       },
                       {update},
                       true});

    std::vector<uint8_t> lists;
    for (uint32_t device = 1; device <= 2; device++)
    {
        CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE{0, device}, &lists);
        for (const CtrlParamToken& token : SampleTokens())
            CtrlEncodeParamToken(token, &lists);
        // SampleTokens already ends with the END token of its group; this further token ends the
        // device's whole list. Without it the next device record would be read as a token.
        CtrlEncodeParamToken(end, &lists);
    }
    // A cut after the closing token of device 1 leaves a valid body with one list, so the length
    // is not strict, unlike the single update above.
    targets.push_back({"parameter lists",
                       [](const uint8_t* data, size_t size) {
                           std::vector<CtrlParameterUpdate> out;
                           return CtrlDecodeParameterLists(data, size, &out);
                       },
                       {lists},
                       false});

    NETWORK_STREAM_PACKET_DESC frame{};
    frame.type = STREAM_PACKET__FRAME;
    frame.headerLength = sizeof(STREAM_FRAME_HEADER);
    // The sample is a packet head, but the decoder fills in just the prefix, so bytes missing
    // behind the prefix need not make it fail. The limit passed in is 1 << 24, or 16777216.
    targets.push_back({"stream prefix",
                       [](const uint8_t* data, size_t size) {
                           STREAM_PACKET_PREFIX prefix;
                           return CtrlDecodeStreamPrefix(data, size, 1 << 24, &prefix);
                       },
                       {Encoded([&](auto* out) { CtrlEncodeStreamPacketHead(frame, out); })},
                       false});

    // Value-initialised records are enough for the fixed-size packets. Discovery and recovery at
    // the end come from their own maker functions, so their samples carry the contents those
    // functions fill in.
    targets.push_back(FixedTarget("recording start", CTRL_PACKET__RECORDING_START{}));
    targets.push_back(FixedTarget("stream start", CTRL_PACKET__STREAM_START{}));
    targets.push_back(FixedTarget("media set notes", CTRL_PACKET__MEDIA_SET_NOTES{}));
    targets.push_back(FixedTarget("media rename", CTRL_PACKET__MEDIA_RENAME{}));
    targets.push_back(FixedTarget("parameter set name", CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME{}));
    targets.push_back(FixedTarget("apply deferred", CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED{}));
    targets.push_back(FixedTarget("progress", CTRL_PACKET__NOTIFICATION_PROGRESS{}));
    targets.push_back(FixedTarget("discovery", CtrlMakeDiscovery(szNodeDiscoverySignature, "Studio")));
    targets.push_back(FixedTarget("recovery", CtrlMakeRecovery(1)));
    return targets;
}

}  // namespace

const std::vector<CtrlFuzzTarget>& CtrlFuzzTargets()
{
    // A function-local static is initialised once, on the first call, even with several threads.
    // Later calls return the same object, so references into the table stay valid until the
    // program ends.
    static const std::vector<CtrlFuzzTarget> targets = MakeTargets();
    return targets;
}
