#include "Node/Export/FFMpegExport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "Common/ExportContainers.h"
#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Export/ExportTypes.h"
#include "PixelFormat.h"
#include "StreamPlugin.h"

namespace
{

// One option of a row: a list of arguments separated by blanks, empty for none. It has no default, so
// that a row leaving one out does not compile.
struct OPTION_WORDS
{
    consteval OPTION_WORDS(const char* text) : text(text)
    {
        if (!text)
            throw "an option is a text, empty for none";
    }
    const char* text;
};

// An option's value at each quality level (low, medium, high).
struct LEVEL_WORDS
{
    consteval LEVEL_WORDS(OPTION_WORDS low, OPTION_WORDS medium, OPTION_WORDS high) : level{low, medium, high} {}
    OPTION_WORDS level[3];
};

// The container and output compression a row writes.
struct ROW_OUTPUT
{
    consteval ROW_OUTPUT(uint32_t container, int compression) : container(container), compression(compression) {}
    uint32_t container;  // EXPORT_CONTAINER; its name is the extension (Common/ExportContainers.h)
    int compression;     // EXPORT_COMPRESSION
};

// What the outside encoder is told, after the input, to write one output.
struct ENCODER_ROW
{
    ROW_OUTPUT output;
    OPTION_WORDS codec;  // the codec or format
    LEVEL_WORDS preset;
    LEVEL_WORDS quality;
    // The output's pixel format by the input's depth and colour; empty leaves -pix_fmt out.
    LEVEL_WORDS mono8;
    LEVEL_WORDS colour8;
    LEVEL_WORDS mono16;
    LEVEL_WORDS colour16;
};
static_assert(!std::is_default_constructible_v<OPTION_WORDS> && !std::is_default_constructible_v<LEVEL_WORDS> &&
                  !std::is_default_constructible_v<ROW_OUTPUT>,
              "a row names every field");

// One row per output, each the compression its container takes in the list of containers: png and
// y4m of the pictures as they are, jpg of JPEG, tif as they are or LZW-compressed, and mp4 of MJPEG,
// H.264 and H.265. The first row that takes the container and the output compression writes the output.
constexpr ENCODER_ROW g_EncoderRows[] = {
    {
        .output = {EXPORT_CONTAINER_PNG, EXPORT_COMPRESSION_NONE},
        .codec = "",
        .preset = {"", "", ""},
        .quality = {"", "", ""},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"rgba", "rgba", "rgba"},
        .mono16 = {"gray16be", "gray16be", "gray16be"},
        .colour16 = {"rgba64be", "rgba64be", "rgba64be"},
    },
    {
        .output = {EXPORT_CONTAINER_JPG, EXPORT_COMPRESSION_JPEG},
        .codec = "",
        .preset = {"", "", ""},
        .quality = {"-q:v 7", "-q:v 5", "-q:v 3"},
        .mono8 = {"yuvj420p", "yuvj422p", "yuvj444p"},
        .colour8 = {"yuvj420p", "yuvj422p", "yuvj444p"},
        .mono16 = {"", "", ""},
        .colour16 = {"", "", ""},
    },
    {
        .output = {EXPORT_CONTAINER_TIF, EXPORT_COMPRESSION_NONE},
        .codec = "",
        .preset = {"-compression_algo raw", "-compression_algo raw", "-compression_algo raw"},
        .quality = {"", "", ""},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"rgba", "rgba", "rgba"},
        .mono16 = {"gray16le", "gray16le", "gray16le"},
        .colour16 = {"rgba64le", "rgba64le", "rgba64le"},
    },
    {
        .output = {EXPORT_CONTAINER_TIF, EXPORT_COMPRESSION_LZW},
        .codec = "",
        .preset = {"-compression_algo lzw", "-compression_algo lzw", "-compression_algo lzw"},
        .quality = {"", "", ""},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"rgba", "rgba", "rgba"},
        .mono16 = {"gray16le", "gray16le", "gray16le"},
        .colour16 = {"rgba64le", "rgba64le", "rgba64le"},
    },
    {
        .output = {EXPORT_CONTAINER_Y4M, EXPORT_COMPRESSION_NONE},
        .codec = "-f yuv4mpegpipe",
        .preset = {"", "", ""},
        .quality = {"", "", ""},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"yuv420p", "yuv422p", "yuv444p"},
        .mono16 = {"gray16le -strict -1", "gray16le -strict -1", "gray16le -strict -1"},
        .colour16 = {"yuv420p16le -strict -1", "yuv422p16le -strict -1", "yuv444p16le -strict -1"},
    },
    {
        .output = {EXPORT_CONTAINER_MP4, EXPORT_COMPRESSION_JPEG},
        .codec = "-c:v mjpeg",
        .preset = {"", "", ""},
        .quality = {"-q:v 7", "-q:v 5", "-q:v 3"},
        .mono8 = {"yuvj420p", "yuvj422p", "yuvj444p"},
        .colour8 = {"yuvj420p", "yuvj422p", "yuvj444p"},
        .mono16 = {"", "", ""},
        .colour16 = {"", "", ""},
    },
    {
        .output = {EXPORT_CONTAINER_MP4, EXPORT_COMPRESSION_H264},
        .codec = "-c:v libx264",
        .preset = {"-preset faster", "-preset medium", "-preset slower"},
        .quality = {"-crf 27", "-crf 23", "-crf 18"},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"yuv420p", "yuv420p", "yuv422p"},
        .mono16 = {"gray10le", "gray10le", "gray10le"},
        .colour16 = {"yuv420p10le", "yuv420p10le", "yuv422p10le"},
    },
    {
        .output = {EXPORT_CONTAINER_MP4, EXPORT_COMPRESSION_H265},
        .codec = "-c:v libx265",
        .preset = {"-preset faster", "-preset medium", "-preset slower"},
        .quality = {"-crf 27", "-crf 23", "-crf 18"},
        .mono8 = {"gray", "gray", "gray"},
        .colour8 = {"yuv420p", "yuv420p", "yuv422p"},
        .mono16 = {"gray10le", "gray10le", "gray10le"},
        .colour16 = {"yuv420p10le", "yuv420p10le", "yuv422p10le"},
    },
};

