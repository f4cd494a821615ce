/*
 * Drives a capture plugin through its life and checks each delivered frame against the buffer
 * rules. Load binds the factories, Create makes the hardware object, Prepare allocates buffers and
 * registers DataReady with the camera's slot as context, and Start lets frames flow. DataReady
 * runs the checks, sets holder bits and clears the capture bit at its end; Release clears the
 * others from the test's side. Whichever of the two brings the mask to 0 returns the buffer to the
 * plugin. The slot's mutex guards the state shared by both sides, while log lines are gathered
 * process-wide under a mutex of their own.
 */
#include "PluginHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "sysport/sysport.h"

namespace acqtest
{

namespace
{

std::mutex g_logMutex;
std::vector<HarnessLog::Line> g_logLines;

// Formats before taking the lock, so threads that log at once wait only for the append. Text
// beyond 4095 characters is cut off, and a null format is logged as an empty line.
void HarnessLogFunction(LOG_LEVEL level, const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format ? format : "", arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> guard(g_logMutex);
    g_logLines.push_back({level, text});
}

// Fills a fixed-size record field. Clearing it first and copying at most size - 1 characters keeps
// the text terminated: a field of 8 bytes holds up to 7 characters. size must be at least 1.
void CopyText(char* out, size_t size, const std::string& text)
{
    std::memset(out, 0, size);
    std::strncpy(out, text.c_str(), size - 1);
}

std::string Describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Describe(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

LOG_FUNCTION HarnessLog::Function()
{
    return HarnessLogFunction;
}

void HarnessLog::Clear()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    g_logLines.clear();
}

std::vector<HarnessLog::Line> HarnessLog::Lines()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    return g_logLines;
}

// A negative level matches lines of every level. The lines are counted in place under the lock,
// without copying the list.
size_t HarnessLog::Count(const std::string& text, LOG_LEVEL level)
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(), [&](const Line& line) {
        return (level < 0 || line.level == level) && line.text.find(text) != std::string::npos;
    }));
}

size_t HarnessLog::CountLines(const std::string& text, LOG_LEVEL level)
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(), [&](const Line& line) {
        return (level < 0 || line.level == level) && line.text == text;
    }));
}

std::string HarnessLog::Dump()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    std::string all;
    for (const Line& line : g_logLines)
        all += "[" + std::to_string(line.level) + "] " + line.text + "\n";
    return all;
}

std::set<std::string> DefinedDynamicSymbols(const std::string& nmProgram, const std::string& path)
{
    // Error output is dropped, so a failing nm shows up to the caller as an empty set.
    const std::string command = nmProgram + " -D --defined-only '" + path + "' 2>/dev/null";
    std::set<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return symbols;
    char line[512];
    while (fgets(line, sizeof(line), pipe))
    {
        std::istringstream fields(line);
        std::string address, type, name;
        // A listing line reads "address type name", such as "0000000000001139 T Foo", which adds
        // Foo. Lines with fewer than three fields are skipped.
        if (fields >> address >> type >> name)
            symbols.insert(name);
    }
    pclose(pipe);
    return symbols;
}

std::string PluginPath(const std::string& name)
{
    char directory[2048];
    OS_GetExePath(directory, sizeof(directory));
    // The directory must come with its trailing separator, since "lib" is appended directly.
    return std::string(directory) + "lib" + name + ".so";
}

bool PluginLibrary::Load(const std::string& name)
{
    // Lets go of an earlier library first, as its handle would be overwritten below. After a
    // failed load the object is empty, but m_path still names the file that was tried.
    Unload();
    m_path = PluginPath(name);
    m_library = OS_LoadLibrary(m_path.c_str());
    if (!m_library)
    {
        m_error = "cannot load " + m_path;
        return false;
    }
    m_error.clear();
    return true;
}

// Clearing the handle makes a second call do nothing. Addresses obtained through Symbol must not
// be used after this.
void PluginLibrary::Unload()
{
    if (m_library)
        OS_UnloadLibrary(m_library);
    m_library = nullptr;
}

void* PluginLibrary::Symbol(const char* symbol) const
{
    return m_library ? OS_GetProcAddress(m_library, symbol) : nullptr;
}

