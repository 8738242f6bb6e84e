// ipx_driver_test.cpp -- the IPX driver through interrupt 7Ah, against raw UDP peers
#include <gtest/gtest.h>

#include <deque>

#include "driver_util.h"
#include "platform/ipx_driver.h"

namespace {

// Both bytes are 45h, so the value is the same whichever byte order DX is read in.
constexpr uint16_t SOCKET_DX = 0x4545;  // socket 4545h as DX carries it
// The station's first UDP port: the driver binds the first free port from here, and peers send to
// it.
constexpr uint16_t FIRST_PORT = 19010;

// A slot as the network library lays it out: ECB, IPX header, payload.
constexpr unsigned SLOT = 590;
// The ECB's fixed part and its two fragment descriptors end at byte 48, where build_ecb places the
// 30-byte IPX header.
constexpr unsigned HDR = 48;
// Payload follows the header at 48 + 30 = 78; a 512-byte payload then ends at 590, the slot size.
constexpr unsigned DATA = 78;

// Each test runs on its own loopback network, with a freshly reset host that loads only the IPX
// driver, and shares one DOS block of 24 slots.
struct Ipx : ::testing::Test {
    std::string net = drv::private_network();
    uint16_t seg = 0;

    void SetUp() override {
        // A busy-socket list left in the environment by another test would make opens fail.
        unsetenv("DOS_IPX_SOCKETS_BUSY");
        drv::start("ipx", net);
        // 24 * 590 = 14160 bytes, which drv::alloc_segment turns into 14160 / 16 + 1 = 886
        // paragraphs; the highest slot offset, 23 * 590 = 13570, fits in 16 bits.
        seg = drv::alloc_segment(24 * SLOT);
        ASSERT_NE(seg, 0);
    }
    void TearDown() override { dpmi_test_reset(); }

    uint8_t* slot(unsigned i) { return dpmi_real_ptr(seg, uint16_t(i * SLOT)); }

