// netlib_facade_test.cpp -- the facade: start-up paths, two-step receive, discovery on one station
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver_util.h"
#include "netlib/vanrel.h"
#include "platform/ipx_driver.h"
#include "platform/keyboard.h"
#include "platform/netbios_driver.h"
#include "platform/timer.h"

namespace {

// Opens an IPX socket straight through the driver, bypassing the library, and returns the
// completion code from AL.
BYTE raw_open_socket(USHORT socket) {
    dpmi_rm_regs rm{};
    rm.ebx = IPX_OPEN_SOCKET;
    rm.eax = 0xFF;
    rm.edx = socket;
    return static_cast<BYTE>(drv::real_int(DPMI_INT_IPX, rm).eax & 0xFF);
}

TEST(InitSystem, ChoosesIpxThenNetbiosAndReportsWhyItCannotStart) {
    // Paragraphs of conventional memory used tell which transports were tried: IPX
    // takes 2 x 886 after opening its socket, NetBIOS 2 x 865 before its presence check.
    struct Case {
        const char* drivers;
        const char* conv_kb;
        const char* busy_sockets;
        BOOL result;
        WORD type;
        unsigned paragraphs_used;
    };
    // Worked case: 20 KB is 1280 paragraphs. IPX's first 886 fit and its second 886 do not (394
    // left), so start-up fails having used 886. NetBIOS alone gets 865, then fails with 415 left.
    // With "none", NetBIOS takes its 1730 and then finds no driver. A busy socket 4545 stops IPX
    // before any memory is taken, and NetBIOS succeeds with it busy.
    const Case cases[] = {
        {"ipx,netbios", "512", "", VANREL_OK, VANREL_IPX, 1772},
        {"ipx", "512", "", VANREL_OK, VANREL_IPX, 1772},
        {"ipx,netbios", "512", "4545", VANREL_NO_ADDRESS, 0, 0},  // NetBIOS not tried
        {"netbios", "512", "", VANREL_OK, VANREL_NETBIOS, 1730},
        {"netbios", "512", "4545", VANREL_OK, VANREL_NETBIOS, 1730},
        {"none", "512", "", VANREL_NO_NETWORK, 0, 1730},
        {"ipx", "20", "", VANREL_NO_REAL_MEMORY, 0, 886},  // 20 KB: 1280 paragraphs
        {"ipx,netbios", "20", "", VANREL_NO_REAL_MEMORY, 0, 886},  // NetBIOS not tried
        {"netbios", "20", "", VANREL_NO_REAL_MEMORY, 0, 865},
        {"ipx,netbios", "0", "", VANREL_NO_REAL_MEMORY, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drivers) + " conv=" + c.conv_kb + " busy=" + c.busy_sockets);
        // Set before drv::start, so each case's drivers start with its own list of busy sockets;
        // the variable is cleared after the loop.
        setenv("DOS_IPX_SOCKETS_BUSY", c.busy_sockets, 1);
        drv::start(c.drivers, drv::private_network(), c.conv_kb);
        const unsigned free_before = dpmi_free_paragraphs();
        EXPECT_EQ(kroVANRELInitSystem(8), c.result);
        EXPECT_EQ(kroVANRELGetNetworkType(), c.type);
        // The difference is read after the call returns, so it counts what start-up still holds,
        // failures included.
        EXPECT_EQ(free_before - dpmi_free_paragraphs(), c.paragraphs_used);
        // Only a successful start is undone.
        if (c.result == VANREL_OK) kroVANRELUnInitSystem();
    }
    unsetenv("DOS_IPX_SOCKETS_BUSY");
}

// With 20 KB the second 886-paragraph block fails after socket 4545 was opened, and a successful
// raw open afterwards shows that start-up closed the socket on that path.
TEST(InitSystem, ClosesTheSocketAgainWhenMemoryIsRefusedAfterOpeningIt) {
    drv::start("ipx", drv::private_network(), "20");
    ASSERT_EQ(kroVANRELInitSystem(8), VANREL_NO_REAL_MEMORY);
    EXPECT_EQ(raw_open_socket(0x4545), IPX_SUCCESS);  // free again for the next start
}

