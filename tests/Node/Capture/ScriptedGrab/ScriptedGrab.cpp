/*
 * Builds a fake capture plugin whose answers are read, call by call, from words in its own
 * hardware name. The factory copies that name into a ScriptedHardware object, detection then
 * builds one parameter table per camera, and later calls look up words in the name or entries in
 * those tables. The log function, the call record and the single trigger slot are globals shared
 * by all hardware objects, so the record prefixes each line with the hardware name. Detection must
 * come before opening or querying a camera, because until then there are no tables and every index
 * is out of range.
 */
#include "ScriptedGrab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureHardware.h"
#include "ScriptedTable.h"

// C linkage keeps the names unmangled, so they can be looked up by plain name in the loaded
// library; default visibility exports them even if the build hides symbols.
#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// The node's log function, handed to every factory call.
LOG_FUNCTION g_log = nullptr;

std::mutex g_callsLock;
std::string g_calls;

void Record(const std::string& call)
{
    std::lock_guard<std::mutex> guard(g_callsLock);
    g_calls += call + "\n";
}

// Matches anywhere in the name, not whole words: "trigger-on-stop" therefore also satisfies a
// search for "trigger".
bool HasWord(const std::string& name, const char* word)
{
    return name.find(word) != std::string::npos;
}

// The trigger callback of the one entry that registered it, and the plugin thread that calls it.
std::mutex g_triggerLock;
TRIGGER_CALLBACK g_trigger = nullptr;
void* g_triggerContext = nullptr;
std::thread g_triggerThread;

// Starts the callback on a new thread and returns without waiting for it. The lock is held while
// the previous thread is joined, so a callback must not itself fire or register a trigger.
bool FireTrigger()
{
    std::lock_guard<std::mutex> guard(g_triggerLock);
    if (!g_trigger)
        return false;
    // A thread that has finished still counts as joinable, and assigning over a joinable
    // std::thread terminates the process.
    if (g_triggerThread.joinable())
        g_triggerThread.join();
    g_triggerThread = std::thread(g_trigger, g_triggerContext);
    return true;
}

// The decimal number right after key's first occurrence; reading stops at the first character that
// is not a digit, so "fps=50 host=3" gives 50 for "fps=". A key with no digits after it gives 0,
// not the fallback.
uint64_t Number(const std::string& name, const char* key, uint64_t fallback)
{
    const size_t at = name.find(key);
    return at == std::string::npos ? fallback : std::strtoull(name.c_str() + at + std::strlen(key), nullptr, 10);
}

// The word after key up to the next blank; fallback without the key.
std::string Word(const std::string& name, const char* key, const char* fallback)
{
    const size_t at = name.find(key);
    if (at == std::string::npos)
        return fallback;
    const size_t start = at + std::strlen(key);
    // For the last word find returns npos; the count is then far too large and substr cuts it at
    // the end of the name.
    return name.substr(start, name.find(' ', start) - start);
}

class ScriptedHardware : public CaptureHardware
{
public:
    explicit ScriptedHardware(const char* name) : m_name(name) {}