// The raw input as the stream delivers it: the encoder's name for it, and the bytes of a frame.
struct INPUT_FORMAT
{
    const char* name8;
    const char* name16;  // nullptr: always 8-bit (the 16-bit flag is cleared)
    // Frame layout: bytes per pixel of plane 0 at 8 bits; chroma planes (0, 2: two at half width,
    // or 1: one of interleaved pairs at half width), each at full or half height.
    uint32_t bytesPerPixel;
    uint32_t chromaPlanes;
    bool chromaHalfWidth;
    bool chromaHalfHeight;
};

bool FindInputFormat(uint32_t pixelFormat, INPUT_FORMAT* format)
{
    switch (pixelFormat)
    {
    case PIXEL_FORMAT_MONO: *format = {"gray", "gray16le", 1, 0, false, false}; return true;
    case PIXEL_FORMAT_BAYER_RG:
    case PIXEL_FORMAT_BAYER_GR:
    case PIXEL_FORMAT_BAYER_BG:
    case PIXEL_FORMAT_BAYER_GB:
    case PIXEL_FORMAT_RGBX: *format = {"rgba", "rgba64le", 4, 0, false, false}; return true;
    case PIXEL_FORMAT_RGB: *format = {"rgb24", "rgb48le", 3, 0, false, false}; return true;
    case PIXEL_FORMAT_BGR: *format = {"bgr24", "bgr48le", 3, 0, false, false}; return true;
    case PIXEL_FORMAT_BGRX: *format = {"bgra", "bgra64le", 4, 0, false, false}; return true;
    case PIXEL_FORMAT_YUV422: *format = {"yuyv422", nullptr, 2, 0, false, false}; return true;
    case PIXEL_FORMAT_YUV422_R: *format = {"uyvy422", nullptr, 2, 0, false, false}; return true;
    case PIXEL_FORMAT_YUV420P: *format = {"yuv420p", "yuv420p16le", 1, 2, true, true}; return true;
    case PIXEL_FORMAT_YUV422P: *format = {"yuv422p", "yuv422p16le", 1, 2, true, false}; return true;
    case PIXEL_FORMAT_YUV444P: *format = {"yuv444p", "yuv444p16le", 1, 2, false, false}; return true;
    case PIXEL_FORMAT_NV12: *format = {"nv12", nullptr, 1, 1, true, true}; return true;
    case PIXEL_FORMAT_NV21: *format = {"nv21", nullptr, 1, 1, true, true}; return true;
    default: return false;
    }
}

