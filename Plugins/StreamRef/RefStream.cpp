/*
 * Turns the input frames of one camera stream into the output its StreamPlan asks for: pictures,
 * raw samples, JPEG images, copies or encoded video. Init and SetParameters build the plan and set
 * up the stages and codecs for it. Process then either does the work in the caller's thread
 * through ProduceOutput, or hands the frame to m_engine, whose side of the work is HandleInput
 * and, for video, EncodeVideo and DeliverPackets. m_lock guards the plan, the stages and the
 * codecs, and is let go before buffers are acquired or delivered. Init must succeed before Process
 * takes frames, and DeInit ends the stream.
 */
#include "RefStream.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <thread>

#include "StreamRefLog.h"
#include "TestHooks.h"

namespace
{

constexpr uint8_t JPEG_KEY_FRAME_PERIOD = 1;
constexpr uint8_t VIDEO_KEY_FRAME_PERIOD = 10;
constexpr uint8_t OUTPUT_BIT_DEPTH = 8;
// Also the length of the rings m_timestamps and m_frameNumbers, so raising it lets more pictures
// wait at the cost of larger rings.
constexpr size_t ENCODER_DELAY_LIMIT = 512;  // pictures inside the encoder at most
constexpr unsigned MIN_SELF_THREADED_OUTPUTS = 2;
constexpr unsigned FAKE_B_OUTPUTS = 4;

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time cannot give a negative or huge duration
// to ApplySlowDown.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Number, time and span come from the input; the two sizes are equal because no padding is added.
// A bytes of 0 marks an output with nothing to store.
void SetOutputFields(const FRAME_DESC& in, FRAME_DESC* out, size_t bytes)
{
    out->frameNumber = in.frameNumber;
    out->timestamp = in.timestamp;
    out->timeSpan = in.timeSpan;
    out->framesInBuffer = 1;
    out->frameSize = static_cast<uint32_t>(bytes);
    out->paddedFrameSize = static_cast<uint32_t>(bytes);
}

}  // namespace

// The seed comes from the object's address, so streams alive together usually draw different test
// delays. The shift drops low bits that alignment tends to leave zero.
RefStream::RefStream() : m_random(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 4)) {}

RefStream::~RefStream()
{
    DeInit();
}

// Adds the test hooks' veto to BuildStreamPlan: one stage bit shared with RefusedStages is enough
// to refuse. On false, reason holds the text for the log.
bool RefStream::PlanFor(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan,
                        std::string* reason) const
{
    if (!BuildStreamPlan(format, params, plan, reason))
        return false;
    if ((plan->stages & m_hooks.RefusedStages) != 0)
    {
        *reason = "stage refused by the test hooks";
        return false;
    }
    return true;
}

// Answers from the arguments and the current hooks, not from a stream's state. Init decides the
// same way, so the two conditions must change together. With ForceSelfThreaded the answer is true
// even for a format that Init would refuse.
bool RefStream::IsSelfThreaded(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    if (!format || !parameters)
        return false;
    if (CurrentTestHooks().ForceSelfThreaded)
        return true;
    StreamPlan plan;
    std::string reason;
    return BuildStreamPlan(*format, *parameters, &plan, &reason) && plan.work == OutputWork::VideoEncode;
}

