// Feature tables shared by the tests of feature-table cameras: in process through the camera-control
// plugins and end to end through the capture plugins inside AcqNode.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace camtest
{

// A monochrome camera offering Mono8 and packed Mono12, with the usual controls. Pieces in braces are
// replaced by the tests that vary them.
inline std::string MonoTable(const std::string& extra = "",
                             const std::string& formats = "Mono8=0x01080001,Mono12p=0x010C0047")
{
    const std::string current = formats.substr(0, formats.find('='));
    return R"(category Root
category DeviceControl
string DeviceVendorName category=DeviceControl access=RO value="Velt Test"
string DeviceModelName category=DeviceControl access=RO value="Mono 1"
string DeviceSerialNumber category=DeviceControl access=RO value="0001"
category ImageFormatControl
int SensorWidth category=ImageFormatControl access=RO value=2048
int SensorHeight category=ImageFormatControl access=RO value=1536
int Width category=ImageFormatControl value=1024 min=16 max=2048 inc=16
int Height category=ImageFormatControl value=768 min=2 max=1536 inc=1
int OffsetX category=ImageFormatControl value=0 min=0 max=2032 inc=8
int OffsetY category=ImageFormatControl value=0 min=0 max=1534 inc=2
enum PixelFormat category=ImageFormatControl value=)" +
           current + R"( entries=")" + formats + R"("
int PayloadSize category=ImageFormatControl access=RO value=786432
category AcquisitionControl
enum AcquisitionMode category=AcquisitionControl value=SingleFrame entries="SingleFrame=0,Continuous=2"
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400
float ResultingFrameRate category=AcquisitionControl access=RO value=100
enum ExposureMode category=AcquisitionControl value=TriggerWidth entries="Timed=1,TriggerWidth=2"
float ExposureTime category=AcquisitionControl value=5000 min=10 max=1000000
category AnalogControl
float Gain category=AnalogControl value=1 min=0 max=24
bool ReverseX category=ImageFormatControl value=0
float LensFocus category=Root display="Lens Focus Position" value=0 min=0 max=100
)" + extra;
}

// The table with the first occurrence of `from` replaced by `to` (a failure when it is missing).
inline std::string WithLine(std::string table, const std::string& from, const std::string& to)
{
    const size_t at = table.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        table.replace(at, from.size(), to);
    return table;
}

}  // namespace camtest
