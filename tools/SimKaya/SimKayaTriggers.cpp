// The event thread's work of System: aux-data records, change notifications, and the frames that the
// grabber timers, the clock-in lines and free-running cameras cause. Everything here runs with the
// mutex held and only collects; the pixels and the callbacks run afterwards without it.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "FeatureTable.h"
#include "PatternGenerator.h"
#include "SimKayaSystem.h"

namespace simkaya
{

namespace
{

// Ticks one running timer may catch up with in one pass before it starts anew.
constexpr unsigned kCatchUpLimit = 1000;
// Frame rate of a free-running camera without a usable AcquisitionFrameRate.
constexpr double kDefaultFrameRate = 30.0;

uint64_t Nanoseconds(Clock::time_point time)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

bool TriggeredByGrabber(const Camera& camera)
{
    return camera.GrabberEnum("CameraTriggerMode") == "On";
}

double FreeRunRate(const Camera& camera)
{
    const size_t feature = camera.Table().Find("AcquisitionFrameRate");
    const double rate = feature == ::FeatureTable::NPOS ? 0.0 : camera.Table().Snapshot(feature).floatValue;
    return rate > 0.0 && std::isfinite(rate) ? rate : kDefaultFrameRate;
}

Clock::time_point FreeRunTick(const Camera& camera, uint64_t tick)
{
    const double nanoseconds = 1e9 / camera.freeRunRate * double(tick);
    return camera.freeRunOrigin +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(nanoseconds));
}

}  // namespace

// One tick followed through the signals it drives; each (grabber, signal) is taken once, so that
// signals that drive each other end.
struct System::Propagation
{
    Clock::time_point time;
    Work* work;
    std::set<std::pair<const Grabber*, std::string>> seen;
};

bool System::NextDeadline(Clock::time_point* when) const
{
    bool any = false;
    for (const auto& grabber : m_grabbers)
    {
        if (!grabber->handle)
            continue;
        Clock::time_point next;
        if (grabber->NextTick(&next) && (!any || next < *when))
        {
            *when = next;
            any = true;
        }
        for (unsigned i = 0; i < grabber->CameraCount(); ++i)
        {
            const Camera& camera = *grabber->CameraAt(i);
            if (!camera.started || TriggeredByGrabber(camera))
                continue;
            // A camera just started has no rate yet: it is looked at at once.
            const Clock::time_point due =
                camera.freeRunRate > 0 ? FreeRunTick(camera, camera.freeRunTicks + 1) : Clock::now();
            if (!any || due < *when)
                *when = due;
            any = true;
        }
    }
    return any;
}

void System::CollectAux(Work* work)
{
    while (!m_events.empty())
    {
        const AuxEvent event = m_events.front();
        m_events.pop_front();
        Grabber* grabber = Device(event.device);
        if (!grabber || grabber->handle != event.handle)
            continue;
        for (const AuxCallback& callback : grabber->auxCallbacks)
            work->push_back([callback, data = event.data]() mutable { callback.function(&data, callback.context); });
    }
}

void System::CollectChanges(Work* work)
{
    for (const auto& grabber : m_grabbers)
        for (unsigned i = 0; i < grabber->CameraCount(); ++i)
        {
            Camera& camera = *grabber->CameraAt(i);
            const std::vector<size_t> changes = camera.TakeChanges();
            if (!camera.open || !camera.parameterCallback)
                continue;
            for (size_t feature : changes)
            {
                // Shared: the descriptor points into the definition, which must stay where it is.
                auto definition = std::make_shared<Definition>(camera.ChangeDefinition(feature));
                work->push_back([callback = camera.parameterCallback, context = camera.parameterContext, definition] {
                    callback(context, definition->Descriptor(), 0);
                });
            }
        }
}

void System::LineEdge(unsigned device, const std::string& line)
{
    m_edges.push_back({device, line, Clock::now()});
    Wake();
}