// Sets up what the plan needs and leaves the rest alone. Callers hold m_lock and assign m_plan
// only after this returns, because the decoder test below compares the new plan with the old one.
bool RefStream::Configure(const StreamPlan& plan, std::string* reason)
{
    if (!m_stages.Configure(plan))
    {
        *reason = "out of memory for the pixel stages";
        return false;
    }
    // An encoder that reads the input frame itself needs no picture of its own.
    const bool readsFrame =
        m_stages.FrameIsPicture() || (plan.work == OutputWork::VideoEncode && m_stages.BayerGoesToYuv420());
    const bool compresses = plan.work == OutputWork::JpegEncode || plan.work == OutputWork::VideoEncode;
    // Only encoders read m_picture; other work writes straight into the output buffer. Bayer that
    // goes directly to YUV420P saves the buffer for video alone: a JPEG of the same frame still
    // needs the RGBX picture.
    const size_t pictureBytes = compresses && !readsFrame ? plan.pictureBytes : 0;
    if (pictureBytes != m_pictureBytes)
    {
        m_picture.reset(pictureBytes ? new (std::nothrow) uint8_t[pictureBytes] : nullptr);
        // The size stays 0 after a failed allocation, so the next call tries again instead of
        // taking a null buffer for one of the right size.
        m_pictureBytes = m_picture ? pictureBytes : 0;
        if (pictureBytes && !m_picture)
        {
            *reason = "out of memory for the picture";
            return false;
        }
    }
    if (plan.work == OutputWork::JpegEncode && !m_jpegEncoder.Configure(plan))
    {
        *reason = "out of memory for the JPEG encoder";
        return false;
    }
    // Compressed input is decoded only when a picture is wanted; PassThrough copies the same bytes
    // without a decoder.
    if (plan.work == OutputWork::Picture && plan.input == InputKind::Jpeg && !m_jpegDecoder.Configure(plan))
    {
        *reason = "out of memory for the JPEG decoder";
        return false;
    }
    if (plan.work == OutputWork::Picture && plan.input == InputKind::Video)
    {
        // An open decoder holds the reference pictures that later frames build on. With the same
        // codec and codec data it is kept, so a change of crop or scale in mid-stream does not
        // have to wait for a key frame.
        const bool sameCodec =
            m_plan.input == InputKind::Video && m_plan.format.Compression == plan.format.Compression &&
            std::memcmp(&m_plan.params.CodecInfo, &plan.params.CodecInfo, sizeof(COMPRESSION_CODEC_INFO)) == 0;
        if ((!m_initialized.load() || !sameCodec) && !m_decoder.Open(plan, reason))
            return false;
    }
    return true;
}

// Tells the caller what the stream will produce. Each value also goes into m_plan.params, from
// which SetParameters carries the key frame period over to later plans. Must follow
// m_encoder.Open, which fills in the CodecInfo copied at the end.
void RefStream::WriteInitResults(CAMERA_STREAM_PARAMETERS* parameters)
{
    // A preview stream's bytes 24-47 are the client's: never written.
    if (parameters->PreviewStream == 1 || !IsCodecOutput(m_plan.outputType) || m_plan.work == OutputWork::PassThrough)
        return;
    const uint8_t period = m_plan.outputType == STREAM_OUTPUT_JPEG ? JPEG_KEY_FRAME_PERIOD : VIDEO_KEY_FRAME_PERIOD;
    parameters->Compression.KeyFramePeriod = period;
    m_plan.params.Compression.KeyFramePeriod = period;
    if (parameters->CompressionStream == 1)
    {
        // Readers of recordings take these two bytes as the colour flag and the bit depth.
        const uint8_t colour = m_plan.layout == PictureLayout::Gray ? 0 : 1;
        parameters->Compression.QualityClass = m_plan.params.Compression.QualityClass = colour;
        parameters->Compression.Option = m_plan.params.Compression.Option = OUTPUT_BIT_DEPTH;
    }
    if (m_plan.work == OutputWork::VideoEncode)
        std::memcpy(&parameters->CodecInfo, &m_plan.params.CodecInfo, sizeof(COMPRESSION_CODEC_INFO));
}

// Replaces the held block by one of the given size; 0 just releases it. The old block goes first,
// so the two never add up, and after a failure nothing is held.
bool RefStream::HeldMemory::Hold(size_t bytes)
{
    if (m_pages)
        munmap(m_pages, m_bytes);
    m_pages = nullptr;
    m_bytes = 0;
    if (bytes == 0)
        return true;
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return false;
    // Anonymous pages take up physical memory only once written, so every byte is touched to make
    // the test load real.
    std::memset(pages, 1, bytes);
    m_pages = pages;
    m_bytes = bytes;
    return true;
}

