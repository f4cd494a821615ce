// MediaIdGuids: the identities of a MEDIA_ID as aligned copies.
#pragma once

#include "CtrlProtocol.h"

// The identities of a MEDIA_ID copied out of the packed record, where they may lie unaligned, so that
// they can be passed by pointer.
struct MediaIdGuids
{
    explicit MediaIdGuids(const MEDIA_ID& id) : media(id.media), recording(id.recording), scene(id.scene) {}
    GUID media;
    GUID recording;
    GUID scene;
};