// Bytes of one raw frame, as the encoder's raw-video reader sizes it (planes without row padding;
// chroma of odd sizes rounded up).
uint64_t FrameBytes(const INPUT_FORMAT& format, uint32_t width, uint32_t height, bool sixteenBit)
{
    const uint64_t sample = sixteenBit ? 2 : 1;
    const uint64_t chromaWidth = format.chromaHalfWidth ? (uint64_t(width) + 1) / 2 : width;
    const uint64_t chromaHeight = format.chromaHalfHeight ? (uint64_t(height) + 1) / 2 : height;
    const uint64_t luma = uint64_t(width) * height * format.bytesPerPixel;
    return (luma + 2 * chromaWidth * chromaHeight * (format.chromaPlanes ? 1 : 0)) * sample;
}

// The row that writes the container's files of the output compression; null for none.
const ENCODER_ROW* FindRow(uint32_t container, uint8_t compression)
{
    for (const ENCODER_ROW& row : g_EncoderRows)
        if (row.output.container == container && row.output.compression == compression)
            return &row;
    return nullptr;
}

// Appends the blank-separated words of an option (nothing for an empty one).
void AppendWords(std::vector<std::string>* arguments, OPTION_WORDS option)
{
    std::istringstream words(option.text);
    std::string word;
    while (words >> word)
        arguments->push_back(word);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// The image-sequence muxer reads '%' in the whole path as a pattern: a literal one is doubled.
std::string EscapePercent(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text)
    {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

// Inode of the TCP socket of process `pid` whose own end is `local` and whose other end is
// `remote`, from the process's view of its network namespace; 0 when there is none.
uint64_t FindSocketInode(pid_t pid, const sockaddr_in& local, const sockaddr_in& remote)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/net/tcp", static_cast<int>(pid));
    FILE* table = std::fopen(path, "r");
    if (!table)
        return 0;
    char line[512];
    uint64_t inode = 0;
    // Addresses are printed as the raw 32-bit value of the address in network order, ports in
    // host order.
    while (!inode && std::fgets(line, sizeof(line), table))
    {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
        unsigned long long node = 0;
        if (std::sscanf(line, " %*u: %X:%X %X:%X %*X %*X:%*X %*X:%*X %*X %*u %*u %llu", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &node) != 5)
            continue;
        if (localAddress == local.sin_addr.s_addr && localPort == ntohs(local.sin_port) &&
            remoteAddress == remote.sin_addr.s_addr && remotePort == ntohs(remote.sin_port))
            inode = node;
    }
    std::fclose(table);
    return inode;
}

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return Printf("%s:%u", text, static_cast<unsigned>(ntohs(address.sin_port)));
}

uint64_t ElapsedMs(uint64_t since)
{
    return (OS_QueryPerformanceCounter() - since) * 1000 / OS_QueryPerformanceFrequency();
}
}  // namespace

FFMPEG_EXPORT_TIMINGS& FFMpegExport::Timings()
{
    static FFMPEG_EXPORT_TIMINGS timings;
    return timings;
}

std::string FFMpegExport::EncoderProgram()
{
    const char* program = std::getenv("ACQ_FFMPEG");
    if (program && *program)
        return program;
    char directory[4096] = {};
    OS_GetExePath(directory, sizeof(directory));
    return std::string(directory) + "ffmpeg";
}

