// zelnet.cpp -- the session module: discovery, the session node list, game packets and their receive queue
//
// Built twice: with SESSION_TESTBED=1 for testbed (more diagnostics; every drained packet
// counts toward settling) and with SESSION_TESTBED=0 for zelnet (init packets count).
#include "session/zelnet.h"

#include <cstdlib>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/textscreen.h"
#include "platform/timer.h"
#include "session/console.h"

#ifndef SESSION_TESTBED
#error "SESSION_TESTBED selects the build variant: 1 for testbed, 0 for zelnet"
#endif
// Chooses the build variant at compile time; the `if constexpr` branches below drop the
// diagnostics and change which drained packets count toward settling.
static constexpr bool TESTBED = SESSION_TESTBED != 0;

// SESSION_CHECK turns its argument into text, so the report reads "False"; the value 0 makes the
// check fail every time.
static constexpr int False = 0;  // the check that always fails reports "False"
static constexpr unsigned BROADCAST_PERIOD_MS = 500;
// Fills the receive buffer before the drain, so bytes that a shorter packet leaves unwritten hold
// a fixed value rather than whatever the stack held.
static constexpr uint8_t RECEIVE_FILL = 0xCF;

// Starts at 1 for this station; take_init_packet overwrites it with the library's count of active
// nodes.
int NodesIFound = 1;
// This station's index among the sorted nodes, as the library reports it; every header carries it
// as MyNode, and NetworkTxPacket skips it when sending.
int GameNode = 0;
// For each slot, the node count that station last reported, or -1 for a free slot; IsNetGame sets
// all slots to -1 and AddNetworkNode claims the first free one with 0.
static int NodesFound[MAX_NETWORK_PLAYERS];
static _VANREL_NODE_ADDR NetworkAddresses[MAX_NETWORK_PLAYERS];
// Counts packets since the last change in any station's reported count; discovery ends once it
// passes waittime, and any change sets it back to 0.
static int MaxNodeChangeCount;

// NetworkRxPoll fills this queue in arrival order; NETqueueindex is the number of packets held, so
// the newest sits at NETqueueindex - 1.
NetworkPacket recievers[RECEIVE_QUEUE_SIZE];
uint8_t NETqueueindex = 0;

static NetworkPacket MyTxPacket;
static NetworkPacketHeader MyRxHeader;
static NetworkPacket MyRxPacket;

// The library's send and receive calls take byte pointers; this gives one for any struct or array.
static PSTR bytes_of(void* p) { return static_cast<PSTR>(p); }

// ---- discovery and the node list ----

static bool same_address(const _VANREL_NODE_ADDR* a, const _VANREL_NODE_ADDR* b) {
    return std::memcmp(a, b, sizeof(_VANREL_NODE_ADDR)) == 0;
}

// Searches only the first NodesIFound entries and returns 1 when the address is not among them, so
// nodes must occupy slots from 0 upward with no gaps.
int IsNewNode(_VANREL_NODE_ADDR* addr) {
    SESSION_CHECK(addr != NULL);
    SESSION_CHECK(NodesIFound > 0);
    SESSION_CHECK(NodesIFound <= MAX_NETWORK_PLAYERS);
    for (int i = 0; i < NodesIFound; i++)
        if (same_address(&NetworkAddresses[i], addr)) return 0;
    return 1;
}

void AddNetworkNode(_VANREL_NODE_ADDR* addr) {
    SESSION_CHECK(addr != NULL);
    text_write("\nInserting new node in list @ ");
    int insertat = -1;
    // The first slot marked -1 is taken; with all slots in use insertat stays -1, it is printed,
    // and the check below ends the program.
    for (int i = 0; i < MAX_NETWORK_PLAYERS; i++) {
        if (NodesFound[i] == -1) {
            insertat = i;
            break;
        }
    }
    qprintf(" %d\n", insertat);
    SESSION_CHECK(insertat >= 0);
    SESSION_CHECK(insertat < MAX_NETWORK_PLAYERS);
    std::memcpy(&NetworkAddresses[insertat], addr, sizeof(_VANREL_NODE_ADDR));
    NodesFound[insertat] = 0;
    text_write("Inserted Ok.\n");
}

