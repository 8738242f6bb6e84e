// testbed.cpp -- the session test program: discovery, then four numbered game packets with every other station
#include <cstdint>

#include "platform/keyboard.h"
#include "platform/timer.h"
#include "session/console.h"
#include "session/zelnet.h"

static constexpr int SETTLE_COUNT = 10;
static constexpr int16_t GAME_PACKET_TYPE = 4;
static constexpr int PACKETS = 4;
static constexpr unsigned SETTLE_PAUSE_MS = 1000;
static constexpr unsigned POLL_MS = 10;
static constexpr unsigned FINAL_PAUSE_MS = 1000;
// A station that hears no game packet for this long gives up: the packet it waits for
// was dropped by a station still in discovery, or no other station is left.
static constexpr uint32_t SILENCE_LIMIT_MS = 30000;

static NetworkPacket TxPack;

// Sends until the library takes the packet; false when a key ends the retries.
static bool send_packet() {
    while (!NetworkTxPacket(&TxPack, GAME_PACKET_TYPE)) {
        if (kbd_hit()) return false;
        dos_delay(POLL_MS);
    }
    return true;
}

// Polls until the queue holds `count` packets; false when a key or a long silence ends
// the wait (the key stays waiting, as in discovery).
static bool wait_for_packets(int count) {
    uint32_t last_arrival = timer_ms();
    uint8_t seen = NETqueueindex;
    while (NETqueueindex < count) {
        if (kbd_hit()) return false;
        if (timer_ms() - last_arrival >= SILENCE_LIMIT_MS) {
            qprintf("No game packet for %u seconds: giving up.\n", static_cast<unsigned>(SILENCE_LIMIT_MS / 1000));
            return false;
        }
        dos_delay(POLL_MS);
        NetworkRxPoll();
        if (NETqueueindex != seen) {
            seen = NETqueueindex;
            last_arrival = timer_ms();
        }
    }
    return true;
}

int main() {
    if (IsNetGame(SETTLE_COUNT) == 0) return 0;
    dos_delay(SETTLE_PAUSE_MS);
    for (int i = 1; i <= PACKETS; i++) {
        TxPack[0] = 2;
        TxPack[1] = static_cast<uint8_t>(i);
        if (!send_packet() || !wait_for_packets(i)) return 0;
        qprintf("Packet %2d Rx'd\n", recievers[NETqueueindex - 1][1]);
    }
    dos_delay(FINAL_PAUSE_MS);
    return 0;
}
