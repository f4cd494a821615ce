/*
 * Builds the header and trailer blocks of an MP4 file around a payload of JPEG, H.264 or H.265
 * frames. Generate fills one Mp4Layout in stages, where later stages read what earlier ones
 * stored, and allocates and writes the blocks once all sizes are known. The trailer is one moov
 * box whose size is computed beforehand, so the writing functions must produce exactly the bytes
 * ComputeBoxSizes counted. Chunk and parameter-set offsets are absolute file positions: they hold
 * if the frames start at the header size and the trailer follows them directly.
 */
#include "Node/Storage/Container/MediaContainer_MP4.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "LogLib/Log.h"
#include "PixelFormat.h"
#include "Node/Storage/Container/FrameSlots.h"
#include "Node/Storage/Container/Mp4BoxTemplates.h"
#include "codecinfo/H264Parser.h"

using namespace mp4;

namespace
{

// A chunk holds whole groups of pictures and, when the frames are small enough, at most this much.
constexpr uint64_t kChunkBytes = 4194304;
// Annex B start code, put before each parameter set in SetCodecInfo_H26X so that the parser can
// tell the units apart.
constexpr uint32_t kStartCodeSize = 4;
constexpr uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};
// The one-byte lengths of the container information limit VPS and PPS.
constexpr uint32_t kContainerInfoSetMax = 255;

// MP4 fields are big-endian. Writing byte by byte works at unaligned addresses and on hosts of
// either byte order; bits above the low 16 are dropped.
void PutU16(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

void PutU32(uint8_t* at, uint32_t value)
{
    // The second call needs no mask because PutU16 drops the upper half: 0x00012345 is stored as
    // 00 01 23 45.
    PutU16(at, value >> 16);
    PutU16(at + 2, value);
}

void PutU64(uint8_t* at, uint64_t value)
{
    PutU32(at, uint32_t(value >> 32));
    PutU32(at + 4, uint32_t(value));
}

// Appends templates and bytes to a block whose size was computed beforehand.
class BoxWriter
{
public:
    // The writer keeps no end pointer: the block must have room for all that is put or skipped.
    explicit BoxWriter(uint8_t* block) : m_pBase(block), m_pNext(block) {}

    // Copies the template and returns where the copy starts, for filling its fields.
    template <size_t N>
    uint8_t* Put(const uint8_t (&box)[N])
    {
        // N comes from the array type, so the bytes copied equal the sizeof that ComputeBoxSizes
        // adds up for the same template.
        return PutBytes(box, N);
    }
    uint8_t* PutBytes(const uint8_t* bytes, size_t size)
    {
        uint8_t* at = m_pNext;
        std::memcpy(at, bytes, size);
        m_pNext += size;
        return at;
    }
    // Reserves size bytes that a later pass fills.
    uint8_t* Skip(uint64_t size)
    {
        // The block comes from malloc, so skipped bytes are indeterminate until the later pass has
        // written all of them.
        uint8_t* at = m_pNext;
        m_pNext += size;
        return at;
    }
    // Offset from the start of the block; BuildCodecBox uses it to report where the parameter sets
    // lie inside the trailer.
    uint64_t Position() const { return uint64_t(m_pNext - m_pBase); }

private:
    uint8_t* m_pBase;
    uint8_t* m_pNext;
};

// Frees the caller's timestamp records on every way out of Generate.
class TSRecordsRelease
{
public:
    // Keeps the input rather than the records pointer, so that the destructor can also clear the
    // caller's field. The input must outlive this object.
    explicit TSRecordsRelease(MEDIA_CONTAINER_INPUT* input) : m_pInput(input) {}
    ~TSRecordsRelease()
    {
        std::free(m_pInput->TSRecords);
        m_pInput->TSRecords = nullptr;
    }
    TSRecordsRelease(const TSRecordsRelease&) = delete;
    TSRecordsRelease& operator=(const TSRecordsRelease&) = delete;

private:
    MEDIA_CONTAINER_INPUT* m_pInput;
};

// Everything Generate computes before it allocates.
struct Mp4Layout
{
    uint8_t type;
    uint32_t headerSize;
    bool largeForm;  // 64-bit mdat header and co64

    // Held in 64 bits, but ComputeTiming leaves a value from 1 to 0xFFFFFFFF, and
    // FitCompositionOffsets can only lower it, not below 1.
    uint64_t timescale;
    // Can be 0 when the frame rate is more than twice the tick rate; later steps handle that case.
    uint32_t delta;             // one frame interval in the timescale
    // ComputeDuration multiplies with this value and divides by the coarsening once, so the
    // rounding loss of delta doesn't add up over the frames.
    uint64_t uncoarsenedDelta;  // the same before the timescale was brought within 32 bits
    uint64_t coarsening;        // what the timescale was divided by
    uint64_t mediaDuration;
    uint32_t movieDurationMs;

    // Each frame's place in whole intervals, in display order (null: the frames follow each other
    // without a gap, sample i in slot i); the slots they span; the runs of equal sample durations.
    std::unique_ptr<uint64_t[]> slots;
    // Last slot plus one, so at least the number of frames; larger when there are gaps.
    uint64_t totalSlots;
    // At least 1, since the stts template already contains the first entry.
    uint32_t sttsEntries;

    uint32_t frames;
    uint32_t keyFramePeriod;
    // A multiple of the key-frame period, or the frame count when the recording is shorter than
    // that.
    uint32_t samplesPerChunk;
    uint32_t chunks;
    uint32_t syncSamples;  // 0: no stss

    // Display order differs from file order: ctts entries, the decode delay and the largest
    // composition offset (decode delay plus the largest lead), in intervals.
    uint32_t cttsEntries;
    uint32_t decodeDelay;
    uint64_t largestOffset;

    // Stays 0 for H.264, even if the caller's codec info carries a VPS length.
    uint32_t vpsLength;
    uint32_t spsLength;
    uint32_t ppsLength;
    uint32_t bitRate;  // JPEG
    uint64_t codecBox;
    // Full box sizes, header included, from the inside out: each one contains the one before it.
    uint64_t stbl, minf, mdia, trak, moov;
};

// Derives one frame interval as ticks per second divided by the frame rate, rounded, then brings
// timescale and interval within 32 bits. With 1,000,000,000 ticks at 0.125 frames per second the
// interval is 8,000,000,000; one pass leaves 100,000,000 and 800,000,000 with a coarsening of 10.
bool ComputeTiming(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    if (!(std::isfinite(in.FrameRate) && in.FrameRate > 0.0f))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid frame rate (%f)", id, double(in.FrameRate));
        return false;
    }
    if (in.TicksPerSecond == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid timescale (0)", id);
        return false;
    }
    const float delta = std::round(float(in.TicksPerSecond) / in.FrameRate);
    // The limit is 2^64: converting a float that large, or an infinite quotient, to uint64_t would
    // be undefined.
    if (!(delta < 18446744073709551616.0f))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid sample duration (%f)", id, double(delta));
        return false;
    }
    uint64_t timescale = in.TicksPerSecond;
    uint64_t sampleDelta = uint64_t(delta);
    layout->uncoarsenedDelta = sampleDelta;
    // The timescale and the sample delta are 32-bit fields: coarsen them (and the duration) alike.
    uint64_t coarsening = 1;
    // Both values are divided by the same power of ten, so apart from truncation a frame keeps its
    // length in seconds.
    while (timescale > 0xFFFFFFFFu || sampleDelta > 0xFFFFFFFFu)
    {
        timescale /= 10;
        sampleDelta /= 10;
        coarsening *= 10;
    }
    // A small timescale with a very long interval can be divided down to nothing; ComputeDuration
    // would then divide by zero.
    if (timescale == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid timescale for %f frames per second", id, double(in.FrameRate));
        return false;
    }
    layout->timescale = timescale;
    layout->delta = uint32_t(sampleDelta);
    layout->coarsening = coarsening;
    return true;
}