    // The function number goes in BX; the returned registers are the ones the driver left.
    dpmi_rm_regs ipx(uint16_t function, dpmi_rm_regs rm = {}) {
        rm.ebx = function;
        return drv::real_int(DPMI_INT_IPX, rm);
    }
    // AL is FFh on entry and the completion code comes back in AL; DX carries the socket as the
    // driver reads it.
    uint8_t open(uint16_t dx) {
        dpmi_rm_regs rm{};
        rm.eax = 0xFF;
        rm.edx = dx;
        return uint8_t(ipx(IPX_OPEN_SOCKET, rm).eax);
    }
    // Slot 23 serves as the reply buffer at ES:SI: bytes 0-3 receive the network number and bytes
    // 4-9 the node address.
    void own_node(uint8_t node[6]) {
        dpmi_rm_regs rm{};
        rm.es = seg;
        rm.esi = 23 * SLOT;
        ipx(IPX_GET_INTERNETWORK_ADDRESS, rm);
        std::memcpy(node, slot(23) + 4, 6);
    }
    // Builds the ECB of slot i: fragment 0 the header, fragment 1 `data_len` bytes.
    void build_ecb(unsigned i, const uint8_t immediate[6], uint16_t data_len, uint16_t socket = SOCKET_DX) {
        // Clearing all 48 bytes also resets the in-use byte at 8 and the completion code at 9
        // before the other fields are set.
        uint8_t* e = slot(i);
        std::memset(e, 0, HDR);
        // Offset 10 holds the socket, 28 the six-byte immediate address, 34 the fragment count,
        // and from 36 each fragment takes a 16-bit offset, segment and length; fragment 0 covers
        // the 30-byte header and fragment 1 the payload.
        drv::put16le(e + 10, socket);
        std::memcpy(e + 28, immediate, 6);
        drv::put16le(e + 34, 2);
        drv::put16le(e + 36, uint16_t(i * SLOT + HDR));
        drv::put16le(e + 38, seg);
        drv::put16le(e + 40, 30);
        drv::put16le(e + 42, uint16_t(i * SLOT + DATA));
        drv::put16le(e + 44, seg);
        drv::put16le(e + 46, data_len);
    }
    void send(unsigned i, const uint8_t dest[6], const std::string& payload) {
        build_ecb(i, dest, uint16_t(payload.size()));
        uint8_t* h = slot(i) + HDR;
        // The header gets checksum FFFFh, packet type 4 at byte 5, and the destination node and
        // socket at 10 and 16; the length at bytes 2-3 and the network numbers stay zero, and the
        // driver fills in the length.
        std::memset(h, 0, 30);
        drv::put16be(h, 0xFFFF);
        h[5] = 4;
        std::memcpy(h + 10, dest, 6);
        drv::put16le(h + 16, SOCKET_DX);
        std::memcpy(slot(i) + DATA, payload.data(), payload.size());
        dpmi_rm_regs rm{};
        rm.es = seg;
        rm.esi = i * SLOT;
        ipx(IPX_SEND_PACKET, rm);
    }
    void listen(unsigned i, uint16_t data_len = 512, uint16_t socket = SOCKET_DX) {
        // The immediate address of a listen is all FFh on entry; the driver replaces it with the
        // sender's node.
        static const uint8_t any[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        build_ecb(i, any, data_len, socket);
        dpmi_rm_regs rm{};
        rm.es = seg;
        rm.esi = i * SLOT;
        ipx(IPX_LISTEN_FOR_PACKET, rm);
    }
    // Byte 8 of an ECB is the in-use flag and byte 9 the completion code.
    uint8_t in_use(unsigned i) { return dpmi_peek(slot(i) + 8); }
    // False means the listen was still IPX_INUSE_LISTENING after ms milliseconds, 2000 by default.
    bool finished(unsigned i, int ms = 2000) { return drv::wait_byte(slot(i) + 8, IPX_INUSE_LISTENING, ms); }
};

// A well-formed datagram from `from` to `to_node` on socket 4545h (or `socket`).
std::vector<uint8_t> packet(const drv::raw_udp& from, const uint8_t to_node[6], const std::string& payload,
                            uint16_t socket = SOCKET_DX) {
    // The 30-byte header has the total length big-endian at byte 2, packet type 4 at byte 5,
    // destination node and socket at 10 and 16, and source node and socket at 22 and 28;
    // raw_udp::node writes the sender's IPv4 address and big-endian port as the node, and the
    // network numbers stay zero.
    std::vector<uint8_t> p(30 + payload.size());
    drv::put16be(p.data(), 0xFFFF);
    drv::put16be(p.data() + 2, uint16_t(p.size()));
    p[5] = 4;
    std::memcpy(p.data() + 10, to_node, 6);
    drv::put16le(p.data() + 16, socket);
    from.node(p.data() + 22);
    drv::put16le(p.data() + 28, SOCKET_DX);
    std::memcpy(p.data() + 30, payload.data(), payload.size());
    return p;
}

TEST_F(Ipx, OpenSocketAnswersAsTheRealDriver) {
    EXPECT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    // A second open of the same socket must fail rather than share it.
    EXPECT_EQ(open(SOCKET_DX), IPX_SOCKET_ALREADY_OPEN);
    dpmi_rm_regs rm{};
    rm.edx = SOCKET_DX;
    ipx(IPX_CLOSE_SOCKET, rm);
    EXPECT_EQ(open(SOCKET_DX), IPX_SUCCESS) << "closed sockets can be opened again";

    // Socket 0 asks the driver to pick a dynamic one, returned in DX.
    rm = {};
    rm.eax = 0xFF;
    rm = ipx(IPX_OPEN_SOCKET, rm);
    EXPECT_EQ(rm.eax & 0xFF, IPX_SUCCESS);
    // DX returns the socket in network order, so its two bytes are swapped before comparing
    // against the dynamic range 4000h to 7FFFh.
    uint16_t human = uint16_t((rm.edx & 0xFF) << 8 | (rm.edx >> 8 & 0xFF));
    EXPECT_GE(human, 0x4000);
    EXPECT_LT(human, 0x8000);

    // Two sockets are already open, 4545h and the dynamic one, so counting on from 2 while opening
    // 1002h, 1003h and so on ends at the table size.
    unsigned opened = 2;
    while (open(uint16_t(0x1000 + opened)) == IPX_SUCCESS) ++opened;
    EXPECT_EQ(opened, IPX_MAX_SOCKETS);
    EXPECT_EQ(open(0x2222), IPX_SOCKET_TABLE_FULL);
}

TEST_F(Ipx, SocketHeldByAnotherProgramOfTheStationIsRefused) {
    // The list names sockets as written, not as DX carries them; the host is reset so that it
    // reads the new setting.
    setenv("DOS_IPX_SOCKETS_BUSY", "1234, 4545", 1);
    dpmi_test_reset();
    EXPECT_EQ(open(SOCKET_DX), IPX_SOCKET_ALREADY_OPEN);
    // DX 3412h is socket 1234h, since DX holds it byte-swapped, so it is refused, while DX 1234h
    // means socket 3412h, which is not listed.
    EXPECT_EQ(open(0x3412), IPX_SOCKET_ALREADY_OPEN) << "1234h in network order";
    EXPECT_EQ(open(0x1234), IPX_SUCCESS) << "socket 3412h is free";
}

TEST_F(Ipx, AddressesAreLoopbackIpAndPort) {
    uint8_t node[6];
    own_node(node);
    in_addr a{};
    inet_pton(AF_INET, net.c_str(), &a);
    // The node's first four bytes are the network's IPv4 address in network order and its last two
    // the UDP port, big-endian.
    EXPECT_EQ(std::memcmp(node, &a, 4), 0);
    EXPECT_EQ(drv::get16be(node + 4), FIRST_PORT);
    EXPECT_EQ(ipx_station_port(), FIRST_PORT);
    EXPECT_EQ(std::memcmp(slot(23), "\0\0\0\0", 4), 0) << "network number 0";

    // Local target: on the one network the first hop is the node itself.
    uint8_t* req = slot(22);
    // The request at ES:SI holds network 0 at bytes 0-3, the node at 4-9 and the socket at 10-11;
    // DI points at byte 10, so the reply overwrites the socket with the six-byte immediate
    // address.
    std::memset(req, 0, 16);
    std::memcpy(req + 4, node, 6);
    drv::put16le(req + 10, SOCKET_DX);
    dpmi_rm_regs rm{};
    rm.es = seg;
    rm.esi = 22 * SLOT;
    rm.edi = 22 * SLOT + 10;
    rm = ipx(IPX_GET_LOCAL_TARGET, rm);
    EXPECT_EQ(rm.eax & 0xFF, IPX_SUCCESS);
    EXPECT_EQ(std::memcmp(req + 10, node, 6), 0);
    req[0] = 1;  // another network cannot be reached
    // The registers returned by the first call still hold ES, SI and DI, so the same request goes
    // again with the network's first byte set to 1.
    rm = ipx(IPX_GET_LOCAL_TARGET, rm);
    EXPECT_EQ(rm.eax & 0xFF, IPX_NO_PATH);
}

TEST_F(Ipx, SendCarriesHeaderAndPayloadInOneBigEndianDatagram) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t to[6];
    peer.node(to);
    send(0, to, "hello, station");
    // The send has completed by the time the interrupt returns: the ECB is free with a success
    // code.
    EXPECT_EQ(in_use(0), IPX_INUSE_FREE);
    EXPECT_EQ(slot(0)[9], IPX_SUCCESS);
    std::vector<uint8_t> got = peer.receive(2000);
    // 30 header bytes plus the 14 of "hello, station"; the driver writes the same 44 into the
    // length field.
    ASSERT_EQ(got.size(), 30u + 14);
    uint8_t me[6];
    own_node(me);
    EXPECT_EQ(drv::get16be(got.data()), 0xFFFF);
    EXPECT_EQ(drv::get16be(got.data() + 2), 44) << "length filled in, big-endian";
    EXPECT_EQ(got[5], 4);
    EXPECT_EQ(std::memcmp(got.data() + 6, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(got.data() + 10, to, 6), 0);
    // Socket 4545h appears as 45h 45h at bytes 16 and 28, and both network numbers are zero.
    EXPECT_EQ(got[16], 0x45);
    EXPECT_EQ(std::memcmp(got.data() + 18, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(got.data() + 22, me, 6), 0);
    EXPECT_EQ(got[28], 0x45);
    EXPECT_EQ(std::string(got.begin() + 30, got.end()), "hello, station");
}

TEST_F(Ipx, ListenIsFilledThenReleasedWithImmediateAddress) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    listen(0);
    listen(1);
    EXPECT_EQ(in_use(0), IPX_INUSE_LISTENING);
    drv::raw_udp peer(net);
    uint8_t me[6], from[6];
    own_node(me);
    peer.node(from);
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "first")));
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "second")));
    ASSERT_TRUE(finished(0));
    ASSERT_TRUE(finished(1));
    EXPECT_EQ(slot(0)[9], IPX_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(0) + DATA), 5), "first") << "posted order";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(1) + DATA), 6), "second");
    // The immediate address at 28 is replaced by the sender's node, and the header copied into
    // fragment 0 keeps the sender's node at 22.
    EXPECT_EQ(std::memcmp(slot(0) + 28, from, 6), 0) << "immediate address = sender";
    EXPECT_EQ(std::memcmp(slot(0) + HDR + 22, from, 6), 0) << "header as sent";
}