// The raw open must come first so that InitSystem finds 4545 taken and gives up without falling
// back to NetBIOS, leaving the type at 0. Once the socket is closed by hand, init, uninit and init
// again must all succeed, which shows that UnInit releases the socket.
TEST(InitSystem, ASocketLeftOpenMakesTheNextStartFailAndUnInitClosesIt) {
    drv::start("ipx,netbios", drv::private_network());
    ASSERT_EQ(raw_open_socket(0x4545), IPX_SUCCESS);  // a program that never closed it
    EXPECT_EQ(kroVANRELInitSystem(8), VANREL_NO_ADDRESS);
    EXPECT_EQ(kroVANRELGetNetworkType(), 0u);
    dpmi_rm_regs rm{};
    rm.ebx = IPX_CLOSE_SOCKET;
    rm.edx = 0x4545;
    drv::real_int(DPMI_INT_IPX, rm);
    ASSERT_EQ(kroVANRELInitSystem(8), VANREL_OK);
    EXPECT_EQ(kroVANRELUnInitSystem(), TRUE);
    ASSERT_EQ(kroVANRELInitSystem(8), VANREL_OK);
    EXPECT_EQ(kroVANRELGetNetworkType(), VANREL_IPX);
    kroVANRELUnInitSystem();
}

// Each test runs once for IPX and once for NetBIOS (see INSTANTIATE below) on freshly started
// drivers, and TearDown uninitialises the library afterwards.
class Facade : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        drv::start(GetParam(), drv::private_network());
        ASSERT_EQ(kroVANRELInitSystem(4), VANREL_OK);
    }
    void TearDown() override { kroVANRELUnInitSystem(); }
};

// Polls for up to 5 s with 1 ms pauses, and returns false on timeout so that the caller's ASSERT
// stops the test.
bool wait_header(_XFER_BLOCK_HEADER* header, PSTR* packet) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (kroVANRELGetHeader(reinterpret_cast<PSTR>(header), sizeof *header, packet)) return true;
        dos_delay(1);
    }
    return false;
}

TEST_P(Facade, GetHeaderLendsTheBlockUntilGetBlockTakesItOrAPostedListenDropsIt) {
    // Listens are posted until refused, so every receive slot is waiting before anything is sent.
    while (kroVANRELPostListen()) {
    }
    const char* texts[] = {"first block", "second", "third"};
    for (const char* t : texts) {
        _XFER_BLOCK_HEADER out{};
        out.wLength = static_cast<WORD>(std::strlen(t) + 1);
        ASSERT_TRUE(kroVANRELSendData(reinterpret_cast<PSTR>(&out), sizeof out,
                                      reinterpret_cast<PSTR>(const_cast<char*>(t)), out.wLength, 0));
    }
    _XFER_BLOCK_HEADER in{}, again{};
    PSTR packet = nullptr, packet2 = nullptr;
    char text[32] = {};

    // Taken: the data arrives and the listen is posted again at once.
    ASSERT_TRUE(wait_header(&in, &packet));
    // Blocks arrive in sending order, the first numbered 0. Asking again lends the same packet and
    // header, because nothing has taken it.
    EXPECT_EQ(in.wSequence, 0u);
    ASSERT_TRUE(wait_header(&again, &packet2));
    EXPECT_EQ(packet2, packet);
    EXPECT_EQ(std::memcmp(&in, &again, sizeof in), 0);
    kroVANRELGetBlock(packet, reinterpret_cast<PSTR>(text), in.wLength);
    EXPECT_STREQ(text, texts[0]);
    // GetBlock already posted the listen again, so there is none left to post.
    EXPECT_FALSE(kroVANRELPostListen());

    // Dropped: posting the listen throws the lent block away.
    ASSERT_TRUE(wait_header(&in, &packet));
    EXPECT_EQ(in.wSequence, 1u);
    // Posting a listen while block 1 is lent discards it; the second post is refused because the
    // slot is waiting again.
    EXPECT_TRUE(kroVANRELPostListen());
    EXPECT_FALSE(kroVANRELPostListen());

    ASSERT_TRUE(wait_header(&in, &packet));
    EXPECT_EQ(in.wSequence, 2u);
    std::memset(text, 0, sizeof text);
    kroVANRELGetBlock(packet, reinterpret_cast<PSTR>(text), in.wLength);
    EXPECT_STREQ(text, texts[2]);
    // All three blocks are accounted for, so nothing more is offered.
    EXPECT_FALSE(kroVANRELGetHeader(reinterpret_cast<PSTR>(&in), sizeof in, &packet));
}

