// GenTLApi: this project's declarations of the GenTL C interface that a producer library (".cti")
// exports: the handle types, the values the GenICam plugin and the producer stand-in use, and one
// function-pointer type per entry point. Written for this code base; the numeric values are those of
// the transport-layer interface every producer implements. Shared by the GenICam plugin, the node
// (which loads a pushed configuration's producer as the plugin does, Common/GenTLProducer.h) and the
// producer stand-in.
//
// GTL_ENTRY_POINTS holds one position per function of the interface in the interface's own order,
// then eight positions that always stay null. The loader (Common/GenTLProducer.h) fills 46 of the 49
// positions; GCGetLastError, TLGetInfo and DSGetBufferID are never looked up.
//
// Threads: declarations only.
#pragma once

#include <cstddef>
#include <cstdint>

// Handles are opaque pointers owned by the producer.
typedef void* TL_HANDLE;
// All the handle types are the same void*, so the compiler accepts a device handle where a stream
// handle is expected. The parameter names in the signatures below are the only guide to which kind
// a call needs.
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* DS_HANDLE;
typedef void* PORT_HANDLE;
typedef void* BUFFER_HANDLE;
typedef void* EVENT_HANDLE;
// The module that raises the events, for example a DS_HANDLE for EVENT_NEW_BUFFER; it converts
// without a cast. GCRegisterEvent turns it into an EVENT_HANDLE for waiting, but GCUnregisterEvent
// takes the source and event type again, not the EVENT_HANDLE.
typedef void* EVENTSRC_HANDLE;

// Signed 32-bit result of each entry point. Failures are negative, so a test such as "result > 0"
// never sees one; compare with GC_ERR_SUCCESS.
typedef int32_t GC_ERROR;
// One byte wide. A wider variable passed by address for such a flag would have only its first byte
// written and keep old data in the rest.
typedef uint8_t bool8_t;

// Error codes.
enum : GC_ERROR
{
    GC_ERR_SUCCESS = 0,
    GC_ERR_ERROR = -1001,
    GC_ERR_NOT_INITIALIZED = -1002,
    GC_ERR_NOT_IMPLEMENTED = -1003,
    GC_ERR_RESOURCE_IN_USE = -1004,
    GC_ERR_ACCESS_DENIED = -1005,
    GC_ERR_INVALID_HANDLE = -1006,
    GC_ERR_INVALID_ID = -1007,
    GC_ERR_NO_DATA = -1008,
    GC_ERR_INVALID_PARAMETER = -1009,
    GC_ERR_IO = -1010,
    // A wait that ends without an event reports this. For a loop that polls EventGetData with a
    // finite timeout it is a normal outcome, not a reason to stop.
    GC_ERR_TIMEOUT = -1011,
    // Reported by an EventGetData wait that EventKill has ended, which lets a waiting thread tell
    // a requested shutdown from a timeout.
    GC_ERR_ABORT = -1012,
    GC_ERR_INVALID_BUFFER = -1013,
    GC_ERR_NOT_AVAILABLE = -1014,
    GC_ERR_INVALID_ADDRESS = -1015,
    GC_ERR_BUFFER_TOO_SMALL = -1016,
    GC_ERR_INVALID_INDEX = -1017,
    GC_ERR_PARSING_CHUNK_DATA = -1018,
    GC_ERR_INVALID_VALUE = -1019,
    GC_ERR_RESOURCE_EXHAUSTED = -1020,
    GC_ERR_OUT_OF_MEMORY = -1021,
    GC_ERR_BUSY = -1022,
};

// All 64 bits set: no time limit as a timeout, no frame limit as iNumToAcquire. The full width
// matters: a 32-bit all-ones value widened to 64 bits is 4294967295, which as milliseconds is a
// finite wait of about 49.7 days.
inline constexpr uint64_t GENTL_INFINITE = 0xFFFFFFFFFFFFFFFFull;