TEST_F(Ipx, BroadcastReachesOwnListensAndEveryPortOfTheRange) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    // A socket bound at FIRST_PORT + 5 stands for another station higher in the range, which a
    // broadcast must reach.
    drv::raw_udp other(net, FIRST_PORT + 5);  // a station further up the range
    ASSERT_GE(other.fd, 0);
    listen(1);
    static const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A destination node of all FFh makes this a broadcast, which also completes the station's own
    // listen on the socket.
    send(0, all, "to everyone");
    ASSERT_TRUE(finished(1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(1) + DATA), 11), "to everyone");
    std::vector<uint8_t> got = other.receive(2000);
    // 41 = 30 header bytes + 11 bytes of "to everyone".
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(std::memcmp(got.data() + 10, all, 6), 0);
}

TEST_F(Ipx, HeldSendsStayInFlightUntilReleased) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t to[6];
    peer.node(to);
    // With sends held, the driver keeps every ECB in IPX_INUSE_SENDING and transmits nothing, so
    // all 24 slots are in flight at once.
    ipx_test_hold_sends(true);
    for (unsigned i = 0; i < 24; ++i) send(i, to, "block " + std::to_string(i));
    for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(in_use(i), IPX_INUSE_SENDING) << i;
    EXPECT_TRUE(peer.receive(50).empty());
    // Releasing sends them all before the call returns: each ECB is free straight away, and the
    // peer receives them in the order they were posted.
    ipx_test_hold_sends(false);
    for (unsigned i = 0; i < 24; ++i) {
        EXPECT_EQ(in_use(i), IPX_INUSE_FREE) << i;
        std::vector<uint8_t> got = peer.receive(2000);
        ASSERT_GT(got.size(), 30u);
        EXPECT_EQ(std::string(got.begin() + 30, got.end()), "block " + std::to_string(i));
    }
}

