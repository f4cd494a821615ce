// A scripted plugin Stream for MTStream tests, created through a plain factory function as a plugin's
// CreateStream would be. The script (one per test, FakeScript::Current) decides whether streams are
// self-threaded, which frames fail, and holds frames at gates until the test opens them.
//
// Threads: Process runs on MTStream's workers or the submitting thread; the test thread opens gates
// and reads the records. The script's mutex guards everything in it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "StreamPlugin.h"

namespace streamertest
{

class FakeScript
{
public:
    FakeScript();
    ~FakeScript();
    static FakeScript* Current();

    // Settings, before the stream is initialised.
    bool selfThreaded = false;
    int outputSize = 64;
    bool refuseInit = false;
    // Only the n-th Init call (1-based) refuses; 0: none.
    size_t refuseInitCall = 0;
    // Each Init waits (up to two seconds) until this many Init calls are under way at once.
    size_t meetAtInit = 0;

    // Frames with these numbers fail (Process answers 0).
    void FailFrames(std::set<uint64_t> numbers);
    // Frames with these numbers wait in Process until Open(number).
    void HoldFrames(std::set<uint64_t> numbers);
    void Open(uint64_t number);
    // Waits (bounded) until `count` frames are held at their gates.
    bool WaitForHeld(size_t count);

    // Records.
    size_t ProcessCalls();
    size_t EndOfStreamInputs();
    uint8_t GroupOfPicturesSeenAtInit();
    size_t InitsSucceeded();
    size_t DeInitCalls();
    // Most Init calls under way at the same time.
    size_t MostInitsAtOnce();

private:
    friend class FakeStream;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<uint64_t> m_fail;
    std::set<uint64_t> m_hold;
    std::set<uint64_t> m_open;
    size_t m_held = 0;
    size_t m_processCalls = 0;
    size_t m_endOfStream = 0;
    uint8_t m_groupOfPictures = 0;
    size_t m_initCalls = 0;
    size_t m_initsSucceeded = 0;
    size_t m_initsUnderWay = 0;
    size_t m_mostInitsAtOnce = 0;
    size_t m_deInitCalls = 0;
};

// CREATE_STREAM_FN of the fake plugin.
Stream* CreateFakeStream();

}  // namespace streamertest