bool FFMpegExport::BuildCommand(const FFMPEG_COMMAND_INPUT& input, FFMPEG_COMMAND* command, std::string* error)
{
    INPUT_FORMAT format{};
    if (!FindInputFormat(input.PixelFormat, &format))
    {
        // The user learns which format the encoder has no input for: its name and value after the text.
        const char* name = PixelFormatName(input.PixelFormat);
        *error = Printf("Camera %u: Recordings with unknown pixel format", input.DeviceNumber) +
                 (*name ? Printf(": %s (%u)", name, input.PixelFormat) : Printf(": %u", input.PixelFormat));
        return false;
    }
    const ENCODER_ROW* row = FindRow(input.Container, input.OutputCompression);
    if (!row)
    {
        *error = Printf("Camera %u: Unknown export format (%d / %d)", input.DeviceNumber,
                        static_cast<int>(input.Container), static_cast<int>(input.OutputCompression));
        return false;
    }
    const bool sixteenBit = input.SixteenBit && format.name16;
    const uint32_t level = input.Level > 2 ? 2 : input.Level;
    std::vector<std::string>& arguments = command->Arguments;
    arguments = {input.Program,
                 "-hide_banner",
                 "-nostdin",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 sixteenBit ? format.name16 : format.name8,
                 "-s:v",
                 Printf("%ux%u", input.Width, input.Height),
                 "-framerate",
                 Printf("%f", static_cast<double>(input.FrameRate)),
                 "-i",
                 Printf("tcp://127.0.0.1:%u", static_cast<unsigned>(input.Port))};
    AppendWords(&arguments, row->codec);
    AppendWords(&arguments, row->preset.level[level]);
    AppendWords(&arguments, row->quality.level[level]);
    // An empty output format leaves -pix_fmt out: it would take the next option as its value.
    const LEVEL_WORDS& outputFormats =
        sixteenBit ? (input.Monochrome ? row->mono16 : row->colour16) : (input.Monochrome ? row->mono8 : row->colour8);
    const OPTION_WORDS outputFormat = outputFormats.level[level];
    if (*outputFormat.text)
    {
        arguments.push_back("-pix_fmt");
        AppendWords(&arguments, outputFormat);
    }
    arguments.push_back("-frames:v");
    arguments.push_back(Printf("%llu", static_cast<unsigned long long>(input.FrameCount)));
    if (input.Scale != 1.0f)
    {
        const long width = std::lround(static_cast<double>(input.Width) * input.Scale);
        const long height = std::lround(static_cast<double>(input.Height) * input.Scale);
        if (width != 0)
        {
            arguments.push_back("-vf");
            arguments.push_back(Printf("scale=%u:%u", static_cast<unsigned>(width), static_cast<unsigned>(height)));
        }
    }
    arguments.push_back("-y");
    const char* extension = ExportContainerName(input.Container);
    const bool sequence = ExportIsImageSequence(input.Container);
    if (sequence)
    {
        arguments.push_back("-start_number");
        arguments.push_back(Printf("%llu", static_cast<unsigned long long>(input.FirstFrameNumber)));
    }
    // One argument, with the protocol named: a root starting with '-' or holding ':' stays a file.
    command->OutputDirectory = input.OutputDirectory;
    command->OutputFile.clear();
    command->SequenceExtension.clear();
    std::string output = "file:";
    if (sequence)
    {
        output += EscapePercent(input.OutputDirectory) + "/%" + input.NumberWidth + "d." + extension;
        command->SequenceExtension = extension;
    }
    else
    {
        command->OutputFile = input.DeviceFileName + "." + extension;
        output += input.OutputDirectory + "/" + command->OutputFile;
    }
    arguments.push_back(output);
    command->SixteenBit = sixteenBit;
    command->FrameBytes = FrameBytes(format, input.Width, input.Height, sixteenBit);
    return true;
}

FFMpegExport::~FFMpegExport()
{
    End();
}

bool FFMpegExport::Listen(uint32_t deviceNumber, uint32_t slot, uint16_t* port)
{
    End();
    m_uiDeviceNumber = deviceNumber;
    m_uiSlot = slot;
    std::string reason;
    if (!PrepareExportConnection(&reason))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Network connectiong to the export module cannot be established%s", deviceNumber,
                    reason.c_str());
        return false;
    }
    *port = ntohs(m_Listener.m_LocalAddress.sin_port);
    return true;
}