// Returns 1 when a known address reports a new count and 0 when the count already matches. For
// example, a stored 2 and a reported 3 store 3 and return 1. An address outside the first
// NodesIFound slots reaches the failing check at the end.
int UpdateNodeFoundList(_VANREL_NODE_ADDR* addr, int NodesKnown) {
    SESSION_CHECK(addr != NULL);
    SESSION_CHECK(NodesKnown >= 0);
    SESSION_CHECK(NodesKnown <= MAX_NETWORK_PLAYERS);
    for (int i = 0; i < NodesIFound && i < MAX_NETWORK_PLAYERS; i++) {
        if (!same_address(&NetworkAddresses[i], addr)) continue;
        if (NodesFound[i] == NodesKnown) return 0;
        if constexpr (TESTBED) qprintf("updating node %d\n", i);
        NodesFound[i] = NodesKnown;
        return 1;
    }
    SESSION_CHECK(False);
    return 0;
}

// Posts listens until the library accepts no more, so every receive buffer it can hold is waiting
// before packets arrive.
void RefreshListeners() {
    while (kroVANRELPostListen()) {
    }
}

void NetCleanUp() { kroVANRELUnInitSystem(); }

// Any other network type prints nothing.
static void print_network_type() {
    const WORD wType = kroVANRELGetNetworkType();
    if (wType == VANREL_IPX) text_write("IPX Network Detected\n");
    else if (wType == VANREL_NETBIOS) text_write("NetBIOS Network Detected\n");
}

// One init packet taken during discovery: a new node goes into the list, a known one
// has its reported count updated; then the library's numbering is taken over.
static void take_init_packet(NetworkInitPacket* InitPacket, NetworkInitPacket* MyInitPacket) {
    _VANREL_NODE_ADDR OtherAddress;
    std::memcpy(&OtherAddress, &InitPacket->MyAddress, sizeof OtherAddress);
    // A return of 0 from the library's add is taken as a new node; any other value as a node
    // already known.
    if (kroVANRELAddNode(&OtherAddress) == 0) {
        if constexpr (TESTBED) text_write("o");
        AddNetworkNode(&OtherAddress);
        SESSION_CHECK(NodesIFound <= MAX_GLIDS);
    } else if (UpdateNodeFoundList(&OtherAddress, InitPacket->NodesIKnow) == 1) {
        text_write("\x9C");
        MaxNodeChangeCount = 0;
    }
    // Sorting can renumber the nodes, so GameNode and NodesIFound are read again after every init
    // packet.
    kroVANRELSortNodes();
    GameNode = static_cast<int>(kroVANRELGetConsoleNode());
    NodesIFound = static_cast<int>(kroVANRELGetActiveNodes());
    MyInitPacket->NodesIKnow = static_cast<int16_t>(NodesIFound);
    // In the zelnet variant only init packets count toward settling; the testbed variant counts
    // every drained packet inside drain_init_packets instead.
    if constexpr (!TESTBED) MaxNodeChangeCount++;
}

static void drain_init_packets(NetworkInitPacket* MyInitPacket) {
    NetworkPacketHeader InitHeader;
    NetworkInitPacket InitPacket;
    // Done once before the loop, so after the first packet the buffer holds the previous packet's
    // bytes rather than the fill.
    std::memset(&InitPacket, RECEIVE_FILL, sizeof InitPacket);
    while (kroVANRELGetData(bytes_of(&InitHeader), sizeof InitHeader, bytes_of(&InitPacket), sizeof InitPacket)) {
        text_write("#");
        if (InitHeader.PacketType == INIT_PACKET_TYPE) {
            take_init_packet(&InitPacket, MyInitPacket);
        } else if constexpr (TESTBED) {
            text_write("!");
        }
        // Each taken packet uses up a listen, so one is posted again to keep the number of waiting
        // receives steady.
        kroVANRELPostListen();
        if constexpr (TESTBED) MaxNodeChangeCount++;
    }
}