// Type of an information value.
typedef int32_t INFO_DATATYPE;
// The typedef is the plain integer and the enum is unnamed, here and in the families below. A
// producer can therefore return a number that has no enumerator and it still fits the variable;
// code that switches on the value needs a default branch.
enum : INFO_DATATYPE
{
    INFO_DATATYPE_UNKNOWN = 0,
    // The reported size counts the terminating zero, so a five-character text needs a buffer of 6
    // bytes.
    INFO_DATATYPE_STRING = 1,
    // Strings stored back to back, each with its own zero, and one more zero to end the list: "a"
    // and "b" take 2 + 2 + 1 = 5 bytes. Reading it as a plain string yields just the first entry.
    INFO_DATATYPE_STRINGLIST = 2,
    INFO_DATATYPE_INT16 = 3,
    INFO_DATATYPE_UINT16 = 4,
    INFO_DATATYPE_INT32 = 5,
    INFO_DATATYPE_UINT32 = 6,
    INFO_DATATYPE_INT64 = 7,
    INFO_DATATYPE_UINT64 = 8,
    INFO_DATATYPE_FLOAT64 = 9,
    INFO_DATATYPE_PTR = 10,
    INFO_DATATYPE_BOOL8 = 11,
    // As wide as size_t in the running process, so the receiving variable must be a size_t and not
    // a fixed 32-bit integer.
    INFO_DATATYPE_SIZET = 12,
    INFO_DATATYPE_BUFFER = 13,
};

// Producer and transport-layer information (GCGetInfo, TLGetInfo).
typedef int32_t TL_INFO_CMD;
enum : TL_INFO_CMD
{
    TL_INFO_ID = 0,
    TL_INFO_VENDOR = 1,
    TL_INFO_MODEL = 2,
    TL_INFO_VERSION = 3,
    TL_INFO_TLTYPE = 4,
    TL_INFO_NAME = 5,
    TL_INFO_PATHNAME = 6,
    TL_INFO_DISPLAYNAME = 7,
};

typedef int32_t INTERFACE_INFO_CMD;
// Command numbers are reused between families: 2 asks for the transport-layer type here but for
// the model in DEVICE_INFO_CMD. As each family is an int32_t, passing a constant from the wrong
// one compiles and asks a different question.
enum : INTERFACE_INFO_CMD
{
    INTERFACE_INFO_ID = 0,
    INTERFACE_INFO_DISPLAYNAME = 1,
    INTERFACE_INFO_TLTYPE = 2,
};

typedef int32_t DEVICE_INFO_CMD;
enum : DEVICE_INFO_CMD
{
    DEVICE_INFO_ID = 0,
    DEVICE_INFO_VENDOR = 1,
    DEVICE_INFO_MODEL = 2,
    DEVICE_INFO_TLTYPE = 3,
    DEVICE_INFO_DISPLAYNAME = 4,
    // Answered with a DEVICE_ACCESS_STATUS value, not with one of the DEVICE_ACCESS_FLAGS used for
    // opening.
    DEVICE_INFO_ACCESS_STATUS = 5,
    DEVICE_INFO_USER_DEFINED_NAME = 6,
    DEVICE_INFO_SERIAL_NUMBER = 7,
    DEVICE_INFO_VERSION = 8,
    // Ticks per second of the device clock, the divisor for BUFFER_INFO_TIMESTAMP. At 125000000
    // ticks per second, a difference of 1000000 ticks is 0.008 s.
    DEVICE_INFO_TIMESTAMP_FREQUENCY = 9,
};

// How a device is opened (IFOpenDevice).
typedef int32_t DEVICE_ACCESS_FLAGS;
// These are alternatives, not bits to combine, despite the type's name: DEVICE_ACCESS_NONE |
// DEVICE_ACCESS_READONLY is 1 | 2 = 3, which is DEVICE_ACCESS_CONTROL.
enum : DEVICE_ACCESS_FLAGS
{
    DEVICE_ACCESS_UNKNOWN = 0,
    DEVICE_ACCESS_NONE = 1,
    DEVICE_ACCESS_READONLY = 2,
    DEVICE_ACCESS_CONTROL = 3,
    DEVICE_ACCESS_EXCLUSIVE = 4,
};