// Places the frames at their recorded times: each record's slot on the grid of frame intervals (the
// timescale's ticks per frame are the records' ticks per frame). A sample lasts until the next one
// in whole intervals, so a frame the camera dropped makes the sample before it one interval longer.
// A duration that would not fit the 32-bit field (a pause of hours) is cut to the longest that fits.
bool ComputeSlots(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    const uint32_t frames = in.FrameCount;
    layout->slots.reset();
    // Defaults for input without records: no gaps, and a single run of equal durations.
    layout->totalSlots = frames;
    layout->sttsEntries = 1;
    if (!in.TSRecords)
        return true;
    std::unique_ptr<uint64_t[]> slots(new (std::nothrow) uint64_t[frames]);
    if (!slots)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Cannot place the %u frames of the TS array", id, frames);
        return false;
    }
    // Largest gap whose length in ticks still fits the 32-bit stts field: an interval of
    // 33,333,334 ticks allows 128. With a zero interval the limit is 1, which places the frames
    // without gaps. The limit stays valid if FitCompositionOffsets shrinks the interval later.
    const uint64_t longest = layout->delta ? 0xFFFFFFFFu / layout->delta : 1;
    // Uses the unrounded interval in recorded ticks, so that slots don't drift away from the
    // timestamps in a long recording.
    FrameSlotClock clock(double(in.TicksPerSecond) / double(in.FrameRate));
    uint64_t cut = 0;  // intervals left out of over-long durations so far
    uint32_t entries = 1;
    for (uint32_t p = 0; p < frames; ++p)
    {
        // Shifts the clock's slot by all that was cut before, so later frames keep their spacing.
        // With a limit of 128, clock slots 0, 200, 201 become 0, 128, 129, and cut is 72. As the
        // clock advances by at least one, slots increase strictly.
        uint64_t slot = clock.Next(in.TSRecords[p].Timestamp) - cut;
        if (p > 0 && slot - slots[p - 1] > longest)
        {
            cut += slot - slots[p - 1] - longest;
            slot = slots[p - 1] + longest;
        }
        slots[p] = slot;
        // Counts a new run when this gap differs from the one before. Slots 0, 1, 2, 4, 5 give
        // durations 1, 1, 2, 1, 1 and so 3 entries. BuildSampleTables must split runs the same
        // way, because the box size rests on this count.
        if (p >= 2 && slot - slots[p - 1] != slots[p - 1] - slots[p - 2])
            ++entries;
    }
    // The last sample lasts one interval: it differs from the one before when that one was longer.
    if (frames >= 2 && slots[frames - 1] - slots[frames - 2] != 1)
        ++entries;
    layout->totalSlots = slots[frames - 1] + 1;
    layout->sttsEntries = entries;
    layout->slots = std::move(slots);
    return true;
}

// The media duration covers the recorded span (or the caller's duration when that is longer).
bool ComputeDuration(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    // Also called a second time by FitCompositionOffsets, so it derives its results from the
    // layout alone and the input, not from its own earlier output.
    uint64_t framesDuration = 0;
    if (__builtin_mul_overflow(layout->totalSlots, layout->uncoarsenedDelta, &framesDuration))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid sample duration (%llu)", id,
            (unsigned long long)layout->uncoarsenedDelta);
        return false;
    }
    // Both candidates are in recorded ticks, so the larger is divided by the coarsening. For 100
    // slots of 33,333,334 ticks and a coarsening of 10 this gives 333,333,340; multiplying the
    // truncated interval 3,333,333 would give 333,333,300.
    const uint64_t mediaDuration = (framesDuration > in.Duration ? framesDuration : in.Duration) / layout->coarsening;
    const double movieMs = std::round(1000.0 / double(layout->timescale) * double(mediaDuration));
    layout->mediaDuration = mediaDuration;
    // Saturates, since converting a larger double to uint32_t would be undefined; the limit is
    // reached after about 49.7 days of milliseconds.
    layout->movieDurationMs = movieMs >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(movieMs);
    return true;
}

// Slot of the frame shown p-th.
uint64_t SlotOf(const Mp4Layout& layout, uint64_t p)
{
    return layout.slots ? layout.slots[p] : p;
}

// Picks the samples per chunk from the average frame size. For 1000 frames averaging 20,000 bytes
// with a period of 30, 209 frames fit the limit, which holds 6 whole groups: 180 samples per
// chunk, 6 chunks with 100 samples in the last, and 34 sync samples. Needs a nonzero frame count
// and period, which StartLayout has checked.
bool ComputeChunks(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    const uint64_t frames = in.FrameCount;
    const uint64_t period = in.KeyFramePeriod;
    const uint64_t averageFrame = in.PayloadBytes / frames;
    // Also true when there are fewer payload bytes than frames; the next division would be by
    // zero.
    if (averageFrame == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid average frame size (%llu bytes in %u frames)", id,
            (unsigned long long)in.PayloadBytes, in.FrameCount);
        return false;
    }
    uint64_t perChunk = period * (kChunkBytes / averageFrame / period);
    // A group of pictures larger than the chunk limit still goes into one chunk whole.
    if (perChunk < period)
        perChunk = period;
    if (perChunk > frames)
        perChunk = frames;
    layout->samplesPerChunk = uint32_t(perChunk);
    layout->chunks = uint32_t((frames + perChunk - 1) / perChunk);
    // With a period of 1 all frames are key frames, which an MP4 file expresses by having no stss
    // box.
    layout->syncSamples = period >= 2 ? uint32_t((frames + period - 1) / period) : 0;
    return true;
}

void LogInvalidTSArray(uint32_t id)
{
    Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid TS array", id);
}

