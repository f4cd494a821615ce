// The test capture-processing plugin: see CapProcTestControl.h.
//
// Threads: Start and Stop on the node's control thread; ProcessFrame on the capture threads of any
// number of devices at once; the release thread from Start to Stop. m_lock guards the kept frames, the
// settings, the report and the records; the node's release callback is called without it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CapProcTestControl.h"

// extern "C" keeps the names unmangled, so a loader can find these functions by their plain names,
// and default visibility exports them even from a build that hides its symbols.
#define CAPPROC_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

using Clock = std::chrono::steady_clock;

// The path field checked in CheckRecords ends exactly here: offset 304 + 2,048 bytes = 2,352.
constexpr size_t RecordSize = 2352;

// One frame answered with 2 and still lent to the plugin. The release thread may hand it back from
// `due` on; Stop hands it back whether due or not.
struct KEPT_FRAME
{
    CAPTURE_DEVICE_TYPE type;
    uint32_t globalID;
    FRAME_DESC* frame;
    Clock::time_point due;
};

// Copies the bytes because `at` need not be aligned for a uint32_t.
uint32_t ReadU32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

bool Terminated(const uint8_t* text, size_t size)
{
    return std::memchr(text, 0, size) != nullptr;
}

class TestCaptureProcessor;

// Guards the two globals below. The control functions hold it while calling into the processor,
// which then takes m_lock, so the order is this lock first; taking it while holding m_lock could
// deadlock.
std::mutex g_settingsLock;
CAPPROC_TEST_SETTINGS g_settings{};
// The processor created last, not owned here; DestroyCaptureProcessor clears it before deleting.
TestCaptureProcessor* g_processor = nullptr;

class TestCaptureProcessor : public CaptureProcessor
{
public:
    TestCaptureProcessor(LOG_FUNCTION log, CAPTURE_PROCESSOR_RELEASE_CALLBACK release) : m_log(log), m_release(release)
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        m_settings = g_settings;
        m_random.seed(m_settings.seed);
    }
    // The release thread has to be joined before m_thread is destroyed, since destroying a
    // joinable std::thread terminates the process.
    ~TestCaptureProcessor() override { Stop(); }

    // Restarts the random delays but not the frame count, so a new answer list need not begin at
    // its first entry: after 5 frames, a list of 3 continues with answers[5 % 3], the third.
    void Configure(const CAPPROC_TEST_SETTINGS& settings)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_settings = settings;
        m_random.seed(settings.seed);
    }

    bool Start(const CAPTURE_PROCESSOR_START_RECORD* records, uint32_t count) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_report.starts;
            // A joinable thread is the mark of a started processor. A second Start leaves the
            // running thread and the stored records as they are.
            if (m_thread.joinable())
            {
                m_report.recordsValid = false;
                std::snprintf(m_report.problem, sizeof(m_report.problem), "Start while started");
                return false;
            }
            CheckRecords(reinterpret_cast<const uint8_t*>(records), count);
            m_records.assign(records, records + count);
            // Tested after the check and the copy, so a test can still read the report and the
            // records of a Start that was made to fail.
            if (m_settings.failStart)
                return false;
            // Has to precede the creation of the thread: ReleaseLoop would otherwise find the flag
            // set and return at once.
            m_stop = false;
        }
        if (m_log)
            m_log(LOG_LEVEL_INFO, "Test capture processor: started with %u records", count);
        m_thread = std::thread([this] { ReleaseLoop(); });
        return true;
    }

    void Stop() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        // Joined without m_lock, which the release thread needs to finish its pass. A Stop with no
        // running thread is not counted, yet still hands back what is kept.
        if (m_thread.joinable())
        {
            m_thread.join();
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_report.stops;
        }
        // With the thread joined, what remains in m_kept belongs to this call. Frames the thread
        // had already taken out were counted as releasedLater, so none is counted or handed back
        // twice.
        std::vector<KEPT_FRAME> left;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            left.swap(m_kept);
            m_report.releasedAtStop += left.size();
            m_report.heldNow = 0;
        }
        for (const KEPT_FRAME& kept : left)
            m_release(kept.type, kept.globalID, kept.frame);
    }

    int ProcessFrame(CAPTURE_DEVICE_TYPE type, uint32_t globalID, FRAME_DESC* frame) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint64_t index = m_report.frames++;
        int answer = CAPTURE_PROCESSOR_RESULT__RECORD;
        // Capped at the 16 entries of the array. With answers {0, 1, 2} and answerCount 3, the
        // fifth call has index 4 and gets answers[4 % 3] = 1.
        if (m_settings.answerCount)
            answer = m_settings.answers[index % std::min<uint32_t>(m_settings.answerCount, 16)];
        // An answer outside 0 to 2 still goes to the node, so a test can send an invalid one; it
        // just has no counter.
        if (answer >= 0 && answer <= 2)
            ++m_report.answered[answer];
        if (answer == CAPTURE_PROCESSOR_RESULT__KEEP)
        {
            const uint32_t limit = m_settings.maxKeepMilliseconds;
            // Both ends are possible: a limit of 5 takes the remainder by 6, giving 0 to 5 ms.
            // With limit 0 no random number is drawn.
            const auto delay = std::chrono::milliseconds(limit ? m_random() % (limit + 1) : 0);
            m_kept.push_back(KEPT_FRAME{type, globalID, frame, Clock::now() + delay});
            ++m_report.heldNow;
            // Once m_lock is free the release thread can hand the frame back, possibly before the
            // caller has looked at the answer.
            m_wake.notify_all();
        }
        return answer;
    }

    void GetReport(CAPPROC_TEST_REPORT* report)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *report = m_report;
    }

    // The result can exceed `capacity`, so a caller can pass 0 first to learn how many records to
    // make room for.
    uint32_t GetStartRecords(CAPTURE_PROCESSOR_START_RECORD* records, uint32_t capacity)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint32_t count = static_cast<uint32_t>(m_records.size());
        std::copy_n(m_records.begin(), std::min(count, capacity), records);
        return count;
    }

