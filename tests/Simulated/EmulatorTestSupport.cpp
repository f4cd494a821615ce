/*
 * Makes the input files for the emulator tests, drives the plugin through the harness and decodes
 * the frames that come back. Pictures start as a pixel function, become BMP bytes and land with
 * emulator.cfg in the rig's temporary directory. The rig's constructor loads the plugin; after
 * that Create or Start builds the hardware, and the parameter helpers need that hardware to exist.
 * The recorder gathers reports under a mutex until a test takes them.
 */
#include "EmulatorTestSupport.h"

#include <filesystem>

#include "Plugins/Simulated/EmulatorGlyphs.h"

namespace emutest
{

uint32_t Pattern(uint32_t x, uint32_t y)
{
    // Rgb keeps the low 8 bits of each channel, so the values wrap: at (40, 0) red is 280 and
    // becomes 24. Pixel (0, 0) is (0, 11, 3), not black.
    return Rgb(x * 7 + y * 3, x * 2 + y * 5 + 11, (x ^ y) + 3);
}

void PutU16(std::string& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char(value >> 8);
}

void PutU32(std::string& bytes, size_t offset, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

std::string MakeBitmap(uint32_t width, uint32_t height, unsigned bits, bool topDown, const PixelFunction& pixel)
{
    const uint32_t bytesPerPixel = bits / 8;
    // BMP rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes and occupy
    // 12. The zero fill below supplies the padding.
    const uint32_t rowLength = (width * bytesPerPixel + 3) & ~3u;
    std::string file(54 + size_t(rowLength) * height, '\0');
    file[0] = 'B';
    file[1] = 'M';
    PutU32(file, 2, uint32_t(file.size()));
    PutU32(file, 10, 54);
    PutU32(file, 14, 40);
    PutU32(file, 18, width);
    // A negative height marks top-down rows; 48 is stored as 0xFFFFFFD0.
    PutU32(file, 22, topDown ? uint32_t(-int32_t(height)) : height);
    PutU16(file, 26, 1);
    PutU16(file, 28, uint16_t(bits));
    PutU32(file, 30, 0);
    PutU32(file, 34, rowLength * height);
    for (uint32_t row = 0; row < height; ++row)
    {
        // Bottom-up files begin with the last picture line: with height 4, row 0 holds y = 3.
        const uint32_t y = topDown ? row : height - 1 - row;
        char* out = file.data() + 54 + size_t(row) * rowLength;
        for (uint32_t x = 0; x < width; ++x, out += bytesPerPixel)
        {
            const uint32_t p = pixel(x, y);
            out[0] = char(Blue(p));
            out[1] = char(Green(p));
            out[2] = char(Red(p));
            if (bytesPerPixel == 4)
                out[3] = char(0x5A);  // ignored by the reader
        }
    }
    return file;
}

uint32_t Sample(const uint8_t* data, uint64_t index, unsigned bits)
{
    if (bits == 8)
        return data[index];
    // Samples are packed from the low bit up: 10-bit sample 3 starts at bit 30, which is byte 3
    // with shift 6.
    const uint64_t bit = index * bits;
    const uint64_t byte = bit / 8;
    const unsigned shift = unsigned(bit % 8);
    uint32_t window = uint32_t(data[byte]) | uint32_t(data[byte + 1]) << 8;
    // Touch a third byte only when the sample reaches into it (the last sample ends the frame).
    if (shift + bits > 16)
        window |= uint32_t(data[byte + 2]) << 16;
    return (window >> shift) & ((1u << bits) - 1);
}

bool GlyphLit(unsigned glyph, unsigned x, unsigned y)
{
    // Glyph rows are stored bottom-up, so y = 0 reads the last one. The mask ignores the top byte
    // of the pixel.
    return (EmulatorGlyph(glyph)[(EMULATOR_GLYPH_HEIGHT - 1 - y) * EMULATOR_GLYPH_WIDTH + x] & 0xFFFFFF) != 0;
}

void ReportRecorder::Callback(void* context, std::vector<unsigned>* ids)
{
    ReportRecorder& recorder = *static_cast<ReportRecorder*>(context);
    std::lock_guard<std::mutex> guard(recorder.m_mutex);
    recorder.m_reports.push_back(*ids);
}

std::vector<std::vector<unsigned>> ReportRecorder::Take()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::vector<unsigned>> reports;
    // The swap leaves the record empty, so the next call returns just the reports that arrived
    // since.
    reports.swap(m_reports);
    return reports;
}

EmulatorRig::EmulatorRig()
{
    std::filesystem::create_directories(ImagesDirectory());
    acqtest::HarnessLog::Clear();
    if (!harness.Load("grab_simulated"))
        throw std::runtime_error(harness.Error());
}

EmulatorRig::~EmulatorRig()
{
    // Members go in reverse order of declaration, m_entry before harness, so the hardware is
    // destroyed here while its entry still exists.
    Destroy();
}

std::string EmulatorRig::ImagesDirectory() const
{
    return (m_programData.path() / "Images").string();
}

void EmulatorRig::WriteImage(const std::string& name, const std::string& bytes) const
{
    acqtest::WriteFile(std::filesystem::path(ImagesDirectory()) / name, bytes);
}

void EmulatorRig::WriteConfig(const std::vector<std::string>& lines) const
{
    std::string text;
    // Each line is a copy because the marker is replaced in place, at its first occurrence.
    for (std::string line : lines)
    {
        const size_t at = line.find("@IMAGES@");
        if (at != std::string::npos)
            line.replace(at, 8, ImagesDirectory());
        text += line + "\n";
    }
    acqtest::WriteFile(m_programData.configDir() / "emulator.cfg", text);
}

bool EmulatorRig::Create(unsigned firstId, unsigned count)
{
    Destroy();
    m_entry = acqtest::MakeCaptureHardwareConfig("Emulator", "grab_simulated", firstId, count);
    return harness.Create(m_entry.get()) && harness.Hardware()->Init();
}

bool EmulatorRig::Start(unsigned firstId, unsigned count)
{
    if (!Create(firstId, count) || Hardware()->DetectDevices(count) != count)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (!Hardware()->InitializeDevice(i))
            return false;
    return true;
}

void EmulatorRig::Destroy()
{
    harness.Destroy();
    m_entry.reset();
}

bool EmulatorRig::SetFloat(unsigned idx, unsigned id, double value)
{
    DEVICE_PARAMETER__SETTING setting{id, LongDouble(value)};
    return Hardware()->SetDeviceParameters(idx, &setting, 1);
}

bool EmulatorRig::SetInt(unsigned idx, unsigned id, int64_t value)
{
    // Converted directly from the integer, since a double is exact for whole numbers only up to
    // 2^53.
    DEVICE_PARAMETER__SETTING setting{id, LongDouble::FromInt64(value)};
    return Hardware()->SetDeviceParameters(idx, &setting, 1);
}

std::vector<DEVICE_PARAMETER_DESC>& EmulatorRig::Parameters(unsigned idx)
{
    std::vector<DEVICE_PARAMETER_DESC>* parameters = nullptr;
    Hardware()->QueryDeviceParameters(idx, &parameters);
    return *parameters;
}

}  // namespace emutest
