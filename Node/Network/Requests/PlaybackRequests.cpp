// Requests the playback carries out.
#include "Node/Network/Requests/Requests.h"
#include "Node/Playback/Playback.h"

namespace requests
{

bool StartPlayback(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot start playback - busy");
    const MEDIA_ID id = Body<MEDIA_ID>(request.body);
    g_Playback.Start(&id);
    return true;
}

bool GetPlaybackData(const NodeRequest& request)
{
    if (request.state != PLAYBACK)
        return Refuse("Cannot control playback - not playing");
    // The division drops an incomplete tail: a body of two and a half records gives two requests,
    // and a body shorter than one record gives none.
    const uint32_t count = request.size / sizeof(CTRL_PACKET__PLAYBACK_REQUEST);
    for (uint32_t i = 0; i < count; ++i)
    {
        // Each record is copied out of the packed body, so the parameters pointer passed on is
        // valid for this pass of the loop only.
        const CTRL_PACKET__PLAYBACK_REQUEST get = Body<CTRL_PACKET__PLAYBACK_REQUEST>(
            static_cast<const uint8_t*>(request.body) + i * sizeof(CTRL_PACKET__PLAYBACK_REQUEST));
        g_Playback.ProcessRequest(static_cast<CAPTURE_DEVICE_TYPE>(get.deviceType), get.deviceNumber, get.requestId,
                                  get.start, get.end, get.step, &get.parameters, get.flags);
    }
    return true;
}

// Stopping an idle node is only logged, while any other state than playback is refused with a
// reported error.
bool StopPlayback(const NodeRequest& request)
{
    if (request.state == PLAYBACK)
    {
        g_Playback.Stop();
        return true;
    }
    if (request.state == IDLE)
        return Ignore(LOG_LEVEL_DETAIL, "Ignoring - not playing");
    return Refuse("Cannot stop playback - not playing");
}

}  // namespace requests
