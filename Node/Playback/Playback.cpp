/*
 * Plays a stored recording: Start reads its topology from storage and creates a player for each
 * camera this node can play, and ProcessRequest routes client requests to those players by device
 * number. A player's slot is its number's offset from the first number of its type, so creation
 * and lookup must derive the same node and range from the stored media ID and topology. A request
 * without a player is answered with a last-frame marker. Ending a playback destroys the players
 * before the topology they were started with.
 */
#include "Node/Playback/Playback.h"

#include <atomic>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Playback/PlaybackCamera.h"
#include "Node/StartStopLock.h"
#include "Node/Storage/Storage.h"
#include "StreamPlugin.h"
#include "sysport/sysport.h"

Playback g_Playback;

namespace
{

const char* TypeWord(uint32_t type)
{
    return type == CAPTURE_DEVICE_TYPE__CAMERA ? "Camera" : "Sensor";
}

}  // namespace

void Playback::SetPacketSink(PacketSink sink)
{
    PlaybackDevice::SetPacketSink(sink);
}

Playback::Playback() = default;
Playback::~Playback() = default;

bool Playback::Init()
{
    DestroyDevices();  // none, unless a playback was left running
    // The recording reader counts only frames that decode; playback owns the decoders.
    StorageRead::SetDecodeCheck(PlaybackCamera::FirstFrameDecodes);
    return true;
}

void Playback::DeInit()
{
    // Undoes Init's hook first; the topology goes last because the cameras were started with a raw
    // pointer to it.
    StorageRead::SetDecodeCheck(nullptr);
    DestroyDevices();
    m_pTopology.reset();
}

bool Playback::Start(const MEDIA_ID* id)
{
    StartStopLock lock;
    // Kept as a copy because FindDevice needs the location for every later request.
    m_Id = *id;
    m_pTopology.reset();
    ClusterTopology* topology = nullptr;
    const bool found = g_Storage.Media_GetInfo(&m_Id, nullptr, nullptr, &topology);
    // Takes ownership of whatever the call handed out, even when it returned false.
    m_pTopology.reset(topology);
    if (found && m_pTopology)
        CreateDevices(g_Config.GetLocalNodeID());
    else if (g_LastErrorCode == ERROR_CODE__NONE)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Playback: Cannot open the recording");
    // Entered even when the recording could not be opened: the result and the error tell the
    // client, requests then find no player, and Stop leads back to IDLE.
    SetState(PLAYBACK);
    NotifyStatus();
    return found;
}

void Playback::CreateDevices(uint32_t nodeID)
{
    const ClusterTopology& topology = *m_pTopology;
    // A general-storage recording on a single-node setup is played whole, whichever node recorded
    // a device: the range then starts at node 1's first number and takes its length from column 0.
    // With first number 1 and a count of 8, cameras 1 to 8 play here.
    const bool everyDevice = m_Id.location == MEDIA_LOCATION__GENERAL_STORAGE && g_Config.GetNodeCount() == 1;
    for (uint32_t type = 0; type < static_cast<uint32_t>(topology.GetDeviceTypeCount()); ++type)
    {
        if (type > 1)
        {
            Log(LOG_LEVEL_ERROR, "Playback: Skipping unsupported device type (%u)", type);
            continue;
        }
        const uint32_t column = everyDevice ? 0 : nodeID;
        if (!everyDevice && nodeID > topology.GetNodeCount())
            continue;
        const uint32_t first = topology.GetFirstDeviceID(type, everyDevice ? 1 : nodeID);
        const uint32_t count = topology.GetDeviceCount(type, column);
        for (uint32_t j = 0; j < count; ++j)
        {
            // NoID is passed on unchanged, since adding j would turn it into a number that looks
            // real.
            const uint32_t number = first == ClusterTopology::NoID ? first : first + j;
            if (type == CAPTURE_DEVICE_TYPE__SENSOR)
            {
                Log(LOG_LEVEL_ERROR, "Playback: Failed to initialize playback for device type %s", TypeWord(type));
                continue;
            }
            // Skips instead of ending the loop, so that each device left out gets its own log
            // line.
            if (j >= MaxDevicesPerType)
            {
                Log(LOG_LEVEL_ERROR, "Playback: %s %u is not played (at most %u devices of a type)", TypeWord(type),
                    number, MaxDevicesPerType);
                continue;
            }
            auto camera = std::make_unique<PlaybackCamera>();
            if (!camera->Start(&m_Id, m_pTopology.get(), CAPTURE_DEVICE_TYPE__CAMERA, number))
            {
                Log(LOG_LEVEL_ERROR, "Playback: Failed to initialize playback of %s %u", TypeWord(type), number);
                camera->Stop();
                continue;
            }
            m_Devices[type][j] = std::move(camera);
        }
    }
}

