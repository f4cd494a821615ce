// The eBUS SDK as libgrab_pleora uses it: result codes, strings and the shared enumerations. Only the
// members the plugin calls are declared; the library behind them is sdk::ebus.
//
// Threads: PvResult and PvString are plain values.
#pragma once

#include <cstdint>
#include <string>

#define PV_API __attribute__((visibility("default")))

// Outcome of an SDK call; code 0 is success.
class PvResult
{
public:
    struct Code
    {
        enum : uint32_t
        {
            OK = 0,
            ABORTED = 1,            // a retrieval ended by AbortQueuedBuffers
            NOT_CONNECTED = 2,      // the device or stream is not open
            NOT_FOUND = 3,          // no such device, parameter or entry
            INVALID_PARAMETER = 4,  // a wrong argument or a value the parameter refuses
            ACCESS_DENIED = 5,      // the parameter cannot be read or written now
            BUSY = 6,               // the buffer is queued or the queue is full
            TIMEOUT = 7,            // nothing arrived in time
            IMAGE_ERROR = 8,        // the buffer holds an incomplete image
            CANNOT_OPEN = 9,        // the device or stream could not be opened
            GENERIC_ERROR = 10,
            PENDING = 0xFFFF,  // accepted; the operation completes later
        };
    };

    PvResult(uint32_t code = Code::OK) : m_code(code) {}
    uint32_t GetCode() const { return m_code; }
    bool IsOK() const { return m_code == Code::OK; }
    bool IsFailure() const { return m_code != Code::OK; }

private:
    uint32_t m_code;
};

// Text the SDK hands out or takes.
class PvString
{
public:
    PvString() = default;
    PvString(const char* text) : m_text(text ? text : "") {}
    PvString(std::string text) : m_text(std::move(text)) {}
    const char* GetAscii() const { return m_text.c_str(); }
    size_t GetLength() const { return m_text.size(); }

private:
    std::string m_text;
};

// Kind of a PvInterface.
enum PvInterfaceType : uint32_t
{
    PvInterfaceTypeUSBHostController = 0,
    PvInterfaceTypeNetworkAdapter = 1,
    PvInterfaceTypeOther = 2,
};

// What a PvBuffer carries.
enum PvPayloadType : uint32_t
{
    PvPayloadTypeUndefined = 0,
    PvPayloadTypeImage = 1,
};
