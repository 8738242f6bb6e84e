// netprobe.cpp -- checks a network before a session: finds N stations and exchanges blocks with them
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netlib/vanrel.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/timer.h"

static constexpr WORD PROBE_BLOCK = 0x50;         // wType of the probe blocks
static constexpr WORD LINGER_SECONDS = 3;         // sending on after hearing everyone
static constexpr WORD PROBE_KEY_TIMEOUT = 0x100;  // the key the time limit presses

static uint32_t dwDeadline;
static bool bTimedOut;

// Keyboard pump: when the time is up, press a key so that a search ends.
static void deadline_pump() {
    if (!bTimedOut && timer_ms() - dwDeadline < 0x80000000u) {
        bTimedOut = true;
        kbd_push(PROBE_KEY_TIMEOUT);
    }
}

static bool time_left() { return timer_ms() - dwDeadline >= 0x80000000u; }

static void usage() {
    con_puts("usage: netprobe N [--timeout SECONDS] [--broadcast]\n"
             "  finds N stations (this one included, at most 17), then sends each of them\n"
             "  a block once a second and prints the blocks it receives.\n"
             "  --broadcast sends one block to every station (node 17) instead.\n"
             "  Exit status 0 when N stations were found and every one was heard.\n");
}

static void print_address(const _VANREL_NODE_ADDR& a) {
    for (BYTE b : reinterpret_cast<const BYTE(&)[16]>(a)) con_printf("%02x", b);
}

static const char* network_name(WORD wType) {
    if (wType == VANREL_IPX) return "IPX";
    if (wType == VANREL_NETBIOS) return "NetBIOS";
    return "none";
}

static const char* init_error(BOOL r) {
    switch (r) {
    case VANREL_NO_NETWORK: return "no IPX or NetBIOS network";
    case VANREL_NO_ADDRESS: return "the network refused this station's socket or name";
    case VANREL_NO_REAL_MEMORY: return "not enough conventional memory";
    default: return "unknown error";
    }
}

// The data of a probe block: the sender's node number and address, and a text.
struct ProbeData {
    BYTE bNode;
    BYTE bAddr[16];
    char szText[47];
};
static_assert(sizeof(ProbeData) == 64);

int main(int argc, char** argv) {
    long lStations = 0;
    long lTimeout = 20;
    bool bBroadcast = false;
    for (int i = 1; i < argc; i++) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            lTimeout = std::strtol(argv[++i], &end, 10);
            if (*end || lTimeout <= 0 || lTimeout > 86400) return usage(), 2;
        } else if (std::strcmp(argv[i], "--broadcast") == 0) {
            bBroadcast = true;
        } else {
            lStations = std::strtol(argv[i], &end, 10);
            if (*end || lStations < 1 || lStations > static_cast<long>(VANREL_MAX_NODES)) return usage(), 2;
        }
    }
    if (lStations == 0) return usage(), 2;
    const WORD wStations = static_cast<WORD>(lStations);
    dwDeadline = timer_ms() + static_cast<uint32_t>(lTimeout) * 1000;
    kbd_set_pump(deadline_pump);

    const BOOL r = kroVANRELInitSystem(wStations);
    if (r != VANREL_OK) {
        con_printf("netprobe: cannot start the network (%d): %s\n", r, init_error(r));
        return 1;
    }
    con_printf("network type %u (%s)\n", kroVANRELGetNetworkType(), network_name(kroVANRELGetNetworkType()));
    con_printf("searching for %u stations", wStations);
    con_flush();
    const BOOL bFound = kroVANRELFindNodes(wStations);
    con_puts("\n");
    const WORD wActive = kroVANRELGetActiveNodes();
    const WORD wSelf = kroVANRELGetConsoleNode();
    _VANREL_NODE_ADDR sSelf;
    kroVANRELGetNetworkAddr(&sSelf);
    con_printf("active nodes %u, console node %u, address ", wActive, wSelf);
    print_address(sSelf);
    con_puts("\n");
    if (!bFound) {
        if (bTimedOut) {
            con_printf("search timed out with %u of %u stations\n", wActive, wStations);
        } else {
            const bool bWaiting = kbd_hit() != 0;
            const int key = bWaiting ? kbd_getch() : 0;
            con_printf("search ended by a key; key still waiting: %s (%d)\n", bWaiting ? "yes" : "no", key);
        }
        kroVANRELUnInitSystem();
        return 1;
    }

    bool bHeard[VANREL_MAX_NODES + 1] = {};
    WORD wHeard = 0;
    // A broadcast comes back to its sender too; otherwise only the others count.
    const WORD wToHear = bBroadcast ? wActive : wActive - 1;
    WORD wSerial = 0;
    uint32_t dwNextSend = timer_ms();
    uint32_t dwLingerEnd = 0;
    bool bLingering = false;
    while (time_left() && (!bLingering || timer_ms() - dwLingerEnd >= 0x80000000u)) {
        if (timer_ms() - dwNextSend < 0x80000000u) {
            dwNextSend += 1000;
            for (WORD n = 0; n < wActive; n++) {
                if (bBroadcast ? n > 0 : n == wSelf) continue;
                _XFER_BLOCK_HEADER sHeader{};
                ProbeData sData{};
                sHeader.wType = PROBE_BLOCK;
                sHeader.wID = wSerial;
                sHeader.wNode = wSelf;
                sHeader.wLength = sizeof(sData);
                sData.bNode = static_cast<BYTE>(wSelf);
                std::memcpy(sData.bAddr, &sSelf, 16);
                std::snprintf(sData.szText, sizeof sData.szText, "probe %u from node %u", wSerial, wSelf);
                kroVANRELSendData(reinterpret_cast<PSTR>(&sHeader), sizeof sHeader, reinterpret_cast<PSTR>(&sData),
                                  sizeof sData, bBroadcast ? VANREL_BROADCAST_NODE : n);
            }
            wSerial++;
        }
        _XFER_BLOCK_HEADER sIn{};
        PSTR pPacket = nullptr;
        while (kroVANRELGetHeader(reinterpret_cast<PSTR>(&sIn), sizeof sIn, &pPacket)) {
            if (sIn.wType != PROBE_BLOCK || sIn.wLength != sizeof(ProbeData)) {
                kroVANRELPostListen();  // late announcements and foreign blocks
                continue;
            }
            ProbeData sData{};
            kroVANRELGetBlock(pPacket, reinterpret_cast<PSTR>(&sData), sizeof sData);
            sData.szText[sizeof sData.szText - 1] = 0;
            _VANREL_NODE_ADDR sFrom;
            std::memcpy(&sFrom, sData.bAddr, 16);
            con_printf("block %u from node %u address ", sIn.wSequence, sData.bNode);
            print_address(sFrom);
            con_printf(": %s\n", sData.szText);
            if (sData.bNode < wActive && !bHeard[sData.bNode]) {
                bHeard[sData.bNode] = true;
                wHeard++;
            }
        }
        if (!bLingering && wHeard >= wToHear) {
            con_printf("heard every station\n");
            bLingering = true;
            dwLingerEnd = timer_ms() + LINGER_SECONDS * 1000;
        }
        dos_delay(5);
    }
    kroVANRELUnInitSystem();
    if (!bLingering) {
        con_printf("timed out: heard %u of %u stations\n", wHeard, wToHear);
        return 1;
    }
    con_printf("done\n");
    return 0;
}