PlaybackDevice* Playback::FindDevice(uint32_t type, uint32_t number) const
{
    if (type >= DeviceTypes)
        return nullptr;
    // Must stay the same choice as in CreateDevices, or numbers would map to the wrong slots.
    const bool everyDevice = m_Id.location == MEDIA_LOCATION__GENERAL_STORAGE && g_Config.GetNodeCount() == 1;
    const uint32_t node = everyDevice ? 1 : g_Config.GetLocalNodeID();
    if (!m_pTopology || type >= static_cast<uint32_t>(m_pTopology->GetDeviceTypeCount()))
        return nullptr;
    const uint32_t first = m_pTopology->GetFirstDeviceID(type, node);
    const uint32_t count = m_pTopology->GetDeviceCount(type, everyDevice ? 0 : node);
    // The sum is taken in 64 bits so that it cannot wrap. With first 5 and count 4, numbers 5 to 8
    // pass, and 8 gives index 3.
    if (first == ClusterTopology::NoID || number < first || uint64_t(number) >= uint64_t(first) + count)
        return nullptr;
    const uint32_t index = number - first;
    return index < MaxDevicesPerType ? m_Devices[type][index].get() : nullptr;
}

void Playback::ProcessRequest(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, uint64_t requestId, uint64_t start,
                              uint64_t end, uint64_t step, const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t flags)
{
    _PLAYBACK_REQUEST request{};
    request.requestId = requestId;
    // Copied for cancel and update requests too, so parameters must never be null.
    request.parameters = *parameters;
    request.start = start;
    request.end = end;
    request.step = step;
    request.flags = flags;
    PlaybackDevice* device = FindDevice(type, deviceNumber);
    if (!device)
    {
        // Passes this object as the packet's context, the same one Stop gives to EndPacketWaits.
        PlaybackDevice::_SendLastFrameMarker(type, deviceNumber, requestId, this);
        return;
    }
    // Cancel wins when both flags are set; a request with neither is queued as a new one.
    if (flags & PLAYBACK_FLAG_CANCEL)
        device->CancelRequest(requestId);
    else if (flags & PLAYBACK_FLAG_UPDATE)
        device->UpdateSpeed(&request);
    else
    {
        // The stream plugin refuses such a stream and the frames come as the placeholder picture: the
        // reply says why, since the stream is made later on the device's thread.
        const char* refusal = nullptr;
        // Only reports: the request is still queued below.
        if ((flags & PLAYBACK_FLAG_CREATE_STREAM) && !StreamClientOutput(parameters->clientBytes, &refusal))
            ReportError(ERROR_CODE__DEVICE_FAILURE, "%s %u: The client bytes of playback request %llu are refused: %s",
                        TypeWord(type), deviceNumber, static_cast<unsigned long long>(requestId), refusal);
        device->EnqueueRequest(&request);
    }
}

void Playback::DestroyDevices()
{
    // Two passes, so that no player is freed while another is still running; empty slots are
    // skipped.
    for (auto& row : m_Devices)
        for (std::unique_ptr<PlaybackDevice>& device : row)
            if (device)
                device->Stop();
    for (auto& row : m_Devices)
        for (std::unique_ptr<PlaybackDevice>& device : row)
            device.reset();
}

void Playback::Stop()
{
    StartStopLock lock;
    DestroyDevices();
    // The end packets of requests for cameras not held here wait on nobody now.
    PlaybackDevice::EndPacketWaits(this);
    m_pTopology.reset();
    // Leaves any other state alone, so that stopping does not cover an ERROR or OFFLINE state with
    // IDLE.
    if (g_pStatus && g_pStatus->GetState() == PLAYBACK)
        SetState(IDLE);
    NotifyStatus();
}