private:
    // Reads every record at its fixed offsets, independent of the structure's declaration.
    void CheckRecords(const uint8_t* bytes, uint32_t count)
    {
        // These fields start afresh with each checked Start, while the frame and release counters
        // run on. Checking ends at the first problem, so placeholders then covers just the records
        // before it.
        m_report.recordCount = count;
        m_report.placeholders = 0;
        m_report.recordsValid = true;
        m_report.problem[0] = 0;
        uint32_t previousType = 0, previousID = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* record = bytes + static_cast<size_t>(i) * RecordSize;
            const uint32_t type = ReadU32(record + 0);
            const uint32_t id = ReadU32(record + 4);
            const uint8_t* info = record + 16;
            const uint8_t* format = record + 236;
            const uint8_t* path = record + 304;
            if (type > 1)
                return Fail(i, "device type above 1");
            if (i > 0 && type < previousType)
                return Fail(i, "a camera after a sensor");
            // The first record of a type may carry any ID: cameras 3, 4 followed by sensor 0 pass,
            // while cameras 3, 5 fail at record 1.
            if (i > 0 && type == previousType && id != previousID + 1)
                return Fail(i, "global IDs of one type do not rise by one");
            if (!Terminated(info, 64) || !Terminated(info + 64, 64) || !Terminated(info + 128, 64))
                return Fail(i, "device information text not terminated");
            if (!Terminated(path, 2048))
                return Fail(i, "path not terminated");
            bool empty = true;
            for (size_t b = 0; b < 68; ++b)
                empty = empty && format[b] == 0;
            if (empty)
                ++m_report.placeholders;
            previousType = type;
            previousID = id;
        }
    }

    void Fail(uint32_t index, const char* what)
    {
        m_report.recordsValid = false;
        std::snprintf(m_report.problem, sizeof(m_report.problem), "record %u: %s", index, what);
    }

    // Holds m_lock except while waiting and while calling the node. The 1 ms timeout is what finds
    // frames falling due, as nothing notifies at that moment; an early wake merely causes an extra
    // pass.
    void ReleaseLoop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop)
        {
            m_wake.wait_for(lock, std::chrono::milliseconds(1));
            const Clock::time_point now = Clock::now();
            std::vector<KEPT_FRAME> due;
            for (size_t i = 0; i < m_kept.size();)
            {
                if (m_kept[i].due <= now)
                {
                    due.push_back(m_kept[i]);
                    // The last entry fills the gap and `i` stays, so the moved entry is tested
                    // next. Frames may therefore go back in another order than they came.
                    m_kept[i] = m_kept.back();
                    m_kept.pop_back();
                }
                else
                {
                    ++i;
                }
            }
            if (due.empty())
                continue;
            // Counted before the lock is dropped, so heldNow falls shortly before the node
            // receives the frames.
            m_report.releasedLater += due.size();
            m_report.heldNow -= due.size();
            lock.unlock();
            for (const KEPT_FRAME& kept : due)
                m_release(kept.type, kept.globalID, kept.frame);
            lock.lock();
        }
    }

    LOG_FUNCTION m_log;
    CAPTURE_PROCESSOR_RELEASE_CALLBACK m_release;
    std::mutex m_lock;
    std::condition_variable m_wake;
    CAPPROC_TEST_SETTINGS m_settings{};
    std::mt19937 m_random;
    CAPPROC_TEST_REPORT m_report{};
    std::vector<CAPTURE_PROCESSOR_START_RECORD> m_records;
    std::vector<KEPT_FRAME> m_kept;
    bool m_stop = true;
    std::thread m_thread;
};

}  // namespace

CAPPROC_EXPORT CaptureProcessor* CreateCaptureProcessor(LOG_FUNCTION log, CAPTURE_PROCESSOR_RELEASE_CALLBACK release)
{
    if (!release)
        return nullptr;
    try
    {
        // Created before the guard is taken, because the constructor locks g_settingsLock itself
        // and a std::mutex cannot be locked twice by one thread.
        auto* processor = new TestCaptureProcessor(log, release);
        std::lock_guard<std::mutex> guard(g_settingsLock);
        g_processor = processor;
        return processor;
    }
    catch (...)
    {
        return nullptr;
    }
}

// Unregisters first, so the control functions can no longer reach the processor, then deletes
// outside the lock because the destructor joins a thread and calls the node.
CAPPROC_EXPORT void DestroyCaptureProcessor(CaptureProcessor* processor)
{
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        if (g_processor == processor)
            g_processor = nullptr;
    }
    delete processor;
}

// Settings for the processor that exists now and for the next one created.
CAPPROC_EXPORT void CapProcTest_Configure(const CAPPROC_TEST_SETTINGS* settings)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settings = *settings;
    if (g_processor)
        g_processor->Configure(*settings);
}

// Gives an all-zero report when no processor exists, so a test has to read it before the processor
// is destroyed.
CAPPROC_EXPORT void CapProcTest_GetReport(CAPPROC_TEST_REPORT* report)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    *report = CAPPROC_TEST_REPORT{};
    if (g_processor)
        g_processor->GetReport(report);
}

CAPPROC_EXPORT uint32_t CapProcTest_GetStartRecords(CAPTURE_PROCESSOR_START_RECORD* records, uint32_t capacity)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_processor ? g_processor->GetStartRecords(records, capacity) : 0;
}
