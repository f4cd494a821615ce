// ExportEncoderFeed: the outputs the node's pipeline cannot make, written by the outside encoder
// (FFMpegExport): Open starts the encoder with the output's command and sets up the stream to convert
// each frame, at the recorded size, to the raw layout the encoder was told of; each frame is sent to
// the encoder's connection as it comes (the connection is the output the frame goes to), and a
// frame repeated across a gap is the same buffer sent again. Close waits for the encoder and judges
// it; what a failed encoder wrote goes (FFMpegExport).
//
// Threads: as ExportWriter; the frame calls on the job's one writer thread, which keeps the frames in
// order on the connection.
#pragma once

#include <cstdint>

#include "Node/Export/ExportWriter.h"
#include "Node/Export/FFMpegExport.h"

class ExportEncoderFeed : public ExportWriter
{
public:
    bool Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream) override;
    // The encoder's connection while the encoder runs.
    void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) override;
    bool WriteFrame(void* output, const FRAME_DESC& frame) override;
    bool CloseFrame(void*) override { return true; }
    // The encoder removes what it wrote when it fails (Close).
    bool DiscardFrame(uint64_t) override { return false; }
    bool RepeatFrame(uint64_t fileNumber, uint64_t repeats, const FRAME_DESC& frame, uint64_t* repeated) override;
    bool Close(bool stopped) override;

private:
    uint32_t m_uiDeviceNumber = 0;
    const std::atomic<bool>* m_pStop = nullptr;
    uint64_t m_ullFrameBytes = 0;  // one raw frame as the encoder reads it
    FFMpegExport m_Encoder;
};