bool FFMpegExport::Start(const FFMPEG_COMMAND& command, const std::atomic<bool>& stop)
{
    m_bSendFailed = false;
    m_ullFramesSent = 0;
    m_OutputDirectory = command.OutputDirectory;
    m_OutputFile = command.OutputFile;
    m_SequenceExtension = command.SequenceExtension;
    // What is there before the encoder writes: a failed encoder's files go, nothing else.
    m_OutputBefore = OutputFiles();
    m_bOutputKnown = true;
    if (!m_Encoder.Start(command.Arguments))
    {
        const int error = static_cast<int>(OS_GetLastError());
        m_bOutputKnown = false;
        m_EncoderPid = NoEncoder;
        CloseListener();
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to start FFMPEG (%d)", m_uiDeviceNumber, error);
        return false;
    }
    m_EncoderPid = m_Encoder.Pid();
    if (!WaitForExportModuleConnection(Timings().ConnectMs, stop))
    {
        End();
        // A stop while the encoder was still connecting: nothing was exported and nothing failed.
        if (stop.load())
            return false;
        // An encoder that gave up (a bad option, an output it cannot open) says why.
        const std::string line = m_Encoder.LastErrorLine();
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to connect to FFMPEG%s%s", m_uiDeviceNumber,
                    line.empty() ? "" : ": ", line.c_str());
        return false;
    }
    m_bRunning = true;
    return true;
}

bool FFMpegExport::PrepareExportConnection(std::string* reason)
{
    const uint16_t preferred = SlotPort(m_uiSlot);
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(preferred);
    if (!m_Listener.Create(&address, IPPROTO_TCP, SOCKET_MODE_LISTEN))
    {
        const int taken = errno;
        // Another node of this machine, or any other program, holds the slot's port: the encoder is
        // told whichever port the system gives instead.
        address.sin_port = 0;
        if (taken != EADDRINUSE || !m_Listener.Create(&address, IPPROTO_TCP, SOCKET_MODE_LISTEN))
        {
            *reason = taken != EADDRINUSE
                          ? Printf(" (127.0.0.1:%u: %s)", static_cast<unsigned>(preferred), std::strerror(taken))
                          : Printf(" (127.0.0.1:%u: %s; no other port: %s)", static_cast<unsigned>(preferred),
                                   std::strerror(taken), std::strerror(errno));
            return false;
        }
    }
    socklen_t length = sizeof(m_Listener.m_LocalAddress);
    if (getsockname(m_Listener.m_Socket, reinterpret_cast<sockaddr*>(&m_Listener.m_LocalAddress), &length) != 0)
    {
        *reason = Printf(" (127.0.0.1: %s)", std::strerror(errno));
        m_Listener.Close();
        return false;
    }
    const unsigned bound = ntohs(m_Listener.m_LocalAddress.sin_port);
    if (bound != preferred)
        Log(LOG_LEVEL_INFO, "Camera %u: Export port %u is in use; the encoder connects to 127.0.0.1:%u",
            m_uiDeviceNumber, static_cast<unsigned>(preferred), bound);
    m_hConnectEvent = OS_CreateAutoEvent(0);
    if (!m_hConnectEvent)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create network event (%d)",
                    static_cast<int>(OS_GetLastError()));
        m_Listener.Close();
        return false;
    }
    m_bListenerStop = false;
    m_EncoderPid = EncoderStarting;
    m_hListenThread = OS_CreateThread(ListenThreadProc, this);
    if (!m_hListenThread)
    {
        CloseListener();
        return false;
    }
    return true;
}

void* FFMpegExport::ListenThreadProc(void* self)
{
    static_cast<FFMpegExport*>(self)->ListenLoop();
    return nullptr;
}

void FFMpegExport::ListenLoop()
{
    while (!m_bListenerStop)
    {
        pollfd listener{m_Listener.m_Socket, POLLIN, 0};
        // Bounded, so the stop flag is seen without anything else waking the poll.
        if (poll(&listener, 1, 100) <= 0 || m_bListenerStop)
            continue;
        Socket connection;
        const int accepted = m_Listener.Accept(&connection);
        if (accepted < 0)
            return;
        if (accepted == 0)
            continue;
        if (!IsEncoderPeer(connection))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Refused a connection to the export port from %s: not the encoder",
                m_uiDeviceNumber, AddressText(connection.m_PeerAddress).c_str());
            connection.Close();
            continue;
        }
        m_Connection = connection;
        OS_SetEvent(m_hConnectEvent);
        return;
    }
}