// Checks the order in which the frames lie in the file against the payload, and measures how far
// display order departs from it. With records, sample i is the record reached from record 0 by
// following the reorder distances i times; every record is reached once.
bool ScanSampleOrder(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    // Example in display order: distances 3, 1, 2, -2 visit records 0, 3, 1, 2. Without gaps the
    // shifts are 0, 2, -1, -1, which makes 3 ctts runs, a decode delay of 1 and a largest offset
    // of 3 intervals.
    const uint32_t frames = in.FrameCount;
    uint64_t payload = 0;
    layout->cttsEntries = 0;
    layout->decodeDelay = 0;
    layout->largestOffset = 0;
    if (!in.TSRecords)
    {
        // A longer list is accepted; the entries past the frame count are not read.
        if (!in.FrameSizes || in.FrameSizes->size() < frames)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Frame size list holds %zu of %u frames", id,
                in.FrameSizes ? in.FrameSizes->size() : size_t(0), frames);
            return false;
        }
        for (uint32_t i = 0; i < frames; ++i)
            payload += (*in.FrameSizes)[i];
    }
    else
    {
        // One bit per record; the trailing parentheses zero the array.
        std::unique_ptr<uint64_t[]> seen(new (std::nothrow) uint64_t[(frames + 63) / 64]());
        if (!seen)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Cannot check the TS array of %u frames", id, frames);
            return false;
        }
        int64_t record = 0;
        // Shifts in intervals between the time a sample is decoded (the i-th slot) and shown.
        int64_t lastShift = 0;
        int64_t mostBehind = 0;  // largest decoding slot minus display slot
        int64_t mostAhead = 0;
        bool reordered = false;
        uint32_t runs = 0;
        for (uint32_t i = 0; i < frames; ++i)
        {
            // The range is tested before the bit is read. As no record may come twice, completing
            // the loop proves that all of them were reached, and that BuildSampleTables can follow
            // the same chain without checks.
            if (record < 0 || record >= int64_t(frames) || (seen[record / 64] >> (record % 64)) & 1)
            {
                LogInvalidTSArray(id);
                return false;
            }
            seen[record / 64] |= uint64_t(1) << (record % 64);
            payload += in.TSRecords[record].FrameBytes;
            reordered = reordered || record != int64_t(i);
            // Sample i is decoded at the i-th slot but shown at the slot of its own record; gaps
            // in the recording therefore enter the shift too.
            const int64_t shift = int64_t(SlotOf(*layout, uint64_t(record))) - int64_t(SlotOf(*layout, i));
            if (i == 0 || shift != lastShift)
                ++runs;
            lastShift = shift;
            mostBehind = std::max(mostBehind, -shift);
            mostAhead = std::max(mostAhead, shift);
            record += in.TSRecords[record].ReorderDistance;
        }
        // The last record's distance was added but not followed. It may point one past the end,
        // which inside the loop would be an error.
        if (record < 0 || record > int64_t(frames))
        {
            LogInvalidTSArray(id);
            return false;
        }
        // Without reordering all shifts are 0, and with a zero interval all offsets would be 0
        // ticks; in both cases the ctts box is left out.
        if (reordered && layout->delta > 0)
        {
            // Composition offsets are unsigned 32-bit: decode delay plus the largest lead.
            if (uint64_t(mostAhead + mostBehind) * layout->delta > 0xFFFFFFFFu)
            {
                LogInvalidTSArray(id);
                return false;
            }
            layout->cttsEntries = runs;
            layout->decodeDelay = uint32_t(mostBehind);
            layout->largestOffset = uint64_t(mostAhead + mostBehind);
        }
    }
    // A sum below the payload is accepted. A larger one would place samples beyond the frames,
    // inside the trailer, and chunk offsets could outgrow the 32 bits chosen from the payload
    // size.
    if (payload > in.PayloadBytes)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Frame sizes exceed the payload (%llu > %llu bytes)", id,
            (unsigned long long)payload, (unsigned long long)in.PayloadBytes);
        return false;
    }
    return true;
}

// FFmpeg's MP4 reader takes a track whose composition offset exceeds 2^28 ticks for a broken one and
// drops its offsets (showing the frames in file order); a camera counting nanoseconds at a few frames
// per second exceeds it with its B-frames. The timescale is coarsened, as for the 32-bit fields, until
// the largest offset fits (a tenth of a microsecond at most for such a camera).
constexpr uint64_t LARGEST_READABLE_COMPOSITION_OFFSET = uint64_t(1) << 28;

// Divides timescale and interval by ten together. A timescale of 1,000,000,000 with an interval of
// 250,000,000 and a largest offset of 2 gives 500,000,000 ticks; one pass brings it to 50,000,000.
// Slots and run counts are in intervals and stay as they are.
bool FitCompositionOffsets(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    if (layout->largestOffset == 0 || layout->largestOffset * layout->delta <= LARGEST_READABLE_COMPOSITION_OFFSET)
        return true;
    // Stops before either value could become 0. Offsets still above the limit at that point are
    // kept; ScanSampleOrder has made sure they fit 32 bits.
    while (layout->largestOffset * layout->delta > LARGEST_READABLE_COMPOSITION_OFFSET && layout->delta >= 10 &&
           layout->timescale >= 10)
    {
        layout->timescale /= 10;
        layout->delta /= 10;
        layout->coarsening *= 10;
    }
    // Media and movie duration were computed with the old timescale and coarsening.
    return ComputeDuration(id, in, layout);
}

bool SetLengthFits(uint32_t id, const char* name, uint32_t length, uint32_t limit)
{
    if (length <= limit)
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - %s length %u is above %u", id, name, length, limit);
    return false;
}

// Sets of H.264/H.265 streams that the container information and the codec box can describe.
bool CheckParameterSets(uint32_t id, uint8_t type, const COMPRESSION_CODEC_INFO& codec, Mp4Layout* layout)
{
    // Zeroing the length for H.264 keeps a stray VPS out of the container information.
    layout->vpsLength = type == COMPRESSION_TYPE_H265 ? codec.VPSLength : 0;
    layout->spsLength = codec.SPSLength;
    layout->ppsLength = codec.PPSLength;
    // VPS and PPS lengths must fit the one-byte fields of the container information. The SPS
    // length is stored in 16 bits there, so it is held to the codec info's own limit instead.
    if (!SetLengthFits(id, "VPS", layout->vpsLength, kContainerInfoSetMax) ||
        !SetLengthFits(id, "SPS", layout->spsLength, CODEC_INFO_SPS_MAX) ||
        !SetLengthFits(id, "PPS", layout->ppsLength, kContainerInfoSetMax))
        return false;
    return true;
}

