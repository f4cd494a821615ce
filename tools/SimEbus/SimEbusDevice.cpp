/*
 * Plays the camera behind a connection, together with the PvDevice calls that drive it. Connecting
 * builds a parameter array over a feature table that outlives the connection. Stream enabling, the
 * open stream and the executed acquisition commands are recorded under m_control, and each time
 * one of these changes, frames are started or stopped to match. Feature changes travel the other
 * way, from the table's listener through the array to its event sinks. Disconnecting must stop the
 * frames and detach the array before the array is destroyed.
 */
#include "SimEbusDevice.h"

#include <algorithm>
#include <cmath>

#include "SimEbusParameters.h"

namespace simebus
{

using Code = PvResult::Code;

SimDevice::SimDevice(const SCENARIO_DEVICE& profile, unsigned index, std::string hostIp,
                     std::shared_ptr<EventQueue> events)
    : m_profile(profile), m_index(index), m_hostIp(std::move(hostIp)), m_events(std::move(events)),
      m_faults(profile.faults)
{
    std::string error;
    m_table.Parse(m_profile.featuresText, &error);  // checked when the scenario was read
    // Runs on the thread that wrote the feature. The lock keeps Disconnect from moving the array
    // away during the post; without an array the new value stays in the table and nobody is
    // notified.
    m_table.SetChangeListener([this](const std::vector<size_t>& features) {
        std::lock_guard<std::mutex> lock(m_arrayMutex);
        if (m_array)
            m_array->Impl()->PostChanges(features);
    });
}

SimDevice::~SimDevice()
{
    // The listener captures this, so it goes first. Disconnect then detaches the array, so no
    // queued event points into it when it is destroyed.
    m_table.SetChangeListener(nullptr);
    Disconnect();
}

bool SimDevice::Fails(const std::string& call)
{
    // Faults may carry a count, as in "disable*1", and calls on several threads can ask at the
    // same time.
    std::lock_guard<std::mutex> lock(m_faultMutex);
    return m_faults.Fails(call);
}

bool SimDevice::SetFailure(const std::string& calls, bool on)
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    return m_faults.Apply(calls, on);
}

PvResult SimDevice::Connect()
{
    std::lock_guard<std::mutex> control(m_control);
    // Tested before the fault, so a second connect gets BUSY without consulting the fault list.
    if (m_connected)
        return Code::BUSY;
    if (Fails("connect"))
        return Code::CANNOT_OPEN;
    // Both hooks capture this. That holds because the device owns the array and destroys it in
    // Disconnect, which its destructor also calls.
    auto impl = std::make_unique<PvGenArrayImpl>(
        &m_table, m_events, [this](const std::string& call) { return Fails(call); },
        [this](const std::string& command) { CommandExecuted(command); }, m_profile.stuckCommands);
    {
        std::lock_guard<std::mutex> lock(m_arrayMutex);
        m_array = MakeParameterArray(std::move(impl));
    }
    m_connected = true;
    return Code::OK;
}

// Moves the array out under the locks but detaches and destroys it after releasing them. Detach
// waits for a running sink call, and a sink that asks this device for something needs m_control or
// m_arrayMutex, so waiting with them held could deadlock. A second call finds no array and skips
// the detach.
void SimDevice::Disconnect()
{
    std::unique_ptr<PvGenParameterArray> array;
    {
        std::lock_guard<std::mutex> control(m_control);
        m_connected = false;
        m_streamEnabled = false;
        m_acquiring = false;
        // With the flags cleared this stops the frames. m_stream stays set, since the stream
        // remains open until CloseStream.
        UpdateStreaming();
        std::lock_guard<std::mutex> lock(m_arrayMutex);
        array = std::move(m_array);
    }
    if (array)
        array->Impl()->Detach();
}

bool SimDevice::Connected()
{
    std::lock_guard<std::mutex> control(m_control);
    return m_connected;
}

// The pointer is borrowed: the device keeps ownership, and Disconnect destroys the array.
PvGenParameterArray* SimDevice::Parameters()
{
    if (Fails("parameters"))
        return nullptr;
    std::lock_guard<std::mutex> lock(m_arrayMutex);
    return m_array.get();
}

unsigned SimDevice::SinkCount()
{
    std::lock_guard<std::mutex> lock(m_arrayMutex);
    return m_array ? m_array->Impl()->SinkCount() : 0;
}

