// Stream-processing plugin contract: the records and the object that the node's stream front-end
// (MTStream, Streamer) shares with a stream plugin (lib<name>.so, one per device type), which
// scales, converts, debayers, compresses or decompresses frames.
//
// Binary contract between separately built deliverables: the record offsets, the entry points'
// names and signatures and the order of Stream's virtual operations never change.
//
// Threads: the node calls one Stream object from one thread at a time (a worker thread, the
// submitting thread in synchronous mode, or the submit lock's holder in self-threaded mode), except
// ReleaseOutput, which may come from the consumer's thread while Process runs. A self-threaded
// stream calls the configuration's input release and output delivery on threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CompressionCodecInfo.h"
#include "FrameDesc.h"
#include "ImageFormat.h"
#include "LogLib/Log.h"

// Output types (byte 24 of the parameters), also the input compression byte of IMAGE_FORMAT.
enum STREAM_OUTPUT_TYPE : uint8_t
{
    STREAM_OUTPUT_UNCOMPRESSED = 1,
    STREAM_OUTPUT_JPEG = 3,
    STREAM_OUTPUT_H264 = 4,
    STREAM_OUTPUT_H265 = 5,
};

// Bytes 24-47 of a compression stream's parameters. A preview stream carries the client's 24 bytes
// there instead, and the plugin never writes them.
struct CAMERA_STREAM_COMPRESSION
{
    uint8_t Type;            // STREAM_OUTPUT_TYPE
    uint8_t KeyFramePeriod;  // group-of-pictures length; 0 from the node, written by the plugin
    uint8_t QualityClass;    // in: JPEG subsampling class; after Init: 1 colour, 0 Mono output
    uint8_t Option;          // in: option; after Init: bit depth of the output (8)
    uint32_t Flags;          // bit 0: high-quality debayering on an uncompressed output
    uint32_t Level;          // H.264/H.265 quality level 0 Low, 1 Medium, 2 High
    float Quality;           // JPEG quality 0..1
    uint32_t BitRate;        // H.264/H.265 bits per second, 0 = none
    uint32_t Reserved;
};
static_assert(sizeof(CAMERA_STREAM_COMPRESSION) == 24);

// Client bytes of a preview or playback stream: bytes 20-43 of the client's PREVIEW_STREAM_PARAMETERS
// (STREAM_START, STREAM_SET_PARAMETERS, each playback request), copied unchanged to bytes 24-47 of the
// stream's parameters. Bytes 0-3 are also the format word (little-endian u32) of every frame packet
// the node sends for the stream. A client tells packets apart by the word's low byte: 1 ends a
// playback request and 3 is JPEG (also the placeholder picture), so no output names itself 1.
// Layout, as the camera stream plugin libstream_ref reads it:
//   byte 0      output: 2 uncompressed 8-bit picture (layouts in Plugins/StreamRef/StreamRef.h),
//               3 JPEG, 4 H.264, 5 H.265
//   byte 1      0
//   byte 2      JPEG chroma subsampling: 4 -> 4:4:4, 2 -> 4:2:2, anything else 4:2:0
//   byte 3      bits per output sample: 8 (the only depth delivered), or 0 meaning 8
//   bytes 4-11  0
//   bytes 12-15 f32 JPEG quality, above 0 and at most 1 (otherwise 0.75)
//   bytes 16-23 0
// E.g. 02 00 00 08 for pictures, 03 00 01 08 and a quality for 4:2:0 JPEG; 03 00 00 00 is JPEG too.
// Other bytes 0 and 3 are refused (StreamClientOutput says why); playback then sends the 512 x 384
// placeholder JPEG instead of each frame (format word low byte 3).
inline constexpr uint8_t STREAM_CLIENT_OUTPUT_PICTURE = 2;
inline constexpr uint8_t STREAM_CLIENT_OUTPUT_BITS = 8;