// Average rate over the media duration: 10,000,000 bytes in 20 seconds give 4,000,000 bits per
// second. A zero duration makes the quotient infinite or NaN, which the check below turns into a
// failure.
bool ComputeBitRate(uint32_t id, const MEDIA_CONTAINER_INPUT& in, Mp4Layout* layout)
{
    const float seconds = float(layout->mediaDuration) / float(layout->timescale);
    const float bitRate = float(in.PayloadBytes) / seconds * 8.0f;
    if (!std::isfinite(bitRate))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid bit rate (%llu bytes in %f s)", id,
            (unsigned long long)in.PayloadBytes, double(seconds));
        return false;
    }
    layout->bitRate = bitRate >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(bitRate);
    return true;
}

// Must mirror the Build functions box by box: the trailer is allocated with the moov size found
// here. Sums are in 64 bits so that Generate can detect a moov box too large for its 32-bit size
// field.
void ComputeBoxSizes(Mp4Layout* layout)
{
    switch (layout->type)
    {
    case COMPRESSION_TYPE_H264:
        // The avcC box is written in two template parts because the SPS bytes lie between them.
        layout->codecBox = sizeof(_mp4_avcc_1) + layout->spsLength + sizeof(_mp4_avcc_2) + layout->ppsLength;
        break;
    case COMPRESSION_TYPE_H265:
        layout->codecBox =
            sizeof(_mp4_hvcc) + 3 * sizeof(_mp4_hvcc_array) + layout->vpsLength + layout->spsLength + layout->ppsLength;
        break;
    default: layout->codecBox = sizeof(_mp4_esds); break;
    }
    // The size of the avc1/hev1 template also stands for the mp4v one: BuildSampleEntry picks
    // between them in one expression that Put accepts only for arrays of equal length.
    const uint64_t stsd = sizeof(_mp4_stsd) + sizeof(_mp4_avc1_hev1) + layout->codecBox;
    const uint64_t ctts = layout->cttsEntries ? sizeof(_mp4_ctts) + 8ull * layout->cttsEntries : 0;
    const uint64_t stss = layout->syncSamples ? sizeof(_mp4_stss) + 4ull * layout->syncSamples : 0;
    // One stsc entry is enough when all chunks are full; a shorter last chunk needs a second one.
    const uint64_t stsc =
        uint64_t(layout->samplesPerChunk) * layout->chunks == layout->frames ? sizeof(_mp4_stsc1) : sizeof(_mp4_stsc2);
    const uint64_t stsz = sizeof(_mp4_stsz) + 4ull * layout->frames;
    const uint64_t chunkOffsets = sizeof(_mp4_stco) + (layout->largeForm ? 8ull : 4ull) * layout->chunks;
    // The template brings the first entry, so just the further ones are added.
    const uint64_t stts = sizeof(_mp4_stts) + 8ull * (layout->sttsEntries - 1);
    layout->stbl = sizeof(_mp4_stbl) + stsd + stts + ctts + stss + stsc + stsz + chunkOffsets;
    layout->minf =
        sizeof(_mp4_minf) + sizeof(_mp4_vmhd) + sizeof(_mp4_dinf) + sizeof(_mp4_dref) + sizeof(_mp4_url) + layout->stbl;
    layout->mdia = sizeof(_mp4_mdia) + sizeof(_mp4_mdhd) + sizeof(_mp4_hdlr) + layout->minf;
    layout->trak = sizeof(_mp4_trak) + sizeof(_mp4_tkhd) + sizeof(_mp4_edts) + sizeof(_mp4_elst) + layout->mdia;
    layout->moov = sizeof(_mp4_moov) + sizeof(_mp4_mvhd) + layout->trak;
}

// Either form must fill exactly the reserved header size, or the first frame would not lie right
// behind the mdat header.
void BuildHeader(const Mp4Layout& layout, uint64_t payload, uint8_t* block)
{
    BoxWriter out(block);
    if (layout.type == COMPRESSION_TYPE_H264)
        out.Put(_mp4_header_h264);
    else if (layout.type == COMPRESSION_TYPE_H265)
        out.Put(_mp4_header_h265);
    else
        out.Put(_mp4_header_mjpeg);
    if (layout.largeForm)
    {
        // The 64-bit size follows the 8 bytes of size and type, and counts the mdat header itself.
        PutU64(out.Put(_mp4_mdat_large) + 8, payload + sizeof(_mp4_mdat_large));
    }
    else
    {
        // The free box takes up the room that the longer mdat header would have used, so the
        // frames start at the same offset in both forms.
        out.Put(_mp4_free8);
        PutU32(out.Put(_mp4_mdat), uint32_t(payload + sizeof(_mp4_mdat)));
    }
}

// Takes 8-byte templates, a box header whose first four bytes are the size. The cast loses
// nothing, because Generate refuses a moov box above 32 bits and the others lie inside it.
void PutSized(BoxWriter& out, const uint8_t (&box)[8], uint64_t size)
{
    PutU32(out.Put(box), uint32_t(size));
}

// The boxes of the track header up to the sample table.
void BuildTrackBoxes(const Mp4Layout& layout, const MEDIA_CONTAINER_INPUT& in, BoxWriter& out)
{
    // A parent's header is written before its children, which works because the sizes are already
    // known; nothing is patched afterwards.
    PutSized(out, _mp4_moov, layout.moov);
    PutU32(out.Put(_mp4_mvhd) + 24, layout.movieDurationMs);
    PutSized(out, _mp4_trak, layout.trak);
    uint8_t* tkhd = out.Put(_mp4_tkhd);
    PutU32(tkhd + 28, layout.movieDurationMs);
    // Width and height are 16.16 fixed-point numbers here: 1920 is stored as 0x07800000.
    PutU32(tkhd + 84, (in.Width & 0xFFFF) << 16);
    PutU32(tkhd + 88, (in.Height & 0xFFFF) << 16);
    out.Put(_mp4_edts);
    // The edit's duration is in movie milliseconds, its start in media ticks. With a decode delay
    // of one interval the first frame has a composition offset of one interval, and starting the
    // edit there cancels it.
    uint8_t* elst = out.Put(_mp4_elst);
    PutU32(elst + 16, layout.movieDurationMs);
    // Presentation starts with the first frame in display order.
    PutU32(elst + 20, layout.decodeDelay * layout.delta);
    PutSized(out, _mp4_mdia, layout.mdia);
    uint8_t* mdhd = out.Put(_mp4_mdhd);
    PutU32(mdhd + 28, uint32_t(layout.timescale));
    PutU64(mdhd + 32, layout.mediaDuration);
    out.Put(_mp4_hdlr);
    PutSized(out, _mp4_minf, layout.minf);
    out.Put(_mp4_vmhd);
    out.Put(_mp4_dinf);
    out.Put(_mp4_dref);
    out.Put(_mp4_url);
    PutSized(out, _mp4_stbl, layout.stbl);
}

// The codec box; returns where the parameter sets went (offsets inside the trailer, 0 if absent).
struct SetPositions
{
    uint64_t vps = 0, sps = 0, pps = 0;
};