// Returns false with a line in the log on any failure. The caller's parameters are written only at
// the end, so a failed Init leaves them as they were.
bool RefStream::Init(MT_STREAM_CONFIGURATION* configuration)
{
    if (m_initialized.load() || !configuration || !configuration->Format || !configuration->Parameters)
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream: invalid initialisation");
        return false;
    }
    // The hooks are read once here: later changes to them do not reach a running stream.
    m_hooks = CurrentTestHooks();
    m_deviceNumber = configuration->DeviceNumber;
    // Copies: the node may rewrite its format and parameters while the stream runs.
    IMAGE_FORMAT format;
    CAMERA_STREAM_PARAMETERS params;
    std::memcpy(&format, configuration->Format, sizeof(format));
    std::memcpy(&params, configuration->Parameters, sizeof(params));

    std::lock_guard<std::mutex> lock(m_lock);
    StreamPlan plan;
    std::string reason;
    if (!PlanFor(format, params, &plan, &reason) || !Configure(plan, &reason))
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: cannot process this input into this output: %s", m_deviceNumber,
                  reason.c_str());
        return false;
    }
    // Must come before m_encoder.Open, which writes its CodecInfo into m_plan.params; assigning
    // the plan afterwards would wipe it out.
    m_plan = plan;
    m_processCount = 0;
    m_failureReported = false;
    // Mebibytes to bytes: 64 << 20 is 67108864. The cast comes first so that the shift is done in
    // size_t.
    if (!m_heldForTests.Hold(size_t(m_hooks.HeldMebibytes) << 20))
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: out of memory for the held test memory", m_deviceNumber);
        return false;
    }
    m_selfThreaded = m_hooks.ForceSelfThreaded || plan.work == OutputWork::VideoEncode;
    m_inputsHandled = 0;
    if (plan.work == OutputWork::VideoEncode)
    {
        if (!m_encoder.Open(plan, &m_plan.params.CodecInfo, &reason))
        {
            StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: %s", m_deviceNumber, reason.c_str());
            return false;
        }
        m_timestamps.assign(ENCODER_DELAY_LIMIT, 0);
        m_frameNumbers.assign(ENCODER_DELAY_LIMIT, 0);
        m_nextSequence = m_deliveredCount = 0;
    }
    if (m_selfThreaded)
    {
        // A node that asks for 1 buffer gets 2, or 4 with fake B-frames; larger requests stand.
        unsigned outputs = std::max(configuration->OutputBuffers, MIN_SELF_THREADED_OUTPUTS);
        if (m_hooks.FakeBFrames)
            outputs = std::max(outputs, FAKE_B_OUTPUTS);
        // The buffers get this plan's outputBytes for the life of the engine, which is why
        // SetParameters refuses larger outputs on a self-threaded stream.
        if (!m_engine.Start(*configuration, outputs, plan.outputBytes, m_hooks.FakeBFrames != 0, this, &reason))
        {
            StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: %s", m_deviceNumber, reason.c_str());
            m_encoder.Close();
            return false;
        }
    }
    WriteInitResults(configuration->Parameters);
    // Set last, so that Process turns frames away until everything above is in place.
    m_initialized.store(true);
    return true;
}

// The order matters: clearing m_initialized makes Process refuse new frames, and the engine stops
// before m_lock is taken, since HandleInput needs that lock to finish and a stop waiting for it
// would deadlock. The codecs close once the engine no longer uses them.
void RefStream::DeInit()
{
    m_initialized.store(false);
    m_engine.Stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_encoder.Close();
    m_decoder.Close();
    m_selfThreaded = false;
    m_heldForTests.Hold(0);
}

// Tries the parameters against the stream's own format without changing anything. Returns -1 if
// they are refused, 0 if the present output size is enough, and 1 if they need larger outputs:
// with 1000-byte outputs now, a plan of 1200 gives 1 and one of 800 gives 0.
int RefStream::CheckParameters(CAMERA_STREAM_PARAMETERS* parameters)
{
    if (!parameters)
        return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    StreamPlan plan;
    std::string reason;
    if (!PlanFor(m_plan.format, *parameters, &plan, &reason))
        return -1;
    if (!m_initialized.load())
        return 0;
    // A running encoder cannot turn into another kind of work.
    if (m_selfThreaded && m_plan.work == OutputWork::VideoEncode && plan.work != OutputWork::VideoEncode)
        return -1;
    return plan.outputBytes > m_plan.outputBytes ? 1 : 0;
}