// The first source that applies wins: a "payload" fault gives 0, then the scenario's fixed size,
// then the PayloadSize feature, then the size computed from the image format, or 0 when that
// format is not known.
uint32_t SimDevice::PayloadSize()
{
    if (Fails("payload"))
        return 0;
    if (m_profile.payload)
        return static_cast<uint32_t>(m_profile.payload);
    // Clamped because a plain cast would wrap: 0x100000000 would turn into 0, but is reported as
    // 0xFFFFFFFF, and a negative value as 0.
    if (const size_t payload = m_table.Find("PayloadSize"); payload != FeatureTable::NPOS)
        return static_cast<uint32_t>(std::clamp<int64_t>(m_table.Snapshot(payload).intValue, 0, 0xFFFFFFFF));
    bool known = false;
    const PATTERN_FORMAT format = Format(&known);
    return known ? static_cast<uint32_t>(std::min<uint64_t>(PatternFrameBytes(format), 0xFFFFFFFFu)) : 0;
}

PvResult SimDevice::EnableStream(bool on)
{
    std::lock_guard<std::mutex> control(m_control);
    if (!m_connected)
        return Code::NOT_CONNECTED;
    // A failed call leaves m_streamEnabled alone, so a failing "disable" lets running frames go
    // on.
    if (Fails(on ? "enable" : "disable"))
        return Code::GENERIC_ERROR;
    m_streamEnabled = on;
    UpdateStreaming();
    return Code::OK;
}

// One stream at a time. The pointer is not owned, so the stream has to call CloseStream before it
// goes away. Opening does not require a connection; frames simply wait until the other conditions
// hold.
PvResult SimDevice::OpenStream(PvStreamImpl* stream)
{
    std::lock_guard<std::mutex> control(m_control);
    if (m_stream)
        return Code::BUSY;
    if (Fails("stream"))
        return Code::CANNOT_OPEN;
    m_stream = stream;
    UpdateStreaming();
    return Code::OK;
}

void SimDevice::CloseStream(PvStreamImpl* stream)
{
    std::lock_guard<std::mutex> control(m_control);
    // A stream that was refused with BUSY may still be closed, and that must not stop the one that
    // is open.
    if (m_stream != stream)
        return;
    stream->StopFrames();
    m_stream = nullptr;
}

bool SimDevice::StreamOpen()
{
    std::lock_guard<std::mutex> control(m_control);
    return m_stream != nullptr;
}

void SimDevice::Record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_configurationLog += line + "\n";
}

std::string SimDevice::ConfigurationLog()
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_configurationLog;
}

// Called by the array once the table has accepted a command. It takes m_control, so a command must
// not be executed with that lock held.
void SimDevice::CommandExecuted(const std::string& command)
{
    if (command != "AcquisitionStart" && command != "AcquisitionStop")
        return;
    std::lock_guard<std::mutex> control(m_control);
    m_acquiring = command == "AcquisitionStart";
    UpdateStreaming();
}

// The caller holds m_control. Enabling twice calls StartFrames again with a setup read afresh from
// the features.
void SimDevice::UpdateStreaming()
{
    if (!m_stream)
        return;
    if (m_connected && m_streamEnabled && m_acquiring)
        m_stream->StartFrames(FrameSetup(*m_stream));
    else
        m_stream->StopFrames();
}

PATTERN_FORMAT SimDevice::Format(bool* known)
{
    auto snapshot = [&](const char* name, FEATURE* feature) {
        const size_t index = m_table.Find(name);
        if (index != FeatureTable::NPOS)
            *feature = m_table.Snapshot(index);
        return index != FeatureTable::NPOS;
    };
    PATTERN_FORMAT format;
    FEATURE width, height, pixelFormat;
    // Stands in when PixelFormat is absent or its entry index lies outside the list.
    std::string formatName = "Mono8";
    if (snapshot("PixelFormat", &pixelFormat) && pixelFormat.entry < pixelFormat.entries.size())
        formatName = pixelFormat.entries[pixelFormat.entry].name;
    // Both sides must lie in 1 to 0xFFFFFF, which also makes the casts to unsigned below exact.
    // Otherwise the size keeps its defaults and known becomes false.
    const bool sized = snapshot("Width", &width) && snapshot("Height", &height) && width.intValue > 0 &&
                       height.intValue > 0 && width.intValue <= 0xFFFFFF && height.intValue <= 0xFFFFFF;
    if (sized)
    {
        format.width = static_cast<unsigned>(width.intValue);
        format.height = static_cast<unsigned>(height.intValue);
    }
    *known = PatternFormatFromPixelFormat(formatName, &format) && sized;
    return format;
}