SetPositions BuildCodecBox(const Mp4Layout& layout, const MEDIA_CONTAINER_INPUT& in, const H26X_INFO& info,
                           BoxWriter& out)
{
    SetPositions positions;
    const COMPRESSION_CODEC_INFO& sets = in.CodecInfo;
    if (layout.type == COMPRESSION_TYPE_H264)
    {
        uint8_t* avcc = out.Put(_mp4_avcc_1);
        PutU32(avcc, uint32_t(layout.codecBox));
        // The sets are stored without a start code: byte 0 of the SPS is the NAL unit header, byte
        // 1 the profile, byte 2 the constraint flags.
        avcc[9] = info.H264Profile;
        avcc[10] = sets.SPS[2];  // the SPS's constraint flags
        avcc[11] = info.H264Level;
        // The upper six bits are reserved and set; a length size of 4 bytes gives 0xFC | 3 = 0xFF.
        avcc[12] = uint8_t(0xFC | info.NALLengthSizeMinus1);
        PutU16(avcc + 14, layout.spsLength);
        // Taken before the bytes are copied, so it points at the set itself and not at its length
        // field. It is relative to the trailer; Generate adds the trailer's file offset.
        positions.sps = out.Position();
        out.PutBytes(sets.SPS, layout.spsLength);
        PutU16(out.Put(_mp4_avcc_2) + 1, layout.ppsLength);
        positions.pps = out.Position();
        out.PutBytes(sets.PPS, layout.ppsLength);
    }
    else if (layout.type == COMPRESSION_TYPE_H265)
    {
        uint8_t* hvcc = out.Put(_mp4_hvcc);
        PutU32(hvcc, uint32_t(layout.codecBox));
        // Two bits of profile space, one of tier, five of profile: space 0, tier 0 and profile 1
        // give 0x01.
        hvcc[9] =
            uint8_t(info.GeneralProfileSpace << 6 | (info.GeneralTierFlag & 1) << 5 | (info.GeneralProfileIdc & 0x1F));
        // Flag 0 is the lowest bit of the parsed value but the highest bit of the first byte in
        // the box, so bytes go out lowest first with their bits reversed. Flags 1 and 2 (value
        // 0x6) become 0x60 in the first byte.
        for (int k = 0; k < 4; ++k)
            hvcc[10 + k] =
                MediaContainer_MP4::big_endian_bits(uint8_t(info.GeneralProfileCompatibilityFlags >> (8 * k)));
        for (int k = 0; k < 6; ++k)
            hvcc[14 + k] = MediaContainer_MP4::big_endian_bits(uint8_t(info.GeneralConstraintFlags >> (8 * k)));
        hvcc[20] = info.GeneralLevelIdc;
        // Here and in the next four fields the reserved bits above the value are written as ones.
        PutU16(hvcc + 21, 0xF000 | info.MinSpatialSegmentationIdc);
        hvcc[23] = uint8_t(0xFC | info.ParallelismType);
        hvcc[24] = uint8_t(0xFC | info.ChromaFormat);
        hvcc[25] = uint8_t(0xF8 | info.BitDepthLumaMinus8);
        hvcc[26] = uint8_t(0xF8 | info.BitDepthChromaMinus8);
        // The field counts frames per 256 seconds: 30 frames per second give 7680. A rate that
        // doesn't fit 16 bits is written as 0, which means unspecified.
        const float frameRate256 = std::round(256.0f * in.FrameRate);
        PutU16(hvcc + 27, frameRate256 <= 65535.0f ? uint32_t(frameRate256) : 0);
        // With a constant rate of 1, one temporal layer, nesting set and 4-byte lengths this is
        // 0x40 | 0x08 | 0x04 | 0x03 = 0x4F.
        hvcc[29] = uint8_t(info.ConstantFrameRate << 6 | (info.NumTemporalLayers & 7) << 3 |
                           (info.TemporalIdNested & 1) << 2 | (info.NALLengthSizeMinus1 & 3));
        // The array order VPS, SPS, PPS uses their NAL unit types 32, 33 and 34. The pointers let
        // one loop store each set's position in the matching field of the result.
        const struct
        {
            uint8_t nalType;
            const uint8_t* bytes;
            uint32_t length;
            uint64_t* position;
        } arrays[3] = {{0x20, sets.VPS, layout.vpsLength, &positions.vps},
                       {0x21, sets.SPS, layout.spsLength, &positions.sps},
                       {0x22, sets.PPS, layout.ppsLength, &positions.pps}};
        for (const auto& array : arrays)
        {
            uint8_t* header = out.Put(_mp4_hvcc_array);
            header[0] = array.nalType;
            PutU16(header + 3, array.length);
            *array.position = out.Position();
            out.PutBytes(array.bytes, array.length);
        }
    }
    else
    {
        uint8_t* esds = out.Put(_mp4_esds);
        // Both bit-rate fields, maximum and average, get the average computed by ComputeBitRate.
        PutU32(esds + 30, layout.bitRate);
        PutU32(esds + 34, layout.bitRate);
    }
    return positions;
}

// Run-length entries of the ctts box.
class CompositionOffsets
{
public:
    // The pointer may be null when there is no ctts box: Add is then not called, and Flush returns
    // because the count is 0.
    explicit CompositionOffsets(uint8_t* entries) : m_pNext(entries) {}
    // Extends the open run, or writes it out first when the offset changes. Offsets 1, 3, 0, 0 end
    // up as the pairs (1, 1), (1, 3), (2, 0) of count and offset.
    void Add(uint32_t offset)
    {
        if (m_uiCount && offset != m_uiOffset)
            Flush();
        m_uiOffset = offset;
        ++m_uiCount;
    }
    // Has to be called once more after the last Add, since the final run is still open then.
    void Flush()
    {
        if (!m_uiCount)
            return;
        PutU32(m_pNext, m_uiCount);
        PutU32(m_pNext + 4, m_uiOffset);
        m_pNext += 8;
        m_uiCount = 0;
    }

private:
    uint8_t* m_pNext;
    uint32_t m_uiOffset = 0;
    uint32_t m_uiCount = 0;
};