// What a device can be opened for now (DEVICE_INFO_ACCESS_STATUS, INT32).
typedef int32_t DEVICE_ACCESS_STATUS;
// Must not be passed on as an open flag. The two sets agree on 2 for read-only but differ
// elsewhere: 3 means no access here and control access in DEVICE_ACCESS_FLAGS.
enum : DEVICE_ACCESS_STATUS
{
    DEVICE_ACCESS_STATUS_UNKNOWN = 0,
    DEVICE_ACCESS_STATUS_READWRITE = 1,
    DEVICE_ACCESS_STATUS_READONLY = 2,
    DEVICE_ACCESS_STATUS_NOACCESS = 3,
    DEVICE_ACCESS_STATUS_BUSY = 4,
    DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5,
    DEVICE_ACCESS_STATUS_OPEN_READONLY = 6,
};

typedef int32_t PORT_INFO_CMD;
// Byte order and access mode are spread over separate yes/no queries, so finding the access mode
// may take several calls to GCGetPortInfo.
enum : PORT_INFO_CMD
{
    PORT_INFO_ID = 0,
    PORT_INFO_VENDOR = 1,
    PORT_INFO_MODEL = 2,
    PORT_INFO_TLTYPE = 3,
    PORT_INFO_MODULE = 4,
    PORT_INFO_LITTLE_ENDIAN = 5,
    PORT_INFO_BIG_ENDIAN = 6,
    PORT_INFO_ACCESS_READ = 7,
    PORT_INFO_ACCESS_WRITE = 8,
    PORT_INFO_ACCESS_NA = 9,
    PORT_INFO_ACCESS_NI = 10,
    PORT_INFO_VERSION = 11,
    PORT_INFO_PORTNAME = 12,
};

typedef int32_t URL_INFO_CMD;
enum : URL_INFO_CMD
{
    URL_INFO_URL = 0,
    URL_INFO_SCHEMA_VER_MAJOR = 1,
    URL_INFO_SCHEMA_VER_MINOR = 2,
    URL_INFO_FILE_VER_MAJOR = 3,
    URL_INFO_FILE_VER_MINOR = 4,
    URL_INFO_FILE_VER_SUBMINOR = 5,
};

typedef int32_t STREAM_INFO_CMD;
// Queried with DSGetInfo on an open stream. The NUM values are snapshots that change while
// acquisition runs, so two of them read in separate calls need not add up.
enum : STREAM_INFO_CMD
{
    STREAM_INFO_ID = 0,
    STREAM_INFO_NUM_DELIVERED = 1,
    STREAM_INFO_NUM_UNDERRUN = 2,
    STREAM_INFO_NUM_ANNOUNCED = 3,
    STREAM_INFO_NUM_QUEUED = 4,
    STREAM_INFO_NUM_AWAIT_DELIVERY = 5,
    STREAM_INFO_NUM_STARTED = 6,
    // Usable only when STREAM_INFO_DEFINES_PAYLOADSIZE answers true. Otherwise the buffer size has
    // to come from the remote device's own features, read through its port.
    STREAM_INFO_PAYLOAD_SIZE = 7,
    STREAM_INFO_IS_GRABBING = 8,
    STREAM_INFO_DEFINES_PAYLOADSIZE = 9,
    STREAM_INFO_TLTYPE = 10,
    STREAM_INFO_NUM_CHUNKS_MAX = 11,
    // Fewest buffers that must be announced before acquisition can start; a smaller pool makes the
    // start fail.
    STREAM_INFO_BUF_ANNOUNCE_MIN = 12,
    // Alignment in bytes for memory the caller supplies to DSAnnounceBuffer.
    STREAM_INFO_BUF_ALIGNMENT = 13,
};