std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> MakeCameraHardwareConfig(const CameraHardwareSetup& setup)
{
    auto entry = std::make_unique<CONFIGURATION__CAPTURE_HARDWARE__CAMERA>();
    CopyText(entry->Name, sizeof(entry->Name), setup.name);
    CopyText(entry->PluginName, sizeof(entry->PluginName), setup.plugin);
    entry->FirstDeviceID = setup.firstId;
    // The ID range is inclusive and covers at least one device: first 5 with three cameras gives
    // last 7, and with no cameras it gives 5.
    entry->LastDeviceID = setup.firstId + static_cast<unsigned>(std::max<size_t>(setup.cameras.size(), 1)) - 1;
    CopyText(entry->CTI, sizeof(entry->CTI), setup.cti);
    CopyText(entry->Interface, sizeof(entry->Interface), setup.interfaceKind);
    entry->SyncMode = setup.syncMode;
    entry->MaxDMABuffers = setup.maxDmaBuffers;
    entry->MaxDetectionTime = setup.maxDetectionTime;
    entry->DeviceOptions = setup.deviceOptions;
    entry->LinkSpeed = setup.linkSpeed;
    unsigned id = setup.firstId;
    for (const CameraRecordEntry& camera : setup.cameras)
    {
        auto record = std::make_unique<CONFIGURATION__CAPTURE_DEVICE__CAMERA>();
        CopyText(record->Model, sizeof(record->Model), camera.model);
        CopyText(record->PluginName, sizeof(record->PluginName), camera.plugin);
        CopyText(record->VendorPatterns, sizeof(record->VendorPatterns), camera.patterns);
        record->GlobalID = id++;
        record->MAC = camera.mac;
        // The entry's list takes the raw pointer, so the unique_ptr has to give up ownership or
        // the record would be freed at the end of this pass.
        entry->Cameras.push_back(record.release());
    }
    return entry;
}

std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE> MakeCaptureHardwareConfig(const std::string& name,
                                                                           const std::string& plugin, unsigned firstId,
                                                                           unsigned count, uint32_t deviceType)
{
    auto entry = std::make_unique<CONFIGURATION__CAPTURE_HARDWARE>(deviceType);
    CopyText(entry->Name, sizeof(entry->Name), name);
    CopyText(entry->PluginName, sizeof(entry->PluginName), plugin);
    entry->FirstDeviceID = firstId;
    // A count of 0 is treated as 1, so the range never ends before it begins: first 3 gives last 3
    // for count 0 and last 6 for count 4.
    entry->LastDeviceID = firstId + (count ? count : 1) - 1;
    return entry;
}

// State of one camera, shared by the plugin's delivery thread and the test thread. harness and idx
// are set when the slot is made; the changing fields are guarded by mutex.
struct CaptureHarness::CameraSlot
{
    CaptureHarness* harness = nullptr;
    unsigned idx = 0;
    std::mutex mutex;
    std::condition_variable arrived;
    uint32_t holdBits = HOLD_FOR_TEST;
    uint64_t delivered = 0;
    bool anyFrame = false;
    uint64_t lastFrameNumber = 0;
    unsigned alignment = 1;
    unsigned frameSize = 0;
    unsigned paddedFrameSize = 0;
    // Frames delivered and not yet handed back to the plugin, whoever holds them. A frame found
    // here on delivery was delivered again too early.
    std::set<FRAME_DESC*> lent;
    // The part of the lent frames that the test has to release, in order of arrival. A frame
    // leaves this list in Release, but leaves lent only in ReturnToPlugin.
    std::deque<FRAME_DESC*> held;
    std::vector<std::string> violations;
    bool stallPending = false;
    uint64_t stallFrameNumber = 0;
    unsigned stallMilliseconds = 0;

    // Hands a frame whose mask became 0 back to the plugin, after forgetting it: the plugin may
    // deliver it again at once.
    void ReturnToPlugin(FRAME_DESC* frame)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            lent.erase(frame);
        }
        // Called without the mutex: if the plugin delivers the next frame from inside this call,
        // DataReady locks the same mutex and would deadlock.
        harness->m_hardware->ReleaseCaptureBuffer(idx, frame);
    }
};

CaptureHarness::CaptureHarness() = default;

CaptureHarness::~CaptureHarness()
{
    // Runs before the members are destroyed, so the plugin's destroy function is still loaded and
    // the slots still exist while the hardware object goes away.
    Destroy();
}