// Builds and checks the whole new plan before anything is touched, so a refusal up to Configure
// leaves the stream running as before. It holds m_lock throughout, so a frame is processed
// entirely under the old plan or entirely under the new one.
bool RefStream::SetParameters(CAMERA_STREAM_PARAMETERS* parameters)
{
    if (!parameters)
        return false;
    CAMERA_STREAM_PARAMETERS params;
    std::memcpy(&params, parameters, sizeof(params));
    std::lock_guard<std::mutex> lock(m_lock);
    StreamPlan plan;
    std::string reason;
    if (!PlanFor(m_plan.format, params, &plan, &reason))
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: parameters refused: %s", m_deviceNumber, reason.c_str());
        return false;
    }
    if (m_initialized.load() && m_plan.work == OutputWork::VideoEncode)
    {
        // The running encoder keeps its size and settings; the other bytes may change.
        const bool same = plan.work == OutputWork::VideoEncode && plan.outputType == m_plan.outputType &&
                          plan.outWidth == m_plan.outWidth && plan.outHeight == m_plan.outHeight &&
                          plan.videoLevel == m_plan.videoLevel && plan.bitRate == m_plan.bitRate;
        if (!same)
        {
            StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: the encoder's size and settings cannot change while it runs",
                      m_deviceNumber);
            return false;
        }
        // The new plan was built from the caller's bytes; the values that Init settled with the
        // encoder are put back over them.
        plan.params.CodecInfo = m_plan.params.CodecInfo;
        plan.params.Compression.KeyFramePeriod = m_plan.params.Compression.KeyFramePeriod;
    }
    // In the caller's thread a larger output is fine, since each call to Process brings its own
    // buffer.
    if (m_initialized.load() && m_selfThreaded && plan.outputBytes > m_plan.outputBytes)
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: larger outputs need a new stream", m_deviceNumber);
        return false;
    }
    if (!Configure(plan, &reason))
    {
        StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: %s", m_deviceNumber, reason.c_str());
        return false;
    }
    m_plan = plan;
    return true;
}

int RefStream::GetOutputSize()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_initialized.load() ? static_cast<int>(m_plan.outputBytes) : -1;
}

// A frame longer than needed is accepted. A shorter one must stop here, because the pixel stages
// read inputBytes bytes without looking at frameSize.
bool RefStream::CheckInput(const FRAME_DESC& in, std::string* error) const
{
    if (!in.data)
    {
        *error = "input without data";
        return false;
    }
    if (in.frameSize < m_plan.inputBytes)
    {
        *error = "input of " + std::to_string(in.frameSize) + " bytes, the format needs " +
                 std::to_string(m_plan.inputBytes);
        return false;
    }
    return true;
}

// The picture an encoder reads: the input frame itself where the stages would only copy it, else the
// stages' output in m_picture.
PicturePlanes RefStream::Picture(const uint8_t* frame)
{
    PicturePlanes planes;
    if (m_stages.PictureInFrame(frame, &planes))
        return planes;
    m_stages.RunRaw(frame, m_picture.get());
    return PlanesOfPicture(m_plan.layout, m_picture.get(), m_plan.outWidth, m_plan.outHeight);
}