void System::CollectFrames(Clock::time_point now, Work* work)
{
    while (!m_edges.empty())
    {
        const LineEvent edge = m_edges.front();
        m_edges.pop_front();
        Grabber* grabber = Device(edge.device);
        if (!grabber || !grabber->handle)
            continue;
        Propagation propagation{edge.time, work, {}};
        Signal(*grabber, edge.line, &propagation);
    }
    for (const auto& grabber : m_grabbers)
    {
        if (!grabber->handle)
            continue;
        for (const TimerTick& tick : grabber->TakeDueTicks(now, kCatchUpLimit))
        {
            Propagation propagation{tick.time, work, {}};
            Signal(*grabber, "KY_TIMER_ACTIVE_" + std::to_string(tick.timer), &propagation);
        }
        for (unsigned i = 0; i < grabber->CameraCount(); ++i)
            FreeRun(*grabber->CameraAt(i), now, work);
    }
}

void System::Signal(Grabber& grabber, const std::string& signal, Propagation* propagation)
{
    if (!propagation->seen.insert({&grabber, signal}).second)
        return;
    // Timers triggered by the signal tick once; their outputs drive what they are routed to.
    for (unsigned timer : grabber.TimersTriggeredBy(signal))
        Signal(grabber, "KY_TIMER_ACTIVE_" + std::to_string(timer), propagation);
    for (unsigned i = 0; i < grabber.CameraCount(); ++i)
    {
        Camera& camera = *grabber.CameraAt(i);
        if (camera.started && TriggeredByGrabber(camera) && camera.GrabberEnum("CameraTriggerSource") == signal)
            CameraFrame(camera, propagation->time, propagation->work);
    }
    // Through the synchronisation module into every grabber's clock-in line.
    if (m_loopback && grabber.LineDrivenBy(grabber.Profile().syncOut, signal))
        for (const auto& other : m_grabbers)
            if (other->handle && other->LineIsInput(other->Profile().syncIn))
                Signal(*other, other->Profile().syncIn, propagation);
}

void System::FreeRun(Camera& camera, Clock::time_point now, Work* work)
{
    if (!camera.started || TriggeredByGrabber(camera))
        return;
    const double rate = FreeRunRate(camera);
    if (rate != camera.freeRunRate)
    {
        // A new rate counts from the last frame (or the start).
        if (camera.freeRunRate > 0)
            camera.freeRunOrigin = FreeRunTick(camera, camera.freeRunTicks);
        camera.freeRunRate = rate;
        camera.freeRunTicks = 0;
    }
    for (unsigned count = 0; camera.started; ++count)
    {
        const Clock::time_point due = FreeRunTick(camera, camera.freeRunTicks + 1);
        if (due > now)
            return;
        if (count == kCatchUpLimit)
        {
            camera.freeRunOrigin = now;
            camera.freeRunTicks = 0;
            return;
        }
        ++camera.freeRunTicks;
        CameraFrame(camera, due, work);
    }
}

void System::CameraFrame(Camera& camera, Clock::time_point time, Work* work)
{
    if (!camera.started || !camera.running)
        return;
    camera.SetGrabberInt("RXFrameCounter", camera.GrabberInt("RXFrameCounter") + 1);
    Stream& stream = *camera.running;
    if (stream.current < 0)
    {
        if (stream.queue.empty())
        {
            // The camera sent the frame all the same: its pattern moves on.
            camera.SetGrabberInt("DropFrameCounter", camera.GrabberInt("DropFrameCounter") + 1);
            ++camera.framesSent;
            return;
        }
        stream.current = static_cast<int>(stream.queue.front());
        stream.queue.pop_front();
        stream.segment = 0;
    }
    StreamBuffer& buffer = stream.buffers[static_cast<size_t>(stream.current)];
    if (stream.segment == 0)
        buffer.timestamp = Nanoseconds(time);
    const FrameGeometry geometry = camera.geometry;
    uint8_t* out = buffer.data + uint64_t(stream.segment) * geometry.frameBytes;
    work->push_back(
        [out, geometry, frame = camera.framesSent] { FillPattern(geometry.pattern, frame, out, geometry.frameBytes); });
    ++camera.framesSent;
    if (++stream.segment == geometry.segments)
    {
        if (stream.callback)
            work->push_back([callback = stream.callback, context = stream.context, handle = buffer.handle] {
                callback(handle, context);
            });
        stream.current = -1;
        stream.segment = 0;
    }
    if (camera.framesLeft > 0 && --camera.framesLeft == 0)
    {
        camera.started = false;
        camera.running = nullptr;
    }
}

}  // namespace simkaya
