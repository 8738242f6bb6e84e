// netlib_ipx_test.cpp -- one IPX station: socket, node table, pools, lowest-sequence delivery
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery_util.h"
#include "driver_util.h"
#include "netlib/nodes.h"
#include "netlib/vanrel.h"
#include "platform/ipx_driver.h"
#include "platform/timer.h"

namespace {

// IPX request "open socket" straight to the driver: its completion code.
BYTE raw_open_socket(USHORT socket_network_order) {
    dpmi_rm_regs rm{};
    rm.ebx = IPX_OPEN_SOCKET;
    rm.eax = 0xFF;
    rm.edx = socket_network_order;
    return static_cast<BYTE>(drv::real_int(DPMI_INT_IPX, rm).eax & 0xFF);
}

class IpxStation : public ::testing::Test {
  protected:
    std::string net = drv::private_network();
    void SetUp() override {
        drv::start("ipx", net);
        ASSERT_EQ(kroVANRELInitSystem(4), VANREL_OK);
        ASSERT_EQ(kroVANRELGetNetworkType(), VANREL_IPX);
    }
    void TearDown() override {
        ipx_test_hold_sends(false);
        kroVANRELUnInitSystem();
    }
};

TEST(IpxSocket, ExchangesTheTwoLowBytes) {
    struct Case {
        WORD socket;
        USHORT network_order;
    };
    const Case cases[] = {{0x4545, 0x4545}, {0x1234, 0x3412}, {0x00FF, 0xFF00}, {0x12345678, 0x7856}};
    for (const Case& c : cases) EXPECT_EQ(kroIPXSwapSocket(c.socket), c.network_order) << std::hex << c.socket;

    // The driver sees the swapped value: 3412h is taken, 1234h is still free.
    drv::start("ipx", drv::private_network());
    ASSERT_EQ(kroIPXInitSystem(4, 0x1234), IPX_READY);
    EXPECT_EQ(raw_open_socket(0x3412), IPX_SOCKET_ALREADY_OPEN);
    EXPECT_EQ(raw_open_socket(0x1234), IPX_SUCCESS);
    kroIPXUnInitSystem();
    // Closed again: the socket can be opened by the next program.
    EXPECT_EQ(raw_open_socket(0x3412), IPX_SUCCESS);
}

TEST_F(IpxStation, OwnAddressIsNetworkZeroAndTheStationsUdpNode) {
    _VANREL_NODE_ADDR self;
    ASSERT_TRUE(kroVANRELGetNetworkAddr(&self));
    drv::raw_udp probe(net);
    uint8_t node[6];
    probe.node(node);
    // Network 0; node = IPv4 address and the station's UDP port, big-endian.
    const BYTE zero[4] = {};
    EXPECT_EQ(std::memcmp(self.sIPX.sInternetAddr.bNetwork, zero, 4), 0);
    EXPECT_EQ(std::memcmp(self.sIPX.sInternetAddr.bNode, node, 4), 0);
    EXPECT_EQ(drv::get16be(self.sIPX.sInternetAddr.bNode + 4), ipx_station_port());
}

TEST_F(IpxStation, PostsTwentyFourListensThenRefuses) {
    for (int i = 0; i < 24; i++) EXPECT_TRUE(kroVANRELPostListen()) << i;
    EXPECT_FALSE(kroVANRELPostListen());
    EXPECT_FALSE(kroVANRELPostListen());
}

TEST_F(IpxStation, SendRefusesUnknownNodesAndOversizedBlocksWithoutTakingASequenceNumber) {
    BYTE header[8] = {9, 9, 9, 9};
    BYTE data[600] = {};
    struct Case {
        WORD hsize, dsize, node;
    };
    const Case refused[] = {{8, 0, 1}, {8, 0, 16}, {8, 0, 18}, {3, 0, 0}, {8, 505, 0}, {513, 0, 0}};
    for (const Case& c : refused) {
        EXPECT_FALSE(kroVANRELSendData(header, c.hsize, data, c.dsize, c.node)) << c.hsize << " " << c.dsize << " " << c.node;
        EXPECT_EQ(header[0], 9);
    }
    EXPECT_TRUE(kroVANRELSendData(header, 8, data, 504, 0));
    EXPECT_EQ(get_le32(header), 0u);
    EXPECT_TRUE(kroVANRELSendData(header, 8, data, 0, VANREL_BROADCAST_NODE));
    EXPECT_EQ(get_le32(header), 1u);
}

TEST_F(IpxStation, TwentyFourSendsInFlightRefuseTheNextUntilOneCompletes) {
    ipx_test_hold_sends(true);
    BYTE header[8] = {};
    BYTE data[16] = {};
    for (WORD i = 0; i < 24; i++) {
        ASSERT_TRUE(kroVANRELSendData(header, 8, data, 16, 0)) << i;
        EXPECT_EQ(get_le32(header), i);
    }
    std::memset(header, 0xEE, 4);
    EXPECT_FALSE(kroVANRELSendData(header, 8, data, 16, 0));
    EXPECT_FALSE(kroVANRELSendData(header, 8, data, 16, VANREL_BROADCAST_NODE));
    EXPECT_EQ(header[0], 0xEE);  // neither the header nor the sequence moved

    ipx_test_hold_sends(false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    BOOL sent = FALSE;
    while (!sent && std::chrono::steady_clock::now() < end) sent = kroVANRELSendData(header, 8, data, 16, 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(get_le32(header), 24u);
}

// A raw peer on the station's network speaking IPX datagrams directly.
struct IpxPeer {
    drv::raw_udp udp;
    _VANREL_NODE_ADDR station{};
    explicit IpxPeer(const std::string& net) : udp(net) { kroVANRELGetNetworkAddr(&station); }
    // `source`: the node the IPX header names as the sender; the peer's own when null.
    void send(WORD sequence, const std::string& tag, const uint8_t* source = nullptr) {
        uint8_t seq[4];
        put_le32(seq, sequence);
        std::vector<uint8_t> payload(seq, seq + 4);
        payload.insert(payload.end(), tag.begin(), tag.end());
        payload.push_back(0);
        send_payload(payload, source);
    }
    // A discovery announcement naming the address of `named`: network 0 and its node.
    void announce(const drv::raw_udp& named) {
        _VANREL_NODE_ADDR address{};
        named.node(address.sIPX.sInternetAddr.bNode);
        std::memcpy(address.sIPX.bImmediate, address.sIPX.sInternetAddr.bNode, 6);
        send_payload(discovery::announcement(address));
    }
    void send_payload(const std::vector<uint8_t>& payload, const uint8_t* source = nullptr) {
        std::vector<uint8_t> d(30, 0);
        drv::put16be(&d[0], 0xFFFF);
        d[5] = 4;
        std::memcpy(&d[10], station.sIPX.sInternetAddr.bNode, 6);
        drv::put16be(&d[16], 0x4545);
        if (source)
            std::memcpy(&d[22], source, 6);
        else
            udp.node(&d[22]);
        drv::put16be(&d[28], 0x4545);
        d.insert(d.end(), payload.begin(), payload.end());
        drv::put16be(&d[2], static_cast<uint16_t>(d.size()));
        ASSERT_TRUE(udp.send_to(ipx_station_port(), d));
    }
};

// Waits until the block with sequence 0 is the one to deliver, which shows that every
// datagram sent before it has been placed, then drops it.
void await_marker() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    BYTE header[4];
    PSTR packet = nullptr;
    while (std::chrono::steady_clock::now() < end) {
        if (kroVANRELGetHeader(header, 4, &packet) && get_le32(header) == 0) {
            EXPECT_TRUE(kroVANRELPostListen());
            return;
        }
        dos_delay(1);
    }
    FAIL() << "marker block never arrived";
}

// A peer that puts another station's node in the header, from a socket of its own, is
// not believed: only the block it sends under its own node reaches the station.
TEST_F(IpxStation, ABlockClaimingAnotherStationsNodeIsDropped) {
    while (kroVANRELPostListen()) {
    }
    IpxPeer forger(net);
    drv::raw_udp other(net);  // the station whose node the forger claims
    uint8_t other_node[6];
    other.node(other_node);
    forger.send(1, "forged", other_node);
    forger.send(0, "marker");
    await_marker();
    BYTE header[4];
    PSTR packet = nullptr;
    EXPECT_FALSE(kroVANRELGetHeader(header, 4, &packet)) << "the forged block was delivered";
}

// A station announces its own address. An announcement naming another address, sent
// from a socket of the announcer's own (its header naming the announcer truly), adds
// no node; the same peer announcing itself is counted.
TEST_F(IpxStation, AnAnnouncementNamingAnotherStationAddsNoNode) {
    while (kroVANRELPostListen()) {
    }
    IpxPeer peer(net);
    drv::raw_udp phantom(net);  // owns the address the forged announcement names
    peer.announce(phantom);
    EXPECT_FALSE(discovery::search_for_two());
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);

    peer.announce(peer.udp);
    EXPECT_TRUE(discovery::search_for_two());
    EXPECT_EQ(kroVANRELGetActiveNodes(), 2u);
}

TEST_F(IpxStation, DeliversLowestSequenceFirstAndTheLowerElementOnATie) {
    while (kroVANRELPostListen()) {
    }
    IpxPeer peer(net);
    // Rotate the driver's queue of listens: fill elements 0 to 22 and take them back.
    for (WORD i = 0; i < 22; i++) peer.send(1000 + i, "filler");
    peer.send(0, "marker");
    await_marker();
    BYTE header[4];
    char text[16];
    for (int i = 0; i < 22; i++) ASSERT_TRUE(kroVANRELGetData(header, 4, reinterpret_cast<PSTR>(text), sizeof text));
    // Listens now wait in the order 23, 22, 0, 1, ...: "two-a" lands in element 23,
    // "five" in 22, "two-b" in 0, "seven" in 1.
    peer.send(2, "two-a");
    peer.send(5, "five");
    peer.send(2, "two-b");
    peer.send(7, "seven");
    peer.send(0, "marker");
    await_marker();

    const char* expected[] = {"two-b", "two-a", "five", "seven"};
    const WORD sequences[] = {2, 2, 5, 7};
    PSTR previous = nullptr;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(expected[i]);
        PSTR packet = nullptr, again = nullptr;
        ASSERT_TRUE(kroVANRELGetHeader(header, 4, &packet));
        EXPECT_EQ(get_le32(header), sequences[i]);
        // Until the block is taken, the same block is offered again.
        BYTE header2[4];
        ASSERT_TRUE(kroVANRELGetHeader(header2, 4, &again));
        EXPECT_EQ(again, packet);
        EXPECT_EQ(std::memcmp(header, header2, 4), 0);
        std::memset(text, 0, sizeof text);
        kroVANRELGetBlock(packet, reinterpret_cast<PSTR>(text), 8);
        EXPECT_STREQ(text, expected[i]);
        if (i == 1) {
            EXPECT_GT(packet, previous);  // the tie went to the lower element
        }
        previous = packet;
    }
    EXPECT_FALSE(kroVANRELGetData(header, 4, reinterpret_cast<PSTR>(text), sizeof text));
}