CaptureHarness::CameraSlot& CaptureHarness::Slot(unsigned idx)
{
    // A slot is made on first use and kept as long as the harness, so the address that Prepare
    // registers as callback context stays valid across acquisitions.
    std::unique_ptr<CameraSlot>& slot = m_slots[idx % MAX_CAMERAS];
    if (!slot)
    {
        slot = std::make_unique<CameraSlot>();
        slot->harness = this;
        slot->idx = idx;
    }
    return *slot;
}

// Returns false so that a caller can store the reason and leave in one statement.
bool CaptureHarness::Fail(const std::string& message)
{
    m_error = message;
    return false;
}

bool CaptureHarness::Load(const std::string& name)
{
    if (!m_library.Load(name))
        return Fail(m_library.Error());
    m_create = reinterpret_cast<CREATE_CAPTURE_HARDWARE_FN>(m_library.Symbol(CREATE_CAPTURE_HARDWARE_NAME));
    m_destroy = reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(m_library.Symbol(DESTROY_CAPTURE_HARDWARE_NAME));
    if (!m_create || !m_destroy)
        return Fail("no capture-hardware entry points in " + m_library.Path());
    return true;
}

bool CaptureHarness::Create(CONFIGURATION__CAPTURE_HARDWARE* config, unsigned deviceType, unsigned debugOptions)
{
    if (!m_create)
        return Fail("plugin not loaded");
    m_hardware = m_create(deviceType, config, HarnessLog::Function(), debugOptions);
    return m_hardware ? true : Fail("CreateCaptureHardware returned null");
}

void CaptureHarness::Destroy()
{
    if (m_hardware && m_destroy)
        m_destroy(m_hardware);
    m_hardware = nullptr;
}

// The plugin may adjust the accumulation, buffer count and alignment through the pointers it gets,
// so the values read back count, not the requested ones. Recorded violations are kept across
// calls.
bool CaptureHarness::Prepare(unsigned idx, unsigned count, unsigned alignment, unsigned frameAccumulation,
                             PrepareResult* result, uint32_t holdBits)
{
    if (!m_hardware)
        return Fail("no hardware object");
    CameraSlot& slot = Slot(idx);
    unsigned accumulation = frameAccumulation;
    if (!m_hardware->SetFrameAccumulation(idx, &accumulation))
        return Fail("SetFrameAccumulation failed");
    unsigned made = count;
    unsigned given = alignment;
    if (!m_hardware->AllocateBuffers(idx, &made, &given))
        return Fail("AllocateBuffers failed");
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        // Capture is added to any choice of bits because DataReady releases that bit at its end,
        // which must find it set.
        slot.holdBits = holdBits | FRAME_HOLDER_CAPTURE;
        slot.delivered = 0;
        slot.anyFrame = false;
        // An alignment of 0 becomes 1, as DataReady divides by this value.
        slot.alignment = given ? given : 1;
        slot.frameSize = m_hardware->GetFrameSize(idx);
        slot.paddedFrameSize = m_hardware->GetPaddedFrameSize(idx);
    }
    if (result)
        *result = {accumulation, made, given, slot.frameSize, slot.paddedFrameSize};
    // Registered last, so that even the first frame is checked against the sizes and alignment
    // stored above.
    if (!m_hardware->RegisterDataReadyCallback(idx, DataReady, &slot))
        return Fail("RegisterDataReadyCallback failed");
    return true;
}

bool CaptureHarness::Start(unsigned idx)
{
    {
        // Frame numbers count from 0 again at each acquisition start.
        CameraSlot& slot = Slot(idx);
        std::lock_guard<std::mutex> guard(slot.mutex);
        // Cleared before acquisition starts, since a frame may arrive while SetAcquisitionState is
        // still running. The delivered count is left alone and goes on across Stop and Start until
        // the next Prepare.
        slot.anyFrame = false;
    }
    return m_hardware && m_hardware->SetAcquisitionState(idx, true) ? true : Fail("SetAcquisitionState(true) failed");
}

bool CaptureHarness::Stop(unsigned idx)
{
    return m_hardware && m_hardware->SetAcquisitionState(idx, false) ? true : Fail("SetAcquisitionState(false) failed");
}