int IsNetGame(int waittime) {
    // The address table is cleared and all slots are freed, so each call starts from an empty
    // list.
    std::memset(NetworkAddresses, 0, sizeof NetworkAddresses);
    for (int& n : NodesFound) n = -1;
    SetUpScreen(3, 3, 23, 78);
    // Returns 0 before NetCleanUp is registered, leaving the message on the framed screen.
    if (kroVANRELInitSystem(MAX_NETWORK_PLAYERS) != VANREL_OK) {
        text_write("Failed to detect Network\n");
        return 0;
    }
    print_network_type();
    // NetCleanUp is registered only after the library has started, so the exit routines
    // uninitialise only a running system.
    SESSION_CHECK_AS(std::atexit(NetCleanUp) == 0, "False");
    RefreshListeners();
    MaxNodeChangeCount = 0;

    _VANREL_NODE_ADDR MyAddress;
    SESSION_CHECK_AS(kroVANRELGetNetworkAddr(&MyAddress), "False");
    if constexpr (TESTBED) qprintf("putting my address in\n");
    // This station is added first, so slot 0 holds its own address before any init packet arrives.
    AddNetworkNode(&MyAddress);

    NetworkPacketHeader MyInitHeader;
    NetworkInitPacket MyInitPacket;
    std::memset(&MyInitPacket, 0, sizeof MyInitPacket);
    // Each round broadcasts this station's address and count, waits 500 ms, then drains what has
    // arrived. With waittime 10 in the zelnet variant, discovery ends after 11 init packets in a
    // row that change no count; a key ends it early.
    while (MaxNodeChangeCount <= waittime) {
        text_write("*");
        if (kbd_hit()) break;
        std::memset(&MyInitHeader, 0, sizeof MyInitHeader);
        MyInitHeader.PacketType = INIT_PACKET_TYPE;
        MyInitHeader.MyNode = static_cast<int16_t>(GameNode);
        std::memcpy(&MyInitPacket.MyAddress, &MyAddress, sizeof MyAddress);
        MyInitPacket.NodesIKnow = static_cast<int16_t>(NodesIFound);
        SESSION_CHECK_AS(kroVANRELSendData(bytes_of(&MyInitHeader), sizeof MyInitHeader, bytes_of(&MyInitPacket),
                                           sizeof MyInitPacket, VANREL_BROADCAST_NODE),
                         "False");
        dos_delay(BROADCAST_PERIOD_MS);
        drain_init_packets(&MyInitPacket);
        if constexpr (TESTBED) qprintf("MaxNodeChangeCount %d\n", MaxNodeChangeCount);
    }
    // Discovery ended by a key returns 0, meaning no game; otherwise the result is the number of
    // stations found, this one included.
    return MaxNodeChangeCount > waittime ? NodesIFound : 0;
}

// ---- game packets ----

int NetworkTxPacket(NetworkPacket* NetPacket, int16_t Type) {
    SESSION_CHECK(NetPacket != NULL);
    std::memcpy(MyTxPacket, *NetPacket, sizeof MyTxPacket);
    SESSION_CHECK(Type >= 0);
    SESSION_CHECK(Type < MAX_PACKET_TYPES);
    // The report texts name these checks in their own terms; the test itself is that byte 0 is 2
    // and byte 1 is below 5, which is how testbed fills its packets.
    SESSION_CHECK_AS(MyTxPacket[0] == 2, "*((char *) ((&MyPacket))) == 2");
    SESSION_CHECK_AS(MyTxPacket[1] < 5, "*((char *) ((&MyPacket[0])+1)) < 5");
    NetworkPacketHeader header;
    std::memset(&header, 0, sizeof header);
    header.PacketType = Type;
    header.MyNode = static_cast<int16_t>(GameNode);
    // One send goes to each other station index. With NodesIFound 3 and GameNode 1, packets go to
    // 0 and 2. A refusal returns 0 at once, so stations earlier in the order may already hold the
    // packet when the caller sends again.
    for (int i = 0; i < NodesIFound; i++) {
        if (i == GameNode) continue;
        qprintf("\nSending to %2d \n", i);
        if (!kroVANRELSendData(bytes_of(&header), sizeof header, bytes_of(MyTxPacket), sizeof MyTxPacket,
                               static_cast<WORD>(i)))
            return 0;
    }
    return 1;
}

// A full queue takes nothing more: later packets wait in the library until the
// consumer makes room by lowering NETqueueindex.
void NetworkRxPoll() {
    // The queue bound is tested before the library call, so no packet is taken out of the library
    // while there is nowhere to store it.
    while (NETqueueindex < RECEIVE_QUEUE_SIZE &&
           kroVANRELGetData(bytes_of(&MyRxHeader), sizeof MyRxHeader, bytes_of(MyRxPacket), sizeof MyRxPacket)) {
        text_write("#");
        // Late init packets from stations still in discovery are dropped here, and their listen is
        // still posted again.
        if (MyRxHeader.PacketType == INIT_PACKET_TYPE) {
            kroVANRELPostListen();
            continue;
        }
        // Any game packet that fails these checks ends the program through qvassert.
        SESSION_CHECK(MyRxHeader.MyNode < NodesIFound);
        SESSION_CHECK_AS(MyRxPacket[0] == 2, "*((char *) ((&MyPacket[0]))) == 2");
        SESSION_CHECK_AS(MyRxPacket[1] < 5, "*((char *) ((&MyPacket[0])+1)) < 5");
        SESSION_CHECK(MyRxHeader.PacketType < MAX_PACKET_TYPES);
        std::memcpy(recievers[NETqueueindex], MyRxPacket, sizeof MyRxPacket);
        NETqueueindex++;
        kroVANRELPostListen();
    }
}