TEST_F(IpxStation, BlocksSentToItselfArriveInOrderWithTheirSequenceNumbers) {
    while (kroVANRELPostListen()) {
    }
    _XFER_BLOCK_HEADER out{};
    out.wType = 7;
    out.wLength = 5;
    char data[8] = "hello";
    ASSERT_TRUE(kroVANRELSendData(reinterpret_cast<PSTR>(&out), sizeof out, reinterpret_cast<PSTR>(data), 5, 0));
    out.wLength = 0;
    ASSERT_TRUE(kroVANRELSendData(reinterpret_cast<PSTR>(&out), sizeof out, nullptr, 0, VANREL_BROADCAST_NODE));

    _XFER_BLOCK_HEADER in{};
    char got[8] = {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!kroVANRELGetData(reinterpret_cast<PSTR>(&in), sizeof in, reinterpret_cast<PSTR>(got), 5) &&
           std::chrono::steady_clock::now() < end)
        dos_delay(1);
    EXPECT_EQ(in.wSequence, 0u);
    EXPECT_EQ(in.wType, 7u);
    EXPECT_EQ(in.wLength, 5u);
    EXPECT_STREQ(got, "hello");
    // A header-only read of the broadcast that came back to the sender.
    std::memset(&in, 0, sizeof in);
    while (!kroVANRELGetData(reinterpret_cast<PSTR>(&in), sizeof in, nullptr, 0) &&
           std::chrono::steady_clock::now() < end)
        dos_delay(1);
    EXPECT_EQ(in.wSequence, 1u);
    EXPECT_EQ(in.wType, 7u);
}

}  // namespace