// One station is enough here, so the search must return true within 2.5 s with one active node and
// console node 0.
TEST_P(Facade, FindNodesForOneStationAnnouncesTwiceAndSucceeds) {
    const uint32_t start = timer_ms();
    EXPECT_TRUE(kroVANRELFindNodes(1));
    EXPECT_LE(timer_ms() - start, 2500u);
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);
    EXPECT_EQ(kroVANRELGetConsoleNode(), 0u);
    // Both announcements came back to the station itself: two blocks of type 2 carrying
    // its own address; nothing else.
    _VANREL_NODE_ADDR self;
    kroVANRELGetNetworkAddr(&self);
    for (WORD i = 0; i < 2; i++) {
        _XFER_BLOCK_HEADER in{};
        _VANREL_NODE_ADDR addr{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        BOOL got = FALSE;
        while (!got && std::chrono::steady_clock::now() < end) {
            got = kroVANRELGetData(reinterpret_cast<PSTR>(&in), sizeof in, reinterpret_cast<PSTR>(&addr), sizeof addr);
            if (!got) dos_delay(1);
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(in.wType, XFER_TYPE_NODE_ANNOUNCE);
        // Announcements carry sequence numbers like any other block, 0 and then 1.
        EXPECT_EQ(in.wSequence, i);
        EXPECT_EQ(std::memcmp(&addr, &self, sizeof self), 0);
    }
}

// A key waiting before the search ends it early with false, in under 1.5 s, and stays in the
// buffer for the program.
TEST_P(Facade, AKeyEndsTheSearchWithFalseAndStaysWaiting) {
    kbd_push('k');
    const uint32_t start = timer_ms();
    EXPECT_FALSE(kroVANRELFindNodes(3));
    EXPECT_LT(timer_ms() - start, 1500u);
    EXPECT_EQ(kbd_hit(), 1);
    EXPECT_EQ(kbd_getch(), 'k');
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);
}

// 0 means disarmed. The signed difference stays right across the wrap of the 32-bit millisecond
// counter: with timer_ms at 0xFFFFFF00 and g_key_at at 0x00000100, the difference is -512, which
// is not yet due.
uint32_t g_key_at;
void key_at_deadline() {
    if (g_key_at && static_cast<int32_t>(timer_ms() - g_key_at) >= 0) {
        // Clearing the deadline first makes the pump push only one 'q'.
        g_key_at = 0;
        kbd_push('q');
    }
}

// The type-7 block, sent to node 0, returns to this station during the search, and FindNodes must
// consume it rather than leave it for GetData.
TEST_P(Facade, SearchConsumesOtherBlocksAndDoesNotCountKnownStations) {
    while (kroVANRELPostListen()) {
    }
    _XFER_BLOCK_HEADER out{};
    out.wType = 7;
    BYTE data[16] = {};
    ASSERT_TRUE(kroVANRELSendData(reinterpret_cast<PSTR>(&out), sizeof out, data, sizeof data, 0));
    // A search of 1.5 s: the block and the station's own announcements come back.
    g_key_at = timer_ms() + 1500;
    // The pump pushes 'q' 1.5 s in. With no second station to answer, that key is what ends this
    // search for two.
    kbd_set_pump(key_at_deadline);
    EXPECT_FALSE(kroVANRELFindNodes(2));
    kbd_set_pump(nullptr);
    EXPECT_EQ(kbd_getch(), 'q');
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);  // its own announcements did not count
    _XFER_BLOCK_HEADER in{};
    const uint32_t end = timer_ms() + 300;
    // For 300 ms more, any block still delivered must be an announcement.
    while (static_cast<int32_t>(timer_ms() - end) < 0) {
        // Whatever still arrives is a late announcement, never the type-7 block.
        if (kroVANRELGetData(reinterpret_cast<PSTR>(&in), sizeof in, data, sizeof data)) {
            EXPECT_EQ(in.wType, XFER_TYPE_NODE_ANNOUNCE);
        }
        dos_delay(1);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Facade, ::testing::Values("ipx", "netbios"));

TEST(FacadeUnbound, OperationsBeforeInitialisationAnswerNothingThere) {
    // Runs in its own process (see CMake): nothing was ever initialised.
    EXPECT_EQ(kroVANRELGetNetworkType(), 0u);
    BYTE header[8] = {};
    // With no transport set up, each call returns its failure value: false, zero or
    // NODE_TABLE_FULL.
    EXPECT_FALSE(kroVANRELSendData(header, 8, nullptr, 0, VANREL_BROADCAST_NODE));
    EXPECT_FALSE(kroVANRELGetData(header, 8, nullptr, 0));
    EXPECT_FALSE(kroVANRELPostListen());
    EXPECT_EQ(kroVANRELGetActiveNodes(), 0u);
    _VANREL_NODE_ADDR a{};
    EXPECT_EQ(kroVANRELAddNode(&a), NODE_TABLE_FULL);
}

}  // namespace