typedef int32_t BUFFER_INFO_CMD;
// Queried with DSGetBufferInfo for one buffer. Read what is needed before the buffer goes back
// through DSQueueBuffer, because the producer may then fill it again and the answers no longer
// describe the same frame.
enum : BUFFER_INFO_CMD
{
    BUFFER_INFO_BASE = 0,
    // Capacity of the buffer, not the amount of data in it; BUFFER_INFO_SIZE_FILLED gives the
    // bytes written for the current frame.
    BUFFER_INFO_SIZE = 1,
    BUFFER_INFO_USER_PTR = 2,
    // In device ticks, which need DEVICE_INFO_TIMESTAMP_FREQUENCY to become time;
    // BUFFER_INFO_TIMESTAMP_NS is already in nanoseconds. The two must not be mixed in one series.
    BUFFER_INFO_TIMESTAMP = 3,
    BUFFER_INFO_NEW_DATA = 4,
    BUFFER_INFO_IS_QUEUED = 5,
    BUFFER_INFO_IS_ACQUIRING = 6,
    // A buffer can be delivered although part of its data is missing, so arrival of the new-buffer
    // event alone does not prove a whole image.
    BUFFER_INFO_IS_INCOMPLETE = 7,
    BUFFER_INFO_TLTYPE = 8,
    BUFFER_INFO_SIZE_FILLED = 9,
    BUFFER_INFO_WIDTH = 10,
    BUFFER_INFO_HEIGHT = 11,
    BUFFER_INFO_XOFFSET = 12,
    BUFFER_INFO_YOFFSET = 13,
    BUFFER_INFO_XPADDING = 14,
    BUFFER_INFO_YPADDING = 15,
    BUFFER_INFO_FRAMEID = 16,
    BUFFER_INFO_IMAGEPRESENT = 17,
    // Offset in bytes from BUFFER_INFO_BASE to the image; with an offset of 64 the first pixel is
    // at base + 64.
    BUFFER_INFO_IMAGEOFFSET = 18,
    BUFFER_INFO_PAYLOADTYPE = 19,
    // The number has a meaning only together with BUFFER_INFO_PIXELFORMAT_NAMESPACE, since
    // different namespaces may use one value for different formats.
    BUFFER_INFO_PIXELFORMAT = 20,
    BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21,
    BUFFER_INFO_DELIVERED_IMAGEHEIGHT = 22,
    BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE = 23,
    BUFFER_INFO_CHUNKLAYOUTID = 24,
    BUFFER_INFO_FILENAME = 25,
    BUFFER_INFO_PIXEL_ENDIANNESS = 26,
    BUFFER_INFO_DATA_SIZE = 27,
    BUFFER_INFO_TIMESTAMP_NS = 28,
};

typedef int32_t EVENT_TYPE;
enum : EVENT_TYPE
{
    EVENT_ERROR = 0,
    EVENT_NEW_BUFFER = 1,
    EVENT_FEATURE_INVALIDATE = 2,
    EVENT_FEATURE_CHANGE = 3,
    EVENT_REMOTE_DEVICE = 4,
    EVENT_MODULE = 5,
};

typedef int32_t EVENT_INFO_CMD;
enum : EVENT_INFO_CMD
{
    EVENT_EVENT_TYPE = 0,
    EVENT_NUM_IN_QUEUE = 1,
    EVENT_NUM_FIRED = 2,
    EVENT_SIZE_MAX = 3,
    EVENT_INFO_DATA_SIZE_MAX = 4,
};

typedef int32_t EVENT_DATA_INFO_CMD;
enum : EVENT_DATA_INFO_CMD
{
    EVENT_DATA_ID = 0,
    EVENT_DATA_VALUE = 1,
    EVENT_DATA_NUMID = 2,
};

// What EventGetData delivers for EVENT_NEW_BUFFER.
struct EVENT_NEW_BUFFER_DATA
{
    // The handle to pass to DSGetBufferInfo and later to DSQueueBuffer. Until it is queued again
    // the producer does not refill the buffer, so a consumer that stops returning buffers starves
    // the stream.
    BUFFER_HANDLE BufferHandle;
    // The pPrivate value given when the buffer was announced, returned unchanged. It leads
    // straight to the caller's own record without a search by handle.
    void* pUserPointer;
};
// Two 8-byte pointers without padding. With 4-byte pointers the size would be 8, so this check
// also limits the header to 64-bit builds.
static_assert(sizeof(EVENT_NEW_BUFFER_DATA) == 16);