namespace {

TEST_F(IpxStation, HostileDatagramsNeverMakeAReceiveReachOutsideItsBuffers) {
    while (kroVANRELPostListen()) {
    }
    IpxPeer peer(net);
    // Raw garbage of every length around the limits.
    std::vector<uint8_t> junk(700);
    for (size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t n : {0ul, 1ul, 29ul, 30ul, 31ul, 100ul, 542ul, 576ul, 577ul, 700ul})
        ASSERT_TRUE(peer.udp.send_to(ipx_station_port(), std::vector<uint8_t>(junk.begin(), junk.begin() + n)));
    // Well-formed IPX packets whose payload is shorter than the caller's header, and
    // one for a socket nobody opened.
    for (size_t payload : {0ul, 2ul, 3ul}) {
        std::vector<uint8_t> d(30 + payload, 0xAB);
        drv::put16be(&d[0], 0xFFFF);
        drv::put16be(&d[2], static_cast<uint16_t>(d.size()));
        d[4] = 0;
        d[5] = 4;
        std::memset(&d[6], 0, 4);
        std::memcpy(&d[10], peer.station.sIPX.sInternetAddr.bNode, 6);
        drv::put16be(&d[16], 0x4545);
        std::memset(&d[18], 0, 4);
        peer.udp.node(&d[22]);
        drv::put16be(&d[28], 0x4545);
        ASSERT_TRUE(peer.udp.send_to(ipx_station_port(), d));
        drv::put16be(&d[16], 0x9999);
        ASSERT_TRUE(peer.udp.send_to(ipx_station_port(), d));
    }
    peer.send(0xFFFFFFF0u, "last");

    // Whatever was taken in, receives copy at most a slot's 512 bytes into buffers
    // sized as the caller says, and the last real block still comes through.
    BYTE header[24];
    BYTE data[488];
    bool last_seen = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int blocks = 0;
    while (!last_seen && std::chrono::steady_clock::now() < end) {
        if (!kroVANRELGetData(header, sizeof header, data, sizeof data)) {
            dos_delay(1);
            continue;
        }
        blocks++;
        last_seen = get_le32(header) == 0xFFFFFFF0u && std::strcmp(reinterpret_cast<char*>(header + 4), "last") == 0;
    }
    EXPECT_TRUE(last_seen);
    EXPECT_LE(blocks, 4);  // the three short packets at most, and the last one
    // Oversized requests are clamped to the slot, never read past it.
    PSTR packet = nullptr;
    BYTE big[1024];
    peer.send(0, "again");
    while (!kroVANRELGetHeader(big, 600, &packet) && std::chrono::steady_clock::now() < end) dos_delay(1);
    ASSERT_NE(packet, nullptr);
    kroVANRELGetBlock(packet, big, 1024);
}

}  // namespace
