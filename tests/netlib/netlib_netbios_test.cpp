// netlib_netbios_test.cpp -- one NetBIOS station: names, listen commands, delivery order, shutdown
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "discovery_util.h"
#include "driver_util.h"
#include "netlib/nodes.h"
#include "netlib/vanrel.h"
#include "platform/netbios_driver.h"
#include "platform/timer.h"

namespace {

// Each of hour, minute and second is printed in lowercase hex with no padding and the three are
// joined. For example, 13:05:42 gives d, 5 and 2a, so the name is "d52a", and midnight gives
// "000".
TEST(NetbiosNames, TemporaryNameIsTheTimeInLowercaseHexWithoutLeadingZeros) {
    struct Case {
        WORD h, m, s;
        const char* name;
    };
    const Case cases[] = {{13, 5, 42, "d52a"}, {0, 0, 0, "000"}, {23, 59, 59, "173b3b"},
                          {10, 11, 12, "abc"}, {9, 0, 15, "90f"}};
    for (const Case& c : cases) {
        // Seven bytes hold the longest name, 23:59:59 giving "173b3b", plus its terminator.
        char name[7];
        kroNETBIOSTempName(c.h, c.m, c.s, name);
        EXPECT_STREQ(name, c.name);
    }
}

// Names of up to fifteen characters are padded with spaces to fifteen bytes, and the sixteenth
// byte is a zero. A sixteen-character name fills the whole field unchanged, and an empty name
// becomes fifteen spaces and a zero.
TEST(NetbiosNames, NameFieldPadsShortNamesAndKeepsSixteenBytes) {
    struct Case {
        const char* in;
        const char* field;  // 16 bytes
    };
    const Case cases[] = {
        {"d52a", "d52a           \0"},
        {"000", "000            \0"},
        {"", "               \0"},
        {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO\0"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
    };
    for (const Case& c : cases) {
        BYTE field[16];
        // Pre-filling with 0xCC makes any byte that the call leaves unwritten show up as a
        // mismatch.
        std::memset(field, 0xCC, sizeof field);
        // The input is seventeen zeroed bytes, so even the sixteen-character case ends in a
        // terminator after its name.
        BYTE in[17] = {};
        std::memcpy(in, c.in, std::strlen(c.in));
        kroNETBIOSNameField(in, field);
        EXPECT_EQ(std::memcmp(field, c.field, 16), 0) << c.in;
    }
    // A 16-byte name without terminator is read no further than its 16 bytes.
    BYTE exact[16];
    // Sixteen 'x' bytes with no zero after them: the field must equal them exactly.
    std::memset(exact, 'x', 16);
    BYTE field[16];
    kroNETBIOSNameField(exact, field);
    EXPECT_EQ(std::memcmp(field, exact, 16), 0);
}

// Each zero byte of the six-byte unit id becomes 01h, other bytes are kept, and bytes 6 to 15 are
// spaces. For example, 00 A0 24 00 12 34 becomes 01 A0 24 01 12 34.
TEST(NetbiosNames, StationNameIsTheUnitIdWithoutZeroBytesAndTenSpaces) {
    struct Case {
        BYTE id[6];
        BYTE name[6];
    };
    const Case cases[] = {
        {{0x00, 0xA0, 0x24, 0x00, 0x12, 0x34}, {0x01, 0xA0, 0x24, 0x01, 0x12, 0x34}},
        {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
        {{0x7F, 0x01, 0xFF, 0x02, 0x4A, 0x42}, {0x7F, 0x01, 0xFF, 0x02, 0x4A, 0x42}},
    };
    for (const Case& c : cases) {
        BYTE name[16];
        kroNETBIOSStationName(c.id, name);
        EXPECT_EQ(std::memcmp(name, c.name, 6), 0);
        for (int i = 6; i < 16; i++) EXPECT_EQ(name[i], 0x20) << i;
    }
}

// The host hands out conventional memory from the bottom of the free area upwards,
// so the send block comes first and the listen block right behind it.
class NetbiosStation : public ::testing::Test {
  protected:
    std::string net = drv::private_network();
    PSTR send_block = nullptr, listen_block = nullptr;
    void SetUp() override {
        drv::start("netbios", net);
        // The start segment of free conventional memory, taken as 0xA000 less the free paragraphs.
        // It is read before init, which allocates from there.
        const uint16_t first = static_cast<uint16_t>(0xA000 - dpmi_free_paragraphs());
        // A NetBIOS driver was started, so the library must detect NetBIOS rather than another
        // transport.
        ASSERT_EQ(kroVANRELInitSystem(4), VANREL_OK);
        ASSERT_EQ(kroVANRELGetNetworkType(), VANREL_NETBIOS);
        send_block = dpmi_real_ptr(first, 0);
        // The test expects the listen block 865 paragraphs above the send block, so 865 times 16
        // bytes further on.
        listen_block = dpmi_real_ptr(static_cast<uint16_t>(first + 865), 0);
    }
    void TearDown() override { kroVANRELUnInitSystem(); }
    // Each listen element starts with its NCB at a multiple of NETBIOS_SLOT_SIZE from the block
    // start.
    const _NETBIOS_NCB* listen_ncb(int i) const {
        return reinterpret_cast<const _NETBIOS_NCB*>(listen_block + i * NETBIOS_SLOT_SIZE);
    }
};

// The station's own record is derived from the adapter unit id in the same way as
// kroNETBIOSStationName, and it is the only node and the console node.
TEST_F(NetbiosStation, StationNameComesFromTheAdapterUnitId) {
    uint8_t id[6];
    netbios_unit_id(id);
    BYTE expected[16];
    kroNETBIOSStationName(id, expected);
    _VANREL_NODE_ADDR self;
    ASSERT_TRUE(kroVANRELGetNetworkAddr(&self));
    EXPECT_EQ(std::memcmp(self.sNETBIOS.bNode, expected, 16), 0);
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);
    EXPECT_EQ(kroVANRELGetConsoleNode(), 0u);
}

TEST_F(NetbiosStation, ListensTakeDatagramsInElementsZeroToElevenAndBroadcastsAbove) {
    // Exactly 24 listens fit, and the 25th post is refused.
    for (int i = 0; i < 24; i++) ASSERT_TRUE(kroVANRELPostListen());
    EXPECT_FALSE(kroVANRELPostListen());
    for (int i = 0; i < 24; i++) {
        // Elements 0 to 11 wait for datagrams and 12 to 23 wait for broadcasts. All accept any
        // name number into 512-byte buffers.
        EXPECT_EQ(listen_ncb(i)->bCommand, i < 12 ? NCB_RECEIVE_DATAGRAM : NCB_RECEIVE_BROADCAST) << i;
        EXPECT_EQ(listen_ncb(i)->bNetworkNameNumber, NCB_ANY_NAME);
        EXPECT_EQ(listen_ncb(i)->wLength, 512);
    }

    // Twelve blocks to the station's own name, twelve broadcasts, interleaved.
    for (WORD i = 0; i < 24; i++) {
        // Byte 4 marks the odd sends as broadcasts so the receiver can tell them apart. The first
        // four bytes start at zero, and the test later reads them back as a number that must not
        // fall.
        BYTE header[8] = {0, 0, 0, 0, static_cast<BYTE>(i % 2)};
        // Destination 0 is this station itself, since it is the console node 0, so even sends
        // arrive as datagrams to its own name.
        ASSERT_TRUE(kroVANRELSendData(header, 8, nullptr, 0, i % 2 ? VANREL_BROADCAST_NODE : 0)) << i;
    }
    std::set<const BYTE*> slots;
    WORD next_sequence = 0;
    // A five-second limit turns a lost datagram into a failure instead of a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (slots.size() < 24 && std::chrono::steady_clock::now() < end) {
        BYTE header[8];
        PSTR packet = nullptr;
        // No completed listen yet: wait briefly and poll again.
        if (!kroVANRELGetHeader(header, 8, &packet)) {
            dos_delay(1);
            continue;
        }
        // The packet pointer is past the eight-byte header, which itself lies
        // NETBIOS_PAYLOAD_OFFSET into the slot, so subtracting both gives the slot start.
        const BYTE* slot = packet - 8 - NETBIOS_PAYLOAD_OFFSET;
        const int element = static_cast<int>((slot - listen_block) / NETBIOS_SLOT_SIZE);
        ASSERT_EQ((slot - listen_block) % NETBIOS_SLOT_SIZE, 0);
        ASSERT_TRUE(element >= 0 && element < 24);
        const bool broadcast = header[4] == 1;
        EXPECT_EQ(element >= 12, broadcast) << "element " << element;
        EXPECT_GE(get_le32(header), next_sequence);  // lowest first among those waiting
        next_sequence = get_le32(header);
        slots.insert(slot);
        // Consuming the packet with no destination buffer must re-post that same listen, as the
        // next two checks confirm.
        kroVANRELGetBlock(packet, nullptr, 0);
        // Posted again with its own command, pending.
        EXPECT_EQ(listen_ncb(element)->bCommand, element < 12 ? NCB_RECEIVE_DATAGRAM : NCB_RECEIVE_BROADCAST);
        EXPECT_EQ(dpmi_peek(&listen_ncb(element)->bCompletionCode), NCB_PENDING);
    }
    // The set counts distinct slots, so every one of the 24 elements delivered once.
    EXPECT_EQ(slots.size(), 24u);
}

// A broadcast datagram from a peer: its source name, then the block.
void broadcast_from(const drv::raw_udp& peer, const BYTE source[16], const std::vector<uint8_t>& block) {
    // A 40-byte preamble carries the two marker bytes, the type and the source name at bytes 24 to
    // 39. The announcement block follows it.
    std::vector<uint8_t> m(40, 0);
    m[0] = 'N';
    m[1] = 'B';
    m[2] = 4;  // broadcast datagram: the source name at 24
    std::memcpy(m.data() + 24, source, 16);
    m.insert(m.end(), block.begin(), block.end());
    // The datagram is injected as if it arrived from the peer's address and port.
    netbios_test_receive(m.data(), m.size(), peer.ip, peer.port);
}

// A station announces its own name. An announcement naming another name than the one
// its datagram comes from adds no node; the same peer announcing itself is counted.
TEST_F(NetbiosStation, AnAnnouncementNamingAnotherStationAddsNoNode) {
    // Post listens until one is refused, so all 24 elements are pending.
    while (kroVANRELPostListen()) {
    }
    drv::raw_udp peer(net);
    _VANREL_NODE_ADDR peer_name{}, phantom_name{};
    std::memcpy(peer_name.sNETBIOS.bNode, "PEER            ", 16);
    std::memcpy(phantom_name.sNETBIOS.bNode, "PHANTOM         ", 16);
    broadcast_from(peer, peer_name.sNETBIOS.bNode, discovery::announcement(phantom_name));
    // The announced name differs from the source name, so no second node is found and the count
    // stays 1.
    EXPECT_FALSE(discovery::search_for_two());
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);

