/*
 * Runs Init and Process as the test's script says and counts what happened. The FakeScript
 * constructor publishes itself in g_current and every FakeStream method reads it there without a
 * null check, so a script has to exist before a stream is used and outlive its last call. One
 * mutex and one condition variable serve both the Init rendezvous and the frame gates, so each
 * wait has a predicate that sorts out wake-ups meant for another waiter.
 */
#include "FakeStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "CallerThreadStream.h"

namespace streamertest
{

namespace
{
FakeScript* g_current = nullptr;
constexpr auto kHeldWait = std::chrono::seconds(10);
constexpr auto kMeetWait = std::chrono::seconds(2);
}  // namespace

class FakeStream final : public CallerThreadStream
{
public:
    bool IsSelfThreaded(IMAGE_FORMAT*, CAMERA_STREAM_PARAMETERS*) override { return g_current->selfThreaded; }
    bool Init(MT_STREAM_CONFIGURATION* configuration) override
    {
        FakeScript& script = *g_current;
        std::unique_lock<std::mutex> lock(script.m_mutex);
        script.m_groupOfPictures = configuration->Parameters->Compression.KeyFramePeriod;
        const size_t call = ++script.m_initCalls;
        script.m_mostInitsAtOnce = std::max(script.m_mostInitsAtOnce, ++script.m_initsUnderWay);
        script.m_changed.notify_all();
        // Tests the peak and not the current number, which drops as soon as the first Init to wake
        // leaves. With meetAtInit 2 the first call waits and the second releases both. After the
        // time limit Init carries on, and MostInitsAtOnce shows the shortfall.
        script.m_changed.wait_for(lock, kMeetWait, [&] { return script.m_mostInitsAtOnce >= script.meetAtInit; });
        --script.m_initsUnderWay;
        const bool ok = !script.refuseInit && call != script.refuseInitCall;
        script.m_initsSucceeded += ok;
        return ok;
    }
    void DeInit() override
    {
        std::lock_guard<std::mutex> lock(g_current->m_mutex);
        ++g_current->m_deInitCalls;
    }
    int GetOutputSize() override { return g_current->outputSize; }
    int Process(FRAME_DESC* in, FRAME_DESC* out) override
    {
        FakeScript& script = *g_current;
        std::unique_lock<std::mutex> lock(script.m_mutex);
        ++script.m_processCalls;
        // Null data marks the end of the stream: it counts as a Process call, but passes no gate
        // and writes no output.
        if (!in->data)
        {
            ++script.m_endOfStream;
            return 1;
        }
        if (script.m_hold.count(in->frameNumber))
        {
            ++script.m_held;
            script.m_changed.notify_all();
            // No time limit here: a held number that is never opened blocks the calling thread for
            // good. Numbers stay in m_open, so opening a gate before its frame arrives also works.
            script.m_changed.wait(lock, [&] { return script.m_open.count(in->frameNumber) != 0; });
        }
        // Checked after the gate, so one frame can be held first and then fail; its output is left
        // unwritten.
        if (script.m_fail.count(in->frameNumber))
            return 0;
        if (out)
        {
            out->frameNumber = in->frameNumber;
            out->timestamp = in->timestamp;
            out->frameSize = out->paddedFrameSize = 8;
            std::memcpy(out->data, &in->frameNumber, sizeof(in->frameNumber));
        }
        return 1;
    }
};

FakeScript::FakeScript()
{
    g_current = this;
}

FakeScript::~FakeScript()
{
    g_current = nullptr;
}

FakeScript* FakeScript::Current()
{
    return g_current;
}

void FakeScript::FailFrames(std::set<uint64_t> numbers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fail = std::move(numbers);
}

void FakeScript::HoldFrames(std::set<uint64_t> numbers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = std::move(numbers);
}

void FakeScript::Open(uint64_t number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(number);
    m_changed.notify_all();
}

bool FakeScript::WaitForHeld(size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_held never goes down, so count means frames held since the script was made, including
    // those already let through.
    return m_changed.wait_for(lock, kHeldWait, [&] { return m_held >= count; });
}

size_t FakeScript::ProcessCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processCalls;
}

size_t FakeScript::EndOfStreamInputs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endOfStream;
}

uint8_t FakeScript::GroupOfPicturesSeenAtInit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_groupOfPictures;
}

size_t FakeScript::InitsSucceeded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initsSucceeded;
}

size_t FakeScript::DeInitCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deInitCalls;
}

size_t FakeScript::MostInitsAtOnce()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostInitsAtOnce;
}

Stream* CreateFakeStream()
{
    return new FakeStream();
}

}  // namespace streamertest