bool FFMpegExport::IsEncoderPeer(const Socket& connection) const
{
    // The encoder may connect before its start has returned its process ID: wait for it (the start
    // is bounded, and so is the wait by the stop flag).
    pid_t pid = m_EncoderPid.load();
    while (pid == EncoderStarting && !m_bListenerStop)
    {
        OS_Sleep(1);
        pid = m_EncoderPid.load();
    }
    if (pid <= 0)
        return false;
    // The encoder's end of the connection: its own address is our peer address and the reverse.
    const uint64_t inode = FindSocketInode(pid, connection.m_PeerAddress, connection.m_LocalAddress);
    return EncoderProcess::ProcessOwnsSocket(pid, inode);
}

bool FFMpegExport::WaitForExportModuleConnection(uint32_t milliseconds, const std::atomic<bool>& stop)
{
    const uint64_t start = OS_QueryPerformanceCounter();
    for (;;)
    {
        if (OS_WaitForEvent(m_hConnectEvent, 50))
            break;
        // An encoder that ended will not connect any more; a stopped job waits for it no longer.
        if (m_Encoder.Wait(0) || ElapsedMs(start) >= milliseconds || stop.load())
            break;
    }
    CloseListener();
    return m_Connection.m_Socket != -1;
}

void FFMpegExport::CloseListener()
{
    m_bListenerStop = true;
    if (m_hListenThread)
    {
        OS_WaitForThreadToFinish(m_hListenThread);
        OS_CloseThreadHandle(m_hListenThread);
        m_hListenThread = nullptr;
    }
    m_Listener.Close();
    if (m_hConnectEvent)
    {
        OS_DestroyEvent(m_hConnectEvent);
        m_hConnectEvent = nullptr;
    }
}

bool FFMpegExport::SendToExportConnection(const uint8_t* data, uint32_t size, const std::atomic<bool>& stop)
{
    // A frame begun is sent whole: the encoder reads fixed-size frames, and one cut short spoils its
    // output. A stop only shortens how long the encoder may take to read the rest.
    const uint32_t timeout = Timings().SendMs;
    const uint64_t start = OS_QueryPerformanceCounter();
    uint64_t limit = timeout;
    bool stopSeen = false;
    uint32_t sent = 0;
    const char* failure = nullptr;
    while (sent < size && !failure)
    {
        const int descriptor = m_Connection.m_Socket;
        const ssize_t done = descriptor < 0 ? -1 : send(descriptor, data + sent, size - sent, MSG_NOSIGNAL);
        if (done > 0)
        {
            sent += static_cast<uint32_t>(done);
            continue;
        }
        const int error = descriptor < 0 ? EBADF : done == 0 ? EAGAIN : errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS && error != ENOMEM)
        {
            failure = "Connection lost";
            break;
        }
        const uint64_t waited = ElapsedMs(start);
        if (!stopSeen && stop.load())
        {
            stopSeen = true;
            limit = std::min<uint64_t>(limit, waited + Timings().StopFinishMs);
        }
        if (waited >= limit)
        {
            failure = stopSeen ? "The stop cut off a frame it did not take" : "Dropping frame";
            break;
        }
        pollfd connection{descriptor, POLLOUT, 0};
        const uint64_t left = limit - waited;
        poll(&connection, 1, static_cast<int>(left < 100 ? left : 100));
    }
    if (!failure)
    {
        ++m_ullFramesSent;
        return true;
    }
    // The encoder's output misses the frame, or holds part of it: it goes (TerminateExtTool).
    m_bSendFailed = true;
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to send data to the export tool. %s", m_uiDeviceNumber,
                failure);
    return false;
}

void FFMpegExport::CloseExportConnection()
{
    m_Connection.Close();
}