TEST_F(Ipx, CancelAndCloseEndPendingListens) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    listen(0);
    listen(1);
    listen(2);
    dpmi_rm_regs rm{};
    rm.es = seg;
    rm.esi = 1 * SLOT;
    // ES:SI points at slot 1; the cancelled listen is freed with IPX_CANCELLED while the other two
    // stay posted.
    EXPECT_EQ(ipx(IPX_CANCEL_EVENT, rm).eax & 0xFF, IPX_SUCCESS);
    EXPECT_EQ(in_use(1), IPX_INUSE_FREE);
    EXPECT_EQ(slot(1)[9], IPX_CANCELLED);
    EXPECT_EQ(ipx(IPX_CANCEL_EVENT, rm).eax & 0xFF, IPX_CANNOT_CANCEL) << "no longer pending";
    rm = {};
    rm.edx = SOCKET_DX;
    // Closing the socket ends the two listens still posted on it with IPX_CANCELLED.
    ipx(IPX_CLOSE_SOCKET, rm);
    for (unsigned i : {0u, 2u}) {
        EXPECT_EQ(in_use(i), IPX_INUSE_FREE);
        EXPECT_EQ(slot(i)[9], IPX_CANCELLED);
    }
    // A listen on a closed socket is finished at once with IPX_SOCKET_NOT_OPEN instead of being
    // posted.
    listen(3);  // socket no longer open
    EXPECT_EQ(in_use(3), IPX_INUSE_FREE);
    EXPECT_EQ(slot(3)[9], IPX_SOCKET_NOT_OPEN);
}

