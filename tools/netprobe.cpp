// netprobe.cpp -- checks a network before a session: finds N stations and exchanges blocks with them
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netlib/vanrel.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/timer.h"
#include "tools/tool_options.h"

static constexpr WORD PROBE_BLOCK = 0x50;         // wType of the probe blocks
static constexpr WORD LINGER_SECONDS = 3;         // sending on after hearing everyone
static constexpr WORD PROBE_KEY_TIMEOUT = 0x100;  // the key the time limit presses

static uint32_t dwDeadline;
static bool bTimedOut;

// Whether the millisecond clock has reached `moment`; right across the 32-bit wrap, for
// moments less than 24 days away.
static bool clock_reached(uint32_t moment) { return timer_ms() - moment < 0x80000000u; }

// Keyboard pump: when the time is up, press a key so that a search ends.
static void deadline_pump() {
    if (!bTimedOut && clock_reached(dwDeadline)) {
        bTimedOut = true;
        kbd_push(PROBE_KEY_TIMEOUT);
    }
}

static void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: netprobe N [--timeout SECONDS] [--broadcast]\n"
                 "       netprobe --help | --version\n"
                 "  finds N stations (this one included, at most 17), then sends each of them\n"
                 "  a block once a second and prints the blocks it receives.\n"
                 "  --timeout SECONDS  ends the run after that long (default 20, at most 86400)\n"
                 "  --broadcast        sends one block to every station (node 17) instead.\n"
                 "  Exit status 0 when N stations were found and every one was heard.\n");
}

// A command line netprobe does not take: the usage on standard error.
static bool bad_usage() {
    usage(stderr);
    return false;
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

struct Options {
    WORD wStations = 0;
    long lTimeout = 20;  // seconds
    bool bBroadcast = false;
};

// The command line; false (after the usage text) when it is not one netprobe takes.
static bool parse_arguments(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            o->lTimeout = std::strtol(argv[++i], &end, 10);
            if (*end || o->lTimeout <= 0 || o->lTimeout > 86400) return bad_usage();
        } else if (std::strcmp(argv[i], "--broadcast") == 0) {
            o->bBroadcast = true;
        } else {
            const long lStations = std::strtol(argv[i], &end, 10);
            if (*end || lStations < 1 || lStations > static_cast<long>(VANREL_MAX_NODES)) return bad_usage();
            o->wStations = static_cast<WORD>(lStations);
        }
    }
    if (o->wStations == 0) return bad_usage();
    return true;
}

// Finds the stations and reports the table; false when the search ended without them
// (time-out or a key), after saying why.
static bool search(WORD wStations) {
    con_printf("searching for %u stations", wStations);
    con_flush();
    const BOOL bFound = kroVANRELFindNodes(wStations);
    con_puts("\n");
    const WORD wActive = kroVANRELGetActiveNodes();
    _VANREL_NODE_ADDR sSelf;
    kroVANRELGetNetworkAddr(&sSelf);
    con_printf("active nodes %u, console node %u, address ", wActive, kroVANRELGetConsoleNode());
    print_address(sSelf);
    con_puts("\n");
    if (bFound) return true;
    if (bTimedOut) {
        con_printf("search timed out with %u of %u stations\n", wActive, wStations);
    } else {
        const bool bWaiting = kbd_hit() != 0;
        const int key = bWaiting ? kbd_getch() : 0;
        con_printf("search ended by a key; key still waiting: %s (%d)\n", bWaiting ? "yes" : "no", key);
    }
    return false;
}

// One probe block to every other station, or one to all (node 17).
static void send_probes(WORD wSerial, bool bBroadcast) {
    const WORD wActive = kroVANRELGetActiveNodes();
    const WORD wSelf = kroVANRELGetConsoleNode();
    _VANREL_NODE_ADDR sSelf;
    kroVANRELGetNetworkAddr(&sSelf);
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
}

// Prints the probe blocks waiting and marks their senders heard; answers how many
// stations were heard for the first time.
static WORD receive_probes(bool* bHeard) {
    const WORD wActive = kroVANRELGetActiveNodes();
    WORD wNew = 0;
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
            wNew++;
        }
    }
    return wNew;
}

// Sends probes once a second and prints what arrives, until every station was heard
// and LINGER_SECONDS more have passed (true), or the time is up (false).
static bool exchange(bool bBroadcast) {
    bool bHeard[VANREL_MAX_NODES + 1] = {};
    WORD wHeard = 0;
    // A broadcast comes back to its sender too; otherwise only the others count.
    const WORD wActive = kroVANRELGetActiveNodes();
    const WORD wToHear = bBroadcast ? wActive : wActive - 1;
    WORD wSerial = 0;
    uint32_t dwNextSend = timer_ms();
    uint32_t dwLingerEnd = 0;
    bool bLingering = false;
    while (!clock_reached(dwDeadline) && !(bLingering && clock_reached(dwLingerEnd))) {
        if (clock_reached(dwNextSend)) {
            dwNextSend += 1000;
            send_probes(wSerial++, bBroadcast);
        }
        wHeard += receive_probes(bHeard);
        if (!bLingering && wHeard >= wToHear) {
            con_printf("heard every station\n");
            bLingering = true;
            dwLingerEnd = timer_ms() + LINGER_SECONDS * 1000;
        }
        dos_delay(5);
    }
    if (!bLingering) con_printf("timed out: heard %u of %u stations\n", wHeard, wToHear);
    return bLingering;
}

int main(int argc, char** argv) {
    handle_standard_options(argc, argv, "netprobe", usage);
    Options o;
    if (!parse_arguments(argc, argv, &o)) return 2;
    dwDeadline = timer_ms() + static_cast<uint32_t>(o.lTimeout) * 1000;
    kbd_set_pump(deadline_pump);

    const BOOL r = kroVANRELInitSystem(o.wStations);
    if (r != VANREL_OK) {
        con_printf("netprobe: cannot start the network (%d): %s\n", r, init_error(r));
        return 1;
    }
    con_printf("network type %u (%s)\n", kroVANRELGetNetworkType(), network_name(kroVANRELGetNetworkType()));
    const bool bDone = search(o.wStations) && exchange(o.bBroadcast);
    kroVANRELUnInitSystem();
    if (!bDone) return 1;
    con_printf("done\n");
    return 0;
}