// Does one frame's work, one output for one input. The caller holds m_lock and gives an output
// buffer of at least m_plan.outputBytes. On false the fields of out are not set, though its data
// may be partly written.
bool RefStream::ProduceOutput(const FRAME_DESC& in, FRAME_DESC* out, std::string* error)
{
    if (!CheckInput(in, error))
        return false;
    size_t bytes = 0;
    switch (m_plan.work)
    {
    case OutputWork::Picture:
    {
        SourcePlanes planes;
        if (m_plan.input == InputKind::Jpeg)
        {
            if (!m_jpegDecoder.Decode(in.data, in.frameSize, &planes, error))
                return false;
            m_stages.RunPlanes(planes, out->data);
        }
        else if (m_plan.input == InputKind::Video)
        {
            if (!m_decoder.Decode(in.data, in.frameSize, &planes, error))
                return false;
            m_stages.RunPlanes(planes, out->data);
        }
        else
            m_stages.RunRaw(in.data, out->data);
        bytes = m_plan.pictureBytes;
        break;
    }
    case OutputWork::JpegEncode:
        if (!m_jpegEncoder.Encode(Picture(in.data), out->data, m_plan.outputBytes, &bytes, error))
            return false;
        break;
    case OutputWork::PassThrough:
        // The size of a compressed frame varies from frame to frame, so it is checked each time
        // before the copy.
        if (in.frameSize > m_plan.outputBytes)
        {
            *error = "compressed input larger than the output buffers";
            return false;
        }
        std::memcpy(out->data, in.data, in.frameSize);
        bytes = in.frameSize;
        break;
    case OutputWork::FrameCopy:
        // The output buffers are the node's: one copy of the recorded frame, no conversion.
        std::memcpy(out->data, in.data, m_plan.inputBytes);
        bytes = m_plan.inputBytes;
        break;
    case OutputWork::Samples8:
        m_stages.RunSamples8(in.data, out->data);
        bytes = m_plan.outputBytes;
        break;
    case OutputWork::Samples16:
        m_stages.RunSamples16(in.data, out->data);
        bytes = m_plan.outputBytes;
        break;
    case OutputWork::Rgbx8:
        m_stages.RunRgbx8(in.data, out->data);
        bytes = m_plan.outputBytes;
        break;
    case OutputWork::Gray16:
        m_stages.RunGray16(in.data, out->data);
        bytes = m_plan.outputBytes;
        break;
    case OutputWork::Rgba64:
        m_stages.RunRgba64(in.data, out->data);
        bytes = m_plan.outputBytes;
        break;
    // An encoder may take several pictures before it gives a packet, which does not fit one output
    // per input; EncodeVideo handles video instead.
    case OutputWork::VideoEncode: *error = "the encoder runs self-threaded"; return false;
    }
    // Test hook that reports fewer bytes than were written. The minimum keeps the unsigned size
    // from wrapping: 100 bytes shortened by 200 give 0.
    if (m_plan.outputType == STREAM_OUTPUT_UNCOMPRESSED)
        bytes -= std::min<size_t>(bytes, m_hooks.ShortOutputBytes);
    SetOutputFields(in, out, bytes);
    return true;
}

// Returns STREAM_PROCESS_DONE or 0. In the caller's thread, done means that out is filled;
// self-threaded, it means only that the engine took the frame, and the output comes later.
int RefStream::Process(FRAME_DESC* in, FRAME_DESC* out)
{
    if (!m_initialized.load() || !in)
        return 0;
    // With FailEveryNth 3, calls 3, 6 and 9 fail. The count moves only while the hook is set.
    if (m_hooks.FailEveryNth != 0 && ++m_processCount % m_hooks.FailEveryNth == 0)
        return 0;
    if (m_selfThreaded)
    {
        // Self-threaded outputs come from the engine's own buffers, so a caller that passes one is
        // using the wrong mode.
        if (out)
            return 0;
        if (in->data && in->frameSize < m_plan.inputBytes)
        {
            StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: input of %u bytes, the format needs %" PRIu64, m_deviceNumber,
                      in->frameSize, m_plan.inputBytes);
            return 0;
        }
        return m_engine.Submit(in) ? STREAM_PROCESS_DONE : 0;
    }
    if (!out || !out->data)
        return 0;
    ApplyTestDelay();
    const Clock::time_point start = Clock::now();
    std::string error;
    bool done;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        done = ProduceOutput(*in, out, &error);
        if (done)
            ReportSuccess();
        else
            ReportFailure(error);
    }
    ApplySlowDown(SecondsSince(start));
    return done ? STREAM_PROCESS_DONE : 0;
}