FRAME_SETUP SimDevice::FrameSetup(PvStreamImpl& stream)
{
    FRAME_SETUP setup;
    bool known = false;
    setup.format = Format(&known);
    // This asks for the "payload" fault as well, so that fault also gives the frames a payload of
    // 0.
    setup.payload = PayloadSize();
    if (!known)
    {
        // Bytes of the pattern over the whole payload.
        setup.format = PATTERN_FORMAT{};
        // The payload becomes a single row: 1000 bytes give 1000 x 1, and 0 bytes give 0 x 0.
        setup.format.width = static_cast<unsigned>(std::min<uint64_t>(setup.payload, 0xFFFFFFu));
        setup.format.height = setup.payload ? 1 : 0;
    }
    // The resulting rate is preferred. If it is 0 and AcquisitionFrameRate is 25, 25 is used; if
    // neither is finite and positive, the default of 30 stays.
    for (const char* name : {"ResultingFrameRate", "AcquisitionFrameRate"})
        if (const size_t index = m_table.Find(name); index != FeatureTable::NPOS)
        {
            const double rate = m_table.Snapshot(index).floatValue;
            if (std::isfinite(rate) && rate > 0)
            {
                setup.frameRate = rate;
                break;
            }
        }
    setup.imageErrorEvery = m_profile.imageErrorEvery;
    setup.dropEvery = m_profile.dropEvery;
    setup.frameCount = m_profile.frameCount;
    setup.deviceTimestamps = stream.DeviceTimestampsEffective();
    return setup;
}

}  // namespace simebus

// ---- PvDevice ----

PvDevice* PvDevice::CreateAndConnect(const PvDeviceInfo* info, PvResult* result)
{
    // Lets the code below write a result even when the caller passed none.
    PvResult ignored;
    result = result ? result : &ignored;
    if (!info || !info->Impl() || !info->Impl()->device)
    {
        *result = PvResult::Code::INVALID_PARAMETER;
        return nullptr;
    }
    const std::shared_ptr<simebus::SimDevice>& device = info->Impl()->device;
    *result = device->Connect();
    if (result->IsFailure())
        return nullptr;
    // The record shares ownership, so the device lives as long as this handle. The caller releases
    // the handle with Free.
    auto* impl = new PvDeviceImpl{device, true};
    if (device->Profile().gev)
        return new PvDeviceGEV(impl);
    return new PvDevice(impl);
}

void PvDevice::Free(PvDevice* device)
{
    delete device;
}

PvDevice::~PvDevice()
{
    // Must come before the delete, because it reads m_impl. After an explicit Disconnect it only
    // returns NOT_CONNECTED.
    Disconnect();
    delete m_impl;
}

PvResult PvDevice::Disconnect()
{
    if (!m_impl->connected)
        return PvResult::Code::NOT_CONNECTED;
    // The flag belongs to this handle. Once it is cleared, a repeated call cannot cut a connection
    // that another handle has since made to the same device.
    m_impl->connected = false;
    m_impl->device->Disconnect();
    return PvResult::Code::OK;
}

uint32_t PvDevice::GetPayloadSize()
{
    return m_impl->connected ? m_impl->device->PayloadSize() : 0;
}

PvResult PvDevice::StreamEnable(uint32_t channel)
{
    if (!m_impl->connected)
        return PvResult::Code::NOT_CONNECTED;
    // Channel 0 is the only one; another number is refused without touching the stream state.
    return channel == 0 ? m_impl->device->EnableStream(true) : PvResult(PvResult::Code::INVALID_PARAMETER);
}

PvResult PvDevice::StreamDisable(uint32_t channel)
{
    if (!m_impl->connected)
        return PvResult::Code::NOT_CONNECTED;
    return channel == 0 ? m_impl->device->EnableStream(false) : PvResult(PvResult::Code::INVALID_PARAMETER);
}

PvGenParameterArray* PvDevice::GetParameters()
{
    return m_impl->connected ? m_impl->device->Parameters() : nullptr;
}

PvResult PvDeviceGEV::NegotiatePacketSize(uint32_t channel, uint32_t packetSize)
{
    if (!m_impl->connected)
        return PvResult::Code::NOT_CONNECTED;
    // Recorded before the fault is asked, so a refused negotiation still shows in the log. Calls
    // on a closed handle are not recorded.
    m_impl->device->Record("packetsize " + std::to_string(channel) + " " + std::to_string(packetSize));
    return m_impl->device->Fails("packetsize") ? PvResult(PvResult::Code::GENERIC_ERROR) : PvResult();
}

PvResult PvDeviceGEV::SetStreamDestination(const PvString& ipAddress, uint16_t port, uint32_t channel)
{
    if (!m_impl->connected)
        return PvResult::Code::NOT_CONNECTED;
    m_impl->device->Record("destination " + std::string(ipAddress.GetAscii()) + ":" + std::to_string(port) + " " +
                           std::to_string(channel));
    return m_impl->device->Fails("destination") ? PvResult(PvResult::Code::GENERIC_ERROR) : PvResult();
}