// However long a program keeps taking listens and posting them again, packets fill
// them in the order they were posted, and a cancelled listen is passed over. Packets
// are handed to the driver directly, so that each one's listen is known exactly.
TEST_F(Ipx, ListensFillInPostedOrderAcrossManyReposts) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t me[6], from[6];
    own_node(me);
    peer.node(from);
    // ipx_test_receive takes the source as a host-order IPv4 address and port, rebuilt here from
    // the bytes raw_udp::node wrote.
    const uint32_t ip = uint32_t(from[0]) << 24 | uint32_t(from[1]) << 16 | uint32_t(from[2]) << 8 | from[3];
    const uint16_t port = uint16_t(from[4] << 8 | from[5]);
    // The deque holds the slots in the order their listens were posted, which is the order the
    // driver must fill them in.
    std::deque<unsigned> posted;
    for (unsigned i = 0; i < 6; ++i) {
        listen(i);
        posted.push_back(i);
    }
    for (unsigned k = 0; k < 200; ++k) {
        // This runs for k = 3, 10, 17 and so on, 29 times in all; the reposted listen must queue
        // behind those already waiting.
        if (k % 7 == 3) {  // cancel the second oldest and post it again behind the rest
            const unsigned victim = posted[1];
            dpmi_rm_regs rm{};
            rm.es = seg;
            rm.esi = victim * SLOT;
            ASSERT_EQ(ipx(IPX_CANCEL_EVENT, rm).eax & 0xFF, IPX_SUCCESS) << k;
            ASSERT_EQ(slot(victim)[9], IPX_CANCELLED);
            posted.erase(posted.begin() + 1);
            listen(victim);
            posted.push_back(victim);
        }
        const std::string text = "packet " + std::to_string(k);
        const std::vector<uint8_t> p = packet(peer, me, text);
        // The packet is handed to the driver directly, so the oldest posted listen must be filled
        // by the time the call returns.
        ipx_test_receive(p.data(), p.size(), ip, port);
        const unsigned filled = posted.front();
        posted.pop_front();
        ASSERT_EQ(in_use(filled), IPX_INUSE_FREE) << k;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(slot(filled) + DATA), text.size()), text);
        for (unsigned waiting : posted) ASSERT_EQ(in_use(waiting), IPX_INUSE_LISTENING) << k;
        // The filled slot is posted again at the back, so six listens stay posted throughout.
        listen(filled);
        posted.push_back(filled);
    }
}

// Packets that arrive while no listen is posted on their socket wait, oldest first,
// in the station's receive buffer of 256 packets; the rest are dropped. Closing the
// socket empties its part of the buffer.
TEST_F(Ipx, PacketsWaitInTheReceiveBufferForTheNextListen) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t me[6];
    own_node(me);
    // 300 packets exceed the 256 the buffer holds, so the last 44 must be dropped.
    const unsigned sent = 300;
    for (unsigned k = 0; k < sent; ++k) {
        ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "packet " + std::to_string(k))));
        // Draining after every 50 datagrams keeps the UDP socket's queue short, so any loss comes
        // from the driver's own buffer.
        if (k % 50 == 49) {
            ASSERT_TRUE(ipx_test_drain());  // no kernel drops
        }
    }
    ASSERT_TRUE(ipx_test_drain());
    unsigned got = 0;
    for (;;) {
        // A listen posted while a packet waits is filled before the call returns, so a free ECB
        // means one packet was taken; a listen left posted means the buffer is empty, and it stays
        // posted.
        listen(0);
        if (in_use(0) != IPX_INUSE_FREE) break;  // nothing waiting any more
        ASSERT_EQ(slot(0)[9], IPX_SUCCESS);
        // The payload length is the big-endian header length minus the 30 header bytes.
        std::string text(reinterpret_cast<char*>(slot(0) + DATA), drv::get16be(slot(0) + HDR + 2) - 30);
        ASSERT_EQ(text, "packet " + std::to_string(got)) << "oldest first";
        ++got;
    }
    // Packets 0 to 255 were kept and 256 to 299 dropped: the oldest are kept.
    EXPECT_EQ(got, 256u) << "the buffer holds 256 packets";

    // The listen still posted takes the next packet as usual.
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "fresh")));
    ASSERT_TRUE(finished(0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(0) + DATA), 5), "fresh");

    // "stale" waits in the buffer, since no listen is posted after "fresh" filled slot 0.
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "stale")));
    ASSERT_TRUE(ipx_test_drain());
    dpmi_rm_regs rm{};
    rm.edx = SOCKET_DX;
    ipx(IPX_CLOSE_SOCKET, rm);
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    listen(1);
    // Had closing kept the waiting packet, the new listen would have been filled at once.
    EXPECT_EQ(in_use(1), IPX_INUSE_LISTENING) << "closing dropped what was waiting";
}

