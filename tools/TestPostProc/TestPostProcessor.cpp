// The test post-processing plugin. For each device of the job, in the job's order, it reads the data
// file and the timestamp file through the node's callbacks (asynchronous reads of 64 KiB into 4 KiB-
// aligned buffers, two slots in flight) and writes one line per file to <output path>/crc32.txt:
//   "<type> <number> <local|remote> data <bytes> <crc32 as 8 hex digits>", the same with "ts", or
//   "<type> <number> <local|remote> data unavailable" when the node did not open or read the file,
// after a first line "first <first> last <last> devices <count>"; the node log gets each file's line too.
// It reports progress after each file and calls Done from its worker thread when all files are read or
// a Stop came (then without a result file).
//
// Words in the parameter text (NUL-terminated, separated by blanks) select behaviours:
//   fail-start      Start returns false
//   done-in-start   Start calls Done itself and starts no worker
//   never-done      the worker never calls Done
//   slow            the worker waits five seconds before each file (a Stop cuts the wait short), so that
//                   a job outlasts the client steps of a test on a loaded machine
//   hang-in-start   Start does not return until a file named "release" appears in the output path (a
//                   plugin that stops answering); then it goes on as without the word
//   crash-in-start  Start aborts the process (a plugin that crashes)
//
// Threads: Start, Stop and DestroyPostProcessor on node threads; the worker from Start to the
// destructor, which joins it. m_lock guards the stop request.
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Common/crc.h"
#include "PostProcessor.h"

#define POSTPROC_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

constexpr uint32_t kChunk = 64 * 1024;
constexpr size_t kAlignment = 4096;
constexpr uint32_t kSlots = 2;
constexpr char kResultName[] = "crc32.txt";
constexpr std::chrono::seconds kSlowPause{5};

struct BEHAVIOUR
{
    bool failStart = false;
    bool doneInStart = false;
    bool neverDone = false;
    bool slow = false;
    bool hangInStart = false;
    bool crashInStart = false;
};

BEHAVIOUR ReadWords(const void* parameters, uint32_t size)
{
    BEHAVIOUR behaviour;
    const char* text = static_cast<const char*>(parameters);
    const std::string words(text, text ? strnlen(text, size) : 0);
    size_t at = 0;
    while (at < words.size())
    {
        const size_t start = words.find_first_not_of(" \t,", at);
        if (start == std::string::npos)
            break;
        const size_t end = words.find_first_of(" \t,", start);
        const std::string word = words.substr(start, end == std::string::npos ? std::string::npos : end - start);
        behaviour.failStart |= word == "fail-start";
        behaviour.doneInStart |= word == "done-in-start";
        behaviour.neverDone |= word == "never-done";
        behaviour.slow |= word == "slow";
        behaviour.hangInStart |= word == "hang-in-start";
        behaviour.crashInStart |= word == "crash-in-start";
        at = end == std::string::npos ? words.size() : end;
    }
    return behaviour;
}