    bool Init() override { return !HasWord(m_name, "init-false"); }
    void DeInit() override {}
    unsigned DetectDevices(unsigned expected) override
    {
        const unsigned detected = static_cast<unsigned>(Number(m_name, "detect=", expected));
        // Detecting again rebuilds every table, which drops values set earlier and invalidates
        // table pointers handed out by QueryDeviceParameters.
        m_cameras.assign(detected, {});
        const std::string model = Word(m_name, "model=", "Scripted");
        const uint64_t variant = Number(m_name, "variant=", 0);
        const uint64_t fps = Number(m_name, "fps=", 0);
        const uint64_t host = Number(m_name, "host=", 0);
        for (std::vector<DEVICE_PARAMETER_DESC>& parameters : m_cameras)
        {
            parameters = scripted::BasicCameraTable(model.c_str());
            if (variant)
            {
                // Another table: the same IDs, one parameter under another name.
                DEVICE_PARAMETER_DESC& rate = parameters[scripted::BASIC_FRAME_RATE];
                std::snprintf(rate.name, sizeof(rate.name), "FrameRate%u", static_cast<unsigned>(variant));
            }
            if (fps)
                parameters[scripted::BASIC_FRAME_RATE].value = LongDouble(static_cast<double>(fps));
            // Appended at the end, since a parameter's ID is its position: it gets ID 10 and the
            // basic IDs 0 to 9 stay valid.
            if (host)
                parameters.push_back(scripted::Int("HostIP", SEMANTIC_IP_HOST, static_cast<int64_t>(host), 0,
                                                   UINT32_MAX, 1, DPF_READ_ONLY | DPF_HIDDEN));
        }
        return detected;
    }
    void CloseDevice(unsigned) override {}
    bool InitializeDevice(unsigned idx) override
    {
        // The fallback UINT64_MAX is larger than a camera index can be, so without the word no
        // camera is refused. The same holds for acquire-fails and buffers-fail.
        if (Number(m_name, "open-fails=", UINT64_MAX) == idx)
        {
            if (g_log)
                g_log(2, "Scripted: camera %u is in use by another program", idx);
            return false;
        }
        return idx < m_cameras.size();
    }
    bool ShutdownDevice(unsigned) override { return true; }
    bool SetPowerState(bool on) override
    {
        // Recorded before the answer is chosen, so a call scripted to fail shows up in the record
        // too.
        Record(m_name + (on ? " power on" : " power off"));
        return !HasWord(m_name, on ? "power-on-fails" : "power-off-fails");
    }
    bool SetAcquisitionState(unsigned idx, bool on) override
    {
        // Stopping succeeds even for the camera whose start is scripted to fail.
        return !on || Number(m_name, "acquire-fails=", UINT64_MAX) != idx;
    }
    bool SetClockState(bool on) override
    {
        Record(m_name + (on ? " clock on" : " clock off"));
        return !HasWord(m_name, on ? "clock-on-fails" : "clock-off-fails");
    }
    bool AllocateBuffers(unsigned idx, unsigned*, unsigned*) override
    {
        if (Number(m_name, "buffers-fail=", UINT64_MAX) != idx)
            return true;
        if (g_log)
            g_log(2, "Scripted: no memory for the buffers of camera %u", idx);
        return false;
    }
    bool FreeBuffers(unsigned) override { return true; }
    void ReleaseCaptureBuffer(unsigned, FRAME_DESC*) override {}
    bool RegisterDataReadyCallback(unsigned, DATA_READY_CALLBACK, void*) override { return true; }
    bool RegisterTriggerCallback(TRIGGER_CALLBACK callback, void* context) override
    {
        if (!HasWord(m_name, "trigger"))
            return false;
        Record(m_name + (callback ? " trigger on" : " trigger off"));
        // Must run before the lock below is taken, as FireTrigger takes the same non-recursive
        // mutex, and before the slot is cleared, or there would be no callback left to fire.
        if (!callback && HasWord(m_name, "trigger-on-stop"))
            FireTrigger();
        std::lock_guard<std::mutex> guard(g_triggerLock);
        // A driver waits for its event thread before it lets go of the callback.
        if (g_triggerThread.joinable())
            g_triggerThread.join();
        g_trigger = callback;
        g_triggerContext = context;
        return true;
    }
    bool RegisterParameterUpdateCallback(unsigned, PARAMETER_UPDATE_CALLBACK, void*) override { return true; }
    bool GetCaptureStatistic(unsigned, uint64_t* frames, uint64_t* lost, uint64_t* other) override
    {
        *frames = *lost = *other = 0;
        return true;
    }
    bool QueryDeviceParameters(unsigned idx, std::vector<DEVICE_PARAMETER_DESC>** parameters) override
    {
        // Hands out the live table, not a copy: values set later are visible through the pointer.
        if (idx >= m_cameras.size())
            return false;
        *parameters = &m_cameras[idx];
        return true;
    }
    unsigned GetParameterID(unsigned, DEVICE_PARAMETER_SEMANTIC) override { return INVALID_PARAMETER_ID; }
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned idx, unsigned id) override
    {
        return Known(idx, id) ? static_cast<DEVICE_PARAMETER_SEMANTIC>(m_cameras[idx][id].semantic) : SEMANTIC_NONE;
    }
    // Values are stored as sent; the camera reports no changes.
    bool SetDeviceParameters(unsigned idx, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        // All IDs are checked before the first value is stored, so a list with one unknown ID
        // changes nothing. Values are not checked against min and max.
        for (unsigned i = 0; i < count; ++i)
            if (!Known(idx, settings[i].id))
                return false;
        for (unsigned i = 0; i < count; ++i)
            m_cameras[idx][settings[i].id].value = settings[i].value;
        return true;
    }
    bool GetDeviceParameter(unsigned idx, DEVICE_PARAMETER__SETTING* setting) override
    {
        if (!Known(idx, setting->id))
            return false;
        setting->value = m_cameras[idx][setting->id].value.Load();
        return true;
    }
    bool SetFrameAccumulation(unsigned, unsigned*) override { return true; }
    // Taken from the name alone, not from the table: 640 x 480 at 8 bits would be 307,200 bytes,
    // while the default here is 1,048,576.
    unsigned GetFrameSize(unsigned) override { return static_cast<unsigned>(Number(m_name, "size=", 1048576)); }
    unsigned GetPaddedFrameSize(unsigned idx) override { return GetFrameSize(idx); }
    uint64_t GetMaxDataRate(unsigned) override { return Number(m_name, "rate=", 1000000); }
    void GetTimeStampInfo(unsigned, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override
    {
        *domain = 0;
        *ticksPerSecond = 1000000;
        *flags = 0;
    }
    void GetMetadata(void** data, unsigned* size) override
    {
        *data = nullptr;
        *size = 0;
    }

private:
    // Groups and enum entries share the ID space but count as unknown here: in the basic table ID
    // 0 (the root) and ID 6 (Mono) can be neither read nor set.
    bool Known(unsigned idx, unsigned id) const
    {
        return idx < m_cameras.size() && id < m_cameras[idx].size() && m_cameras[idx][id].kind == DPK_PARAMETER;
    }

    std::string m_name;
    std::vector<std::vector<DEVICE_PARAMETER_DESC>> m_cameras;
};

}  // namespace

