/*
 * Holds one camera's state and produces its images on a thread of its own. Opening fills the state
 * from the profile; StartCapture spawns FrameThread, which calls MakeImage once per frame time.
 * MakeImage fills the next unlocked buffer of the sequence and, while the queue is up, locks that
 * buffer and queues its ID. The methods expect the caller to hold the camera's mutex, which is
 * given up just while the frame thread sleeps or is joined. Sequence and queue name buffers by ID,
 * looked up in `memories` at each use.
 */
#include "SimUEyeCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "PatternGenerator.h"
#include "uEyeApi.h"

namespace simueye
{

// Destroying a joinable std::thread ends the process, so the frame thread must be joined before
// the members go.
Camera::~Camera()
{
    std::unique_lock<std::mutex> lock(mutex);
    StopCapture(lock);
}

// `failures` is not touched, so injected failures that are not used up outlast a reopening.
void Camera::ResetForOpen()
{
    width = profile.width;
    height = profile.height;
    x = y = 0;
    colorMode = profile.colorMode;
    pixelClock = profile.pixelClockRange ? profile.pixelClock.value : FIXED_PIXEL_CLOCK;
    fps = profile.fps;
    exposureMs = 1000.0 / profile.fps / 2;
    gain = profile.gain;
    blackLevel = profile.blackLevel.value;
    gammaOn = false;
    temperature = profile.temperature.value;
    rgbModel = 0;
    testImage = 0;
    trigger = 0;
    triggerDelay = 0;
    memories.clear();
    sequence.clear();
    cursor = 0;
    queueUp = false;
    queue.clear();
    capturing = false;
    lost = false;
    deviceStatus = 0;
    images = 0;
    // A reopened camera starts over: its clock and memory IDs as at power-up, so that what one user
    // of the process saw does not leak into the next.
    clock = TIMESTAMP_START;
    nextMemoryId = 1;
    std::fill(std::begin(detail), std::end(detail), 0u);
    injectedWait.reset();
    // Comes last because it needs size, clock and rate: 1280 x 1024 at 100 MHz takes 0.0131072 s,
    // so a profile rate above about 76.3 is lowered to that.
    FollowTiming();
}

bool Camera::TakeFailure(const std::string& call, int command, int* code)
{
    // The key with the command wins over the bare call name. Without a command the first key is
    // empty and skipped. `code` is written just on a hit.
    for (const std::string& key : {command >= 0 ? call + ":" + std::to_string(command) : std::string(), call})
    {
        const auto found = key.empty() ? failures.end() : failures.find(key);
        if (found == failures.end())
            continue;
        *code = found->second.code;
        // An entry with one use remaining drops to 0 here and is erased, so it does not answer a
        // second call.
        if (found->second.remaining != NO_COUNT_LIMIT && --found->second.remaining == 0)
            failures.erase(found);
        return true;
    }
    return false;
}

double Camera::ShortestFrameTime() const
{
    return double(width) * double(height) / (double(pixelClock) * 1e6);
}

void Camera::FollowTiming()
{
    const double fastest = 1.0 / ShortestFrameTime();
    const double slowest = 1.0 / LONGEST_FRAME_TIME;
    // The rate is settled before the exposure, whose upper limit derives from it. The inner max
    // keeps the clamp's bounds in order when even the shortest frame time exceeds the longest one
    // allowed.
    fps = std::clamp(fps, slowest, std::max(slowest, fastest));
    exposureMs = std::clamp(exposureMs, SHORTEST_EXPOSURE_MS, LongestExposureMs());
}

// Matches the start address exactly. The result points into a vector, so it must not be kept once
// `memories` changes.
Memory* Camera::FindMemory(const char* data)
{
    for (Memory& memory : memories)
        if (memory.data == data)
            return &memory;
    return nullptr;
}

Memory* Camera::FindMemoryId(int id)
{
    for (Memory& memory : memories)
        if (memory.id == id)
            return &memory;
    return nullptr;
}

void Camera::CloseQueue()
{
    for (int id : queue)
        if (Memory* memory = FindMemoryId(id))
            memory->locked = false;
    queue.clear();
    queueUp = false;
    imageReady.notify_all();
}

void Camera::StartCapture()
{
    capturing = true;
    if (!m_frameThread.joinable())
        m_frameThread = std::thread(&Camera::FrameThread, this);
}

void Camera::StopCapture(std::unique_lock<std::mutex>& lock)
{
    capturing = false;
    frameClock.notify_all();
    // Moving the thread out under the lock leaves the member empty, so a second caller arriving
    // during the join returns instead of joining twice.
    std::thread thread = std::move(m_frameThread);
    if (!thread.joinable())
        return;
    // The frame thread needs the mutex to wake and see `capturing` false; joining with it held
    // would deadlock.
    lock.unlock();
    thread.join();
    lock.lock();
}

void Camera::Close(std::unique_lock<std::mutex>& lock)
{
    // The thread stops first, since the lock is released meanwhile and it may still be filling a
    // buffer. The queue closes before the memories go because it looks them up to unlock them.
    StopCapture(lock);
    CloseQueue();
    memories.clear();
    sequence.clear();
    open = false;
}

void Camera::FrameThread()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point next = Clock::now();
    while (capturing && !lost)
    {
        // The first deadline is the present, so the first image comes at once. Sleeping releases
        // the mutex to the API calls.
        if (frameClock.wait_until(lock, next, [&] { return !capturing; }))
            break;
        MakeImage();
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
        // After a long stall the images are not made up in a burst.
        const Clock::time_point now = Clock::now();
        // Smaller delays are caught up: at 25 fps a lag of 0.4 s is followed by about ten images
        // without a pause.
        if (now - next > std::chrono::seconds(1))
            next = now;
    }
}

void Camera::MakeImage()
{
    // Number and clock advance even when no buffer is free, so a lost image shows as a gap. At 25
    // fps the clock grows by 400,000 per image.
    const uint64_t frame = images++;
    const uint64_t timestamp = clock;
    clock += static_cast<uint64_t>(std::llround(1e7 / fps));

    Memory* target = nullptr;
    for (size_t tried = 0; tried < sequence.size() && !target; ++tried)
    {
        const size_t position = (cursor + tried) % sequence.size();
        Memory* memory = FindMemoryId(sequence[position]);
        if (memory && !memory->locked)
        {
            target = memory;
            // May equal the sequence's size; the modulo above wraps it on the next search.
            cursor = position + 1;
        }
    }
    if (!target)
        ++detail[IS_CAP_STATUS_API_NO_DEST_MEM];
    else
    {
        const int bits = ColorModeBits(colorMode);
        PATTERN_FORMAT format;
        format.width = static_cast<unsigned>(width);
        format.height = static_cast<unsigned>(height);
        format.bits = static_cast<unsigned>(bits);
        format.layout = bits == 8 ? SampleLayout::Bits8 : SampleLayout::Container16;
        FillPattern(format, frame, reinterpret_cast<uint8_t*>(target->data), target->Bytes());
        target->written = true;
        target->frame = frame;
        target->timestamp = timestamp;
        // Without the queue buffers stay unlocked and are overwritten in turn.
        if (queueUp)
        {
            target->locked = true;
            queue.push_back(target->id);
            imageReady.notify_all();
        }
    }
    // Checked after delivery: with a limit of 10 the tenth image is still stored and queued, then
    // the connection drops.
    if (profile.loseConnectionAfter != 0 && images >= profile.loseConnectionAfter)
    {
        lost = true;
        deviceStatus = STATUS_CONNECTION_LOST;
        imageReady.notify_all();
    }
}

}  // namespace simueye
