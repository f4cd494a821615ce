// Adapter list, PickAdddress and broadcasts, each inside a private network namespace whose
// interfaces the test makes itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "NetNamespace.h"

namespace
{

// Checks how Socket lists IPv4 adapters with their broadcast addresses, picks a local address for
// a subnet, and sends broadcasts or fails to connect. Each test builds a NetNamespace with a veth
// pair, loopback alone or no address, asserts ok(), and makes its Socket calls inside ns.Run, so
// that the expected values follow from the interfaces set up there. Addresses are compared in
// network byte order; Ip and Text convert to and from dotted text.
uint32_t Ip(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

std::string Text(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

struct Listed
{
    std::vector<NETWORK_ADAPTER_DESC> adapters;
    std::vector<in_addr> broadcasts;
};

Listed ListAdapters()
{
    Listed listed;
    Socket::GetNetworkAdapterList(&listed.adapters, &listed.broadcasts);
    return listed;
}

// The result points into `listed`, so it must not be used after that object is gone; it is null
// when no adapter has the name.
const NETWORK_ADAPTER_DESC* Find(const Listed& listed, const char* name)
{
    for (const NETWORK_ADAPTER_DESC& adapter : listed.adapters)
        if (std::string(adapter.name) == name)
            return &adapter;
    return nullptr;
}

TEST(CommonAdapters, VethPairIsListedWithItsBroadcastAddresses)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] {
        Listed listed = ListAdapters();
        ASSERT_EQ(listed.adapters.size(), 2u) << "loopback stays out while real adapters exist";
        // The loop below indexes both vectors with the same i, so a size mismatch has to end the
        // body here.
        ASSERT_EQ(listed.broadcasts.size(), 2u);
        const NETWORK_ADAPTER_DESC* first = Find(listed, "veth0");
        const NETWORK_ADAPTER_DESC* second = Find(listed, "veth1");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(Text(first->address), "10.0.0.5");
        EXPECT_EQ(Text(first->mask), "255.255.255.0");
        EXPECT_EQ(Text(second->address), "192.168.1.17");
        for (size_t i = 0; i < listed.adapters.size(); ++i)
        {
            const NETWORK_ADAPTER_DESC& adapter = listed.adapters[i];
            EXPECT_EQ(listed.broadcasts[i].s_addr, adapter.address | ~adapter.mask) << adapter.name;
        }
    });
    // An adapter that is down is still listed.
    ASSERT_EQ(ns.System("ip link set veth1 down"), 0);
    ns.Run([] { EXPECT_NE(Find(ListAdapters(), "veth1"), nullptr); });
}

TEST(CommonAdapters, PickAdddressChoosesTheAdapterOfTheSubnet)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
    ASSERT_TRUE(ns.ok()) << ns.error();
    struct Case
    {
        const char* address;
        const char* mask;
        uint32_t expected;
    };
    const Case cases[] = {
        {"192.168.1.0", "255.255.255.0", Ip("192.168.1.17")},
        {"10.0.0.77", "255.255.255.0", Ip("10.0.0.5")},
        {"10.0.0.5", "255.255.255.255", Ip("10.0.0.5")},
        {"172.16.0.0", "255.255.0.0", 0xFFFFFFFF},
        {"127.0.0.1", "255.0.0.0", 0xFFFFFFFF},       // loopback is only the last resort
        {"172.16.9.9", "0.0.0.0", Ip("172.16.9.9")},  // mask 0: taken as given, unchecked
        {"0.0.0.0", "255.255.255.0", 0},              // address 0: any interface
    };
    ns.Run([&] {
        for (const Case& c : cases)
            EXPECT_EQ(Socket::PickAdddress(Ip(c.address), Ip(c.mask)), c.expected) << c.address << "/" << c.mask;
    });
}