// The sample table after the sample description. Sizes and chunk offsets follow the frames in
// file order; ScanSampleOrder has checked the record chain.
void BuildSampleTables(const Mp4Layout& layout, const MEDIA_CONTAINER_INPUT& in, BoxWriter& out)
{
    // Sample durations in decoding order: sample i is decoded at the i-th slot in display order.
    uint8_t* stts = out.Put(_mp4_stts);
    // The first entry is part of the template, so the size, like the skip below, covers the
    // entries after it.
    PutU32(stts, uint32_t(sizeof(_mp4_stts) + 8ull * (layout.sttsEntries - 1)));
    PutU32(stts + 12, layout.sttsEntries);
    out.Skip(8ull * (layout.sttsEntries - 1));
    uint8_t* sttsEntry = stts + 16;
    uint32_t runSamples = 0;
    uint64_t runIntervals = 0;
    for (uint32_t i = 0; i < layout.frames; ++i)
    {
        // The last sample has no successor and lasts one interval, as ComputeSlots assumed when it
        // counted the runs.
        const uint64_t intervals = i + 1 < layout.frames ? SlotOf(layout, i + 1) - SlotOf(layout, i) : 1;
        if (runSamples && intervals != runIntervals)
        {
            PutU32(sttsEntry, runSamples);
            // Fits 32 bits because ComputeSlots cut longer gaps.
            PutU32(sttsEntry + 4, uint32_t(runIntervals * layout.delta));
            sttsEntry += 8;
            runSamples = 0;
        }
        runIntervals = intervals;
        ++runSamples;
    }
    // The loop leaves the last run open; with at least one frame there is one to write.
    PutU32(sttsEntry, runSamples);
    PutU32(sttsEntry + 4, uint32_t(runIntervals * layout.delta));

    uint8_t* cttsEntries = nullptr;
    // The entries are reserved here because ctts comes before the size table in the file, but they
    // are filled in the last loop, which walks the record chain.
    if (layout.cttsEntries)
    {
        uint8_t* ctts = out.Put(_mp4_ctts);
        PutU32(ctts, uint32_t(sizeof(_mp4_ctts) + 8ull * layout.cttsEntries));
        PutU32(ctts + 12, layout.cttsEntries);
        cttsEntries = out.Skip(8ull * layout.cttsEntries);
    }
    if (layout.syncSamples)
    {
        uint8_t* stss = out.Put(_mp4_stss);
        PutU32(stss, uint32_t(sizeof(_mp4_stss) + 4ull * layout.syncSamples));
        PutU32(stss + 12, layout.syncSamples);
        // Sample numbers start at 1: a period of 30 lists 1, 31, 61 and so on.
        uint8_t* entries = out.Skip(4ull * layout.syncSamples);
        for (uint32_t n = 0; n < layout.syncSamples; ++n)
            PutU32(entries + 4 * n, 1 + n * layout.keyFramePeriod);
    }
    // 1000 frames in 6 chunks of 180 leave 100 for the last. With a single chunk the two counts
    // are equal, because ComputeChunks caps the chunk at the frame count.
    const uint32_t lastChunkSamples = layout.frames - layout.samplesPerChunk * (layout.chunks - 1);
    if (lastChunkSamples == layout.samplesPerChunk)
    {
        PutU32(out.Put(_mp4_stsc1) + 20, layout.samplesPerChunk);
    }
    else
    {
        uint8_t* stsc = out.Put(_mp4_stsc2);
        PutU32(stsc + 20, layout.samplesPerChunk);
        // The second entry applies from this chunk number on; as numbering starts at 1, the chunk
        // count is the number of the last chunk.
        PutU32(stsc + 28, layout.chunks);
        PutU32(stsc + 32, lastChunkSamples);
    }
    uint8_t* stsz = out.Put(_mp4_stsz);
    PutU32(stsz, uint32_t(sizeof(_mp4_stsz) + 4ull * layout.frames));
    PutU32(stsz + 16, layout.frames);
    uint8_t* sizes = out.Skip(4ull * layout.frames);
    // The two templates differ in box type but must have the same length for this expression to
    // compile, so the size computed with stco holds for co64 as well.
    uint8_t* co = out.Put(layout.largeForm ? _mp4_co64 : _mp4_stco);
    const uint64_t offsetBytes = layout.largeForm ? 8 : 4;
    PutU32(co, uint32_t(sizeof(_mp4_stco) + offsetBytes * layout.chunks));
    PutU32(co + 12, layout.chunks);
    uint8_t* chunkOffsets = out.Skip(offsetBytes * layout.chunks);

    CompositionOffsets composition(cttsEntries);
    // Absolute file position of the first frame, directly behind the reserved header.
    uint64_t position = layout.headerSize;
    int64_t record = 0;
    for (uint32_t i = 0; i < layout.frames; ++i)
    {
        const uint32_t size = in.TSRecords ? in.TSRecords[record].FrameBytes : (*in.FrameSizes)[i];
        PutU32(sizes + 4ull * i, size);
        // Chunks have no gaps between them, so the position of a chunk's first sample is the sum
        // of all sizes before it plus the header.
        if (i % layout.samplesPerChunk == 0)
        {
            if (layout.largeForm)
                PutU64(chunkOffsets, position);
            else
                PutU32(chunkOffsets, uint32_t(position));
            chunkOffsets += offsetBytes;
        }
        position += size;
        if (in.TSRecords)
        {
            // Adding the decode delay makes the smallest shift 0, as the unsigned field requires.
            // Shifts 0, 2, -1, -1 with a delay of 1 and an interval of 1000 ticks give 1000, 3000,
            // 0, 0.
            if (cttsEntries)
                composition.Add(uint32_t(
                    (int64_t(SlotOf(layout, uint64_t(record))) - int64_t(SlotOf(layout, i)) + layout.decodeDelay) *
                    layout.delta));
            // Must come after the size and the offset have been read. After the last sample the
            // index may equal the frame count, and it is not used again.
            record += in.TSRecords[record].ReorderDistance;
        }
    }
    composition.Flush();
}

// The layout's codec and frame counts from the input, checked: a codec of the MP4 writer, the
// recording's own (the header size was fixed by it; another codec's header would not fit).
bool StartLayout(uint32_t id, const MEDIA_CONTAINER_INPUT& in, uint8_t recordedType, Mp4Layout* layout)
{
    layout->type = in.CompressionType;
    layout->frames = in.FrameCount;
    layout->keyFramePeriod = in.KeyFramePeriod;
    if (layout->type != COMPRESSION_TYPE_JPEG && layout->type != COMPRESSION_TYPE_H264 &&
        layout->type != COMPRESSION_TYPE_H265)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Unsupported compression type (%u)", id, layout->type);
        return false;
    }
    if (layout->type != recordedType)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Compression type %u differs from the recording's (%u)", id, layout->type,
            recordedType);
        return false;
    }
    // Later stages divide by both values, and ComputeSlots reads the last slot at index frames -
    // 1.
    if (layout->frames == 0 || layout->keyFramePeriod == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Invalid frame count (%u) or key-frame period (%u)", id, layout->frames,
            layout->keyFramePeriod);
        return false;
    }
    return true;
}