class AlignedBuffer
{
public:
    AlignedBuffer() : m_data(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, kChunk))) {}
    ~AlignedBuffer() { std::free(m_data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() const { return m_data; }

private:
    uint8_t* m_data;
};

class TestPostProcessor : public PostProcessor
{
public:
    TestPostProcessor(LOG_FUNCTION log, NodeCB* node) : m_log(log), m_node(node) {}
    ~TestPostProcessor() override
    {
        RequestStop();
        if (m_worker.joinable())
            m_worker.join();
        m_log(LOG_LEVEL_INFO, "Test post processor: destroyed");
    }

    bool Start(std::vector<POST_PROCESSING__DEVICE_DESC>* devices, uint64_t first, uint64_t last, char* outputPath,
               void* parameters, uint32_t parameterSize) override
    {
        m_behaviour = ReadWords(parameters, parameterSize);
        m_log(LOG_LEVEL_INFO, "Test post processor: %zu device(s), first %" PRIu64 ", last %" PRIu64 ", output %s",
              devices ? devices->size() : size_t(0), first, last, outputPath ? outputPath : "");
        if (m_behaviour.crashInStart)
        {
            m_log(LOG_LEVEL_ERROR, "Test post processor: crashing, as asked");
            // abort, not a stray write: the sanitizer builds would report that as a finding of the node.
            std::abort();
        }
        if (m_behaviour.hangInStart)
            WaitForRelease(outputPath);
        if (m_behaviour.doneInStart)
        {
            static char text[] = "Done inside Start";
            m_node->Done(text);
        }
        if (m_behaviour.failStart)
        {
            m_log(LOG_LEVEL_ERROR, "Test post processor: refusing to start, as asked");
            return false;
        }
        if (m_behaviour.doneInStart)
            return true;
        if (devices)
            m_devices = *devices;
        m_first = first;
        m_last = last;
        m_outputPath = outputPath ? outputPath : "";
        try
        {
            m_worker = std::thread([this] { Work(); });
        }
        catch (...)
        {
            m_log(LOG_LEVEL_ERROR, "Test post processor: cannot start its worker");
            return false;
        }
        return true;
    }

    void Stop() override
    {
        m_log(LOG_LEVEL_INFO, "Test post processor: stop requested");
        RequestStop();
    }

private:
    void WaitForRelease(const char* outputPath)
    {
        m_log(LOG_LEVEL_INFO, "Test post processor: hanging in Start, as asked");
        const std::string release = std::string(outputPath ? outputPath : "") + "/release";
        while (access(release.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_log(LOG_LEVEL_INFO, "Test post processor: released");
    }

    void RequestStop()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_wake.notify_all();
    }

    bool Stopped()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stop;
    }

    // False when a Stop came during the wait.
    bool Pause()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return !m_wake.wait_for(guard, kSlowPause, [this] { return m_stop; });
    }

    // CRC-32 and size of one file; false when it could not be opened or read (or a Stop came).
    bool ReadFile(void* handle, uint32_t* crc, uint64_t* bytes)
    {
        *crc = 0;
        *bytes = m_node->GetFileSize(handle);
        AlignedBuffer buffers[kSlots];
        uint32_t sizes[kSlots] = {};
        uint64_t issued = 0;
        // Offsets are multiples of the chunk; only the last read of a file may be shorter.
        auto issue = [&](uint32_t slot) {
            if (issued >= *bytes)
                return true;
            sizes[slot] = static_cast<uint32_t>(std::min<uint64_t>(kChunk, *bytes - issued));
            if (!m_node->ReadFileAsync(handle, slot, buffers[slot].data(), issued, sizes[slot]))
                return false;
            issued += sizes[slot];
            return true;
        };
        bool ok = issue(0) && issue(1);
        uint64_t done = 0;
        for (uint32_t slot = 0; ok && done < *bytes; slot = (slot + 1) % kSlots)
        {
            ok = m_node->WaitForFileAsyncIO(handle, slot);
            if (!ok)
                break;
            *crc = crc32(*crc, buffers[slot].data(), sizes[slot]);
            done += sizes[slot];
            ok = !Stopped() && issue(slot);
        }
        // Nothing may stay in flight into buffers that are about to be freed.
        for (uint32_t slot = 0; slot < kSlots; ++slot)
            m_node->WaitForFileAsyncIO(handle, slot);
        return ok && done == *bytes;
    }

    std::string DescribeFile(const POST_PROCESSING__DEVICE_DESC& device, bool data)
    {
        const auto type = static_cast<CAPTURE_DEVICE_TYPE>(device.deviceType);
        void* handle = data ? m_node->OpenFileForRead_Data(type, device.deviceNumber)
                            : m_node->OpenFileForRead_TS(type, device.deviceNumber);
        char line[160];
        const char* kind = data ? "data" : "ts";
        const char* where = device.remote ? "remote" : "local";
        uint32_t crc = 0;
        uint64_t bytes = 0;
        if (handle && ReadFile(handle, &crc, &bytes))
            std::snprintf(line, sizeof(line), "%u %u %s %s %" PRIu64 " %08x\n", device.deviceType, device.deviceNumber,
                          where, kind, bytes, crc);
        else
            std::snprintf(line, sizeof(line), "%u %u %s %s unavailable\n", device.deviceType, device.deviceNumber,
                          where, kind);
        if (handle)
            m_node->CloseFile(handle);
        // Nodes sharing one output path overwrite each other's result file: the log keeps each node's lines.
        m_log(LOG_LEVEL_INFO, "Test post processor: %.*s", static_cast<int>(std::strlen(line)) - 1, line);
        return line;
    }

    bool WriteResult(const std::string& text)
    {
        std::string path = m_outputPath + "/" + kResultName;
        void* handle = m_node->OpenFileForWrite_Output(path.data());
        if (!handle)
        {
            m_log(LOG_LEVEL_ERROR, "Test post processor: cannot create %s", path.c_str());
            return false;
        }
        std::vector<char> copy(text.begin(), text.end());
        const bool written =
            copy.empty() || (m_node->WriteFileAsync(handle, 0, copy.data(), 0, uint32_t(copy.size())) &&
                             m_node->WaitForFileAsyncIO(handle, 0));
        m_node->CloseFile(handle);
        if (!written)
            m_log(LOG_LEVEL_ERROR, "Test post processor: cannot write %s", path.c_str());
        return written;
    }

    void Work()
    {
        char head[128];
        std::snprintf(head, sizeof(head), "first %" PRIu64 " last %" PRIu64 " devices %zu\n", m_first, m_last,
                      m_devices.size());
        std::string result = head;
        const size_t files = 2 * m_devices.size();
        size_t filesDone = 0;
        bool stopped = false;
        for (const POST_PROCESSING__DEVICE_DESC& device : m_devices)
            for (const bool data : {true, false})
            {
                if (stopped || (m_behaviour.slow && !Pause()) || Stopped())
                {
                    stopped = true;
                    continue;
                }
                result += DescribeFile(device, data);
                if (Stopped())
                {
                    stopped = true;
                    continue;
                }
                m_node->Progress(float(++filesDone) / float(files));
            }
        if (stopped)
            m_log(LOG_LEVEL_INFO, "Test post processor: stopped after %zu of %zu file(s)", filesDone, files);
        else if (WriteResult(result))
            m_log(LOG_LEVEL_INFO, "Test post processor: wrote %zu file result(s)", files);
        if (m_behaviour.neverDone)
            return;
        static char text[] = "";
        m_node->Done(text);
    }

    LOG_FUNCTION m_log;
    NodeCB* m_node;
    BEHAVIOUR m_behaviour;
    std::vector<POST_PROCESSING__DEVICE_DESC> m_devices;
    uint64_t m_first = 0;
    uint64_t m_last = 0;
    std::string m_outputPath;
    std::thread m_worker;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
};

}  // namespace

POSTPROC_EXPORT PostProcessor* CreatePostProcessor(LOG_FUNCTION log, NodeCB* node)
{
#ifdef POSTPROC_TEST_CREATE_FAILS
    (void)node;
    log(LOG_LEVEL_ERROR, "Test post processor: no processor, as built");
    return nullptr;
#else
    try
    {
        return new TestPostProcessor(log, node);
    }
    catch (...)
    {
        return nullptr;
    }
#endif
}

POSTPROC_EXPORT void DestroyPostProcessor(PostProcessor* processor)
{
    delete processor;
}