typedef int32_t ACQ_QUEUE_TYPE;
// Operations of DSFlushQueue, which move buffers between the input pool and the output queue or
// out of both. Discarded buffers stay announced: each still has to be queued again or revoked.
enum : ACQ_QUEUE_TYPE
{
    ACQ_QUEUE_INPUT_TO_OUTPUT = 0,
    ACQ_QUEUE_OUTPUT_DISCARD = 1,
    ACQ_QUEUE_ALL_TO_INPUT = 2,
    ACQ_QUEUE_UNQUEUED_TO_INPUT = 3,
    ACQ_QUEUE_ALL_DISCARD = 4,
};

typedef int32_t ACQ_START_FLAGS;
enum : ACQ_START_FLAGS
{
    ACQ_START_FLAGS_DEFAULT = 0,
};

typedef int32_t ACQ_STOP_FLAGS;
enum : ACQ_STOP_FLAGS
{
    ACQ_STOP_FLAGS_DEFAULT = 0,
    // Stops at once without waiting for the buffer being filled, whereas the default lets that one
    // finish.
    ACQ_STOP_FLAGS_KILL = 1,
};

// One function-pointer type per entry point, in the interface's order.
typedef GC_ERROR (*PGCGetInfo)(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PGCGetLastError)(GC_ERROR* piErrorCode, char* sErrorText, size_t* piSize);
// Has to succeed before the other calls on the library are made; GCCloseLib is the matching last
// call, after the opened handles are closed.
typedef GC_ERROR (*PGCInitLib)(void);
typedef GC_ERROR (*PGCCloseLib)(void);
// *piSize goes in as the number of bytes wanted and comes back as the number transferred, so it
// must be set again before each call. GCWritePort works the same way.
typedef GC_ERROR (*PGCReadPort)(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PGCWritePort)(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PGCGetPortURL)(PORT_HANDLE hPort, char* sURL, size_t* piSize);
typedef GC_ERROR (*PGCGetPortInfo)(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                   size_t* piSize);
typedef GC_ERROR (*PGCRegisterEvent)(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
typedef GC_ERROR (*PGCUnregisterEvent)(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID);
// Blocks until an event arrives, the timeout in milliseconds runs out or EventKill ends the wait.
// *piSize holds the buffer size on entry, for example 16 for an EVENT_NEW_BUFFER_DATA, and the
// size delivered on return.
typedef GC_ERROR (*PEventGetData)(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
// Decodes data that EventGetData has already delivered: pInBuffer and iInSize are that call's
// buffer and returned size. It takes no further event from the queue.
typedef GC_ERROR (*PEventGetDataInfo)(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                      EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                      size_t* piOutSize);
typedef GC_ERROR (*PEventGetInfo)(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                  size_t* piSize);
typedef GC_ERROR (*PEventFlush)(EVENT_HANDLE hEvent);
typedef GC_ERROR (*PEventKill)(EVENT_HANDLE hEvent);
typedef GC_ERROR (*PTLOpen)(TL_HANDLE* phTL);
typedef GC_ERROR (*PTLClose)(TL_HANDLE hTL);
typedef GC_ERROR (*PTLGetInfo)(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                               size_t* piSize);
typedef GC_ERROR (*PTLGetNumInterfaces)(TL_HANDLE hTL, uint32_t* piNumIfaces);
// Text calls like this one can be made twice: with a null sID the needed size, including the final
// zero, comes back in *piSize, and the second call fills a buffer of that size.
typedef GC_ERROR (*PTLGetInterfaceID)(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize);
typedef GC_ERROR (*PTLGetInterfaceInfo)(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                        INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PTLOpenInterface)(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface);
// Refreshes the list that TLGetNumInterfaces and TLGetInterfaceID read, so it comes before them;
// an index taken before a refresh may name another interface afterwards. IFUpdateDeviceList plays
// the same part for devices.
typedef GC_ERROR (*PTLUpdateInterfaceList)(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout);
typedef GC_ERROR (*PIFClose)(IF_HANDLE hIface);
typedef GC_ERROR (*PIFGetInfo)(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                               size_t* piSize);
typedef GC_ERROR (*PIFGetNumDevices)(IF_HANDLE hIface, uint32_t* piNumDevices);
typedef GC_ERROR (*PIFGetDeviceID)(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize);
typedef GC_ERROR (*PIFUpdateDeviceList)(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
typedef GC_ERROR (*PIFGetDeviceInfo)(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                     INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PIFOpenDevice)(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                                  DEV_HANDLE* phDevice);
typedef GC_ERROR (*PDevGetPort)(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice);
typedef GC_ERROR (*PDevGetNumDataStreams)(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
typedef GC_ERROR (*PDevGetDataStreamID)(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize);
typedef GC_ERROR (*PDevOpenDataStream)(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream);
typedef GC_ERROR (*PDevGetInfo)(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                size_t* piSize);
typedef GC_ERROR (*PDevClose)(DEV_HANDLE hDevice);
// The caller keeps ownership of pBuffer and must not free it before DSRevokeBuffer. Announcing
// only registers the memory; DSQueueBuffer is what makes it available for filling.
typedef GC_ERROR (*PDSAnnounceBuffer)(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                      BUFFER_HANDLE* phBuffer);
// Here the producer owns the memory and releases it on revoke, so the caller must never free it.
typedef GC_ERROR (*PDSAllocAndAnnounceBuffer)(DS_HANDLE hDataStream, size_t iSize, void* pPrivate,
                                              BUFFER_HANDLE* phBuffer);
typedef GC_ERROR (*PDSFlushQueue)(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
typedef GC_ERROR (*PDSStartAcquisition)(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
typedef GC_ERROR (*PDSStopAcquisition)(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
typedef GC_ERROR (*PDSGetInfo)(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                               size_t* piSize);
typedef GC_ERROR (*PDSGetBufferID)(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
typedef GC_ERROR (*PDSClose)(DS_HANDLE hDataStream);
// Undoes either way of announcing and hands back the memory pointer and the private pointer, so
// the caller can free its own record. The buffer must be out of the stream's queues first.
typedef GC_ERROR (*PDSRevokeBuffer)(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate);
typedef GC_ERROR (*PDSQueueBuffer)(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
typedef GC_ERROR (*PDSGetBufferInfo)(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                     INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
typedef GC_ERROR (*PGCGetNumPortURLs)(PORT_HANDLE hPort, uint32_t* piNumURLs);
typedef GC_ERROR (*PGCGetPortURLInfo)(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd,
                                      INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);

// The producer's entry points, one position per function in the interface's order, then eight
// positions that always stay null.
struct GTL_ENTRY_POINTS
{
    // The members share their names with the extern "C" functions below. A call through a table
    // reaches the loaded producer; the bare name refers to the global function and fails to link
    // in a program that does not define it.
    PGCGetInfo GCGetInfo;
    PGCGetLastError GCGetLastError;
    PGCInitLib GCInitLib;
    PGCCloseLib GCCloseLib;
    PGCReadPort GCReadPort;
    PGCWritePort GCWritePort;
    PGCGetPortURL GCGetPortURL;
    PGCGetPortInfo GCGetPortInfo;
    PGCRegisterEvent GCRegisterEvent;
    PGCUnregisterEvent GCUnregisterEvent;
    PEventGetData EventGetData;
    PEventGetDataInfo EventGetDataInfo;
    PEventGetInfo EventGetInfo;
    PEventFlush EventFlush;
    PEventKill EventKill;
    PTLOpen TLOpen;
    PTLClose TLClose;
    PTLGetInfo TLGetInfo;
    PTLGetNumInterfaces TLGetNumInterfaces;
    PTLGetInterfaceID TLGetInterfaceID;
    PTLGetInterfaceInfo TLGetInterfaceInfo;
    PTLOpenInterface TLOpenInterface;
    PTLUpdateInterfaceList TLUpdateInterfaceList;
    PIFClose IFClose;
    PIFGetInfo IFGetInfo;
    PIFGetNumDevices IFGetNumDevices;
    PIFGetDeviceID IFGetDeviceID;
    PIFUpdateDeviceList IFUpdateDeviceList;
    PIFGetDeviceInfo IFGetDeviceInfo;
    PIFOpenDevice IFOpenDevice;
    PDevGetPort DevGetPort;
    PDevGetNumDataStreams DevGetNumDataStreams;
    PDevGetDataStreamID DevGetDataStreamID;
    PDevOpenDataStream DevOpenDataStream;
    PDevGetInfo DevGetInfo;
    PDevClose DevClose;
    PDSAnnounceBuffer DSAnnounceBuffer;
    PDSAllocAndAnnounceBuffer DSAllocAndAnnounceBuffer;
    PDSFlushQueue DSFlushQueue;
    PDSStartAcquisition DSStartAcquisition;
    PDSStopAcquisition DSStopAcquisition;
    PDSGetInfo DSGetInfo;
    PDSGetBufferID DSGetBufferID;
    PDSClose DSClose;
    PDSRevokeBuffer DSRevokeBuffer;
    PDSQueueBuffer DSQueueBuffer;
    PDSGetBufferInfo DSGetBufferInfo;
    // The two URL-list functions stand after the stream functions although they take a port.
    // Moving them up beside GCGetPortURL would shift the positions of the members after it.
    PGCGetNumPortURLs GCGetNumPortURLs;
    PGCGetPortURLInfo GCGetPortURLInfo;
    void* reserved[8];
};
// 57 pointers, 456 bytes with 8-byte pointers, of which the reserved part starts at 392. The check
// catches an added or dropped member but not two swapped ones, as their sizes are equal.
static_assert(sizeof(GTL_ENTRY_POINTS) == (49 + 8) * sizeof(void*));

// Longest information string the plugin asks for in one call, and the producer-side IDs.
inline constexpr size_t GTL_INFO_BUFFER_SIZE = 1024;
// Counts the terminating zero, so an ID held in such a buffer has at most 255 characters.
inline constexpr size_t GTL_ID_BUFFER_SIZE = 256;

// C declarations of the exports (a producer defines them; the plugin only looks them up by name).
extern "C"
{
    // C linkage keeps the exported names unmangled, which lookup by name depends on. It also rules
    // out overloads, so a definition whose parameters differ from its declaration here does not
    // compile. Nothing ties these declarations to the pointer types above: change both together.
    GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrorText, size_t* piSize);
    GC_ERROR GCInitLib(void);
    GC_ERROR GCCloseLib(void);
    GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
    GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
    GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize);
    GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize);
    GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
    GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID);
    GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
    GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                              INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize);
    GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          size_t* piSize);
    GC_ERROR EventFlush(EVENT_HANDLE hEvent);
    GC_ERROR EventKill(EVENT_HANDLE hEvent);
    GC_ERROR TLOpen(TL_HANDLE* phTL);
    GC_ERROR TLClose(TL_HANDLE hTL);
    GC_ERROR TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces);
    GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize);
    GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                void* pBuffer, size_t* piSize);
    GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface);
    GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout);
    GC_ERROR IFClose(IF_HANDLE hIface);
    GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize);
    GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
    GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize);
    GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
    GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                             void* pBuffer, size_t* piSize);
    GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                          DEV_HANDLE* phDevice);
    GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice);
    GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
    GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize);
    GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream);
    GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                        size_t* piSize);
    GC_ERROR DevClose(DEV_HANDLE hDevice);
    GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                              BUFFER_HANDLE* phBuffer);
    GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
    GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
    GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
    GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
    GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize);
    GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
    GC_ERROR DSClose(DS_HANDLE hDataStream);
    GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate);
    GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
    GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                             INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs);
    GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                              void* pBuffer, size_t* piSize);
}