// The engine's side of a self-threaded stream. A null input marks the end of the stream. Every
// other input is released exactly once on each path, or the node would never get its buffer back.
void RefStream::HandleInput(FRAME_DESC* input)
{
    if (input)
        ApplyTestStall();
    OutputWork work;
    {
        // Only the kind of work is read under the lock: EncodeVideo and EndVideoStream lock m_lock
        // themselves, and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_lock);
        work = m_plan.work;
    }
    if (work == OutputWork::VideoEncode)
    {
        if (!input)
            EndVideoStream();
        else
            EncodeVideo(input);
        return;
    }
    if (!input)
    {
        m_engine.DeliverHeld();
        return;
    }
    // Acquired without m_lock, so that waiting for a free buffer does not hold up calls such as
    // GetOutputSize.
    FRAME_DESC* output = m_engine.AcquireOutput();
    if (!output)
    {
        m_engine.ReleaseInput(input);
        return;
    }
    ApplyTestDelay();
    const Clock::time_point start = Clock::now();
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (ProduceOutput(*input, output, &error))
            ReportSuccess();
        else
        {
            ReportFailure(error);
            SetOutputFields(*input, output, 0);  // delivered all the same: nothing to store
        }
    }
    ApplySlowDown(SecondsSince(start));
    m_engine.ReleaseInput(input);
    m_engine.Deliver(output);
}

// Sends one picture to the encoder, then delivers whatever packets are ready, which may be none or
// several. Unlike the other work, a picture that fails here gives no empty output.
void RefStream::EncodeVideo(FRAME_DESC* input)
{
    ApplyTestDelay();
    const Clock::time_point start = Clock::now();
    std::string error;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Yuv420Planes planes;
        // Receives the codec data of an encoder reopened after an end of stream. It is dropped,
        // since the caller got these values at Init.
        COMPRESSION_CODEC_INFO info;
        // Picture n uses ring slot n % 512, so picture 512 shares slot 0 with picture 0. With 512
        // pictures outstanding, another would overwrite values still needed.
        if (m_nextSequence - m_deliveredCount >= ENCODER_DELAY_LIMIT)
            error = "the encoder holds too many pictures";
        else if ((m_encoder.IsOpen() || m_encoder.Open(m_plan, &info, &error)) &&
                 m_encoder.PrepareInput(&planes, &error))
        {
            // Both ways write straight into the encoder's planes. The direct Bayer path must be
            // tried first: where it applies, Configure has allocated no m_picture for Picture to
            // use.
            if (!m_stages.RunBayerToYuv420(input->data, planes))
                PictureToYuv420(m_plan.layout, Picture(input->data), m_plan.outWidth, m_plan.outHeight, planes);
            const uint64_t sequence = m_nextSequence;
            m_timestamps[sequence % ENCODER_DELAY_LIMIT] = input->timestamp;
            m_frameNumbers[sequence % ENCODER_DELAY_LIMIT] = input->frameNumber;
            sent = m_encoder.SendPicture(static_cast<int64_t>(sequence), &error);
            // A picture that was not sent does not use up its number; the next one takes the same
            // slot.
            if (sent)
                ++m_nextSequence;
        }
        else if (error.empty())
            error = "the encoder is not open";
    }
    // The picture is copied into the encoder: the input goes back to the node at once.
    m_engine.ReleaseInput(input);
    if (!sent || !DeliverPackets(&error))
        ReportFailure(error);
    else
        ReportSuccess();
    ApplySlowDown(SecondsSince(start));
}

