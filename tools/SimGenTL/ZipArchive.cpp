/*
 * Builds a one-entry ZIP archive in memory. The entry's bytes are pulled piece by piece through
 * zlib, which yields the compressed data while the checksum and size are totalled, and the records
 * are then written around that data. The two public functions differ in the callback that feeds
 * the compressor: one hands out the whole content once, the other repeats a block of zeros.
 * Compression has to finish first, because the local header in front of the data already states
 * the CRC and both sizes.
 */
#include "ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace simgentl
{

namespace
{

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
constexpr uint32_t END_SIGNATURE = 0x06054B50;
constexpr uint16_t VERSION_NEEDED = 20;
constexpr uint16_t METHOD_DEFLATE = 8;
constexpr uint16_t DOS_TIME = 0;
// Year since 1980 from bit 9, month from bit 5, day below: 40 << 9 | 1 << 5 | 1 is 20513, 1
// January 2020.
constexpr uint16_t DOS_DATE = (2020 - 1980) << 9 | 1 << 5 | 1;

void Put16(std::string& out, uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

// Low half first, as ZIP is little-endian: 0x04034B50 becomes the bytes 50 4B 03 04.
void Put32(std::string& out, uint32_t value)
{
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

// Raw deflate of the pieces that `next` hands out (it returns false when there are no more).
bool Deflate(const std::function<bool(const Bytef** data, uInt* size)>& next, std::string* compressed, uint32_t* crc,
             uint64_t* size)
{
    z_stream stream{};
    // Negative window bits give raw deflate without zlib's own header and trailer, as a ZIP entry
    // needs it.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::vector<Bytef> out(1 << 16);
    uLong checksum = crc32(0, Z_NULL, 0);
    uint64_t total = 0;
    bool more = true;
    int result = Z_OK;
    while (result != Z_STREAM_END)
    {
        // zlib reads straight from the piece handed out, so it must stay valid until avail_in is 0
        // and the next one is fetched.
        if (stream.avail_in == 0 && more)
        {
            const Bytef* data = nullptr;
            uInt length = 0;
            more = next(&data, &length);
            if (more)
            {
                stream.next_in = const_cast<Bytef*>(data);
                stream.avail_in = length;
                checksum = crc32(checksum, data, length);
                total += length;
            }
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = deflate(&stream, more ? Z_NO_FLUSH : Z_FINISH);
        // Z_BUF_ERROR only means no progress in this round, for example after an empty piece, so
        // the loop goes on.
        if (result == Z_STREAM_ERROR)
        {
            deflateEnd(&stream);
            return false;
        }
        compressed->append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
    }
    deflateEnd(&stream);
    *crc = static_cast<uint32_t>(checksum);
    *size = total;
    return true;
}

std::string Archive(const std::string& name, const std::string& compressed, uint32_t crc, uint64_t size)
{
    std::string zip;
    // Both headers hold these fields in the same order, and their values must agree.
    auto common = [&](std::string& out) {
        Put16(out, 0);  // flags
        Put16(out, METHOD_DEFLATE);
        Put16(out, DOS_TIME);
        Put16(out, DOS_DATE);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(compressed.size()));
        Put32(out, static_cast<uint32_t>(size));
        Put16(out, static_cast<uint16_t>(name.size()));
        Put16(out, 0);  // extra field
    };
    Put32(zip, LOCAL_HEADER_SIGNATURE);
    Put16(zip, VERSION_NEEDED);
    common(zip);
    zip += name;
    zip += compressed;

    // The local header takes 30 bytes: a name of 8 and 100 compressed bytes put the directory at
    // 138.
    const uint32_t centralOffset = static_cast<uint32_t>(zip.size());
    Put32(zip, CENTRAL_HEADER_SIGNATURE);
    Put16(zip, VERSION_NEEDED);  // made by
    Put16(zip, VERSION_NEEDED);
    common(zip);
    Put16(zip, 0);  // comment
    Put16(zip, 0);  // disk
    Put16(zip, 0);  // internal attributes
    Put32(zip, 0);  // external attributes
    Put32(zip, 0);  // offset of the local header
    zip += name;
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - centralOffset;

    Put32(zip, END_SIGNATURE);
    // Both disk numbers are 0, then one entry on this disk and one in total.
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, 1);
    Put16(zip, 1);
    Put32(zip, centralSize);
    Put32(zip, centralOffset);
    Put16(zip, 0);
    return zip;
}

}  // namespace

std::string ZipOneEntry(const std::string& name, const std::string& content)
{
    bool given = false;
    std::string compressed;
    uint32_t crc = 0;
    uint64_t size = 0;
    const bool ok = Deflate(
        [&](const Bytef** data, uInt* length) {
            // The second request ends the input.
            if (given)
                return false;
            given = true;
            *data = reinterpret_cast<const Bytef*>(content.data());
            *length = static_cast<uInt>(content.size());
            return true;
        },
        &compressed, &crc, &size);
    return ok ? Archive(name, compressed, crc, size) : std::string();
}

std::string ZipZeros(const std::string& name, uint64_t size)
{
    const std::vector<Bytef> zeros(1 << 20, 0);
    uint64_t left = size;
    std::string compressed;
    uint32_t crc = 0;
    uint64_t total = 0;
    const bool ok = Deflate(
        [&](const Bytef** data, uInt* length) {
            if (left == 0)
                return false;
            *length = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
            *data = zeros.data();
            // 2.5 MiB goes out as 1, 1 and 0.5 MiB; size 0 ends at the first request and gives an
            // empty entry.
            left -= *length;
            return true;
        },
        &compressed, &crc, &total);
    return ok ? Archive(name, compressed, crc, total) : std::string();
}

}  // namespace simgentl