// The output (STREAM_OUTPUT_TYPE) that the 24 client bytes ask for, or 0 when they are refused, with
// the reason in *reason (a text for the client). The plugin and the node decide with this one
// function, so that the node can tell the client why its bytes get the placeholder.
inline uint8_t StreamClientOutput(const uint8_t* clientBytes, const char** reason)
{
    uint8_t output = 0;
    switch (clientBytes[0])
    {
    case 0: *reason = "the client bytes name no output (byte 0 is 0)"; return 0;
    case 1: *reason = "client byte 0 is 1, the format word of the end of a playback request (pictures are 2)"; return 0;
    case STREAM_CLIENT_OUTPUT_PICTURE: output = STREAM_OUTPUT_UNCOMPRESSED; break;
    case STREAM_OUTPUT_JPEG:
    case STREAM_OUTPUT_H264:
    case STREAM_OUTPUT_H265: output = clientBytes[0]; break;
    default: *reason = "client byte 0 names no output (2 picture, 3 JPEG, 4 H.264, 5 H.265)"; return 0;
    }
    if (clientBytes[3] != 0 && clientBytes[3] != STREAM_CLIENT_OUTPUT_BITS)
    {
        *reason = "client byte 3 (bits per output sample) is neither 8 nor 0";
        return 0;
    }
    return output;
}

// Byte 1608 of the parameters, set by the export on its uncompressed outputs:
//   STREAM_EXPORT_ENCODER_FEED  the output feeds an outside encoder (export through FFmpeg), which is
//                               told the recorded format's own raw layout: the plugin delivers that
//                               layout instead of its picture;
//   STREAM_EXPORT_IMAGE_FILE    the node writes the output to PNG or TIFF files, which take gray (Mono)
//                               or RGBA (every other format): the plugin delivers one of those two.
enum STREAM_EXPORT_OUTPUT : uint8_t
{
    STREAM_EXPORT_ENCODER_FEED = 1,
    STREAM_EXPORT_IMAGE_FILE = 2,
};

// The plugin's parameter block, 1,612 bytes. Bytes the plugin does not know pass through.
struct CAMERA_STREAM_PARAMETERS
{
    uint32_t OutputWidth;   // region width / scale
    uint32_t OutputHeight;  // region height / scale
    uint32_t RegionLeft;
    uint32_t RegionTop;
    uint32_t RegionWidth;
    uint32_t RegionHeight;
    union
    {
        CAMERA_STREAM_COMPRESSION Compression;  // compression streams
        uint8_t ClientBytes[24];                // preview streams: the client's bytes (above), read only
    };
    uint8_t CompressionStream;         // 1 for a compression stream
    uint8_t PreviewStream;             // 1 for a preview stream
    COMPRESSION_CODEC_INFO CodecInfo;  // written by the plugin for H.264/H.265 output
    uint32_t DebayerQuality;           // 1 high (bilinear), 0 low (2x2 superpixel)
    uint32_t ColorTemperature;         // kelvin of the digital white balance, 0 = none
    float RedGain;                     // 1.0 = none
    float BlueGain;                    // 1.0 = none
    // What an export's uncompressed output is for (STREAM_EXPORT_OUTPUT); 0 everywhere else.
    uint8_t ExportOutput;
    uint8_t Reserved1609[3];
};
static_assert(sizeof(CAMERA_STREAM_PARAMETERS) == 1612, "CAMERA_STREAM_PARAMETERS is a fixed 1,612-byte block");
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, OutputHeight) == 4);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, RegionLeft) == 8);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, RegionHeight) == 20);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, Compression) == 24);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, Compression.Flags) == 28);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, Compression.Level) == 32);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, Compression.Quality) == 36);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, Compression.BitRate) == 40);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, CompressionStream) == 48);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, PreviewStream) == 49);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, CodecInfo) == 50);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, DebayerQuality) == 1592);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, ColorTemperature) == 1596);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, RedGain) == 1600);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, BlueGain) == 1604);
static_assert(offsetof(CAMERA_STREAM_PARAMETERS, ExportOutput) == 1608);

typedef void (*STREAM_FRAME_CALLBACK)(void* context, FRAME_DESC* frame);

// Flags of MT_STREAM_CONFIGURATION.
enum MT_STREAM_FLAGS : uint32_t
{
    MT_STREAM_NEVER_WAIT = 1u << 0,            // never wait for queue room or a free output
    MT_STREAM_NEVER_WAIT_FOR_QUEUE = 1u << 1,  // never wait for room in the input queue
    MT_STREAM_SELF_THREADED = 1u << 31,        // written by MTStream::Init
};