// The sample description box and its one entry (avc1, hev1 or mp4v) up to the codec box.
void BuildSampleEntry(const Mp4Layout& layout, const MEDIA_CONTAINER_INPUT& in, BoxWriter& out)
{
    uint8_t* stsd = out.Put(_mp4_stsd);
    const uint64_t sampleEntry = sizeof(_mp4_avc1_hev1) + layout.codecBox;
    PutU32(stsd, uint32_t(sizeof(_mp4_stsd) + sampleEntry));
    // JPEG uses the mp4v template; H.264 and H.265 share the other one and differ in the four type
    // bytes after the size.
    uint8_t* entry = out.Put(layout.type == COMPRESSION_TYPE_JPEG ? _mp4_mp4v : _mp4_avc1_hev1);
    PutU32(entry, uint32_t(sampleEntry));
    if (layout.type == COMPRESSION_TYPE_H265)
        std::memcpy(entry + 4, "hev1", 4);
    PutU16(entry + 32, in.Width & 0xFFFF);
    PutU16(entry + 34, in.Height & 0xFFFF);
    // Sets the entry's depth field to 8 bits for monochrome JPEG; otherwise the template's value
    // stays.
    if (layout.type == COMPRESSION_TYPE_JPEG && in.PixelFormat == PIXEL_FORMAT_MONO)
        PutU16(entry + 82, 8);
}

}  // namespace

// The header size is fixed at construction, because the writer has to reserve the space before the
// first frame is stored.
MediaContainer_MP4::MediaContainer_MP4(uint32_t globalID, MEDIA_FORMAT format) : MediaContainer(globalID, format)
{
    SetHeaderSize();
}

MediaContainer_MP4::~MediaContainer_MP4() = default;

// Reserves room for the 64-bit mdat header, as the payload size isn't known yet; BuildHeader fills
// the difference when the short form is enough.
uint32_t MediaContainer_MP4::SetHeaderSize()
{
    switch (m_Format.compression.type)
    {
    case COMPRESSION_TYPE_JPEG: m_uiHeaderSize = sizeof(_mp4_header_mjpeg) + sizeof(_mp4_mdat_large); break;
    case COMPRESSION_TYPE_H264: m_uiHeaderSize = sizeof(_mp4_header_h264) + sizeof(_mp4_mdat_large); break;
    case COMPRESSION_TYPE_H265: m_uiHeaderSize = sizeof(_mp4_header_h265) + sizeof(_mp4_mdat_large); break;
    // No space is reserved for other codecs; StartLayout makes Generate fail for them.
    default: m_uiHeaderSize = 0; break;
    }
    return m_uiHeaderSize;
}

// The caller's buffer must hold the whole container information; a null pointer is ignored. After
// a failed Generate, or for JPEG, the copied fields are in their cleared state.
void MediaContainer_MP4::GetContainerSpecificInfo(void* out)
{
    if (out)
        std::memcpy(out, &m_ContainerInfo, sizeof(m_ContainerInfo));
}

// Reverses the bit order within one byte: 0x06 becomes 0x60.
uint8_t MediaContainer_MP4::big_endian_bits(uint8_t value)
{
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        reversed = uint8_t(reversed << 1 | ((value >> bit) & 1));
    return reversed;
}

bool MediaContainer_MP4::Generate(void* input)
{
    auto* in = static_cast<MEDIA_CONTAINER_INPUT*>(input);
    if (!in)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - No container input", m_uiGlobalID);
        return false;
    }
    // Created before the first check that can fail, so all later returns free the records too.
    const TSRecordsRelease release(in);
    // Drops the blocks of an earlier call, so that after a failure the getters report no blocks.
    // The header size stays: the frames already lie at that offset.
    std::free(m_pHeader);
    std::free(m_pTrailer);
    m_pHeader = nullptr;
    m_pTrailer = nullptr;
    m_uiTrailerSize = 0;
    m_ContainerInfo = {};

    Mp4Layout layout{};
    layout.headerSize = m_uiHeaderSize;
    // The order matters: StartLayout rules out zero frames, ComputeSlots needs the interval from
    // ComputeTiming, and ComputeDuration needs the number of slots.
    if (!StartLayout(m_uiGlobalID, *in, m_Format.compression.type, &layout) ||
        !ComputeTiming(m_uiGlobalID, *in, &layout) || !ComputeSlots(m_uiGlobalID, *in, &layout) ||
        !ComputeDuration(m_uiGlobalID, *in, &layout))
        return false;

    H26X_INFO codecInfo{};
    if (layout.type == COMPRESSION_TYPE_JPEG)
    {
        if (!ComputeBitRate(m_uiGlobalID, *in, &layout))
            return false;
    }
    else
    {
        // CheckParameterSets goes first and stores the lengths that the sizes and the codec box
        // are built from.
        if (!CheckParameterSets(m_uiGlobalID, layout.type, in->CodecInfo, &layout) ||
            !SetCodecInfo_H26X(COMPRESSION_TYPE(layout.type), &in->CodecInfo, &codecInfo))
            return false;
        // The H.264 sets are not parsed beyond the SPS; a stream without PPS cannot be decoded.
        if (layout.ppsLength == 0)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to find PPS", m_uiGlobalID);
            return false;
        }
    }

    // Decided on header plus payload: if that fits 32 bits, so do the mdat size and all chunk
    // offsets. Has to be known before ComputeBoxSizes.
    layout.largeForm = uint64_t(m_uiHeaderSize) + in->PayloadBytes > 0xFFFFFFFFu;
    // ScanSampleOrder yields the largest offset that FitCompositionOffsets works on, and it needs
    // the slots from above.
    if (!ComputeChunks(m_uiGlobalID, *in, &layout) || !ScanSampleOrder(m_uiGlobalID, *in, &layout) ||
        !FitCompositionOffsets(m_uiGlobalID, *in, &layout))
        return false;
    ComputeBoxSizes(&layout);
    if (layout.moov > 0xFFFFFFFFu)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Too many frames for MP4 container", m_uiGlobalID);
        return false;
    }

    // Allocated with malloc because the base class releases the blocks with free.
    uint8_t* header = static_cast<uint8_t*>(std::malloc(m_uiHeaderSize));
    uint8_t* trailer = static_cast<uint8_t*>(std::malloc(layout.moov));
    if (!header || !trailer)
    {
        std::free(header);
        std::free(trailer);
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Cannot allocate %llu bytes for the container", m_uiGlobalID,
            (unsigned long long)(m_uiHeaderSize + layout.moov));
        return false;
    }
    BuildHeader(layout, in->PayloadBytes, header);

    BoxWriter out(trailer);
    BuildTrackBoxes(layout, *in, out);
    BuildSampleEntry(layout, *in, out);
    const SetPositions sets = BuildCodecBox(layout, *in, codecInfo, out);
    BuildSampleTables(layout, *in, out);

    // The members take over the blocks once both are filled; no step after the allocation can
    // fail.
    m_pHeader = header;
    m_pTrailer = trailer;
    m_uiTrailerSize = uint32_t(layout.moov);
    if (layout.type != COMPRESSION_TYPE_JPEG)
    {
        // The trailer follows the header and the frames.
        const uint64_t trailerStart = m_uiHeaderSize + in->PayloadBytes;
        m_ContainerInfo.VPSOffset = layout.vpsLength ? trailerStart + sets.vps : 0;
        m_ContainerInfo.VPSLength = uint8_t(layout.vpsLength);
        m_ContainerInfo.SPSOffset = trailerStart + sets.sps;
        m_ContainerInfo.SPSLength = uint16_t(layout.spsLength);
        m_ContainerInfo.PPSOffset = trailerStart + sets.pps;
        m_ContainerInfo.PPSLength = uint8_t(layout.ppsLength);
    }
    return true;
}