SCRIPTED_EXPORT CaptureHardware* CreateCaptureHardware(unsigned, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                       LOG_FUNCTION log, unsigned)
{
    // Stored ahead of the checks, so even a call that answers null replaces the log function for
    // all hardware objects.
    g_log = log;
    if (!config || HasWord(config->Name, "create-null"))
        return nullptr;
    return new ScriptedHardware(config->Name);
}

// Objects made by the factory's new are deleted here, inside the same library. The trigger thread
// is joined first, whichever object registered it, because a std::thread still joinable when its
// global is destroyed terminates the process.
SCRIPTED_EXPORT void DestroyCaptureHardware(CaptureHardware* hardware)
{
    {
        std::lock_guard<std::mutex> guard(g_triggerLock);
        if (g_triggerThread.joinable())
            g_triggerThread.join();
    }
    delete hardware;
}

// Returns the full length of the record even when the text was cut, so a result of size or more
// means lines were lost. With size 5 and a record of 12 characters, 4 are copied plus the
// terminator and 12 is returned. Size 0 leaves text untouched and just empties the record.
SCRIPTED_EXPORT uint32_t ScriptedGrab_TakeCalls(char* text, uint32_t size)
{
    std::lock_guard<std::mutex> guard(g_callsLock);
    const uint32_t length = static_cast<uint32_t>(g_calls.size());
    if (size)
    {
        const uint32_t kept = length < size - 1 ? length : size - 1;
        std::memcpy(text, g_calls.data(), kept);
        text[kept] = 0;
    }
    g_calls.clear();
    return length;
}

SCRIPTED_EXPORT bool ScriptedGrab_Trigger()
{
    return FireTrigger();
}