// Filled by the creator of a stream and handed to MTStream::Init, which rewrites the output
// delivery (fields 8, 9) and writes the output release (10, 11) before the plugin's Stream::Init
// sees it. A self-threaded plugin delivers its outputs through fields 8/9 and releases its inputs
// through fields 6/7.
struct MT_STREAM_CONFIGURATION
{
    uint32_t DeviceType;
    uint32_t DeviceNumber;
    IMAGE_FORMAT* Format;
    CAMERA_STREAM_PARAMETERS* Parameters;
    uint64_t TimestampFrequency;  // ticks per second of the input timestamps, 0 = not given
    STREAM_FRAME_CALLBACK InputRelease;
    void* InputReleaseContext;
    STREAM_FRAME_CALLBACK OutputDelivery;
    void* OutputDeliveryContext;
    STREAM_FRAME_CALLBACK OutputRelease;
    void* OutputReleaseContext;
    uint32_t QueueDepth;
    uint32_t OutputBuffers;
    uint32_t Workers;  // 0 = synchronous mode; written back by MTStream::Init
    uint32_t Flags;    // MT_STREAM_FLAGS
};
static_assert(offsetof(MT_STREAM_CONFIGURATION, Format) == 8);
static_assert(offsetof(MT_STREAM_CONFIGURATION, Parameters) == 16);
static_assert(offsetof(MT_STREAM_CONFIGURATION, TimestampFrequency) == 24);
static_assert(offsetof(MT_STREAM_CONFIGURATION, InputRelease) == 32);
static_assert(offsetof(MT_STREAM_CONFIGURATION, OutputDelivery) == 48);
static_assert(offsetof(MT_STREAM_CONFIGURATION, OutputRelease) == 64);
static_assert(offsetof(MT_STREAM_CONFIGURATION, QueueDepth) == 80);
static_assert(offsetof(MT_STREAM_CONFIGURATION, Workers) == 88);
static_assert(offsetof(MT_STREAM_CONFIGURATION, Flags) == 92);
static_assert(sizeof(MT_STREAM_CONFIGURATION) == 96);

// Results of Stream::Process.
inline constexpr int STREAM_PROCESS_DONE = 1;      // output written, or input accepted (self-threaded)
inline constexpr int STREAM_PROCESS_ACCEPTED = 2;  // self-threaded: input accepted

// One processing stream of a plugin. The virtual operations below are the binary contract:
// never reorder, insert or remove one.
class Stream
{
public:
    // Slots 1 and 2: complete and deleting destructor (the node deletes through the second).
    virtual ~Stream() {}
    // True when the stream runs its own threads for this input and output.
    virtual bool IsSelfThreaded(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters) = 0;
    // May write the parameters' group-of-pictures byte (and the codec information).
    virtual bool Init(MT_STREAM_CONFIGURATION* configuration) = 0;
    virtual void DeInit() = 0;
    // Negative: refused; 1: output buffers must be re-allocated; else accepted.
    virtual int CheckParameters(CAMERA_STREAM_PARAMETERS* parameters) = 0;
    virtual bool SetParameters(CAMERA_STREAM_PARAMETERS* parameters) = 0;
    // Bytes of the largest output; negative = error.
    virtual int GetOutputSize() = 0;
    // 1 = done. Self-threaded streams get out = null and answer 1 or 2 when the input was accepted.
    // Anything else is a failure.
    virtual int Process(FRAME_DESC* in, FRAME_DESC* out) = 0;
    // Self-threaded streams only.
    virtual void WaitForIdle(unsigned ms) = 0;
    virtual void ReleaseOutput(FRAME_DESC* out) = 0;
};

// Entry points, C linkage, bound by name after loading the library.
typedef bool (*CREATE_STREAMER_FN)(LOG_FUNCTION log, void** info);
typedef void (*DESTROY_STREAMER_FN)();
typedef Stream* (*CREATE_STREAM_FN)();
typedef bool (*CHECK_STREAM_PARAMETERS_FN)(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);

inline constexpr const char* CREATE_STREAMER_NAME = "CreateStreamer";
inline constexpr const char* DESTROY_STREAMER_NAME = "DestroyStreamer";
inline constexpr const char* CREATE_STREAM_NAME = "CreateStream";
inline constexpr const char* CHECK_STREAM_PARAMETERS_NAME = "CheckParameters";

// Information block of CreateStreamer: from the C allocator, freed by the node.
struct STREAMER_INFO
{
    uint32_t GPUCount;  // cameras: usable GPUs
};

extern "C"
{
    // Called once after loading, with the node's Log function.
    bool CreateStreamer(LOG_FUNCTION log, void** info);
    // Called before unloading.
    void DestroyStreamer();
    // One new stream per call.
    Stream* CreateStream();
    // Whether the plugin can process that input into that output.
    bool CheckParameters(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);
}