// Empties the encoder of finished packets. Returns false only on an encoder error; running out of
// packets or a stopping engine counts as success.
bool RefStream::DeliverPackets(std::string* error)
{
    for (;;)
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
        int64_t sequence = 0;
        VideoEncoder::Receive result;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            result = m_encoder.ReceivePacket(&data, &size, &sequence, error);
            if (result != VideoEncoder::Receive::Packet)
                return result != VideoEncoder::Receive::Error;
        }
        // The lock is released between receiving and filling, so a wait for a buffer here does not
        // block SetParameters or Process's other callers.
        FRAME_DESC* output = m_engine.AcquireOutput();
        if (!output)
            return true;  // stopping
        bool fits;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // With B-frames, packets leave in another order than pictures came. Frame numbers
            // follow delivery and stay ascending, while the time belongs to the picture itself:
            // pictures 0, 1, 2, 3 leaving as 0, 3, 1, 2 get the numbers of 0, 1, 2, 3 and the
            // times of 0, 3, 1, 2.
            const uint64_t k = m_deliveredCount++;
            output->frameNumber = m_frameNumbers[k % ENCODER_DELAY_LIMIT];
            output->timestamp = m_timestamps[static_cast<uint64_t>(sequence) % ENCODER_DELAY_LIMIT];
            output->timeSpan = 0;
            output->framesInBuffer = 1;
            size_t written = 0;
            const VideoCodec codec = m_plan.outputType == STREAM_OUTPUT_H265 ? VideoCodec::H265 : VideoCodec::H264;
            // Start codes between the NAL units become length fields. If the result exceeds
            // outputBytes the output is still delivered, with size 0, so that the count of
            // deliveries keeps matching the pictures.
            fits = AnnexBToLengthPrefixed(codec, data, size, output->data, m_plan.outputBytes, &written);
            output->frameSize = output->paddedFrameSize = fits ? static_cast<uint32_t>(written) : 0;
        }
        if (!fits)
            ReportFailure("compressed frame larger than the output buffers");
        m_engine.Deliver(output);
    }
}

// Sending the end makes the encoder give up the pictures it still delays. They are delivered
// first, then whatever the engine holds back, so the order of the outputs is kept.
void RefStream::EndVideoStream()
{
    std::string error;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ended = m_encoder.IsOpen() && m_encoder.SendEnd(&error);
    }
    if (ended && !DeliverPackets(&error))
        ReportFailure(error);
    m_engine.DeliverHeld();
    // A stream may go on after its end: its next picture opens a fresh encoder (same settings, same
    // parameter sets). Most streams end for good, and opening an encoder is not free.
    std::lock_guard<std::mutex> lock(m_lock);
    m_encoder.Close();
    // A fresh encoder starts with nothing inside, so both counts return to 0 together; their
    // difference is the number of pictures in the encoder.
    m_nextSequence = m_deliveredCount = 0;
}

// Without an engine there is nothing to wait for: Process finishes its work before it returns.
void RefStream::WaitForIdle(unsigned)
{
    if (m_selfThreaded)
        m_engine.WaitForIdle();
}

void RefStream::ReleaseOutput(FRAME_DESC* out)
{
    if (out)
        m_engine.ReleaseOutput(out);
}

// Sleeps a random time from 0 to MaxDelayMicroseconds, both included. Called without m_lock, so
// the delay does not block other calls.
void RefStream::ApplyTestDelay()
{
    if (m_hooks.MaxDelayMicroseconds == 0)
        return;
    std::uniform_int_distribution<unsigned> delay(0, m_hooks.MaxDelayMicroseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(m_random)));
}

// Stalls once, at the input whose number equals StallInput: with 5, the fifth after Init waits and
// its neighbours pass. End-of-stream calls are not counted.
void RefStream::ApplyTestStall()
{
    if (m_hooks.StallInput == 0 || ++m_inputsHandled != m_hooks.StallInput)
        return;
    StreamLog(LOG_LEVEL_INFO, "Camera stream %u: test stall of %u ms at input %u", m_deviceNumber,
              m_hooks.StallMilliseconds, m_hooks.StallInput);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_hooks.StallMilliseconds));
}

// Stretches the measured time by the factor: 20 ms of work at factor 1.5 adds a sleep of 10 ms, 30
// ms in all. Factors up to 1 add nothing.
void RefStream::ApplySlowDown(double seconds)
{
    if (m_hooks.SlowDownFactor > 1.0f)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * (m_hooks.SlowDownFactor - 1.0f)));
}

void RefStream::ReportFailure(const std::string& reason)
{
    // One line per run of failures; a success re-arms it.
    if (m_failureReported)
        return;
    m_failureReported = true;
    StreamLog(LOG_LEVEL_ERROR, "Camera stream %u: %s", m_deviceNumber, reason.c_str());
}