// A packet taken from the middle of the receive buffer frees its place at once: with
// one packet left unclaimed at the head and the 255 behind it taken, the buffer has
// room for 255 more. Packets are handed to the driver directly, so none is lost on
// the way.
TEST_F(Ipx, TakenPacketsFreeTheirPlaceInTheReceiveBuffer) {
    // A second socket lets packets be taken from behind one that stays unclaimed at the head of
    // the buffer.
    constexpr uint16_t OTHER_DX = 0x4646;
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    ASSERT_EQ(open(OTHER_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t me[6];
    own_node(me);
    // arrive passes a datagram straight to the driver with the peer's real address; take posts a
    // listen on 4646h and checks it was filled at once with the given text.
    auto arrive = [&](uint16_t socket, const std::string& text) {
        const std::vector<uint8_t> p = packet(peer, me, text, socket);
        ipx_test_receive(p.data(), p.size(), peer.ip, peer.port);
    };
    auto take = [&](const std::string& text) {
        listen(1, 512, OTHER_DX);
        return in_use(1) == IPX_INUSE_FREE &&
               std::string(reinterpret_cast<char*>(slot(1) + DATA), text.size()) == text;
    };
    // One packet for 4545h and 255 for 4646h fill all 256 places.
    arrive(SOCKET_DX, "unclaimed");
    for (unsigned k = 0; k < 255; ++k) arrive(OTHER_DX, "early " + std::to_string(k));
    for (unsigned k = 0; k < 255; ++k) ASSERT_TRUE(take("early " + std::to_string(k))) << k;
    // Taking the 255 early packets freed 255 places, so these 255 all fit and the next one, the
    // 257th held, has no room.
    for (unsigned k = 0; k < 255; ++k) arrive(OTHER_DX, "late " + std::to_string(k));
    arrive(OTHER_DX, "one too many");
    for (unsigned k = 0; k < 255; ++k) ASSERT_TRUE(take("late " + std::to_string(k))) << "kept " << k;
    listen(1, 512, OTHER_DX);
    EXPECT_EQ(in_use(1), IPX_INUSE_LISTENING) << "the 257th packet was dropped";
    // The first packet, for socket 4545h, is still waiting at the head.
    listen(2);
    EXPECT_EQ(in_use(2), IPX_INUSE_FREE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(2) + DATA), 9), "unclaimed");
}

TEST_F(Ipx, OversizedPacketFillsOnlyTheFragments) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    // The payload fragment holds only 8 bytes; the 100 bytes after it are set to ABh to show
    // nothing is written past it.
    listen(0, 8);
    std::memset(slot(0) + DATA + 8, 0xAB, 100);  // guard bytes behind the fragment
    drv::raw_udp peer(net);
    uint8_t me[6];
    own_node(me);
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, std::string(200, 'x'))));
    ASSERT_TRUE(finished(0));
    // The packet is delivered truncated, with IPX_PACKET_OVERFLOW: the fragment's last byte holds
    // 'x' and the guard bytes are untouched.
    EXPECT_EQ(slot(0)[9], IPX_PACKET_OVERFLOW);
    EXPECT_EQ(slot(0)[DATA + 7], 'x');
    for (unsigned k = 8; k < 108; ++k) ASSERT_EQ(slot(0)[DATA + k], 0xAB) << k;
}