    broadcast_from(peer, peer_name.sNETBIOS.bNode, discovery::announcement(peer_name));
    EXPECT_TRUE(discovery::search_for_two());
    EXPECT_EQ(kroVANRELGetActiveNodes(), 2u);
}

TEST_F(NetbiosStation, ShutdownCancelsEveryPendingListenThroughSendSlotZero) {
    while (kroVANRELPostListen()) {
    }
    // One listen finishes before shutdown: it must not be cancelled.
    BYTE header[8] = {};
    ASSERT_TRUE(kroVANRELSendData(header, 8, nullptr, 0, VANREL_BROADCAST_NODE));
    // The broadcast fills element 12, the first broadcast listen. The wait is for its completion
    // code to leave NCB_PENDING.
    ASSERT_TRUE(drv::wait_byte(&listen_ncb(12)->bCompletionCode, NCB_PENDING, 5000));
    EXPECT_EQ(listen_ncb(12)->bCompletionCode, NB_SUCCESS);

    EXPECT_EQ(kroVANRELUnInitSystem(), TRUE);
    // Element 0 is skipped because it is reused for the name deletion, and element 12 because it
    // completed before shutdown.
    for (int i = 1; i < 24; i++) {
        if (i == 12) continue;
        EXPECT_EQ(dpmi_peek(&listen_ncb(i)->bCompletionCode), NB_CANCELLED) << i;
    }
    // Slot 0 was cancelled too, then reused for removing the station name.
    EXPECT_EQ(listen_ncb(0)->bCommand, NCB_DELETE_NAME);
    EXPECT_EQ(dpmi_peek(&listen_ncb(0)->bCompletionCode), NB_SUCCESS);
    EXPECT_EQ(listen_ncb(12)->bCompletionCode, NB_SUCCESS);
    const auto* send0 = reinterpret_cast<const _NETBIOS_NCB*>(send_block);
    EXPECT_EQ(send0->bCommand, NCB_CANCEL);
    // The cancel of the last pending listen, 23, is what send slot 0 holds.
    EXPECT_EQ(send0->sPtr.sRealPtr.wOffset, 23 * NETBIOS_SLOT_SIZE);
}