bool FFMpegExport::TerminateExtTool(bool stopped)
{
    CloseExportConnection();
    if (!m_bRunning)
        return true;
    const FFMPEG_EXPORT_TIMINGS& timings = Timings();
    if (!m_Encoder.Wait(stopped ? timings.StopFinishMs : timings.FinishMs))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to terminate FFMPEG", m_uiDeviceNumber);
        m_Encoder.End(timings.TerminateMs);
    }
    m_bRunning = false;
    const std::string failure = EncoderFailure();
    // A job stopped before its first frame: the encoder's output holds no picture (an MP4 file without
    // a stream), and is no output of the export.
    if (failure.empty() && !m_bSendFailed && m_ullFramesSent == 0)
    {
        RemoveOutput();
        return true;
    }
    if (failure.empty() && !m_bSendFailed)
    {
        m_bOutputKnown = false;
        m_OutputBefore.clear();
        return true;
    }
    const uint32_t removed = RemoveOutput();
    if (removed)
        Log(LOG_LEVEL_INFO, "Camera %u: Removed %u files of the failed export", m_uiDeviceNumber, removed);
    if (failure.empty())
        return false;  // the lost frames were reported when they could not be sent
    // The frames sent before a stop end on a frame's edge: an encoder that fails then fails the
    // output that the stop was to keep.
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: FFMPEG failed %s%s", m_uiDeviceNumber, failure.c_str(),
                stopped ? " after the stop" : "");
    return false;
}

std::string FFMpegExport::EncoderFailure() const
{
    const std::string line = m_Encoder.LastErrorLine();
    // FFmpeg exits with 0 when the end of its file cannot be written ("Error closing file ...: No space
    // left on device"): a system error it names fails it all the same.
    if (m_Encoder.Succeeded() && !EncoderProcess::EndsWithSystemError(line))
        return "";
    std::string failure = "(" + std::to_string(m_Encoder.ExitCode()) + ")";
    if (!line.empty())
        failure += ": " + line;
    return failure;
}

std::vector<FFMpegExport::OUTPUT_FILE> FFMpegExport::OutputFiles() const
{
    std::vector<OUTPUT_FILE> files;
    const int directory = open(m_OutputDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return files;
    auto add = [&](const char* name) {
        struct stat status;
        if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            files.push_back({name, static_cast<uint64_t>(status.st_ino), static_cast<uint64_t>(status.st_size),
                             int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec});
    };
    if (!m_OutputFile.empty())
        add(m_OutputFile.c_str());
    else if (DIR* listing = fdopendir(dup(directory)))
    {
        const std::string extension = "." + m_SequenceExtension;
        while (const dirent* entry = readdir(listing))
        {
            const std::string_view name = entry->d_name;
            if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension)
                add(entry->d_name);
        }
        closedir(listing);
    }
    close(directory);
    std::sort(files.begin(), files.end(), [](const OUTPUT_FILE& a, const OUTPUT_FILE& b) { return a.name < b.name; });
    return files;
}

uint32_t FFMpegExport::RemoveOutput()
{
    if (!m_bOutputKnown)
        return 0;
    m_bOutputKnown = false;
    uint32_t removed = 0;
    for (const OUTPUT_FILE& file : OutputFiles())
    {
        const auto before =
            std::lower_bound(m_OutputBefore.begin(), m_OutputBefore.end(), file,
                             [](const OUTPUT_FILE& a, const OUTPUT_FILE& b) { return a.name < b.name; });
        if (before != m_OutputBefore.end() && before->name == file.name && before->inode == file.inode &&
            before->size == file.size && before->changed == file.changed)
            continue;
        const std::string path = m_OutputDirectory + "/" + file.name;
        if (unlink(path.c_str()) == 0)
            ++removed;
        else if (errno != ENOENT)
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot remove the partial file %s (%s)", m_uiDeviceNumber, path.c_str(),
                std::strerror(errno));
    }
    m_OutputBefore.clear();
    return removed;
}

void FFMpegExport::End()
{
    CloseListener();
    CloseExportConnection();
    m_Encoder.End(Timings().TerminateMs);
    m_EncoderPid = NoEncoder;
    m_bRunning = false;
    // An encoder ended here was not judged by TerminateExtTool: it did not finish what it wrote.
    RemoveOutput();
}
