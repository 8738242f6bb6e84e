// session_fuzz.cpp -- libFuzzer: init and game packets from a peer socket into the session layer
#include <csetjmp>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/peer_datagrams.h"
#include "platform/ipx_driver.h"
#include "session/zelnet.h"
#include "tests/netlib/driver_util.h"

// Input: records of [control][length][bytes], as in netlib_fuzz: each one datagram from
// a peer's own socket, raw (bit 0) or an IPX packet from the peer's node (bit 1: to
// the broadcast node). Records with bit 7 clear arrive during discovery (IsNetGame
// with the least waiting), the others once the game runs, read by NetworkRxPoll. A
// failed session check ends the game as the program does; here it returns to the
// harness. The harness links with --wrap for dos_delay (the discovery round's wait,
// where the init packets are sent) and qvassert.
extern "C" {
void __wrap__Z9dos_delayj(unsigned ms);
[[noreturn]] void __wrap__Z8qvassertPKcS0_j(const char* expression, const char* file, uint32_t line);
}

namespace {

using datagrams::record;
using datagrams::parse;
using datagrams::ipx_packet;

const std::vector<record>* pending = nullptr;  // discovery-phase records still to send
drv::raw_udp* peer = nullptr;
jmp_buf check_failed;

void send_phase(bool game) {
    _VANREL_NODE_ADDR own;
    kroVANRELGetNetworkAddr(&own);
    const uint8_t* station = own.sIPX.sInternetAddr.bNode;
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const record& r : *pending) {
        if (bool(r.control & 0x80) != game) continue;
        peer->send_to(drv::get16be(station + 4),
                      r.control & 1 ? r.bytes : ipx_packet(*peer, r.control & 2 ? broadcast : station, r.bytes));
    }
    if (!ipx_test_drain()) __builtin_trap();
}

}  // namespace

extern "C" void __wrap__Z9dos_delayj(unsigned) {
    if (pending == nullptr) return;
    send_phase(false);
    pending = nullptr;
}

extern "C" void __wrap__Z8qvassertPKcS0_j(const char*, const char*, uint32_t) { longjmp(check_failed, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string net = drv::private_network();
    static const bool quiet = [] {
        // The session's screen output would flood the fuzzer's log.
        std::fflush(stdout);
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    drv::start("ipx", net);
    drv::raw_udp socket(net);
    const std::vector<record> records = parse(data, size);
    peer = &socket;
    NodesIFound = 1;
    GameNode = 0;
    NETqueueindex = 0;
    if (setjmp(check_failed) == 0) {
        pending = &records;
        if (IsNetGame(0) > 0) {
            pending = &records;
            send_phase(true);
            for (int round = 0; round < 4; ++round) {
                NetworkRxPoll();
                NETqueueindex = 0;  // the game takes what came in
            }
        }
    }
    pending = nullptr;
    NetCleanUp();
    return 0;
}