TEST_F(NetbiosStation, SendsCallTheNodeByNameAndBroadcastWithoutOne) {
    _VANREL_NODE_ADDR other{};
    std::memset(other.sNETBIOS.bNode, 0xFE, 16);
    ASSERT_EQ(kroVANRELAddNode(&other), NODE_ADDED);
    kroVANRELSortNodes();  // FE FE ... sorts above the station's own name
    // The added record sorts above this station, so the station becomes node 1 and destination 0
    // is the other station.
    ASSERT_EQ(kroVANRELGetConsoleNode(), 1u);
    BYTE header[8] = {};
    BYTE data[3] = {1, 2, 3};
    ASSERT_TRUE(kroVANRELSendData(header, 8, data, 3, 0));
    ASSERT_TRUE(kroVANRELSendData(header, 8, data, 3, VANREL_BROADCAST_NODE));
    const auto* directed = reinterpret_cast<const _NETBIOS_NCB*>(send_block);
    const auto* broadcast = reinterpret_cast<const _NETBIOS_NCB*>(send_block + NETBIOS_SLOT_SIZE);
    EXPECT_EQ(directed->bCommand, NCB_SEND_DATAGRAM);
    EXPECT_EQ(std::memcmp(directed->bCallName, other.sNETBIOS.bNode, 16), 0);
    // The length is 11: the 8-byte header plus 3 data bytes.
    EXPECT_EQ(directed->wLength, 11);
    EXPECT_EQ(broadcast->bCommand, NCB_SEND_BROADCAST);
    const BYTE none[16] = {};
    // A broadcast carries an all-zero call name.
    EXPECT_EQ(std::memcmp(broadcast->bCallName, none, 16), 0);
    EXPECT_EQ(directed->bNetworkNameNumber, broadcast->bNetworkNameNumber);
    // Header then data, in conventional memory behind the NCB.
    const BYTE* payload = send_block + NETBIOS_PAYLOAD_OFFSET;
    EXPECT_EQ(get_le32(payload), 0u);
    // The data follows the eight-byte header, so payload[8] is its first byte and payload[10] its
    // third.
    EXPECT_EQ(payload[8], 1);
    EXPECT_EQ(payload[10], 3);
    EXPECT_EQ(directed->sPtr.sRealPtr.wOffset, NETBIOS_PAYLOAD_OFFSET);
}

}  // namespace