// Runs on the plugin's thread. Under the mutex it checks the frame against the slot, then records
// it as lent and sets its holder bits; the stall and the release of the capture bit follow outside
// the mutex. A breach is only noted, and the frame is then handled like any other.
void CaptureHarness::DataReady(void* context, FRAME_DESC* frame)
{
    CameraSlot& slot = *static_cast<CameraSlot*>(context);
    uint32_t bits;
    unsigned stallMilliseconds = 0;
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        if (slot.lent.count(frame))
            slot.violations.push_back(
                Describe("frame %llu delivered while still lent", static_cast<unsigned long long>(frame->frameNumber)));
        if (frame->holderMask.load() != 0)
            slot.violations.push_back(Describe("frame %llu delivered with holder mask %u",
                                               static_cast<unsigned long long>(frame->frameNumber),
                                               frame->holderMask.load()));
        // The signed difference must be positive: 5 after 5 gives 0 and 4 after 5 gives -1, both
        // breaches, while a gap such as 9 after 5 passes. It also holds when the counter wraps, as
        // 0 after the largest value gives 1.
        if (slot.anyFrame && static_cast<int64_t>(frame->frameNumber - slot.lastFrameNumber) <= 0)
            slot.violations.push_back(Describe("frame %llu delivered after frame %llu",
                                               static_cast<unsigned long long>(frame->frameNumber),
                                               static_cast<unsigned long long>(slot.lastFrameNumber)));
        if (reinterpret_cast<uintptr_t>(frame->data) % slot.alignment != 0)
            slot.violations.push_back(Describe("frame %llu data is not aligned to %u",
                                               static_cast<unsigned long long>(frame->frameNumber), slot.alignment));
        // Rounds the size up to a multiple of the alignment: 5000 with 4096 gives 9095 / 4096 = 2,
        // so 8192. The 64-bit type keeps the sum from overflowing.
        const uint64_t padded = (uint64_t(frame->frameSize) + slot.alignment - 1) / slot.alignment * slot.alignment;
        if (frame->paddedFrameSize != padded || frame->paddedFrameSize != slot.paddedFrameSize)
            slot.violations.push_back(Describe("frame %llu padded size %u, expected %llu",
                                               static_cast<unsigned long long>(frame->frameNumber),
                                               frame->paddedFrameSize, static_cast<unsigned long long>(padded)));
        if (frame->framesInBuffer != 1)
            slot.violations.push_back(Describe("frame %llu has %u frames in buffer",
                                               static_cast<unsigned long long>(frame->frameNumber),
                                               frame->framesInBuffer));
        slot.anyFrame = true;
        slot.lastFrameNumber = frame->frameNumber;
        slot.lent.insert(frame);
        bits = slot.holdBits;
        // The bits are set before the mutex is released, so a frame that the test finds in held
        // already carries them.
        frame->AddHolders(bits);
        // Frames with only the capture bit stay out of held, because this callback returns them
        // itself.
        if (bits & ~uint32_t(FRAME_HOLDER_CAPTURE))
            slot.held.push_back(frame);
        ++slot.delivered;
        if (slot.stallPending && frame->frameNumber == slot.stallFrameNumber)
        {
            slot.stallPending = false;
            stallMilliseconds = slot.stallMilliseconds;
        }
    }
    slot.arrived.notify_all();
    // Sleeps without the mutex and after the notification, so the test can go on reading and
    // releasing frames while the delivery thread is stalled. The capture bit stays set meanwhile,
    // so this frame cannot go back yet.
    if (stallMilliseconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMilliseconds));
    // End of the node's callback: capture lets go.
    if (frame->ReleaseHolders(FRAME_HOLDER_CAPTURE) == FrameHolderRelease::LastHolder)
        slot.ReturnToPlugin(frame);
}

bool CaptureHarness::WaitForDelivered(unsigned idx, uint64_t count, unsigned timeoutMs)
{
    CameraSlot& slot = Slot(idx);
    std::unique_lock<std::mutex> lock(slot.mutex);
    // The predicate is tested before the first wait and after each wake-up, so frames that came
    // earlier count and a count of 0 returns at once. A timeout gives false.
    return slot.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return slot.delivered >= count; });
}

uint64_t CaptureHarness::Delivered(unsigned idx)
{
    CameraSlot& slot = Slot(idx);
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.delivered;
}

uint64_t CaptureHarness::LastFrameNumber(unsigned idx)
{
    CameraSlot& slot = Slot(idx);
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.lastFrameNumber;
}

