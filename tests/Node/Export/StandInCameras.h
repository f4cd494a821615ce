// Cameras of the GenTL producer stand-in (through the generic camera) for the recorded-export fixtures,
// one per node beside the emulated ones: each node's feature table and scenario file, the capture
// section of its local.cfg and the environment it starts with.
//
// Threads: the test thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "FeatureTables.h"
#include "TestSupport.h"

namespace exporte2e
{

class StandInCameras
{
public:
    // A feature table of the stand-in's camera at 400 x 320 and 10 frames per second, with one pixel
    // format ("<name>=<PFNC code>"). The stand-in sends frames at the ResultingFrameRate the table holds,
    // so that changes with the rate asked for.
    static std::string FeatureTable(const std::string& format)
    {
        std::string table = camtest::MonoTable("coupling bandwidth=1000000000\n", format);
        table = camtest::WithLine(table, "int Width category=ImageFormatControl value=1024 ",
                                  "int Width category=ImageFormatControl value=400 ");
        table = camtest::WithLine(table, "int Height category=ImageFormatControl value=768 ",
                                  "int Height category=ImageFormatControl value=320 ");
        table = camtest::WithLine(table, "float AcquisitionFrameRate category=AcquisitionControl value=100 ",
                                  "float AcquisitionFrameRate category=AcquisitionControl value=10 ");
        return camtest::WithLine(table, "float ResultingFrameRate category=AcquisitionControl access=RO value=100",
                                 "float ResultingFrameRate category=AcquisitionControl access=RO value=10");
    }

    // Node n's camera: the stand-in's with the pixel format and the scenario's device keys (e.g.
    // " framestep=16"). The producer is found beside the programs.
    void Add(uint32_t node, const std::string& format, const std::string& keys = "")
    {
        const std::string number = std::to_string(node);
        acqtest::WriteFile(m_directory.path() / ("camera" + number + ".features"), FeatureTable(format));
        acqtest::WriteFile(m_directory.path() / ("scenario" + number + ".txt"),
                           "interface IF1 tltype=GEV\ndevice CAM1 interface=IF1 features=camera" + number +
                               ".features" + keys + "\n");
        m_nodes[node] = true;
        if (!m_producerPath)
            m_producerPath.emplace("GENICAM_GENTL64_PATH", acqtest::OutputDir().string());
    }

    bool Has(uint32_t node) const { return m_nodes.count(node) != 0; }

    // The capture section of a stand-in node's local.cfg.
    static std::string CaptureSection()
    {
        return "[Camera]\nCaptureDevice = \"GigE\", \"grab_genicam\"\nCTI = \"libsimgentl.cti\", \"GEV\"\n"
               "CameraModel = \"Generic camera\", \"camctl_generic\"\n";
    }

    // Each stand-in node reads its own scenario when it starts.
    void BeforeNodeStarts(uint32_t node)
    {
        m_scenario.reset();
        if (Has(node))
            m_scenario.emplace("ACQ_SIMGENTL_SCENARIO",
                               (m_directory.path() / ("scenario" + std::to_string(node) + ".txt")).string());
    }

private:
    acqtest::TempDir m_directory{"acq-gentl"};
    std::map<uint32_t, bool> m_nodes;
    std::optional<acqtest::ScopedEnv> m_scenario;
    std::optional<acqtest::ScopedEnv> m_producerPath;
};

}  // namespace exporte2e
