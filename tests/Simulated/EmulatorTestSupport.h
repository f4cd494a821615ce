// Helpers for the emulator tests: bitmap fixtures made on the fly, a temporary configuration
// directory with emulator.cfg, the plugin loaded through the plugin harness, a recorder of parameter
// reports and readers of the frame layouts (packed samples, glyph pixels).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginHarness.h"
#include "TestSupport.h"

namespace emutest
{

// Pixel of a test picture as the emulator loads it: blue in bits 0-7, green 8-15, red 16-23.
using PixelFunction = std::function<uint32_t(uint32_t x, uint32_t y)>;

inline uint32_t Rgb(unsigned r, unsigned g, unsigned b)
{
    return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}
inline unsigned Red(uint32_t p)
{
    return (p >> 16) & 0xFF;
}
inline unsigned Green(uint32_t p)
{
    return (p >> 8) & 0xFF;
}
inline unsigned Blue(uint32_t p)
{
    return p & 0xFF;
}

// A picture with different values in every channel, row and column.
uint32_t Pattern(uint32_t x, uint32_t y);

// A BMP file (BITMAPINFOHEADER, uncompressed) of the picture, rows bottom-up or top-down (negative
// height), 24 or 32 bits per pixel.
std::string MakeBitmap(uint32_t width, uint32_t height, unsigned bits, bool topDown, const PixelFunction& pixel);

// Little-endian field writers for malformed headers.
void PutU16(std::string& bytes, size_t offset, uint16_t value);
void PutU32(std::string& bytes, size_t offset, uint32_t value);

// Sample `index` of a frame in the packed layout (bits 8, 10, 12).
uint32_t Sample(const uint8_t* data, uint64_t index, unsigned bits);

// Whether pixel (x, y) of the upright glyph is lit.
bool GlyphLit(unsigned glyph, unsigned x, unsigned y);

// Records the parameter reports of one camera.
class ReportRecorder
{
public:
    static void Callback(void* context, std::vector<unsigned>* ids);
    std::vector<std::vector<unsigned>> Take();

private:
    std::mutex m_mutex;
    std::vector<std::vector<unsigned>> m_reports;
};

// A temporary program-data directory holding emulator.cfg and an images directory, and the emulator
// plugin loaded through the harness for one hardware entry.
class EmulatorRig
{
public:
    EmulatorRig();
    ~EmulatorRig();

    std::string ImagesDirectory() const;
    void WriteImage(const std::string& name, const std::string& bytes) const;
    // emulator.cfg from lines; "@IMAGES@" in a line becomes the images directory.
    void WriteConfig(const std::vector<std::string>& lines) const;

    // Creates the hardware object for cameras first .. first + count - 1 and runs Init.
    bool Create(unsigned firstId, unsigned count);
    // Create, DetectDevices(count) and InitializeDevice of every camera.
    bool Start(unsigned firstId, unsigned count);
    void Destroy();

    CaptureHardware* Hardware() const { return harness.Hardware(); }
    acqtest::CaptureHarness harness;

    bool SetFloat(unsigned idx, unsigned id, double value);
    bool SetInt(unsigned idx, unsigned id, int64_t value);
    std::vector<DEVICE_PARAMETER_DESC>& Parameters(unsigned idx);

private:
    acqtest::TempProgramData m_programData;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE> m_entry;
};

}  // namespace emutest