// Fills the codec box fields by running the parameter sets through the stream parser. Types other
// than H.264 and H.265 succeed with just the length size set.
bool MediaContainer_MP4::SetCodecInfo_H26X(COMPRESSION_TYPE type, const COMPRESSION_CODEC_INFO* codecInfo,
                                           H26X_INFO* info)
{
    *info = {};
    // Stored as size minus one: 3 announces 4-byte NAL unit lengths in front of the units.
    info->NALLengthSizeMinus1 = 3;
    if (type != COMPRESSION_TYPE_H264 && type != COMPRESSION_TYPE_H265)
        return true;
    // These limits keep the copies below within the stack buffer; the lengths come from the
    // caller's codec info.
    if (!SetLengthFits(m_uiGlobalID, "VPS", codecInfo->VPSLength, CODEC_INFO_VPS_MAX) ||
        !SetLengthFits(m_uiGlobalID, "SPS", codecInfo->SPSLength, CODEC_INFO_SPS_MAX) ||
        !SetLengthFits(m_uiGlobalID, "PPS", codecInfo->PPSLength, CODEC_INFO_PPS_MAX))
        return false;

    // The sets as one Annex B stream; room for three sets of the largest size.
    uint8_t stream[3 * kStartCodeSize + CODEC_INFO_VPS_MAX + CODEC_INFO_SPS_MAX + CODEC_INFO_PPS_MAX];
    uint32_t streamSize = 0;
    const struct
    {
        const uint8_t* bytes;
        uint32_t length;
    } sets[3] = {{codecInfo->VPS, codecInfo->VPSLength},
                 {codecInfo->SPS, codecInfo->SPSLength},
                 {codecInfo->PPS, codecInfo->PPSLength}};
    for (const auto& set : sets)
    {
        // An empty set adds nothing, not even a start code. If it is a needed one, the search for
        // its type fails further down.
        if (set.length == 0)
            continue;
        std::memcpy(stream + streamSize, kStartCode, kStartCodeSize);
        std::memcpy(stream + streamSize + kStartCodeSize, set.bytes, set.length);
        streamSize += kStartCodeSize + set.length;
    }
    H264Parser parser;
    parser.SetStream(stream, streamSize);

    if (type == COMPRESSION_TYPE_H264)
    {
        H264NALU nalu;
        // Passes over units of other types. The end of the stream also gives a result other than
        // OK, so a missing SPS ends the loop as an error.
        do
        {
            if (parser.AdvanceToNextNALU264(&nalu) != H26X_PARSE_OK)
            {
                Log(LOG_LEVEL_ERROR, "Camera %u: Failed to find SPS in the compressed stream", m_uiGlobalID);
                return false;
            }
        } while (nalu.nal_unit_type != H264NALU::kSPS);
        int spsID = -1;
        if (parser.ParseSPS264(&spsID) != H26X_PARSE_OK)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to parse SPS", m_uiGlobalID);
            return false;
        }
        const H264SPS* sps = parser.GetSPS264(spsID);
        if (!sps)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get SPS", m_uiGlobalID);
            return false;
        }
        info->H264Profile = uint8_t(sps->profile_idc);
        info->H264Level = uint8_t(sps->level_idc);
        return true;
    }

    // H.265: VPS, SPS and PPS, each the first unit of its type after the one before.
    const struct
    {
        int nalType;
        const char* missing;
        const char* unparsed;
    } steps[3] = {{H265NALU::kVPS, "Camera %u: Failed to find SPS", "Camera %u: Failed to parse VPS"},
                  {H265NALU::kSPS, "Camera %u: Failed to find SPS", "Camera %u: Failed to parse SPS"},
                  {H265NALU::kPPS, "Camera %u: Failed to find PPS", "Camera %u: Failed to parse PPS"}};
    // Filled by the parse calls, then used to fetch the parsed sets by their ids.
    int ids[3] = {-1, -1, -1};
    // The search goes on from the unit after the last one parsed, so it depends on the sets having
    // been joined in the order VPS, SPS, PPS.
    for (int step = 0; step < 3; ++step)
    {
        H265NALU nalu;
        do
        {
            if (parser.AdvanceToNextNALU265(&nalu) != H26X_PARSE_OK)
            {
                Log(LOG_LEVEL_ERROR, steps[step].missing, m_uiGlobalID);
                return false;
            }
        } while (nalu.nal_unit_type != steps[step].nalType);
        H26X_PARSE_RESULT result = step == 0   ? parser.ParseVPS265(&ids[step])
                                   : step == 1 ? parser.ParseSPS265(&ids[step])
                                               : parser.ParsePPS265(&ids[step]);
        if (result != H26X_PARSE_OK)
        {
            Log(LOG_LEVEL_ERROR, steps[step].unparsed, m_uiGlobalID);
            return false;
        }
    }
    const H265VPS* vps = parser.GetVPS265(ids[0]);
    const H265SPS* sps = parser.GetSPS265(ids[1]);
    // The PPS is looked up just to confirm that it was parsed; no field is taken from it.
    if (!vps || !sps || !parser.GetPPS265(ids[2]))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to parse VPS/SPS/PPS", m_uiGlobalID);
        return false;
    }
    info->GeneralProfileSpace = uint8_t(sps->general_profile_space);
    info->GeneralTierFlag = sps->general_tier_flag;
    info->GeneralProfileIdc = uint8_t(sps->general_profile_idc);
    // Kept in the parser's bit order; BuildCodecBox does the reversal for the box.
    info->GeneralProfileCompatibilityFlags = sps->general_profile_compatibility_flags;
    info->GeneralConstraintFlags = sps->general_constraint_flags;
    info->GeneralLevelIdc = uint8_t(sps->general_level_idc);
    info->ChromaFormat = uint8_t(sps->chroma_format_idc);
    info->BitDepthLumaMinus8 = uint8_t(sps->bit_depth_luma_minus8);
    info->BitDepthChromaMinus8 = uint8_t(sps->bit_depth_chroma_minus8);
    info->TemporalIdNested = sps->sps_temporal_id_nesting_flag;
    // Takes the larger of the two layer counts, both stored minus one: 0 in the VPS and 2 in the
    // SPS give 3 layers.
    info->NumTemporalLayers = uint8_t(1 + std::max(vps->vps_max_sub_layers_minus1, sps->sps_max_sub_layers_minus1));
    info->ConstantFrameRate = 1;
    return true;
}
