// ExportCamera: the export job of one recorded camera. Init decides whether the node's own stream
// plugin can produce the output (direct path) or the outside encoder is needed, and declares the
// job's CPU/GPU usage, and takes the output's writer from the table of writers (ExportWriterTable);
// Start prepares the output directory and names, opens the writer and configures the processing
// stream; the file operations place each frame on the output's grid (its file number, its repeats
// across gaps for outputs of one constant rate) and pass it through the writer.
//
// Threads: as ExportDevice. Image sequences are written by several writer threads at once, each
// with its own file; the video file and the encoder feed have one writer.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/ExportFrameSelection.h"
#include "ImageFormat.h"
#include "Node/Export/ExportDevice.h"
#include "Node/Export/ExportFrameSlots.h"
#include "Node/Export/ExportWriter.h"
#include "StreamPlugin.h"

class ExportCamera : public ExportDevice, private StorageReadFilter
{
public:
    // The path decision of Init for a recording format and request (ExportRouteOf), without the stream
    // plugin's opinion (h26xRefused: the plugin refused an H.264/H.265 output or has no estimate for it,
    // or debug option 8 sends such outputs to the outside encoder).
    using Path = ExportRoute;
    static Path Decide(const IMAGE_FORMAT& recorded, const EXPORT_PARAMETERS& parameters, bool h26xRefused);
    // Digits of the frame numbers of an image sequence of `frames` frames.
    static uint32_t NumberWidth(uint64_t frames);
    // Factor of a signed white-balance ratio byte.
    static float RatioFactor(int8_t value);

    ExportCamera(ExportJobOwner* owner, uint32_t slot, uint32_t type, uint32_t number);
    ~ExportCamera() override;

    bool Init(const MEDIA_ID* id, const ClusterTopology* topology, uint64_t first, uint64_t last,
              const EXPORT_PARAMETERS* parameters, _EXPORT_HW_RES_USAGE* usage) override;
    void DeInit() override;
    bool Start() override;
    void* OpenOutputFile(FRAME_DESC* frame) override;
    bool WriteOutputFile(void* handle, FRAME_DESC* frame) override;
    bool CloseOutputFile(void* handle) override;
    bool CloseOutputVideoFile() override;
    bool TerminateExtTool() override;
    bool DiscardOutputFile(FRAME_DESC* frame) override;
    bool RepeatOutput(FRAME_DESC* frame) override;

    bool UsesEncoder() const { return m_bUseEncoder; }
    const CAMERA_STREAM_PARAMETERS& StreamParameters() const { return m_StreamParameters; }
    const char* OutputDirectory() const { return m_szOutputDirectory; }

private:
    // The stream's workers and queues, and the job's writer threads, for the route.
    bool StartDirectExport();
    bool StartEncoderExport();
    // Creates and initialises the processing stream; false after reporting.
    bool InitStream(uint32_t queueDepth, uint32_t outputBuffers, uint32_t workers);
    void ApplyRecordedWhiteBalance();
    void FillStreamGeometry();
    // Opens the writer for the output (its stream settings after the geometry); false after reporting.
    bool OpenWriter();
    uint32_t OutputWidth() const;
    uint32_t OutputHeight() const;
    // Positions the reader on the range's first frame the selection takes, the selection's walk
    // started over; false when the range has nothing to deliver.
    bool PositionReader();
    // The reader's filter (the thread that positions and reads): the selection decides; the place of
    // a frame of a constant-rate output is noted for the writers.
    bool Delivers(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next) override;
    // The number in the name of the frame's file of an image sequence: the first frame's number plus
    // the frame's grid point (at the recorded rate, for a recording without gaps, its own number).
    uint64_t FileNumber(const FRAME_DESC* frame) const;

    IMAGE_FORMAT m_Format{};  // the job's copy: what the stream receives
    CAMERA_STREAM_PARAMETERS m_StreamParameters{};
    bool m_bImageSequence = false;
    bool m_bMonochrome = false;
    bool m_b16Bit = false;
    bool m_bKeepTiming = false;
    bool m_bUseEncoder = false;
    ExportFrameSelection m_Selection;
    // A constant-rate output (encoder, image sequence): frames on the grid, repeated across gaps.
    bool m_bRepeatFrames = false;
    uint64_t m_ullFirstFrameNumber = 0;
    ExportFrameSlots m_Slots;
    std::unique_ptr<ExportWriter> m_pWriter;  // from Init; null: the route has none for the output
};
