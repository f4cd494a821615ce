// Throughput of the data-stream queue without a client: SendStream on the producer's thread, the
// sender thread taking each descriptor and calling its completion callback. Printed beside a
// reference queue in the same run: a mutex-guarded std::deque with a condition variable, the plain
// way to hand 80-byte descriptors to a consumer thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "Node/Globals.h"
#include "Node/Network/Network.h"

namespace
{

constexpr uint32_t kPackets = 1000000;
constexpr uint32_t kInFlight = 64;  // frames a producer owns: it waits when all are queued

std::atomic<uint32_t> g_Returned{0};

void Returned(void*, FRAME_DESC*)
{
    g_Returned.fetch_add(1, std::memory_order_release);
}

double RunNetworkQueue()
{
    NETWORK_STREAM_PACKET_DESC packet{};
    packet.type = STREAM_PACKET__FRAME;
    packet.headerLength = sizeof(STREAM_FRAME_HEADER);
    packet.callback = Returned;
    g_Returned = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kPackets; ++i)
    {
        while (i - g_Returned.load(std::memory_order_acquire) >= kInFlight)
            std::this_thread::yield();
        g_Network.SendStream(&packet);
    }
    while (g_Returned.load() < kPackets)
        std::this_thread::yield();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RunReferenceQueue()
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<NETWORK_STREAM_PACKET_DESC> queue;
    bool done = false;
    std::atomic<uint32_t> returned{0};
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        while (!done || !queue.empty())
        {
            wake.wait(guard, [&] { return done || !queue.empty(); });
            while (!queue.empty())
            {
                const NETWORK_STREAM_PACKET_DESC packet = queue.front();
                queue.pop_front();
                guard.unlock();
                (void)packet;
                returned.fetch_add(1, std::memory_order_release);
                guard.lock();
            }
        }
    });
    NETWORK_STREAM_PACKET_DESC packet{};
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kPackets; ++i)
    {
        while (i - returned.load(std::memory_order_acquire) >= kInFlight)
            std::this_thread::yield();
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(packet);
        }
        wake.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    wake.notify_one();
    consumer.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    // No configuration: the listeners find no NodeID and stay closed, so nothing touches the network.
    InitGlobals(0);
    if (!g_Network.Init())
        return 1;
    const double network = RunNetworkQueue();
    const double reference = RunReferenceQueue();
    g_Network.DeInit();
    DeinitGlobals();
    std::printf("%-40s %12s %12s\n", "queue (no client)", "packets/s", "ns/packet");
    std::printf("%-40s %12.0f %12.1f\n", "Network::SendStream + sender thread", kPackets / network,
                network * 1e9 / kPackets);
    std::printf("%-40s %12.0f %12.1f\n", "reference: mutex + deque + condvar", kPackets / reference,
                reference * 1e9 / kPackets);
    return 0;
}