TEST_F(Ipx, MalformedEcbsAreRefusedWithoutTouchingMemory) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    drv::raw_udp peer(net);
    uint8_t to[6];
    peer.node(to);
    struct row {
        const char* what;
        uint16_t fragments, frag1_segment, frag1_len;
        uint16_t socket;
        uint8_t code;
    };
    // Rows: no fragments; 17 fragments; a fragment at FFFF:FFF0 of 21h bytes, one more than the
    // real-mode space holds from there; a 547-byte payload, which with the 30-byte header makes
    // 577 bytes; and socket 7777h, never opened.
    const row rows[] = {
        {"no fragments", 0, seg, 10, SOCKET_DX, IPX_MALFORMED},
        {"too many fragments", 17, seg, 10, SOCKET_DX, IPX_MALFORMED},
        {"fragment past the address space", 2, 0xFFFF, 0x21, SOCKET_DX, IPX_MALFORMED},
        {"packet above 576 bytes", 2, seg, 547, SOCKET_DX, IPX_MALFORMED},
        {"socket not open", 2, seg, 10, 0x7777, IPX_SOCKET_NOT_OPEN},
    };
    for (const row& c : rows) {
        build_ecb(0, to, c.frag1_len, c.socket);
        // The fragment count and fragment 1's segment overwrite what build_ecb set; only the
        // past-the-address-space row also moves fragment 1 to offset FFF0h.
        drv::put16le(slot(0) + 34, c.fragments);
        drv::put16le(slot(0) + 44, c.frag1_segment);
        if (c.frag1_segment == 0xFFFF) drv::put16le(slot(0) + 42, 0xFFF0);
        dpmi_rm_regs rm{};
        rm.es = seg;
        // SI is zero, so the ECB at ES:0 is slot 0.
        ipx(IPX_SEND_PACKET, rm);
        EXPECT_EQ(in_use(0), IPX_INUSE_FREE) << c.what;
        EXPECT_EQ(slot(0)[9], c.code) << c.what;
    }
    EXPECT_TRUE(peer.receive(50).empty()) << "nothing was sent";

    // An ECB too close to the end of the address space for its fixed part is ignored:
    // neither request writes a byte there, sends anything or posts a listen.
    uint8_t* top = dpmi_real_ptr(0xFFFF, 0xFFF0);
    // The bytes between FFFF:FFF0 and the end of the real-mode space are copied before both
    // requests and compared after.
    const size_t room = DPMI_REAL_SPACE - (size_t(0xFFFF) * 16 + 0xFFF0);
    std::vector<uint8_t> before(top, top + room);
    dpmi_rm_regs rm{};
    rm.es = 0xFFFF;
    rm.esi = 0xFFF0;
    ipx(IPX_LISTEN_FOR_PACKET, rm);
    ipx(IPX_SEND_PACKET, rm);
    EXPECT_EQ(std::vector<uint8_t>(top, top + room), before) << "memory untouched";
    EXPECT_TRUE(peer.receive(50).empty()) << "nothing was sent";
    uint8_t me[6];
    own_node(me);
    // A listen and then a real packet show that the driver still receives and that neither
    // rejected ECB was left posted to take it.
    listen(1);
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "next")));
    ASSERT_TRUE(finished(1)) << "the station still works, and no stray listen took the packet";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(1) + DATA), 4), "next");
}