TEST(CommonAdapters, LoopbackOnlyHostFallsBackToLoopback)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] {
        Listed listed = ListAdapters();
        ASSERT_EQ(listed.adapters.size(), 1u);
        EXPECT_STREQ(listed.adapters[0].name, "lo");
        EXPECT_EQ(listed.adapters[0].address, Ip("127.0.0.1"));
        EXPECT_EQ(listed.adapters[0].mask, Ip("255.0.0.0"));
        ASSERT_EQ(listed.broadcasts.size(), 1u);
        EXPECT_EQ(listed.broadcasts[0].s_addr, Ip("127.255.255.255"));
        // The same loopback subnet is refused when veth adapters exist; here lo is in the list and
        // so can be picked.
        EXPECT_EQ(Socket::PickAdddress(Ip("127.0.0.0"), Ip("255.0.0.0")), Ip("127.0.0.1"));
        EXPECT_EQ(Socket::PickAdddress(Ip("10.0.0.0"), Ip("255.0.0.0")), 0xFFFFFFFFu);
    });
}

TEST(CommonAdapters, HostWithoutAnyAddressBroadcastsToAll)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns({}, /*loopbackUp=*/false);
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] {
        Listed listed = ListAdapters();
        EXPECT_TRUE(listed.adapters.empty());
        ASSERT_EQ(listed.broadcasts.size(), 1u);
        EXPECT_EQ(listed.broadcasts[0].s_addr, 0xFFFFFFFFu);
        EXPECT_EQ(Socket::PickAdddress(Ip("10.0.0.0"), Ip("255.0.0.0")), 0xFFFFFFFFu);
    });
}

// Sends a 96-byte datagram from a broadcast socket to `target`:5556 and receives it on a socket
// bound to any address.
void ExpectBroadcastArrives(const char* target, const char* expectedSource)
{
    Socket receiver;
    sockaddr_in any{};
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(5556);
    // The receiver is bound before anything is sent, because UDP drops a datagram that arrives
    // while no socket holds the port.
    ASSERT_EQ(receiver.Create(&any, IPPROTO_UDP, SOCKET_MODE_BIND), 1);
    Socket sender;
    ASSERT_EQ(sender.CreateBroadcast(nullptr), 1);

    std::string payload(96, 0);
    // The step of 3 makes all 96 byte values differ even where the cast wraps (i = 85 gives 256,
    // stored as 0), so shifted or missing data shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 3 + 1);
    sockaddr_in destination{};
    destination.sin_addr.s_addr = Ip(target);
    destination.sin_port = htons(5556);
    EXPECT_EQ(sender.Send(payload.data(), 96, 0, &destination), 1);

    Buffer buffer(96);
    sockaddr_in source{};
    EXPECT_EQ(receiver.Receive(&buffer, 0, 96, 0, 2000, &source), 1);
    EXPECT_EQ(std::string(buffer.data, 96), payload);
    // The sender was created without an address, so this checks which local address the datagram
    // carries as its source.
    EXPECT_EQ(Text(source.sin_addr.s_addr), expectedSource);
    receiver.Close();
    sender.Close();
}

TEST(CommonAdapters, BroadcastOnAVethReachesAReceiverBoundToAnyAddress)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns({{"veth0", "10.0.0.5/24", "veth1", "10.0.0.6/24"}});
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] {
        Listed listed = ListAdapters();
        ASSERT_FALSE(listed.broadcasts.empty());
        EXPECT_EQ(Text(listed.broadcasts[0].s_addr), "10.0.0.255");
        ExpectBroadcastArrives("10.0.0.255", "10.0.0.5");
    });
}

TEST(CommonAdapters, LoopbackBroadcastReachesAReceiverBoundToAnyAddress)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] { ExpectBroadcastArrives("127.255.255.255", "127.0.0.1"); });
}

TEST(CommonAdapters, ConnectToAnUnreachableNetworkGivesZeroAtOnce)
{
    ACQ_REQUIRE_NETNS();
    acqtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ns.Run([] {
        Socket client;
        ASSERT_EQ(client.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
        sockaddr_in remote{};
        remote.sin_addr.s_addr = Ip("10.20.30.40");
        remote.sin_port = htons(5555);
        EXPECT_EQ(client.Connect(&remote), 0);
        EXPECT_EQ(errno, ENETUNREACH);
        // A failed connect keeps the descriptor open, so closing it remains the caller's job.
        EXPECT_NE(client.m_Socket, -1);
        client.Close();
    });
}

}  // namespace
