// ExportMp4Writer: the node's own MP4 file of the stream plugin's JPEG, H.264 or H.265 frames. The
// file is opened at the first frame with room for the container's header; every frame is appended as
// it comes, its size and timestamp kept; at the end the container's tables go after the frames and
// its header before them. Frames are timed as recorded (the container places them), each held once.
// A file that cannot be finished is removed whole: a cut video file is no video.
//
// Threads: as ExportWriter; the frame calls and Finish on the job's one writer thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "Node/Export/ExportWriter.h"

class MediaContainer_MP4;

class ExportMp4Writer : public ExportWriter
{
public:
    ExportMp4Writer();
    // A file not finished is closed (a writer that failed).
    ~ExportMp4Writer() override;

    bool Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream) override;
    void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) override;
    bool WriteFrame(void* output, const FRAME_DESC& frame) override;
    bool CloseFrame(void*) override { return true; }
    // The whole file goes: a cut video file is no video.
    bool DiscardFrame(uint64_t fileNumber) override;
    // Each frame is held once, at its time.
    bool RepeatFrame(uint64_t, uint64_t, const FRAME_DESC&, uint64_t*) override { return true; }
    bool Finish() override;

private:
    static constexpr size_t PathSize = 2048 + 128;
    void Path(char* path, size_t size) const;
    void CloseUnfinished();

    EXPORT_WRITER_FORMAT m_Format;
    const CAMERA_STREAM_PARAMETERS* m_pStream = nullptr;  // the job's, set up before the first frame
    void* m_hFile = nullptr;
    std::unique_ptr<MediaContainer_MP4> m_pContainer;
    uint64_t m_ullPayloadBytes = 0;
    std::deque<uint32_t> m_FrameSizes;       // each frame's bytes, in file order
    std::deque<uint64_t> m_FrameTimestamps;  // and its presentation timestamp
};