// Datagrams that are not well-formed packets for this station are dropped: the listen
// stays posted, and the good packet sent after them is the one it receives.
TEST_F(Ipx, HostileDatagramsAreDropped) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    listen(0);
    drv::raw_udp peer(net);
    uint8_t me[6];
    own_node(me);
    std::vector<std::vector<uint8_t>> bad;
    // Rows: an empty datagram; 29 bytes, less than a header; 577 and 4030 bytes, above 576; a
    // length field of 20, and one a byte longer than the datagram; another destination node; a
    // source port byte differing from the real sender; a nonzero destination network; and socket
    // 9999h, never opened.
    bad.push_back({});
    bad.push_back(std::vector<uint8_t>(29, 0));
    bad.push_back(packet(peer, me, std::string(547, 'L')));  // 577 bytes
    bad.push_back(packet(peer, me, std::string(4000, 'L')));
    std::vector<uint8_t> p = packet(peer, me, "length lies");
    drv::put16be(p.data() + 2, 20);
    bad.push_back(p);
    p = packet(peer, me, "length lies");
    drv::put16be(p.data() + 2, uint16_t(p.size() + 1));
    bad.push_back(p);
    uint8_t other_node[6] = {127, 0, 0, 1, 0x12, 0x34};
    bad.push_back(packet(peer, other_node, "not for me"));
    p = packet(peer, me, "forged source");
    p[27] ^= 1;
    bad.push_back(p);
    p = packet(peer, me, "other network");
    p[9] = 1;
    bad.push_back(p);
    p = packet(peer, me, "unknown socket");
    drv::put16le(p.data() + 16, 0x9999);
    bad.push_back(p);
    // The fixed seed makes the 200 junk datagrams, of 0 to 699 bytes, the same on every run.
    unsigned seed = 12345;
    for (int k = 0; k < 200; ++k) {
        std::vector<uint8_t> junk(size_t(seed % 700));
        for (uint8_t& b : junk) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        bad.push_back(junk);
    }
    for (const auto& d : bad) peer.send_to(FIRST_PORT, d);
    ASSERT_TRUE(peer.send_to(FIRST_PORT, packet(peer, me, "the good one")));
    ASSERT_TRUE(finished(0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(0) + DATA), 12), "the good one");
    // The length field reads 42: 30 header bytes plus the 12 of "the good one".
    EXPECT_EQ(drv::get16be(slot(0) + HDR + 2), 42);
}

TEST_F(Ipx, ShutdownCancelsListensAndFreesThePort) {
    ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS);
    listen(0);
    EXPECT_EQ(ipx_station_port(), FIRST_PORT);
    // Shutting down cancels the posted listen and releases the UDP port, which ipx_station_port
    // then reports as 0.
    ipx_shutdown();
    EXPECT_EQ(in_use(0), IPX_INUSE_FREE);
    EXPECT_EQ(slot(0)[9], IPX_CANCELLED);
    EXPECT_EQ(ipx_station_port(), 0);
    // Binding FIRST_PORT from a plain socket succeeds only once the driver has let it go, and then
    // keeps the driver off that port.
    drv::raw_udp squatter(net, FIRST_PORT);
    EXPECT_GE(squatter.fd, 0) << "port released";
    // The driver starts again on the next request and, with FIRST_PORT held, binds FIRST_PORT + 1.
    EXPECT_EQ(open(SOCKET_DX), IPX_SUCCESS) << "restarts on the next request";
    EXPECT_EQ(ipx_station_port(), FIRST_PORT + 1) << "first free port of the range";
}

// Two threads stopping the driver at once: the receive thread is joined once, and
// both return only when it has ended.
TEST_F(Ipx, ShutdownFromTwoThreadsJoinsTheDriverThreadOnce) {
    // Twenty rounds give the two shutdowns many chances to overlap; each round first starts the
    // driver again with an open.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(open(SOCKET_DX), IPX_SUCCESS) << round;
        std::thread other(ipx_shutdown);
        ipx_shutdown();
        other.join();
        EXPECT_EQ(ipx_station_port(), 0) << round;
    }
}

TEST_F(Ipx, NoFreePortMeansNoDriver) {
    // The station range is cut to two ports, and both are bound before the driver's first request,
    // so it finds no free port.
    setenv("DOS_NET_STATIONS", "2", 1);
    dpmi_test_reset();
    drv::raw_udp a(net, FIRST_PORT), b(net, FIRST_PORT + 1);
    dpmi_rm_regs rm{};
    rm.eax = 0x7A00;
    rm = drv::real_int(DPMI_INT_MULTIPLEX, rm);
    // With no port, the driver does not answer the installation check and AL stays 0.
    EXPECT_EQ(rm.eax & 0xFF, 0u);
    // The setting is removed so that later tests get the full range of ports.
    unsetenv("DOS_NET_STATIONS");
}

}  // namespace
