// The part every stream of the tests and benchmarks shares: a plugin Stream that works on the
// caller's thread and takes any parameters. Process and GetOutputSize are each one's own.
#pragma once

#include "StreamPlugin.h"

class CallerThreadStream : public Stream
{
public:
    bool IsSelfThreaded(IMAGE_FORMAT*, CAMERA_STREAM_PARAMETERS*) override { return false; }
    bool Init(MT_STREAM_CONFIGURATION*) override { return true; }
    void DeInit() override {}
    int CheckParameters(CAMERA_STREAM_PARAMETERS*) override { return 0; }
    bool SetParameters(CAMERA_STREAM_PARAMETERS*) override { return true; }
    void WaitForIdle(unsigned) override {}
    void ReleaseOutput(FRAME_DESC*) override {}
};