// Returns a copy in order of arrival, so the caller can release frames while walking through it.
std::vector<FRAME_DESC*> CaptureHarness::Held(unsigned idx)
{
    CameraSlot& slot = Slot(idx);
    std::lock_guard<std::mutex> guard(slot.mutex);
    return std::vector<FRAME_DESC*>(slot.held.begin(), slot.held.end());
}

// Takes the frame off held before clearing its bits. Once the mask is 0 the plugin may deliver the
// same frame again, and a later erase could remove the entry of that new delivery.
void CaptureHarness::Release(unsigned idx, FRAME_DESC* frame, uint32_t bits)
{
    CameraSlot& slot = Slot(idx);
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        auto position = std::find(slot.held.begin(), slot.held.end(), frame);
        if (position != slot.held.end())
            slot.held.erase(position);
    }
    switch (frame->ReleaseHolders(bits))
    {
    case FrameHolderRelease::LastHolder: slot.ReturnToPlugin(frame); break;
    case FrameHolderRelease::NotHeld:
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        slot.violations.push_back(
            Describe("release of frame %llu that is not held", static_cast<unsigned long long>(frame->frameNumber)));
        break;
    }
    // Another party still has a bit, for example capture while DataReady is stalled. That party's
    // own release brings the mask to 0 and returns the frame.
    case FrameHolderRelease::StillHeld: break;
    }
}

void CaptureHarness::ReleaseInOrder(unsigned idx, const std::vector<FRAME_DESC*>& frames,
                                    const std::vector<size_t>& order)
{
    if (order.empty())
    {
        for (FRAME_DESC* frame : frames)
            Release(idx, frame);
        return;
    }
    // With three frames, order {2, 0, 1} releases the last one first. Positions past the end are
    // skipped, and frames that order does not name stay held.
    for (size_t position : order)
        if (position < frames.size())
            Release(idx, frames[position]);
}

void CaptureHarness::ReleaseAll(unsigned idx)
{
    // Works on a snapshot, so frames that arrive during the releases stay held.
    ReleaseInOrder(idx, Held(idx));
}

void CaptureHarness::ReturnAtOnce(unsigned idx)
{
    CameraSlot& slot = Slot(idx);
    {
        std::lock_guard<std::mutex> guard(slot.mutex);
        // Switched before the held frames are released. DataReady reads the bits and fills held
        // within one locked section, so each frame taken under the old bits is already in held
        // when ReleaseAll looks; in the reverse order a frame arriving in between would stay held.
        slot.holdBits = RETURN_AT_ONCE;
    }
    ReleaseAll(idx);
}

// Matches the exact frame number, so set it before that frame arrives. A second call replaces a
// stall still pending, and 0 milliseconds means no sleep.
void CaptureHarness::StallOnce(unsigned idx, uint64_t frameNumber, unsigned milliseconds)
{
    CameraSlot& slot = Slot(idx);
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.stallPending = true;
    slot.stallFrameNumber = frameNumber;
    slot.stallMilliseconds = milliseconds;
}

std::vector<std::string> CaptureHarness::Violations(unsigned idx)
{
    CameraSlot& slot = Slot(idx);
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.violations;
}

bool CaptureHarness::RunLifecycle(unsigned expected, uint64_t frames, unsigned count, unsigned alignment,
                                  unsigned frameAccumulation)
{
    if (!m_hardware)
        return Fail("no hardware object");
    if (!m_hardware->Init())
        return Fail("Init failed");
    if (m_hardware->DetectDevices(expected) == 0)
        return Fail("DetectDevices found no camera");
    if (!m_hardware->InitializeDevice(0))
        return Fail("InitializeDevice failed");
    if (!Prepare(0, count, alignment, frameAccumulation, nullptr, RETURN_AT_ONCE) || !Start(0))
        return false;
    // Both results are kept while the teardown runs, so a shortage of frames still stops the
    // camera and frees its buffers before it is reported. Stop comes first, so that acquisition
    // has ended when the buffers go.
    const bool enough = WaitForDelivered(0, frames);
    const bool stopped = Stop(0);
    m_hardware->FreeBuffers(0);
    m_hardware->ShutdownDevice(0);
    m_hardware->CloseDevice(0);
    m_hardware->DeInit();
    if (!enough)
        return Fail("fewer frames than expected arrived");
    return stopped;
}

}  // namespace acqtest
