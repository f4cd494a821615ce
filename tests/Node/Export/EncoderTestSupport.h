// Fixture of the outside-encoder export tests: the export fixture (the node's storage, stream
// front-end with libstream_ref and export in this process, recordings made by the storage), with
// exports started inside a private network namespace (the encoder port is 5560 + slot where free),
// so that the encoder process and every socket live there. The encoder is the program that ACQ_FFMPEG
// names: the fake encoder linked into the test's own directory (its settings file beside it), or
// the system's ffmpeg beside the programs.
//
// Threads: the test thread; the export's job runs on its own threads, started inside the namespace.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "Node/Export/Export.h"
#include "Node/Export/FFMpegExport.h"
#include "Node/Globals.h"
#include "Node/Streamer/Streamer.h"
#include "ExportTestSupport.h"
#include "PixelFormat.h"
#include "StorageTestSupport.h"

namespace encodertest
{
using namespace storagetest;
namespace fs = std::filesystem;

// What the fake encoder reported.
struct FakeReport
{
    pid_t pid = -1;
    std::vector<std::string> arguments;
    bool connected = false;
    uint64_t bytes = 0;
    std::string hash;
};

inline std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
        {
            plain += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        }
        else
            plain += text[i];
    }
    return plain;
}

// FNV-1a (64 bits) as the fake encoder computes it, in its report's notation.
class Fnv1a
{
public:
    void Add(const uint8_t* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            m_Hash ^= data[i];
            m_Hash *= 1099511628211ull;
        }
    }
    std::string Text() const
    {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(m_Hash));
        return hex;
    }

private:
    uint64_t m_Hash = 14695981039346656037ull;
};

// Frame f of a DeviceDriver recording: the u64 f repeated over its bytes.
inline std::vector<uint8_t> RecordedFrame(uint64_t f, uint32_t bytes)
{
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i + sizeof(f) <= frame.size(); i += sizeof(f))
        std::memcpy(frame.data() + i, &f, sizeof(f));
    return frame;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// True when the process is gone: reaped (no zombie left) and not our child any more.
inline bool ProcessGone(pid_t pid)
{
    if (pid <= 0)
        return false;
    return !fs::exists("/proc/" + std::to_string(pid)) && waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class EncoderExportFixture : public exporttest::ExportFixture
{
protected:
    void SetUp() override
    {
        ACQ_REQUIRE_NETNS();
        m_bFixtureUp = true;
        ExportFixture::SetUp();
        if (HasFatalFailure())
            return;
        m_Namespace = std::make_unique<acqtest::NetNamespace>();
        ASSERT_TRUE(m_Namespace->ok()) << m_Namespace->error();
        m_SavedTimings = FFMpegExport::Timings();
    }
    void TearDown() override
    {
        if (m_bFixtureUp)
        {
            ExportFixture::TearDown();
            FFMpegExport::Timings() = m_SavedTimings;
        }
        m_Encoder.reset();
        m_Namespace.reset();
    }

    // The fake encoder as the encoder, with these settings ("key = value" lines).
    void UseFakeEncoder(const std::string& settings = "")
    {
        const fs::path directory = Dir("encoder");
        const fs::path program = directory / "ffmpeg";
        fs::remove(program);
        fs::create_symlink(acqtest::OutputDir() / "FakeEncoder", program);
        acqtest::WriteFile(directory / "ffmpeg.conf", settings);
        fs::remove(directory / "ffmpeg.report");
        UseEncoder(program.string());
    }
    void UseEncoder(const std::string& program)
    {
        m_Encoder.reset();  // restores the variable before it is set again
        m_Encoder = std::make_unique<acqtest::ScopedEnv>("ACQ_FFMPEG", program);
    }

    FakeReport Report() const
    {
        FakeReport report;
        std::istringstream lines(acqtest::ReadFile(Root() / "encoder" / "ffmpeg.report"));
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.rfind("pid ", 0) == 0)
                report.pid = std::atoi(line.c_str() + 4);
            else if (line.rfind("arg ", 0) == 0)
                report.arguments.push_back(Unescape(line.substr(4)));
            else if (line == "connected")
                report.connected = true;
            else if (line.rfind("bytes ", 0) == 0)
                report.bytes = std::strtoull(line.c_str() + 6, nullptr, 10);
            else if (line.rfind("hash ", 0) == 0)
                report.hash = line.substr(5);
        }
        return report;
    }

    // The node's log lines written since the last call. Errors are judged here: the export's status
    // notifications clear the last-error text.
    std::string NewLogLines()
    {
        const std::string log = LogSoFar();
        const std::string lines = log.size() > m_LogRead ? log.substr(m_LogRead) : std::string();
        m_LogRead = log.size();
        return lines;
    }

    // A recording of camera 1 with `frames` frames of the driver's format.
    void Record(uint32_t frames, DeviceDriver::Settings settings = {})
    {
        m_FrameBytes = settings.paddedSize;
        ExportFixture::Record(frames, settings);
    }

    // The hash of the first `frames` recorded frames, as the encoder receives Mono8 frames.
    std::string RecordedHash(uint32_t frames) const
    {
        Fnv1a hash;
        for (uint64_t f = 0; f < frames; ++f)
        {
            const std::vector<uint8_t> frame = RecordedFrame(f, m_FrameBytes);
            hash.Add(frame.data(), frame.size());
        }
        return hash.Text();
    }

    // With the quality level given.
    static EXPORT_PARAMETERS Parameters(uint32_t container, float scale, uint8_t output = 1, uint32_t level = 0)
    {
        EXPORT_PARAMETERS p = exporttest::Parameters(container, scale, output);
        p.Compression.flags = 2;
        p.Compression.level = level;
        return p;
    }

    // Starts an export of the whole recording for camera 1 (or the cameras of the mask) inside the
    // namespace; `during` runs there right after the start.
    void StartExport(const EXPORT_PARAMETERS& parameters, const std::function<void()>& during = {},
                     uint64_t cameras = 1)
    {
        m_Namespace->Run([&] {
            ExportFixture::StartExport(parameters, cameras);
            if (during)
                during();
        });
    }
    void RunExport(const EXPORT_PARAMETERS& parameters, const std::function<void()>& during = {})
    {
        StartExport(parameters, during);
        ASSERT_TRUE(g_Export.WaitForJobThread(60000));
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
    }

    std::unique_ptr<acqtest::ScopedEnv> m_Encoder;
    std::unique_ptr<acqtest::NetNamespace> m_Namespace;
    FFMPEG_EXPORT_TIMINGS m_SavedTimings;
    uint32_t m_FrameBytes = 4096;
    size_t m_LogRead = 0;
    bool m_bFixtureUp = false;
};
}  // namespace encodertest
